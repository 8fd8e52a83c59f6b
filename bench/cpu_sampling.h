// Benchmark: what the kernel tells about a server process's CPU use, read
// from /proc. Plain readings (utime + stime, the scheduler's counters, the
// voluntary context switches, the children), the idle reading over a span of
// time, and a sampler for the transfer children of a forking server, whose
// times the listener never collects.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <unordered_map>
#include <vector>

// utime + stime of a process (all its threads), in seconds; nullopt when gone.
std::optional<double> processCpuSeconds(pid_t pid);
// Time on CPU of all its threads, from the scheduler's nanosecond counters:
// far finer than the clock ticks of utime/stime.
double onCpuSeconds(pid_t pid);
// The current children of a process.
std::vector<pid_t> childrenOf(pid_t pid);
// utime + stime in clock ticks, and the parent pid, from the text of a
// /proc/PID/stat. False when the text does not parse.
bool parseStat(std::string_view stat, unsigned long long& ticks, pid_t& parent);

// A server's CPU use while it has nothing to do.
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

IdleStart idleStart(pid_t pid);
IdleReading idleEnd(pid_t pid, const IdleStart& start, double elapsedSeconds);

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
    static constexpr auto Period = std::chrono::milliseconds(5);

    // Samples for at most the given time, or until stop is set.
    ChildCpuSampler(pid_t listener, std::chrono::seconds longest, const std::atomic<bool>& stop);
    ~ChildCpuSampler() { stop(); }
    ChildCpuSampler(const ChildCpuSampler&) = delete;
    ChildCpuSampler& operator=(const ChildCpuSampler&) = delete;

    void start();
    // Stops the thread, takes a last sample and closes the files.
    void stop();

    // The children's utime + stime, in seconds, summed over every child seen.
    double childSeconds() const;
    size_t childrenSeen() const { return Children.size(); }
    uint64_t samples() const { return Samples; }
    double samplerCpuSeconds() const { return SamplerCpuSeconds; } // the sampling thread's own CPU

private:
    struct Child {
        pid_t Pid;
        int Fd;                   // /proc/PID/stat, -1 once the child is gone
        unsigned long long Ticks; // the last utime + stime read
    };

    void run();
    std::vector<pid_t> listChildren() const;
    bool read(Child& child, bool first);
    void sampleOnce();

    pid_t Listener;
    std::chrono::seconds Longest;
    const std::atomic<bool>& Stopping;
    bool UseChildrenFile = false;
    std::vector<Child> Children;              // every child seen, in order
    std::unordered_map<pid_t, size_t> Active; // pid to index in Children, while readable
    std::atomic<bool> Done{false};
    std::thread Thread;
    uint64_t Samples = 0;
    double SamplerCpuSeconds = 0.0;
};

// The time on CPU of a process's threads from start() to stop(), to the
// nanosecond (the scheduler's counters), also of threads that end before
// stop(), such as atftpd's one thread per transfer: every thread's counter
// is read every millisecond, and its last reading counts.
class ThreadCpuSampler {
public:
    explicit ThreadCpuSampler(pid_t pid) : Pid(pid) {}
    ~ThreadCpuSampler() { stop(); }
    ThreadCpuSampler(const ThreadCpuSampler&) = delete;
    ThreadCpuSampler& operator=(const ThreadCpuSampler&) = delete;

    void start();
    void stop();
    double seconds() const;

private:
    struct Reading {
        double First = 0.0; // at start() for a thread there then; 0 for one started later
        double Last = 0.0;
    };
    void sampleOnce(bool first);

    pid_t Pid;
    std::unordered_map<pid_t, Reading> Threads;
    std::atomic<bool> Done{false};
    std::thread Thread;
};
