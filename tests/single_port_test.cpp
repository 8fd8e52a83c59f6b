// SinglePort=1: every session on the server port. Its report lines and
// fallback; whole transfers through Debian's clients and raw clients on both
// datagram layers, every reply from the server port; a size probe ended with
// ERROR 8 and asked again at once from the same port; datagrams that belong
// to no session; a duplicate request; a second server on the port.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string SinglePort = "SinglePort=1\n";

bool hasLine(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Without ListenAddress SDL_net's sockets; with it, the system's.
struct Layer {
    const char* Label;
    const char* Extra;
};
const Layer Layers[] = {
    {"SDL_net", ""},
    {"system, every address", "ListenAddress=0.0.0.0\n"},
    {"system, loopback", "ListenAddress=127.0.0.1\n"},
};

TEST(SinglePortSettings, ReportAndFallback)
{
    struct Case {
        const char* Label;
        std::string Extra;
        std::vector<std::string> Present;
        std::vector<std::string> Absent;
    };
    const std::vector<Case> cases = {
        {"given", SinglePort, {"SinglePort: 1"}, {}},
        {"range not used", SinglePort + "MinSessionPort=20000\nMaxSessionPort=20010\n",
            {"MinSessionPort: 20000 (not used: SinglePort=1)", "MaxSessionPort: 20010 (not used: SinglePort=1)",
                "SinglePort: 1"},
            {}},
        {"off keeps the range lines", "SinglePort=0\nMinSessionPort=20000\nMaxSessionPort=20010\n",
            {"MinSessionPort: 20000", "MaxSessionPort: 20010", "SinglePort: 0"}, {}},
        {"invalid", "SinglePort=2\n", {"Invalid SinglePort detected -> fallbacking to \"0\"", "SinglePort: 0"},
            {"SinglePort: 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        TempDir root;
        ServerProcess server({.RootDir = root.path(), .ExtraConfig = c.Extra});
        const std::vector<std::string> lines = server.lines();
        for (const std::string& line : c.Present)
            EXPECT_TRUE(hasLine(lines, line)) << line;
        for (const std::string& line : c.Absent)
            EXPECT_FALSE(hasLine(lines, line)) << line;
    }
}

// The session's ports of a range are never opened: every DATA of a
// lock-step transfer comes from the server port, and every ACK goes there.
TEST(SinglePortTransfers, LockStepRepliesComeFromTheServerPort)
{
    for (const Layer& layer : Layers) {
        SCOPED_TRACE(layer.Label);
        TempDir root;
        const std::string content = randomBytes(40 * 512 + 17, 3);
        root.write("f", content);
        ServerProcess server({.RootDir = root.path(),
            .ExtraConfig = SinglePort + layer.Extra + "MinSessionPort=40000\nMaxSessionPort=40001\n"});
        TftpClient client;
        client.sendTo(server.port(), TftpClient::readRequest("f"));
        std::string got;
        for (uint32_t block = 1;; ++block) {
            const std::optional<Datagram> reply = client.receive();
            ASSERT_TRUE(reply) << "no DATA " << block;
            EXPECT_EQ(reply->FromPort, server.port());
            ASSERT_EQ(reply->Bytes.substr(0, 4), data(static_cast<uint16_t>(block), ""));
            got += reply->Bytes.substr(4);
            client.sendTo(server.port(), TftpClient::ack(block));
            if (reply->Bytes.size() < 516)
                break;
        }
        EXPECT_TRUE(got == content);
        EXPECT_TRUE(server.waitForLineContaining("Session closed: RemoteIP=127.0.0.1"));
    }
}

// On every address (ListenAddress=0.0.0.0) each reply leaves from the
// address the client asked, and from the server port: a client of
// 127.0.0.2 gets its blocks from 127.0.0.2, not from the routing's pick,
// in lock-step and in the batch of each window.
TEST(SinglePortTransfers, RepliesLeaveFromTheAddressAsked)
{
    struct Case {
        const char* Name;
        std::string Extra;
        Pairs Options; // of the request, granted as asked
        size_t FileSize;
        uint32_t Window; // blocks acknowledged at once
    };
    const std::vector<Case> cases = {
        {"lock-step", "", {}, 3 * 512 + 5, 1},
        {"windows of 4", "Negotiate=1\n", {{"blksize", "512"}, {"windowsize", "4"}}, 9 * 512 + 5, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir root;
        const std::string content = randomBytes(c.FileSize, 6);
        root.write("f", content);
        ServerProcess server(
            {.RootDir = root.path(), .ExtraConfig = SinglePort + c.Extra + "ListenAddress=0.0.0.0\n"});
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        setReceiveTimeout(fd, 3s);
        sockaddr_in asked{};
        asked.sin_family = AF_INET;
        asked.sin_port = htons(server.port());
        inet_pton(AF_INET, "127.0.0.2", &asked.sin_addr);
        const auto sendAsked = [&](const std::string& bytes) {
            sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&asked), sizeof asked);
        };
        // The next reply, which must come from the address and port asked.
        const auto receiveAsked = [&] {
            char buffer[1024];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t count = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            EXPECT_EQ(from.sin_addr.s_addr, asked.sin_addr.s_addr);
            EXPECT_EQ(from.sin_port, asked.sin_port);
            return count > 0 ? std::string(buffer, static_cast<size_t>(count)) : std::string();
        };
        if (c.Options.empty()) {
            sendAsked(TftpClient::readRequest("f"));
        } else {
            sendAsked(request("f", c.Options));
            ASSERT_EQ(receiveAsked(), oack(c.Options));
            sendAsked(TftpClient::ack(0));
        }
        std::string got;
        const uint32_t blocks = static_cast<uint32_t>(c.FileSize / 512 + 1);
        for (uint32_t block = 1; block <= blocks; ++block) {
            const std::string data = receiveAsked();
            ASSERT_GT(data.size(), 4u) << "no DATA " << block;
            got.append(data, 4);
            if (block % c.Window == 0 || block == blocks)
                sendAsked(TftpClient::ack(block));
        }
        close(fd);
        EXPECT_TRUE(got == content);
    }
}

// Negotiated windows, and Debian's clients: tftp-hpa (lock-step), atftp
// (blksize and windowsize) and curl, files at every edge of a block.
TEST(SinglePortTransfers, WindowsAndRealClientsByteExact)
{
    const std::string tftp = findProgram("tftp");
    const std::string atftp = findProgram("atftp");
    const std::string curl = findProgram("curl");
    ASSERT_FALSE(tftp.empty() || atftp.empty() || curl.empty()) << "tftp-hpa, atftp and curl are needed";
    // No empty file: curl fails on the tsize=0 of one with any server.
    const std::vector<size_t> sizes = {1, 511, 512, 513, 300000};
    for (const Layer& layer : Layers) {
        SCOPED_TRACE(layer.Label);
        TempDir root;
        for (size_t size : sizes)
            root.write("file" + std::to_string(size), randomBytes(size, static_cast<uint32_t>(size)));
        const std::string big = randomBytes(200000, 5);
        root.write("big", big);
        ServerProcess server({.RootDir = root.path(), .ExtraConfig = SinglePort + "Negotiate=1\n" + layer.Extra});

        RawClient raw;
        raw.sendTo(server.port(), request("big", {{"blksize", "1428"}, {"windowsize", "8"}}));
        ASSERT_EQ(raw.receive(), oack({{"blksize", "1428"}, {"windowsize", "8"}}));
        raw.reply(ack(0));
        const Fetched fetched = fetchWindows(raw, 1428, 8);
        EXPECT_TRUE(fetched.Complete);
        EXPECT_TRUE(fetched.Data == big);

        const std::string port = std::to_string(server.port());
        TempDir local;
        for (size_t size : sizes) {
            SCOPED_TRACE(size);
            const std::string name = "file" + std::to_string(size);
            const std::string expected = randomBytes(size, static_cast<uint32_t>(size));
            const std::vector<std::vector<std::string>> runs = {
                {tftp, "127.0.0.1", port, "-m", "binary", "-c", "get", name, local.path() + "/tftp-" + name},
                {atftp, "--option", "blksize 1400", "--option", "windowsize 4", "-g", "-r", name, "-l",
                    local.path() + "/atftp-" + name, "127.0.0.1", port},
                {curl, "-s", "--tftp-blksize", "1024", "-o", local.path() + "/curl-" + name,
                    "tftp://127.0.0.1:" + port + "/" + name},
            };
            for (const std::vector<std::string>& run : runs) {
                const RunResult result = runProgram(run[0], {run.begin() + 1, run.end()}, 30s);
                ASSERT_TRUE(result.succeeded()) << result.describe();
            }
            for (const char* client : {"tftp-", "atftp-", "curl-"})
                EXPECT_TRUE(readWholeFile(local.path() + "/" + client + name) == expected) << client;
        }
        EXPECT_TRUE(server.running());
    }
}

// UEFI firmware's size probe: the OACK, ERROR 8, and the same request at
// once from the same port, all on the server port. The ERROR ends the probe
// before the request is judged, so the request is a session of its own.
TEST(SinglePortSessions, SizeProbeEndedWithError8ThenAskedAgainFromTheSamePort)
{
    for (const Layer& layer : Layers) {
        SCOPED_TRACE(layer.Label);
        TempDir root;
        const std::string content = randomBytes(50 * 1468 + 99, 9);
        root.write("bootx64.efi", content);
        ServerProcess server({.RootDir = root.path(), .ExtraConfig = SinglePort + "Negotiate=1\n" + layer.Extra});
        RawClient client;
        const Pairs asked = {{"blksize", "1468"}, {"windowsize", "4"}};
        client.sendTo(server.port(), request("bootx64.efi", {{"tsize", "0"}, asked[0], asked[1]}));
        ASSERT_EQ(client.receive(), oack({{"tsize", std::to_string(content.size())}, asked[0], asked[1]}));
        client.sendTo(server.port(), error(8, "User aborted the transfer"));
        client.sendTo(server.port(), request("bootx64.efi", asked));
        ASSERT_EQ(client.receive(), oack(asked));
        client.reply(ack(0));
        const Fetched fetched = fetchWindows(client, 1468, 4);
        EXPECT_TRUE(fetched.Complete);
        EXPECT_TRUE(fetched.Data == content);
        const std::string endpoint = "127.0.0.1:" + std::to_string(client.port());
        EXPECT_TRUE(server.waitForLine(
            "The client " + endpoint + " ended the session with ERROR 8: User aborted the transfer"));
        EXPECT_EQ(server.countLines("Create new session: RemoteIP=127.0.0.1 RemoteTID=" +
                          std::to_string(client.port()) + " Filename=bootx64.efi",
                      true),
            2u);
        EXPECT_EQ(server.countLines("Got a duplicated request from a client. This request has been ignored."), 0u);
    }
}

// An ACK, DATA or ERROR from an address and port without a session belongs
// to none: no answer, a level-2 line. Any other opcode from there is a
// request, as without the key.
TEST(SinglePortSessions, AckDataAndErrorWithoutASessionAreDroppedWithTheirLine)
{
    const std::vector<std::pair<const char*, std::string>> strays = {
        {"ACK", ack(1)}, {"DATA", data(1, "bytes")}, {"ERROR", error(0, "stray")}};
    for (const Layer& layer : Layers) {
        SCOPED_TRACE(layer.Label);
        TempDir root;
        root.write("f", randomBytes(3 * 512, 1));
        ServerProcess server({.RootDir = root.path(), .VerboseLevel = 2, .ExtraConfig = SinglePort + layer.Extra});
        // A session of another client runs meanwhile; the strays leave it be.
        TftpClient busy;
        busy.sendTo(server.port(), TftpClient::readRequest("f"));
        ASSERT_TRUE(busy.receive());
        for (const auto& [label, bytes] : strays) {
            SCOPED_TRACE(label);
            TftpClient stranger;
            stranger.sendTo(server.port(), bytes);
            EXPECT_FALSE(stranger.receive(300ms));
            EXPECT_TRUE(server.waitForLine("Got a datagram from 127.0.0.1:" + std::to_string(stranger.localPort()) +
                " that belongs to no session. It has been ignored."));
        }
        busy.sendTo(server.port(), TftpClient::ack(1));
        const TftpClient::Transfer rest = busy.receiveFile(2);
        EXPECT_FALSE(rest.TimedOut);
        EXPECT_EQ(rest.DataLengths.size(), 3u);
        EXPECT_EQ(server.countLines("Create new session:", true), 1u);

        // An OACK from a stranger is no session's: it is refused as a request.
        TftpClient other;
        other.sendTo(server.port(), oack({{"blksize", "512"}}));
        const std::optional<Datagram> refusal = other.receive();
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->Bytes.substr(0, 2), std::string("\0\5", 2));
    }
}

// A second request from a session's client, without an ERROR before it, is
// a duplicate with either Negotiate; the session goes on. On the system's
// sockets the request comes to the session's own socket on the server port,
// which gives it back to be judged.
TEST(SinglePortSessions, RequestFromASessionsClientIsADuplicate)
{
    for (const Layer& layer : Layers)
    for (const char* negotiate : {"Negotiate=0\n", "Negotiate=1\n"}) {
        SCOPED_TRACE(std::string(layer.Label) + ", " + negotiate);
        TempDir root;
        const std::string content = randomBytes(5 * 512 + 3, 4);
        root.write("f", content);
        ServerProcess server({.RootDir = root.path(), .ExtraConfig = SinglePort + negotiate + layer.Extra});
        TftpClient client;
        client.sendTo(server.port(), TftpClient::readRequest("f"));
        const std::optional<Datagram> first = client.receive();
        ASSERT_TRUE(first);
        client.sendTo(server.port(), TftpClient::readRequest("f"));
        EXPECT_TRUE(server.waitForLine("Got a duplicated request from a client. This request has been ignored."));
        client.sendTo(server.port(), TftpClient::ack(1));
        const TftpClient::Transfer rest = client.receiveFile(2);
        EXPECT_TRUE(first->Bytes.substr(4) + rest.Data == content);
        EXPECT_EQ(server.countLines("Create new session:", true), 1u);
    }
}

// A client that asks for its next file from the same port right behind the
// last ACK of the one before: the request may still wait on the ended
// session's socket when it closes, and is served all the same, every time.
TEST(SinglePortSessions, RequestRightBehindTheLastAckIsServed)
{
    for (const Layer& layer : Layers) {
        SCOPED_TRACE(layer.Label);
        TempDir root;
        const std::string first = randomBytes(700, 6);
        const std::string second = randomBytes(300, 7);
        root.write("first", first);
        root.write("second", second);
        ServerProcess server({.RootDir = root.path(), .ExtraConfig = SinglePort + layer.Extra});
        TftpClient client;
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(round);
            client.sendTo(server.port(), TftpClient::readRequest("first"));
            std::optional<Datagram> last = client.receive();
            ASSERT_TRUE(last && last->Bytes == data(1, first.substr(0, 512)));
            EXPECT_EQ(last->FromPort, server.port());
            client.sendTo(server.port(), TftpClient::ack(1));
            last = client.receive();
            ASSERT_TRUE(last && last->Bytes == data(2, first.substr(512)));
            client.sendTo(server.port(), TftpClient::ack(2));
            client.sendTo(server.port(), TftpClient::readRequest("second"));
            last = client.receive();
            ASSERT_TRUE(last && last->Bytes == data(1, second));
            client.sendTo(server.port(), TftpClient::ack(1));
            ASSERT_TRUE(server.waitForLineContaining("Filename=second TransferMode=octet Duration=", 2s));
        }
        EXPECT_EQ(server.countLines("Got a duplicated request from a client. This request has been ignored."), 0u);
    }
}

// The port taken by another process still ends the server with exit code 5:
// a second server never joins the first one's port.
// With workers on the system's sockets every session has a socket of its
// own on the server port and the main thread admits the requests: MaxConn
// is one count over all loops, and a request that becomes no session (here
// a datagram of opcode 0, which admission ignores) gives its count back.
TEST(SinglePortLoops, MaxConnIsOneCountOverLoops)
{
    constexpr int MaxConn = 10;
    constexpr size_t Clients = 20;
    TempDir root;
    const std::string file = randomBytes(700, 5);
    root.write("two-blocks", file);
    ServerProcess server({.RootDir = root.path(), .MaxConn = MaxConn, .RetryTimeout = 30,
        .ExtraConfig = SinglePort + "ListenAddress=127.0.0.1\nWorkers=8\n"});
    for (int i = 0; i < 3 * MaxConn; ++i) {
        TftpClient stray;
        stray.sendTo(server.port(), std::string("\0\0nothing", 9));
    }
    std::vector<std::unique_ptr<TftpClient>> clients;
    for (size_t i = 0; i < Clients; ++i) {
        clients.push_back(std::make_unique<TftpClient>());
        clients.back()->sendTo(server.port(), TftpClient::readRequest("two-blocks"));
    }
    const std::string limitText = "has been ignored, because max. connections limit has been reached!";
    // MaxConn sessions made before the clients look (a refusal sends nothing).
    for (int tries = 0; tries < 100 && server.countLines("Create new session: ", true) < MaxConn; ++tries)
        std::this_thread::sleep_for(100ms);
    std::vector<size_t> served;
    std::vector<size_t> refused;
    for (size_t i = 0; i < Clients; ++i) {
        const std::optional<Datagram> first = clients[i]->receive(1s);
        if (first && first->Bytes.substr(0, 4) == data(1, "")) {
            EXPECT_EQ(first->FromPort, server.port());
            served.push_back(i);
        } else {
            EXPECT_FALSE(first.has_value()) << testing::PrintToString(first->Bytes);
            refused.push_back(i);
        }
    }
    ASSERT_EQ(served.size(), static_cast<size_t>(MaxConn));
    EXPECT_EQ(server.countLines("Create new session: ", true), static_cast<size_t>(MaxConn));
    // A stray judged after the loops reached MaxConn is refused too.
    for (size_t i : refused)
        EXPECT_TRUE(server.waitForLineContaining(
            "Request from 127.0.0.1:" + std::to_string(clients[i]->localPort()) + " " + limitText, 2s))
            << "client " << i;
    for (size_t i : served) {
        clients[i]->sendTo(server.port(), TftpClient::ack(1));
        const std::optional<Datagram> second = clients[i]->receive(2s);
        ASSERT_TRUE(second && second->Bytes == data(2, file.substr(512))) << "client " << i;
        clients[i]->sendTo(server.port(), TftpClient::ack(2));
    }
    for (int closed = 0; closed < MaxConn; ++closed)
        ASSERT_TRUE(server.waitForLineContaining("Session closed: ", 2s)) << closed << " closed";
    const TftpClient::Transfer transfer = clients[refused.front()]->fetch(server.port(), "two-blocks");
    EXPECT_TRUE(transfer.Data == file) << transfer.Error;
}

TEST(SinglePortStartup, PortTakenByAnotherServerEndsWithExitCode5)
{
    for (const Layer& layer : Layers) {
        SCOPED_TRACE(layer.Label);
        TempDir root;
        ServerProcess first({.RootDir = root.path(), .ExtraConfig = SinglePort + layer.Extra});
        TempDir dir;
        const std::string config = dir.write("tuskeld.conf",
            "RootDir=" + root.path() + "\nSrvPort=" + std::to_string(first.port()) + "\n" + SinglePort + layer.Extra);
        ServerProcess second(std::vector<std::string>{config});
        const std::optional<int> status = second.waitForExit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 5);
        EXPECT_TRUE(first.running());
    }
}

} // namespace
