// The two datagram layers over real UDP on 127.0.0.1 (and the other
// loopback addresses): what both do alike as one table run against each,
// with the few answers that differ in the layer's row (the local address,
// the error texts); then what only one of them does.
#include "core/datagram_layer.h"
#include "support/udp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

// Found by the arguments' namespace, the global one, when a check fails.
static std::string dotted(NetAddress address)
{
    // The address is kept in network byte order, which is also what inet_ntop reads, so no
    // conversion is needed.
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.IPv4, text, sizeof text);
    return text;
}

void PrintTo(NetAddress address, std::ostream* out)
{
    *out << dotted(address);
}

// The port is in network byte order too; without ntohs, port 69 would print as 17664 on a
// little-endian machine.
void PrintTo(NetEndpoint endpoint, std::ostream* out)
{
    *out << dotted(endpoint.Address) << ':' << ntohs(endpoint.Port);
}

namespace {

// Long enough for any datagram on the loopback; only a failure waits it out.
constexpr int ArrivalBoundMilliseconds = 2000;

// inet_addr gives network byte order. It has no separate answer for malformed text, so pass
// well-formed dotted literals.
NetAddress ipv4(const char* dotted)
{
    return {inet_addr(dotted)};
}

// Takes the port in host order and stores it in network order. Layer.boundPort answers in network
// order, so its result goes through ntohs before it comes here, but goes straight into a braced
// NetEndpoint.
NetEndpoint endpoint(const char* dotted, uint16_t port)
{
    return {ipv4(dotted), htons(port)};
}

// Built from pointer and length, so zero bytes inside the datagram are kept.
std::string bytesOf(const NetDatagram& datagram)
{
    return std::string(reinterpret_cast<const char*>(datagram.Data), static_cast<size_t>(datagram.Length));
}

// Does not look at the capacity: bytes must fit the size the datagram was allocated with, 1024
// unless the caller asked for another.
void fill(NetDatagram& datagram, const std::string& bytes)
{
    std::memcpy(datagram.Data, bytes.data(), bytes.size());
    datagram.Length = static_cast<int>(bytes.size());
}

// Every byte value, and zero bytes inside.
std::string patternBytes(size_t length)
{
    // As 7 is odd, i * 7 + 3 runs through all 256 values before it repeats. It starts 3, 10, 17
    // and reaches its first zero at index 219, so shorter patterns hold none.
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 7 + 3) % 256);
    return bytes;
}

// A plain socket on 127.0.0.1, the other end of every exchange.
class PlainPeer {
public:
    // loopbackSocket reports the port it got through the pointer. The receive timeout keeps
    // receive from hanging a test when a datagram never comes.
    PlainPeer() : Fd(loopbackSocket(&Port)) { setReceiveTimeout(Fd, std::chrono::milliseconds(ArrivalBoundMilliseconds)); }
    ~PlainPeer() { close(Fd); }
    // A copy would close the same descriptor a second time.
    PlainPeer(const PlainPeer&) = delete;
    PlainPeer& operator=(const PlainPeer&) = delete;

    // The leading :: is needed because inside the class the plain name means this member function,
    // which takes no arguments.
    NetEndpoint endpoint() const { return ::endpoint("127.0.0.1", Port); }

    // Returns nothing, as ASSERT_EQ demands. Address and port are copied as they are, being in
    // network order already.
    void sendTo(NetEndpoint to, const std::string& bytes) const
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = to.Address.IPv4;
        address.sin_port = to.Port;
        ASSERT_EQ(sendto(Fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address),
            static_cast<ssize_t>(bytes.size()))
            << std::strerror(errno);
    }

    struct Received {
        std::string Bytes;
        NetEndpoint From;
    };
    std::optional<Received> receive() const
    {
        // More than the 65507 bytes that one UDP datagram over IPv4 can carry, so nothing is cut
        // on this side.
        std::string bytes(70000, '\0');
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = recvfrom(Fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Negative covers the timeout as well as real errors. Zero is a valid, empty datagram and
        // is returned as one with empty Bytes.
        if (got < 0)
            return std::nullopt;
        bytes.resize(static_cast<size_t>(got));
        return Received{bytes, {{from.sin_addr.s_addr}, from.sin_port}};
    }

    uint16_t Port = 0; // before Fd, which sets it
    int Fd;
};

// A UDP socket on every address at a port, as another program would hold it.
class PortHolder {
public:
    // No address or port sharing is set on the socket, so a later plain bind to the same port is
    // refused. The zeroed address in the body means every local address.
    explicit PortHolder(uint16_t port) : Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        // EXPECT, not ASSERT, since a fatal assertion returns a value and cannot be used in a
        // constructor.
        EXPECT_EQ(bind(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    }
    ~PortHolder() { close(Fd); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

private:
    int Fd;
};

// The soft limit on descriptors set for the life of the object, put back
// afterwards.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        getrlimit(RLIMIT_NOFILE, &Saved);
        rlimit limit = Saved;
        // The soft limit cannot go above the hard one, so a larger wish is cut down to it. Callers
        // who need the full number compare it with hard() first. The hard limit itself is
        // unchanged, which lets the destructor restore the old value without privileges.
        limit.rlim_cur = std::min(soft, Saved.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &Saved); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    rlim_t hard() const { return Saved.rlim_max; }

private:
    rlimit Saved{};
};

// Every descriptor below a low limit taken, so that the next open fails.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() : Limit(64)
    {
        // Ends on the first failed open. With the limit at 64 that comes after fewer than 64
        // descriptors.
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            Taken.push_back(fd);
        // EMFILE says that the limit of this process was reached, not that the open failed for
        // some other reason.
        EXPECT_EQ(errno, EMFILE);
    }
    ~DescriptorsExhausted()
    {
        for (int fd : Taken)
            close(fd);
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

private:
    // Declared first, so the low limit is in force before the constructor's body starts opening,
    // and is lifted only after the destructor's body has closed everything in Taken.
    DescriptorLimit Limit;
    std::vector<int> Taken;
};

// A layer started for the test, and what the test had of it freed after.
class LayerTest : public ::testing::Test {
protected:
    // The layer is borrowed, not owned: what start does in SetUp is undone by stop in TearDown.
    explicit LayerTest(DatagramLayer& layer) : Layer(layer) {}

    void SetUp() override
    {
        const std::optional<NetError> error = Layer.start();
        // A fatal failure here makes googletest skip the test body; TearDown still runs, with the
        // three lists empty.
        ASSERT_FALSE(error.has_value()) << error->Text;
    }

    // Runs from users to used: the watch sets go before the sockets they may refer to, and the
    // layer stops last. A test that closes a socket itself must take it out of Sockets, or it is
    // closed twice here.
    void TearDown() override
    {
        for (NetWatch* watch : Watches)
            Layer.freeWatch(watch);
        for (NetSocket* socket : Sockets)
            Layer.close(socket);
        for (NetDatagram* datagram : Datagrams)
            Layer.freeDatagram(datagram);
        Layer.stop();
    }

    // Remembers the socket for TearDown. A failure is recorded but does not stop the test, so
    // callers check for null before using the result. Tests that expect a refusal call Layer.open
    // directly.
    NetSocket* openOn(NetEndpoint local, unsigned flags = OpenPlain)
    {
        const SocketOpening opening = Layer.open(local, flags);
        EXPECT_NE(opening.Socket, nullptr) << Layer.errorClause(opening.Error);
        if (opening.Socket != nullptr)
            Sockets.push_back(opening.Socket);
        return opening.Socket;
    }

    // The reference stays good until TearDown, even as more are made, because the list holds
    // pointers and not the datagrams themselves.
    NetDatagram& datagram(int capacity = 1024)
    {
        NetDatagram* made = Layer.allocDatagram(capacity);
        EXPECT_NE(made, nullptr);
        Datagrams.push_back(made);
        return *made;
    }

    NetWatch* watchSet(int capacity)
    {
        NetWatch* made = Layer.allocWatch(capacity);
        EXPECT_NE(made, nullptr);
        Watches.push_back(made);
        return made;
    }

    // True once a datagram waits on the socket (a set of its own looks).
    bool arrived(NetSocket* socket)
    {
        // A separate set means the socket may sit in another one at the same time. Nothing is
        // received here, but the check leaves the socket marked as ready, which matters to tests
        // that look at the marks.
        NetWatch* one = Layer.allocWatch(1);
        Layer.watch(one, socket);
        const bool readable = Layer.check(one, ArrivalBoundMilliseconds) == 1;
        Layer.unwatch(one, socket);
        Layer.freeWatch(one);
        return readable;
    }

    // The one datagram that comes to the socket.
    NetDatagram& receiveOne(NetSocket* socket, int capacity = 1024)
    {
        // A new buffer for each call, so earlier results stay readable while later datagrams come
        // in.
        NetDatagram& taken = datagram(capacity);
        EXPECT_TRUE(arrived(socket));
        EXPECT_EQ(Layer.receive(socket, taken), 1);
        return taken;
    }

    DatagramLayer& Layer;
    std::vector<NetSocket*> Sockets;
    std::vector<NetDatagram*> Datagrams;
    std::vector<NetWatch*> Watches;
};

// What differs between the layers, and only that.
struct LayerRow {
    const char* Name;
    // A function, not a reference, so the layer is fetched when a test is built and not while the
    // table is initialised.
    DatagramLayer& (*Layer)();
    bool TellsLocalAddress;     // else a datagram's Local is 0.0.0.0
    bool SendsFromAskedAddress; // else the routing picks the source
    const char* PortTakenText;
    const char* NoDescriptorText;
    // Ends with the opening quote; the error text and a closing quote complete the clause.
    const char* ClauseStart;
};

const LayerRow LayerRows[] = {
    {"Sdl", sdlDatagramLayer, false, false, "Couldn't bind to local port", "Couldn't create socket",
        "The SDL_net call returned: \""},
    {"System", systemDatagramLayer, true, true, "Address already in use", "Too many open files",
        "The system call returned: \""},
};

void PrintTo(const LayerRow& row, std::ostream* out)
{
    *out << row.Name;
}

class BothLayers : public LayerTest, public ::testing::WithParamInterface<LayerRow> {
protected:
    // The parameter is already set when googletest constructs the fixture, so GetParam can be used
    // this early.
    BothLayers() : LayerTest(GetParam().Layer()) {}

    NetAddress expectedLocal(const char* sentTo) const
    {
        return GetParam().TellsLocalAddress ? ipv4(sentTo) : AnyAddress;
    }
};

TEST_P(BothLayers, OpenTheGivenPortOrOneTheSystemPicksOnEveryAddress)
{
    NetSocket* picked = openOn({AnyAddress, 0});
    ASSERT_NE(picked, nullptr);
    EXPECT_NE(Layer.boundPort(picked), 0);
    // Asks from outside the layer, so a made-up port number would not pass.
    EXPECT_TRUE(portIsTaken(ntohs(Layer.boundPort(picked))));

    const uint16_t port = freeUdpPort();
    NetSocket* given = openOn(endpoint("0.0.0.0", port));
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(Layer.boundPort(given), htons(port));
}

TEST_P(BothLayers, TellATakenPortFromEveryOtherFailure)
{
    const LayerRow& row = GetParam();
    const uint16_t port = freeUdpPort();
    {
        // Lives only to the end of this block, so the port is free again for the second failure,
        // where the missing descriptor must be the sole cause.
        PortHolder holder(port);
        const SocketOpening taken = Layer.open(endpoint("0.0.0.0", port));
        ASSERT_EQ(taken.Socket, nullptr);
        EXPECT_EQ(taken.Error.Kind, NetErrorKind::PortTaken);
        EXPECT_EQ(taken.Error.Text, row.PortTakenText);
        EXPECT_EQ(Layer.errorClause(taken.Error), row.ClauseStart + std::string(row.PortTakenText) + "\"");
        EXPECT_EQ(Layer.portTakenError().Kind, NetErrorKind::PortTaken);
        EXPECT_EQ(Layer.portTakenError().Text, row.PortTakenText);
    }
    {
        // Gives its descriptors back at the closing brace. The open that follows can therefore
        // succeed, provided neither failed attempt has kept hold of the port.
        DescriptorsExhausted exhausted;
        const SocketOpening failed = Layer.open(endpoint("0.0.0.0", port));
        ASSERT_EQ(failed.Socket, nullptr);
        EXPECT_EQ(failed.Error.Kind, NetErrorKind::Other);
        EXPECT_EQ(failed.Error.Text, row.NoDescriptorText);
        EXPECT_EQ(Layer.errorClause(failed.Error), row.ClauseStart + std::string(row.NoDescriptorText) + "\"");
    }
    NetSocket* socket = openOn(endpoint("0.0.0.0", port));
    EXPECT_NE(socket, nullptr) << "the port is free again";
}

// A datagram longer than the buffer is cut to its capacity, as the server's
// request parsing expects.
TEST_P(BothLayers, ReceiveEachDatagramByteExactWithItsSender)
{
    NetSocket* socket = openOn({AnyAddress, 0});
    ASSERT_NE(socket, nullptr);
    const NetEndpoint to = endpoint("127.0.0.1", ntohs(Layer.boundPort(socket)));
    PlainPeer peer;
    struct Case {
        std::string Sent;
        std::string Taken;
    };
    // The s suffix keeps the zero bytes, at which a plain literal would end. 1024 and 1025 lie on
    // either side of the buffer's capacity: the first arrives whole, the second loses its last
    // byte.
    const std::vector<Case> cases = {
        {"", ""},
        {"\x00\x01"s, "\x00\x01"s},
        {"\x00\x04\xff\xff"s, "\x00\x04\xff\xff"s},
        {patternBytes(1024), patternBytes(1024)},
        {patternBytes(1025), patternBytes(1024)},
        {patternBytes(9000), patternBytes(1024)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sent.size());
        peer.sendTo(to, c.Sent);
        // receiveOne expects an answer of 1 even for the empty datagram: the answer counts
        // datagrams, not bytes, and 0 means that none was waiting.
        NetDatagram& taken = receiveOne(socket, 1024);
        EXPECT_EQ(bytesOf(taken), c.Taken);
        EXPECT_EQ(taken.Peer, peer.endpoint());
        EXPECT_EQ(taken.Local, expectedLocal("127.0.0.1"));
        // Also shows that the cut-off end of a long datagram does not turn up later as another
        // one.
        EXPECT_EQ(Layer.receive(socket, taken), 0) << "one datagram, taken once";
    }
}

TEST_P(BothLayers, TellTheLocalAddressEachDatagramWasSentTo)
{
    NetSocket* socket = openOn({AnyAddress, 0});
    ASSERT_NE(socket, nullptr);
    PlainPeer peer;
    for (const char* sentTo : {"127.0.0.2", "127.0.0.1", "127.1.2.3"}) {
        SCOPED_TRACE(sentTo);
        peer.sendTo({ipv4(sentTo), Layer.boundPort(socket)}, sentTo);
        NetDatagram& taken = receiveOne(socket);
        EXPECT_EQ(bytesOf(taken), sentTo);
        EXPECT_EQ(taken.Local, expectedLocal(sentTo));
    }
}

TEST_P(BothLayers, SendFromTheLocalAddressAskedWhereTheLayerCan)
{
    NetSocket* socket = openOn({AnyAddress, 0});
    ASSERT_NE(socket, nullptr);
    PlainPeer peer;
    struct Case {
        const char* From;
        const char* Seen;     // by a layer that sends from the address asked
        const char* SeenElse; // by one that lets the routing pick
    };
    const Case cases[] = {
        {"0.0.0.0", "127.0.0.1", "127.0.0.1"},
        {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
        {"127.0.0.2", "127.0.0.2", "127.0.0.1"},
        {"127.9.8.7", "127.9.8.7", "127.0.0.1"},
    };
    NetDatagram& out = datagram();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.From);
        // Each payload ends in the address asked for, so a datagram from an earlier round cannot
        // pass for this one.
        fill(out, "\x00\x03\x00\x01"s + c.From);
        EXPECT_TRUE(Layer.send(socket, out, peer.endpoint(), ipv4(c.From)));
        const std::optional<PlainPeer::Received> got = peer.receive();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->Bytes, bytesOf(out));
        // The extra parentheses keep the macro from splitting its argument at the commas inside
        // the braces. Whatever the address, the source port must be that of the socket.
        EXPECT_EQ(got->From, (NetEndpoint{ipv4(GetParam().SendsFromAskedAddress ? c.Seen : c.SeenElse),
                                 Layer.boundPort(socket)}));
    }
}

TEST_P(BothLayers, SendABatchInOrder)
{
    NetSocket* socket = openOn({AnyAddress, 0});
    ASSERT_NE(socket, nullptr);
    PlainPeer peer;
    // The sizes are 516, 513, 104, 4 and 1024 bytes, the last filling its buffer. Unequal lengths
    // reveal a batch that sends each datagram with the length of another.
    const std::vector<std::string> blocks = {
        "\x00\x03\x00\x01"s + patternBytes(512),
        "\x00\x03\x00\x02"s + patternBytes(512).substr(3),
        "\x00\x03\x00\x03"s + patternBytes(100),
        "\x00\x03\x00\x04"s,
        "\x00\x03\x00\x05"s + patternBytes(1020),
    };
    std::vector<NetDatagram*> batch;
    for (const std::string& block : blocks) {
        batch.push_back(&datagram());
        fill(*batch.back(), block);
    }
    EXPECT_EQ(Layer.sendBatch(socket, batch.data(), static_cast<int>(batch.size()), peer.endpoint(),
                  ipv4("127.0.0.1")),
        static_cast<int>(batch.size()));
    for (const std::string& block : blocks) {
        const std::optional<PlainPeer::Received> got = peer.receive();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->Bytes, block);
        EXPECT_EQ(got->From, endpoint("127.0.0.1", ntohs(Layer.boundPort(socket))));
    }
}

TEST_P(BothLayers, ReceiveEveryWaitingDatagramInOneCall)
{
    NetSocket* socket = openOn({AnyAddress, 0});
    ASSERT_NE(socket, nullptr);
    const NetEndpoint to = endpoint("127.0.0.1", ntohs(Layer.boundPort(socket)));
    PlainPeer first;
    PlainPeer second;
    // Two senders take turns, so both the order and the pairing of each datagram with its sender
    // are tested.
    first.sendTo(to, "one");
    second.sendTo(to, "\x00two"s);
    first.sendTo(to, "three");
    ASSERT_TRUE(arrived(socket));
    std::vector<NetDatagram*> buffers;
    for (int i = 0; i < 5; ++i)
        buffers.push_back(&datagram());
    // Five buffers but three datagrams: the call returns what is there without waiting for the
    // rest, and the next one answers 0 at once.
    ASSERT_EQ(Layer.receiveMany(socket, buffers.data(), 5), 3);
    EXPECT_EQ(bytesOf(*buffers[0]), "one");
    EXPECT_EQ(buffers[0]->Peer, first.endpoint());
    EXPECT_EQ(bytesOf(*buffers[1]), "\x00two"s);
    EXPECT_EQ(buffers[1]->Peer, second.endpoint());
    EXPECT_EQ(bytesOf(*buffers[2]), "three");
    EXPECT_EQ(buffers[2]->Local, expectedLocal("127.0.0.1"));
    EXPECT_EQ(Layer.receiveMany(socket, buffers.data(), 5), 0);

    first.sendTo(to, "a");
    first.sendTo(to, "b");
    ASSERT_TRUE(arrived(socket));
    // With room for one, the second datagram must stay queued, where the single receive below
    // finds it.
    EXPECT_EQ(Layer.receiveMany(socket, buffers.data(), 1), 1) << "no more than asked for";
    EXPECT_EQ(bytesOf(*buffers[0]), "a");
    EXPECT_EQ(Layer.receive(socket, *buffers[0]), 1);
    EXPECT_EQ(bytesOf(*buffers[0]), "b");
}

// The marks as the service pass reads them: set by a check while a datagram
// waits, again by the next check while it still waits, cleared by a
// receive; a socket out of the set is not looked at.
TEST_P(BothLayers, WatchMarksEachReadableSocketUntilAReceive)
{
    NetSocket* a = openOn({AnyAddress, 0});
    NetSocket* b = openOn({AnyAddress, 0});
    ASSERT_TRUE(a != nullptr && b != nullptr);
    NetWatch* set = watchSet(2);
    ASSERT_TRUE(Layer.watch(set, a));
    ASSERT_TRUE(Layer.watch(set, b));
    EXPECT_EQ(Layer.check(set, 0), 0);
    EXPECT_FALSE(Layer.ready(a));
    EXPECT_FALSE(Layer.ready(b));
    // A null socket counts as not ready, so callers need no check of their own.
    EXPECT_FALSE(Layer.ready(nullptr));

    PlainPeer peer;
    peer.sendTo(endpoint("127.0.0.1", ntohs(Layer.boundPort(a))), "ack");
    EXPECT_EQ(Layer.check(set, ArrivalBoundMilliseconds), 1);
    EXPECT_TRUE(Layer.ready(a));
    EXPECT_FALSE(Layer.ready(b));
    // The check reports what is waiting now, not what has arrived since the last check, so a
    // datagram left alone is counted again.
    EXPECT_EQ(Layer.check(set, 0), 1) << "still waiting";
    EXPECT_TRUE(Layer.ready(a));

    NetDatagram& taken = datagram();
    EXPECT_EQ(Layer.receive(a, taken), 1);
    EXPECT_FALSE(Layer.ready(a)) << "a receive clears the mark";
    EXPECT_EQ(Layer.check(set, 0), 0);

    peer.sendTo(endpoint("127.0.0.1", ntohs(Layer.boundPort(b))), "b");
    EXPECT_EQ(Layer.check(set, ArrivalBoundMilliseconds), 1);
    EXPECT_TRUE(Layer.ready(b));
    EXPECT_EQ(Layer.receive(b, taken), 1);
    EXPECT_EQ(Layer.receive(b, taken), 0);
    EXPECT_FALSE(Layer.ready(b)) << "a receive that finds nothing clears it too";

    Layer.unwatch(set, a);
    peer.sendTo(endpoint("127.0.0.1", ntohs(Layer.boundPort(a))), "unwatched");
    // Proves that the datagram is there before the set is expected to miss it. This look marks a
    // itself, so the test relies on the count of the set and does not ask for a's mark.
    ASSERT_TRUE(arrived(a));
    EXPECT_EQ(Layer.check(set, 0), 0);
    EXPECT_FALSE(Layer.ready(b));
    Layer.unwatch(set, b);
}

// A look at one socket alone, as the server takes it before a request of a
// client that has a session, leaves a mark the pass's set then reads; the
// pass's next check marks it as it finds it.
TEST_P(BothLayers, AMarkIsTheLastCheckOfAnySetThatHoldsTheSocket)
{
    NetSocket* socket = openOn({AnyAddress, 0});
    ASSERT_NE(socket, nullptr);
    NetWatch* pass = watchSet(4);
    NetWatch* one = watchSet(1);
    ASSERT_TRUE(Layer.watch(pass, socket));
    EXPECT_EQ(Layer.check(pass, 0), 0);

    PlainPeer peer;
    peer.sendTo(endpoint("127.0.0.1", ntohs(Layer.boundPort(socket))), "error");
    // The socket is now in two sets at once. The mark belongs to the socket and not to a set,
    // which is why a check of one can be read by code that works with the other.
    ASSERT_TRUE(Layer.watch(one, socket));
    EXPECT_EQ(Layer.check(one, ArrivalBoundMilliseconds), 1);
    Layer.unwatch(one, socket);
    EXPECT_TRUE(Layer.ready(socket)) << "the mark stays when the socket leaves the set";
    EXPECT_EQ(Layer.check(pass, 0), 1);
    EXPECT_TRUE(Layer.ready(socket));
    NetDatagram& taken = datagram();
    EXPECT_EQ(Layer.receive(socket, taken), 1);
    // The datagram is gone, so this check finds nothing and must not bring the mark back.
    EXPECT_EQ(Layer.check(pass, 0), 0);
    EXPECT_FALSE(Layer.ready(socket));
    Layer.unwatch(pass, socket);
}

TEST_P(BothLayers, AFullWatchSetTakesNoMoreSockets)
{
    NetSocket* a = openOn({AnyAddress, 0});
    NetSocket* b = openOn({AnyAddress, 0});
    ASSERT_TRUE(a != nullptr && b != nullptr);
    NetWatch* set = watchSet(1);
    EXPECT_TRUE(Layer.watch(set, a));
    // A full set refuses and does not grow, so the result of watch has to be looked at. Taking a
    // out frees the place that b then gets.
    EXPECT_FALSE(Layer.watch(set, b));
    Layer.unwatch(set, a);
    EXPECT_TRUE(Layer.watch(set, b));
    Layer.unwatch(set, b);
}

INSTANTIATE_TEST_SUITE_P(DatagramLayer, BothLayers, ::testing::ValuesIn(LayerRows),
    [](const ::testing::TestParamInfo<LayerRow>& info) { return std::string(info.param.Name); });

class SdlLayer : public LayerTest {
protected:
    SdlLayer() : LayerTest(sdlDatagramLayer()) {}
};

TEST_F(SdlLayer, BindsEveryAddressOnly)
{
    // Port 0 would suit any address, so it is the single address that gets refused, and the kind
    // must not be PortTaken.
    const SocketOpening opening = Layer.open(endpoint("127.0.0.1", 0));
    EXPECT_EQ(opening.Socket, nullptr);
    EXPECT_EQ(opening.Error.Kind, NetErrorKind::Other);
}

TEST_F(SdlLayer, LeavesTheReceiveBufferAsTheSystemSetsIt)
{
    NetSocket* socket = openOn({AnyAddress, 0});
    ASSERT_NE(socket, nullptr);
    // An empty answer means that no size was granted, which callers must tell apart from a number
    // of bytes.
    EXPECT_EQ(Layer.askReceiveBuffer(socket, 4 << 20), std::nullopt);
}

class SystemLayer : public LayerTest {
protected:
    SystemLayer() : LayerTest(systemDatagramLayer()) {}
};

// Two sockets on one port, each on an address of its own: each sees only
// what is sent to its address, and sends from it whatever it is asked.
TEST_F(SystemLayer, ASocketOnOneAddressSeesAndSendsFromThatAddressOnly)
{
    const uint16_t port = freeUdpPort();
    NetSocket* first = openOn(endpoint("127.0.0.1", port));
    NetSocket* second = openOn(endpoint("127.0.0.2", port));
    ASSERT_TRUE(first != nullptr && second != nullptr);
    EXPECT_EQ(Layer.boundPort(second), htons(port));

    PlainPeer peer;
    peer.sendTo(endpoint("127.0.0.2", port), "to the second");
    NetDatagram& taken = receiveOne(second);
    EXPECT_EQ(bytesOf(taken), "to the second");
    EXPECT_EQ(taken.Local, ipv4("127.0.0.2"));
    // Safe to ask without waiting, as the datagram has already turned up on the second socket.
    EXPECT_EQ(Layer.receive(first, taken), 0);

    NetDatagram& out = datagram();
    fill(out, "reply");
    EXPECT_TRUE(Layer.send(second, out, peer.endpoint(), ipv4("127.0.0.3")));
    const std::optional<PlainPeer::Received> got = peer.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->From, endpoint("127.0.0.2", port));
}

// A socket that shares the port, connected to one client, takes that
// client's datagrams and no other's, from a server socket on every address
// or on the same one; connected to its own address it takes nothing more,
// and what waited on it stays to be received. SDL_net's layer connects none.
TEST_F(SystemLayer, AConnectedSocketOnASharedPortTakesItsPeersDatagramsAlone)
{
    for (const char* serverAddress : {"0.0.0.0", "127.0.0.1"}) {
        SCOPED_TRACE(serverAddress);
        const uint16_t port = freeUdpPort();
        const NetEndpoint local = endpoint("127.0.0.1", port);
        // Both sockets need the sharing flag; without it the second bind to the port would be
        // refused.
        NetSocket* server = openOn(endpoint(serverAddress, port), OpenSharedPort);
        NetSocket* session = openOn(local, OpenSharedPort);
        ASSERT_TRUE(server != nullptr && session != nullptr);
        PlainPeer client;
        PlainPeer other;
        // Connected before anything is sent, because the kernel chooses the receiving socket when
        // a datagram arrives, not when it is read.
        EXPECT_FALSE(Layer.connect(session, client.endpoint()).has_value());

        client.sendTo(local, "client's");
        other.sendTo(local, "other's");
        EXPECT_EQ(bytesOf(receiveOne(session)), "client's");
        NetDatagram& atServer = receiveOne(server);
        EXPECT_EQ(bytesOf(atServer), "other's");
        EXPECT_EQ(atServer.Peer, other.endpoint());

        NetDatagram& out = datagram();
        fill(out, "reply");
        EXPECT_TRUE(Layer.send(session, out, client.endpoint(), AnyAddress));
        const std::optional<PlainPeer::Received> got = client.receive();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->From, local);

        client.sendTo(local, "waiting");
        // Must be settled before the reconnect below: a datagram that arrives after it would go to
        // the server's socket instead.
        EXPECT_TRUE(arrived(session));
        // Connecting the session to its own address leaves it with a peer that sends nothing, so
        // the client's next datagram falls to the server while the queued one stays.
        EXPECT_FALSE(Layer.connect(session, local).has_value());
        client.sendTo(local, "after");
        EXPECT_EQ(bytesOf(receiveOne(server)), "after");
        NetDatagram& waited = datagram();
        EXPECT_EQ(Layer.receive(session, waited), 1);
        EXPECT_EQ(bytesOf(waited), "waiting");
        EXPECT_EQ(Layer.receive(session, waited), 0);
    }
}

TEST_F(SdlLayer, ConnectsNoSocket)
{
    NetSocket* socket = openOn({AnyAddress, 0});
    ASSERT_NE(socket, nullptr);
    // The refusal must come back as an error: a caller that believed the socket connected would
    // wait on it for datagrams that go elsewhere.
    const std::optional<NetError> error = Layer.connect(socket, endpoint("127.0.0.1", 9));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->Kind, NetErrorKind::Other);
}

// 192.0.2.1 (TEST-NET-1) is only bound, never sent to.
TEST_F(SystemLayer, BindsAnAddressTheHostDoesNotHoldOnlyWhenAsked)
{
    const SocketOpening refused = Layer.open(endpoint("192.0.2.1", 0));
    EXPECT_EQ(refused.Socket, nullptr);
    EXPECT_EQ(refused.Error.Kind, NetErrorKind::Other);
    EXPECT_EQ(refused.Error.Text, "Cannot assign requested address");

    // The same address and port as above, so the flag alone makes the difference.
    NetSocket* socket = openOn(endpoint("192.0.2.1", 0), OpenFreeBind);
    ASSERT_NE(socket, nullptr);
    EXPECT_NE(Layer.boundPort(socket), 0);
}

TEST_F(SystemLayer, WatchesSocketsPastTheSelectCeiling)
{
    // select handles descriptor numbers below 1024 only. With 1100 sockets open, the last ones lie
    // beyond that.
    constexpr int SocketCount = 1100;
    // The extra 200 leave room for descriptors that are already open and for the peer. The limit
    // may end up lower than asked, hence the test of the hard limit that follows.
    DescriptorLimit limit(SocketCount + 200);
    if (limit.hard() < SocketCount + 200)
        GTEST_SKIP() << "the hard limit on descriptors (" << limit.hard() << ") is below the " << SocketCount + 200
                     << " this test needs";
    NetWatch* set = watchSet(SocketCount);
    for (int i = 0; i < SocketCount; ++i) {
        NetSocket* socket = openOn(endpoint("127.0.0.1", 0));
        ASSERT_NE(socket, nullptr);
        ASSERT_TRUE(Layer.watch(set, socket));
    }
    NetSocket* first = Sockets.front();
    NetSocket* last = Sockets.back();
    PlainPeer peer;
    // The socket with the highest descriptor is written to first, so a set that misses it cannot
    // hide behind an early return for the other.
    peer.sendTo(endpoint("127.0.0.1", ntohs(Layer.boundPort(last))), "last");
    peer.sendTo(endpoint("127.0.0.1", ntohs(Layer.boundPort(first))), "first");
    int marked = 0;
    // A check may return as soon as the first datagram is in, with a count of 1. Nothing is
    // received in between, so that socket is counted again next time, until both are.
    for (int tries = 0; tries < 10 && marked < 2; ++tries)
        marked = Layer.check(set, ArrivalBoundMilliseconds);
    EXPECT_EQ(marked, 2);
    EXPECT_TRUE(Layer.ready(first));
    EXPECT_TRUE(Layer.ready(last));
    EXPECT_FALSE(Layer.ready(Sockets[SocketCount / 2]));
    NetDatagram& taken = datagram();
    EXPECT_EQ(Layer.receive(last, taken), 1);
    EXPECT_EQ(bytesOf(taken), "last");
    // Emptied and closed here and not in TearDown, because limit restores the old, possibly lower,
    // descriptor limit when the body ends. Clearing the list keeps TearDown from closing the
    // sockets again.
    for (NetSocket* socket : Sockets)
        Layer.unwatch(set, socket);
    for (NetSocket* socket : Sockets)
        Layer.close(socket);
    Sockets.clear();
}

// A set looks with poll while it is small and with epoll once it has grown:
// a datagram that waits marks its socket on either side of the switch, and
// after the set has shrunk again.
TEST_F(SystemLayer, AGrowingSetMarksAlikeBeforeAndAfterItsSwitch)
{
    constexpr int SocketCount = 100;
    NetWatch* set = watchSet(SocketCount);
    // All 100 are opened now but just the first ten watched, so the set starts small and grows
    // later with the same sockets.
    for (int i = 0; i < SocketCount; ++i) {
        ASSERT_NE(openOn(endpoint("127.0.0.1", 0)), nullptr);
        if (i < 10) {
            ASSERT_TRUE(Layer.watch(set, Sockets.back()));
        }
    }
    PlainPeer peer;
    const auto send = [&](int i) { peer.sendTo(endpoint("127.0.0.1", ntohs(Layer.boundPort(Sockets[i]))), "x"); };
    send(0);
    EXPECT_EQ(Layer.check(set, ArrivalBoundMilliseconds), 1);
    EXPECT_TRUE(Layer.ready(Sockets[0]));

    // Socket 0 still has its datagram while the other 90 join, so the switch has to carry over a
    // socket that was readable before it.
    for (int i = 10; i < SocketCount; ++i)
        ASSERT_TRUE(Layer.watch(set, Sockets[i]));
    send(SocketCount - 1);
    // Makes sure that the second datagram is in, so the check below can use a timeout of 0 and
    // still expect both.
    ASSERT_TRUE(arrived(Sockets[SocketCount - 1]));
    EXPECT_EQ(Layer.check(set, 0), 2) << "the first still waits";
    EXPECT_TRUE(Layer.ready(Sockets[0]));
    EXPECT_TRUE(Layer.ready(Sockets[SocketCount - 1]));
    NetDatagram& taken = datagram();
    EXPECT_EQ(Layer.receive(Sockets[0], taken), 1);
    EXPECT_EQ(Layer.receive(Sockets[SocketCount - 1], taken), 1);
    EXPECT_EQ(Layer.check(set, 0), 0);

    // Leaves sockets 0 to 4 in the set. Of the two written to next, 2 is inside and 50 outside.
    for (int i = 5; i < SocketCount; ++i)
        Layer.unwatch(set, Sockets[i]);
    send(2);
    send(50);
    // Sent last, so once it is seen the check has had its chance to count 50 by mistake; the
    // answer must be 1, not 2.
    ASSERT_TRUE(arrived(Sockets[50]));
    EXPECT_EQ(Layer.check(set, ArrivalBoundMilliseconds), 1) << "only the socket still in the set";
    EXPECT_TRUE(Layer.ready(Sockets[2]));
    for (int i = 0; i < 5; ++i)
        Layer.unwatch(set, Sockets[i]);
}

// More datagrams than the kernel takes in one sendmmsg or recvmmsg (1024),
// each in its place.
TEST_F(SystemLayer, SendsAndReceivesBatchesLongerThanOneKernelCall)
{
    // Takes at least two kernel calls, 1024 and then 476. At 2048 bytes each the receive buffer
    // must hold 3072000 bytes, and the test is skipped if less is granted.
    constexpr int Count = 1500;
    NetSocket* sender = openOn(endpoint("127.0.0.1", 0));
    NetSocket* receiver = openOn(endpoint("127.0.0.1", 0));
    ASSERT_TRUE(sender != nullptr && receiver != nullptr);
    // A small datagram costs the receive buffer about a kilobyte and more.
    if (Layer.askReceiveBuffer(receiver, 4 << 20).value_or(0) < Count * 2048)
        GTEST_SKIP() << "net.core.rmem_max is too small to hold " << Count << " datagrams";
    std::vector<NetDatagram*> batch;
    for (int i = 0; i < Count; ++i) {
        // 16 bytes are plenty, as the longest payload is the four digits of 1499. The number shows
        // which place a datagram came from.
        batch.push_back(&datagram(16));
        fill(*batch.back(), std::to_string(i));
    }
    EXPECT_EQ(Layer.sendBatch(sender, batch.data(), Count, endpoint("127.0.0.1", ntohs(Layer.boundPort(receiver))),
                  AnyAddress),
        Count);
    std::vector<NetDatagram*> taken;
    // One buffer more than there are datagrams, so the receive has to end because the queue is
    // empty and not because it ran out of room.
    for (int i = 0; i < Count + 1; ++i)
        taken.push_back(&datagram(16));
    ASSERT_TRUE(arrived(receiver));
    ASSERT_EQ(Layer.receiveMany(receiver, taken.data(), Count + 1), Count);
    // Stops at the first wrong one, since a single shift would otherwise report every later
    // datagram too.
    for (int i = 0; i < Count; ++i)
        ASSERT_EQ(bytesOf(*taken[static_cast<size_t>(i)]), std::to_string(i));
}

// Linux grants up to net.core.rmem_max.
TEST_F(SystemLayer, GrantsAReceiveBufferUpToTheSystemsCeiling)
{
    std::ifstream sysctl("/proc/sys/net/core/rmem_max");
    int ceiling = 0;
    // Without the ceiling there is no number to compare with, so the test is skipped, not failed.
    if (!(sysctl >> ceiling))
        GTEST_SKIP() << "net.core.rmem_max cannot be read here";
    NetSocket* socket = openOn({AnyAddress, 0});
    ASSERT_NE(socket, nullptr);
    constexpr int Asked = 4 << 20;
    // With a ceiling of 212992, for instance, asking for 4194304 gives 212992. Linux stores double
    // the size set and reports that doubled number, so the layer's answer has to be in the units
    // of the request.
    EXPECT_EQ(Layer.askReceiveBuffer(socket, Asked), std::min(Asked, ceiling));
    // A second, smaller request replaces the first; the buffer does not just keep the largest size
    // ever asked for.
    EXPECT_EQ(Layer.askReceiveBuffer(socket, 65536), 65536);
}

} // namespace
