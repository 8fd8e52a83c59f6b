/*
 * Starts the servers under test and keeps their process group ids in a small table that the signal
 * handlers can walk. guardServers installs the handlers, then each start function launches a
 * program and passes it to adoptServer, which records its group. SIGINT and SIGTERM set Stopping
 * and kill the recorded groups, while the watchdog kills them and exits at once. BenchServer::stop
 * takes a group out of the table again, and endServers clears up whatever is left.
 */
#include "bench_servers.h"

#include "cpu_sampling.h"
#include "support/udp.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

std::atomic<bool> Stopping{false};

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Read from the signal handlers: plain process group ids.
constexpr int MaxGroups = 16;
// A slot of 0 is free. The element type is one that a signal handler may read while the main
// program writes it.
volatile sig_atomic_t ServerGroups[MaxGroups] = {};

void rememberGroup(pid_t pgid)
{
    for (auto& slot : ServerGroups) {
        if (slot == 0) {
            slot = pgid;
            return;
        }
    }
}

void forgetGroup(pid_t pgid)
{
    for (auto& slot : ServerGroups) {
        if (slot == pgid)
            slot = 0;
    }
}

void killAllGroups()
{
    // Only positive ids are signalled: kill(-0) would hit the benchmark's own group, and the -1
    // that pid() gives without a process would become kill(1).
    for (auto& slot : ServerGroups) {
        if (slot > 0)
            kill(-slot, SIGKILL);
    }
}

void onStopSignal(int)
{
    Stopping.store(true);
    killAllGroups();
}

void onWatchdog(int)
{
    // Uses only calls allowed in a signal handler, hence write instead of stdio and _exit instead
    // of exit. No destructors run, so the groups must be killed here first.
    killAllGroups();
    const char text[] = "tftp_bench: watchdog expired, servers killed\n";
    [[maybe_unused]] ssize_t ignored = write(2, text, sizeof text - 1);
    _exit(3);
}

// Reaps orphaned grandchildren handed to us as subreaper, within a bound.
void reapLeftovers()
{
    // A reaped child leads straight to the next waitpid; the loop sleeps only while children exist
    // but none has ended.
    const auto deadline = Clock::now() + 2s;
    while (Clock::now() < deadline) {
        const pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid < 0)
            return; // ECHILD: nothing left
        if (pid == 0)
            std::this_thread::sleep_for(10ms);
    }
}

} // namespace

std::unique_ptr<BenchServer> adoptServer(std::string name, uint16_t port, std::unique_ptr<ServerProcess> process)
{
    auto server = std::make_unique<BenchServer>();
    server->Name = std::move(name);
    server->Port = port;
    server->Process = std::move(process);
    // The server leads its own process group, so its pid also serves as the group id.
    rememberGroup(server->pid());
    return server;
}

void guardServers(unsigned watchdogSeconds)
{
    // Orphaned transfer children of a killed server come to us to be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The zeroed flags leave SA_RESTART off, so a signal can break a blocking call with EINTR.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = onWatchdog;
    sigaction(SIGALRM, &action, nullptr);
    alarm(watchdogSeconds);
}

void endServers()
{
    killAllGroups();
    reapLeftovers();
}

void BenchServer::stop()
{
    if (!Process)
        return;
    const pid_t group = Process->pid();
    Process->stop(2s);
    // Forgotten only after the stop, so a signal during the wait still kills the group, and a
    // later process that gets the same id is not hit.
    forgetGroup(group);
    // With Process empty, a second stop(), such as the one from the destructor, returns at once.
    Process.reset();
}

void BenchServer::waitForNoChildren() const
{
    const auto deadline = Clock::now() + 2s;
    while (Clock::now() < deadline && !childrenOf(pid()).empty())
        std::this_thread::sleep_for(2ms);
}

std::unique_ptr<BenchServer> startTuskeld(
    const std::string& binary, const std::string& rootDir, int maxConn, const std::string& extraConfig)
{
    ServerOptions options;
    options.RootDir = rootDir;
    options.MaxConn = maxConn;
    options.RetryTimeout = 1;
    options.RetryCount = 4;
    options.VerboseLevel = 0;
    options.ExtraConfig = extraConfig;
    options.Binary = binary;
    try {
        auto process = std::make_unique<ServerProcess>(options);
        // Read before the call, because the order in which arguments are evaluated is not fixed
        // and process may already be moved from.
        const uint16_t port = process->port();
        return adoptServer("Tuskeld", port, std::move(process));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "Tuskeld did not start: %s\n", failure.what());
        return nullptr;
    }
}

std::unique_ptr<BenchServer> startTftpdHpa(const std::string& binary, const std::string& rootDir)
{
    const uint16_t port = freeUdpPort();
    // --foreground: standalone on the given address, without detaching;
    // --secure: the per-transfer child chroots into the root directory.
    std::unique_ptr<BenchServer> server = adoptServer("tftpd-hpa", port,
        ServerProcess::startProgram(
            binary, {"--foreground", "--address", "127.0.0.1:" + std::to_string(port), "--secure", rootDir}));
    // The server is in the table before this wait, so a signal meanwhile kills it too. On failure,
    // returning destroys the BenchServer, which stops the process and frees its slot.
    if (!server->Process->waitUntilPortTaken(port, 5s)) {
        std::fprintf(stderr, "tftpd-hpa did not start; its output:\n%s\n", server->Process->output().c_str());
        return nullptr;
    }
    server->ForksPerTransfer = true;
    return server;
}

std::unique_ptr<BenchServer> startAtftpd(const std::string& binary, const std::string& rootDir, int maxThreads)
{
    const uint16_t port = freeUdpPort();
    std::unique_ptr<ServerProcess> process = ServerProcess::startProgram(binary,
        {"--daemon", "--no-fork", "--port", std::to_string(port), "--bind-address", "127.0.0.1", "--user", "root.root",
            "--logfile", "/dev/null", "--maxthread", std::to_string(maxThreads), rootDir});
    if (!process->waitUntilPortTaken(port, 5s)) {
        std::fprintf(stderr, "atftpd did not start; its output:\n%s\n", process->output().c_str());
        return nullptr;
    }
    return adoptServer("atftpd", port, std::move(process));
}
