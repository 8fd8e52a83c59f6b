// ListenAddress: the server on the system's sockets. Values that are no
// address end it with exit code 5 and a line of their own; given one, it
// serves whole transfers, binds only that address, says what the system
// said when a bind fails, and never starts SDL_net.
#include "support/option_client.h"
#include "support/run_program.h"
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

bool exitedWith(const std::optional<int>& status, int code)
{
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string listening(const std::string& address)
{
    return "ListenAddress=" + address + "\n";
}

// A UDP socket of the test's own bound to address:port; -1 when the bind fails.
int boundSocket(const char* address, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    inet_pton(AF_INET, address, &local.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

TEST(ListenAddress, ValueThatIsNoAddressEndsTheServerWithItsLineAndExitCode5)
{
    for (const char* value : {"10.1", "localhost", "256.0.0.1", "1.2.3.4.5", "::1", "0x7f.0.0.1", "127.0.0.1/8"}) {
        SCOPED_TRACE(value);
        TempDir dir;
        const std::string config =
            dir.write("tuskeld.conf", "SrvPort=" + std::to_string(freeUdpPort()) + "\n" + listening(value));
        ServerProcess server(std::vector<std::string>{config});
        EXPECT_TRUE(exitedWith(server.waitForExit(), 5));
        EXPECT_EQ(server.lines(),
            std::vector<std::string>{"Fatal error: Invalid ListenAddress \"" + std::string(value) +
                "\" detected: it must be an IPv4 address of this host in four dotted decimals, or 0.0.0.0 for all "
                "of them."});
    }
}

// Every address and the loopback's alone, the report line each, and files
// of every edge of a block byte-exact through Debian's tftp-hpa client.
TEST(ListenAddress, ServesWholeFilesByteExactToTftpHpa)
{
    const std::string tftp = findProgram("tftp");
    ASSERT_FALSE(tftp.empty()) << "tftp-hpa is not installed";
    for (const char* address : {"0.0.0.0", "127.0.0.1"}) {
        SCOPED_TRACE(address);
        TempDir root;
        const std::vector<size_t> sizes = {0, 1, 511, 512, 513, 4096, 300000};
        for (size_t size : sizes)
            root.write("file" + std::to_string(size), randomBytes(size, static_cast<uint32_t>(size)));
        ServerProcess server({.RootDir = root.path(), .ExtraConfig = listening(address)});
        const std::vector<std::string> lines = server.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "ListenAddress: " + std::string(address)), lines.end());
        TempDir local;
        for (size_t size : sizes) {
            SCOPED_TRACE(size);
            const std::string name = "file" + std::to_string(size);
            const RunResult run = runProgram(tftp,
                {"127.0.0.1", std::to_string(server.port()), "-m", "binary", "-c", "get", name, local.path() + "/" + name},
                30s);
            ASSERT_TRUE(run.succeeded()) << run.describe();
            EXPECT_TRUE(readWholeFile(local.path() + "/" + name) == randomBytes(size, static_cast<uint32_t>(size)));
        }
        EXPECT_TRUE(server.running());
    }
}

// A window of blocks larger than 512 bytes goes out whole and in order.
TEST(ListenAddress, ServesNegotiatedWindowsByteExact)
{
    TempDir root;
    const std::string content = randomBytes(200000, 5);
    root.write("big", content);
    ServerProcess server({.RootDir = root.path(), .ExtraConfig = "Negotiate=1\n" + listening("0.0.0.0")});
    RawClient client;
    client.sendTo(server.port(), request("big", {{"blksize", "1428"}, {"windowsize", "8"}}));
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, oack({{"blksize", "1428"}, {"windowsize", "8"}}));
    client.reply(ack(0));
    const Fetched fetched = fetchWindows(client, 1428, 8);
    EXPECT_TRUE(fetched.Complete);
    EXPECT_TRUE(fetched.Data == content);
}

// Bound to the loopback address alone, the server leaves its port free on
// every other address of the host (SDL_net's 0.0.0.0 would hold them all).
TEST(ListenAddress, OneAddressLeavesThePortFreeOnTheOthers)
{
    TempDir root;
    ServerProcess server({.RootDir = root.path(), .ExtraConfig = listening("127.0.0.1")});
    const int other = boundSocket("127.0.0.2", server.port());
    EXPECT_GE(other, 0) << "the port is held on 127.0.0.2 too";
    if (other >= 0)
        close(other);
    EXPECT_LT(boundSocket("127.0.0.1", server.port()), 0);
}

// An address the host does not hold starts the server all the same, so
// that a backup of a moving address serves once the address comes to it.
TEST(ListenAddress, AddressNotHeldYetStillStarts)
{
    TempDir root;
    ServerProcess server({.RootDir = root.path(), .ExtraConfig = listening("192.0.2.1")});
    EXPECT_TRUE(server.running());
    EXPECT_TRUE(server.waitForLine("ListenAddress: 192.0.2.1", 0ms));
}

TEST(ListenAddress, TakenPortEndsWithTheSystemCallsTextAndExitCode5)
{
    TempDir dir;
    uint16_t port = 0;
    const int holder = loopbackSocket(&port);
    const std::string config = dir.write("tuskeld.conf", "SrvPort=" + std::to_string(port) + "\n" + listening("127.0.0.1"));
    ServerProcess server(std::vector<std::string>{config});
    EXPECT_TRUE(exitedWith(server.waitForExit(), 5));
    EXPECT_EQ(server.lines(),
        std::vector<std::string>{"Fatal error: Failed to bind to the local UDP/" + std::to_string(port) +
            " port. Possible causes: maybe something is already listening on that port, or maybe you are not root? "
            "The system call returned: \"Address already in use\""});
    close(holder);
}

// SDL_net is never started: one that cannot start does not stop the server.
TEST(ListenAddress, SdlNetIsNeverStarted)
{
    TempDir root;
    ServerProcess server({.RootDir = root.path(),
        .ExtraConfig = listening("0.0.0.0"),
        .Env = {std::string("LD_PRELOAD=") + SDLNET_INIT_FAILS, "ASAN_OPTIONS=verify_asan_link_order=0"}});
    root.write("file", "bytes");
    TftpClient client;
    const TftpClient::Transfer got = client.fetch(server.port(), "file");
    EXPECT_FALSE(got.TimedOut);
    EXPECT_EQ(got.Data, "bytes");
}

// Out of descriptors, a session's socket fails with the system's text.
TEST(ListenAddress, SessionSocketFailureSaysWhatTheSystemCallReturned)
{
    TempDir root;
    root.write("file", randomBytes(3 * 512 + 7, 3));
    ServerProcess server({.RootDir = root.path(),
        .RetryTimeout = 30,
        .ExtraConfig = listening("0.0.0.0"),
        .OpenFileLimit = 32});
    std::vector<std::unique_ptr<TftpClient>> clients;
    bool refused = false;
    for (int i = 0; i < 40 && !refused; ++i) {
        auto& client = *clients.emplace_back(std::make_unique<TftpClient>());
        client.sendTo(server.port(), TftpClient::readRequest("file"));
        const std::string failure = "Error: Failed to open a local UDP port for the client session requested from " + std::string("127.0.0.1:") +
            std::to_string(client.localPort()) + ". The system call returned: \"Too many open files\"";
        const auto answer = client.receive(500ms);
        refused = !answer && server.waitForLine(failure, 500ms);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(server.running());
}

} // namespace
