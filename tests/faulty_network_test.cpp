// Transfers through a relay that drops, duplicates, reorders and delays
// datagrams in both directions at seeded rates. Every transfer must end
// byte-exact, and the relay counts the DATA sends of each block to show that
// the server resends only when the resend rule allows.
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::string_literals;

namespace {

using Clock = std::chrono::steady_clock;

struct FaultRates {
    double Drop = 0;
    double Duplicate = 0;
    double Reorder = 0; // held back until the next datagram the same way has passed
    double Delay = 0;   // held back 5 to 60 ms
};

void sendFrom(int fd, uint16_t port, const std::string& bytes)
{
    const sockaddr_in address = loopback(port);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

uint16_t wireBlock(const std::string& bytes)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[2]) * 256 + static_cast<uint8_t>(bytes[3]));
}

bool isData(const std::string& bytes)
{
    return bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 3;
}

// Sits between one client and the server: the client talks to ClientSide,
// the server sees UpstreamSide as the client. Faults apply only while the
// fault window says so (by the 32-bit number of the DATA block last seen).
class FaultyRelay {
public:
    FaultyRelay(uint16_t serverPort, FaultRates rates, uint32_t seed)
        : ServerPort(serverPort), Rates(rates), Random(seed)
    {
        ClientSide = loopbackSocket(&ClientSidePort);
        UpstreamSide = loopbackSocket();
        Worker = std::thread([this] { run(); });
    }
    ~FaultyRelay()
    {
        Stop = true;
        Worker.join();
        close(ClientSide);
        close(UpstreamSide);
    }
    uint16_t port() const { return ClientSidePort; }

    // Faults only while the last DATA block seen is within [first, last].
    void setFaultWindow(uint32_t first, uint32_t last)
    {
        WindowFirst = first;
        WindowLast = last;
    }
    // Datagrams to the client leave at most one per spacing, as over a link
    // slower than the server, so that a client's answers to a window come
    // spread out as they do over a real one.
    void setLinkSpacing(std::chrono::microseconds spacing) { SpacingUs = spacing.count(); }
    // Drops everything from the client once the request has gone through.
    void dropAllFromClientAfterRequest() { BlackholeClient = true; }
    // Drops the first send of this DATA block and then runs the action, on
    // the relay's thread, before anything else passes.
    void dropFirstSendOf(uint32_t block, std::function<void()> action)
    {
        // The relay's thread reads both under the lock.
        std::lock_guard<std::mutex> guard(Lock);
        DropBlock = block;
        OnDrop = std::move(action);
    }

    std::map<uint32_t, std::vector<Clock::time_point>> dataSends()
    {
        std::lock_guard<std::mutex> guard(Lock);
        return DataSends;
    }
    int faultsApplied() const { return Faults; }
    size_t dataSendCount()
    {
        std::lock_guard<std::mutex> guard(Lock);
        size_t count = 0;
        for (const auto& [block, times] : DataSends)
            count += times.size();
        return count;
    }

private:
    struct Held {
        Clock::time_point Release;
        bool ToServer;
        std::string Bytes;
    };

    void run()
    {
        while (!Stop) {
            pollfd fds[2] = {{ClientSide, POLLIN, 0}, {UpstreamSide, POLLIN, 0}};
            poll(fds, 2, 2);
            char buffer[2048];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            if (fds[0].revents & POLLIN) {
                const ssize_t count = recvfrom(ClientSide, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                ClientPort = ntohs(from.sin_port);
                if (count >= 0)
                    fromClient(std::string(buffer, static_cast<size_t>(count)));
            }
            if (fds[1].revents & POLLIN) {
                length = sizeof from;
                const ssize_t count = recvfrom(UpstreamSide, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                SessionPort = ntohs(from.sin_port);
                if (count >= 0)
                    fromServer(std::string(buffer, static_cast<size_t>(count)));
            }
            releaseDue();
        }
    }

    void fromClient(const std::string& bytes)
    {
        if (!RequestSeen) {
            RequestSeen = true;
            sendFrom(UpstreamSide, ServerPort, bytes);
            return;
        }
        if (BlackholeClient)
            return;
        pass(true, bytes);
    }

    void fromServer(const std::string& bytes)
    {
        if (isData(bytes)) {
            const uint16_t wire = wireBlock(bytes);
            // Unwraps the 16-bit number: the server moves less than 32768
            // blocks on or back (a window resent from an earlier block).
            LastBlock = LastBlock + static_cast<uint32_t>(static_cast<int32_t>(
                static_cast<int16_t>(static_cast<uint16_t>(wire - static_cast<uint16_t>(LastBlock)))));
            std::lock_guard<std::mutex> guard(Lock);
            DataSends[LastBlock].push_back(Clock::now());
            if (LastBlock == DropBlock && DataSends[LastBlock].size() == 1) {
                OnDrop();
                return;
            }
        }
        pass(false, bytes);
    }

    bool chance(double rate) { return std::uniform_real_distribution<double>(0, 1)(Random) < rate; }

    void pass(bool toServer, const std::string& bytes)
    {
        const bool faulty = LastBlock >= WindowFirst && LastBlock <= WindowLast;
        if (faulty && chance(Rates.Drop)) {
            ++Faults;
            return;
        }
        if (faulty && chance(Rates.Duplicate)) {
            ++Faults;
            deliver(toServer, bytes);
        }
        if (faulty && chance(Rates.Reorder) && !Overtaken[toServer]) {
            // In lock-step the next datagram the same way is a resend; the
            // time limit covers a session that ends before one comes.
            ++Faults;
            Overtaken[toServer] = Held{Clock::now() + 1500ms, toServer, bytes};
            return;
        }
        if (faulty && chance(Rates.Delay)) {
            ++Faults;
            const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 60)(Random));
            HeldBack.push_back({Clock::now() + delay, toServer, bytes});
            return;
        }
        deliver(toServer, bytes);
    }

    void deliver(bool toServer, const std::string& bytes)
    {
        const std::chrono::microseconds spacing(SpacingUs.load());
        if (!toServer && spacing.count() > 0) {
            while (Clock::now() < NextSlot) { }
            NextSlot = std::max(Clock::now(), NextSlot) + spacing;
        }
        if (toServer)
            sendFrom(UpstreamSide, SessionPort, bytes);
        else
            sendFrom(ClientSide, ClientPort, bytes);
        if (auto& held = Overtaken[toServer]) {
            const std::string late = std::move(held->Bytes);
            held.reset();
            deliver(toServer, late);
        }
    }

    void releaseDue()
    {
        const auto now = Clock::now();
        for (auto it = HeldBack.begin(); it != HeldBack.end();) {
            if (it->Release <= now) {
                deliver(it->ToServer, it->Bytes);
                it = HeldBack.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& held : Overtaken) {
            if (held && held->Release <= now) {
                const Held late = std::move(*held);
                held.reset();
                deliver(late.ToServer, late.Bytes);
            }
        }
    }

    const uint16_t ServerPort;
    const FaultRates Rates;
    std::mt19937 Random;
    int ClientSide = -1;
    uint16_t ClientSidePort = 0;
    int UpstreamSide = -1;
    uint16_t ClientPort = 0;
    uint16_t SessionPort = 0;
    bool RequestSeen = false;
    std::atomic<bool> BlackholeClient{false};
    uint32_t DropBlock = 0; // 0: none; set before the transfer starts
    std::function<void()> OnDrop;
    std::atomic<uint32_t> WindowFirst{0};
    std::atomic<uint32_t> WindowLast{UINT32_MAX};
    uint32_t LastBlock = 0; // of the DATA block seen last; the relay thread's alone
    std::atomic<int> Faults{0};
    // Set by the test's thread, read by the relay's, as the fault window.
    std::atomic<int64_t> SpacingUs{0};
    Clock::time_point NextSlot{};
    std::vector<Held> HeldBack;
    std::optional<Held> Overtaken[2]; // by direction: to the client, to the server
    std::mutex Lock;
    std::map<uint32_t, std::vector<Clock::time_point>> DataSends;
    std::atomic<bool> Stop{false};
    std::thread Worker;
};

struct Fetched {
    std::string Data;
    std::optional<std::pair<uint16_t, std::string>> Error;
    bool TimedOut = false;
};

// A client as real ones behave: it ACKs every DATA of the block it expects,
// and ACKs again a repeat of the block it already has (its ACK may have been
// lost), ignoring everything else.
Fetched fetchThrough(uint16_t port, const std::string& name, std::chrono::seconds patience)
{
    TftpClient client;
    const TftpClient::Transfer transfer =
        client.fetch(port, name, "octet", {.BlockTimeout = patience, .AckResends = true});
    Fetched fetched{transfer.Data, std::nullopt, transfer.TimedOut};
    if (transfer.ErrorCode)
        fetched.Error = std::make_pair(*transfer.ErrorCode, transfer.ErrorText);
    return fetched;
}

// Each resend of a block follows more than RetryTimeout after the send before
// it, and a block goes out at most RetryCount + 1 times.
void expectResendRuleHeld(const std::map<uint32_t, std::vector<Clock::time_point>>& sends, int retryCount)
{
    for (const auto& [block, times] : sends) {
        SCOPED_TRACE("block " + std::to_string(block));
        EXPECT_LE(times.size(), static_cast<size_t>(retryCount + 1));
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_GT(times[i] - times[i - 1], 900ms) << "resent without a time-out";
    }
}

} // namespace

// One seed per case, so that the cases run side by side.
class SeededFaults : public testing::TestWithParam<uint32_t> {};

TEST_P(SeededFaults, TransferEndsByteExact)
{
    TempDir root;
    const size_t size = 120 * 512 + 77;
    root.write("file.bin", randomBytes(size, 7));
    ServerProcess server({.RootDir = root.path(), .RetryTimeout = 1, .RetryCount = 4, .VerboseLevel = 1});
    FaultyRelay relay(server.port(), {.Drop = 0.02, .Duplicate = 0.03, .Reorder = 0.03, .Delay = 0.03}, GetParam());
    const Fetched fetched = fetchThrough(relay.port(), "file.bin", 10s);
    EXPECT_FALSE(fetched.TimedOut);
    EXPECT_FALSE(fetched.Error);
    EXPECT_EQ(fetched.Data, randomBytes(size, 7));
    EXPECT_GT(relay.faultsApplied(), 0);
    EXPECT_TRUE(server.waitForLineContaining("Session closed: RemoteIP=127.0.0.1", 5s));
    expectResendRuleHeld(relay.dataSends(), 4);
}

INSTANTIATE_TEST_SUITE_P(FaultyNetwork, SeededFaults, testing::Values(1u, 2u, 3u));

TEST(FaultyNetwork, DuplicatedAcksNeverCauseResends)
{
    TempDir root;
    const size_t size = 200 * 512 + 1;
    root.write("file.bin", randomBytes(size, 8));
    ServerProcess server({.RootDir = root.path(), .RetryTimeout = 1, .VerboseLevel = 1});
    FaultyRelay relay(server.port(), {.Duplicate = 0.5}, 11);
    const Fetched fetched = fetchThrough(relay.port(), "file.bin", 10s);
    EXPECT_EQ(fetched.Data, randomBytes(size, 8));
    // Nothing was lost, so every block went out exactly once.
    for (const auto& [block, times] : relay.dataSends())
        EXPECT_EQ(times.size(), 1u) << "block " << block;
}

TEST(FaultyNetwork, TotalLossFromClientEndsInServerTimeout)
{
    TempDir root;
    root.write("file.bin", randomBytes(3000, 9));
    ServerProcess server({.RootDir = root.path(), .RetryTimeout = 1, .RetryCount = 2, .VerboseLevel = 1});
    FaultyRelay relay(server.port(), {}, 12);
    relay.dropAllFromClientAfterRequest();
    const Fetched fetched = fetchThrough(relay.port(), "file.bin", 10s);
    ASSERT_TRUE(fetched.Error);
    EXPECT_EQ(fetched.Error->first, 0);
    EXPECT_EQ(fetched.Error->second, "SERVER TIMEOUT. GOOD BYE.");
    EXPECT_TRUE(server.waitForLineContaining("Remote client don't seem alive anymore. Aborting the session with 127.0.0.1:"));
    const auto sends = relay.dataSends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends.begin()->second.size(), 3u); // the first send and two resends
    expectResendRuleHeld(sends, 2);
}

TEST(FaultyNetwork, WrapPastBlock65535SurvivesFaultsAroundIt)
{
    TempDir root;
    const size_t size = 65540ull * 512 + 300;
    root.write("big.bin", randomBytes(size, 10));
    ServerProcess server({.RootDir = root.path(), .RetryTimeout = 1, .VerboseLevel = 1});
    FaultyRelay relay(server.port(), {.Drop = 0.05, .Duplicate = 0.1, .Reorder = 0.1, .Delay = 0.1}, 13);
    relay.setFaultWindow(65520, 65550);
    const Fetched fetched = fetchThrough(relay.port(), "big.bin", 10s);
    EXPECT_FALSE(fetched.TimedOut);
    EXPECT_TRUE(fetched.Data == randomBytes(size, 10)) << "received " << fetched.Data.size() << " bytes";
    EXPECT_GT(relay.faultsApplied(), 0);
    const auto sends = relay.dataSends();
    EXPECT_EQ(sends.rbegin()->first, 65541u); // the 32-bit numbering went on past the wrap
    expectResendRuleHeld(sends, 4);
}

// The last block is short when it is lost; the file grows before the resend,
// which is then a full block. Its ACK must not end the transfer: the file is
// sent on to its new end.
TEST(FaultyNetwork, FileThatGrowsBeforeTheResendOfItsShortBlockIsSentOn)
{
    TempDir root;
    const std::string start = randomBytes(1000, 19);
    const std::string appended = randomBytes(2000, 20);
    const std::string path = root.write("grows.bin", start);
    ServerProcess server({.RootDir = root.path(), .RetryTimeout = 1, .VerboseLevel = 1});
    FaultyRelay relay(server.port(), {}, 14);
    relay.dropFirstSendOf(2, [&] { std::ofstream(path, std::ios::binary | std::ios::app) << appended; });
    const Fetched fetched = fetchThrough(relay.port(), "grows.bin", 5s);
    EXPECT_FALSE(fetched.TimedOut);
    EXPECT_FALSE(fetched.Error);
    EXPECT_TRUE(fetched.Data == start + appended) << "received " << fetched.Data.size() << " bytes";
    EXPECT_TRUE(server.waitForLineContaining("Session closed: RemoteIP=127.0.0.1", 5s));
    const auto sends = relay.dataSends();
    ASSERT_EQ(sends.size(), 6u); // 3000 bytes: five full blocks and one of 440
    EXPECT_EQ(sends.at(2).size(), 2u);
    expectResendRuleHeld(sends, 4);
}

// ---------------------------------------------------------------------------
// Negotiated windows through the same relay.

namespace {

std::string windowedRequest(const std::string& name, uint32_t blockSize, uint32_t window)
{
    std::string out = TftpClient::readRequest(name);
    out += "blksize"s + '\0' + std::to_string(blockSize) + '\0';
    out += "windowsize"s + '\0' + std::to_string(window) + '\0';
    return out;
}

// A client as RFC 7440 receivers behave, in the worst form: it ACKs the last
// block of each window and the short block, answers every block past a gap
// with the ACK of the last block it has (so one loss gives up to window - 1
// identical ACKs), and answers blocks it already has, at most every 300 ms,
// the same way (its ACK may have been lost). After the last block it stays
// to answer resends until the line is quiet.
Fetched fetchWindowedThrough(uint16_t port, const std::string& name, uint32_t blockSize, uint32_t window)
{
    TftpClient client;
    Fetched fetched;
    client.sendTo(port, windowedRequest(name, blockSize, window));
    uint32_t expected = 1;
    uint32_t inWindow = 0;
    bool complete = false;
    auto lastReAck = Clock::now() - 1s;
    for (;;) {
        const auto datagram = client.receive(complete ? 1500ms : 10s);
        if (!datagram) {
            fetched.TimedOut = !complete;
            return fetched;
        }
        const std::string& bytes = datagram->Bytes;
        const auto sendAck = [&](uint32_t block) {
            client.sendTo(datagram->FromPort, TftpClient::ack(block));
            inWindow = 0;
        };
        if (auto error = parseError(bytes)) {
            fetched.Error = error;
            return fetched;
        }
        if (bytes.size() >= 2 && bytes[0] == 0 && bytes[1] == 6) {
            if (expected == 1)
                sendAck(0);
            continue;
        }
        if (!isData(bytes))
            continue;
        const uint16_t ahead = static_cast<uint16_t>(wireBlock(bytes) - static_cast<uint16_t>(expected));
        if (complete || ahead != 0) {
            if (ahead != 0 && ahead < 32768 && !complete) {
                sendAck(expected - 1);
            } else if (Clock::now() - lastReAck > 300ms) {
                sendAck(expected - 1);
                lastReAck = Clock::now();
            }
            continue;
        }
        fetched.Data.append(bytes, 4, std::string::npos);
        const bool last = bytes.size() - 4 < blockSize;
        if (++inWindow == window || last)
            sendAck(expected);
        ++expected;
        complete = last;
    }
}

} // namespace

struct WindowCase {
    const char* Name;
    uint32_t BlockSize;
    uint32_t Window;       // asked for
    uint32_t MaxWindow;    // MaxWindowSize
    uint32_t Seed;
};

void PrintTo(const WindowCase& c, std::ostream* out)
{
    *out << c.Name;
}

class WindowedFaults : public testing::TestWithParam<WindowCase> {};

TEST_P(WindowedFaults, TransferEndsByteExact)
{
    const WindowCase& c = GetParam();
    TempDir root;
    const size_t size = (c.Window == 1 ? 120 : 300) * c.BlockSize + 77;
    root.write("file.bin", randomBytes(size, c.Seed));
    ServerProcess server({.RootDir = root.path(), .RetryTimeout = 1, .RetryCount = 4, .VerboseLevel = 1,
        .ExtraConfig = "Negotiate=1\nMaxWindowSize=" + std::to_string(c.MaxWindow) + "\n"});
    FaultyRelay relay(server.port(), {.Drop = 0.02, .Duplicate = 0.03, .Reorder = 0.03, .Delay = 0.03}, c.Seed);
    const Fetched fetched = fetchWindowedThrough(relay.port(), "file.bin", c.BlockSize, c.Window);
    EXPECT_FALSE(fetched.TimedOut);
    EXPECT_FALSE(fetched.Error);
    EXPECT_TRUE(fetched.Data == randomBytes(size, c.Seed)) << fetched.Data.size() << " of " << size << " bytes";
    EXPECT_GT(relay.faultsApplied(), 0);
    EXPECT_TRUE(server.waitForLineContaining("Session closed: RemoteIP=127.0.0.1", 5s));
    EXPECT_EQ(server.countLines("Remote client don't seem alive anymore", true), 0u);
    const std::string granted = "windowsize=" + std::to_string(std::min(c.Window, c.MaxWindow));
    EXPECT_EQ(server.countLines(granted, true), 1u);
}

INSTANTIATE_TEST_SUITE_P(FaultyNetwork, WindowedFaults, testing::Values(
    WindowCase{"window1", 512, 1, 16, 21},
    WindowCase{"window4", 512, 4, 16, 22},
    WindowCase{"window16", 1468, 16, 16, 23},
    WindowCase{"windowMaxWindowSize", 512, 100, 24, 24}));

// Only duplicates, both ways: nothing is lost, so every resend comes from a
// copy of an ACK, which acts at most once for each window and within
// RetryCount.
TEST(FaultyNetwork, DuplicatedAcksDoNotMultiplyWindows)
{
    TempDir root;
    const size_t size = 400 * 512 + 1;
    root.write("file.bin", randomBytes(size, 25));
    ServerProcess server({.RootDir = root.path(), .RetryTimeout = 1, .RetryCount = 4, .VerboseLevel = 1,
        .ExtraConfig = "Negotiate=1\n"});
    FaultyRelay relay(server.port(), {.Duplicate = 0.5}, 26);
    const Fetched fetched = fetchWindowedThrough(relay.port(), "file.bin", 512, 8);
    EXPECT_TRUE(fetched.Data == randomBytes(size, 25));
    const auto sends = relay.dataSends();
    EXPECT_EQ(sends.size(), 401u);
    for (const auto& [block, times] : sends)
        EXPECT_LE(times.size(), 5u) << "block " << block; // the first send and RetryCount resends
    EXPECT_LE(relay.dataSendCount(), 2 * 401u) << "duplicate ACKs multiplied the traffic";
}

// Reordering alone, both ways, over a link slower than the server (a
// datagram to the client every 100 us), against the client that answers
// every block past a gap with a copy of its last ACK: each fault may cost a
// window, never more, since copies of one ACK resend once until an ACK moves
// the window, however spread out they come.
class ReorderedWindows : public testing::TestWithParam<double> {};

TEST_P(ReorderedWindows, ByteExactWithinAWindowPerFault)
{
    const double rate = GetParam();
    TempDir root;
    const uint32_t blocks = 300;
    const size_t size = (blocks - 1) * 1468 + 77;
    root.write("file.bin", randomBytes(size, 29));
    ServerProcess server({.RootDir = root.path(), .RetryTimeout = 1, .RetryCount = 4, .VerboseLevel = 1,
        .ExtraConfig = "Negotiate=1\n"});
    FaultyRelay relay(server.port(), {.Reorder = rate}, 30);
    relay.setLinkSpacing(100us);
    const Fetched fetched = fetchWindowedThrough(relay.port(), "file.bin", 1468, 16);
    EXPECT_FALSE(fetched.TimedOut);
    EXPECT_FALSE(fetched.Error);
    EXPECT_TRUE(fetched.Data == randomBytes(size, 29)) << fetched.Data.size() << " of " << size << " bytes";
    EXPECT_GT(relay.faultsApplied(), 0);
    EXPECT_EQ(relay.dataSends().size(), blocks);
    EXPECT_LE(relay.dataSendCount(), blocks + 16u * static_cast<size_t>(relay.faultsApplied()))
        << relay.faultsApplied() << " faults applied";
}

INSTANTIATE_TEST_SUITE_P(FaultyNetwork, ReorderedWindows, testing::Values(0.05, 0.2),
    [](const testing::TestParamInfo<double>& info) { return "reorder" + std::to_string(int(info.param * 100)); });

// Blocks of 8 bytes, so that windows of 16 straddle the wrap from 65535 to 0,
// with faults around it.
TEST(FaultyNetwork, WindowsAcrossTheWrapSurviveFaultsAroundIt)
{
    TempDir root;
    const size_t size = 65560ull * 8 + 3;
    root.write("big.bin", randomBytes(size, 27));
    ServerProcess server({.RootDir = root.path(), .RetryTimeout = 1, .VerboseLevel = 1,
        .ExtraConfig = "Negotiate=1\n"});
    FaultyRelay relay(server.port(), {.Drop = 0.05, .Duplicate = 0.1, .Reorder = 0.1, .Delay = 0.1}, 28);
    relay.setFaultWindow(65500, 65550);
    const Fetched fetched = fetchWindowedThrough(relay.port(), "big.bin", 8, 16);
    EXPECT_FALSE(fetched.TimedOut);
    EXPECT_TRUE(fetched.Data == randomBytes(size, 27)) << "received " << fetched.Data.size() << " bytes";
    EXPECT_GT(relay.faultsApplied(), 0);
    const auto sends = relay.dataSends();
    EXPECT_EQ(sends.rbegin()->first, 65561u); // the 32-bit numbering went on past the wrap
}


// SinglePort=1: the same faults with every session on the server port; the
// copies and strays the relay makes reach that one port too. Lock-step and
// a window of 8, side by side.
class SinglePortFaults : public testing::TestWithParam<uint32_t> {};

TEST_P(SinglePortFaults, TransferEndsByteExact)
{
    const uint32_t window = GetParam();
    TempDir root;
    const size_t size = 120 * 512 + 77;
    const uint32_t seed = 30 + window;
    root.write("file.bin", randomBytes(size, seed));
    ServerProcess server({.RootDir = root.path(), .RetryTimeout = 1, .RetryCount = 4, .VerboseLevel = 1,
        .ExtraConfig = "SinglePort=1\nNegotiate=1\n"});
    FaultyRelay relay(server.port(), {.Drop = 0.02, .Duplicate = 0.03, .Reorder = 0.03, .Delay = 0.03}, seed);
    const Fetched fetched = window == 1 ? fetchThrough(relay.port(), "file.bin", 10s)
                                        : fetchWindowedThrough(relay.port(), "file.bin", 512, window);
    EXPECT_FALSE(fetched.TimedOut);
    EXPECT_FALSE(fetched.Error);
    EXPECT_TRUE(fetched.Data == randomBytes(size, seed)) << fetched.Data.size() << " of " << size << " bytes";
    EXPECT_GT(relay.faultsApplied(), 0);
    EXPECT_TRUE(server.waitForLineContaining("Session closed: RemoteIP=127.0.0.1", 5s));
    if (window == 1)
        expectResendRuleHeld(relay.dataSends(), 4);
}

INSTANTIATE_TEST_SUITE_P(FaultyNetwork, SinglePortFaults, testing::Values(1u, 8u));
