// Test and benchmark support: a server started as a child process in a
// process group of its own, its standard output and error collected through
// a pipe. The Tuskeld binary built beside the tests is started with a
// temporary configuration written from ServerOptions; another program (a TFTP
// server to compare with) can be started the same way. With
// TUSKELD_TEST_WORKERS=N in the environment that configuration ends with
// Workers=N (the end-to-end tests' second run, over N service loops).
#pragma once

#include "support/temp_dir.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// The service loops the servers of this run have: TUSKELD_TEST_WORKERS, or 1.
int testServiceLoops();

struct ServerOptions {
    std::string RootDir;
    uint16_t Port = 0; // 0: a free port is chosen
    int MaxConn = 128;
    int RetryTimeout = 1;
    int RetryCount = 4;
    int VerboseLevel = 1;
    std::string ExtraConfig{};      // further lines for the configuration file
    std::vector<std::string> Env{}; // NAME=VALUE added to the environment
    int OpenFileLimit = 0;          // soft and hard RLIMIT_NOFILE when not 0
    // A program and its arguments that start the server (such as strace);
    // the server binary and its arguments follow them.
    std::vector<std::string> Wrapper{};
    std::string Binary{}; // empty: the Tuskeld built with the tests
};

class ServerProcess {
public:
    // Starts the server and waits for its report to end; throws when the
    // report does not come.
    explicit ServerProcess(const ServerOptions& options);
    // Starts the binary with exactly these arguments, no waiting.
    explicit ServerProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& env = {});
    // As above, with standard input read from this file instead of /dev/null.
    ServerProcess(
        const std::vector<std::string>& arguments, const std::vector<std::string>& env, const std::string& stdinPath);
    // Starts another program with these arguments, no waiting.
    static std::unique_ptr<ServerProcess> startProgram(
        const std::string& program, const std::vector<std::string>& arguments);
    // Kills the whole process group and reaps the server.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    uint16_t port() const { return Port; }
    const std::string& configPath() const { return ConfigPath; }
    pid_t pid() const { return Pid; }
    // Started through a ServerOptions::Wrapper that runs the server as its
    // child (as strace does): the server's own pid; -1 otherwise. A server
    // still running is killed with the wrapper, which (like strace) would
    // leave it behind.
    pid_t wrappedPid() const { return WrappedPid; }
    // Sends the signal to the wrapped server and waits for the wrapper to
    // end; false when it did not within the time.
    bool endWrapped(int signal, std::chrono::milliseconds timeout);

    // Waits until a log line equals the text (or, with partial, contains it)
    // beyond the lines already matched by earlier waits of the same text.
    bool waitForLine(
        const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5), bool partial = false);
    bool waitForLineContaining(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return waitForLine(text, timeout, true);
    }
    // All lines printed so far (each without its line feed).
    std::vector<std::string> lines();
    // The lines that follow the first line equal to `first` (fewer when the
    // output ends sooner, none when there is no such line).
    std::vector<std::string> linesAfter(const std::string& first, size_t count);
    // The start-up report's lines after "VerboseLevel: ", up to the closing
    // hyphens: those of the keys added to the first six.
    std::vector<std::string> addedReportLines();
    // Reads what the server printed, waiting up to this long for output. A
    // server that logs much must be read while it works: it blocks once the
    // pipe is full.
    void readOutput(std::chrono::milliseconds wait) { collect(wait); }
    // The raw output so far.
    std::string output();
    size_t countLines(const std::string& text, bool partial = false);

    void signal(int number);
    // Waits for the process to end; the wait status, or nullopt on timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool running();
    // Waits until some socket holds the UDP port (for a server that prints
    // nothing when it is ready); false once the server has ended or the time
    // is up.
    bool waitUntilPortTaken(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // SIGTERM to the process group, SIGKILL to it after the grace time (also
    // to any child left in the group); the server is reaped.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

private:
    ServerProcess() = default;
    void startOnPort(const ServerOptions& options, uint16_t port);
    void start(const std::string& program, const std::vector<std::string>& arguments,
        const std::vector<std::string>& env, int openFileLimit, const std::vector<std::string>& wrapper = {});
    void collect(std::chrono::milliseconds timeout);
    void killAndReap();

    pid_t Pid = -1;
    pid_t WrappedPid = -1;
    int OutputFd = -1;
    std::string Output;
    std::vector<std::string> Lines; // the complete lines of Output
    size_t Parsed = 0;              // Output up to here is split into Lines
    std::optional<int> Status;
    uint16_t Port = 0;
    std::string ConfigPath;
    std::map<std::string, size_t> Matched; // per wait text: the line to scan from
    std::optional<TempDir> ConfigDir;
    std::string StdinPath = "/dev/null";
};
