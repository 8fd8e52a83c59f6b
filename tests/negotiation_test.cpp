// Option negotiation against the real server over raw UDP on 127.0.0.1: what
// each request with options is answered (exact OACK bytes, or plain DATA 1),
// the OACK's resend and give-up, ACK 0, the negotiated timeout, a client's
// ERROR, refusals before any OACK, the UEFI size probe, and the window rules
// (ACK of an earlier block, copies of the last ACK, silence, the wrap).
#include "support/option_client.h"
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;

namespace {

using Clock = std::chrono::steady_clock;

// The server's log line for a negotiated session, tied to one client by its port. With empty pairs
// it is just the beginning of the line, for counting whatever options were granted.
std::string negotiatedLine(const std::string& name, const RawClient& client, const std::string& pairs)
{
    return "Negotiated options for " + name + " with 127.0.0.1:" + std::to_string(client.port()) + ": " + pairs;
}

// Stops before the value of the transfer mode, so the same text finds the closing line of octet
// and netascii sessions alike. The tests wait for this line before they count others, since it
// marks the end of the session in the log.
std::string closedPrefix(const RawClient& client, const std::string& name)
{
    return "Session closed: RemoteIP=127.0.0.1 RemoteTID=" + std::to_string(client.port()) + " Filename=" + name +
        " TransferMode=";
}

// Larger than every block size granted in the answer table (at most 1468), so DATA 1 is a full
// block in each case and its length shows which size is in force.
constexpr size_t FileSize = 5000;

// ---------------------------------------------------------------------------
// What a request is answered, at the edges of every option.

struct AnswerCase {
    const char* Name;
    std::string Request;
    std::optional<std::string> Oack; // nullopt: plain DATA 1 of 512 bytes
    size_t FirstBlock;               // payload bytes of DATA 1
};

const std::string Size = std::to_string(FileSize);

const std::vector<AnswerCase>& answerCases()
{
    // The table separates two kinds of large value. One that is legal but above the server's limit
    // is lowered and acknowledged: blksize 65464 becomes 1468 and windowsize 17 becomes 16. One
    // outside the legal range, such as blksize 65465 or timeout 256, is dropped as if not sent.
    // When no option is left, the answer is plain DATA 1 rather than an empty OACK. Repeated names
    // are matched without regard to case, and the first one wins.
    static const std::vector<AnswerCase> cases = {
        {"blksize7", request("f", {{"blksize", "7"}}), std::nullopt, 512},
        {"blksize8", request("f", {{"blksize", "8"}}), oack({{"blksize", "8"}}), 8},
        {"blksizeMax", request("f", {{"blksize", "1468"}}), oack({{"blksize", "1468"}}), 1468},
        {"blksize65464", request("f", {{"blksize", "65464"}}), oack({{"blksize", "1468"}}), 1468},
        {"blksize65465", request("f", {{"blksize", "65465"}}), std::nullopt, 512},
        {"blksizeNonNumeric", request("f", {{"blksize", "1e3"}}), std::nullopt, 512},
        {"timeout0", request("f", {{"timeout", "0"}}), std::nullopt, 512},
        {"timeout1", request("f", {{"timeout", "1"}}), oack({{"timeout", "1"}}), 512},
        {"timeout255", request("f", {{"timeout", "255"}}), oack({{"timeout", "255"}}), 512},
        {"timeout256", request("f", {{"timeout", "256"}}), std::nullopt, 512},
        {"windowsize0", request("f", {{"windowsize", "0"}}), std::nullopt, 512},
        {"windowsize1", request("f", {{"windowsize", "1"}}), oack({{"windowsize", "1"}}), 512},
        {"windowsizeMaxPlus1", request("f", {{"windowsize", "17"}}), oack({{"windowsize", "16"}}), 512},
        {"tsize0", request("f", {{"tsize", "0"}}), oack({{"tsize", Size}}), 512},
        {"tsizeEnable", request("f", {{"tsize", "enable"}}), oack({{"tsize", Size}}), 512},
        {"mixedCaseEchoed", request("f", {{"BlkSize", "1024"}, {"TSize", "0"}}),
            oack({{"BlkSize", "1024"}, {"TSize", Size}}), 1024},
        {"duplicatesFirstCounts", request("f", {{"blksize", "1024"}, {"BLKSIZE", "600"}, {"blksize", "8"}}),
            oack({{"blksize", "1024"}}), 1024},
        {"unknownOnly", request("f", {{"multicast", ""}, {"rollover", "0"}}), std::nullopt, 512},
        {"netasciiTsizeLeftOut", request("f", {{"tsize", "0"}}, "netascii"), std::nullopt, 512},
        {"netasciiKeepsBlksize", request("f", {{"tsize", "0"}, {"blksize", "600"}}, "NetAscii"),
            oack({{"blksize", "600"}}), 600},
        {"oddStringAtTheEnd", request("f", {{"blksize", "700"}}, "octet", "tsize\0"s), oack({{"blksize", "700"}}),
            700},
        {"oddStringWithoutZero", request("f", {{"blksize", "700"}}, "octet", "tsize"), oack({{"blksize", "700"}}),
            700},
        // 1050 bytes: past the 1024 bytes the packet buffer holds without
        // Negotiate, within its MaxBlockSize + 4 with it.
        {"requestLongerThan1024", request("f", {{"x", std::string(1000, 'a')}, {"blksize", "600"}}, "octet",
                                      std::string(26, 'z')),
            oack({{"blksize", "600"}}), 600},
    };
    return cases;
}

TEST(NegotiationAnswers, EachRequestGetsItsOackOrPlainData)
{
    TempDir root;
    const std::string content = randomBytes(FileSize, 1);
    root.write("f", content);
    ServerProcess server({.RootDir = root.path(), .VerboseLevel = 1, .ExtraConfig = "Negotiate=1\n"});
    // Every client keeps its port to the end, so that the log lines counted
    // by port belong to one case each.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const AnswerCase& c : answerCases()) {
        SCOPED_TRACE(c.Name);
        RawClient& client = *clients.emplace_back(std::make_unique<RawClient>());
        client.sendTo(server.port(), c.Request);
        auto first = client.receive();
        ASSERT_TRUE(first);
        // With an OACK the first data block is held back until ACK 0. Without one, the first
        // datagram is already DATA 1, so both paths meet at the comparison below.
        if (c.Oack) {
            EXPECT_EQ(*first, *c.Oack);
            client.reply(ack(0));
            first = client.receive();
            ASSERT_TRUE(first);
        }
        EXPECT_EQ(*first, data(1, content.substr(0, c.FirstBlock)));
        // The ERROR ends the session at once, so the closing line comes without waiting for
        // time-outs. The negotiation line is counted only after it, when it must already be in the
        // log if it was written at all.
        client.reply(error(0, "enough"));
        EXPECT_TRUE(server.waitForLineContaining(closedPrefix(client, "f")));
        EXPECT_EQ(server.countLines(negotiatedLine("f", client, ""), true), c.Oack ? 1u : 0u);
    }
}

TEST(NegotiationAnswers, NegotiateZeroIgnoresEveryOption)
{
    TempDir root;
    const std::string content = randomBytes(FileSize, 2);
    root.write("f", content);
    // Runs the same exchange with the key absent and with an explicit 0; both must behave as a
    // server without option support.
    for (const std::string& extra : {""s, "Negotiate=0\n"s}) {
        SCOPED_TRACE(extra);
        ServerProcess server({.RootDir = root.path(), .VerboseLevel = 3, .ExtraConfig = extra});
        RawClient client;
        client.sendTo(server.port(), request("f", {{"tsize", "0"}, {"blksize", "1468"}, {"windowsize", "4"}}));
        const auto first = client.receive();
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, data(1, content.substr(0, 512)));
        // An ERROR is an invalid ACK then, as it always was.
        client.reply(error(8, "no"));
        EXPECT_TRUE(server.waitForLine("Got an invalid ACK for f from 127.0.0.1:" + std::to_string(client.port()) +
            ". This ACK has been ignored."));
        // The session has survived the ERROR: ACK 1 still draws block 2, which starts at byte 512
        // because the requested blksize of 1468 was ignored.
        client.reply(ack(1));
        const auto second = client.receive();
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, data(2, content.substr(512, 512)));
        EXPECT_EQ(server.countLines("Negotiated options", true), 0u);
    }
}

// Blocks of the negotiated size, the last one short, or empty when the size
// is a multiple of the block size.
TEST(NegotiationAnswers, BlockSizeGovernsEveryBlockAndTheEnd)
{
    TempDir root;
    struct Case {
        size_t Size;
        uint32_t BlockSize;
        std::vector<size_t> Lengths;
    };
    // Each size appears once, because the file name is made from it. The lengths follow from the
    // division: 3000 bytes at 1468 leave 64, 70000 at 65464 leave 4536, and 16 at 8 leave nothing,
    // so an empty third block has to follow.
    const std::vector<Case> cases = {
        {0, 1024, {0}},
        {1024, 1024, {1024, 0}},
        {1025, 1024, {1024, 1}},
        {3000, 1468, {1468, 1468, 64}},
        {16, 8, {8, 8, 0}},
        {70000, 65464, {65464, 4536}},
    };
    // MaxBlockSize is raised to the top of the range; with the default of 1468 the last case would
    // be granted a smaller block than it asks for and its OACK would differ.
    ServerProcess server({.RootDir = root.path(), .VerboseLevel = 1,
        .ExtraConfig = "Negotiate=1\nMaxBlockSize=65464\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Size) + " bytes in blocks of " + std::to_string(c.BlockSize));
        const std::string name = "f" + std::to_string(c.Size);
        const std::string content = randomBytes(c.Size, 3);
        root.write(name, content);
        RawClient client;
        client.sendTo(server.port(), request(name, {{"blksize", std::to_string(c.BlockSize)}}));
        // Compares an optional with a string: an empty optional equals no string, so a timeout
        // fails here as well as a wrong answer.
        ASSERT_EQ(client.receive(), oack({{"blksize", std::to_string(c.BlockSize)}}));
        client.reply(ack(0));
        const Fetched fetched = fetchWindows(client, c.BlockSize, 1);
        EXPECT_TRUE(fetched.Complete);
        EXPECT_EQ(fetched.Lengths, c.Lengths);
        // Compared inside EXPECT_TRUE, so a mismatch reports false instead of printing up to 70000
        // random bytes.
        EXPECT_TRUE(fetched.Data == content);
        EXPECT_TRUE(server.waitForLineContaining(closedPrefix(client, name)));
    }
}

// ---------------------------------------------------------------------------
// The OACK's life: resend, give-up, ACK 0, the negotiated timeout.

TEST(NegotiationOack, ResentEveryRetryTimeoutThenGivenUp)
{
    TempDir root;
    root.write("f", randomBytes(FileSize, 4));
    // The granted timeout of 9 s plays no part before ACK 0.
    ServerProcess server({.RootDir = root.path(), .RetryTimeout = 1, .RetryCount = 1, .VerboseLevel = 3,
        .ExtraConfig = "Negotiate=1\n"});
    RawClient client;
    const auto start = Clock::now();
    client.sendTo(server.port(), request("f", {{"timeout", "9"}, {"tsize", "0"}}));
    const std::string expected = oack({{"timeout", "9"}, {"tsize", Size}});
    EXPECT_EQ(client.receive(), expected);
    EXPECT_EQ(client.receive(), expected);
    const auto resent = Clock::now();
    EXPECT_EQ(client.receive(), error(0, "SERVER TIMEOUT. GOOD BYE."));
    // The lower bound leaves 100 ms of slack below the 1 s time-out. The clock started before the
    // request was sent, so the measured time cannot be shorter than the server's wait by much.
    EXPECT_GT(resent - start, 900ms);
    EXPECT_LT(Clock::now() - start, 8s) << "the OACK waited for the negotiated timeout";
    const std::string endpoint = "127.0.0.1:" + std::to_string(client.port());
    ASSERT_TRUE(server.waitForLineContaining(closedPrefix(client, "f")));
    // Negotiation is logged once for the session, while the line for a sent OACK appears for the
    // first send and the resend. No block may have been sent, as ACK 0 never came.
    EXPECT_EQ(server.countLines(negotiatedLine("f", client, "timeout=9 tsize=" + Size)), 1u);
    EXPECT_EQ(server.countLines("Sent options acknowledgement for f."), 2u);
    EXPECT_EQ(server.countLines("Remote client don't seem alive anymore. Aborting the session with " + endpoint + "."),
        1u);
    EXPECT_EQ(server.countLines("Sent block #", true), 0u);
}

TEST(NegotiationOack, AnythingButAck0IsAnInvalidAck)
{
    TempDir root;
    const std::string content = randomBytes(FileSize, 5);
    root.write("f", content);
    // The time-out of 5 s is well above the five quiet checks of 200 ms below. With a short one, a
    // resent OACK would look like an answer to an invalid ACK.
    ServerProcess server(
        {.RootDir = root.path(), .RetryTimeout = 5, .VerboseLevel = 3, .ExtraConfig = "Negotiate=1\n"});
    RawClient client;
    client.sendTo(server.port(), request("f", {{"blksize", "1000"}}));
    ASSERT_EQ(client.receive(), oack({{"blksize", "1000"}}));
    const std::string invalid =
        "Got an invalid ACK for f from 127.0.0.1:" + std::to_string(client.port()) + ". This ACK has been ignored.";
    // Wrong block numbers, an ACK 0 that is one byte too long, one that is a byte too short, and a
    // request sent to the session's port. Each must be logged and leave the session waiting, so
    // that the real ACK 0 still starts the data.
    for (const std::string& datagram : {ack(1), ack(65535), ack(0) + "x", "\0\4\0"s, request("f", {})}) {
        client.reply(datagram);
        EXPECT_FALSE(client.receive(200ms)) << "answered an invalid ACK";
    }
    EXPECT_TRUE(server.waitForLine(invalid));
    EXPECT_EQ(server.countLines(invalid), 5u);
    client.reply(ack(0));
    EXPECT_EQ(client.receive(), data(1, content.substr(0, 1000)));
    EXPECT_TRUE(server.waitForLine("Got a valid ACK for f from 127.0.0.1:" + std::to_string(client.port()) + "."));
}

TEST(NegotiationOack, NegotiatedTimeoutRulesOnceAck0Came)
{
    TempDir root;
    const std::string content = randomBytes(FileSize, 6);
    root.write("f", content);
    // The configured 1 s and the negotiated 3 s are far enough apart to tell which one is used: a
    // resend after 1 s would fail the bound of 2500 ms.
    ServerProcess server({.RootDir = root.path(), .RetryTimeout = 1, .RetryCount = 1, .VerboseLevel = 1,
        .ExtraConfig = "Negotiate=1\n"});
    RawClient client;
    client.sendTo(server.port(), request("f", {{"timeout", "3"}}));
    ASSERT_EQ(client.receive(), oack({{"timeout", "3"}}));
    client.reply(ack(0));
    ASSERT_EQ(client.receive(), data(1, content.substr(0, 512)));
    const auto sent = Clock::now();
    // Waits 5 s instead of the default 3 s, which would end at about the moment the resend is due.
    ASSERT_EQ(client.receive(5s), data(1, content.substr(0, 512)));
    EXPECT_GT(Clock::now() - sent, 2500ms) << "resent before the negotiated 3 s";
}

// ---------------------------------------------------------------------------
// A client's ERROR, and refusals that come before any OACK.

TEST(NegotiationErrors, ClientErrorEndsTheSessionAtOnceAndSilently)
{
    TempDir root;
    root.write("f", randomBytes(FileSize, 7));
    ServerProcess server({.RootDir = root.path(), .VerboseLevel = 1, .ExtraConfig = "Negotiate=1\n"});
    struct Case {
        const char* Name;
        Pairs Options;
        bool AfterData; // the ERROR comes after DATA 1 instead of after the OACK
        std::string Error;
        std::string Logged;
    };
    const std::vector<Case> cases = {
        {"after the OACK", {{"tsize", "0"}}, false, error(8, "User aborted the transfer"),
            "8: User aborted the transfer"},
        {"mid-transfer without options", {}, true, error(3, "Disk full"), "3: Disk full"},
        {"code above 255 and no text", {}, true, error(65535, ""), "65535: "},
        {"text without its zero byte", {{"blksize", "600"}}, true, "\0\5\0\1cut"s, "1: cut"},
        {"control bytes escaped", {}, false, error(0, "a\nb"), "0: a\\x0Ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RawClient client;
        client.sendTo(server.port(), request("f", c.Options));
        ASSERT_TRUE(client.receive());
        // A request without options has drawn DATA 1 as its first answer, so there is nothing to
        // acknowledge. Only a case with options still has the OACK in hand here and needs ACK 0 to
        // reach the data.
        if (c.AfterData && !c.Options.empty()) {
            client.reply(ack(0));
            ASSERT_TRUE(client.receive());
        }
        client.reply(c.Error);
        const std::string ended =
            "The client 127.0.0.1:" + std::to_string(client.port()) + " ended the session with ERROR " + c.Logged;
        ASSERT_TRUE(server.waitForLine(ended));
        ASSERT_TRUE(server.waitForLineContaining(closedPrefix(client, "f")));
        const auto lines = server.lines();
        const auto at = std::find(lines.begin(), lines.end(), ended);
        // Both checks must stand before the next line is read: if the ERROR line were missing, or
        // the last one, at + 1 would not point to a line.
        ASSERT_NE(at, lines.end());
        ASSERT_NE(at + 1, lines.end());
        // rfind with position 0 can match only at the very start, so 0 means that the next line
        // begins with the summary and no other line came between.
        EXPECT_EQ((at + 1)->rfind(closedPrefix(client, "f"), 0), 0u) << "the summary follows at once";
        // The harness runs with a RetryTimeout of 1 s unless told otherwise, so 1500 ms covers one
        // time-out: a session still alive would have resent its packet by then.
        EXPECT_FALSE(client.receive(1500ms)) << "something was sent after the client's ERROR";
    }
}

// A size probe ended with ERROR 8, and the same request at once from the
// same port: the session the ERROR ended is serviced before the request is
// judged, so the request is a new session, not a duplicate.
TEST(NegotiationErrors, RequestRightAfterTheClientsErrorIsANewSession)
{
    TempDir root;
    const std::string content = randomBytes(FileSize, 8);
    root.write("f", content);
    ServerProcess server({.RootDir = root.path(), .VerboseLevel = 1, .ExtraConfig = "Negotiate=1\n"});
    RawClient client;
    const std::string probe = request("f", {{"tsize", "0"}});
    const std::string expected = oack({{"tsize", std::to_string(content.size())}});
    client.sendTo(server.port(), probe);
    // The ERROR and the next request go out back to back, with no wait for the log in between; a
    // pause would give the server time to close the old session first and the order under test
    // would not matter. The last round sends no new request, so one probe before the loop and 19
    // inside it make 20 sessions.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        ASSERT_EQ(client.receive(), expected);
        client.reply(error(8, "User aborted the transfer"));
        if (round < 19)
            client.sendTo(server.port(), probe);
    }
    const std::string ended = "The client 127.0.0.1:" + std::to_string(client.port()) +
        " ended the session with ERROR 8: User aborted the transfer";
    for (int round = 0; round < 20; ++round)
        ASSERT_TRUE(server.waitForLine(ended)) << "round " << round + 1 << "\n" << server.output();
    EXPECT_EQ(server.countLines("Got a duplicated request", true), 0u);
    EXPECT_EQ(server.countLines(negotiatedLine("f", client, "tsize=" + std::to_string(content.size()))), 20u);
}

TEST(NegotiationErrors, RefusalsComeBeforeAnyOack)
{
    TempDir root;
    root.write("f", randomBytes(FileSize, 8));
    std::filesystem::create_directory(root.file("sub"));
    ServerProcess server({.RootDir = root.path(), .VerboseLevel = 1, .ExtraConfig = "Negotiate=1\n"});
    struct Case {
        std::string Name;
        std::string Mode;
        std::string Error;
    };
    // A directory is refused in the same words as a missing file. Each request carries valid
    // options, so an OACK sent before the checks of name, file and mode would show up as the first
    // answer.
    const std::vector<Case> cases = {
        {"missing", "octet", error(1, "FILE NOT FOUND")},
        {"sub", "octet", error(1, "FILE NOT FOUND")},
        {"../f", "octet", error(0, "ILLEGAL FILENAME")},
        {"f", "mail", error(0, "UNSUPPORTED TRANSFER MODE")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name + " " + c.Mode);
        RawClient client;
        client.sendTo(server.port(), request(c.Name, {{"tsize", "0"}, {"blksize", "1468"}}, c.Mode));
        EXPECT_EQ(client.receive(), c.Error);
        EXPECT_FALSE(client.receive(300ms));
    }
    // One server handles all the cases, so a single count at the end covers every refusal.
    EXPECT_EQ(server.countLines("Negotiated options", true), 0u);
}

// ---------------------------------------------------------------------------
// UEFI firmware probes the size, ends that transfer with ERROR 8, and asks
// again from a new port.

TEST(NegotiationUefi, SizeProbeThenWindowedTransfer)
{
    TempDir root;
    // 200 full blocks and one of 99 bytes, 293699 bytes in all. With windows of 4 that makes 50
    // full windows and a last one that holds only block 201.
    const size_t size = 200 * 1468 + 99;
    const std::string content = randomBytes(size, 9);
    root.write("bootx64.efi", content);
    ServerProcess server({.RootDir = root.path(), .VerboseLevel = 1, .ExtraConfig = "Negotiate=1\n"});
    {
        RawClient probe;
        probe.sendTo(server.port(), request("bootx64.efi", {{"tsize", "0"}, {"blksize", "1468"}, {"windowsize", "4"}}));
        ASSERT_EQ(probe.receive(),
            oack({{"tsize", std::to_string(size)}, {"blksize", "1468"}, {"windowsize", "4"}}));
        probe.reply(error(8, "User aborted the transfer"));
        ASSERT_TRUE(server.waitForLine("The client 127.0.0.1:" + std::to_string(probe.port()) +
            " ended the session with ERROR 8: User aborted the transfer"));
        ASSERT_TRUE(server.waitForLineContaining(closedPrefix(probe, "bootx64.efi")));
        EXPECT_FALSE(probe.receive(1500ms));
    }
    RawClient boot;
    boot.sendTo(server.port(), request("bootx64.efi", {{"blksize", "1468"}, {"windowsize", "4"}}));
    ASSERT_EQ(boot.receive(), oack({{"blksize", "1468"}, {"windowsize", "4"}}));
    boot.reply(ack(0));
    const Fetched fetched = fetchWindows(boot, 1468, 4);
    EXPECT_TRUE(fetched.Complete);
    EXPECT_TRUE(fetched.Data == content) << fetched.Data.size() << " bytes";
    EXPECT_TRUE(server.waitForLineContaining(closedPrefix(boot, "bootx64.efi")));
    // Counted by the second client's port. The pairs show that this session has only the options
    // of its own request and nothing of the probe's tsize.
    EXPECT_EQ(server.countLines(negotiatedLine("bootx64.efi", boot, "blksize=1468 windowsize=4")), 1u);
}

// ---------------------------------------------------------------------------
// Windows, step by step. Each case starts a session with windowsize 4 and
// blocks of 8 bytes over a file of 40 blocks and a short one.

class Windows : public testing::Test {
protected:
    // Only writes the file: 323 bytes, which are 40 blocks of 8 and block 41 with 3 bytes. The
    // server is left to start(), because the tests differ in their retry settings, and one of them
    // replaces the file first.
    void SetUp() override
    {
        Content = randomBytes(40 * 8 + 3, 10);
        Root.write("w", Content);
    }

    // The client asks for a window of 8 and is held to 4 by MaxWindowSize. ACK 0 is sent before
    // returning, so the first window is already on its way and each test begins by reading it. The
    // default time-out of 2 s stays clear of the 300 ms of quiet that end window().
    void start(int retryCount = 4, int retryTimeout = 2)
    {
        Server.emplace(ServerOptions{.RootDir = Root.path(), .RetryTimeout = retryTimeout, .RetryCount = retryCount,
            .VerboseLevel = 3, .ExtraConfig = "Negotiate=1\nMaxWindowSize=4\n"});
        Client.sendTo(Server->port(), request("w", {{"blksize", "8"}, {"windowsize", "8"}}));
        ASSERT_EQ(Client.receive(), oack({{"blksize", "8"}, {"windowsize", "4"}}));
        Client.reply(ack(0));
    }

    // The DATA blocks that come until the line is quiet for a while.
    std::vector<uint16_t> window() { return blocksUntilQuiet(Client, 300ms); }

    // Stops the server while the datagrams go into its socket, so that they
    // all wait there when it goes on.
    // The signal is delivered after kill returns: the datagrams are sent
    // once every thread of the server has stopped, so that none is taken
    // before the last is in.
    void waitUntilStopped()
    {
        const std::filesystem::path tasks = "/proc/" + std::to_string(Server->pid()) + "/task";
        for (int tries = 0; tries < 1000; ++tries) {
            bool stopped = true;
            std::error_code error;
            for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
                std::ifstream stat(task.path() / "stat");
                std::string line;
                std::getline(stat, line);
                const size_t close = line.rfind(") ");
                if (close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'T' &&
                    line[close + 2] != 't')
                    stopped = false;
            }
            if (stopped)
                return;
            usleep(1000);
        }
    }

    void sendAllAtOnce(const std::vector<std::string>& datagrams)
    {
        Server->signal(SIGSTOP);
        waitUntilStopped();
        for (const std::string& datagram : datagrams)
            Client.reply(datagram);
        usleep(20000);
        Server->signal(SIGCONT);
    }

    // Counts over the whole log of the server, so the numbers the tests expect are running totals,
    // not the count since the last step.
    size_t invalidAcks()
    {
        return Server->countLines(
            "Got an invalid ACK for w from 127.0.0.1:" + std::to_string(Client.port()) + ". This ACK has been ignored.");
    }

    // Members are destroyed in reverse order, so the server is gone before the directory it
    // serves. GoogleTest builds a new fixture for each test, and no server, port or log is shared
    // between them.
    TempDir Root;
    std::string Content;
    std::optional<ServerProcess> Server;
    RawClient Client;
};

using Blocks = std::vector<uint16_t>;

TEST_F(Windows, EachWindowWaitsForTheAckOfItsLastBlock)
{
    start();
    EXPECT_EQ(window(), (Blocks{1, 2, 3, 4}));
    Client.reply(ack(4));
    EXPECT_EQ(window(), (Blocks{5, 6, 7, 8}));
    Client.reply(ack(8));
    EXPECT_EQ(window(), (Blocks{9, 10, 11, 12}));
}

TEST_F(Windows, AckOfAnEarlierBlockResumesAfterIt)
{
    start();
    EXPECT_EQ(window(), (Blocks{1, 2, 3, 4}));
    // ACK 2 says that blocks 1 and 2 arrived in order. The window moves to 3 to 6, which sends 3
    // and 4 a second time.
    Client.reply(ack(2));
    EXPECT_EQ(window(), (Blocks{3, 4, 5, 6}));
    Client.reply(ack(6));
    EXPECT_EQ(window(), (Blocks{7, 8, 9, 10}));
}

TEST_F(Windows, CopiesOfTheLastAckResendOncePerAcknowledgedBlock)
{
    start();
    EXPECT_EQ(window(), (Blocks{1, 2, 3, 4}));
    Client.reply(ack(4));
    EXPECT_EQ(window(), (Blocks{5, 6, 7, 8}));
    // Three copies at once (block 5 lost, 6 to 8 each answered): one resend.
    sendAllAtOnce({ack(4), ack(4), ack(4)});
    EXPECT_EQ(window(), (Blocks{5, 6, 7, 8}));
    // All three copies are logged as invalid, including the one that caused the resend.
    EXPECT_EQ(invalidAcks(), 3u);
    // Until an ACK moves the window, later copies do nothing.
    Client.reply(ack(4));
    EXPECT_EQ(window(), Blocks{});
    EXPECT_EQ(invalidAcks(), 4u);
    Client.reply(ack(8));
    EXPECT_EQ(window(), (Blocks{9, 10, 11, 12}));
    // The ACK that moved it lets the next copy act again.
    Client.reply(ack(8));
    EXPECT_EQ(window(), (Blocks{9, 10, 11, 12}));
}

// The window's first block is out, the rest not yet, when the copy is read:
// it acts all the same.
TEST_F(Windows, CopyWhileTheWindowGoesOutActs)
{
    start();
    EXPECT_EQ(window(), (Blocks{1, 2, 3, 4}));
    // The first ACK moves the window and sends block 5. The second is now a copy of the last ACK
    // and starts the window again from 5, hence 5 twice and then 6, 7 and 8.
    sendAllAtOnce({ack(4), ack(4)});
    EXPECT_EQ(window(), (Blocks{5, 5, 6, 7, 8}));
    EXPECT_EQ(invalidAcks(), 1u);
}

TEST_F(Windows, OlderAndFutureAcksResendNothing)
{
    start();
    EXPECT_EQ(window(), (Blocks{1, 2, 3, 4}));
    Client.reply(ack(4));
    EXPECT_EQ(window(), (Blocks{5, 6, 7, 8}));
    // Blocks before the last acknowledged one, blocks not sent yet, and an ACK 8 with a byte too
    // many. ACK 4 is left out on purpose, as a copy of the last ACK would resend the window.
    sendAllAtOnce({ack(3), ack(1), ack(9), ack(40), ack(65535), ack(8) + "x"});
    EXPECT_EQ(window(), Blocks{});
    EXPECT_EQ(invalidAcks(), 6u);
    Client.reply(ack(8));
    EXPECT_EQ(window(), (Blocks{9, 10, 11, 12}));
}

// The client has blocks that were sent before the window went back: its ACK
// of them moves the window past the resent ones.
TEST_F(Windows, AckPastTheResentBlocksMovesTheWindowOn)
{
    start();
    EXPECT_EQ(window(), (Blocks{1, 2, 3, 4}));
    Client.reply(ack(4));
    EXPECT_EQ(window(), (Blocks{5, 6, 7, 8}));
    // The copy sends the window again from 5; ACK 8 comes while it goes out.
    sendAllAtOnce({ack(4), ack(8)});
    // Block 5 is the start of the resend. ACK 8 is accepted although the window has gone back to
    // 5, since 8 was sent earlier, and the next block is 9 instead of 6.
    EXPECT_EQ(window(), (Blocks{5, 9, 10, 11, 12}));
}

TEST_F(Windows, AckOfTheShortBlockSentBeforeTheWindowWentBackEndsTheTransfer)
{
    // Two blocks more than the fixture's file, so the last window holds 41, 42 and the short 43.
    // It must be written before start(), whose request opens it.
    Content = randomBytes(42 * 8 + 3, 12);
    Root.write("w", Content);
    start();
    for (uint32_t last = 4; last <= 40; last += 4) {
        ASSERT_EQ(window().size(), 4u);
        Client.reply(ack(last));
    }
    EXPECT_EQ(window(), (Blocks{41, 42, 43}));
    sendAllAtOnce({ack(40), ack(43)});
    // The copy of ACK 40 resends 41. ACK 43 then covers the short block sent before, so 42 and 43
    // are not sent again and the session closes.
    EXPECT_EQ(window(), Blocks{41});
    EXPECT_TRUE(Server->waitForLineContaining(closedPrefix(Client, "w")));
}

// After the one resend a copy may cause, copies are ignored like any other
// datagram: the time-out resends and gives up as if they never came.
TEST_F(Windows, CopiesAloneCannotKeepASessionAlive)
{
    // Two retries of 1 s. No window has been acknowledged, so ACK 0 is the last ACK and its copies
    // are what the loop sends, one every 100 ms. If each copy restarted the timer, no time-out
    // would ever come.
    start(2, 1);
    EXPECT_EQ(window(), (Blocks{1, 2, 3, 4}));
    size_t blocks = 4;
    std::optional<std::string> last;
    const auto until = Clock::now() + 10s;
    auto nextCopy = Clock::now();
    while (Clock::now() < until) {
        if (Clock::now() >= nextCopy) {
            Client.reply(ack(0));
            nextCopy += 100ms;
        }
        // The short wait returns to the loop often enough to keep up the rhythm of the copies. The
        // loop ends at the first datagram that is not DATA, which has to be the give-up ERROR; if
        // the 10 s run out first, the check below fails.
        last = Client.receive(20ms);
        if (last && isData(*last))
            ++blocks;
        else if (last)
            break;
    }
    EXPECT_EQ(last, error(0, "SERVER TIMEOUT. GOOD BYE."));
    // 16 blocks: 4 from the first send, 4 from the single resend a copy may cause, and 4 for each
    // of the two time-outs. A second resend by a copy would add to the count.
    EXPECT_EQ(blocks, 4u + 4u + 2 * 4u) << "the first send, the copy's resend and RetryCount time-outs";
}

TEST_F(Windows, SilenceResendsFromTheLastAckThenGivesUp)
{
    start(1, 1);
    EXPECT_EQ(window(), (Blocks{1, 2, 3, 4}));
    Client.reply(ack(3));
    const auto sent = Clock::now();
    EXPECT_EQ(window(), (Blocks{4, 5, 6, 7}));
    Blocks resent;
    // Reads exactly four datagrams rather than calling window(), whose 300 ms of quiet would be
    // over before the resend arrives after 1 s.
    for (int i = 0; i < 4; ++i) {
        const auto datagram = Client.receive(3s);
        ASSERT_TRUE(datagram && isData(*datagram));
        resent.push_back(wireBlock(*datagram));
    }
    EXPECT_EQ(resent, (Blocks{4, 5, 6, 7}));
    EXPECT_GT(Clock::now() - sent, 900ms);
    EXPECT_EQ(Client.receive(3s), error(0, "SERVER TIMEOUT. GOOD BYE."));
    EXPECT_TRUE(Server->waitForLine(
        "Remote client don't seem alive anymore. Aborting the session with 127.0.0.1:" +
        std::to_string(Client.port()) + "."));
}

TEST_F(Windows, ShortBlockEndsTheLastWindowAndItsAckTheTransfer)
{
    start();
    std::string received;
    // Ten windows, acknowledged at 4, 8 and so on to 40. Each window is read to its end before its
    // ACK, so the ACK always names a block that was sent.
    for (uint32_t last = 4; last <= 40; last += 4) {
        const Blocks blocks = window();
        ASSERT_EQ(blocks.size(), 4u);
        Client.reply(ack(last));
    }
    EXPECT_EQ(window(), Blocks{41});
    Client.reply(ack(41));
    EXPECT_TRUE(Server->waitForLineContaining(closedPrefix(Client, "w")));
    EXPECT_EQ(Server->countLines("Got a valid ACK for w from", true), 12u); // ACK 0 and eleven windows
}

// A client that ACKs every block that comes out of order, as some boot
// clients do: block 3 of the first window of 16 was lost, and 14 copies of
// ACK 2 come a millisecond apart. The first moves the window, the second
// resends it, the other twelve do nothing; then the transfer goes on.
TEST(NegotiationCopies, FourteenCopiesOfOneAckDrawOneResentWindow)
{
    TempDir root;
    const std::string content = randomBytes(100 * 512 + 9, 13);
    root.write("f", content);
    ServerProcess server({.RootDir = root.path(), .VerboseLevel = 1, .ExtraConfig = "Negotiate=1\n"});
    RawClient client;
    client.sendTo(server.port(), request("f", {{"blksize", "512"}, {"windowsize", "16"}}));
    ASSERT_EQ(client.receive(), oack({{"blksize", "512"}, {"windowsize", "16"}}));
    client.reply(ack(0));
    std::map<uint16_t, std::string> received;
    const auto take = [&](std::chrono::milliseconds quiet) {
        std::vector<uint16_t> blocks;
        while (const auto datagram = client.receive(quiet)) {
            if (!isData(*datagram))
                continue;
            blocks.push_back(wireBlock(*datagram));
            received.emplace(wireBlock(*datagram), datagram->substr(4));
        }
        return blocks;
    };
    ASSERT_EQ(take(300ms).size(), 16u);
    received.erase(3);
    for (int copy = 0; copy < 14; ++copy) {
        client.reply(ack(2));
        usleep(1000);
    }
    // The window that ACK 2 moves goes out while no datagram waits: a slow
    // server may have sent only its first blocks when the second copy comes.
    // Then the second copy resends it whole, and no copy after that sends
    // anything: blocks 3 to k twice, k+1 to 18 once.
    std::vector<uint16_t> after = take(300ms);
    std::map<uint16_t, int> times;
    for (const uint16_t block : after)
        ++times[block];
    uint16_t sentTwice = 2;
    while (sentTwice < 18 && times[static_cast<uint16_t>(sentTwice + 1)] == 2)
        ++sentTwice;
    std::vector<uint16_t> expected;
    for (uint16_t block = 3; block <= 18; ++block)
        expected.insert(expected.end(), block <= sentTwice ? 2 : 1, block);
    std::sort(after.begin(), after.end());
    EXPECT_GE(sentTwice, 3) << "the window after ACK 2 was not sent before its resend";
    EXPECT_EQ(after, expected) << "the window after ACK 2 and one resend of it";
    // The rest, window by window, to the short block.
    uint16_t acknowledged = 18;
    while (received.size() < 101) {
        client.reply(ack(acknowledged));
        const std::vector<uint16_t> blocks = take(300ms);
        ASSERT_FALSE(blocks.empty()) << "nothing after ACK " << acknowledged;
        acknowledged = *std::max_element(blocks.begin(), blocks.end());
    }
    client.reply(ack(101));
    std::string fetched;
    for (const auto& [block, payload] : received)
        fetched += payload;
    EXPECT_TRUE(fetched == content) << fetched.size() << " of " << content.size() << " bytes";
    EXPECT_TRUE(server.waitForLineContaining(closedPrefix(client, "f")));
}

// Blocks of 8 bytes: more than 65536 of them, so that windows straddle the
// wrap of the block number from 65535 to 0.
TEST(NegotiationWrap, WindowsAcrossTheWrapByteExact)
{
    TempDir root;
    // 65536 full blocks, 16 more and one of 5 bytes: 65553 blocks in all. 9362 windows of 7 end at
    // block 65534, so the next one runs from 65535 to 65541, with the numbers 65535, 0, 1, 2, 3, 4
    // and 5 on the wire.
    const size_t size = 65536 * 8 + 16 * 8 + 5;
    const std::string content = randomBytes(size, 11);
    root.write("big", content);
    ServerProcess server({.RootDir = root.path(), .VerboseLevel = 1,
        .ExtraConfig = "Negotiate=1\nMaxWindowSize=7\n"});
    RawClient client;
    client.sendTo(server.port(), request("big", {{"blksize", "8"}, {"windowsize", "7"}}));
    ASSERT_EQ(client.receive(), oack({{"blksize", "8"}, {"windowsize", "7"}}));
    client.reply(ack(0));
    const Fetched fetched = fetchWindows(client, 8, 7);
    EXPECT_TRUE(fetched.Complete);
    // fetchWindows accepts blocks only in order, so this count together with the equal content
    // shows that none was skipped or taken twice at the wrap.
    EXPECT_EQ(fetched.Lengths.size(), 65536u + 17u);
    EXPECT_TRUE(fetched.Data == content) << fetched.Data.size() << " bytes";
    EXPECT_TRUE(server.waitForLineContaining(closedPrefix(client, "big")));
}

// ---------------------------------------------------------------------------
// The start-up report of the real binary with the new keys.

TEST(NegotiationSettings, ReportAndFallbackLinesOfTheRealServer)
{
    struct Case {
        const char* Name;
        std::string Extra;
        std::vector<std::string> Notices;
        std::vector<std::string> Report;
    };
    // Keys that are absent or empty leave no line in the report, while a rejected value is
    // reported with its fallback. The notices come in a fixed order, whatever the order of the
    // keys in the file. Number parsing stops at the first character that does not fit, so 1abc is
    // 1, and &H marks hexadecimal: 2000 is 2 * 4096 = 8192.
    const std::vector<Case> cases = {
        {"absent", "", {}, {}},
        {"empty values count as absent", "Negotiate=\nMaxBlockSize=\nMaxWindowSize=\n", {}, {}},
        {"given", "Negotiate=1\nMaxBlockSize=8192\nMaxWindowSize=64\n", {},
            {"Negotiate: 1", "MaxBlockSize: 8192", "MaxWindowSize: 64"}},
        {"no number and out of range", "MaxWindowSize=0\nNegotiate=yes\nMaxBlockSize=65465\n",
            {"Invalid Negotiate detected -> fallbacking to \"0\"",
                "Invalid MaxBlockSize detected -> fallbacking to \"1468\"",
                "Invalid MaxWindowSize detected -> fallbacking to \"16\""},
            {"Negotiate: 0", "MaxBlockSize: 1468", "MaxWindowSize: 16"}},
        {"number rules of the other keys", "Negotiate=1abc\nMaxBlockSize=&H2000\n", {},
            {"Negotiate: 1", "MaxBlockSize: 8192"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir root;
        ServerProcess server({.RootDir = root.path(), .VerboseLevel = 1, .ExtraConfig = c.Extra});
        const auto lines = server.lines();
        // The whole output is compared in order, so a line too many fails as much as a missing
        // one: first the notices, then the fixed part of the report, then the new keys.
        std::vector<std::string> expected = c.Notices;
        expected.push_back("The Tuskeld TFTP service is running...");
        expected.push_back("The Tuskeld TFTP server uses a configuration file located at " + server.configPath());
        expected.push_back("Current configuration (as loaded now):");
        expected.push_back("RootDir: " + root.path() + "/");
        expected.push_back("SrvPort: " + std::to_string(server.port()));
        expected.push_back("MaxConn: 128");
        // This value and the RetryCount below come from the harness, as no case sets them; other
        // tests in this file count on the 1 s when they wait 1500 ms for silence.
        expected.push_back("RetryTimeout: 1");
        expected.push_back("RetryCount: 4");
        expected.push_back("VerboseLevel: 1");
        expected.insert(expected.end(), c.Report.begin(), c.Report.end());
        // Over several loops the report ends with the Workers line.
        if (testServiceLoops() > 1)
            expected.push_back("Workers: " + std::to_string(testServiceLoops()));
        expected.push_back("-------------------------");
        EXPECT_EQ(lines, expected);
    }
}

} // namespace
