// End-to-end throughput benchmark: Tuskeld side by side with Debian's
// tftpd-hpa, both on 127.0.0.1, both fetched with the same lock-step client
// (RRQ "octet" without options, so plain 512-byte blocks). It measures and
// prints; it asserts nothing about speed.
//
//   tftp_bench [--tuskeld PATH] [--tftpd PATH] [--out FILE] [--repeats N]
//   tftp_bench --fetch PORT NAME [--busy]     one transfer, for profiling
//
// Every wait is bounded in time, every loop in count; the servers run in
// process groups of their own that are killed and reaped at the end, on
// SIGINT/SIGTERM, and by a watchdog alarm.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#ifndef TUSKELD_BINARY
#define TUSKELD_BINARY "build/tuskeld"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t BlockSize = 512;
constexpr size_t MiB = 1024 * 1024;
constexpr auto ReceiveTimeout = 3s;    // one DATA block; the servers resend after 1 s
constexpr auto TransferTimeout = 180s; // one whole transfer
constexpr unsigned WatchdogSeconds = 900;

// ---- Process bookkeeping, also used from signal handlers ----

constexpr int MaxGroups = 16;
volatile sig_atomic_t ServerGroups[MaxGroups] = {};
std::atomic<bool> Stopping {false};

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
    killAllGroups();
    const char text[] = "tftp_bench: watchdog expired, servers killed\n";
    [[maybe_unused]] ssize_t ignored = write(2, text, sizeof text - 1);
    _exit(3);
}

// Reaps orphaned grandchildren handed to us as subreaper, within a bound.
void reapLeftovers()
{
    const auto deadline = Clock::now() + 2s;
    while (Clock::now() < deadline) {
        const pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid < 0)
            return; // ECHILD: nothing left
        if (pid == 0)
            std::this_thread::sleep_for(10ms);
    }
}

// ---- Small helpers ----

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

std::string format(const char* fmt, double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, fmt, value);
    return buffer;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Deterministic pseudo-random bytes (splitmix64): fast enough for hundreds
// of MiB and the same on every run.
std::string randomBytes(size_t count, uint64_t seed)
{
    std::string bytes(count, '\0');
    uint64_t state = seed;
    for (size_t i = 0; i < count; i += 8) {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(bytes.data() + i, &z, std::min<size_t>(8, count - i));
    }
    return bytes;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// The p-quantile (0..1) of nanosecond samples, in microseconds.
double quantileUs(std::vector<uint32_t>& samples, double p)
{
    if (samples.empty())
        return 0.0;
    size_t index = static_cast<size_t>(p * static_cast<double>(samples.size()));
    index = std::min(index, samples.size() - 1);
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
    return samples[index] / 1000.0;
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A UDP socket bound to 127.0.0.1 on a system-chosen port.
int loopbackSocket(uint16_t* port = nullptr)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    if (port != nullptr) {
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        *port = ntohs(address.sin_port);
    }
    return fd;
}

uint16_t freeUdpPort()
{
    uint16_t port = 0;
    const int fd = loopbackSocket(&port);
    if (fd >= 0)
        close(fd);
    return port;
}

void setReceiveTimeout(int fd, std::chrono::microseconds timeout)
{
    timeval tv {};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// True when some socket holds the UDP port: a bind to it fails.
bool portIsTaken(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

// ---- /proc readings ----

// utime + stime of a process (all its threads), in seconds; nullopt when gone.
std::optional<double> processCpuSeconds(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    unsigned long utime = 0;
    unsigned long stime = 0;
    // Fields from 3 (state) on; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14)
            utime = std::stoul(field);
        if (number == 15)
            stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Time on CPU of all threads, from the scheduler's nanosecond counters: far
// finer than the clock ticks of utime/stime, which matters for an idle process.
double onCpuSeconds(pid_t pid)
{
    double total = 0.0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::istringstream in(readFile(task.path().string() + "/schedstat"));
        double nanoseconds = 0.0;
        if (in >> nanoseconds)
            total += nanoseconds / 1e9;
    }
    return total;
}

long voluntarySwitches(pid_t pid)
{
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    }
    return 0;
}

std::vector<pid_t> childrenOf(pid_t pid)
{
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    std::vector<pid_t> children;
    pid_t child = 0;
    while (in >> child)
        children.push_back(child);
    return children;
}

// utime + stime in clock ticks, and the parent pid, from the text of a
// /proc/PID/stat. False when the text does not parse.
bool parseStat(std::string_view stat, unsigned long long& ticks, pid_t& parent)
{
    const size_t paren = stat.rfind(')'); // the command name may hold ')' itself
    if (paren == std::string_view::npos)
        return false;
    size_t position = paren + 1;
    unsigned long long utime = 0;
    bool parsed = false;
    // Fields from 3 (state) on: 4 is the parent pid, 14 and 15 utime and stime.
    for (int number = 3; number <= 15; ++number) {
        while (position < stat.size() && stat[position] == ' ')
            ++position;
        const size_t end = std::min(stat.find(' ', position), stat.size());
        if (position >= end)
            return false;
        if (number == 4 || number == 14 || number == 15) {
            unsigned long long value = 0;
            for (size_t i = position; i < end; ++i) {
                if (stat[i] < '0' || stat[i] > '9')
                    return false;
                value = value * 10 + static_cast<unsigned long long>(stat[i] - '0');
            }
            if (number == 4)
                parent = static_cast<pid_t>(value);
            else if (number == 14)
                utime = value;
            else {
                ticks = utime + value;
                parsed = true;
            }
        }
        position = end;
    }
    return parsed;
}

// The CPU time of a forking server's transfer children over a run. The
// listener does not collect its children's times (its cutime/cstime stay 0)
// and a child's own reading is gone once it is reaped, so one thread samples
// every 5 ms the utime + stime of every current child of the listener and
// keeps the last value seen per child. A child's last <= 5 ms before it is
// reaped (and its share between the last sample and its exit) may be missed:
// the sum is a slight underestimate. Besides, utime and stime are each
// whole clock ticks, truncated, so about one tick per child is lost on
// average; that weighs more the shorter the transfers are. Each child's stat
// file is opened once and re-read with pread, which keeps a sample to a few
// system calls.
class ChildCpuSampler {
public:
    static constexpr auto Period = 5ms;

    explicit ChildCpuSampler(pid_t listener)
        : Listener(listener)
    {
        const std::string self = std::to_string(listener);
        UseChildrenFile = access(("/proc/" + self + "/task/" + self + "/children").c_str(), R_OK) == 0;
    }
    ~ChildCpuSampler() { stop(); }
    ChildCpuSampler(const ChildCpuSampler&) = delete;
    ChildCpuSampler& operator=(const ChildCpuSampler&) = delete;

    void start()
    {
        sampleOnce();
        Thread = std::thread([this] { run(); });
    }

    // Stops the thread, takes a last sample and closes the files.
    void stop()
    {
        if (Thread.joinable()) {
            Done.store(true);
            Thread.join();
            sampleOnce();
        }
        for (Child& child : Children) {
            if (child.Fd >= 0)
                close(child.Fd);
            child.Fd = -1;
        }
        Active.clear();
    }

    // The children's utime + stime, in seconds, summed over every child seen.
    double childSeconds() const
    {
        unsigned long long ticks = 0;
        for (const Child& child : Children)
            ticks += child.Ticks;
        return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    size_t childrenSeen() const { return Children.size(); }
    uint64_t samples() const { return Samples; }
    double samplerCpuSeconds() const { return SamplerCpuSeconds; } // the sampling thread's own CPU

private:
    struct Child {
        pid_t Pid;
        int Fd;                 // /proc/PID/stat, -1 once the child is gone
        unsigned long long Ticks; // the last utime + stime read
    };

    void run()
    {
        // Bounded: the whole run is bounded by the clients' transfer time-out.
        const uint64_t maxSamples = static_cast<uint64_t>((TransferTimeout + 30s) / Period);
        auto next = Clock::now();
        for (uint64_t i = 0; i < maxSamples && !Done.load() && !Stopping.load(std::memory_order_relaxed); ++i) {
            next = std::max(next + Period, Clock::now());
            std::this_thread::sleep_until(next);
            sampleOnce();
        }
        timespec used {};
        if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used) == 0)
            SamplerCpuSeconds = static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    }

    // The listener's current children: from the kernel's list if it has one,
    // else by the parent pid in every /proc/PID/stat.
    std::vector<pid_t> listChildren() const
    {
        if (UseChildrenFile)
            return childrenOf(Listener);
        std::vector<pid_t> children;
        std::error_code error;
        std::filesystem::directory_iterator entries("/proc", error);
        for (int count = 0; !error && entries != std::filesystem::directory_iterator() && count < 1 << 20; ++count) {
            const std::string name = entries->path().filename().string();
            if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
                unsigned long long ticks = 0;
                pid_t parent = 0;
                if (parseStat(readFile("/proc/" + name + "/stat"), ticks, parent) && parent == Listener)
                    children.push_back(static_cast<pid_t>(std::stol(name)));
            }
            entries.increment(error);
        }
        return children;
    }

    // Reads a child's stat file; false once the child is gone (or not the
    // listener's child at the first reading: the pid was reused).
    bool read(Child& child, bool first)
    {
        char buffer[1024];
        const ssize_t count = pread(child.Fd, buffer, sizeof buffer, 0);
        if (count <= 0)
            return false;
        unsigned long long ticks = 0;
        pid_t parent = 0;
        if (!parseStat(std::string_view(buffer, static_cast<size_t>(count)), ticks, parent))
            return false;
        if (first && parent != Listener)
            return false;
        child.Ticks = ticks;
        return true;
    }

    void sampleOnce()
    {
        ++Samples;
        for (const pid_t pid : listChildren()) {
            if (Active.contains(pid))
                continue;
            Child child {pid, open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC), 0};
            if (child.Fd < 0)
                continue;
            if (!read(child, true)) {
                close(child.Fd);
                continue;
            }
            Active.emplace(pid, Children.size());
            Children.push_back(child);
        }
        for (auto it = Active.begin(); it != Active.end();) {
            Child& child = Children[it->second];
            if (read(child, false)) {
                ++it;
                continue;
            }
            close(child.Fd); // reaped: its last reading stays
            child.Fd = -1;
            it = Active.erase(it);
        }
    }

    pid_t Listener;
    bool UseChildrenFile = false;
    std::vector<Child> Children;               // every child seen, in order
    std::unordered_map<pid_t, size_t> Active; // pid to index in Children, while readable
    std::atomic<bool> Done {false};
    std::thread Thread;
    uint64_t Samples = 0;
    double SamplerCpuSeconds = 0.0;
};

// ---- Servers ----

// A server process in its own process group, stopped and reaped on destruction.
class Server {
public:
    Server(std::string name, const std::vector<std::string>& argv, const std::string& logPath, uint16_t port)
        : Name(std::move(name))
        , Port(port)
    {
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        Pid = fork();
        if (Pid == 0) {
            setpgid(0, 0); // no terminal's foreground group: Tuskeld reads no keys
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            execv(args[0], args.data());
            _exit(127);
        }
        if (Pid > 0) {
            setpgid(Pid, Pid);
            rememberGroup(Pid);
        }
    }
    ~Server() { stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Waits until the server holds its port, or has died, or 5 s passed.
    bool waitUntilListening()
    {
        const auto deadline = Clock::now() + 5s;
        while (Pid > 0 && Clock::now() < deadline) {
            if (waitpid(Pid, nullptr, WNOHANG) == Pid) {
                forgetGroup(Pid);
                Pid = -1;
                return false;
            }
            if (portIsTaken(Port))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // SIGTERM to the whole group, SIGKILL after 2 s; the server is reaped.
    void stop()
    {
        if (Pid <= 0)
            return;
        kill(-Pid, SIGTERM);
        const auto deadline = Clock::now() + 2s;
        bool reaped = false;
        while (Clock::now() < deadline) {
            if (waitpid(Pid, nullptr, WNOHANG) == Pid) {
                reaped = true;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        kill(-Pid, SIGKILL); // also any transfer child left in the group
        if (!reaped)
            waitpid(Pid, nullptr, 0);
        forgetGroup(Pid);
        Pid = -1;
    }

    // Waits (at most 2 s) until no transfer child of the server is left.
    void waitForNoChildren() const
    {
        const auto deadline = Clock::now() + 2s;
        while (Clock::now() < deadline && !childrenOf(Pid).empty())
            std::this_thread::sleep_for(2ms);
    }

    std::string Name;
    uint16_t Port = 0;
    pid_t Pid = -1;
    bool ForksPerTransfer = false; // a child process serves each transfer
};

std::unique_ptr<Server> startTuskeld(const std::string& binary, const std::string& workDir, const std::string& rootDir,
    int maxConn, const std::string& tag)
{
    const uint16_t port = freeUdpPort();
    const std::string config = workDir + "/tuskeld-" + tag + ".conf";
    std::ofstream(config) << "RootDir=" << rootDir << "\nSrvPort=" << port << "\nMaxConn=" << maxConn
                          << "\nRetryTimeout=1\nRetryCount=4\nVerboseLevel=0\n";
    auto server = std::make_unique<Server>(
        "Tuskeld", std::vector<std::string> {binary, config}, workDir + "/tuskeld-" + tag + ".log", port);
    if (!server->waitUntilListening()) {
        std::fprintf(
            stderr, "Tuskeld did not start; its output:\n%s\n", readFile(workDir + "/tuskeld-" + tag + ".log").c_str());
        return nullptr;
    }
    return server;
}

std::unique_ptr<Server> startTftpdHpa(const std::string& binary, const std::string& workDir, const std::string& rootDir)
{
    const uint16_t port = freeUdpPort();
    // --foreground: standalone on the given address, without detaching;
    // --secure: the per-transfer child chroots into the root directory.
    auto server = std::make_unique<Server>("tftpd-hpa",
        std::vector<std::string> {
            binary, "--foreground", "--address", "127.0.0.1:" + std::to_string(port), "--secure", rootDir},
        workDir + "/tftpd-hpa.log", port);
    if (!server->waitUntilListening()) {
        std::fprintf(
            stderr, "tftpd-hpa did not start; its output:\n%s\n", readFile(workDir + "/tftpd-hpa.log").c_str());
        return nullptr;
    }
    server->ForksPerTransfer = true;
    return server;
}

// ---- The lock-step client ----

enum class WaitMode { Blocking, BusyPoll };

struct TransferHooks {
    std::function<void()> AfterFirstBlock; // DATA 1 is in, its ACK not yet sent
    std::function<void()> BeforeFinalAck;  // the last DATA is in, its ACK not yet sent
};

struct TransferResult {
    bool Ok = false;
    std::string Error;
    uint64_t Bytes = 0;
    uint64_t Blocks = 0;                // DATA blocks taken, resends not counted
    uint64_t Duplicates = 0;            // resent DATA blocks that were dropped
    double Seconds = 0.0;               // RRQ sent to the last DATA received
    std::vector<uint32_t> RoundTripsNs; // ACK n sent to DATA n+1 received
    double megabytesPerSecond() const { return Seconds > 0 ? static_cast<double>(Bytes) / Seconds / 1e6 : 0.0; }
};

// One datagram, or -1 when none came within the timeout.
ssize_t receiveDatagram(int fd, WaitMode mode, char* buffer, size_t capacity, sockaddr_in& from)
{
    socklen_t length = sizeof from;
    if (mode == WaitMode::Blocking) {
        for (int attempt = 0; attempt < 3; ++attempt) { // EINTR, bounded
            const ssize_t count = recvfrom(fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (count >= 0 || errno != EINTR)
                return count;
        }
        return -1;
    }
    const auto deadline = Clock::now() + ReceiveTimeout;
    for (uint64_t spin = 1;; ++spin) {
        const ssize_t count = recvfrom(fd, buffer, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
        if (count >= 0)
            return count;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        if (spin % 4096 == 0 && (Clock::now() > deadline || Stopping.load(std::memory_order_relaxed)))
            return -1;
    }
}

// Fetches one file in lock-step. With expected content, every block is
// compared with it and the total must match; without, only the block
// numbers are checked.
TransferResult fetch(uint16_t serverPort, const std::string& name, const std::string* expected, WaitMode mode,
    const TransferHooks* hooks = nullptr, size_t expectedBlocks = 0)
{
    TransferResult result;
    result.RoundTripsNs.reserve(expectedBlocks);
    const int fd = loopbackSocket();
    if (fd < 0) {
        result.Error = "socket: " + std::string(std::strerror(errno));
        return result;
    }
    if (mode == WaitMode::Blocking)
        setReceiveTimeout(fd, ReceiveTimeout);

    const std::string request = std::string("\0\1", 2) + name + '\0' + "octet" + '\0';
    const sockaddr_in server = loopback(serverPort);
    sockaddr_in peer {}; // the server's transfer port, from DATA 1 on
    char buffer[2048];
    char ack[4] = {0, 4, 0, 0};
    uint64_t block = 1; // the DATA block awaited
    Clock::time_point ackSent {};
    const Clock::time_point start = Clock::now();
    sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);

    for (;;) {
        sockaddr_in from {};
        const ssize_t count = receiveDatagram(fd, mode, buffer, sizeof buffer, from);
        const Clock::time_point now = Clock::now();
        if (count < 0) {
            result.Error = "no DATA " + std::to_string(block) + " within 3 s";
            break;
        }
        if (from.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
            continue;
        if (block == 1 && peer.sin_port == 0)
            peer = from;
        else if (from.sin_port != peer.sin_port)
            continue; // not from this transfer's port
        if (count >= 4 && buffer[0] == 0 && buffer[1] == 5) {
            result.Error = "ERROR " +
                std::to_string(static_cast<uint8_t>(buffer[2]) * 256 + static_cast<uint8_t>(buffer[3])) + " " +
                std::string(buffer + 4, strnlen(buffer + 4, static_cast<size_t>(count) - 4));
            break;
        }
        if (count < 4 || buffer[0] != 0 || buffer[1] != 3 || count > static_cast<ssize_t>(BlockSize + 4)) {
            result.Error = "unexpected datagram of " + std::to_string(count) + " bytes";
            break;
        }
        const uint32_t wire = static_cast<uint8_t>(buffer[2]) * 256u + static_cast<uint8_t>(buffer[3]);
        if (wire != (block & 0xFFFF)) {
            if (wire == ((block - 1) & 0xFFFF)) {
                ++result.Duplicates; // a resend of the block already taken
                continue;
            }
            result.Error = "DATA " + std::to_string(wire) + " where " + std::to_string(block & 0xFFFF) + " was due";
            break;
        }
        const size_t payload = static_cast<size_t>(count) - 4;
        if (expected != nullptr) {
            const size_t offset = (block - 1) * BlockSize;
            if (offset + payload > expected->size() ||
                std::memcmp(expected->data() + offset, buffer + 4, payload) != 0) {
                result.Error = "content differs in block " + std::to_string(block);
                break;
            }
        }
        result.Bytes += payload;
        ++result.Blocks;
        if (block > 1)
            result.RoundTripsNs.push_back(static_cast<uint32_t>(std::min<int64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - ackSent).count(), UINT32_MAX)));
        if (block == 1 && hooks != nullptr && hooks->AfterFirstBlock)
            hooks->AfterFirstBlock();
        ack[2] = static_cast<char>((block >> 8) & 255);
        ack[3] = static_cast<char>(block & 255);
        if (payload < BlockSize) {
            result.Seconds = seconds(now - start);
            if (hooks != nullptr && hooks->BeforeFinalAck)
                hooks->BeforeFinalAck();
            sendto(fd, ack, sizeof ack, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
            result.Ok = expected == nullptr || result.Bytes == expected->size();
            if (!result.Ok)
                result.Error = "got " + std::to_string(result.Bytes) + " bytes of " + std::to_string(expected->size());
            break;
        }
        ackSent = Clock::now();
        sendto(fd, ack, sizeof ack, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        ++block;
        if (now - start > TransferTimeout || Stopping.load(std::memory_order_relaxed)) {
            result.Error = "transfer took too long or was stopped";
            break;
        }
    }
    close(fd);
    return result;
}

// ---- Measurements ----

struct SingleRun {
    TransferResult Transfer;
    double CpuSeconds = 0.0; // the server's utime + stime for this transfer
};

// One transfer with the server's CPU time around it.
//
// Tuskeld does all its work in its one process: utime + stime before and
// after. tftpd-hpa forks a child per transfer that does the work; the
// listener does not wait for its children (they are reaped without their
// times being added to its cutime/cstime, which stay 0), so the child is
// read directly: found among the listener's children once DATA 1 is in, and
// read just before the last ACK, when it has done all its sending. The
// listener's own share (receiving the RRQ, the fork) is added.
SingleRun measureSingle(Server& server, const std::string& name, const std::string& content, WaitMode mode)
{
    SingleRun run;
    const bool forking = server.ForksPerTransfer;
    if (forking)
        server.waitForNoChildren();
    const double listenerBefore = processCpuSeconds(server.Pid).value_or(0.0);
    pid_t child = -1;
    double childCpu = 0.0;
    TransferHooks hooks;
    if (forking) {
        hooks.AfterFirstBlock = [&] {
            const std::vector<pid_t> children = childrenOf(server.Pid);
            if (!children.empty())
                child = *std::max_element(children.begin(), children.end());
        };
        hooks.BeforeFinalAck = [&] {
            if (child > 0)
                childCpu = processCpuSeconds(child).value_or(0.0);
        };
    }
    run.Transfer = fetch(server.Port, name, &content, mode, &hooks, content.size() / BlockSize + 1);
    const double listenerAfter = processCpuSeconds(server.Pid).value_or(listenerBefore);
    run.CpuSeconds = listenerAfter - listenerBefore + childCpu;
    return run;
}

struct SingleSummary {
    bool Ok = false;
    std::string Error;
    std::vector<double> Rates; // MB/s of each run
    double MegabytesPerSecond = 0.0;
    double RttMedianUs = 0.0;
    double RttP99Us = 0.0;
    double CpuSecondsPerMiB = 0.0;
    uint64_t Duplicates = 0;
};

SingleSummary summarize(std::vector<SingleRun>& runs, size_t bytes)
{
    SingleSummary summary;
    summary.Ok = !runs.empty();
    std::vector<double> medians;
    std::vector<double> p99s;
    std::vector<double> cpus;
    for (SingleRun& run : runs) {
        if (!run.Transfer.Ok) {
            summary.Ok = false;
            summary.Error = run.Transfer.Error;
            continue;
        }
        summary.Rates.push_back(run.Transfer.megabytesPerSecond());
        medians.push_back(quantileUs(run.Transfer.RoundTripsNs, 0.5));
        p99s.push_back(quantileUs(run.Transfer.RoundTripsNs, 0.99));
        cpus.push_back(run.CpuSeconds / (static_cast<double>(bytes) / MiB));
        summary.Duplicates += run.Transfer.Duplicates;
    }
    summary.MegabytesPerSecond = median(summary.Rates);
    summary.RttMedianUs = median(medians);
    summary.RttP99Us = median(p99s);
    summary.CpuSecondsPerMiB = median(cpus);
    return summary;
}

struct ConcurrentSummary {
    int Clients = 0;
    int Succeeded = 0;
    std::string Error;
    double AggregateMegabytesPerSecond = 0.0;
    double SlowestClientMegabytesPerSecond = 0.0;
    double RttMedianUs = 0.0;
    double RttP99Us = 0.0;
    uint64_t Duplicates = 0;
    uint64_t Blocks = 0;          // DATA blocks the clients received, resends included
    double CpuSeconds = 0.0;      // the server's utime + stime over the run
    size_t ChildrenSeen = 0;      // forking server: transfer children sampled
    double SamplerCpuSeconds = 0.0; // forking server: the sampling thread's own CPU
    double cpuMicrosecondsPerBlock() const
    {
        return Blocks > 0 ? CpuSeconds * 1e6 / static_cast<double>(Blocks) : 0.0;
    }
};

// N blocking clients, one thread each, each fetching a file of its own; all
// start together. Aggregate rate: all bytes over the time from the start to
// the end of the last transfer.
//
// Server CPU over the run: Tuskeld's one process, utime + stime before and
// after. tftpd-hpa's work is in one child per transfer, which the listener
// does not collect the times of, so a ChildCpuSampler reads the children
// every 5 ms during the run (the last <= 5 ms of each child may be missed, a
// slight underestimate); the listener's own delta is added.
ConcurrentSummary measureConcurrent(
    Server& server, const std::vector<std::string>& names, const std::vector<std::string>& contents)
{
    ConcurrentSummary summary;
    summary.Clients = static_cast<int>(names.size());
    if (server.ForksPerTransfer)
        server.waitForNoChildren();
    std::vector<TransferResult> results(names.size());
    std::latch ready(static_cast<std::ptrdiff_t>(names.size()) + 1);
    std::vector<std::thread> threads;
    threads.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();
            results[i] = fetch(
                server.Port, names[i], &contents[i], WaitMode::Blocking, nullptr, contents[i].size() / BlockSize + 1);
        });
    }
    std::optional<ChildCpuSampler> sampler;
    if (server.ForksPerTransfer) {
        sampler.emplace(server.Pid);
        sampler->start();
    }
    const double cpuBefore = processCpuSeconds(server.Pid).value_or(0.0);
    ready.arrive_and_wait();
    const Clock::time_point start = Clock::now();
    for (std::thread& thread : threads)
        thread.join();
    const double elapsed = seconds(Clock::now() - start);
    summary.CpuSeconds = processCpuSeconds(server.Pid).value_or(cpuBefore) - cpuBefore;
    if (sampler) {
        sampler->stop();
        summary.CpuSeconds += sampler->childSeconds();
        summary.ChildrenSeen = sampler->childrenSeen();
        summary.SamplerCpuSeconds = sampler->samplerCpuSeconds();
    }
    uint64_t bytes = 0;
    std::vector<uint32_t> roundTrips;
    double slowest = 0.0;
    for (TransferResult& result : results) {
        summary.Blocks += result.Blocks + result.Duplicates; // served, whether the transfer ended well or not
        if (!result.Ok) {
            summary.Error = result.Error;
            continue;
        }
        ++summary.Succeeded;
        bytes += result.Bytes;
        summary.Duplicates += result.Duplicates;
        const double rate = result.megabytesPerSecond();
        slowest = slowest == 0.0 ? rate : std::min(slowest, rate);
        roundTrips.insert(roundTrips.end(), result.RoundTripsNs.begin(), result.RoundTripsNs.end());
    }
    // Approximate: up to one client's start-up delay beyond the slowest transfer.
    summary.AggregateMegabytesPerSecond = elapsed > 0 ? static_cast<double>(bytes) / elapsed / 1e6 : 0.0;
    summary.SlowestClientMegabytesPerSecond = slowest;
    summary.RttMedianUs = quantileUs(roundTrips, 0.5);
    summary.RttP99Us = quantileUs(roundTrips, 0.99);
    return summary;
}

struct IdleReading {
    double TickSeconds = 0.0;  // utime + stime
    double OnCpuSeconds = 0.0; // scheduler counters
    double WakeupsPerSecond = 0.0;
};

struct IdleStart {
    double Ticks;
    double OnCpu;
    long Switches;
};

IdleStart idleStart(pid_t pid)
{
    return {processCpuSeconds(pid).value_or(0.0), onCpuSeconds(pid), voluntarySwitches(pid)};
}

IdleReading idleEnd(pid_t pid, const IdleStart& start, double elapsed)
{
    IdleReading reading;
    reading.TickSeconds = processCpuSeconds(pid).value_or(start.Ticks) - start.Ticks;
    reading.OnCpuSeconds = onCpuSeconds(pid) - start.OnCpu;
    reading.WakeupsPerSecond = static_cast<double>(voluntarySwitches(pid) - start.Switches) / elapsed;
    return reading;
}

struct PingPongResult {
    bool Ok = false;
    uint64_t RoundTrips = 0;
    double MedianUs = 0.0;
    double P99Us = 0.0;
    double MegabytesPerSecond = 0.0; // 512 bytes per round trip, over the whole run
};

// Bounded wait for one datagram on a connected socket: busy with
// MSG_DONTWAIT, or blocking under SO_RCVTIMEO. -1 when none came.
ssize_t receiveOn(int fd, bool busy, char* buffer, size_t capacity, Clock::time_point deadline)
{
    if (!busy) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const ssize_t count = recv(fd, buffer, capacity, 0);
            if (count >= 0 || errno != EINTR)
                return count;
        }
        return -1;
    }
    for (uint64_t spin = 1;; ++spin) {
        const ssize_t count = recv(fd, buffer, capacity, MSG_DONTWAIT);
        if (count >= 0)
            return count;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        if (spin % 4096 == 0 && Clock::now() > deadline)
            return -1;
    }
}

// The loopback's own limit for lock-step traffic: a 516-byte datagram out
// (a DATA block) and a 4-byte reply (an ACK) between two processes. The
// sender plays the server, the replier the client.
PingPongResult pingPong(bool senderBusy, bool replierBusy, uint64_t roundTrips, std::chrono::seconds limit)
{
    PingPongResult result;
    uint16_t senderPort = 0;
    uint16_t replierPort = 0;
    const int sender = loopbackSocket(&senderPort);
    const int replier = loopbackSocket(&replierPort);
    if (sender < 0 || replier < 0)
        return result;
    const sockaddr_in toReplier = loopback(replierPort);
    const sockaddr_in toSender = loopback(senderPort);
    connect(sender, reinterpret_cast<const sockaddr*>(&toReplier), sizeof toReplier);
    connect(replier, reinterpret_cast<const sockaddr*>(&toSender), sizeof toSender);
    setReceiveTimeout(sender, 2s);
    setReceiveTimeout(replier, 2s);
    constexpr uint64_t Warmup = 2000;
    const pid_t child = fork();
    if (child == 0) {
        close(sender);
        const auto deadline = Clock::now() + limit + 5s;
        char buffer[2048];
        const char reply[4] = {0, 4, 0, 1};
        for (uint64_t i = 0; i < roundTrips + Warmup + 10; ++i) {
            const ssize_t count = receiveOn(replier, replierBusy, buffer, sizeof buffer, deadline);
            if (count != static_cast<ssize_t>(BlockSize + 4))
                break; // the 1-byte stop, a time-out or an error
            send(replier, reply, sizeof reply, 0);
        }
        _exit(0);
    }
    close(replier);
    if (child < 0) {
        close(sender);
        return result;
    }
    std::vector<uint32_t> samples;
    samples.reserve(roundTrips);
    char block[BlockSize + 4] = {0, 3, 0, 1};
    char buffer[64];
    const auto deadline = Clock::now() + limit;
    Clock::time_point measuredStart {};
    bool ok = true;
    for (uint64_t i = 0; i < roundTrips + Warmup; ++i) {
        const Clock::time_point sent = Clock::now();
        if (i == Warmup)
            measuredStart = sent;
        send(sender, block, sizeof block, 0);
        if (receiveOn(sender, senderBusy, buffer, sizeof buffer, sent + 2s) != 4) {
            ok = false;
            break;
        }
        const Clock::time_point received = Clock::now();
        if (i >= Warmup)
            samples.push_back(
                static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(received - sent).count()));
        if (received > deadline)
            break;
    }
    const double elapsed = seconds(Clock::now() - measuredStart);
    const char stop = 0;
    send(sender, &stop, 1, 0);
    const auto reapDeadline = Clock::now() + 3s;
    bool reaped = false;
    while (Clock::now() < reapDeadline) {
        if (waitpid(child, nullptr, WNOHANG) == child) {
            reaped = true;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    if (!reaped) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    close(sender);
    result.Ok = ok && !samples.empty();
    result.RoundTrips = samples.size();
    if (result.Ok) {
        result.MegabytesPerSecond = static_cast<double>(samples.size() * BlockSize) / elapsed / 1e6;
        result.MedianUs = quantileUs(samples, 0.5);
        result.P99Us = quantileUs(samples, 0.99);
    }
    return result;
}

// ---- Output ----

std::string firstLineOf(const std::string& path, const std::string& key)
{
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            const size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(line.find_first_not_of(" \t", colon + 1));
        }
    }
    return "unknown";
}

std::string commandOutput(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            output += buffer;
        pclose(pipe);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}

// The 1, 5 and 15 minute load averages: other work on the machine shows here.
std::string loadAverage()
{
    std::istringstream in(readFile("/proc/loadavg"));
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string rateText(double value)
{
    return format("%.1f", value);
}

std::string ratioText(double numerator, double denominator)
{
    return denominator > 0 && numerator > 0 ? format("%.2f", numerator / denominator) : "n/a";
}

std::string runsText(const std::vector<double>& rates)
{
    std::string text;
    for (double rate : rates)
        text += (text.empty() ? "" : ", ") + rateText(rate);
    return text;
}

struct Report {
    std::string Text;
    void line(const std::string& text = "")
    {
        Text += text + "\n";
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
};

// ---- The whole run ----

struct Options {
    std::string Tuskeld = TUSKELD_BINARY;
    std::string TftpdHpa = "/usr/sbin/in.tftpd";
    std::string Out;
    int Repeats = 3;
};

class WorkDir {
public:
    WorkDir()
    {
        char pattern[] = "/tmp/tuskeld-bench-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            Path = pattern;
            // tftpd-hpa's transfer child reads as "nobody" after its chroot.
            chmod(Path.c_str(), 0755);
        }
    }
    ~WorkDir()
    {
        std::error_code ignored;
        if (!Path.empty())
            std::filesystem::remove_all(Path, ignored);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    std::string Path;
};

bool writeServedFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    chmod(path.c_str(), 0644);
    return static_cast<bool>(out);
}

int runBenchmark(const Options& options)
{
    const auto benchStart = Clock::now();
    WorkDir work;
    if (work.Path.empty()) {
        std::fprintf(stderr, "cannot create a temporary directory\n");
        return 1;
    }
    const std::string root = work.Path + "/root";
    mkdir(root.c_str(), 0755);
    chmod(root.c_str(), 0755);

    // Served files: one large file, and a file of its own for each client of
    // the concurrent runs.
    constexpr size_t SingleSize = 64 * MiB;
    constexpr size_t MaxConnSize = 16 * MiB;
    struct ConcurrentSet {
        int Clients;
        size_t Size;
        std::vector<std::string> Names;
        std::vector<std::string> Contents;
    };
    std::vector<ConcurrentSet> sets = {{16, 8 * MiB, {}, {}}, {128, 2 * MiB, {}, {}}};
    std::fprintf(stderr, "tftp_bench: writing the served files to %s ...\n", root.c_str());
    const std::string single = randomBytes(SingleSize, 1);
    const std::string medium = single.substr(0, MaxConnSize);
    bool written = writeServedFile(root + "/single.bin", single) && writeServedFile(root + "/medium.bin", medium);
    for (ConcurrentSet& set : sets) {
        for (int i = 0; i < set.Clients; ++i) {
            set.Names.push_back("c" + std::to_string(set.Clients) + "-" + std::to_string(i) + ".bin");
            set.Contents.push_back(
                randomBytes(set.Size, 1000u * static_cast<uint64_t>(set.Clients) + static_cast<uint64_t>(i)));
            written = written && writeServedFile(root + "/" + set.Names.back(), set.Contents.back());
        }
    }
    if (!written) {
        std::fprintf(stderr, "cannot write the served files\n");
        return 1;
    }

    Report report;
    utsname system {};
    uname(&system);
    report.line("# Tuskeld throughput benchmark");
    report.line();
    report.line("Machine: " + std::to_string(std::thread::hardware_concurrency()) + " CPUs (nproc " +
        std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + "), " + firstLineOf("/proc/cpuinfo", "model name") +
        ", Linux " + system.release + " " + system.machine + "; load average at the start: " + loadAverage());
    const std::string loadAtStart = loadAverage();
    report.line("Servers: Tuskeld `" + options.Tuskeld + "`; tftpd-hpa `" + options.TftpdHpa + "` (" +
        commandOutput("'" + options.TftpdHpa + "' -V 2>&1 | head -n 1") +
        "), `--foreground --address 127.0.0.1:PORT --secure DIR`.");
    report.line("Client: this program's own lock-step client on 127.0.0.1, RRQ \"octet\" without options (512-byte "
                "blocks); every block's number (mod 65536) and content are checked. MB/s = 10^6 bytes/s from "
                "sending the RRQ to receiving the last DATA. Round trip: ACK n sent to DATA n+1 received.");
    report.line("Client modes: *blocking* = recvfrom on a blocking socket (SO_RCVTIMEO); *busy* = recvfrom with "
                "MSG_DONTWAIT in a spin.");
    report.line();

    std::unique_ptr<Server> tuskeld = startTuskeld(options.Tuskeld, work.Path, root, 128, "128");
    std::unique_ptr<Server> hpa = startTftpdHpa(options.TftpdHpa, work.Path, root);
    if (!tuskeld || !hpa)
        return 1;

    // Idle: both servers side by side over the same 5 seconds.
    std::fprintf(stderr, "tftp_bench: idle CPU (5 s) ...\n");
    std::this_thread::sleep_for(300ms);
    const IdleStart idleT = idleStart(tuskeld->Pid);
    const IdleStart idleH = idleStart(hpa->Pid);
    const auto idleBegin = Clock::now();
    for (int i = 0; i < 50 && !Stopping; ++i)
        std::this_thread::sleep_for(100ms);
    const double idleElapsed = seconds(Clock::now() - idleBegin);
    const IdleReading idleTuskeld = idleEnd(tuskeld->Pid, idleT, idleElapsed);
    const IdleReading idleHpa = idleEnd(hpa->Pid, idleH, idleElapsed);

    // Single transfers, the servers and modes interleaved run by run.
    std::fprintf(stderr, "tftp_bench: single 64 MiB transfers, %d runs each ...\n", options.Repeats);
    const WaitMode modes[] = {WaitMode::Blocking, WaitMode::BusyPoll};
    std::vector<SingleRun> singleRuns[2][2]; // [mode][server: 0 Tuskeld, 1 tftpd-hpa]
    for (int repeat = 0; repeat < options.Repeats && !Stopping; ++repeat) {
        for (int m = 0; m < 2 && !Stopping; ++m) {
            for (int s = 0; s < 2 && !Stopping; ++s) {
                Server& server = s == 0 ? *tuskeld : *hpa;
                singleRuns[m][s].push_back(measureSingle(server, "single.bin", single, modes[m]));
                const SingleRun& run = singleRuns[m][s].back();
                std::fprintf(stderr, "  %-9s %-8s run %d: %s\n", server.Name.c_str(), m == 0 ? "blocking" : "busy",
                    repeat + 1,
                    run.Transfer.Ok ? (rateText(run.Transfer.megabytesPerSecond()) + " MB/s").c_str()
                                    : run.Transfer.Error.c_str());
            }
        }
    }
    SingleSummary singleSummaries[2][2];
    for (int m = 0; m < 2; ++m)
        for (int s = 0; s < 2; ++s)
            singleSummaries[m][s] = summarize(singleRuns[m][s], SingleSize);

    // Concurrent transfers.
    std::vector<ConcurrentSummary> concurrent[2];
    for (ConcurrentSet& set : sets) {
        for (int s = 0; s < 2 && !Stopping; ++s) {
            Server& server = s == 0 ? *tuskeld : *hpa;
            std::fprintf(stderr, "tftp_bench: %d concurrent transfers from %s ...\n", set.Clients, server.Name.c_str());
            concurrent[s].push_back(measureConcurrent(server, set.Names, set.Contents));
        }
    }

    // The loopback's limit.
    std::fprintf(stderr, "tftp_bench: loopback ping-pong ...\n");
    PingPongResult bothBusy;
    PingPongResult senderBusy;
    PingPongResult bothBlocking;
    if (!Stopping) {
        bothBusy = pingPong(true, true, 200000, 3s);
        senderBusy = pingPong(true, false, 100000, 3s);
        bothBlocking = pingPong(false, false, 100000, 3s);
    }

    // The width of the session table.
    std::fprintf(stderr, "tftp_bench: MaxConn 128 against 65535 ...\n");
    std::vector<SingleRun> maxConnRuns[2];
    if (!Stopping) {
        std::unique_ptr<Server> wide = startTuskeld(options.Tuskeld, work.Path, root, 65535, "65535");
        if (!wide)
            return 1;
        for (int repeat = 0; repeat < options.Repeats && !Stopping; ++repeat) {
            maxConnRuns[0].push_back(measureSingle(*tuskeld, "medium.bin", medium, WaitMode::Blocking));
            maxConnRuns[1].push_back(measureSingle(*wide, "medium.bin", medium, WaitMode::Blocking));
        }
    }
    SingleSummary maxConn128 = summarize(maxConnRuns[0], MaxConnSize);
    SingleSummary maxConn65535 = summarize(maxConnRuns[1], MaxConnSize);
    tuskeld->stop();
    hpa->stop();
    if (Stopping) {
        std::fprintf(stderr, "tftp_bench: stopped\n");
        return 2;
    }

    // ---- The table ----
    const auto failed = [](const std::string& error) { return "failed: " + error; };
    report.line("## One transfer of a 64 MiB file (median of " + std::to_string(options.Repeats) + " runs)");
    report.line();
    report.line("| Client | Server | MB/s | Runs (MB/s) | Round trip median (µs) | Round trip p99 (µs) | Server CPU s "
                "per MiB | MB/s Tuskeld / tftpd-hpa | CPU per MiB Tuskeld / tftpd-hpa |");
    report.line("|---|---|---:|---|---:|---:|---:|---:|---:|");
    for (int m = 0; m < 2; ++m) {
        for (int s = 0; s < 2; ++s) {
            const SingleSummary& r = singleSummaries[m][s];
            const std::string ratio =
                s == 0 ? ratioText(r.MegabytesPerSecond, singleSummaries[m][1].MegabytesPerSecond) : "";
            const std::string cpuRatio =
                s == 0 ? ratioText(r.CpuSecondsPerMiB, singleSummaries[m][1].CpuSecondsPerMiB) : "";
            if (!r.Ok && r.Rates.empty()) {
                report.line(std::string("| ") + (m == 0 ? "blocking" : "busy") + " | " +
                    (s == 0 ? "Tuskeld" : "tftpd-hpa") + " | " + failed(r.Error) + " | | | | | | |");
                continue;
            }
            report.line(std::string("| ") + (m == 0 ? "blocking" : "busy") + " | " +
                (s == 0 ? "Tuskeld" : "tftpd-hpa") + " | " + rateText(r.MegabytesPerSecond) + " | " +
                runsText(r.Rates) + " | " + format("%.1f", r.RttMedianUs) + " | " + format("%.1f", r.RttP99Us) + " | " +
                format("%.4f", r.CpuSecondsPerMiB) + " | " + ratio + " | " + cpuRatio + " |");
        }
    }
    uint64_t duplicates = 0;
    for (auto& row : singleSummaries)
        for (auto& r : row)
            duplicates += r.Duplicates;
    report.line();
    report.line("Server CPU: utime + stime from /proc/PID/stat (10 ms ticks) around the transfer. Tuskeld: its one "
                "process, which spins a full core while a session is active. tftpd-hpa: the per-transfer child (read "
                "just before the last ACK; the listener does not collect its children's times) plus the listener's "
                "own share. Resent DATA blocks seen by the client: " +
        std::to_string(duplicates) + ".");
    report.line();

    report.line("## Concurrent transfers (blocking clients, one thread each, each client its own file)");
    report.line();
    report.line("| Clients × file size | Server | Clients done | Aggregate MB/s | Slowest client MB/s | Round trip "
                "median (µs) | Round trip p99 (µs) | Server CPU µs per block | Aggregate Tuskeld / tftpd-hpa | CPU "
                "per block Tuskeld / tftpd-hpa |");
    report.line("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|");
    for (size_t i = 0; i < sets.size() && i < concurrent[0].size() && i < concurrent[1].size(); ++i) {
        for (int s = 0; s < 2; ++s) {
            const ConcurrentSummary& r = concurrent[s][i];
            const std::string ratio =
                s == 0 ? ratioText(r.AggregateMegabytesPerSecond, concurrent[1][i].AggregateMegabytesPerSecond) : "";
            const std::string cpuRatio =
                s == 0 ? ratioText(r.cpuMicrosecondsPerBlock(), concurrent[1][i].cpuMicrosecondsPerBlock()) : "";
            report.line("| " + std::to_string(sets[i].Clients) + " × " + std::to_string(sets[i].Size / MiB) +
                " MiB | " + (s == 0 ? "Tuskeld" : "tftpd-hpa") + " | " + std::to_string(r.Succeeded) + "/" +
                std::to_string(r.Clients) + (r.Error.empty() ? "" : " (" + r.Error + ")") + " | " +
                rateText(r.AggregateMegabytesPerSecond) + " | " + rateText(r.SlowestClientMegabytesPerSecond) + " | " +
                format("%.1f", r.RttMedianUs) + " | " + format("%.1f", r.RttP99Us) + " | " +
                format("%.2f", r.cpuMicrosecondsPerBlock()) + " | " + ratio + " | " + cpuRatio + " |");
        }
    }
    report.line();
    uint64_t concurrentDuplicates = 0;
    for (const auto& perServer : concurrent)
        for (const ConcurrentSummary& r : perServer)
            concurrentDuplicates += r.Duplicates;
    report.line("Aggregate: all bytes over the time from the common start to the end of the last transfer; round "
                "trips pooled over all blocks of all clients. Resent DATA blocks seen by the clients: " +
        std::to_string(concurrentDuplicates) + ".");
    report.line();
    std::string sampling;
    for (size_t i = 0; i < sets.size() && i < concurrent[1].size(); ++i)
        sampling += (i == 0 ? "" : "; ") + std::to_string(sets[i].Clients) + " clients: " +
            std::to_string(concurrent[1][i].ChildrenSeen) + " children seen, sampler CPU " +
            format("%.0f", concurrent[1][i].SamplerCpuSeconds * 1e3) + " ms";
    report.line("Server CPU per block: utime + stime from /proc/PID/stat (10 ms ticks) over the run, divided by the "
                "DATA blocks the clients received in it (resends included). Tuskeld: its one process, before and "
                "after. tftpd-hpa: one thread of this program reads every 5 ms the stat of every child of the "
                "listener (one per transfer; the listener does not collect its children's times) and keeps the last "
                "value per child, plus the listener's own delta; the last <= 5 ms of each child may be missed, so "
                "its figure is a slight underestimate (" +
        sampling + ").");
    report.line();

    report.line("## Idle servers (5 s, no session)");
    report.line();
    report.line("| Server | CPU utime + stime (s) | On CPU, scheduler counters (ms) | Wake-ups per second |");
    report.line("|---|---:|---:|---:|");
    report.line("| Tuskeld | " + format("%.2f", idleTuskeld.TickSeconds) + " | " +
        format("%.3f", idleTuskeld.OnCpuSeconds * 1e3) + " | " + format("%.1f", idleTuskeld.WakeupsPerSecond) + " |");
    report.line("| tftpd-hpa | " + format("%.2f", idleHpa.TickSeconds) + " | " +
        format("%.3f", idleHpa.OnCpuSeconds * 1e3) + " | " + format("%.1f", idleHpa.WakeupsPerSecond) + " |");
    report.line();

    report.line("## Loopback limit: 516-byte datagram out, 4-byte reply back, two processes");
    report.line();
    report.line("| Sender (server side) | Replier (client side) | Round trips | Round trip median (µs) | Round trip "
                "p99 (µs) | MB/s at 512 bytes per round trip |");
    report.line("|---|---|---:|---:|---:|---:|");
    const auto pingRow = [&](const char* a, const char* b, const PingPongResult& r) {
        report.line(std::string("| ") + a + " | " + b + " | " + std::to_string(r.RoundTrips) + " | " +
            (r.Ok ? format("%.1f", r.MedianUs) + " | " + format("%.1f", r.P99Us) + " | " +
                        rateText(r.MegabytesPerSecond)
                  : std::string("failed | | ")) +
            " |");
    };
    pingRow("busy", "busy", bothBusy);
    pingRow("busy", "blocking", senderBusy);
    pingRow("blocking", "blocking", bothBlocking);
    report.line();
    report.line("MB/s here: 512 bytes times the round trips over the measured time (after 2000 warm-up round trips).");
    report.line();
    report.line("| Tuskeld single transfer | Ceiling | Fraction of the ceiling |");
    report.line("|---|---|---:|");
    report.line("| busy client, " + rateText(singleSummaries[1][0].MegabytesPerSecond) + " MB/s | both busy, " +
        rateText(bothBusy.MegabytesPerSecond) + " MB/s | " +
        ratioText(singleSummaries[1][0].MegabytesPerSecond, bothBusy.MegabytesPerSecond) + " |");
    report.line("| blocking client, " + rateText(singleSummaries[0][0].MegabytesPerSecond) + " MB/s | both busy, " +
        rateText(bothBusy.MegabytesPerSecond) + " MB/s | " +
        ratioText(singleSummaries[0][0].MegabytesPerSecond, bothBusy.MegabytesPerSecond) + " |");
    report.line("| blocking client, " + rateText(singleSummaries[0][0].MegabytesPerSecond) +
        " MB/s | busy sender, blocking replier, " + rateText(senderBusy.MegabytesPerSecond) + " MB/s | " +
        ratioText(singleSummaries[0][0].MegabytesPerSecond, senderBusy.MegabytesPerSecond) + " |");
    report.line();

    report.line("## Session table width: Tuskeld with MaxConn 128 and 65535 (blocking client, 16 MiB file, median of " +
        std::to_string(options.Repeats) + " runs)");
    report.line();
    report.line(
        "| MaxConn | MB/s | Runs (MB/s) | Round trip median (µs) | Round trip p99 (µs) | Server CPU s per MiB |");
    report.line("|---:|---:|---|---:|---:|---:|");
    const auto maxConnRow = [&](const char* label, const SingleSummary& r) {
        report.line(std::string("| ") + label + " | " +
            (r.Rates.empty() ? failed(r.Error) + " | | | | "
                             : rateText(r.MegabytesPerSecond) + " | " + runsText(r.Rates) + " | " +
                        format("%.1f", r.RttMedianUs) + " | " + format("%.1f", r.RttP99Us) + " | " +
                        format("%.4f", r.CpuSecondsPerMiB)) +
            " |");
    };
    maxConnRow("128", maxConn128);
    maxConnRow("65535", maxConn65535);
    report.line();
    report.line("MB/s ratio MaxConn 65535 / MaxConn 128: " +
        ratioText(maxConn65535.MegabytesPerSecond, maxConn128.MegabytesPerSecond) + ".");
    report.line();
    report.line("Run time of the whole benchmark: " + format("%.0f", seconds(Clock::now() - benchStart)) +
        " s; load average at the start " + loadAtStart + ", at the end " + loadAverage() + ".");

    if (!options.Out.empty()) {
        std::ofstream out(options.Out, std::ios::binary);
        out << report.Text;
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", options.Out.c_str());
            return 1;
        }
    }
    return 0;
}

int runFetch(uint16_t port, const std::string& name, WaitMode mode)
{
    TransferResult result = fetch(port, name, nullptr, mode, nullptr, 1 << 17);
    if (!result.Ok) {
        std::fprintf(stderr, "transfer failed: %s\n", result.Error.c_str());
        return 1;
    }
    std::printf("%llu bytes in %.3f s: %.1f MB/s, round trip median %.1f µs, p99 %.1f µs\n",
        static_cast<unsigned long long>(result.Bytes), result.Seconds, result.megabytesPerSecond(),
        quantileUs(result.RoundTripsNs, 0.5), quantileUs(result.RoundTripsNs, 0.99));
    return 0;
}

void usage()
{
    std::fprintf(stderr,
        "usage: tftp_bench [--tuskeld PATH] [--tftpd PATH] [--out FILE] [--repeats N]\n"
        "       tftp_bench --fetch PORT NAME [--busy]\n");
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    std::optional<uint16_t> fetchPort;
    std::string fetchName;
    WaitMode fetchMode = WaitMode::Blocking;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--tuskeld" && hasValue)
            options.Tuskeld = argv[++i];
        else if (arg == "--tftpd" && hasValue)
            options.TftpdHpa = argv[++i];
        else if (arg == "--out" && hasValue)
            options.Out = argv[++i];
        else if (arg == "--repeats" && hasValue)
            options.Repeats = std::clamp(std::atoi(argv[++i]), 1, 9);
        else if (arg == "--fetch" && i + 2 < argc) {
            fetchPort = static_cast<uint16_t>(std::atoi(argv[++i]));
            fetchName = argv[++i];
        } else if (arg == "--busy")
            fetchMode = WaitMode::BusyPoll;
        else {
            usage();
            return 2;
        }
    }
    if (fetchPort)
        return runFetch(*fetchPort, fetchName, fetchMode);

    // Orphaned transfer children of a killed server come to us to be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction action { };
    action.sa_handler = onStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = onWatchdog;
    sigaction(SIGALRM, &action, nullptr);
    alarm(WatchdogSeconds);

    const int status = runBenchmark(options);
    killAllGroups();
    reapLeftovers();
    return status;
}
