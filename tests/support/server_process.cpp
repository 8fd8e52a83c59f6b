/*
 * Runs a server as a child process and turns its piped output into lines that tests can wait for.
 * Each way to start one ends in start(), which forks and sets Pid and OutputFd. From then on
 * collect() is the only reader of the pipe: it appends to Output and splits off Lines, which the
 * queries and waits search. Status is set once the child is reaped; signal(), waitForExit() and
 * killAndReap() look at it first, as the kernel may give a reaped pid to another process.
 */
#include "support/server_process.h"

#include "support/run_program.h"
#include "support/udp.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef TUSKELD_BINARY
#define TUSKELD_BINARY "build/tuskeld"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

} // namespace

int testServiceLoops()
{
    const char* workers = std::getenv("TUSKELD_TEST_WORKERS");
    return workers != nullptr && std::atoi(workers) > 1 ? std::atoi(workers) : 1;
}

// A port the harness picked may be taken by another test between the pick
// and the server's bind: the server then ends at once with its bind line,
// and starts again on another port.
constexpr int PortPicks = 5;

ServerProcess::ServerProcess(const ServerOptions& options)
{
    for (int pick = 1;; ++pick) {
        startOnPort(options, options.Port != 0 ? options.Port : freeUdpPort());
        if (waitForLine("-------------------------", 5s))
            break;
        // Done before a possible throw, as the destructor does not run for an object whose
        // constructor failed.
        killAndReap();
        const bool portTaken = Output.find("Fatal error: Failed to bind to the local UDP/") != std::string::npos;
        // A port named by the caller is not swapped for another, and a failure other than the bind
        // is not retried. At most five starts are made.
        if (options.Port != 0 || !portTaken || pick == PortPicks)
            throw std::runtime_error("server did not start; output:\n" + Output);
        // What the failed start left would mislead the next one: after nine old lines, Matched
        // would make the wait begin at the tenth new line, and an old Status would make the new
        // child look ended.
        Output.clear();
        Lines.clear();
        Parsed = 0;
        Matched.clear();
        Status.reset();
    }
    if (!options.Wrapper.empty()) {
        std::ifstream children("/proc/" + std::to_string(Pid) + "/task/" + std::to_string(Pid) + "/children");
        if (!(children >> WrappedPid))
            WrappedPid = -1; // the wrapper became the server (exec)
    }
}

void ServerProcess::startOnPort(const ServerOptions& options, uint16_t port)
{
    ConfigDir.emplace();
    Port = port;
    std::ostringstream config;
    config << "RootDir=" << options.RootDir << "\n"
           << "SrvPort=" << Port << "\n"
           << "MaxConn=" << options.MaxConn << "\n"
           << "RetryTimeout=" << options.RetryTimeout << "\n"
           << "RetryCount=" << options.RetryCount << "\n"
           << "VerboseLevel=" << options.VerboseLevel << "\n"
           << options.ExtraConfig;
    // The suite's second run over several service loops, unless the case
    // sets its own.
    const char* workers = std::getenv("TUSKELD_TEST_WORKERS");
    // The line feed in front keeps the key on a line of its own when ExtraConfig does not end with
    // one.
    if (workers != nullptr && *workers != '\0' && options.ExtraConfig.find("Workers=") == std::string::npos)
        config << "\nWorkers=" << workers << "\n";
    ConfigPath = ConfigDir->write("tuskeld.conf", config.str());
    start(options.Binary.empty() ? TUSKELD_BINARY : options.Binary, {ConfigPath}, options.Env, options.OpenFileLimit,
        options.Wrapper);
}

ServerProcess::ServerProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& env)
{
    start(TUSKELD_BINARY, arguments, env, 0);
}

ServerProcess::ServerProcess(
    const std::vector<std::string>& arguments, const std::vector<std::string>& env, const std::string& stdinPath)
    : StdinPath(stdinPath)
{
    start(TUSKELD_BINARY, arguments, env, 0);
}

std::unique_ptr<ServerProcess> ServerProcess::startProgram(
    const std::string& program, const std::vector<std::string>& arguments)
{
    std::unique_ptr<ServerProcess> server(new ServerProcess());
    server->start(program, arguments, {}, 0);
    return server;
}

ServerProcess::~ServerProcess()
{
    killAndReap();
}

void ServerProcess::killAndReap()
{
    if (WrappedPid > 0)
        kill(WrappedPid, SIGKILL);
    WrappedPid = -1;
    if (Pid > 0 && !Status) {
        // A negative pid addresses the whole group, so children the server left in it go too. The
        // group is checked first, as the child may not lead one.
        if (getpgid(Pid) == Pid)
            kill(-Pid, SIGKILL);
        kill(Pid, SIGKILL);
        int status = 0;
        waitpid(Pid, &status, 0);
        Status = status;
    }
    if (OutputFd >= 0)
        close(OutputFd);
    OutputFd = -1;
}

void ServerProcess::start(const std::string& program, const std::vector<std::string>& arguments,
    const std::vector<std::string>& env, int openFileLimit, const std::vector<std::string>& wrapper)
{
    int pipeFds[2];
    // Close-on-exec drops the pipe's own descriptors in the new program, while the copies dup2()
    // makes on 1 and 2 stay open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    for (const std::string& argument : wrapper)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    Pid = fork();
    if (Pid == 0) {
        dieWithParent(parent);
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        const int input = open(StdinPath.c_str(), O_RDONLY);
        dup2(input, 0);
        setpgid(0, 0); // no terminal's foreground group: no console mode
        // The log's bytes depend on the locale; a case may set another.
        setenv("LC_ALL", "C", 1);
        // Comes after LC_ALL so that an entry can replace it. putenv() keeps the pointer, and the
        // strings live until execv() replaces the process.
        for (const std::string& entry : env)
            putenv(const_cast<char*>(entry.c_str()));
        if (openFileLimit > 0) {
            rlimit limit{static_cast<rlim_t>(openFileLimit), static_cast<rlim_t>(openFileLimit)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        execv(argv[0], argv.data());
        // Reached when execv() fails; _exit() leaves out the exit handlers and stream buffers
        // copied from the test.
        _exit(127);
    }
    if (Pid > 0)
        setpgid(Pid, Pid); // also here, so that the group exists before the child runs
    // The read end sees the end of the output only when no process holds the write end any more,
    // the parent included.
    close(pipeFds[1]);
    OutputFd = pipeFds[0];
    // Lets the read loop in collect() stop at an empty pipe instead of blocking.
    fcntl(OutputFd, F_SETFL, O_NONBLOCK);
}

void ServerProcess::collect(std::chrono::milliseconds timeout)
{
    pollfd entry{OutputFd, POLLIN, 0};
    // After killAndReap() OutputFd is -1, which poll() ignores, so nothing is read and the text
    // collected earlier stays available.
    if (poll(&entry, 1, static_cast<int>(timeout.count())) <= 0)
        return;
    char buffer[65536];
    ssize_t count;
    while ((count = read(OutputFd, buffer, sizeof buffer)) > 0)
        Output.append(buffer, static_cast<size_t>(count));
    size_t end;
    // An unfinished line waits for its end: "ab", a line feed and "cd" put "ab" into Lines and
    // leave Parsed at 3 until the next line feed comes.
    while ((end = Output.find('\n', Parsed)) != std::string::npos) {
        Lines.push_back(Output.substr(Parsed, end - Parsed));
        Parsed = end + 1;
    }
}

std::vector<std::string> ServerProcess::lines()
{
    collect(0ms);
    return Lines;
}

std::vector<std::string> ServerProcess::linesAfter(const std::string& first, size_t count)
{
    const std::vector<std::string> all = lines();
    const auto found = std::find(all.begin(), all.end(), first);
    if (found == all.end())
        return {};
    const auto begin = found + 1;
    // With five lines, the match at index 2 and a count of 4, the two lines that are left are
    // returned.
    const auto end = begin + static_cast<std::ptrdiff_t>(std::min(count, static_cast<size_t>(all.end() - begin)));
    return {begin, end};
}

std::vector<std::string> ServerProcess::addedReportLines()
{
    std::vector<std::string> added;
    bool inside = false;
    for (const std::string& line : lines()) {
        if (line == "-------------------------")
            break;
        if (inside)
            added.push_back(line);
        inside = inside || line.starts_with("VerboseLevel: ");
    }
    return added;
}

std::string ServerProcess::output()
{
    collect(0ms);
    return Output;
}

size_t ServerProcess::countLines(const std::string& text, bool partial)
{
    collect(0ms);
    size_t count = 0;
    for (const std::string& line : Lines)
        count += partial ? line.find(text) != std::string::npos : line == text;
    return count;
}

bool ServerProcess::waitForLine(const std::string& text, std::chrono::milliseconds timeout, bool partial)
{
    const auto deadline = Clock::now() + timeout;
    // Exact and partial waits for the same text keep separate positions. A match moves the
    // position past its line, so two waits need two such lines; after a timeout the next wait goes
    // on where this one stopped scanning.
    size_t& next = Matched[(partial ? "~" : "=") + text];
    for (;;) {
        collect(0ms);
        for (; next < Lines.size(); ++next) {
            const std::string& line = Lines[next];
            if (partial ? line.find(text) != std::string::npos : line == text) {
                ++next;
                return true;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms)
            return false;
        collect(std::min(left, 50ms));
    }
}

void ServerProcess::signal(int number)
{
    if (Pid > 0 && !Status)
        kill(Pid, number);
}

std::optional<int> ServerProcess::waitForExit(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!Status) {
        int status = 0;
        if (waitpid(Pid, &status, WNOHANG) == Pid) {
            Status = status;
            break;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        // Reading between the checks lets a server blocked on a full pipe go on and end.
        collect(10ms);
    }
    collect(0ms);
    return Status;
}

bool ServerProcess::running()
{
    return !waitForExit(0ms).has_value();
}

bool ServerProcess::waitUntilPortTaken(uint16_t port, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        if (portIsTaken(port))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool ServerProcess::endWrapped(int signal, std::chrono::milliseconds timeout)
{
    if (WrappedPid <= 0)
        return false;
    kill(WrappedPid, signal);
    // Only the wrapper is a child that can be waited for. On a timeout WrappedPid is kept, so that
    // killAndReap() still kills the server.
    if (!waitForExit(timeout))
        return false;
    WrappedPid = -1;
    return true;
}

void ServerProcess::stop(std::chrono::milliseconds grace)
{
    if (Pid <= 0)
        return;
    // Asked before the wait, since getpgid() fails once the child has been reaped and its pid is
    // gone.
    const bool ownGroup = getpgid(Pid) == Pid;
    if (!Status)
        kill(ownGroup ? -Pid : Pid, SIGTERM);
    waitForExit(grace);
    if (ownGroup)
        kill(-Pid, SIGKILL); // also any child left in the group
    if (!Status) {
        kill(Pid, SIGKILL);
        waitForExit(std::chrono::hours(1));
    }
}
