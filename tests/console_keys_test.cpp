// The console key reader: the ESC-sequence splitting as byte tables, and the
// real server on a pseudo-terminal, started the way an interactive shell
// starts a job (own process group, made the terminal's foreground), to see
// which keys stop it, what the terminal settings are while it runs and after
// it ends, how it takes job control, and how an ESC during transfers ends it.
#include "core/console_keys.h"
#include "core/key_sequences.h"
#include "support/server_harness.h"
#include "support/server_on_pty.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <optional>
#include <regex>
#include <sys/wait.h>
#include <termios.h>

#include <string>
#include <vector>

namespace {

// ---- Splitting bytes into keys ----

struct SplitCase {
    // Becomes the test's name through caseName, so two names must still differ once everything but
    // letters and digits has turned into an underscore.
    const char* Name;
    std::string Bytes;
    // Handed to takeConsoleKeys as its verdict on an unfinished tail: while false the tail waits,
    // once true a lone ESC counts as a key press and a started CSI is thrown away.
    bool InputIsIdle;
    // Each entry is one whole key: a single byte or a full escape sequence. A sequence that gets
    // dropped leaves no entry here.
    std::vector<std::string> Keys;
    std::string Left; // still waiting for the rest of a sequence
};

// A std::string, so that + joins it with a literal. Written into one literal, ESC followed by b
// would read as a single longer hex escape. It stands before the tables because they are built
// from it, and initialisation within a file runs in order of definition.
const std::string Esc = "\x1b";

// Several rows come in pairs with the same bytes and a different idle flag. ESC [1;5 stays whole
// in Left while more input may come, and vanishes without a key once the input is idle; a lone ESC
// waits in the first case and becomes a key in the second.
const SplitCase SplitCases[] = {
    {"ordinary bytes in order", "ab\r ", false, {"a", "b", "\r", " "}, ""},
    {"lone ESC waits for the silence after it", Esc, false, {}, Esc},
    {"lone ESC once the input is idle", Esc, true, {Esc}, ""},
    {"two ESC presses", Esc + Esc, true, {Esc, Esc}, ""},
    {"second of two ESC presses still waits", Esc + Esc, false, {Esc}, Esc},
    {"up arrow, CSI form", Esc + "[A", false, {Esc + "[A"}, ""},
    {"up arrow, SS3 form", Esc + "OA", false, {Esc + "OA"}, ""},
    {"F1, SS3 form", Esc + "OP", false, {Esc + "OP"}, ""},
    {"F5", Esc + "[15~", false, {Esc + "[15~"}, ""},
    {"F1 of the Linux console", Esc + "[[A", false, {Esc + "[[A"}, ""},
    {"Ctrl+Up", Esc + "[1;5A", false, {Esc + "[1;5A"}, ""},
    {"Shift+F5", Esc + "[15;2~", false, {Esc + "[15;2~"}, ""},
    {"Delete", Esc + "[3~", false, {Esc + "[3~"}, ""},
    {"keypad Enter in application mode", Esc + "OM", false, {Esc + "OM"}, ""},
    {"Shift+Tab", Esc + "[Z", false, {Esc + "[Z"}, ""},
    {"Alt+x", Esc + "x", false, {Esc + "x"}, ""},
    {"keys around a special key", "a" + Esc + "[Bb", false, {"a", Esc + "[B", "b"}, ""},
    {"special key then lone ESC", Esc + "[D" + Esc, true, {Esc + "[D", Esc}, ""},
    {"unknown CSI number dropped whole", Esc + "[99~x", false, {"x"}, ""},
    {"terminal reply dropped whole", Esc + "[?1;2c", false, {}, ""},
    {"unknown SS3 key dropped whole", Esc + "Oz", false, {}, ""},
    {"CSI with parameters waits for its end", Esc + "[1;5", false, {}, Esc + "[1;5"},
    {"CSI cut short by silence is dropped", Esc + "[1;5", true, {}, ""},
    {"ESC [ alone after silence is dropped", Esc + "[", true, {}, ""},
    {"Linux F-key waits for its last byte", Esc + "[[", false, {}, Esc + "[["},
    {"control byte breaks a sequence and counts itself", Esc + "[1\x01", false, {"\x01"}, ""},
    {"endless parameters are dropped", Esc + "[" + std::string(40, '1'), false, {}, ""},
    {"high bytes are ordinary keys", "\xc3\xa9", false, {"\xc3", "\xa9"}, ""},
};

// googletest finds this by argument type when it reports a case. PrintToString escapes the control
// bytes, so a failing row does not send live escape sequences to the terminal of whoever runs the
// tests.
void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << testing::PrintToString(c.Bytes) << (c.InputIsIdle ? ", input idle" : "");
}

class KeySplit : public testing::TestWithParam<SplitCase> {};

// Checks both results of a split, the keys returned and the bytes left behind. Two ESCs without
// idle input, for example, must give one key and leave the other ESC, so a byte lost between the
// two shows up.
TEST_P(KeySplit, GivesTheKeysInOrder)
{
    const SplitCase& c = GetParam();
    // A copy, because takeConsoleKeys removes what it has dealt with from the string it is given,
    // and the table is const.
    std::string pending = c.Bytes;
    EXPECT_EQ(takeConsoleKeys(pending, c.InputIsIdle), c.Keys);
    EXPECT_EQ(pending, c.Left);
}

// googletest accepts only letters, digits and underscores in a parameter name, so "Ctrl+Up"
// becomes "Ctrl_Up".
std::string caseName(const testing::TestParamInfo<SplitCase>& info)
{
    std::string name;
    // The cast to unsigned char matters because isalnum is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (const char* p = info.param.Name; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(console, KeySplit, testing::ValuesIn(SplitCases), caseName);

TEST(consoleKeySplit, SequenceCompletedByALaterReadIsOneKey)
{
    // The first read ends inside F5. The a is handed out at once, while ESC [1 has to stay in
    // pending; were it dropped, the 5 and ~ of the next read would come out as two ordinary keys.
    std::string pending = "a" + Esc + "[1";
    EXPECT_EQ(takeConsoleKeys(pending, false), std::vector<std::string>{"a"});
    pending += "5~";
    EXPECT_EQ(takeConsoleKeys(pending, false), std::vector<std::string>{Esc + "[15~"});
    EXPECT_EQ(pending, "");
}

// ---- The server on a pseudo-terminal ----

constexpr int QuietMs = 500; // how long a server that should go on is watched

// Nothing stops or ends the server for a while.
void expectNoEvent(ServerOnPty& server)
{
    // Uses up the whole of QuietMs when all is well, so each call adds half a second to its test.
    std::optional<PtyEvent> event = server.nextEvent(QuietMs);
    // The streamed message is evaluated only when the check fails, which is when event holds a
    // value, so the dereference is sound.
    EXPECT_FALSE(event.has_value()) << "unexpected report " << event->Kind << " " << event->Value;
}

// For an end the server chose itself: exit code 0, not death by a signal. A fatal failure in here
// returns from this helper alone and the calling test carries on.
void expectNormalEnd(ServerOnPty& server)
{
    std::optional<int> status = server.waitForEnd();
    ASSERT_TRUE(status.has_value()) << "the server did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    // Looked at after the process is gone, so nothing the server does later could still put the
    // terminal right.
    EXPECT_TRUE(server.settingsAreOriginal());
}

TEST(consoleOnPty, EscEndsTheServerAndPutsTheSettingsBack)
{
    ServerOnPty server;
    ASSERT_TRUE(server.waitUntilRunning());
    // Waited for before any key is typed. Until then the terminal is in canonical mode, which
    // holds input back until a newline, and the ESC below has none.
    EXPECT_TRUE(server.waitForConsoleMode());
    EXPECT_EQ(server.printedBeforeRunning(), "");
    ASSERT_TRUE(server.type(Esc));
    expectNormalEnd(server);
}

// Keys that arrive in one read are handed out one per pass, so the ESC at
// the end is seen on its own.
TEST(consoleOnPty, KeysTypedAtOnceComeOneByOne)
{
    ServerOnPty server;
    ASSERT_TRUE(server.waitUntilRunning());
    ASSERT_TRUE(server.waitForConsoleMode());
    // Four keys in one write: a, b, the up arrow and a lone ESC. If the keys behind the first were
    // lost with the read, the last ESC would never be seen and the server would not end.
    ASSERT_TRUE(server.type("ab" + Esc + "[A" + Esc));
    expectNormalEnd(server);
}

struct OtherKey {
    // Passed to googletest unchanged, so it must be made of letters, digits and underscores.
    const char* Name;
    std::string Bytes;
};

// Keys that must have no effect on the running server. Ctrl-S is here because a terminal with
// output flow control switched on takes that byte for itself and halts output.
const OtherKey OtherKeys[] = {
    {"UpArrowCsi", Esc + "[A"},
    {"UpArrowSs3", Esc + "OA"},
    {"F1Ss3", Esc + "OP"},
    {"F5", Esc + "[15~"},
    {"LinuxConsoleF1", Esc + "[[A"},
    {"UnknownSequence", Esc + "[99~"},
    {"Letter", "q"},
    {"CtrlS", "\x13"},
};

void PrintTo(const OtherKey& key, std::ostream* os)
{
    *os << testing::PrintToString(key.Bytes);
}

class OtherKeyOnPty : public testing::TestWithParam<OtherKey> {};

TEST_P(OtherKeyOnPty, DoesNotStopTheServerButEscThenDoes)
{
    ServerOnPty server;
    ASSERT_TRUE(server.waitUntilRunning());
    ASSERT_TRUE(server.waitForConsoleMode());
    ASSERT_TRUE(server.type(GetParam().Bytes));
    // The quiet time does two jobs: it shows that the key neither stopped nor ended the server,
    // and it keeps the key's bytes apart from the ESC that follows.
    expectNoEvent(server);
    // Proves that the reader still works after the key and is not stuck waiting for the rest of a
    // sequence.
    ASSERT_TRUE(server.type(Esc));
    expectNormalEnd(server);
}

INSTANTIATE_TEST_SUITE_P(console, OtherKeyOnPty, testing::ValuesIn(OtherKeys),
    [](const testing::TestParamInfo<OtherKey>& info) { return std::string(info.param.Name); });

struct Ending {
    const char* Name;
    // Both the signal to send when Typed is empty and the one expected in the wait status.
    int Signal;
    std::string Typed; // the key that sends it, or empty to send it with kill
};

// SIGINT comes in two ways. Sent with kill it tests the handling alone; typed as Ctrl-C it also
// needs the terminal to go on turning that key into a signal while the console mode is on.
const Ending Endings[] = {
    {"Sigterm", SIGTERM, ""},
    {"Sigint", SIGINT, ""},
    {"InterruptKey", SIGINT, "\x03"},
};

void PrintTo(const Ending& ending, std::ostream* os)
{
    *os << strsignal(ending.Signal) << (ending.Typed.empty() ? " sent" : " typed");
}

class SignalOnPty : public testing::TestWithParam<Ending> {};

// The default action of a signal runs no destructors or exit handlers, so the settings have to be
// back before the signal is allowed to end the process.
TEST_P(SignalOnPty, SignalEndsTheServerAfterTheSettingsAreBack)
{
    ServerOnPty server;
    ASSERT_TRUE(server.waitUntilRunning());
    ASSERT_TRUE(server.waitForConsoleMode());
    if (GetParam().Typed.empty())
        server.signalServer(GetParam().Signal);
    else
        ASSERT_TRUE(server.type(GetParam().Typed));
    std::optional<int> status = server.waitForEnd();
    ASSERT_TRUE(status.has_value()) << "the server did not end";
    // The process must die of the signal itself. A server that caught SIGTERM and then returned 0
    // would fail here, since its parent could no longer tell why it ended.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == GetParam().Signal) << "wait status " << *status;
    EXPECT_TRUE(server.settingsAreOriginal());
}

INSTANTIATE_TEST_SUITE_P(console, SignalOnPty, testing::ValuesIn(Endings),
    [](const testing::TestParamInfo<Ending>& info) { return std::string(info.param.Name); });

struct NoConsole {
    const char* Name;
    PtyLaunch How;
};

// One reason per row to leave the terminal alone. The last three rows keep the xterm type that the
// others lack, so only the redirected stream or the start in the background can be the cause.
const NoConsole NoConsoles[] = {
    {"TermUnset", {nullptr, PtyRedirect::None}},
    {"TermNotInTheDatabase", {"no-such-terminal-type", PtyRedirect::None}},
    {"TermWithoutAutomaticMargins", {"vt52", PtyRedirect::None}},
    {"OutputNotATerminal", {"xterm", PtyRedirect::OutputToFile}},
    {"InputNotATerminal", {"xterm", PtyRedirect::InputFromNull}},
    {"StartedInTheBackground", {"xterm", PtyRedirect::None, false}},
};

void PrintTo(const NoConsole& c, std::ostream* os)
{
    *os << c.Name;
}

class NoConsoleOnPty : public testing::TestWithParam<NoConsole> {};

// There is no wait for the console mode here, because it must not come on; the settings are
// compared instead, once while the server runs and once after its end.
TEST_P(NoConsoleOnPty, TerminalIsLeftAloneAndEscIsNotRead)
{
    ServerOnPty server(GetParam().How);
    ASSERT_TRUE(server.waitUntilRunning());
    EXPECT_EQ(server.printedBeforeRunning(), "");
    ASSERT_TRUE(server.type(Esc + "\n")); // a whole line, readable even by a canonical reader
    // Besides an end caused by the ESC, this catches a read from the background, which would stop
    // the job with SIGTTIN.
    expectNoEvent(server);
    EXPECT_TRUE(server.settingsAreOriginal());
    // ESC has no effect in these cases, so a signal has to end the server.
    server.signalServer(SIGTERM);
    std::optional<int> status = server.waitForEnd();
    ASSERT_TRUE(status.has_value()) << "the server did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
    EXPECT_TRUE(server.settingsAreOriginal());
}

INSTANTIATE_TEST_SUITE_P(console, NoConsoleOnPty, testing::ValuesIn(NoConsoles),
    [](const testing::TestParamInfo<NoConsole>& info) { return std::string(info.param.Name); });

// Expects the server to stop with the given signal, the terminal already back
// to its own settings.
void expectStopWithSettingsBack(ServerOnPty& server, int signalNumber)
{
    // Takes the next report, so nothing else may be pending from the server when this is called.
    std::optional<PtyEvent> stop = server.nextEvent();
    ASSERT_TRUE(stop.has_value()) << "the server did not stop";
    // Fatal, because Value is compared as a stop signal below, which makes sense only for an 'S'
    // report.
    ASSERT_EQ(stop->Kind, 'S');
    EXPECT_EQ(stop->Value, signalNumber);
    // Checked while the server is still stopped: this is the moment a shell takes the terminal
    // over, and a stopped process can no longer repair it.
    EXPECT_TRUE(server.settingsAreOriginal());
}

// To be called after SIGCONT has gone to a stopped server; one that is already running reports
// nothing, and the wait would fail.
void expectContinued(ServerOnPty& server)
{
    std::optional<PtyEvent> resumed = server.nextEvent();
    ASSERT_TRUE(resumed.has_value()) << "no continue reported";
    EXPECT_EQ(resumed->Kind, 'C');
}

TEST(consoleJobControl, SuspendThenContinueInTheForegroundReappliesTheSettings)
{
    ServerOnPty server;
    ASSERT_TRUE(server.waitUntilRunning());
    ASSERT_TRUE(server.waitForConsoleMode());
    server.signalServer(SIGTSTP);
    expectStopWithSettingsBack(server, SIGTSTP);
    // The test touches no terminal setting itself. If the console mode returns after this, the
    // server has applied it again.
    server.signalServer(SIGCONT);
    expectContinued(server);
    EXPECT_TRUE(server.waitForConsoleMode());
    ASSERT_TRUE(server.type(Esc));
    expectNormalEnd(server);
}

// Ctrl-Z, bg, and later fg, as a shell does them.
TEST(consoleJobControl, BackgroundJobGoesOnServingWithoutStoppingOrTouchingTheTerminal)
{
    ServerOnPty server;
    ASSERT_TRUE(server.waitUntilRunning());
    ASSERT_TRUE(server.waitForConsoleMode());
    // Ctrl-Z as a key, not a signal sent with kill, so the terminal must still turn it into
    // SIGTSTP while the console mode is on.
    ASSERT_TRUE(server.type("\x1a"));
    expectStopWithSettingsBack(server, SIGTSTP);
    // The foreground moves before the server is continued. The other way round it would wake up as
    // the foreground job and could take the terminal again.
    ASSERT_TRUE(server.moveForeground('b'));
    server.signalServer(SIGCONT);
    expectContinued(server);

    // What is typed now is the shell's input (a whole line, since the terminal
    // is canonical again); reading it would stop the job.
    ASSERT_TRUE(server.type(Esc + "\n"));
    expectNoEvent(server);
    // A job that has merely not stopped might still be stuck; fetching a file shows that it works.
    // The second quiet time then catches a stop brought on by that work.
    EXPECT_TRUE(server.servesAFile());
    expectNoEvent(server);
    EXPECT_TRUE(server.settingsAreOriginal());

    // The ESC typed for the shell still sits in the terminal's input. Left there, it would end the
    // server as soon as it is in the foreground, before the ESC meant for it is typed.
    server.discardTypedInput();
    ASSERT_TRUE(server.moveForeground('f'));
    server.signalServer(SIGCONT); // a running job reports no continue
    EXPECT_TRUE(server.waitForConsoleMode());
    ASSERT_TRUE(server.type(Esc));
    expectNormalEnd(server);
}

// Unlike the job above, this one is never stopped and gets no SIGCONT. It has to notice by itself
// that it lost the foreground, and later that it has it again.
TEST(consoleJobControl, ForegroundTakenWithoutAStopLeavesTheJobRunningAndDeaf)
{
    ServerOnPty server;
    ASSERT_TRUE(server.waitUntilRunning());
    ASSERT_TRUE(server.waitForConsoleMode());
    ASSERT_TRUE(server.moveForeground('b'));
    // Reading this from the background would bring SIGTTIN and a stop; obeying it would end the
    // server. Either would reach expectNoEvent as a report.
    ASSERT_TRUE(server.type(Esc));
    expectNoEvent(server);
    EXPECT_TRUE(server.servesAFile());

    server.discardTypedInput();
    ASSERT_TRUE(server.moveForeground('f'));
    ASSERT_TRUE(server.type(Esc));
    expectNormalEnd(server);
}

// With tostop, a background job that writes to the terminal gets SIGTTOU;
// the server's log lines must not stop it.
TEST(consoleJobControl, BackgroundJobLogsWithTostopSetWithoutStopping)
{
    PtyLaunch launch;
    launch.StopBackgroundOutput = true;
    ServerOnPty server(launch);
    ASSERT_TRUE(server.waitUntilRunning());
    ASSERT_TRUE(server.waitForConsoleMode());
    // Guards the premise. Were the flag cleared by the console mode, background output would raise
    // no SIGTTOU and the rest would prove nothing.
    ASSERT_NE(server.settings().c_lflag & TOSTOP, 0u);
    ASSERT_TRUE(server.moveForeground('b'));

    EXPECT_TRUE(server.servesAFile());
    std::optional<PtyEvent> event = server.nextEvent(QuietMs);
    // Fatal, since a stopped server writes no more and the waits for its output below could only
    // run out.
    ASSERT_FALSE(event.has_value()) << "unexpected report " << event->Kind << " " << event->Value;
    // Staying alive by keeping quiet is not enough: the log lines have to reach the terminal as
    // well.
    EXPECT_TRUE(server.waitForOutput("Create new session: RemoteIP=127.0.0.1 "));
    EXPECT_TRUE(server.waitForOutput("Session closed: RemoteIP=127.0.0.1 "));

    ASSERT_TRUE(server.moveForeground('f'));
    ASSERT_TRUE(server.type(Esc));
    expectNormalEnd(server);
}

// ---- ESC while transfers are in progress ----

const std::string DrainLine = "Got an exit request, but there are still sessions to take care of... Waiting for "
                              "them to finish (but not accepting any new one)...";
const std::string BigFile = "big.bin";

// A TFTP DATA packet: opcode 3 and the block number, each two bytes with the high one first, then
// the payload. Block 2 gives 00 03 00 02.
std::string dataPacket(uint16_t block, const std::string& payload)
{
    const char head[] = {0, 3, static_cast<char>(block >> 8), static_cast<char>(block & 255)};
    // The length is given because the header begins with a zero byte; taken as a C string it would
    // be empty.
    return std::string(head, 4) + payload;
}

std::string sessionFields(uint16_t clientPort, const std::string& name)
{
    return "RemoteIP=127.0.0.1 RemoteTID=" + std::to_string(clientPort) + " Filename=" + name +
           " TransferMode=octet";
}

// Ends in a session count of 1, so it fits only when no other session is open.
std::string createLine(uint16_t clientPort, const std::string& name)
{
    return "Create new session: " + sessionFields(clientPort, name) + " NumberOfActiveSessions=1";
}

// The duration changes from run to run, so the line is compared exactly up to that field and the
// rest by form, such as 0.53s.
void expectClosedLine(const std::string& line, uint16_t clientPort, const std::string& name)
{
    const std::string head = "Session closed: " + sessionFields(clientPort, name) + " Duration=";
    EXPECT_EQ(line.substr(0, head.size()), head) << line;
    // substr throws when its start lies beyond the end. With min, a line shorter than the head
    // gives an empty tail, which fails the match instead.
    EXPECT_TRUE(std::regex_match(line.substr(std::min(head.size(), line.size())), std::regex("[0-9]+\\.[0-9]{2}s")))
        << line;
}

// A 20-block file being fetched: DATA 1 taken and acknowledged, DATA 2 taken
// and its ACK held back, then ESC.
class consoleDrain : public testing::Test {
protected:
    // Its checks are fatal but return only from this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop with it.
    void startTransferThenPressEsc(int retryCount, const std::string& extraConfig = "")
    {
        PtyLaunch launch;
        launch.RetryCount = retryCount;
        launch.ExtraConfig = extraConfig;
        Server.emplace(launch);
        Server->writeFile(BigFile, File);
        ASSERT_TRUE(Server->waitUntilRunning());
        ASSERT_TRUE(Server->waitForConsoleMode());

        Client.sendTo(Server->port(), TftpClient::readRequest(BigFile));
        std::optional<Datagram> first = Client.receive(5s);
        ASSERT_TRUE(first.has_value()) << "no DATA 1";
        ASSERT_EQ(first->Bytes, dataPacket(1, File.substr(0, 512)));
        // The session answers from a port of its own unless SinglePort is set, and later ACKs must
        // go to wherever DATA 1 came from.
        SessionPort = first->FromPort;
        Client.sendTo(SessionPort, TftpClient::ack(1));
        std::optional<Datagram> second = Client.receive(5s);
        ASSERT_TRUE(second.has_value()) << "no DATA 2";
        ASSERT_EQ(second->Bytes, dataPacket(2, File.substr(512, 512)));
        ASSERT_EQ(second->FromPort, SessionPort);

        ASSERT_TRUE(Server->type(Esc));
        // Waiting for this line makes sure the ESC has been acted on; a request sent earlier might
        // still be accepted. The terminal turns each newline into \r\n, and having both ends in
        // the pattern shows that the line stands alone.
        ASSERT_TRUE(Server->waitForOutput("\r\n" + DrainLine + "\r\n"));
    }

    // With SinglePort=1 the session's ACKs come to the server port, which the
    // drain still reads (with workers, the main thread routes them); a
    // request there goes unanswered all the same.
    void drainOnTheServerPort(const std::string& extraConfig)
    {
        ASSERT_NO_FATAL_FAILURE(startTransferThenPressEsc(2, "SinglePort=1\n" + extraConfig));
        EXPECT_EQ(SessionPort, Server->port());

        TftpClient late;
        late.sendTo(Server->port(), TftpClient::readRequest("hello.txt"));
        std::optional<Datagram> answer = late.receive(600ms);
        EXPECT_FALSE(answer.has_value()) << "the request during the drain got " << testing::PrintToString(answer->Bytes);

        // Releases the ACK held back since DATA 2, so the transfer goes on from block 3.
        Client.sendTo(Server->port(), TftpClient::ack(2));
        TftpClient::Transfer rest = Client.receiveFile(3);
        EXPECT_FALSE(rest.TimedOut);
        EXPECT_FALSE(rest.ErrorCode.has_value()) << rest.ErrorText;
        EXPECT_EQ(rest.DataLengths.size(), 18u);
        // Compared inside EXPECT_TRUE so that a mismatch does not print nearly ten kilobytes of
        // binary data twice.
        EXPECT_TRUE(File.substr(0, 1024) + rest.Data == File) << "the file arrived changed";

        expectNormalEnd(*Server);
        std::vector<std::string> lines = Server->linesAfterReport();
        // Three lines also means that the request turned away during the drain was not logged.
        ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
        EXPECT_EQ(lines[0], createLine(Client.localPort(), BigFile));
        EXPECT_EQ(lines[1], DrainLine);
        expectClosedLine(lines[2], Client.localPort(), BigFile);
    }

    // 19 full blocks and a last one of 100 bytes, 9828 bytes in all; the short block ends the
    // transfer. With blocks 1 and 2 taken before the ESC, 18 remain.
    const std::string File = randomBytes(19 * 512 + 100, 20);
    TftpClient Client;
    uint16_t SessionPort = 0;
    // Optional because the server starts on construction and each test first has to choose its
    // retry count and configuration.
    std::optional<ServerOnPty> Server;
};

TEST_F(consoleDrain, TransferRunsToItsEndWhileNewRequestsGoUnanswered)
{
    ASSERT_NO_FATAL_FAILURE(startTransferThenPressEsc(2));

    // Longer than an idle pass of the main loop: the server port is not read.
    TftpClient late;
    late.sendTo(Server->port(), TftpClient::readRequest("hello.txt"));
    std::optional<Datagram> answer = late.receive(600ms);
    EXPECT_FALSE(answer.has_value()) << "the request during the drain got " << testing::PrintToString(answer->Bytes);

    Client.sendTo(SessionPort, TftpClient::ack(2));
    TftpClient::Transfer rest = Client.receiveFile(3);
    EXPECT_FALSE(rest.TimedOut);
    EXPECT_FALSE(rest.ErrorCode.has_value()) << rest.ErrorText;
    EXPECT_EQ(rest.DataLengths.size(), 18u);
    EXPECT_TRUE(File.substr(0, 1024) + rest.Data == File) << "the file arrived changed";

    expectNormalEnd(*Server);
    std::vector<std::string> lines = Server->linesAfterReport();
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], createLine(Client.localPort(), BigFile));
    EXPECT_EQ(lines[1], DrainLine);
    expectClosedLine(lines[2], Client.localPort(), BigFile);
}

TEST_F(consoleDrain, SinglePortSessionRunsToItsEndOnTheServerPort)
{
    drainOnTheServerPort("");
}

TEST_F(consoleDrain, SinglePortSessionOfAWorkerRunsToItsEndOnTheServerPort)
{
    // The setting brings its own newline, as it is appended to the configuration text as it
    // stands.
    drainOnTheServerPort("Workers=4\n");
}

TEST_F(consoleDrain, SilentClientHoldsTheEndUntilTheServerGivesUp)
{
    // One retry: the unanswered DATA 2 comes once more, and the next silence ends the session with
    // an ERROR.
    ASSERT_NO_FATAL_FAILURE(startTransferThenPressEsc(1));

    std::optional<Datagram> resent = Client.receive(5s);
    ASSERT_TRUE(resent.has_value()) << "DATA 2 was not sent again";
    EXPECT_EQ(resent->Bytes, dataPacket(2, File.substr(512, 512)));
    std::optional<Datagram> goodbye = Client.receive(5s);
    ASSERT_TRUE(goodbye.has_value()) << "no ERROR after the resend";
    // Opcode 5, error code 0, 25 characters of text and the closing zero make 30 bytes. The length
    // is spelled out because the literal has zeros inside.
    EXPECT_EQ(goodbye->Bytes, std::string("\0\5\0\0SERVER TIMEOUT. GOOD BYE.\0", 30));
    EXPECT_EQ(goodbye->FromPort, SessionPort);

    expectNormalEnd(*Server);
    std::vector<std::string> lines = Server->linesAfterReport();
    ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], createLine(Client.localPort(), BigFile));
    EXPECT_EQ(lines[1], DrainLine);
    EXPECT_EQ(lines[2], "Remote client don't seem alive anymore. Aborting the session with 127.0.0.1:" +
                            std::to_string(Client.localPort()) + ".");
    expectClosedLine(lines[3], Client.localPort(), BigFile);
}

// A session that has already closed is no reason to drain either.
class consoleEscWithNoSession : public testing::TestWithParam<bool> {};

TEST_P(consoleEscWithNoSession, EndsWithoutLoggingMore)
{
    const bool servedBefore = GetParam();
    ServerOnPty server;
    ASSERT_TRUE(server.waitUntilRunning());
    ASSERT_TRUE(server.waitForConsoleMode());
    if (servedBefore) {
        ASSERT_TRUE(server.servesAFile());
        // The client may have its file before the session is closed. An ESC in that gap would find
        // a session still open and start a drain, with one more log line.
        ASSERT_TRUE(server.waitForOutput("Session closed: "));
    }
    ASSERT_TRUE(server.type(Esc));
    expectNormalEnd(server);
    std::vector<std::string> lines = server.linesAfterReport();
    // Two lines from the earlier transfer or none; the drain message would raise the count.
    ASSERT_EQ(lines.size(), servedBefore ? 2u : 0u) << testing::PrintToString(lines);
    if (servedBefore) {
        EXPECT_EQ(lines[0].substr(0, 20), "Create new session: ");
        EXPECT_EQ(lines[1].substr(0, 16), "Session closed: ");
    }
}

INSTANTIATE_TEST_SUITE_P(console, consoleEscWithNoSession, testing::Bool(),
    [](const testing::TestParamInfo<bool>& info) { return std::string(info.param ? "AfterATransfer" : "NeverServed"); });

// On the console the visible glyph of a control byte ends by putting the
// terminal back: under a UTF-8 locale into UTF-8 (ESC % G), otherwise into
// its default character set (ESC % @). A UTF-8 terminal taken out of UTF-8
// would read the 9B inside a later e caron (C4 9B) as CSI. C1 controls and
// malformed UTF-8 are escaped in either case; well-formed text stays.
TEST(consoleOnPty, GlyphEndingFollowsTheLocaleAndC1ControlsAreEscaped)
{
    // The literal is split where a hex escape is followed by a letter that is itself a hex digit.
    // After the ESC come a stray 9B, the C1 control C2 9B, the overlong form C0 AF, and two
    // well-formed characters.
    const std::string name = "a\x1b" "b\x9b" "c\xc2\x9b" "d\xc0\xaf" "e\xc4\x9b\xe4\xb8\xad";
    const std::string glyph = "\x1b%G\xEF\x80\x9B"; // U+F01B
    // The doubled backslashes make these escapes visible text: the stray 9B is expected as the
    // four characters \x9B.
    const std::string rest = "b\\x9Bc\\xC2\\x9Bd\\xC0\\xAF" "e\xc4\x9b\xe4\xb8\xad";
    for (const auto& [locale, ending] : {std::pair<const char*, const char*>{"C.UTF-8", "\x1b%G"}, {"C", "\x1b%@"}}) {
        SCOPED_TRACE(locale);
        PtyLaunch launch;
        launch.Locale = locale;
        ServerOnPty server(launch);
        ASSERT_TRUE(server.waitUntilRunning());
        TftpClient client;
        client.sendTo(server.port(), TftpClient::readRequest(name));
        ASSERT_TRUE(client.receive(5s).has_value());
        const std::string expected = std::string("A request for a suspicious filename has been rejected (a") +
            glyph + ending + rest + ") from 127.0.0.1:" +
            std::to_string(client.localPort());
        EXPECT_TRUE(server.waitForOutput("\r\n" + expected + "\r\n"))
            << testing::PrintToString(server.linesAfterReport());
        ASSERT_TRUE(server.type(Esc));
        expectNormalEnd(server);
    }
}

} // namespace
