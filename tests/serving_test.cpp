// The server over real UDP: what is served and how, what is refused with
// which ERROR and log line, resends and give-up, duplicates, the connection
// and descriptor limits, and a file past the 16-bit block numbers.
#include "support/run_program.h"
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string portText(const TftpClient& client)
{
    return std::to_string(client.localPort());
}

std::string endpoint(const TftpClient& client)
{
    return "127.0.0.1:" + portText(client);
}

std::string request(uint16_t opcode, const std::string& name, const std::string& mode)
{
    return std::string{static_cast<char>(opcode >> 8), static_cast<char>(opcode & 255)} + name + '\0' + mode + '\0';
}

std::string errorPacket(uint16_t code, const std::string& text)
{
    return std::string{'\0', '\5', static_cast<char>(code >> 8), static_cast<char>(code & 255)} + text + '\0';
}

std::string createdLine(const TftpClient& client, const std::string& name, const std::string& mode, unsigned active = 1)
{
    return "Create new session: RemoteIP=127.0.0.1 RemoteTID=" + portText(client) + " Filename=" + name +
        " TransferMode=" + mode + " NumberOfActiveSessions=" + std::to_string(active);
}

std::string closedPrefix(const TftpClient& client, const std::string& name, const std::string& mode)
{
    return "Session closed: RemoteIP=127.0.0.1 RemoteTID=" + portText(client) + " Filename=" + name +
        " TransferMode=" + mode + " Duration=";
}

// The summary of the client's session: its fixed text, then the duration in
// seconds with two decimals.
bool isClosedLine(const std::string& line, const TftpClient& client, const std::string& name, const std::string& mode)
{
    static const std::regex duration("[0-9]+\\.[0-9]{2}s");
    const std::string prefix = closedPrefix(client, name, mode);
    return line.starts_with(prefix) && std::regex_match(line.substr(prefix.size()), duration);
}

bool isData(const std::optional<Datagram>& datagram, uint16_t block)
{
    return datagram && datagram->Bytes.size() >= 4 && datagram->Bytes[0] == 0 && datagram->Bytes[1] == 3 &&
        static_cast<uint8_t>(datagram->Bytes[2]) == block >> 8 &&
        static_cast<uint8_t>(datagram->Bytes[3]) == (block & 255);
}

// The next datagram that is not a resend of the block before `block`;
// DATA `block` when the transfer goes on.
std::optional<Datagram> nextData(TftpClient& client, uint16_t block)
{
    const auto deadline = Clock::now() + 3s;
    while (Clock::now() < deadline) {
        auto datagram = client.receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!isData(datagram, static_cast<uint16_t>(block - 1)))
            return datagram;
    }
    return std::nullopt;
}

} // namespace

TEST(Serving, FilesArriveByteExactWithExactBlockLengths)
{
    TempDir root;
    struct Case {
        size_t Size;
        std::vector<size_t> Lengths;
    };
    const std::vector<Case> cases = {
        {0, {0}}, {1, {1}}, {511, {511}}, {512, {512, 0}}, {513, {512, 1}}, {1025, {512, 512, 1}},
    };
    for (const Case& c : cases)
        root.write("f" + std::to_string(c.Size), randomBytes(c.Size, static_cast<uint32_t>(c.Size)));
    ServerProcess server({.RootDir = root.path()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Size);
        TftpClient client;
        const auto transfer = client.fetch(server.port(), "f" + std::to_string(c.Size));
        EXPECT_FALSE(transfer.TimedOut);
        EXPECT_FALSE(transfer.ErrorCode);
        EXPECT_EQ(transfer.Data, randomBytes(c.Size, static_cast<uint32_t>(c.Size)));
        EXPECT_EQ(transfer.DataLengths, c.Lengths);
        EXPECT_TRUE(server.waitForLineContaining("Session closed: RemoteIP=127.0.0.1 RemoteTID=" +
            std::to_string(client.localPort()) + " Filename=f" + std::to_string(c.Size) + " TransferMode=octet Duration="));
    }
}

// Every refusal: one ERROR from the session's own port, its line between
// the creation and the summary of the session, and nothing else for the
// client.
TEST(Serving, RefusedRequestsGetTheirErrorAndLogLine)
{
    TempDir root;
    root.write("f1", "one");
    mkdir(root.file("sub").c_str(), 0755);
    const std::string dir = root.path() + "/";
    const std::string writeLine =
        "Write operation requested. Request from {client} rejected (Tuskeld is a read-only TFTP server).";
    const std::string unknownLine = "Unknown operation requested. Request from {client} rejected.";
    const auto modeLine = [](const std::string& mode) {
        return "Error: mode \"" + mode + "\" is not supported. Request from {client} rejected.";
    };
    const auto nameLine = [](const std::string& name) {
        return "A request for a suspicious filename has been rejected (" + name + ") from {client}";
    };
    const auto missingLine = [&](const std::string& name) {
        return "Error: File " + dir + name + " doesn't exists. Request from {client} rejected.";
    };
    const auto unopenableLine = [&](const std::string& name) {
        return "Error: File " + dir + name + " could not be opened! Request from {client} rejected.";
    };
    struct Case {
        std::string Label;
        std::string Request;
        std::string Name; // as the session lines show name and mode
        std::string Mode;
        uint16_t Code;
        std::string Text;
        size_t Length;
        std::string Log; // {client} stands for the client's address:port
    };
    const std::string readOnly = "THIS SERVER ALLOWS READ-ONLY ACCESS ONLY";
    const std::string badMode = "UNSUPPORTED TRANSFER MODE";
    const std::string badName = "ILLEGAL FILENAME";
    const std::string notFound = "FILE NOT FOUND";
    const std::string name128(128, 'n');
    const std::string name129(129, 'n');
    const std::vector<Case> cases = {
        {"write request", request(2, "f1", "octet"), "f1", "octet", 4, readOnly, 45, writeLine},
        {"write request, odd name and mode", request(2, "../x", "mail"), "../x", "mail", 4, readOnly, 45, writeLine},
        {"ACK to the server port", std::string("\0\4\0\1", 4), "", "", 4, "Unknown TFTP operation", 27, unknownLine},
        {"DATA to the server port", std::string("\0\3\0\1abc", 7), "", "", 4, "Unknown TFTP operation", 27,
            unknownLine},
        {"mode mail", request(1, "f1", "mail"), "f1", "mail", 0, badMode, 30, modeLine("mail")},
        {"mode with a space", request(1, "f1", "octet "), "f1", "octet ", 0, badMode, 30, modeLine("octet ")},
        {"empty mode", request(1, "f1", ""), "f1", "", 0, badMode, 30, modeLine("")},
        {"mode before name", request(1, "../etc/passwd", "mail"), "../etc/passwd", "mail", 0, badMode, 30,
            modeLine("mail")},
        {"parent path", request(1, "../etc/passwd", "octet"), "../etc/passwd", "octet", 0, badName, 21,
            nameLine("../etc/passwd")},
        {"slash", request(1, "a/b", "octet"), "a/b", "octet", 0, badName, 21, nameLine("a/b")},
        {"129 bytes", request(1, name129, "octet"), name129, "octet", 0, badName, 21, nameLine(name129)},
        {"128 bytes pass the name test", request(1, name128, "octet"), name128, "octet", 1, notFound, 19,
            missingLine(name128)},
        {"missing", request(1, "missing", "octet"), "missing", "octet", 1, notFound, 19, missingLine("missing")},
        {"subdirectory", request(1, "sub", "octet"), "sub", "octet", 1, notFound, 19, missingLine("sub")},
        {"wildcard matching nothing", request(1, "z*", "octet"), "z*", "octet", 1, notFound, 19, missingLine("z*")},
        {"wildcard matching f1", request(1, "f*", "octet"), "f*", "octet", 1, notFound, 19, unopenableLine("f*")},
    };
    ServerProcess server({.RootDir = root.path()});
    std::vector<std::unique_ptr<TftpClient>> clients;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        auto& client = *clients.emplace_back(std::make_unique<TftpClient>());
        client.sendTo(server.port(), c.Request);
        const auto answer = client.receive(3s);
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->FromPort, server.port());
        EXPECT_EQ(answer->Bytes.size(), c.Length);
        EXPECT_EQ(answer->Bytes, errorPacket(c.Code, c.Text));
        ASSERT_TRUE(server.waitForLineContaining(closedPrefix(client, c.Name, c.Mode)));
        const auto after = server.linesAfter(createdLine(client, c.Name, c.Mode), 2);
        ASSERT_EQ(after.size(), 2u);
        EXPECT_EQ(after[0], std::regex_replace(c.Log, std::regex("\\{client\\}"), endpoint(client)));
        EXPECT_TRUE(isClosedLine(after[1], client, c.Name, c.Mode)) << after[1];
    }
    std::this_thread::sleep_for(300ms);
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(cases[i].Label);
        EXPECT_FALSE(clients[i]->receive(0ms));
    }
}

// Both modes in any letter case send the bytes unchanged: netascii gets no
// line-end conversion.
TEST(Serving, OctetAndNetasciiAcceptedInAnyCase)
{
    TempDir root;
    const std::string text = "line\nother\r\nbare\r\0end" + randomBytes(600, 7);
    root.write("text", text);
    ServerProcess server({.RootDir = root.path()});
    for (const std::string mode : {"OCTET", "NetAscii"}) {
        SCOPED_TRACE(mode);
        TftpClient client;
        const auto transfer = client.fetch(server.port(), "text", mode);
        EXPECT_FALSE(transfer.TimedOut);
        EXPECT_FALSE(transfer.ErrorCode);
        EXPECT_TRUE(transfer.Data == text);
        ASSERT_TRUE(server.waitForLineContaining(closedPrefix(client, "text", mode)));
        EXPECT_EQ(server.countLines(createdLine(client, "text", mode)), 1u);
    }
}

// A repeated request from a client with a live session is dropped; another
// port of the same host is another client; once the session is closed, the
// same request starts a new one.
TEST(Serving, DuplicateRequestIgnoredWhileItsSessionLives)
{
    TempDir root;
    const std::string content = randomBytes(2000, 11);
    root.write("file", content);
    ServerProcess server({.RootDir = root.path()});
    const std::string duplicateLine = "Got a duplicated request from a client. This request has been ignored.";
    TftpClient client;
    client.sendTo(server.port(), TftpClient::readRequest("file"));
    const auto first = client.receive(3s);
    ASSERT_TRUE(isData(first, 1));
    client.sendTo(server.port(), TftpClient::readRequest("file"));
    ASSERT_TRUE(server.waitForLine(duplicateLine));

    TftpClient other;
    const auto otherTransfer = other.fetch(server.port(), "file");
    EXPECT_TRUE(otherTransfer.Data == content);
    EXPECT_EQ(server.countLines(createdLine(other, "file", "octet", 2)), 1u);

    // Only resends of DATA 1 from the same session port may have come.
    while (const auto datagram = client.receive(200ms)) {
        EXPECT_TRUE(isData(datagram, 1));
        EXPECT_EQ(datagram->FromPort, first->FromPort);
    }
    client.sendTo(first->FromPort, TftpClient::ack(1));
    const auto rest = client.receiveFile(2);
    EXPECT_TRUE(first->Bytes.substr(4) + rest.Data == content);
    ASSERT_TRUE(server.waitForLineContaining(closedPrefix(client, "file", "octet")));
    EXPECT_EQ(server.countLines(duplicateLine), 1u);
    EXPECT_EQ(server.countLines(createdLine(client, "file", "octet")), 1u);

    const auto again = client.fetch(server.port(), "file");
    EXPECT_TRUE(again.Data == content);
    EXPECT_EQ(server.countLines(createdLine(client, "file", "octet")), 2u);
    EXPECT_EQ(server.countLines(duplicateLine), 1u);
}

TEST(Serving, FullTableIgnoresTheRequestUntilTheSlotIsFree)
{
    TempDir root;
    const std::string content = randomBytes(1500, 12);
    root.write("file", content);
    ServerProcess server({.RootDir = root.path(), .MaxConn = 1});
    TftpClient holder;
    holder.sendTo(server.port(), TftpClient::readRequest("file"));
    const auto first = holder.receive(3s);
    ASSERT_TRUE(isData(first, 1));

    TftpClient late;
    late.sendTo(server.port(), TftpClient::readRequest("file"));
    EXPECT_TRUE(server.waitForLine("Request from " + endpoint(late) +
        " has been ignored, because max. connections limit has been reached! (1)"));
    EXPECT_FALSE(late.receive(300ms));

    holder.sendTo(first->FromPort, TftpClient::ack(1));
    const auto rest = holder.receiveFile(2);
    EXPECT_TRUE(first->Bytes.substr(4) + rest.Data == content);
    ASSERT_TRUE(server.waitForLineContaining(closedPrefix(holder, "file", "octet")));
    const auto served = late.fetch(server.port(), "file");
    EXPECT_TRUE(served.Data == content);
}

// RetryTimeout 1 and RetryCount 1 with a client that never answers: DATA 1,
// once more after the time-out, then the give-up ERROR at the next expiry.
TEST(Serving, SilentClientGetsOneResendThenTheTimeoutError)
{
    TempDir root;
    root.write("slow", randomBytes(600, 13));
    ServerProcess server({.RootDir = root.path(), .RetryTimeout = 1, .RetryCount = 1, .VerboseLevel = 3});
    TftpClient client;
    const auto requested = Clock::now();
    client.sendTo(server.port(), TftpClient::readRequest("slow"));
    const auto first = client.receive(3s);
    const auto firstAt = Clock::now();
    const auto second = client.receive(3s);
    const auto secondAt = Clock::now();
    const auto error = client.receive(3s);
    const auto errorAt = Clock::now();
    ASSERT_TRUE(isData(first, 1));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Bytes, first->Bytes);
    EXPECT_EQ(second->FromPort, first->FromPort);
    EXPECT_GT(secondAt - requested, 1s);
    EXPECT_GT(secondAt - firstAt, 900ms);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->FromPort, first->FromPort);
    EXPECT_EQ(error->Bytes.size(), 30u);
    EXPECT_EQ(error->Bytes, errorPacket(0, "SERVER TIMEOUT. GOOD BYE."));
    EXPECT_GT(errorAt - requested, 2s);
    EXPECT_FALSE(client.receive(200ms));

    ASSERT_TRUE(server.waitForLineContaining(closedPrefix(client, "slow", "octet")));
    const auto after = server.linesAfter(createdLine(client, "slow", "octet"), 4);
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0], "Sent block #1 of file slow.");
    EXPECT_EQ(after[1], "Sent block #1 of file slow.");
    EXPECT_EQ(after[2], "Remote client don't seem alive anymore. Aborting the session with " + endpoint(client) + ".");
    EXPECT_TRUE(isClosedLine(after[3], client, "slow", "octet")) << after[3];
}

// A duplicate ACK is logged as invalid; an ACK from another port is not
// even logged. Neither sends anything.
TEST(Serving, DuplicateOrForeignAckSendsNothing)
{
    TempDir root;
    const std::string content = randomBytes(2000, 14);
    root.write("dupack", content);
    ServerProcess server({.RootDir = root.path(), .RetryTimeout = 1, .VerboseLevel = 2});
    TftpClient client;
    client.sendTo(server.port(), TftpClient::readRequest("dupack"));
    const auto first = client.receive(3s);
    ASSERT_TRUE(isData(first, 1));
    client.sendTo(first->FromPort, TftpClient::ack(1));
    client.sendTo(first->FromPort, TftpClient::ack(1));
    const auto second = client.receive(3s);
    ASSERT_TRUE(isData(second, 2));
    TftpClient stranger;
    stranger.sendTo(first->FromPort, TftpClient::ack(2));
    EXPECT_TRUE(server.waitForLine("Got an invalid ACK for dupack from " + endpoint(client) + ". This ACK has been ignored."));
    EXPECT_FALSE(client.receive(500ms)); // below RetryTimeout: no resend is due yet
    EXPECT_FALSE(stranger.receive(0ms));

    client.sendTo(first->FromPort, TftpClient::ack(2));
    const auto rest = client.receiveFile(3);
    EXPECT_TRUE(first->Bytes.substr(4) + second->Bytes.substr(4) + rest.Data == content);
    EXPECT_TRUE(server.waitForLineContaining(closedPrefix(client, "dupack", "octet")));
    EXPECT_EQ(server.countLines("Got an invalid ACK for", true), 1u);
}

// The file is looked up again for every block.
TEST(Serving, FileRemovedMidTransferEndsItWithFileNotFound)
{
    TempDir root;
    const std::string path = root.write("gone", randomBytes(2000, 15));
    ServerProcess server({.RootDir = root.path()});
    TftpClient client;
    client.sendTo(server.port(), TftpClient::readRequest("gone"));
    const auto first = client.receive(3s);
    ASSERT_TRUE(isData(first, 1));
    EXPECT_EQ(first->Bytes.size(), 516u);
    ASSERT_EQ(unlink(path.c_str()), 0);
    client.sendTo(first->FromPort, TftpClient::ack(1));
    const auto answer = nextData(client, 2);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->FromPort, first->FromPort);
    EXPECT_EQ(answer->Bytes.size(), 19u);
    EXPECT_EQ(answer->Bytes, errorPacket(1, "FILE NOT FOUND"));
    ASSERT_TRUE(server.waitForLineContaining(closedPrefix(client, "gone", "octet")));
    const auto lines = server.lines();
    const std::string refusal =
        "Error: File " + root.path() + "/gone doesn't exists. Request from " + endpoint(client) + " rejected.";
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], refusal);
    EXPECT_TRUE(isClosedLine(lines.back(), client, "gone", "octet")) << lines.back();
}

// A FIFO must not hold up the single service loop, whether or not something
// writes into it: it is refused at once while another transfer goes on.
TEST(Serving, FifoIsRefusedWhileAnotherTransferGoesOn)
{
    TempDir root;
    const std::string content = randomBytes(5 * 512 + 40, 16);
    root.write("normal", content);
    const std::string fifo = root.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ServerProcess server({.RootDir = root.path()});
    TftpClient normal;
    normal.sendTo(server.port(), TftpClient::readRequest("normal"));
    auto data = normal.receive(3s);
    ASSERT_TRUE(isData(data, 1));
    const uint16_t sessionPort = data->FromPort;
    std::string received = data->Bytes.substr(4);
    uint16_t block = 1;

    for (const bool withWriter : {false, true}) {
        SCOPED_TRACE(withWriter ? "with a writer" : "without a writer");
        const int writer = withWriter ? open(fifo.c_str(), O_RDWR | O_NONBLOCK) : -1;
        if (withWriter) {
            ASSERT_GE(writer, 0);
            ASSERT_EQ(write(writer, "x", 1), 1);
        }
        TftpClient client;
        client.sendTo(server.port(), TftpClient::readRequest("pipe"));
        const auto answer = client.receive(3s);
        if (writer >= 0)
            close(writer);
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->FromPort, server.port());
        EXPECT_EQ(answer->Bytes, errorPacket(1, "FILE NOT FOUND"));
        ASSERT_TRUE(server.waitForLineContaining(closedPrefix(client, "pipe", "octet")));
        const auto after = server.linesAfter(createdLine(client, "pipe", "octet", 2), 2);
        ASSERT_EQ(after.size(), 2u);
        EXPECT_EQ(after[0],
            "Error: File " + fifo + " could not be opened! Request from " + endpoint(client) + " rejected.");
        EXPECT_TRUE(isClosedLine(after[1], client, "pipe", "octet")) << after[1];

        normal.sendTo(sessionPort, TftpClient::ack(block));
        data = nextData(normal, ++block);
        ASSERT_TRUE(isData(data, block));
        received += data->Bytes.substr(4);
    }
    normal.sendTo(sessionPort, TftpClient::ack(block));
    const auto rest = normal.receiveFile(block + 1);
    EXPECT_FALSE(rest.ErrorCode);
    EXPECT_TRUE(received + rest.Data == content);
}

// With few descriptors the server holds only a few session sockets: the
// clients beyond that get no answer and a logged socket failure, never an
// ERROR; the sessions held go on to the end, since a spare descriptor is
// kept for the file, and a refused client is served once sockets are free.
TEST(Serving, DescriptorLimitRefusesNewSessionsButFinishesTheHeldOnes)
{
    TempDir root;
    const std::string content = randomBytes(3 * 512 + 77, 17);
    root.write("file", content);
    ServerProcess server({.RootDir = root.path(), .RetryTimeout = 1, .RetryCount = 10, .OpenFileLimit = 32});
    constexpr size_t Clients = 40;
    std::vector<std::unique_ptr<TftpClient>> clients;
    std::vector<std::optional<Datagram>> firstBlocks(Clients);
    std::vector<bool> refused(Clients, false);
    for (size_t i = 0; i < Clients; ++i) {
        SCOPED_TRACE(i);
        auto& client = *clients.emplace_back(std::make_unique<TftpClient>());
        const std::string failure = "Error: Failed to open a local UDP port for the client session requested from " +
            endpoint(client) + ". The SDL_net call returned: \"Couldn't create socket\"";
        client.sendTo(server.port(), TftpClient::readRequest("file"));
        // One request per pass: each is settled, by DATA 1 or by the
        // failure line, before the next goes out.
        const auto deadline = Clock::now() + 3s;
        while (!firstBlocks[i] && !refused[i] && Clock::now() < deadline) {
            firstBlocks[i] = client.receive(10ms);
            refused[i] = server.waitForLine(failure, 10ms);
        }
        ASSERT_TRUE(firstBlocks[i] || refused[i]);
        ASSERT_TRUE(!firstBlocks[i] || isData(firstBlocks[i], 1));
    }
    const auto held = static_cast<size_t>(std::find(refused.begin(), refused.end(), true) - refused.begin());
    ASSERT_GT(held, 0u);
    ASSERT_LT(held, Clients);
    for (size_t i = held; i < Clients; ++i)
        EXPECT_TRUE(refused[i]) << i; // no descriptor comes free while all are held

    for (size_t i = 0; i < held; ++i) {
        SCOPED_TRACE(i);
        clients[i]->sendTo(firstBlocks[i]->FromPort, TftpClient::ack(1));
        const auto rest = clients[i]->receiveFile(2);
        EXPECT_FALSE(rest.ErrorCode);
        EXPECT_TRUE(firstBlocks[i]->Bytes.substr(4) + rest.Data == content);
    }
    for (size_t i = held; i < Clients; ++i)
        EXPECT_FALSE(clients[i]->receive(0ms)) << i;
    // The last ACK of each transfer is taken on a pass after the client
    // has it sent.
    for (size_t i = 0; i < held; ++i)
        EXPECT_TRUE(server.waitForLineContaining("Session closed:"));
    EXPECT_EQ(server.countLines("could not be opened", true), 0u);
    EXPECT_EQ(server.countLines("Session closed:", true), held);

    const auto late = clients[held]->fetch(server.port(), "file");
    EXPECT_FALSE(late.ErrorCode);
    EXPECT_TRUE(late.Data == content);
}

// Past block 65535 the wire numbers go on 0, 1, 2 while the log counts on.
// The client runs beside the test thread, which keeps reading the log so
// that the server never waits on a full pipe.
TEST(Serving, FileLargerThan65535BlocksCrossesTheWrapByteExact)
{
    TempDir root;
    const std::string content = randomBytes(65537 * 512 + 100, 18);
    root.write("big", content);
    ServerProcess server({.RootDir = root.path(), .VerboseLevel = 3});
    auto fetched = std::async(std::launch::async, [&] {
        TftpClient client;
        return client.fetch(server.port(), "big");
    });
    const auto deadline = Clock::now() + 120s;
    while (fetched.wait_for(0ms) != std::future_status::ready && Clock::now() < deadline)
        server.readOutput(50ms);
    ASSERT_EQ(fetched.wait_for(0ms), std::future_status::ready);
    const auto transfer = fetched.get();
    EXPECT_FALSE(transfer.TimedOut);
    EXPECT_FALSE(transfer.ErrorCode);
    EXPECT_TRUE(transfer.Data == content);
    ASSERT_EQ(transfer.WireBlocks.size(), 65538u);
    EXPECT_EQ(transfer.WireBlocks[65534], 65535);
    EXPECT_EQ(transfer.WireBlocks[65535], 0);
    EXPECT_EQ(transfer.WireBlocks[65536], 1);
    EXPECT_EQ(transfer.WireBlocks[65537], 2);
    EXPECT_EQ(transfer.DataLengths.back(), 100u);
    EXPECT_TRUE(server.waitForLineContaining(" Filename=big TransferMode=octet Duration="));
    EXPECT_EQ(server.countLines("Sent block #65536 of file big."), 1u);
    EXPECT_EQ(server.countLines("Sent block #65538 of file big."), 1u);
    EXPECT_EQ(server.countLines("Sent block #", true), 65538u);
}

namespace {

// Sends datagrams to a port from a socket of its own, bound to the given
// loopback address (or from the given socket), as fast as it can, until it
// is stopped or ten seconds have passed.
class Flood {
public:
    Flood(const char* fromAddress, uint16_t toPort, std::string datagram, int threads)
    {
        for (int i = 0; i < threads; ++i) {
            Workers.emplace_back([this, fromAddress, toPort, datagram] {
                const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in from{};
                from.sin_family = AF_INET;
                from.sin_addr.s_addr = inet_addr(fromAddress);
                bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
                run(fd, toPort, datagram);
                close(fd);
            });
        }
    }
    // From the client's own port: its duplicates and malformed datagrams.
    Flood(TftpClient& client, uint16_t toPort, std::string datagram)
    {
        Workers.emplace_back([this, &client, toPort, datagram] {
            const auto end = Clock::now() + 10s;
            while (!Stop && Clock::now() < end) {
                client.sendTo(toPort, datagram);
                ++Sent;
            }
        });
    }
    ~Flood()
    {
        Stop = true;
        for (std::thread& worker : Workers)
            worker.join();
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    long sent() const { return Sent; }

private:
    void run(int fd, uint16_t toPort, const std::string& datagram)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(toPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto end = Clock::now() + 10s;
        while (!Stop && Clock::now() < end) {
            sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            ++Sent;
        }
    }

    std::atomic<bool> Stop{false};
    std::atomic<long> Sent{0};
    std::vector<std::thread> Workers;
};

} // namespace

// Datagrams on a session's port that are not the ACK awaited, however many,
// never hold back the resend of a block whose ACK is late: the resend comes
// after RetryTimeout as it would without them, long before the flood ends
// (the bound leaves room for a loaded machine).
TEST(Serving, FloodOnASessionPortDoesNotHoldTheResendBack)
{
    enum class Source { Stranger127_0_0_1, Stranger127_0_0_3, Client };
    struct Case {
        const char* Name;
        Source From;
        std::string Datagram;
    };
    const std::vector<Case> cases = {
        {"ACKs from another port of the client's host", Source::Stranger127_0_0_1, TftpClient::ack(1)},
        {"ACKs from another host", Source::Stranger127_0_0_3, TftpClient::ack(1)},
        {"the client's malformed datagrams", Source::Client, std::string("\0\4\0", 3)},
        {"the client's duplicate ACKs", Source::Client, TftpClient::ack(0)},
    };
    TempDir root;
    root.write("slow", randomBytes(1500, 17));
    ServerProcess server({.RootDir = root.path(), .RetryTimeout = 1, .RetryCount = 4, .VerboseLevel = 1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TftpClient client;
        client.sendTo(server.port(), TftpClient::readRequest("slow"));
        const auto first = client.receive(3s);
        ASSERT_TRUE(isData(first, 1));
        const auto sentAt = Clock::now();
        std::optional<Datagram> again;
        {
            std::unique_ptr<Flood> flood;
            if (c.From == Source::Client)
                flood = std::make_unique<Flood>(client, first->FromPort, c.Datagram);
            else
                flood = std::make_unique<Flood>(c.From == Source::Stranger127_0_0_1 ? "127.0.0.1" : "127.0.0.3",
                    first->FromPort, c.Datagram, 4);
            again = client.receive(9s);
            EXPECT_GT(flood->sent(), 1000);
        }
        const auto resentAfter = Clock::now() - sentAt;
        ASSERT_TRUE(again);
        EXPECT_EQ(again->Bytes, first->Bytes);
        EXPECT_GT(resentAfter, 900ms);
        EXPECT_LT(resentAfter, 5s) << "the resend came only after "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(resentAfter).count() << " ms";
        // The flood may have left the socket's buffer full, so that this ACK
        // is lost: the client ACKs a resend again, as real clients do.
        LockStep reAck;
        reAck.AckResends = true;
        client.sendTo(first->FromPort, TftpClient::ack(1));
        const auto rest = client.receiveFile(2, reAck);
        EXPECT_FALSE(rest.ErrorCode);
        EXPECT_TRUE(first->Bytes.substr(4) + rest.Data == readWholeFile(root.file("slow")));
        ASSERT_TRUE(server.waitForLineContaining(closedPrefix(client, "slow", "octet")));
    }
}

// Entries that are no regular files are refused from their status before any
// open, with the open rejection: opening a device can already act on it (a
// watchdog, a tape, a serial line). A trace of the server's opens shows it.
TEST(Serving, DevicesAndFifosAreRefusedWithoutBeingOpened)
{
    const std::string strace = findProgram("strace");
    ASSERT_FALSE(strace.empty()) << "strace is not installed (Debian package strace)";
    TempDir root, traceDir;
    const std::string content = randomBytes(700, 18);
    root.write("plain", content);
    ASSERT_EQ(symlink("/dev/zero", root.file("zero").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", root.file("null").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", root.file("dev*").c_str()), 0); // a wildcard name that matches itself
    ASSERT_EQ(mkfifo(root.file("pipe").c_str(), 0644), 0);
    const std::string tracePath = traceDir.file("trace");
    ServerOptions options{.RootDir = root.path(), .VerboseLevel = 1};
    options.Wrapper = {strace, "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", tracePath};
    ServerProcess server(options);
    // The server runs as strace's child.
    ASSERT_GT(server.wrappedPid(), 0);

    for (const std::string name : {"zero", "null", "dev*", "pipe"}) {
        SCOPED_TRACE(name);
        TftpClient client;
        client.sendTo(server.port(), TftpClient::readRequest(name));
        const auto answer = client.receive(3s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Bytes, errorPacket(1, "FILE NOT FOUND"));
        ASSERT_TRUE(server.waitForLineContaining(closedPrefix(client, name, "octet")));
        const auto after = server.linesAfter(createdLine(client, name, "octet"), 1);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0], "Error: File " + root.file(name) + " could not be opened! Request from " +
                endpoint(client) + " rejected.");
    }
    TftpClient reader;
    EXPECT_TRUE(reader.fetch(server.port(), "plain").Data == content);

    ASSERT_TRUE(server.endWrapped(SIGTERM, 10s));
    const std::string trace = readWholeFile(tracePath);
    EXPECT_NE(trace.find(root.file("plain")), std::string::npos) << "the trace shows no open of a served file";
    // The server opens /dev/null for itself at start-up; the links are opened
    // by their own paths.
    for (const std::string& opened :
        {root.file("zero"), root.file("null"), root.file("dev*"), root.file("pipe"), std::string("/dev/zero")}) {
        EXPECT_EQ(trace.find(opened), std::string::npos) << opened << " was opened:\n" << trace;
    }
}

namespace {

// An idle server waits for a request instead of sleeping through it: each
// request, sent while the server has no session, is answered at once. Summed
// over 20 requests, the time stays below one idle pass of a sleeping loop,
// which averages half of its 100 ms.
TEST(Serving, IdleServerAnswersARequestAtOnce)
{
    TempDir root;
    root.write("empty", "");
    ServerProcess server({.RootDir = root.path()});
    TftpClient client;
    Clock::duration total{};
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        // Well inside the server's wait when the request arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + 3 * i));
        const auto sent = Clock::now();
        client.sendTo(server.port(), TftpClient::readRequest("empty"));
        const std::optional<Datagram> data = client.receive(5s);
        total += Clock::now() - sent;
        ASSERT_TRUE(data.has_value());
        ASSERT_EQ(data->Bytes, std::string("\0\3\0\1", 4));
        client.sendTo(data->FromPort, TftpClient::ack(1));
        ASSERT_TRUE(server.waitForLine(closedPrefix(client, "empty", "octet"), 5s, true));
    }
    EXPECT_LT(total, 100ms) << "20 requests took "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(total).count() << " ms";
}

} // namespace
