// The address replies leave from, seen by a client in a network namespace
// of the test's own: the server runs in another, on a veth interface with a
// primary and a second address. With ListenAddress=0.0.0.0 every OACK, DATA
// and ERROR of a request to the second address comes from it, and whole
// files reach tftp-hpa there byte-exact; without the key each comes from
// the primary address, as SDL_net's sockets on 0.0.0.0 always sent them.
// Bound to one address, the server does not answer a request to the other;
// a request to the subnet's broadcast address is answered from the
// interface's address. Skipped when the namespaces cannot be made (not
// root, no ip from iproute2).
#include "support/network_namespace.h"
#include "support/run_program.h"
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* PrimaryAddress = "10.66.0.1";
constexpr const char* SecondAddress = "10.66.0.2";
constexpr const char* ClientAddress = "10.66.0.9";
constexpr const char* SubnetBroadcast = "10.66.0.255";

// The server's namespace, whose veth0 holds the primary address and the
// second one, and the client's, whose veth1 is the other end of the pair.
struct TwoHosts {
    NetworkNamespace Server{"server"};
    NetworkNamespace Client{"client"};

    TwoHosts()
    {
        const std::string& server = Server.name();
        const std::string& client = Client.name();
        if (!Server.problem().empty() || !Client.problem().empty())
            return;
        Server.configure({
            {"-n", server, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", client},
            {"-n", server, "addr", "add", std::string(PrimaryAddress) + "/24", "brd", "+", "dev", "veth0"},
            {"-n", server, "addr", "add", std::string(SecondAddress) + "/24", "brd", "+", "dev", "veth0"},
            {"-n", server, "link", "set", "veth0", "up"},
            {"-n", client, "addr", "add", std::string(ClientAddress) + "/24", "brd", "+", "dev", "veth1"},
            {"-n", client, "link", "set", "veth1", "up"},
        });
    }
    std::string problem() const { return !Server.problem().empty() ? Server.problem() : Client.problem(); }
};

sockaddr_in endpoint(const char* address, uint16_t port)
{
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, address, &at.sin_addr);
    return at;
}

std::string dotted(const sockaddr_in& at)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &at.sin_addr, text, sizeof text);
    return text;
}

// A UDP socket in the client's namespace on the client's address; -1 when
// it cannot be had.
int clientSocket(const TwoHosts& hosts, bool broadcast = false)
{
    const int fd = hosts.Client.socketInside(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in local = endpoint(ClientAddress, 0);
    const int on = 1;
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
        (!broadcast || setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0))
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

void sendDatagram(int fd, const sockaddr_in& to, const std::string& bytes)
{
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(bytes.size()));
}

struct Reply {
    std::string Bytes;
    sockaddr_in From{};
    unsigned opcode() const { return Bytes.size() >= 2 ? static_cast<uint8_t>(Bytes[1]) : 0; }
};

std::optional<Reply> receiveReply(int fd, std::chrono::milliseconds timeout = 3s)
{
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1)
        return std::nullopt;
    Reply reply;
    char buffer[2048];
    socklen_t length = sizeof reply.From;
    const ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&reply.From), &length);
    if (got < 0)
        return std::nullopt;
    reply.Bytes.assign(buffer, static_cast<size_t>(got));
    return reply;
}

// What a client saw of one read: the opcode and source address of every
// reply, and the data.
struct Exchange {
    std::vector<unsigned> Opcodes;
    std::vector<std::string> Sources;
    std::string Data;
};

// Sends the request and answers as a client does: each OACK and DATA is
// ACKed to the endpoint it came from, until a short block, an ERROR or a
// silence of 3 s.
Exchange readThrough(int fd, const sockaddr_in& server, const std::string& request)
{
    Exchange seen;
    sendDatagram(fd, server, request);
    while (const std::optional<Reply> reply = receiveReply(fd)) {
        seen.Opcodes.push_back(reply->opcode());
        seen.Sources.push_back(dotted(reply->From));
        if (reply->opcode() == 6) {
            sendDatagram(fd, reply->From, TftpClient::ack(0));
            continue;
        }
        if (reply->opcode() != 3 || reply->Bytes.size() < 4)
            break;
        seen.Data += reply->Bytes.substr(4);
        const uint32_t block = static_cast<uint8_t>(reply->Bytes[2]) << 8 | static_cast<uint8_t>(reply->Bytes[3]);
        sendDatagram(fd, reply->From, TftpClient::ack(block));
        if (reply->Bytes.size() < 4 + 512)
            break;
    }
    return seen;
}

// Sends the request and answers nothing: the replies until an ERROR or a
// silence of 3 s.
Exchange leaveUnanswered(int fd, const sockaddr_in& server, const std::string& request)
{
    Exchange seen;
    sendDatagram(fd, server, request);
    while (const std::optional<Reply> reply = receiveReply(fd)) {
        seen.Opcodes.push_back(reply->opcode());
        seen.Sources.push_back(dotted(reply->From));
        if (reply->opcode() == 5)
            break;
    }
    return seen;
}

std::string withTsize(const std::string& name)
{
    return TftpClient::readRequest(name) + std::string("tsize\0" "0\0", 8);
}

ServerOptions serverIn(const TwoHosts& hosts, const TempDir& root, const std::string& extraConfig)
{
    ServerOptions options;
    options.RootDir = root.path();
    options.ExtraConfig = extraConfig;
    options.Wrapper = hosts.Server.wrapper();
    return options;
}

// A lock-step read, one with an OACK, one refused and one the client leaves
// unacknowledged until the time-out, to the second address: every reply
// from the address the server's sockets send from.
TEST(NamespaceReplies, EveryReplyToTheSecondAddressLeavesFromTheAddressItShould)
{
    TwoHosts hosts;
    if (!hosts.problem().empty())
        GTEST_SKIP() << hosts.problem();
    TempDir root;
    const std::string content = randomBytes(1300, 25);
    root.write("file", content);
    struct Case {
        const char* Listening;
        const char* Source;
    };
    const std::vector<Case> cases = {
        {"ListenAddress=0.0.0.0\n", SecondAddress},
        // Today's layer without the key: SDL_net's sockets on 0.0.0.0 leave
        // the source to the routing, which picks the interface's primary
        // address; boot firmware drops such replies.
        {"", PrimaryAddress},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.Listening);
        ServerOptions options = serverIn(hosts, root, "Negotiate=1\n" + std::string(test.Listening));
        options.RetryCount = 1;
        ServerProcess server(options);
        const int fd = clientSocket(hosts);
        ASSERT_GE(fd, 0);
        const sockaddr_in to = endpoint(SecondAddress, server.port());
        const std::vector<std::string> threeFrom(3, test.Source);
        const std::vector<std::string> fourFrom(4, test.Source);

        const Exchange lockStep = readThrough(fd, to, TftpClient::readRequest("file"));
        EXPECT_EQ(lockStep.Opcodes, (std::vector<unsigned>{3, 3, 3}));
        EXPECT_EQ(lockStep.Sources, threeFrom);
        EXPECT_TRUE(lockStep.Data == content);

        const Exchange negotiated = readThrough(fd, to, withTsize("file"));
        EXPECT_EQ(negotiated.Opcodes, (std::vector<unsigned>{6, 3, 3, 3}));
        EXPECT_EQ(negotiated.Sources, fourFrom);
        EXPECT_TRUE(negotiated.Data == content);

        const Exchange refused = readThrough(fd, to, TftpClient::readRequest("missing"));
        EXPECT_EQ(refused.Opcodes, std::vector<unsigned>{5});
        EXPECT_EQ(refused.Sources, std::vector<std::string>{test.Source});

        // The block, its one resend and the time-out's ERROR.
        const Exchange abandoned = leaveUnanswered(fd, to, TftpClient::readRequest("file"));
        EXPECT_EQ(abandoned.Opcodes, (std::vector<unsigned>{3, 3, 5}));
        EXPECT_EQ(abandoned.Sources, threeFrom);
        close(fd);
    }
}

// Bound to one of the two addresses, the server answers there and leaves a
// request to the other unseen.
TEST(NamespaceReplies, OneAddressDoesNotAnswerTheOther)
{
    TwoHosts hosts;
    if (!hosts.problem().empty())
        GTEST_SKIP() << hosts.problem();
    TempDir root;
    const std::string content = randomBytes(700, 26);
    root.write("file", content);
    struct Case {
        const char* Bound;
        const char* Other;
    };
    for (const Case& test : {Case{PrimaryAddress, SecondAddress}, Case{SecondAddress, PrimaryAddress}}) {
        SCOPED_TRACE(test.Bound);
        ServerProcess server(serverIn(hosts, root, "ListenAddress=" + std::string(test.Bound) + "\n"));
        const int fd = clientSocket(hosts);
        ASSERT_GE(fd, 0);
        sendDatagram(fd, endpoint(test.Other, server.port()), TftpClient::readRequest("file"));
        EXPECT_FALSE(receiveReply(fd, 1s)) << "a request to " << test.Other << " was answered";
        EXPECT_EQ(server.countLines("Create new session:", true), 0u);

        const Exchange answered = readThrough(fd, endpoint(test.Bound, server.port()), TftpClient::readRequest("file"));
        EXPECT_EQ(answered.Sources, std::vector<std::string>(2, test.Bound));
        EXPECT_TRUE(answered.Data == content);
        close(fd);
    }
}

// A broadcast request names no address of the host: the answer comes from
// the address of the interface it came in on, the primary one.
TEST(NamespaceReplies, BroadcastRequestIsAnsweredFromTheInterfacesAddress)
{
    TwoHosts hosts;
    if (!hosts.problem().empty())
        GTEST_SKIP() << hosts.problem();
    TempDir root;
    const std::string content = randomBytes(700, 27);
    root.write("file", content);
    ServerProcess server(serverIn(hosts, root, "ListenAddress=0.0.0.0\n"));
    const int fd = clientSocket(hosts, true);
    ASSERT_GE(fd, 0);
    const Exchange answered =
        readThrough(fd, endpoint(SubnetBroadcast, server.port()), TftpClient::readRequest("file"));
    EXPECT_EQ(answered.Opcodes, (std::vector<unsigned>{3, 3}));
    EXPECT_EQ(answered.Sources, std::vector<std::string>(2, PrimaryAddress));
    EXPECT_TRUE(answered.Data == content);
    EXPECT_TRUE(server.waitForLine("Create new session: RemoteIP=10.66.0.9 RemoteTID=", 5s, true));
    close(fd);
}

// Whole files of every edge of a block, through Debian's tftp-hpa client
// in the client's namespace, from the second address.
TEST(NamespaceReplies, TftpHpaFetchesWholeFilesFromTheSecondAddress)
{
    TwoHosts hosts;
    if (!hosts.problem().empty())
        GTEST_SKIP() << hosts.problem();
    const std::string tftp = findProgram("tftp");
    ASSERT_FALSE(tftp.empty()) << "tftp-hpa is not installed";
    TempDir root;
    const std::vector<size_t> sizes = {0, 1, 511, 512, 513, 4096, 300000};
    for (size_t size : sizes)
        root.write("file" + std::to_string(size), randomBytes(size, static_cast<uint32_t>(size)));
    ServerProcess server(serverIn(hosts, root, "ListenAddress=0.0.0.0\n"));
    TempDir local;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "file" + std::to_string(size);
        std::vector<std::string> arguments = {"netns", "exec", hosts.Client.name(), tftp, SecondAddress,
            std::to_string(server.port()), "-m", "binary", "-c", "get", name, local.file(name)};
        const RunResult run = runProgram(hosts.Client.ip(), arguments, 30s);
        ASSERT_TRUE(run.succeeded()) << run.describe();
        EXPECT_TRUE(readWholeFile(local.file(name)) == randomBytes(size, static_cast<uint32_t>(size)));
    }
    EXPECT_TRUE(server.running());
}

} // namespace
