// Several service loops (Workers): the start-up report and the threads, boot
// storms served byte-exact, MaxConn counted over all loops, the duplicate
// test across loops, whole log lines, and the end by ESC and by SIGTERM.
#include "support/option_client.h"
#include "support/server_harness.h"
#include "support/run_program.h"
#include "support/server_on_pty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <map>
#include <regex>
#include <sys/wait.h>
#include <thread>

namespace {

// The names of the server's loop threads, from /proc (a sanitizer may add a
// thread of its own).
std::vector<std::string> loopThreads(pid_t pid)
{
    std::vector<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    DIR* directory = opendir(tasks.c_str());
    if (directory == nullptr)
        return names;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        // A thread may end between readdir and this open; the name then stays empty and fails the
        // prefix test below, so no error handling is needed.
        std::ifstream comm(tasks + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("tuskeld loop "))
            names.push_back(name);
    }
    closedir(directory);
    // readdir gives no fixed order, so the names are sorted to be comparable with those of
    // loopThreadNames.
    std::sort(names.begin(), names.end());
    return names;
}

// The names expected from loopThreads, empty for zero loops. Linux keeps at most 15 characters of
// a thread name, and "tuskeld loop 64" has exactly 15, so a number of three digits would not fit
// this comparison.
std::vector<std::string> loopThreadNames(int loops)
{
    std::vector<std::string> names;
    for (int loop = 1; loop <= loops; ++loop)
        names.push_back("tuskeld loop " + std::to_string(loop));
    // This is text order, in which "loop 10" comes before "loop 2"; both lists must be sorted the
    // same way or equal sets would compare unequal.
    std::sort(names.begin(), names.end());
    return names;
}

// True for a DATA packet (opcode 3) with this block number, high byte first: block 1 begins with
// the bytes 0 3 0 1. No datagram, or one shorter than the four header bytes, gives false, so
// callers can pass the result of receive directly and read the payload from offset 4 afterwards.
bool isData(const std::optional<Datagram>& datagram, uint16_t block)
{
    // The casts matter where char is signed: byte 200 would otherwise compare as -56 and never
    // equal the block's low byte.
    return datagram && datagram->Bytes.size() >= 4 && datagram->Bytes[0] == 0 && datagram->Bytes[1] == 3 &&
        static_cast<uint8_t>(datagram->Bytes[2]) == block >> 8 && static_cast<uint8_t>(datagram->Bytes[3]) == (block & 255);
}

// The port in the text ties the refusal to one client, so a test can look for each refused
// client's own line.
std::string limitLine(uint16_t clientPort, int maxConn)
{
    return "Request from 127.0.0.1:" + std::to_string(clientPort) +
        " has been ignored, because max. connections limit has been reached! (" + std::to_string(maxConn) + ")";
}

// This line names no client, so tests can tell repeats apart only by counting the lines or by
// waiting for one before causing the next.
const std::string DuplicateLine = "Got a duplicated request from a client. This request has been ignored.";
const std::string DrainLine = "Got an exit request, but there are still sessions to take care of... Waiting for "
                              "them to finish (but not accepting any new one)...";

TEST(Workers, StartUpReportFallbacksAndThreads)
{
    // Fallbacks holds the exact lines before the "running" line, Report the lines that the setting
    // adds to the start-up report. An empty list demands that there be none.
    struct Case {
        const char* Label;
        std::string Extra;
        std::vector<std::string> Wrapper; // taskset, for Workers=0
        std::vector<std::string> Fallbacks;
        std::vector<std::string> Report;
        int Loops; // worker threads (none for one loop: the main thread serves)
    };
    const std::string fallback = "Invalid Workers detected -> fallbacking to \"1\"";
    // The accepted range ends at 64: 65, like a negative or non-numeric value, falls back to 1
    // with a message. &H3 is hexadecimal and gives 3. With 0, the report shows the setting and, in
    // parentheses, the loops really started: two CPUs give 2, but MaxConn=1 cuts that to 1.
    const std::vector<Case> cases = {
        {"absent", "", {}, {}, {}, 0},
        {"empty", "Workers=\n", {}, {}, {}, 0},
        {"one", "Workers=1\n", {}, {}, {"Workers: 1"}, 0},
        {"four", "Workers=4\n", {}, {}, {"Workers: 4"}, 4},
        {"the most", "Workers=64\n", {}, {}, {"Workers: 64"}, 64},
        {"too many", "Workers=65\n", {}, {fallback}, {"Workers: 1"}, 0},
        {"negative", "Workers=-1\n", {}, {fallback}, {"Workers: 1"}, 0},
        {"no number", "Workers=many\n", {}, {fallback}, {"Workers: 1"}, 0},
        {"number rules of the other keys", "Workers=&H3\n", {}, {}, {"Workers: 3"}, 3},
        {"one per CPU of the affinity mask", "Workers=0\n", {"taskset", "-c", "0,1"}, {}, {"Workers: 0 (2 loops)"}, 2},
        {"at most MaxConn", "Workers=0\nMaxConn=1\n", {"taskset", "-c", "0,1"}, {}, {"Workers: 0 (1 loop)"}, 0},
    };
    const std::string taskset = findProgram("taskset");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        // A missing taskset fails only the cases that need it; the others still run.
        if (!c.Wrapper.empty() && taskset.empty()) {
            ADD_FAILURE() << "taskset not found (util-linux)";
            continue;
        }
        TempDir root;
        ServerOptions options{.RootDir = root.path(), .ExtraConfig = c.Extra, .Wrapper = c.Wrapper};
        // The table holds just the command's name; the path found above takes its place, and the
        // arguments after it stay.
        if (!options.Wrapper.empty())
            options.Wrapper[0] = taskset;
        // MaxConn from the case's lines, which come after the options' own.
        if (c.Extra.find("MaxConn=") != std::string::npos)
            options.MaxConn = 1;
        ServerProcess server(options);
        const std::vector<std::string> lines = server.lines();
        const auto running = std::find(lines.begin(), lines.end(), "The Tuskeld TFTP service is running...");
        ASSERT_NE(running, lines.end());
        // The range stops before the "running" line, so any unexpected start-up message fails the
        // case too, not only a missing fallback.
        EXPECT_EQ(std::vector<std::string>(lines.begin(), running), c.Fallbacks);
        EXPECT_EQ(server.addedReportLines(), c.Report);
        // taskset becomes the server (exec).
        EXPECT_EQ(loopThreads(server.pid()), loopThreadNames(c.Loops));
        EXPECT_TRUE(server.running());
    }
}

// 200 machines booting at once, on eight loops: every one gets its file
// whole, whether they all ask for one kernel or each for its own.
class WorkersStorm : public testing::TestWithParam<bool> {};

TEST_P(WorkersStorm, TwoHundredClientsOnEightLoopsAllByteExact)
{
    const bool distinctFiles = GetParam();
    constexpr size_t Clients = 200;
    TempDir root;
    // Name and content are computed from the client's index, so nothing has to be stored for the
    // comparison at the end. That relies on randomBytes giving the same bytes for the same size
    // and seed. The files of their own have 30000 to 37363 bytes, each with another seed; the
    // shared one has 64 full blocks and a last one of 77 bytes.
    auto name = [&](size_t i) { return distinctFiles ? "file" + std::to_string(i) : std::string("kernel"); };
    auto content = [&](size_t i) {
        return distinctFiles ? randomBytes(30000 + 37 * i, i + 1) : randomBytes(64 * 512 + 77, 99);
    };
    for (size_t i = 0; i < (distinctFiles ? Clients : 1); ++i)
        root.write(name(i), content(i));
    // MaxConn lies above the 200 clients, so that none is refused for the limit.
    ServerProcess server({.RootDir = root.path(), .MaxConn = 256, .VerboseLevel = 0, .ExtraConfig = "Workers=8\n"});
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed; the main thread reads them after the joins.
    std::vector<TftpClient::Transfer> results(Clients);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < Clients; ++i) {
        threads.emplace_back([&, i] {
            TftpClient client;
            results[i] = client.fetch(server.port(), name(i));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (size_t i = 0; i < Clients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_FALSE(results[i].TimedOut);
        EXPECT_FALSE(results[i].ErrorCode.has_value()) << results[i].ErrorText;
        // Comparing inside EXPECT_TRUE keeps a failure from printing some 30,000 random bytes; the
        // size is printed instead.
        EXPECT_TRUE(results[i].Data == content(i)) << "the file arrived changed (" << results[i].Data.size() << " bytes)";
    }
    EXPECT_TRUE(server.running());
}

// Bool() runs the test with false and with true; the lambda gives the runs readable names.
INSTANTIATE_TEST_SUITE_P(workers, WorkersStorm, testing::Bool(),
    [](const testing::TestParamInfo<bool>& info) { return info.param ? "DistinctFiles" : "SameFile"; });

// MaxConn counts the sessions of every loop together: of 20 clients on 8
// loops exactly 10 are served at once, the other 10 get today's refusal, and
// one of them is served once the first ones are done.
TEST(Workers, MaxConnCountsTheSessionsOfEveryLoop)
{
    constexpr int MaxConn = 10;
    constexpr size_t Clients = 20;
    TempDir root;
    // 700 bytes make two blocks, 512 and 188. A served session therefore stays open after block 1
    // until its client sends the ACKs, and holds its place while the other requests are judged.
    const std::string file = randomBytes(700, 5);
    root.write("two-blocks", file);
    ServerProcess server(
        {.RootDir = root.path(), .MaxConn = MaxConn, .RetryTimeout = 30, .ExtraConfig = "Workers=8\n"});
    std::vector<std::unique_ptr<TftpClient>> clients;
    // Every request is sent before any answer is read, so no session can finish and make room for
    // a later client.
    for (size_t i = 0; i < Clients; ++i) {
        clients.push_back(std::make_unique<TftpClient>());
        clients.back()->sendTo(server.port(), TftpClient::readRequest("two-blocks"));
    }
    std::map<size_t, uint16_t> served; // client, its session's port
    std::vector<size_t> refused;
    for (size_t i = 0; i < Clients; ++i) {
        const std::optional<Datagram> first = clients[i]->receive(2s);
        // Which ten clients win is not fixed, so the test records it here and checks only the
        // numbers.
        if (isData(first, 1)) {
            served[i] = first->FromPort;
            EXPECT_EQ(first->Bytes.substr(4), file.substr(0, 512));
        } else {
            // A refused client gets no packet at all; the refusal shows only in the log. The
            // message reads the datagram, which is allowed because it is evaluated only when the
            // check fails, that is, when there is one.
            EXPECT_FALSE(first.has_value()) << testing::PrintToString(first->Bytes);
            refused.push_back(i);
        }
    }
    // This has to stop the test on failure: with all 20 served, refused would be empty and
    // refused.front() below invalid.
    ASSERT_EQ(served.size(), static_cast<size_t>(MaxConn));
    for (size_t i : refused)
        EXPECT_TRUE(server.waitForLine(limitLine(clients[i]->localPort(), MaxConn), 2s)) << "client " << i;
    EXPECT_EQ(server.countLines("Create new session: ", true), static_cast<size_t>(MaxConn));

    for (const auto& [i, port] : served) {
        // The ACK goes to the session's own port, not to the server's. The next datagram must be
        // block 2, so a block 1 sent again in the meantime would fail the check.
        clients[i]->sendTo(port, TftpClient::ack(1));
        const std::optional<Datagram> second = clients[i]->receive(2s);
        ASSERT_TRUE(isData(second, 2)) << "client " << i;
        EXPECT_EQ(second->Bytes.substr(4), file.substr(512));
        clients[i]->sendTo(port, TftpClient::ack(2));
    }
    // A client can have its last block before the server has closed the session. Asking again
    // without this wait could still meet the limit.
    for (int closed = 0; closed < MaxConn; ++closed)
        ASSERT_TRUE(server.waitForLineContaining("Session closed: ", 2s)) << closed << " closed";
    // The same socket that was refused is used again, so the earlier refusal must not count
    // against its address and port.
    TftpClient& again = *clients[refused.front()];
    const TftpClient::Transfer transfer = again.fetch(server.port(), "two-blocks");
    EXPECT_TRUE(transfer.Data == file) << transfer.Error;
}

// A request from a client whose session is in one loop goes to that loop,
// whichever loop has the fewest sessions now, and is judged a duplicate
// there; once the session has closed the client may start another.
TEST(Workers, RepeatedRequestIsADuplicateInTheLoopOfItsSession)
{
    struct Case {
        const char* Label;
        int Loops;
        size_t OthersBefore; // clients with a session before the repeating one
        size_t OthersAfter;  // and after it, before it repeats
    };
    // The sessions open when the request is repeated number 1, 3 and 10 (3 before, 6 after and the
    // client's own).
    const std::vector<Case> cases = {
        {"alone on two loops", 2, 0, 0},
        {"its loop now the busiest", 2, 0, 2},
        {"after others, on eight loops", 8, 3, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        TempDir root;
        // 1500 bytes make three blocks, so each session stays open after block 1 for as long as
        // its client sends no ACK.
        const std::string file = randomBytes(1500, 7);
        root.write("file", file);
        ServerProcess server({.RootDir = root.path(), .RetryTimeout = 30,
            .ExtraConfig = "Workers=" + std::to_string(c.Loops) + "\n"});
        std::vector<std::unique_ptr<TftpClient>> others;
        // Waiting for block 1 before the next request starts the sessions one after another. An
        // ASSERT in here leaves only the lambda, which is why the calls are wrapped in
        // ASSERT_NO_FATAL_FAILURE: that ends the test as well.
        auto startOthers = [&](size_t count) {
            for (size_t i = 0; i < count; ++i) {
                others.push_back(std::make_unique<TftpClient>());
                others.back()->sendTo(server.port(), TftpClient::readRequest("file"));
                ASSERT_TRUE(isData(others.back()->receive(2s), 1));
            }
        };
        ASSERT_NO_FATAL_FAILURE(startOthers(c.OthersBefore));
        TftpClient client;
        client.sendTo(server.port(), TftpClient::readRequest("file"));
        const std::optional<Datagram> first = client.receive(2s);
        ASSERT_TRUE(isData(first, 1));
        ASSERT_NO_FATAL_FAILURE(startOthers(c.OthersAfter));
        const size_t sessions = c.OthersBefore + c.OthersAfter + 1;
        ASSERT_EQ(server.countLines("Create new session: ", true), sessions);

        for (int repeat = 0; repeat < 3; ++repeat) {
            // The repeat comes from the same socket, hence the same address and port, while the
            // first session still waits for its ACK.
            client.sendTo(server.port(), TftpClient::readRequest("file"));
            ASSERT_TRUE(server.waitForLine(DuplicateLine, 2s)) << "repeat " << repeat;
        }
        // No second session: nothing comes from another port.
        const std::optional<Datagram> stray = client.receive(300ms);
        // A second session would send its own block 1, which this wait would catch.
        EXPECT_FALSE(stray.has_value()) << "from port " << stray->FromPort;
        EXPECT_EQ(server.countLines("Create new session: ", true), sessions);

        // The first session must have survived the repeats: it goes on from block 1 at its own
        // port, and the remaining blocks must complete the file.
        client.sendTo(first->FromPort, TftpClient::ack(1));
        const TftpClient::Transfer rest = client.receiveFile(2);
        EXPECT_TRUE(file.substr(0, 512) + rest.Data == file) << rest.Error;
        // Until the session has closed, a request from this port would be one more duplicate. The
        // text stops before the duration, which differs from run to run.
        ASSERT_TRUE(server.waitForLine("Session closed: RemoteIP=127.0.0.1 RemoteTID=" +
                std::to_string(client.localPort()) + " Filename=file TransferMode=octet",
            2s, true));
        const TftpClient::Transfer again = client.fetch(server.port(), "file");
        EXPECT_TRUE(again.Data == file) << again.Error;
        // Still three, so the new fetch was not taken for a repeat.
        EXPECT_EQ(server.countLines(DuplicateLine), 3u);
    }
}

// Eight loops logging every block: only whole lines of the known kinds, and
// each session's lines in its own order.
TEST(Workers, EightLoopsAtLevelThreeWriteOnlyWholeLines)
{
    // Each file has 40 * 512 - 100 = 20380 bytes: 39 full blocks and one of 412, so block 40 is
    // the last.
    constexpr size_t Clients = 32;
    constexpr size_t Blocks = 40;
    TempDir root;
    for (size_t i = 0; i < Clients; ++i)
        root.write("file" + std::to_string(i), randomBytes(Blocks * 512 - 100, i));
    ServerProcess server({.RootDir = root.path(), .VerboseLevel = 3, .ExtraConfig = "Workers=8\n"});
    std::atomic<size_t> done{0};
    std::vector<TftpClient::Transfer> results(Clients);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < Clients; ++i) {
        threads.emplace_back([&, i] {
            TftpClient client;
            results[i] = client.fetch(server.port(), "file" + std::to_string(i));
            ++done;
        });
    }
    // The pipe is read while they run: a full pipe would stall every loop.
    while (done < Clients)
        server.readOutput(20ms);
    for (std::thread& thread : threads)
        thread.join();
    // The clients can be done before the server has logged the end of their sessions; the lines
    // are taken only once all 32 have closed.
    for (size_t closed = 0; closed < Clients; ++closed)
        ASSERT_TRUE(server.waitForLineContaining("Session closed: ", 5s)) << closed << " closed";
    for (size_t i = 0; i < Clients; ++i)
        EXPECT_TRUE(results[i].Ok) << "client " << i << ": " << results[i].Error;

    // These patterns are used with regex_match, which must fit the whole line, so a line cut short
    // or two run together fit none of them. Each captures the file name, which stands for the
    // session because every client fetches a file of its own.
    const std::regex create(
        "Create new session: RemoteIP=127\\.0\\.0\\.1 RemoteTID=[0-9]+ Filename=(file[0-9]+) TransferMode=octet "
        "NumberOfActiveSessions=[0-9]+");
    const std::regex sent("Sent block #([0-9]+) of file (file[0-9]+)\\.");
    const std::regex ack("Got a valid ACK for (file[0-9]+) from 127\\.0\\.0\\.1:[0-9]+\\.");
    const std::regex closed("Session closed: RemoteIP=127\\.0\\.0\\.1 RemoteTID=[0-9]+ Filename=(file[0-9]+) "
                            "TransferMode=octet Duration=[0-9]+\\.[0-9]{2}s");
    // What the log has shown of one session so far. LastBlock starts at 0, so the first block
    // accepted after the creation is block 1.
    struct Seen {
        bool Created = false;
        bool Closed = false;
        size_t LastBlock = 0;
        size_t Acks = 0;
    };
    std::map<std::string, Seen> files;
    const std::vector<std::string> lines = server.lines();
    // The sessions' lines follow the dashed line of the start-up report; what comes before it
    // would match none of the patterns.
    const auto report = std::find(lines.begin(), lines.end(), "-------------------------");
    ASSERT_NE(report, lines.end());
    // Without the final line feed the last line might be only a part of one.
    EXPECT_EQ(server.output().back(), '\n');
    for (auto line = report + 1; line != lines.end(); ++line) {
        std::smatch match;
        if (std::regex_match(*line, match, create)) {
            Seen& seen = files[match[1]];
            EXPECT_FALSE(seen.Created) << *line;
            seen.Created = true;
        } else if (std::regex_match(*line, match, sent)) {
            Seen& seen = files[match[2]];
            const size_t block = std::stoul(match[1]);
            EXPECT_TRUE(seen.Created && !seen.Closed) << *line;
            // A skipped block or a step back means that lines of one session came out of order.
            EXPECT_TRUE(block == seen.LastBlock + 1 || block == seen.LastBlock) << *line; // on, or a resend
            seen.LastBlock = block;
        } else if (std::regex_match(*line, match, ack)) {
            Seen& seen = files[match[1]];
            EXPECT_TRUE(seen.Created && !seen.Closed && seen.LastBlock > 0) << *line;
            ++seen.Acks;
        } else if (std::regex_match(*line, match, closed)) {
            Seen& seen = files[match[1]];
            // All 40 blocks must have been sent and acknowledged before the close; there may be
            // more ACK lines than blocks, so the test is for at least 40.
            EXPECT_TRUE(seen.Created && seen.LastBlock == Blocks && seen.Acks >= Blocks) << *line;
            seen.Closed = true;
        } else {
            ADD_FAILURE() << "not a whole line of a known kind: " << testing::PrintToString(*line);
        }
    }
    // The map gets an entry for each file name a line mentions, so the count shows that every
    // session was logged; the loop below then finds those without a closing line.
    EXPECT_EQ(files.size(), Clients);
    for (const auto& [name, seen] : files)
        EXPECT_TRUE(seen.Closed) << name;
}

// ESC on the console: no new request is taken, and the sessions of every
// loop (four clients on four loops, one each) run to their end.
TEST(WorkersOnPty, EscDrainsTheSessionsOfEveryLoop)
{
    PtyLaunch launch;
    launch.ExtraConfig = "Workers=4\n";
    ServerOnPty server(launch);
    // Nine full blocks and one of 10 bytes: with block 1 not acknowledged, every session still has
    // work left when ESC comes.
    const std::string file = randomBytes(9 * 512 + 10, 21);
    server.writeFile("big.bin", file);
    ASSERT_TRUE(server.waitUntilRunning());
    // ESC is typed only after this wait, when the server has set the terminal up for its keys.
    ASSERT_TRUE(server.waitForConsoleMode());

    std::vector<std::unique_ptr<TftpClient>> clients;
    std::vector<uint16_t> sessionPorts;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<TftpClient>());
        clients.back()->sendTo(server.port(), TftpClient::readRequest("big.bin"));
        const std::optional<Datagram> first = clients.back()->receive(5s);
        ASSERT_TRUE(isData(first, 1)) << "client " << i;
        sessionPorts.push_back(first->FromPort);
    }
    ASSERT_TRUE(server.type("\x1b"));
    // The late request must come after the server has begun to drain; sent before this line
    // appears, it could still be accepted.
    ASSERT_TRUE(server.waitForOutput("\r\n" + DrainLine + "\r\n"));

    TftpClient late;
    late.sendTo(server.port(), TftpClient::readRequest("hello.txt"));
    const std::optional<Datagram> answer = late.receive(600ms);
    // Any datagram fails this, an ERROR as well as a first block: during the drain the server has
    // to stay silent.
    EXPECT_FALSE(answer.has_value()) << "the request during the drain was answered";

    for (size_t i = 0; i < clients.size(); ++i) {
        clients[i]->sendTo(sessionPorts[i], TftpClient::ack(1));
        const TftpClient::Transfer rest = clients[i]->receiveFile(2);
        EXPECT_TRUE(file.substr(0, 512) + rest.Data == file) << "client " << i << ": " << rest.Error;
    }
    const std::optional<int> status = server.waitForEnd();
    ASSERT_TRUE(status.has_value()) << "the server did not end";
    // Both parts are needed: the exit code means something only if the process ended by itself and
    // not by a signal.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_TRUE(server.settingsAreOriginal());
    const std::vector<std::string> lines = server.linesAfterReport();
    // The drain is announced once for the whole server, not once by each loop.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), DrainLine), 1) << testing::PrintToString(lines);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("Session closed: ");
    }), 4) << testing::PrintToString(lines);
    // One drain line and four closing lines leave four others, as many as there were sessions to
    // create; a line about the late request would make the count ten.
    EXPECT_EQ(lines.size(), 9u) << testing::PrintToString(lines);
}

// ESC after windowed transfers on four loops: each loop frees what it took
// for its windows, and the server ends with code 0 (a sanitizer build ends
// with another code on a leak).
TEST(WorkersOnPty, EscAfterWindowsOnFourLoopsEndsClean)
{
    PtyLaunch launch;
    launch.ExtraConfig = "Workers=4\nNegotiate=1\n";
    ServerOnPty server(launch);
    // 41 blocks in windows of four make ten full windows and a last one with a single block of 3
    // bytes.
    const std::string file = randomBytes(40 * 512 + 3, 22);
    server.writeFile("windowed.bin", file);
    ASSERT_TRUE(server.waitUntilRunning());
    ASSERT_TRUE(server.waitForConsoleMode());
    for (int i = 0; i < 8; ++i) {
        RawClient client;
        client.sendTo(server.port(), request("windowed.bin", {{"blksize", "512"}, {"windowsize", "4"}}));
        // The server must accept both options unchanged; data starts only after the ACK of block 0
        // that follows.
        ASSERT_EQ(client.receive(), oack({{"blksize", "512"}, {"windowsize", "4"}})) << "client " << i;
        client.reply(ack(0));
        const Fetched fetched = fetchWindows(client, 512, 4);
        EXPECT_TRUE(fetched.Complete && fetched.Data == file) << "client " << i;
    }
    ASSERT_TRUE(server.type("\x1b"));
    const std::optional<int> status = server.waitForEnd();
    ASSERT_TRUE(status.has_value()) << "the server did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

// SIGTERM while eight loops serve a storm: the server ends at once by the
// signal, with the terminal's own settings back.
TEST(WorkersOnPty, SigtermMidStormPutsTheTerminalBack)
{
    PtyLaunch launch;
    // Above the 32 clients, so that all of them get a session.
    launch.MaxConn = 64;
    launch.ExtraConfig = "Workers=8\n";
    ServerOnPty server(launch);
    // 4 MiB are 8192 blocks of 512 bytes, sent one at a time, which keeps the transfers going
    // while the signal arrives.
    server.writeFile("kernel", randomBytes(4 << 20, 3));
    ASSERT_TRUE(server.waitUntilRunning());
    ASSERT_TRUE(server.waitForConsoleMode());

    std::atomic<bool> stop{false};
    std::atomic<size_t> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i) {
        threads.emplace_back([&] {
            TftpClient client;
            LockStep how;
            // The content does not matter here, so the clients do not keep it. The stop flag and
            // the block timeout let them give up once the server is gone; otherwise the joins
            // below could wait for long.
            how.KeepData = false;
            how.Stop = &stop;
            how.BlockTimeout = 2s;
            how.AfterFirstBlock = [&] { ++started; };
            client.fetch(server.port(), "kernel", "octet", how);
        });
    }
    // The signal should meet 32 sessions that have all sent a block, but the wait is bounded, so
    // that a client without an answer makes the test fail and not hang.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (started < 32 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // EXPECT and not ASSERT: returning while the threads are unjoined would destroy them and
    // terminate the whole test program.
    EXPECT_EQ(started.load(), 32u);
    server.signalServer(SIGTERM);
    const std::optional<int> status = server.waitForEnd();
    // The flag is set only after the wait for the server's end, so the clients keep up the load
    // while the signal is handled.
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(status.has_value()) << "the server did not end";
    // The process has to die by the signal itself; an ordinary exit, even with code 0, fails here.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
    EXPECT_TRUE(server.settingsAreOriginal());
}

} // namespace
