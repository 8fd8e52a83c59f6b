// The block transfer of one session slot, over real UDP on 127.0.0.1: the
// DATA blocks sendNextBlock reads and sends (large sparse files included),
// the rejections before a block, the ACK and resend rules of pollForAck, and
// the blocks of a window that one pass sends.
#include "core/clock.h"
#include "core/log.h"
#include "core/settings.h"
#include "support/in_process_server.h"
#include "support/log_capture.h"
#include "support/server_harness.h"
#include "tftp/block_transfer.h"
#include "tftp/packets.h"
#include "tftp/session_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (const int v : values)
        out += static_cast<char>(v);
    return out;
}

std::string dataHeader(uint16_t wireBlock)
{
    return bytes({0, 3, wireBlock >> 8, wireBlock & 255});
}

// Content that differs from block to block and from the zeros of a hole.
std::string pattern(size_t count, uint32_t seed)
{
    std::string out(count, '\0');
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<char>((i * 7 + seed * 13 + 1) % 251 + 1);
    return out;
}

class BlockTransferTest : public ::testing::Test {
protected:
    static constexpr int Slot = 1;

    void SetUp() override
    {
        ServerSettings settings;
        settings.RootDir = Root;
        settings.MaxConn = 2;
        settings.RetryTimeout = 3;
        settings.RetryCount = 3;
        Server.emplace(settings);
        Log.Level = 3;
        openSession("a.txt");
    }

    void TearDown() override { Server.reset(); }

    // A session in slot 1 as admission leaves it, for the peer: a read
    // request unless another opcode is given.
    void openSession(const std::string& filename, uint16_t opcode = OpcodeReadRequest)
    {
        ServerPort = Server->openSession(Slot, filename, Client.localPort(), opcode);
        Captured.clear();
    }

    Session& session() { return inProcessLoop().Table.Sessions[Slot]; }

    // Every block up to n sent and acknowledged: block n + 1 is due.
    void blockDue(uint32_t n)
    {
        session().Transfer.BlockNumber = n;
        session().Transfer.AckedBlock = n;
        session().Transfer.AwaitingAck = 0;
    }

    // Block n sent, its ACK awaited.
    void awaitingAckOf(uint32_t n)
    {
        session().Transfer.BlockNumber = n;
        session().Transfer.AckedBlock = n - 1;
        session().Transfer.HighestBlockSent = n;
        session().Transfer.AwaitingAck = 1;
    }

    void writeFile(const std::string& name, const std::string& content)
    {
        std::ofstream(Root + name, std::ios::binary) << content;
    }

    // A file of the given length that is all hole but for content at offset.
    // Returns 0, or the errno when the file system refuses it.
    int writeSparseFile(const std::string& name, uint64_t length, uint64_t offset, const std::string& content)
    {
        const int fd = open((Root + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return errno;
        int error = 0;
        if (ftruncate(fd, static_cast<off_t>(length)) != 0)
            error = errno;
        else if (!content.empty() &&
            pwrite(fd, content.data(), content.size(), static_cast<off_t>(offset)) !=
                static_cast<ssize_t>(content.size()))
            error = errno;
        close(fd);
        return error;
    }

    // Puts a datagram for the session's socket on the wire and waits until
    // the socket has it, as a pass's look does, so that the next poll takes
    // it.
    void sendToSession(TftpClient& from, const std::string& data)
    {
        from.sendTo(ServerPort, data);
        EXPECT_EQ(checkWatchedSockets(inProcessLoop(), 2000), 1) << "the datagram did not arrive";
    }

    // The ERROR the session's socket sent to the client.
    void expectError(const std::string& expected)
    {
        const auto got = Client.receive();
        ASSERT_TRUE(got.has_value()) << "no ERROR packet";
        EXPECT_EQ(got->Bytes, expected);
        EXPECT_EQ(got->FromPort, ServerPort);
    }

    void expectNothingSent()
    {
        const auto got = Client.receive(200ms);
        EXPECT_FALSE(got.has_value()) << "sent " << ::testing::PrintToString(got->Bytes);
    }

    std::string endpoint() const { return "127.0.0.1:" + std::to_string(Client.localPort()); }

    std::string closedLine(const std::string& filename) const
    {
        return "Session closed: RemoteIP=127.0.0.1 RemoteTID=" + std::to_string(Client.localPort()) +
            " Filename=" + filename + " TransferMode=octet Duration=0.00s\n";
    }

    TempDir Scratch{"tuskeld-blocks"};
    std::string Root = Scratch.path() + "/";
    std::optional<InProcessServer> Server;
    TftpClient Client;
    uint16_t ServerPort = 0;
    LogCapture Captured;
};

const std::string FileNotFound = bytes({0, 5, 0, 1}) + "FILE NOT FOUND" + '\0';

// ---- sendNextBlock: the blocks of real files ----

TEST_F(BlockTransferTest, SendsTheDueBlock)
{
    struct Case {
        const char* Name;
        size_t FileSize;
        uint32_t BlockNumber; // before the send
        size_t Offset;        // of the data expected
        size_t DataSize;
        bool LastBlockSent;
    };
    const std::vector<Case> cases = {
        {"empty file", 0, 0, 0, 0, true},
        {"512 bytes, block 1", 512, 0, 0, 512, false},
        {"512 bytes, block 2 is empty", 512, 1, 512, 0, true},
        {"513 bytes, block 2", 513, 1, 512, 1, true},
        {"1300 bytes, block 3", 1300, 2, 1024, 276, true},
        {"offset beyond the end", 100, 5, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string content = pattern(c.FileSize, 1);
        writeFile("a.txt", content);
        openSession("a.txt");
        blockDue(c.BlockNumber);
        const double before = currentTime();

        sendNextBlock(inProcessLoop(), Slot);

        const auto got = Client.receive();
        ASSERT_TRUE(got.has_value()) << "no DATA packet";
        const uint32_t sent = c.BlockNumber + 1;
        EXPECT_EQ(got->Bytes, dataHeader(static_cast<uint16_t>(sent)) + content.substr(c.Offset, c.DataSize));
        EXPECT_EQ(got->FromPort, ServerPort);
        EXPECT_EQ(session().Transfer.BlockNumber, sent);
        EXPECT_EQ(session().Transfer.AwaitingAck, 1);
        EXPECT_EQ(session().Transfer.LastBlockSent(), c.LastBlockSent);
        EXPECT_GE(session().Transfer.LastSendTime, before);
        EXPECT_LE(session().Transfer.LastSendTime, currentTime());
        EXPECT_EQ(Captured.text(), "Sent block #" + std::to_string(sent) + " of file a.txt.\n");
    }
}

// Block offsets past 2^31 do not fit 32 bits; the block must still come from
// its true offset, and the block number wraps on the wire only.
TEST_F(BlockTransferTest, SparseFilesBeyondTheUsualSizes)
{
    struct Case {
        const char* Name;
        uint64_t Length;
        uint64_t PatternAt;
        uint32_t BlockNumber; // before the send
        size_t DataSize;
        uint16_t WireBlock;
        bool LastBlockSent;
    };
    const uint64_t two31 = 1ull << 31;
    const std::vector<Case> cases = {
        {"block 65536 goes out as 0", 65536ull * 512 + 10, 65535ull * 512, 65535, 512, 0, false},
        {"full block at offset 2^31", two31 + 1000, two31, 4194304, 512, 1, false},
        {"last block after 2^31", two31 + 1000, two31 + 512, 4194305, 488, 2, true},
        {"block at offset 2^32", (1ull << 32) + 512, 1ull << 32, 8388608, 512, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string content = pattern(static_cast<size_t>(c.Length - c.PatternAt), 7);
        if (const int error = writeSparseFile("big.bin", c.Length, c.PatternAt, content))
            GTEST_SKIP() << "the file system refuses a sparse file of " << c.Length << " bytes: " << std::strerror(error);
        openSession("big.bin");
        blockDue(c.BlockNumber);

        sendNextBlock(inProcessLoop(), Slot);

        const auto got = Client.receive();
        ASSERT_TRUE(got.has_value()) << "no DATA packet";
        EXPECT_EQ(got->Bytes, dataHeader(c.WireBlock) + content.substr(0, c.DataSize));
        EXPECT_EQ(session().Transfer.BlockNumber, c.BlockNumber + 1);
        EXPECT_EQ(session().Transfer.LastBlockSent(), c.LastBlockSent);
        EXPECT_EQ(Captured.text(), "Sent block #" + std::to_string(c.BlockNumber + 1) + " of file big.bin.\n");
    }
}

// Block 2^32 would take the counter back to 0 and the file from its start.
TEST_F(BlockTransferTest, BlockTwoToThe32IsRefused)
{
    const uint64_t length = 4294967295ull * 512;
    if (const int error = writeSparseFile("huge.bin", length, 0, ""))
        GTEST_SKIP() << "the file system refuses a sparse file of " << length << " bytes: " << std::strerror(error);
    openSession("huge.bin");
    blockDue(4294967295u);

    sendNextBlock(inProcessLoop(), Slot);

    expectError(FileNotFound);
    EXPECT_EQ(Captured.text(),
        "Error: File " + Root + "huge.bin could not be opened! Request from " + endpoint() + " rejected.\n" +
            closedLine("huge.bin"));
    EXPECT_EQ(session().Opcode, OpcodeNone);
    EXPECT_EQ(inProcessLoop().Table.NumberOfActiveSessions, 0u);
    expectNothingSent();
}

// A FIFO passes the existence test; opening it with no writer must not hold
// up the loop, and it is not served.
TEST_F(BlockTransferTest, FifoIsRefusedWithoutBlocking)
{
    const std::string path = Root + "pipe";
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    openSession("pipe");

    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    std::thread call([&] {
        sendNextBlock(inProcessLoop(), Slot);
        finished.set_value();
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Give the stuck open or read a writer and an end of file.
        const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            close(writer);
        ADD_FAILURE() << "sendNextBlock blocked on a FIFO";
    }
    call.join();

    expectError(FileNotFound);
    EXPECT_EQ(Captured.text(),
        "Error: File " + path + " could not be opened! Request from " + endpoint() + " rejected.\n" +
            closedLine("pipe"));
    EXPECT_EQ(session().Opcode, OpcodeNone);
}

// The checks before every block, each ending the session with one ERROR.
TEST_F(BlockTransferTest, RejectionsBeforeABlock)
{
    writeFile("abc.txt", "abc");
    ASSERT_EQ(mkdir((Root + "sub").c_str(), 0755), 0);
    struct Case {
        std::string Filename;
        std::string Line; // before the summary; <root> and <client> filled in
        std::string Error;
    };
    const std::string illegal = bytes({0, 5, 0, 0}) + "ILLEGAL FILENAME" + '\0';
    const std::vector<Case> cases = {
        {"../abc.txt", "A request for a suspicious filename has been rejected (../abc.txt) from <client>", illegal},
        {std::string(129, 'x'),
            "A request for a suspicious filename has been rejected (" + std::string(129, 'x') + ") from <client>",
            illegal},
        {"missing.txt", "Error: File <root>missing.txt doesn't exists. Request from <client> rejected.", FileNotFound},
        {"sub", "Error: File <root>sub doesn't exists. Request from <client> rejected.", FileNotFound},
        {".", "Error: File <root>. doesn't exists. Request from <client> rejected.", FileNotFound},
        {"zz*", "Error: File <root>zz* doesn't exists. Request from <client> rejected.", FileNotFound},
        // The pattern finds abc.txt, but the open takes the name literally.
        {"a*.txt", "Error: File <root>a*.txt could not be opened! Request from <client> rejected.", FileNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Filename);
        openSession(c.Filename);
        sendNextBlock(inProcessLoop(), Slot);
        expectError(c.Error);
        std::string line = c.Line;
        line.replace(line.find("<client>"), 8, endpoint());
        if (const size_t at = line.find("<root>"); at != std::string::npos)
            line.replace(at, 6, Root);
        EXPECT_EQ(Captured.text(), line + "\n" + closedLine(c.Filename));
        EXPECT_EQ(session().Opcode, OpcodeNone);
        EXPECT_EQ(inProcessLoop().Table.NumberOfActiveSessions, 0u);
    }
    expectNothingSent();
}

// The service pass: kind and mode are judged before any block.
TEST_F(BlockTransferTest, ServicePassRejectsKindAndMode)
{
    writeFile("a.txt", "hello");
    struct Case {
        const char* Name;
        uint16_t Opcode;
        std::string Filename;
        std::string Mode;
        std::string Line; // <client> filled in
        std::string Error;
    };
    const std::vector<Case> cases = {
        {"write request", OpcodeWriteRequest, "a.txt", "octet",
            "Write operation requested. Request from <client> rejected (Tuskeld is a read-only TFTP server).",
            bytes({0, 5, 0, 4}) + "THIS SERVER ALLOWS READ-ONLY ACCESS ONLY" + '\0'},
        {"ACK sent as a request", OpcodeAck, "", "", "Unknown operation requested. Request from <client> rejected.",
            bytes({0, 5, 0, 4}) + "Unknown TFTP operation" + '\0'},
        {"mode mail", OpcodeReadRequest, "a.txt", "mail",
            "Error: mode \"mail\" is not supported. Request from <client> rejected.",
            bytes({0, 5, 0, 0}) + "UNSUPPORTED TRANSFER MODE" + '\0'},
        {"empty mode", OpcodeReadRequest, "a.txt", "", "Error: mode \"\" is not supported. Request from <client> rejected.",
            bytes({0, 5, 0, 0}) + "UNSUPPORTED TRANSFER MODE" + '\0'},
        {"mode before name", OpcodeReadRequest, "../x", "Octet ",
            "Error: mode \"Octet \" is not supported. Request from <client> rejected.",
            bytes({0, 5, 0, 0}) + "UNSUPPORTED TRANSFER MODE" + '\0'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        openSession(c.Filename, c.Opcode);
        session().TransferMode = c.Mode;
        serviceSession(inProcessLoop(), Slot);
        expectError(c.Error);
        std::string line = c.Line;
        line.replace(line.find("<client>"), 8, endpoint());
        EXPECT_EQ(Captured.text(),
            line + "\nSession closed: RemoteIP=127.0.0.1 RemoteTID=" + std::to_string(Client.localPort()) +
                " Filename=" + c.Filename + " TransferMode=" + c.Mode + " Duration=0.00s\n");
        EXPECT_EQ(session().Opcode, OpcodeNone);
    }
}

TEST_F(BlockTransferTest, ServicePassSendsForAcceptedModes)
{
    writeFile("a.txt", "hello");
    for (const std::string mode : {"OCTET", "NetAscii"}) {
        SCOPED_TRACE(mode);
        openSession("a.txt");
        session().TransferMode = mode;
        serviceSession(inProcessLoop(), Slot);
        const auto got = Client.receive();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->Bytes, dataHeader(1) + "hello");
    }
}

// ---- pollForAck: ACKs and the resend rule ----

TEST_F(BlockTransferTest, GivesUpWhenNoResendIsLeft)
{
    struct Case {
        const char* Name;
        double SentAgo;
    };
    const double timeout = Settings.RetryTimeout;
    const std::vector<Case> cases = {
        {"expired", timeout + 0.5},
        {"clock stepped back", -(timeout + 2.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        openSession("a.txt");
        awaitingAckOf(5);
        session().Transfer.ResendCount = static_cast<uint8_t>(Settings.RetryCount);
        session().Transfer.LastSendTime = currentTime() - c.SentAgo;

        pollForAck(inProcessLoop(), Slot);

        expectError(bytes({0, 5, 0, 0}) + "SERVER TIMEOUT. GOOD BYE." + '\0');
        EXPECT_EQ(Captured.text(),
            "Remote client don't seem alive anymore. Aborting the session with " + endpoint() + ".\n" +
                closedLine("a.txt"));
        EXPECT_EQ(session().Opcode, OpcodeNone);
        EXPECT_EQ(inProcessLoop().Table.NumberOfActiveSessions, 0u);
    }
}

// What reaches the transfer's rules from the socket (the rules themselves
// are tested in transfer_state_test): only the session client's datagrams,
// each classified as an ACK, an ERROR or anything else.
TEST_F(BlockTransferTest, ClientDatagramsWhileAwaitingAck)
{
    struct Case {
        const char* Name;
        bool FromOtherPort;
        std::string Datagram;
        int32_t Negotiate;
        std::string Lines; // <client> filled in
        bool Acknowledged;
        bool Closed;
    };
    const std::string invalid = "Got an invalid ACK for a.txt from <client>. This ACK has been ignored.\n";
    const std::vector<Case> cases = {
        {"valid ACK from another port", true, bytes({0, 4, 0, 5}), 0, "", false, false},
        {"valid ACK", false, bytes({0, 4, 0, 5}), 0, "Got a valid ACK for a.txt from <client>.\n", true, false},
        {"5 bytes", false, bytes({0, 4, 0, 5, 0}), 0, invalid, false, false},
        {"ERROR without Negotiate", false, bytes({0, 5, 0, 8}) + "stop" + '\0', 0, invalid, false, false},
        {"ERROR with Negotiate", false, bytes({0, 5, 0, 8}) + "stop" + '\0', 1,
            "The client <client> ended the session with ERROR 8: stop\n", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        openSession("a.txt");
        session().Transfer.Negotiate = static_cast<uint8_t>(c.Negotiate);
        awaitingAckOf(5);
        session().Transfer.LastSendTime = currentTime();
        std::string lines = c.Lines;
        if (const size_t at = lines.find("<client>"); at != std::string::npos)
            lines.replace(at, 8, endpoint());

        TftpClient other;
        sendToSession(c.FromOtherPort ? other : Client, c.Datagram);
        pollForAck(inProcessLoop(), Slot);

        if (c.Closed) {
            EXPECT_EQ(session().Opcode, OpcodeNone);
            EXPECT_EQ(Captured.text(), lines + closedLine("a.txt"));
        } else {
            EXPECT_EQ(session().Transfer.AckedBlock, c.Acknowledged ? 5u : 4u);
            EXPECT_EQ(session().Transfer.AwaitingAck, c.Acknowledged ? 0 : 1);
            EXPECT_EQ(Captured.text(), lines);
        }
        expectNothingSent();
    }
}

// A scheduled resend goes out as the same block, read again from the file.
TEST_F(BlockTransferTest, ResendSendsTheSameBlockAgain)
{
    const std::string content = pattern(700, 3);
    writeFile("a.txt", content);
    openSession("a.txt");
    blockDue(1);
    sendNextBlock(inProcessLoop(), Slot);
    ASSERT_TRUE(Client.receive().has_value());

    session().Transfer.LastSendTime = currentTime() - Settings.RetryTimeout - 0.5;
    pollForAck(inProcessLoop(), Slot);
    ASSERT_EQ(session().Transfer.AwaitingAck, 0);
    serviceSession(inProcessLoop(), Slot);

    const auto again = Client.receive();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->Bytes, dataHeader(2) + content.substr(512));
    EXPECT_EQ(session().Transfer.BlockNumber, 2u);
    EXPECT_EQ(session().Transfer.ResendCount, 1);
    EXPECT_EQ(Captured.text(), "Sent block #2 of file a.txt.\nSent block #2 of file a.txt.\n");
}

// The last-block mark follows the block as it was last sent: a short block
// whose resend is full (the file grew) is no longer the last, and a full one
// whose resend is short (the file shrank) now is. Only then does its ACK end
// the transfer.
TEST_F(BlockTransferTest, AckEndsTheTransferOnlyWhenTheBlockWasShortWhenLastSent)
{
    struct Case {
        const char* Name;
        size_t FirstSize;  // the file at the first send of block 2
        size_t ResendSize; // the file at its resend
        bool Closes;
    };
    const std::vector<Case> cases = {
        {"short, then full after the file grew", 1000, 3000, false},
        {"short both times", 1000, 1010, true},
        {"full, then short after the file shrank", 3000, 1000, true},
        {"full both times", 3000, 2000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        writeFile("a.txt", pattern(c.FirstSize, 4));
        openSession("a.txt");
        blockDue(1);
        sendNextBlock(inProcessLoop(), Slot);
        ASSERT_TRUE(Client.receive().has_value());
        EXPECT_EQ(session().Transfer.LastBlockSent(), c.FirstSize < 1024);

        writeFile("a.txt", pattern(c.ResendSize, 4));
        session().Transfer.LastSendTime = currentTime() - Settings.RetryTimeout - 0.5;
        pollForAck(inProcessLoop(), Slot);
        ASSERT_EQ(session().Transfer.AwaitingAck, 0);
        sendNextBlock(inProcessLoop(), Slot);
        const auto resent = Client.receive();
        ASSERT_TRUE(resent.has_value());
        EXPECT_EQ(resent->Bytes, dataHeader(2) + pattern(c.ResendSize, 4).substr(512, 512));

        sendToSession(Client, bytes({0, 4, 0, 2}));
        pollForAck(inProcessLoop(), Slot);
        if (c.Closes) {
            EXPECT_EQ(session().Opcode, OpcodeNone);
            EXPECT_EQ(inProcessLoop().Table.NumberOfActiveSessions, 0u);
        } else {
            EXPECT_EQ(session().Opcode, OpcodeReadRequest);
            EXPECT_EQ(session().Transfer.AwaitingAck, 0);
            EXPECT_EQ(session().Transfer.BlockNumber, 2u);
        }
    }
}

// ---- windows: the blocks of a pass in one batch ----

// Datagrams as the failures show them: "DATA n, b bytes" or their bytes.
std::vector<std::string> described(const std::vector<std::string>& datagrams)
{
    std::vector<std::string> out;
    for (const std::string& datagram : datagrams) {
        if (datagram.size() >= 4 && datagram[1] == 3)
            out.push_back("DATA " + std::to_string(static_cast<uint8_t>(datagram[2]) * 256 + static_cast<uint8_t>(datagram[3])) +
                ", " + std::to_string(datagram.size() - 4) + " bytes");
        else
            out.push_back(datagram);
    }
    return out;
}

// A server whose window buffers hold blocks of up to 2000 bytes, sixteen of
// them (MaxWindowSize): a pass of more blocks sends several batches.
class WindowedTransferTest : public BlockTransferTest {
protected:
    void SetUp() override
    {
        ServerSettings settings;
        settings.RootDir = Root;
        settings.MaxConn = 2;
        settings.Negotiate = 1;
        settings.MaxBlockSize = 2000;
        Server.emplace(settings);
        Log.Level = 3;
    }

    // A session granted these options, every block up to `acked` sent and
    // acknowledged.
    void openWindowed(const std::string& filename, uint32_t blockSize, uint32_t windowSize, uint32_t acked = 0)
    {
        openSession(filename);
        session().Transfer.Options.BlockSize = blockSize;
        session().Transfer.Options.WindowSize = windowSize;
        blockDue(acked);
    }

    // What the session's socket sent the client, all there once a pass is
    // done.
    std::vector<std::string> sent()
    {
        std::vector<std::string> got;
        while (const auto datagram = Client.receive(50ms)) {
            EXPECT_EQ(datagram->FromPort, ServerPort);
            got.push_back(datagram->Bytes);
        }
        return got;
    }
};

// Each pass: its blocks with their lines in order, as many as fit in 64 KiB,
// up to the end of the window or the short block that ends the file.
TEST_F(WindowedTransferTest, PassesSendTheirBlocksInOrder)
{
    using Blocks = std::vector<uint32_t>;
    const auto from = [](uint32_t first, uint32_t last) {
        Blocks blocks;
        for (uint32_t block = first; block <= last; ++block)
            blocks.push_back(block);
        return blocks;
    };
    struct Case {
        const char* Name;
        size_t FileSize;
        uint32_t BlockSize;
        uint32_t WindowSize;
        std::vector<Blocks> Passes;
        bool LastBlockSent; // after the last pass
    };
    const std::vector<Case> cases = {
        {"window of 4", 10 * 512, 512, 4, {from(1, 4)}, false},
        {"short block ends the batch", 2 * 512 + 100, 512, 4, {from(1, 3)}, true},
        {"empty block ends the batch", 2 * 512, 512, 4, {from(1, 3)}, true},
        {"more blocks than buffers", 30 * 512, 512, 20, {from(1, 20)}, false},
        {"window cut at 64 KiB", 50 * 2000, 2000, 40, {from(1, 32), from(33, 40)}, false},
        {"cut window ends with the short block", 35 * 2000 + 5, 2000, 40, {from(1, 32), from(33, 36)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string content = pattern(c.FileSize, 9);
        writeFile("w.bin", content);
        openWindowed("w.bin", c.BlockSize, c.WindowSize);
        for (const Blocks& pass : c.Passes) {
            Captured.clear();
            serviceSession(inProcessLoop(), Slot);
            std::vector<std::string> expected;
            std::string lines;
            for (const uint32_t block : pass) {
                expected.push_back(dataHeader(static_cast<uint16_t>(block)) +
                    content.substr(std::min<size_t>((block - 1) * c.BlockSize, content.size()), c.BlockSize));
                lines += "Sent block #" + std::to_string(block) + " of file w.bin.\n";
            }
            const std::vector<std::string> got = sent();
            EXPECT_EQ(described(got), described(expected));
            EXPECT_TRUE(got == expected) << "the bytes differ";
            EXPECT_EQ(Captured.text(), lines);
        }
        EXPECT_EQ(session().Transfer.AwaitingAck, 1);
        EXPECT_EQ(session().Transfer.LastBlockSent(), c.LastBlockSent);
    }
}

// A refusal after some blocks of the pass (here: the block counter spent
// past 2^32 - 1): those blocks go out first, then the ERROR, and nothing of
// the pass is left for the next session.
TEST_F(WindowedTransferTest, RefusalMidwayComesAfterTheBlocksBeforeIt)
{
    const uint64_t length = 4294967296ull * 8;
    const std::string tail = pattern(16, 5);
    if (const int error = writeSparseFile("huge.bin", length, length - 24, tail))
        GTEST_SKIP() << "the file system refuses a sparse file of " << length << " bytes: " << std::strerror(error);
    openWindowed("huge.bin", 8, 4, 4294967293u);

    serviceSession(inProcessLoop(), Slot);

    EXPECT_EQ(sent(), (std::vector<std::string>{dataHeader(65534) + tail.substr(0, 8),
                          dataHeader(65535) + tail.substr(8, 8), FileNotFound}));
    EXPECT_EQ(Captured.text(),
        "Sent block #4294967294 of file huge.bin.\nSent block #4294967295 of file huge.bin.\nError: File " + Root +
            "huge.bin could not be opened! Request from " + endpoint() + " rejected.\n" + closedLine("huge.bin"));
    EXPECT_EQ(session().Opcode, OpcodeNone);

    writeFile("a.txt", "next");
    openWindowed("a.txt", 512, 4);
    serviceSession(inProcessLoop(), Slot);
    EXPECT_EQ(sent(), std::vector<std::string>{dataHeader(1) + "next"});
}

} // namespace
