// A server with workers takes requests as the one loop does: a flood from
// one source costs bounded memory, MaxConn counts a burst as the one loop
// counts it, and a request right after the client's ERROR is a new session.
#include "support/option_client.h"
#include "support/run_program.h"
#include "support/server_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

using namespace std::string_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Resident memory of the process in KiB, from /proc; 0 when unreadable.
size_t residentKilobytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:"))
            return std::stoul(line.substr(6));
    }
    return 0;
}

// The sanitizers keep freed memory aside, so resident memory is no measure
// there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MemoryIsMeasured = false;
#else
constexpr bool MemoryIsMeasured = true;
#endif

// The same request from one address and port as fast as it can go for 10 s,
// for a name whose wildcard makes the loop read a folder of 2,000 entries
// and matches none: the main thread keeps at most one of them on its way,
// so memory stays near the idle server's, and an ordinary client is
// answered within a second of the flood's end.
TEST(WorkersAdmission, FloodFromOneSourceKeepsMemoryBounded)
{
    TempDir root;
    for (int i = 0; i < 2000; ++i)
        root.write("entry" + std::to_string(i), "x");
    root.write("hello.txt", "hello\n");
    ServerProcess server({.RootDir = root.path(), .VerboseLevel = 0, .ExtraConfig = "Workers=4\n"});
    std::this_thread::sleep_for(200ms);
    const size_t idle = residentKilobytes(server.pid());
    ASSERT_GT(idle, 0u);

    std::atomic<bool> stop{false};
    std::thread flood([&] {
        TftpClient source;
        const std::string bytes = TftpClient::readRequest("zz*q");
        while (!stop.load(std::memory_order_relaxed))
            source.sendTo(server.port(), bytes);
    });
    size_t most = idle;
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        most = std::max(most, residentKilobytes(server.pid()));
    }
    stop = true;
    flood.join();

    if (MemoryIsMeasured) {
        EXPECT_LE(most, 2 * idle) << "idle " << idle << " KiB, at most " << most << " KiB during the flood";
    }
    // The request may find the server port's buffer still full of the
    // flood, and be dropped by the kernel: the client asks again, as every
    // client does, five times a second.
    TftpClient ordinary;
    std::optional<Datagram> first;
    for (int ask = 0; ask < 5 && !first; ++ask) {
        ordinary.sendTo(server.port(), TftpClient::readRequest("hello.txt"));
        first = ordinary.receive(200ms);
    }
    ASSERT_TRUE(first.has_value()) << "no answer within 1 s of the flood";
    EXPECT_EQ(first->Bytes, "\0\3\0\1hello\n"s);
    EXPECT_TRUE(server.running());
}

// 50 requests for a missing file interleaved with 50 for a file, MaxConn=50:
// with one loop each missing file is refused at once and makes room again,
// so every request is answered. Any number of loops must answer the same.
// The missing name has a wildcard, so that its refusal takes a read of a
// folder of 2,000 entries, and the burst comes faster than the loops refuse.
TEST(WorkersAdmission, BurstBelowMaxConnIsAnsweredAsByOneLoop)
{
    constexpr int MaxConn = 50;
    constexpr int Rounds = 20;
    TempDir root;
    for (int i = 0; i < 2000; ++i)
        root.write("entry" + std::to_string(i), "x");
    root.write("file", "a short file\n");
    for (const int loops : {1, 2, 4, 8, 64}) {
        SCOPED_TRACE(std::to_string(loops) + " loops");
        ServerProcess server({.RootDir = root.path(), .MaxConn = MaxConn, .RetryTimeout = 30, .VerboseLevel = 1,
            .ExtraConfig = "Workers=" + std::to_string(loops) + "\n"});
        int unanswered = 0;
        int wrongErrors = 0;
        for (int round = 0; round < Rounds; ++round) {
            std::vector<std::unique_ptr<TftpClient>> missing;
            std::vector<std::unique_ptr<TftpClient>> valid;
            for (int i = 0; i < MaxConn; ++i) {
                missing.push_back(std::make_unique<TftpClient>());
                valid.push_back(std::make_unique<TftpClient>());
            }
            for (int i = 0; i < MaxConn; ++i) {
                missing[i]->sendTo(server.port(), TftpClient::readRequest("miss*ing"));
                valid[i]->sendTo(server.port(), TftpClient::readRequest("file"));
            }
            for (int i = 0; i < MaxConn; ++i) {
                const std::optional<Datagram> data = valid[i]->receive(2s);
                if (!data || data->Bytes != "\0\3\0\1a short file\n"s) {
                    ++unanswered;
                    continue;
                }
                valid[i]->sendTo(data->FromPort, TftpClient::ack(1));
            }
            for (int i = 0; i < MaxConn; ++i) {
                const std::optional<Datagram> refusal = missing[i]->receive(2s);
                const auto error = refusal ? parseError(refusal->Bytes) : std::nullopt;
                if (!error || error->first != 1)
                    ++wrongErrors;
            }
            // Every session of the round has closed before the next begins.
            for (int closed = 0; closed < 2 * MaxConn - unanswered - wrongErrors; ++closed)
                ASSERT_TRUE(server.waitForLineContaining("Session closed: ", 5s)) << "round " << round;
            if (unanswered != 0 || wrongErrors != 0)
                break;
        }
        EXPECT_EQ(unanswered, 0) << "valid requests without their file";
        EXPECT_EQ(wrongErrors, 0) << "missing files not refused with ERROR 1";
    }
}

// Windowed transfers that keep two loops busy until stopped.
class WindowedLoad {
public:
    WindowedLoad(uint16_t serverPort, size_t transfers)
    {
        for (size_t i = 0; i < transfers; ++i) {
            Threads.emplace_back([this, serverPort] {
                while (!Stop) {
                    RawClient client;
                    client.sendTo(serverPort, request("big", {{"blksize", "1468"}, {"windowsize", "8"}}));
                    if (!client.receive(2s))
                        continue;
                    client.reply(ack(0));
                    fetchWindows(client, 1468, 8);
                }
            });
        }
    }
    ~WindowedLoad()
    {
        Stop = true;
        for (std::thread& thread : Threads)
            thread.join();
    }

private:
    std::atomic<bool> Stop{false};
    std::vector<std::thread> Threads;
};

// UEFI's size probe: the OACK, ERROR 8 from the client, and at once a new
// request from the same port, 2,000 times under load: each new request is a
// new session, never a duplicate.
TEST(WorkersAdmission, RequestRightAfterTheClientsErrorIsANewSession)
{
    constexpr int Tries = 2000;
    TempDir root;
    root.write("big", randomBytes(2 << 20, 3));
    root.write("bootx64.efi", randomBytes(5000, 4));
    // On one CPU the main thread runs whenever a request comes, between any
    // two steps of a loop: between a loop's look at its sockets and its
    // taking of the queue, too.
    const std::string taskset = findProgram("taskset");
    ASSERT_FALSE(taskset.empty()) << "taskset not found (util-linux)";
    ServerProcess server({.RootDir = root.path(), .VerboseLevel = 1,
        .ExtraConfig = "Negotiate=1\nWorkers=2\n", .Wrapper = {taskset, "-c", "0"}});
    const std::string probe = request("bootx64.efi", {{"tsize", "0"}, {"blksize", "1468"}});
    const std::string answer = oack({{"tsize", "5000"}, {"blksize", "1468"}});
    const std::string abort = error(8, "User aborted the transfer");
    int unanswered = 0;
    {
        WindowedLoad load(server.port(), 24);
        RawClient client;
        for (int i = 0; i < Tries && unanswered < 10; ++i) {
            // The log is read as it comes: a full pipe would stall the loops.
            server.readOutput(0ms);
            client.sendTo(server.port(), probe);
            const std::optional<std::string> reply = client.receive(2s);
            if (reply != answer) {
                ADD_FAILURE() << "try " << i << ": " << (reply ? testing::PrintToString(*reply) : "nothing");
                ++unanswered;
                continue;
            }
            client.reply(abort);
        }
    }
    EXPECT_EQ(unanswered, 0) << "of " << Tries << " tries";

    EXPECT_EQ(server.countLines("Got a duplicated request from a client. This request has been ignored."), 0u);
}

} // namespace
