// The server binary from start to exit: the command line, the start-up lines,
// configuration files as the binary reads them, the bind failure, verbosity,
// how client bytes appear in the log, signals, standard input without a
// terminal, and odd datagram sizes on the server port.
#include "support/run_program.h"
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Closes the start-up report. Tests wait for this line before they send requests, and
// linesAfterReport splits the log at it, so its text must match the server's exactly or every such
// wait fails.
const std::string ReportEnd = "-------------------------";
const std::string Running = "The Tuskeld TFTP service is running...";

// Compared with the output byte for byte. joinLines gives each element a line feed, so the last,
// empty element stands for a blank line at the end of the text.
const std::vector<std::string> HelpLines = {
    "Tuskeld TFTP server v0.90",
    "",
    "Tuskeld is a simple TFTP server for Linux. It's a simple - thus robust and",
    "reliable - implementation of the RFC1350. It only allows read-only operations.",
    "Unlike some other TFTP servers, Tuskeld is not subject to the 16/32 MB limit",
    "on served files.",
    "This server requires the SDL_net library.",
    "",
    "Usage: tuskeld [ConfigFile]",
    "",
    "If called with the ConfigFile parameter, Tuskeld will use ConfigFile as it's",
    "configuration file. Otherwise, it will use the file /etc/tuskeld.conf (and",
    "fallback to a default configuration if this file cannot be found).",
    "",
};

// The values as the server prints them, after fallbacks and normalising: RootDir carries its
// closing slash. The tests fill it by position, and the five neighbouring ints would compile just
// as well in a wrong order, so keep the field order in step with the brace lists.
struct Report {
    std::string RootDir;
    int SrvPort;
    int MaxConn;
    int RetryTimeout;
    int RetryCount;
    int VerboseLevel;
};

// Builds the whole expected log from the first line on: fallback notices come before the running
// line, and ReportEnd is last. A test with more settings to show inserts them just before that
// last element.
std::vector<std::string> startupLines(
    const std::vector<std::string>& notices, const std::string& configPath, const Report& report)
{
    std::vector<std::string> lines = notices;
    lines.push_back(Running);
    lines.push_back("The Tuskeld TFTP server uses a configuration file located at " + configPath);
    lines.push_back("Current configuration (as loaded now):");
    lines.push_back("RootDir: " + report.RootDir);
    lines.push_back("SrvPort: " + std::to_string(report.SrvPort));
    lines.push_back("MaxConn: " + std::to_string(report.MaxConn));
    lines.push_back("RetryTimeout: " + std::to_string(report.RetryTimeout));
    lines.push_back("RetryCount: " + std::to_string(report.RetryCount));
    lines.push_back("VerboseLevel: " + std::to_string(report.VerboseLevel));
    lines.push_back(ReportEnd);
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// The search resumes behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. The text to find must not be empty, since an empty string is found at every
// position and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Takes the raw wait status, not an exit code: on Linux a server that exits with 5 gives status
// 1280 (5 * 256). WIFEXITED is asked first because WEXITSTATUS means nothing for a process ended
// by a signal. Each failure carries its reason into the test output.
testing::AssertionResult exitedWith(const std::optional<int>& status, int code)
{
    if (!status)
        return testing::AssertionFailure() << "still running";
    if (!WIFEXITED(*status))
        return testing::AssertionFailure() << "wait status " << *status;
    if (WEXITSTATUS(*status) != code)
        return testing::AssertionFailure() << "exit code " << WEXITSTATUS(*status);
    return testing::AssertionSuccess();
}

// The log after the start-up report, with the session durations (which
// depend on timing) replaced by <d>.
std::vector<std::string> linesAfterReport(ServerProcess& server)
{
    // Demands exactly two decimals at the end of the line. A duration in another form is left as
    // it is and then fails the comparison with closedLine.
    static const std::regex duration(R"(Duration=[0-9]+\.[0-9]{2}s$)");
    const std::vector<std::string> all = server.lines();
    std::vector<std::string> result;
    bool afterReport = false;
    for (const std::string& line : all) {
        if (afterReport)
            result.push_back(std::regex_replace(line, duration, "Duration=<d>s"));
        // Set after the line has been handled, so the end marker itself stays out of the result
        // and the first line kept is the one behind it.
        afterReport = afterReport || line == ReportEnd;
    }
    return result;
}

// Name and mode are given as the log shows them, with control bytes already escaped. The tail has
// to bring its own leading space.
std::string sessionLine(const char* event, uint16_t clientPort, const std::string& name, const std::string& mode,
    const std::string& tail)
{
    return std::string(event) + ": RemoteIP=127.0.0.1 RemoteTID=" + std::to_string(clientPort) + " Filename=" + name +
        " TransferMode=" + mode + tail;
}

// The count of active sessions is fixed at 1, so this matches only when no other session is open.
// Tests that reuse a server therefore wait for one session to close before they start the next.
std::string createdLine(uint16_t clientPort, const std::string& name, const std::string& mode = "octet")
{
    return sessionLine("Create new session", clientPort, name, mode, " NumberOfActiveSessions=1");
}

// The <d> is what linesAfterReport puts in place of the measured time, so this line can be
// compared with that function's result but not with the raw log.
std::string closedLine(uint16_t clientPort, const std::string& name, const std::string& mode = "octet")
{
    return sessionLine("Session closed", clientPort, name, mode, " Duration=<d>s");
}

// The space after the port ends the number: without it, waiting for port 4000 would also accept a
// line about port 40001.
bool waitForClose(ServerProcess& server, uint16_t clientPort)
{
    return server.waitForLineContaining(
        "Session closed: RemoteIP=127.0.0.1 RemoteTID=" + std::to_string(clientPort) + " ");
}

// With no reply the result is nullopt, which equals no pair, so an EXPECT_EQ against the wanted
// code and text fails plainly instead of reading a missing datagram.
std::optional<std::pair<uint16_t, std::string>> errorReply(TftpClient& client)
{
    const auto reply = client.receive();
    if (!reply)
        return std::nullopt;
    return parseError(reply->Bytes);
}

// Sets all six basic keys to valid values, so start-up prints no fallback notice. The report then
// shows 5, 2, 3 and 1 for the last four, numbers that callers repeat in their expected Report.
std::string validConfig(uint16_t port, const std::string& rootDir)
{
    return "RootDir=" + rootDir + "\nSrvPort=" + std::to_string(port) +
        "\nMaxConn=5\nRetryTimeout=2\nRetryCount=3\nVerboseLevel=1\n";
}

} // namespace

TEST(lifecycleCommandLine, HyphenFirstArgumentPrintsOnlyTheHelpText)
{
    TempDir dir;
    // A working configuration on a free port: if the argument behind the hyphen were used after
    // all, the server would start and keep running, and the wait for its exit would show it.
    const std::string config = dir.write("tuskeld.conf", validConfig(freeUdpPort(), dir.path()));
    const std::vector<std::vector<std::string>> cases = {
        {"-"}, {"-h"}, {"--help"}, {"-anything"}, {"-h", config}, {"-", "-h"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        ServerProcess server(arguments);
        EXPECT_TRUE(exitedWith(server.waitForExit(), 6));
        EXPECT_EQ(server.output(), joinLines(HelpLines));
    }
}

TEST(lifecycleCommandLine, ArgumentsAfterTheConfigPathAreIgnored)
{
    TempDir dir;
    const uint16_t port = freeUdpPort();
    const std::string config = dir.write("tuskeld.conf", validConfig(port, dir.path()));
    ServerProcess server({config, "-h"});
    ASSERT_TRUE(server.waitForLine(ReportEnd));
    // The directory was configured without a closing slash and is reported with one. The full
    // comparison also proves that the second argument printed no help text.
    EXPECT_EQ(server.lines(), startupLines({}, config, {dir.path() + "/", port, 5, 2, 3, 1}));
    TftpClient client;
    client.sendTo(port, TftpClient::readRequest("tuskeld-test-no-such-file"));
    // The answer shows that the server is really bound to the port it reported. Code 1 is TFTP's
    // "file not found".
    EXPECT_EQ(errorReply(client), std::make_pair(uint16_t{1}, std::string("FILE NOT FOUND")));
}

// Each file is written as given; @PORT@, @HEXPORT@ and @ROOT@ stand for a free
// port in decimal and hexadecimal and a temporary directory.
TEST(lifecycleStartup, ConfigFilesGiveTheseLinesAndBindTheShownPort)
{
    // Notices use other names than the keys do: MaxConn is reported as MaxSessions, RetryTimeout
    // as PacketRetryTime and RetryCount as PacketRetryCount.
    struct Case {
        const char* Name;
        std::string File;
        std::vector<std::string> Notices;
        Report Expected; // its SrvPort is replaced by the free port
    };
    // In the first case &H10 is 16 and 1d1 is 10, while RetryTimeout skips its empty line, takes 7
    // and ignores the later 9. In the third, halves go to the even neighbour: 2.5 becomes 2 and
    // 3.5 becomes 4. In the fourth, VerboseLevel falls back to 0, where the other fallbacks still
    // happen (0 becomes 128, 1801 becomes 1, 256 becomes 4) but go unreported; the last case shows
    // such notices at level 1.
    const std::vector<Case> cases = {
        {"keys in any case, comments, CRLF, byte-order marks, first non-empty value",
            "\xEF\xBB\xBF# test configuration\r\n"
            "rootdir=@ROOT@\r\n"
            "#SrvPort=1\r\n"
            "   # MaxConn=2\r\n"
            "\r\n"
            "\xEF\xBB\xBFSRVPORT = @PORT@\r\n"
            "MaxConn=&H10\r\n"
            "retrytimeout=\r\n"
            "RetryTimeout=  7  \r\n"
            "RETRYTIMEOUT=9\r\n"
            "retryCount=1d1\r\n"
            "VerboseLevel=1",
            {}, {"@ROOT@/", 0, 16, 7, 10, 1}},
        {"relative RootDir and the upper ends of the ranges",
            "RootDir=served/files\nSrvPort=@PORT@\nMaxConn=65535\nRetryTimeout=1800\nRetryCount=255\nVerboseLevel=3\n",
            {}, {"served/files/", 0, 65535, 1800, 255, 3}},
        {"radix and decimal number forms",
            "RootDir=/\nSrvPort=&h@HEXPORT@\nMaxConn=1d3\nRetryTimeout=2.5\nRetryCount=3.5\nVerboseLevel=2.5\n", {},
            {"/", 0, 1000, 2, 4, 2}},
        {"invalid VerboseLevel hides the other notices",
            "SrvPort=@PORT@\nVerboseLevel=7\nMaxConn=0\nRetryTimeout=1801\nRetryCount=256\n",
            {"Invalid VerboseLevel detected -> fallbacking to \"0\""}, {"/var/tftp/", 0, 128, 1, 4, 0}},
        {"only VerboseLevel and SrvPort",
            "VerboseLevel=1\nSrvPort=@PORT@\n",
            {"Invalid RootDir detected -> fallbacking to \"/var/tftp/\"",
                "Invalid MaxSessions detected -> fallbacking to \"128\"",
                "Invalid PacketRetryTime detected -> fallbacking to \"1\"",
                "Invalid PacketRetryCount detected -> fallbacking to \"4\""},
            {"/var/tftp/", 0, 128, 1, 4, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        const uint16_t port = freeUdpPort();
        // A port has at most four hexadecimal digits (FFFF), so eight bytes hold it with its
        // closing zero. Port 6969 turns &h@HEXPORT@ into &h1B39.
        char hexPort[8];
        std::snprintf(hexPort, sizeof hexPort, "%X", port);
        std::string text = replaceAll(c.File, "@PORT@", std::to_string(port));
        text = replaceAll(text, "@HEXPORT@", hexPort);
        text = replaceAll(text, "@ROOT@", dir.path());
        const std::string config = dir.write("tuskeld.conf", text);

        ServerProcess server(std::vector<std::string>{config});
        ASSERT_TRUE(server.waitForLine(ReportEnd)) << server.output();
        // A copy, because the table is constant while the port and the directory are known only
        // now, inside the loop.
        Report expected = c.Expected;
        expected.RootDir = replaceAll(expected.RootDir, "@ROOT@", dir.path());
        expected.SrvPort = port;
        EXPECT_EQ(server.lines(), startupLines(c.Notices, config, expected));

        TftpClient client;
        // Some cases end up with /var/tftp/ or a relative directory that the test does not create,
        // so it asks for a name no root should hold; the expected answer is then the same in every
        // case.
        client.sendTo(port, TftpClient::readRequest("tuskeld-test-no-such-file"));
        EXPECT_EQ(errorReply(client), std::make_pair(uint16_t{1}, std::string("FILE NOT FOUND")));
    }
}

// The keys added to the first six fall back and are reported in one order,
// whatever order the file gives them in: Negotiate, MaxBlockSize,
// MaxWindowSize, SubDirectories, MinSessionPort, MaxSessionPort.
TEST(lifecycleStartup, AddedKeysFallBackAndReportInTheirOrder)
{
    struct Case {
        const char* Name;
        std::string Extra;
        std::vector<std::string> Notices;
        std::vector<std::string> Added;
    };
    // Both files list the keys in exactly the reverse of the expected order, so a server that
    // reported them in file order would fail. 70000 lies above the highest port, 65535, and "yes"
    // and "many" hold no number.
    const std::vector<Case> cases = {
        {"out of range and without a number",
            "MaxSessionPort=70000\nMinSessionPort=-1\nSubDirectories=yes\n"
            "MaxWindowSize=0\nMaxBlockSize=many\nNegotiate=2\n",
            {"Invalid Negotiate detected -> fallbacking to \"0\"",
                "Invalid MaxBlockSize detected -> fallbacking to \"1468\"",
                "Invalid MaxWindowSize detected -> fallbacking to \"16\"",
                "Invalid SubDirectories detected -> fallbacking to \"0\"",
                "Invalid MinSessionPort detected -> fallbacking to \"0\"",
                "Invalid MaxSessionPort detected -> fallbacking to \"0\""},
            {"Negotiate: 0", "MaxBlockSize: 1468", "MaxWindowSize: 16", "SubDirectories: 0", "MinSessionPort: 0",
                "MaxSessionPort: 0"}},
        {"valid",
            "MaxSessionPort=7010\nMinSessionPort=7000\nSubDirectories=1\n"
            "MaxWindowSize=64\nMaxBlockSize=8192\nNegotiate=1\n",
            {},
            {"Negotiate: 1", "MaxBlockSize: 8192", "MaxWindowSize: 64", "SubDirectories: 1", "MinSessionPort: 7000",
                "MaxSessionPort: 7010"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir root;
        // Fallback notices need a VerboseLevel above 0; at 0 the first case would print none and
        // its expected lines would not match.
        ServerProcess server({.RootDir = root.path(), .VerboseLevel = 1, .ExtraConfig = c.Extra});
        std::vector<std::string> expected =
            startupLines(c.Notices, server.configPath(), {root.path() + "/", server.port(), 128, 1, 4, 1});
        // The added settings follow VerboseLevel, so they go in front of the last element, which
        // is ReportEnd.
        expected.insert(expected.end() - 1, c.Added.begin(), c.Added.end());
        EXPECT_EQ(server.lines(), expected);
    }
}

TEST(lifecycleStartup, TakenPortEndsWithTheBindMessageAndExitCode5)
{
    TempDir dir;
    PortHolder holder;
    // With SrvPort alone the VerboseLevel is 0, so the fallbacks of the missing keys stay silent
    // and the fatal message must be the only line. The holder lives to the end of the test and
    // keeps the port taken throughout.
    const std::string config = dir.write("tuskeld.conf", "SrvPort=" + std::to_string(holder.port()) + "\n");
    ServerProcess server(std::vector<std::string>{config});
    EXPECT_TRUE(exitedWith(server.waitForExit(), 5));
    const std::string prefix = "Fatal error: Failed to bind to the local UDP/" + std::to_string(holder.port()) +
        " port. Possible causes: maybe something is already listening on that port, or maybe you are not root? The "
        "SDL_net call returned: \"";
    const std::vector<std::string> lines = server.lines();
    ASSERT_EQ(lines.size(), 1u) << server.output();
    EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
    // The prefix itself ends in a quotation mark. Without this length check, a message cut off
    // right there would pass the next check for a closing quote. The text between the quotes is
    // the library's own and is not compared.
    EXPECT_GT(lines[0].size(), prefix.size());
    EXPECT_EQ(lines[0].back(), '"');
    EXPECT_EQ(server.output().back(), '\n');
}

TEST(lifecycleStartup, SdlNetThatCannotStartEndsWithItsMessageAndExitCode1)
{
    TempDir dir;
    const std::string config = dir.write("tuskeld.conf", "SrvPort=" + std::to_string(freeUdpPort()) + "\n");
    // The stand-in comes before the sanitizer runtime when the suite runs
    // under AddressSanitizer, which then has to be told not to mind.
    ServerProcess server(std::vector<std::string>{config},
        {std::string("LD_PRELOAD=") + SDLNET_INIT_FAILS, "ASAN_OPTIONS=verify_asan_link_order=0"});
    EXPECT_TRUE(exitedWith(server.waitForExit(), 1));
    EXPECT_EQ(server.lines(), std::vector<std::string>{"Fatal error: Failed to initialize the SDL_net library. Maybe "
                                                       "SDL_net is not installed on this system? The SDL_net call "
                                                       "returned: \"no network in this test\""});
}

TEST(lifecycleConsoleLog, SessionLinesFollowVerboseLevel)
{
    TempDir root;
    // 600 bytes make two blocks, 512 and 88, which is why level 3 expects two pairs of sent and
    // acknowledged lines. Levels 1 and 2 expect the same two session lines.
    root.write("x", randomBytes(600, 1));
    for (const int level : {0, 1, 2, 3}) {
        SCOPED_TRACE(level);
        ServerProcess server({.RootDir = root.path(), .VerboseLevel = level});
        TftpClient client;
        const uint16_t p = client.localPort();
        const auto transfer = client.fetch(server.port(), "x");
        EXPECT_EQ(transfer.Data, randomBytes(600, 1));
        std::vector<std::string> expected;
        if (level == 0) {
            // A second transfer finishes only after the first one was closed,
            // so any line of the first would be out by now.
            TftpClient later;
            EXPECT_EQ(later.fetch(server.port(), "x").Data.size(), 600u);
        } else {
            // The client can have all its data before the server has logged the end of the
            // session, so the log is read only after the closing line is there.
            ASSERT_TRUE(waitForClose(server, p));
            // The line names no block number, so the same text is expected after both blocks.
            const std::string ack = "Got a valid ACK for x from 127.0.0.1:" + std::to_string(p) + ".";
            if (level < 3)
                expected = {createdLine(p, "x"), closedLine(p, "x")};
            else
                expected = {createdLine(p, "x"), "Sent block #1 of file x.", ack, "Sent block #2 of file x.", ack,
                    closedLine(p, "x")};
        }
        EXPECT_EQ(linesAfterReport(server), expected);
    }
}

TEST(lifecycleConsoleLog, ControlBytesFromClientsAreEscapedWithoutTerminal)
{
    struct Case {
        std::string Name;
        std::string Mode;
        std::string LoggedName;
        std::string LoggedMode;
        std::string Rejection; // @P@: the client's port
        std::string ErrorText;
    };
    // One byte becomes four characters: a line feed (0x0A) is logged as \x0A. The mode literal is
    // split after \x1B because a hexadecimal escape takes every hex digit that follows, and the
    // "e" of "et" is one.
    const std::vector<Case> cases = {
        {"a\nb", "octet", "a\\x0Ab", "octet",
            "A request for a suspicious filename has been rejected (a\\x0Ab) from 127.0.0.1:@P@", "ILLEGAL FILENAME"},
        {"a\rb", "octet", "a\\x0Db", "octet",
            "A request for a suspicious filename has been rejected (a\\x0Db) from 127.0.0.1:@P@", "ILLEGAL FILENAME"},
        {"x", "oct\x1B" "et", "x", "oct\\x1Bet",
            "Error: mode \"oct\\x1Bet\" is not supported. Request from 127.0.0.1:@P@ rejected.",
            "UNSUPPORTED TRANSFER MODE"},
    };
    TempDir root;
    ServerProcess server({.RootDir = root.path(), .VerboseLevel = 1});
    // One server handles all the cases and its log keeps growing; this counts the lines already
    // checked, so each case compares only its own.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.Name + "/" + c.Mode));
        TftpClient client;
        const uint16_t p = client.localPort();
        client.sendTo(server.port(), TftpClient::readRequest(c.Name, c.Mode));
        EXPECT_EQ(errorReply(client), std::make_pair(uint16_t{0}, c.ErrorText));
        ASSERT_TRUE(waitForClose(server, p));
        const std::vector<std::string> lines = linesAfterReport(server);
        const std::vector<std::string> expected = {createdLine(p, c.LoggedName, c.LoggedMode),
            replaceAll(c.Rejection, "@P@", std::to_string(p)), closedLine(p, c.LoggedName, c.LoggedMode)};
        // Has to stop the test when it fails: with fewer lines than already seen, the iterator
        // built next would point past the end.
        ASSERT_EQ(lines.size(), seen + expected.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(seen), lines.end()), expected);
        seen = lines.size();
    }
    // Looks at the whole output, start-up report included. The cast keeps bytes from 128 up from
    // counting as negative, so only real control bytes other than the line feed fail.
    for (const char byte : server.output())
        EXPECT_TRUE(static_cast<unsigned char>(byte) >= 32 || byte == '\n') << static_cast<int>(byte);
}

TEST(lifecycleSignals, SigtermEndsTheServerAtOnce)
{
    TempDir root;
    // 2000 bytes need four blocks (three of 512 and one of 464), so a client that never
    // acknowledges block 1 leaves the transfer open when the signal comes.
    root.write("big", randomBytes(2000, 2));
    for (const bool midTransfer : {false, true}) {
        SCOPED_TRACE(midTransfer ? "during a transfer" : "idle");
        // Long resend times: only the signal can end this transfer.
        ServerProcess server({.RootDir = root.path(), .RetryTimeout = 1800, .RetryCount = 255, .VerboseLevel = 3});
        TftpClient client;
        if (midTransfer) {
            client.sendTo(server.port(), TftpClient::readRequest("big"));
            const auto block = client.receive();
            ASSERT_TRUE(block);
            // Opcode 3 (data) and block number 1, two bytes each in network order. The length is
            // given because the literal starts with a zero byte, which would otherwise end the
            // string at once.
            EXPECT_EQ(block->Bytes.substr(0, 4), std::string("\0\3\0\1", 4));
            ASSERT_TRUE(server.waitForLine("Sent block #1 of file big."));
        }
        server.signal(SIGTERM);
        const auto status = server.waitForExit();
        ASSERT_TRUE(status);
        // The process must die of the signal itself; a handler that caught SIGTERM and exited with
        // a code would fail here. The last output byte must still be a line feed, so no log line
        // is cut in half.
        EXPECT_TRUE(WIFSIGNALED(*status));
        EXPECT_EQ(WTERMSIG(*status), SIGTERM);
        EXPECT_EQ(server.output().back(), '\n');
        EXPECT_EQ(server.countLines("Got an exit request", true), 0u);
        EXPECT_FALSE(client.receive(100ms)) << "the client got a datagram";
    }
}

TEST(lifecycleConsole, StandardInputIsIgnoredWithoutTerminal)
{
    TempDir dir;
    dir.write("x", "payload");
    // The first input ends at once, the second delivers ESC bytes and other keys before it ends.
    // Neither is a terminal, so neither may be taken for an exit request.
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"/dev/null", "/dev/null"},
        {"ESC and other keys", dir.write("keys", "\x1B\x1B\x1B[A q\n\x1B")},
    };
    for (const auto& [name, stdinPath] : inputs) {
        SCOPED_TRACE(name);
        const uint16_t port = freeUdpPort();
        ServerProcess server({dir.write("tuskeld.conf", validConfig(port, dir.path()))}, {}, stdinPath);
        ASSERT_TRUE(server.waitForLine(ReportEnd));
        TftpClient client;
        EXPECT_EQ(client.fetch(port, "x").Data, "payload");
        // Several idle passes, each of which reads the console once.
        std::this_thread::sleep_for(500ms);
        TftpClient later;
        // The second transfer shows that the server not only stayed alive after meeting the input
        // but still answers.
        EXPECT_EQ(later.fetch(port, "x").Data, "payload");
        EXPECT_TRUE(server.running());
        EXPECT_EQ(server.countLines("Got an exit request", true), 0u);
    }
}

TEST(lifecycleServerPort, DatagramsLongerThan1024BytesAreCut)
{
    struct Case {
        const char* Name;
        std::string Datagram;
        std::string LoggedName;
    };
    // The server keeps 1024 bytes. In the first case the two opcode bytes leave 1022 for the name.
    // The second datagram is 2 + 1016 + 7 = 1025 bytes, so just the last zero byte is lost, and a
    // mode without its zero byte counts as empty. Both are thus refused for their mode, not their
    // name.
    const std::vector<Case> cases = {
        // The name runs to the cut, so no zero byte ends it and the mode is
        // empty.
        {"1200 name bytes without a zero byte", std::string("\0\1", 2) + std::string(1200, 'a'),
            std::string(1022, 'a')},
        // Uncut this would be a 1016-byte name with mode octet (a suspicious
        // name); the cut takes the zero byte after the mode.
        {"the zero byte after the mode is byte 1025",
            std::string("\0\1", 2) + std::string(1016, 'a') + std::string("\0octet\0", 7), std::string(1016, 'a')},
    };
    TempDir root;
    ServerProcess server({.RootDir = root.path(), .VerboseLevel = 1});
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TftpClient client;
        const uint16_t p = client.localPort();
        client.sendTo(server.port(), c.Datagram);
        EXPECT_EQ(errorReply(client), std::make_pair(uint16_t{0}, std::string("UNSUPPORTED TRANSFER MODE")));
        ASSERT_TRUE(waitForClose(server, p));
        const std::vector<std::string> lines = linesAfterReport(server);
        const std::vector<std::string> expected = {createdLine(p, c.LoggedName, ""),
            "Error: mode \"\" is not supported. Request from 127.0.0.1:" + std::to_string(p) + " rejected.",
            closedLine(p, c.LoggedName, "")};
        ASSERT_EQ(lines.size(), seen + expected.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(seen), lines.end()), expected);
        seen = lines.size();
    }
}

TEST(lifecycleServerPort, EmptyDatagramIsDroppedSilently)
{
    TempDir root;
    root.write("x", "payload");
    ServerProcess server({.RootDir = root.path(), .VerboseLevel = 3});
    TftpClient client;
    const uint16_t p = client.localPort();
    // UDP delivers a datagram without payload as a real one of length zero, so the server does
    // receive something here.
    client.sendTo(server.port(), "");
    // Had the empty datagram taken a session, this request from the same
    // client would be dropped as a duplicate.
    const auto transfer = client.fetch(server.port(), "x");
    EXPECT_FALSE(transfer.ErrorCode);
    EXPECT_EQ(transfer.Data, "payload");
    ASSERT_TRUE(waitForClose(server, p));
    // "payload" fits in one block, so these four lines are the whole transfer. The exact
    // comparison at level 3 proves that the empty datagram left no trace in the log.
    EXPECT_EQ(linesAfterReport(server),
        (std::vector<std::string>{createdLine(p, "x"), "Sent block #1 of file x.",
            "Got a valid ACK for x from 127.0.0.1:" + std::to_string(p) + ".", closedLine(p, "x")}));
    EXPECT_TRUE(server.running());
}

namespace {

// The server with standard output and error going into a pipe whose reader
// is gone. SIGPIPE is put back to its default first, since an ignored signal
// would stay ignored across exec and hide the fault.
pid_t startWithClosedOutput(const std::vector<std::string>& arguments)
{
    int fds[2];
    // The close-on-exec flag covers the original descriptors only; the copies that dup2 makes as 1
    // and 2 do not inherit it and stay open in the server.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    // Closed before the fork, so no process holds a read end and the server's very first write
    // already meets a pipe without a reader.
    close(fds[0]);
    // Read before the fork: in the child, getppid() would name another process if this one had
    // already ended.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        dieWithParent(parent);
        std::signal(SIGPIPE, SIG_DFL);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        const int input = open("/dev/null", O_RDONLY);
        dup2(input, 0);
        setpgid(0, 0);
        setenv("LC_ALL", "C", 1);
        // The pointers refer to the strings in arguments, which stay alive until execv has
        // replaced the process. The list must end with a null pointer.
        std::vector<char*> argv = {const_cast<char*>(TUSKELD_BINARY)};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output copied
        // from the test process, and 127 is the shell's usual code for a command that could not be
        // run.
        _exit(127);
    }
    close(fds[1]);
    return pid;
}

// The wait status once the process has ended, or nullopt after the time.
std::optional<int> waitForEnd(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // A successful call also reaps the process, so the caller must keep the status: a later
        // wait for the same pid finds nothing and runs to its limit.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        // Checked after the wait, so a limit of 0ms still looks exactly once; the readiness loop
        // below uses it as a poll.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// The peak resident memory of a running process, in KiB (0 when unknown).
long peakMemoryKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line looks like "VmHWM:   5120 kB". The label is six characters long, and stol skips
        // the blanks and stops at the unit, giving 5120.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return 0;
}

} // namespace

// Lines written before SDL_net is started (a fallback notice, the help text)
// must not kill the server when nobody reads its output.
TEST(lifecycleSignals, OutputWithoutReaderDoesNotKillTheServer)
{
    TempDir root;
    root.write("x", "payload");
    struct Case {
        const char* Name;
        std::string Config; // @PORT@ and @ROOT@ filled in; empty: -h
    };
    const std::vector<Case> cases = {
        {"invalid VerboseLevel", "RootDir=@ROOT@\nSrvPort=@PORT@\nMaxConn=4\nRetryTimeout=1\nRetryCount=1\nVerboseLevel=7\n"},
        {"MaxConn missing at VerboseLevel 1", "RootDir=@ROOT@\nSrvPort=@PORT@\nRetryTimeout=1\nRetryCount=1\nVerboseLevel=1\n"},
        {"the help text", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const uint16_t port = freeUdpPort();
        std::vector<std::string> arguments = {"-h"};
        if (!c.Config.empty()) {
            const std::string text = replaceAll(replaceAll(c.Config, "@PORT@", std::to_string(port)), "@ROOT@", root.path());
            arguments = {root.write("tuskeld.conf", text)};
        }
        const pid_t pid = startWithClosedOutput(arguments);
        ASSERT_GT(pid, 0);
        if (c.Config.empty()) {
            // A server killed by SIGPIPE would give a wait status that is no exit at all, which
            // exitedWith reports as a failure.
            EXPECT_TRUE(exitedWith(waitForEnd(pid, 5s), 6));
            continue;
        }
        // Its output cannot tell when it is ready: the request is sent until
        // it is answered.
        TftpClient client;
        std::optional<Datagram> answer;
        std::optional<int> status;
        // At most 25 tries of 200ms, about five seconds. The loop also ends once the server has
        // died; the status is stored in the condition because that poll has reaped the process.
        for (int attempt = 0; attempt < 25 && !answer && !(status = waitForEnd(pid, 0ms)); ++attempt) {
            client.sendTo(port, TftpClient::readRequest("x"));
            answer = client.receive(200ms);
        }
        // Looks once more, since the server may have died after its answer or during the last try.
        // Skipped when the status is known, because the process can be waited for only once.
        if (!status)
            status = waitForEnd(pid, 0ms);
        if (status) {
            ADD_FAILURE() << "the server ended: " << (WIFSIGNALED(*status) ? strsignal(WTERMSIG(*status)) : "exit");
        } else {
            // Killed and reaped before the assertions that can leave the test, so no server stays
            // behind on its port.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ASSERT_TRUE(answer);
        // Four header bytes and the seven of "payload" make 11.
        EXPECT_EQ(answer->Bytes, std::string("\0\3\0\1payload", 11));
    }
}

// A configuration that is one line of 1 GiB (made sparse, so it costs no
// disk) is read in bounded memory: only the start of the line counts, here a
// SrvPort followed by zero bytes, which are trimmed.
TEST(lifecycleStartup, GigabyteLineWithoutLineFeedKeepsMemoryBounded)
{
    TempDir dir;
    const uint16_t port = freeUdpPort();
    const std::string config = dir.file("tuskeld.conf");
    const std::string start = "SrvPort=" + std::to_string(port);
    const int fd = open(config.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, start.data(), start.size()), static_cast<ssize_t>(start.size()));
    // Extends the file to 2^30 bytes; the part never written reads as zero bytes, so there is no
    // line feed anywhere in it.
    ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);
    close(fd);

    ServerProcess server(std::vector<std::string>{config});
    // The long limit leaves time to read through the whole GiB before the report appears.
    ASSERT_TRUE(server.waitForLine(ReportEnd, 60s)) << server.output();
    EXPECT_EQ(server.lines(), startupLines({}, config, {"/var/tftp/", port, 128, 1, 4, 0}));
    // VmHWM is the highest value so far, so reading it after the report still covers the loading.
    // It must be read while the server runs; a missing value comes back as 0, which the next check
    // refuses.
    const long peak = peakMemoryKiB(server.pid());
    EXPECT_GT(peak, 0);
    // 64 MiB, a sixteenth of the file: a server that held the whole line would need at least
    // 1048576 KiB and fail clearly.
    EXPECT_LT(peak, 64 * 1024) << "VmHWM " << peak << " KiB";
}
