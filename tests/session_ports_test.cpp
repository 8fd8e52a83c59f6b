// Session ports from a configured range, over real UDP: every session's
// port lies in the range, drawn at random for each session, skipping SrvPort
// and ports another program holds; a range with every port
// in use refuses a request with the socket-failure line until a session
// ends; out of descriptors, a request costs one socket call, not one a port.
#include "support/run_program.h"
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A UDP socket on every address at a port, as another program would hold it.
class PortHolder {
public:
    explicit PortHolder(uint16_t port) : Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        Bound = Fd >= 0 && bind(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~PortHolder()
    {
        if (Fd >= 0)
            close(Fd);
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool bound() const { return Bound; }
    // True when a datagram is waiting.
    bool received() const
    {
        char byte;
        return recv(Fd, &byte, 1, MSG_DONTWAIT) >= 0;
    }

private:
    int Fd;
    bool Bound = false;
};

// The first of `count` consecutive ports that were all free a moment ago.
// Above the ephemeral range (32768 to 60999) and above the ports the test
// harness picks for servers, so that no other test takes them meanwhile.
uint16_t freePortRange(int count)
{
    std::mt19937 generator(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto base = static_cast<uint16_t>(std::uniform_int_distribution<int>(61000, 65535 - count)(generator));
        bool free = true;
        for (int i = 0; i < count && free; ++i)
            free = PortHolder(static_cast<uint16_t>(base + i)).bound();
        if (free)
            return base;
    }
    ADD_FAILURE() << "no free range of " << count << " ports";
    return 0;
}

std::string rangeConfig(uint16_t low, uint16_t high)
{
    return "MinSessionPort=" + std::to_string(low) + "\nMaxSessionPort=" + std::to_string(high) + "\n";
}

std::string socketFailureLine(const TftpClient& client, const std::string& error)
{
    return "Error: Failed to open a local UDP port for the client session requested from 127.0.0.1:" +
        std::to_string(client.localPort()) + ". The SDL_net call returned: \"" + error + "\"";
}

bool isData(const std::optional<Datagram>& datagram, uint16_t block)
{
    return datagram && datagram->Bytes.size() >= 4 && datagram->Bytes[0] == 0 && datagram->Bytes[1] == 3 &&
        static_cast<uint8_t>(datagram->Bytes[2]) == block >> 8 &&
        static_cast<uint8_t>(datagram->Bytes[3]) == (block & 255);
}

// The port each of these transfers came from, one after the other; 0 for a
// transfer that failed.
std::vector<uint16_t> portsOfTransfers(ServerProcess& server, const std::string& name, size_t count,
    const std::string& content)
{
    std::vector<uint16_t> ports;
    for (size_t i = 0; i < count; ++i) {
        TftpClient client;
        client.sendTo(server.port(), TftpClient::readRequest(name));
        const auto first = client.receive(3s);
        if (!isData(first, 1)) {
            ports.push_back(0);
            continue;
        }
        client.sendTo(first->FromPort, TftpClient::ack(1));
        const auto rest = client.receiveFile(2);
        ports.push_back(first->Bytes.substr(4) + rest.Data == content && !rest.ErrorCode ? first->FromPort : 0);
        // The port is free for the next search only once the session is
        // closed, which the last ACK does on a later pass.
        server.waitForLineContaining("Session closed: RemoteIP=127.0.0.1 RemoteTID=" +
            std::to_string(client.localPort()) + " ");
    }
    return ports;
}

// Each session's port is drawn at random from the range: 24 sessions one
// after the other in a range of 400 ports all lie within it and never on
// SrvPort (inside it), they repeat little, and they do not come in the
// range's order, as a walk on from the port used last would give them.
TEST(SessionPorts, SessionsTakeRandomPortsOfTheRangeAndSkipSrvPort)
{
    TempDir root;
    const std::string content = randomBytes(1300, 31);
    root.write("file", content);
    constexpr int RangeSize = 400;
    const uint16_t low = freePortRange(RangeSize);
    ASSERT_NE(low, 0);
    const auto high = static_cast<uint16_t>(low + RangeSize - 1);
    ServerOptions options;
    options.RootDir = root.path();
    options.Port = static_cast<uint16_t>(low + 200);
    options.ExtraConfig = rangeConfig(low, high);
    ServerProcess server(options);
    EXPECT_EQ(server.countLines("MinSessionPort: " + std::to_string(low)), 1u);
    EXPECT_EQ(server.countLines("MaxSessionPort: " + std::to_string(high)), 1u);

    const std::vector<uint16_t> ports = portsOfTransfers(server, "file", 24, content);
    for (const uint16_t port : ports) {
        EXPECT_GE(port, low);
        EXPECT_LE(port, high);
        EXPECT_NE(port, options.Port);
    }
    EXPECT_GE(std::set<uint16_t>(ports.begin(), ports.end()).size(), 16u) << ::testing::PrintToString(ports);
    EXPECT_FALSE(std::is_sorted(ports.begin(), ports.end())) << ::testing::PrintToString(ports);
}

// Sessions at the same time each hold a port of their own from the range;
// with all three held, a fourth request gets no answer and the socket-failure
// line, and once a session has ended it is served from the freed port.
TEST(SessionPorts, FullRangeRefusesARequestUntilASessionEnds)
{
    TempDir root;
    const std::string content = randomBytes(300, 32);
    root.write("file", content);
    const uint16_t low = freePortRange(3);
    ASSERT_NE(low, 0);
    ServerOptions options;
    options.RootDir = root.path();
    options.RetryTimeout = 30; // the held sessions wait for their ACK throughout
    options.ExtraConfig = rangeConfig(low, static_cast<uint16_t>(low + 2));
    ServerProcess server(options);

    std::vector<std::unique_ptr<TftpClient>> holders;
    std::vector<uint16_t> held;
    for (int i = 0; i < 3; ++i) {
        auto& client = *holders.emplace_back(std::make_unique<TftpClient>());
        client.sendTo(server.port(), TftpClient::readRequest("file"));
        const auto first = client.receive(3s);
        ASSERT_TRUE(isData(first, 1)) << i;
        held.push_back(first->FromPort);
    }
    EXPECT_EQ(std::set<uint16_t>(held.begin(), held.end()),
        (std::set<uint16_t>{low, static_cast<uint16_t>(low + 1), static_cast<uint16_t>(low + 2)}));

    TftpClient late;
    late.sendTo(server.port(), TftpClient::readRequest("file"));
    EXPECT_TRUE(server.waitForLine(socketFailureLine(late, "Couldn't bind to local port")));
    EXPECT_FALSE(late.receive(300ms));
    EXPECT_EQ(server.countLines("Create new session:", true), 3u);

    holders[1]->sendTo(held[1], TftpClient::ack(1));
    ASSERT_TRUE(server.waitForLineContaining("Session closed: RemoteIP=127.0.0.1 RemoteTID=" +
        std::to_string(holders[1]->localPort()) + " "));
    late.sendTo(server.port(), TftpClient::readRequest("file"));
    const auto first = late.receive(3s);
    ASSERT_TRUE(isData(first, 1));
    EXPECT_EQ(first->FromPort, held[1]);
    EXPECT_TRUE(first->Bytes.substr(4) == content);
    EXPECT_FALSE(holders[0]->receive(0ms));
    EXPECT_FALSE(holders[2]->receive(0ms));
}

// A port that another program holds costs one failed bind and is passed
// over; nothing is ever sent from it or to it.
TEST(SessionPorts, PortHeldByAnotherProgramIsSkipped)
{
    TempDir root;
    const std::string content = randomBytes(700, 33);
    root.write("file", content);
    const uint16_t low = freePortRange(3);
    ASSERT_NE(low, 0);
    const auto middle = static_cast<uint16_t>(low + 1);
    PortHolder other(middle);
    ASSERT_TRUE(other.bound());
    ServerOptions options;
    options.RootDir = root.path();
    options.ExtraConfig = rangeConfig(low, static_cast<uint16_t>(low + 2));
    ServerProcess server(options);
    for (const uint16_t port : portsOfTransfers(server, "file", 8, content))
        EXPECT_TRUE(port == low || port == low + 2) << port;
    EXPECT_FALSE(other.received());
    EXPECT_EQ(server.countLines("Error: Failed to open", true), 0u);
}

// A range that holds only SrvPort has no port to give: every request is
// refused with the line of a taken port, never with a stale error text.
TEST(SessionPorts, RangeOfSrvPortAloneRefusesEveryRequest)
{
    TempDir root;
    root.write("file", "x");
    const uint16_t port = freePortRange(1);
    ASSERT_NE(port, 0);
    ServerOptions options;
    options.RootDir = root.path();
    options.Port = port;
    options.ExtraConfig = rangeConfig(port, port);
    ServerProcess server(options);
    for (int i = 0; i < 2; ++i) {
        TftpClient client;
        client.sendTo(server.port(), TftpClient::readRequest("file"));
        EXPECT_TRUE(server.waitForLine(socketFailureLine(client, "Couldn't bind to local port"))) << i;
        EXPECT_FALSE(client.receive(200ms)) << i;
    }
    EXPECT_EQ(server.countLines("Create new session:", true), 0u);
}

// At the descriptor limit every port would fail alike: the search ends at
// the first failure that is not a taken port, so a refused request costs
// one socket call, whatever the size of the range.
TEST(SessionPorts, OutOfDescriptorsOneSocketCallPerRequest)
{
    const std::string strace = findProgram("strace");
    ASSERT_FALSE(strace.empty()) << "strace not found; install the Debian package strace (scripts/test does)";
    TempDir root, traceDir;
    root.write("file", randomBytes(100, 34));
    const uint16_t low = freePortRange(200);
    ASSERT_NE(low, 0);
    const std::string tracePath = traceDir.file("trace");
    ServerOptions options;
    options.RootDir = root.path();
    options.RetryTimeout = 30;
    options.OpenFileLimit = 24;
    options.ExtraConfig = rangeConfig(low, static_cast<uint16_t>(low + 199));
    options.Wrapper = {strace, "-f", "-qq", "-e", "trace=socket,bind", "-o", tracePath};
    ServerProcess server(options);
    // The server runs as strace's child.
    ASSERT_GT(server.wrappedPid(), 0);

    std::vector<std::unique_ptr<TftpClient>> clients;
    size_t refused = 0;
    for (int i = 0; i < 40 && refused < 5; ++i) {
        auto& client = *clients.emplace_back(std::make_unique<TftpClient>());
        client.sendTo(server.port(), TftpClient::readRequest("file"));
        if (isData(client.receive(1s), 1))
            continue;
        ASSERT_TRUE(server.waitForLine(socketFailureLine(client, "Couldn't create socket")));
        ++refused;
    }
    ASSERT_EQ(refused, 5u);
    ASSERT_TRUE(server.endWrapped(SIGKILL, 10s));

    std::istringstream trace(readWholeFile(tracePath));
    std::string line;
    std::vector<bool> socketFailed; // each socket() call in order
    std::set<std::string> boundPorts;
    size_t foreignFailedBinds = 0; // on a port no session of the server held
    while (std::getline(trace, line)) {
        if (line.find("socket(AF_INET") != std::string::npos)
            socketFailed.push_back(line.find("= -1 EMFILE") != std::string::npos);
        const size_t bind = line.find("bind(");
        const size_t port = line.find("sin_port=htons(");
        if (bind == std::string::npos || port == std::string::npos)
            continue;
        const std::string number = line.substr(port + 15, line.find(')', port) - port - 15);
        // No session ends here (RetryTimeout 30), so a port bound once stays
        // taken, and the random walk may try it again.
        if (line.find("= -1 ") == std::string::npos)
            boundPorts.insert(number);
        else
            foreignFailedBinds += boundPorts.count(number) == 0;
    }
    // A failed socket() followed at once by one that works is the single
    // retry after the server closed the file it kept open for its sessions;
    // that request is served. Every other failure is a refused request.
    size_t failedSockets = 0;
    size_t retried = 0;
    for (size_t i = 0; i < socketFailed.size(); ++i) {
        if (!socketFailed[i])
            continue;
        if (i + 1 < socketFailed.size() && !socketFailed[i + 1])
            ++retried;
        else
            ++failedSockets;
    }
    EXPECT_EQ(failedSockets, refused) << readWholeFile(tracePath);
    // Each loop keeps its own files: one kept open in each loop.
    EXPECT_LE(retried, static_cast<size_t>(testServiceLoops()))
        << "one file was kept open in each loop, so one could be closed in each" << readWholeFile(tracePath);
    EXPECT_FALSE(boundPorts.empty()) << readWholeFile(tracePath);
    EXPECT_EQ(foreignFailedBinds, 0u) << readWholeFile(tracePath);
}

} // namespace
