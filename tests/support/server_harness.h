// Test support: runs the real server binary with a temporary configuration,
// collects its log lines, and speaks raw TFTP to it over UDP on 127.0.0.1.
#pragma once

#include <chrono>
#include <sys/types.h>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return Path; }
    std::string file(const std::string& name) const { return Path + "/" + name; }
    // Writes a file below the directory and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::string Path;
};

std::string readWholeFile(const std::string& path);
std::string randomBytes(size_t count, uint32_t seed);

// In a child just forked: a test process that dies, killed or crashed,
// takes the child with it instead of leaving a server running.
void dieWithParent(pid_t parent);

// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t freeUdpPort();

struct ServerOptions {
    std::string RootDir;
    uint16_t Port = 0; // 0: a free port is chosen
    int MaxConn = 128;
    int RetryTimeout = 1;
    int RetryCount = 4;
    int VerboseLevel = 1;
    std::string ExtraConfig{};      // further lines for the configuration file
    std::vector<std::string> Env{};  // NAME=VALUE added to the environment
    int OpenFileLimit = 0;          // soft and hard RLIMIT_NOFILE when not 0
    // A program and its arguments that start the server (such as strace);
    // the server binary and its arguments follow them.
    std::vector<std::string> Wrapper{};
};

// The server binary started with a configuration file written from the
// options, its standard output and error collected through a pipe.
class ServerProcess {
public:
    // Starts the server and waits for its report to end.
    explicit ServerProcess(const ServerOptions& options);
    // Starts the binary with exactly these arguments, no waiting.
    explicit ServerProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& env = {});
    // As above, with standard input read from this file instead of /dev/null.
    ServerProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& env,
        const std::string& stdinPath);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    uint16_t port() const { return Port; }
    const std::string& configPath() const { return ConfigPath; }
    pid_t pid() const { return Pid; }

    // Waits until a log line equals the text (or, with partial, contains it)
    // beyond the lines already matched by earlier waits of the same text.
    bool waitForLine(const std::string& text, std::chrono::milliseconds timeout = 5s, bool partial = false);
    bool waitForLineContaining(const std::string& text, std::chrono::milliseconds timeout = 5s)
    {
        return waitForLine(text, timeout, true);
    }
    // All lines printed so far (each without its line feed).
    std::vector<std::string> lines();
    // Reads what the server printed, waiting up to this long for output. A
    // server that logs much must be read while it works: it blocks once the
    // pipe is full.
    void readOutput(std::chrono::milliseconds wait) { collect(wait); }
    // The raw output so far.
    std::string output();
    size_t countLines(const std::string& text, bool partial = false);

    void signal(int number);
    // Waits for the process to end; the wait status, or nullopt on timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = 5s);
    bool running();

private:
    void start(const std::vector<std::string>& arguments, const std::vector<std::string>& env, int openFileLimit,
        const std::vector<std::string>& wrapper = {});
    void collect(std::chrono::milliseconds timeout);

    pid_t Pid = -1;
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

struct Datagram {
    std::string Bytes;
    uint16_t FromPort = 0; // host byte order
};

// A raw TFTP client on its own UDP socket bound to 127.0.0.1.
class TftpClient {
public:
    TftpClient();
    ~TftpClient();
    TftpClient(const TftpClient&) = delete;
    TftpClient& operator=(const TftpClient&) = delete;

    uint16_t localPort() const { return LocalPort; }
    void sendTo(uint16_t port, const std::string& bytes);
    std::optional<Datagram> receive(std::chrono::milliseconds timeout = 3s);

    static std::string readRequest(const std::string& name, const std::string& mode = "octet");
    static std::string ack(uint32_t block);

    struct Transfer {
        std::string Data;
        std::vector<size_t> DataLengths; // payload bytes of each DATA block
        std::vector<uint16_t> WireBlocks; // block number of each DATA block as it travelled
        std::optional<uint16_t> ErrorCode;
        std::string ErrorText;
        bool TimedOut = false;
    };
    // Sends an RRQ to the server port and fetches the file in lock-step.
    Transfer fetch(uint16_t serverPort, const std::string& name, const std::string& mode = "octet");
    // Takes DATA blocks from firstBlock on and ACKs each to the port it came
    // from; a block already taken (a resend) is skipped. Ends after the first
    // block shorter than 512 bytes, an ERROR, or 5 s without a datagram.
    Transfer receiveFile(uint32_t firstBlock = 1);

private:
    int Fd = -1;
    uint16_t LocalPort = 0;
};

// Parses an ERROR datagram: code and text, or nullopt.
std::optional<std::pair<uint16_t, std::string>> parseError(const std::string& bytes);
