/*
 * Starts the real server as a child process and talks to it over UDP on loopback. ServerProcess
 * writes a configuration, forks the server with its output on a pipe, and moves that output
 * through collect into Output and, once a line is complete, into Lines, where the line queries
 * look. No thread reads the pipe in the background: the query and wait methods drain it when a
 * test calls them. TftpClient builds and takes apart raw packets on its own socket, so tests can
 * check exact bytes, block numbers and ports.
 */
#include "support/server_harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef TUSKELD_BINARY
// A relative path, resolved against the working directory of the test process.
#define TUSKELD_BINARY "build/tuskeld"
#endif

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

void dieWithParent(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
}

TempDir::TempDir()
{
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/tuskeld-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    Path = pattern;
}

TempDir::~TempDir()
{
    // The overload with an error code reports failure without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const
{
    const std::string path = file(name);
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string readWholeFile(const std::string& path)
{
    // A file that cannot be opened reads as empty text, so callers may poll for a file that does
    // not exist yet.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string randomBytes(size_t count, uint32_t seed)
{
    // The standard fixes the output of mt19937, so a seed gives the same bytes on every run and a
    // failing test can be repeated.
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 255);
    return bytes;
}

// Below the ephemeral range (32768 and up here), so that no socket bound to
// port 0 elsewhere in the suite, a session socket or a client, can take the
// port between this check and the server's bind.
uint16_t freeUdpPort()
{
    // The process id in the seed makes test processes started together try different ports; being
    // static, the generator goes on with its sequence from call to call.
    static std::mt19937 generator(static_cast<uint32_t>(getpid()) * 7919u ^
        static_cast<uint32_t>(Clock::now().time_since_epoch().count()));
    for (;;) {
        const auto port = static_cast<uint16_t>(std::uniform_int_distribution<int>(10000, 32000)(generator));
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port); // the server binds every address
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (free)
            return port;
    }
}

ServerProcess::ServerProcess(const ServerOptions& options)
{
    ConfigDir.emplace();
    Port = options.Port != 0 ? options.Port : freeUdpPort();
    std::ostringstream config;
    config << "RootDir=" << options.RootDir << "\n"
           << "SrvPort=" << Port << "\n"
           << "MaxConn=" << options.MaxConn << "\n"
           << "RetryTimeout=" << options.RetryTimeout << "\n"
           << "RetryCount=" << options.RetryCount << "\n"
           << "VerboseLevel=" << options.VerboseLevel << "\n"
           << options.ExtraConfig;
    ConfigPath = ConfigDir->write("tuskeld.conf", config.str());
    start({ConfigPath}, options.Env, options.OpenFileLimit, options.Wrapper);
    // The dashed line closes the start-up report. Waiting for it means a test does not send its
    // first request before the server has got that far.
    if (!waitForLine("-------------------------", 5s))
        throw std::runtime_error("server did not start; output:\n" + Output);
}

ServerProcess::ServerProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& env)
{
    // Returns right after the fork. The caller decides what to wait for, since a run with
    // arguments of its own may end without ever printing the start-up report.
    start(arguments, env, 0);
}

ServerProcess::ServerProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& env,
    const std::string& stdinPath)
    : StdinPath(stdinPath)
{
    start(arguments, env, 0);
}

ServerProcess::~ServerProcess()
{
    // A set Status means the child has been reaped. Its pid may belong to another process by now
    // and must not be signalled.
    if (Pid > 0 && !Status) {
        kill(Pid, SIGKILL);
        int status = 0;
        waitpid(Pid, &status, 0);
    }
    if (OutputFd >= 0)
        close(OutputFd);
}

void ServerProcess::start(const std::vector<std::string>& arguments, const std::vector<std::string>& env,
    int openFileLimit, const std::vector<std::string>& wrapper)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t parent = getpid();
    Pid = fork();
    if (Pid == 0) {
        dieWithParent(parent);
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        const int input = open(StdinPath.c_str(), O_RDONLY);
        dup2(input, 0);
        setpgid(0, 0); // no terminal's foreground group: no console mode
        // putenv keeps the pointer instead of copying. That holds here because env outlives the
        // execv call, which copies the strings.
        for (const std::string& entry : env)
            putenv(const_cast<char*>(entry.c_str()));
        if (openFileLimit > 0) {
            // Soft and hard limit are equal, so an unprivileged server cannot raise its own limit
            // again.
            rlimit limit{static_cast<rlim_t>(openFileLimit), static_cast<rlim_t>(openFileLimit)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // A wrapper comes first and becomes the program that is executed: {"/bin/w", "-x"} with
        // the argument "a.conf" runs /bin/w -x, then the server's path, then a.conf. execv does
        // not search PATH, so the wrapper needs a path.
        std::vector<char*> argv;
        for (const std::string& argument : wrapper)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(const_cast<char*>(TUSKELD_BINARY));
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    OutputFd = pipeFds[0];
    // collect reads until the pipe is empty; on a blocking descriptor its last read would hang
    // until the server printed more.
    fcntl(OutputFd, F_SETFL, O_NONBLOCK);
}

void ServerProcess::collect(std::chrono::milliseconds timeout)
{
    pollfd entry{OutputFd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(timeout.count())) <= 0)
        return;
    char buffer[65536];
    ssize_t count;
    while ((count = read(OutputFd, buffer, sizeof buffer)) > 0)
        Output.append(buffer, static_cast<size_t>(count));
    size_t end;
    // Parsed is the offset of the first byte not yet in Lines. After "ab\ncd" Lines gains "ab" and
    // Parsed is 3; "cd" waits in Output for its line feed.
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
    // Each text keeps its own position, separately for exact and partial matching. Two waits for
    // the same text therefore need two such lines, while a wait for one text uses up nothing for
    // another. Lines printed before the call count if no earlier wait for this text has passed
    // them.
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
        // The time is checked after a scan, so a timeout of zero still tests what has already
        // arrived.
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

// Returns the raw wait status, to be read with WIFEXITED and the like, not an exit code. It is
// kept in Status, so later calls answer at once.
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
        // Draining while waiting matters: a server blocked on a full pipe could not exit.
        collect(10ms);
    }
    // Picks up what the server printed just before it ended.
    collect(0ms);
    return Status;
}

bool ServerProcess::running()
{
    return !waitForExit(0ms).has_value();
}

TftpClient::TftpClient()
{
    Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port; getsockname below reads back which one.
    sockaddr_in address = loopback(0);
    bind(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length);
    LocalPort = ntohs(address.sin_port);
}

TftpClient::~TftpClient()
{
    close(Fd);
}

void TftpClient::sendTo(uint16_t port, const std::string& bytes)
{
    const sockaddr_in address = loopback(port);
    sendto(Fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

std::optional<Datagram> TftpClient::receive(std::chrono::milliseconds timeout)
{
    pollfd entry{Fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    // Larger than the 516 bytes of a full data packet, so a packet that is too long shows up as
    // such and is not cut to the expected size.
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t count = recvfrom(Fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (count < 0)
        return std::nullopt;
    return Datagram{std::string(buffer, static_cast<size_t>(count)), ntohs(from.sin_port)};
}

std::string TftpClient::readRequest(const std::string& name, const std::string& mode)
{
    // The length is given because the literal begins with a zero byte and would otherwise count as
    // empty.
    return std::string("\0\1", 2) + name + '\0' + mode + '\0';
}

std::string TftpClient::ack(uint32_t block)
{
    // The low 16 bits go on the wire, high byte first: block 258 becomes 1, 2 and block 65536
    // becomes 0, 0.
    const char bytes[] = {0, 4, static_cast<char>((block >> 8) & 255), static_cast<char>(block & 255)};
    return std::string(bytes, 4);
}

std::optional<std::pair<uint16_t, std::string>> parseError(const std::string& bytes)
{
    // Five bytes are the minimum: two of opcode, two of code and the terminator of an empty text.
    // A 9-byte packet with the text "gone" yields size - 5 = 4 characters.
    if (bytes.size() < 5 || bytes[0] != 0 || bytes[1] != 5 || bytes.back() != '\0')
        return std::nullopt;
    const auto code = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2]) * 256 + static_cast<uint8_t>(bytes[3]));
    return std::make_pair(code, bytes.substr(4, bytes.size() - 5));
}

TftpClient::Transfer TftpClient::fetch(uint16_t serverPort, const std::string& name, const std::string& mode)
{
    sendTo(serverPort, readRequest(name, mode));
    return receiveFile(1);
}

TftpClient::Transfer TftpClient::receiveFile(uint32_t firstBlock)
{
    Transfer transfer;
    uint32_t expected = firstBlock;
    for (;;) {
        // The five seconds start anew with each datagram, ignored ones included, so they bound a
        // silence and not the whole transfer.
        const auto datagram = receive(5s);
        if (!datagram) {
            transfer.TimedOut = true;
            return transfer;
        }
        const std::string& bytes = datagram->Bytes;
        if (const auto error = parseError(bytes)) {
            transfer.ErrorCode = error->first;
            transfer.ErrorText = error->second;
            return transfer;
        }
        if (bytes.size() < 4 || bytes[0] != 0 || bytes[1] != 3)
            continue;
        const auto wire = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2]) * 256u + static_cast<uint8_t>(bytes[3]));
        // expected keeps counting past 16 bits while the wire number wraps, so after block 65535
        // the match is with 0.
        if (wire != (expected & 0xFFFF))
            continue; // a resent block already taken
        transfer.Data.append(bytes, 4, std::string::npos);
        transfer.DataLengths.push_back(bytes.size() - 4);
        transfer.WireBlocks.push_back(wire);
        // The acknowledgement goes to the port the block came from, since a TFTP server may answer
        // from another port than the one that took the request.
        sendTo(datagram->FromPort, ack(expected));
        // Four header bytes and 512 of data make a full block; a shorter one ends the file. A file
        // of 1024 bytes thus arrives as 512, 512 and 0.
        if (bytes.size() < 516)
            return transfer;
        ++expected;
    }
}
