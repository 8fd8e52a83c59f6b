/*
 * Reads CPU figures from text files under /proc, either once or by repeated sampling. idleStart
 * and idleEnd take the same three readings and report the difference over a span. The two samplers
 * instead run a thread that keeps the latest reading of each child or thread, because those
 * readings vanish with their owner. The sampled tables have no lock: the caller samples before the
 * thread starts and after it is joined, so results are to be read after stop().
 */
#include "cpu_sampling.h"

#include "support/files.h"

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

long voluntarySwitches(pid_t pid)
{
    std::istringstream in(readWholeFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        // Matching at position 0 matters, since the nonvoluntary_ctxt_switches line contains the
        // same text further in.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    }
    return 0;
}

} // namespace

double onCpuSeconds(pid_t pid)
{
    double total = 0.0;
    std::error_code error;
    // With the error code, a process that is gone yields an empty loop and a total of 0 instead of
    // an exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::istringstream in(readWholeFile(task.path().string() + "/schedstat"));
        double nanoseconds = 0.0;
        // The first number in schedstat is the time spent on the CPU, in nanoseconds.
        if (in >> nanoseconds)
            total += nanoseconds / 1e9;
    }
    return total;
}

std::optional<double> processCpuSeconds(pid_t pid)
{
    const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may hold spaces or ')' itself, so fields are
    // counted from the last ')'.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return std::nullopt;
    // Skips the ')' and the space after it, so the first word read is field 3.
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
    // With 100 ticks per second, utime 150 and stime 50 give 2.0 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> childrenOf(pid_t pid)
{
    std::istringstream in(readWholeFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    std::vector<pid_t> children;
    pid_t child = 0;
    while (in >> child)
        children.push_back(child);
    return children;
}

// Works on the text in place, without streams or copies, as it runs for every child at every
// sample. parent is written at field 4 and ticks only at field 15, so after a false return parent
// may have changed while ticks has not.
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
        // For the last field find gives npos, which min cuts down to the end of the text.
        const size_t end = std::min(stat.find(' ', position), stat.size());
        // The text ended before field 15.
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

IdleStart idleStart(pid_t pid)
{
    return {processCpuSeconds(pid).value_or(0.0), onCpuSeconds(pid), voluntarySwitches(pid)};
}

IdleReading idleEnd(pid_t pid, const IdleStart& start, double elapsedSeconds)
{
    IdleReading reading;
    // If the process has gone, the start value stands in for the end value and the difference is
    // 0.
    reading.TickSeconds = processCpuSeconds(pid).value_or(start.Ticks) - start.Ticks;
    reading.OnCpuSeconds = onCpuSeconds(pid) - start.OnCpu;
    // With 1000 switches at the start and 1200 after 10 s, this gives 20 per second.
    // elapsedSeconds must not be 0.
    reading.WakeupsPerSecond = static_cast<double>(voluntarySwitches(pid) - start.Switches) / elapsedSeconds;
    return reading;
}

ChildCpuSampler::ChildCpuSampler(pid_t listener, std::chrono::seconds longest, const std::atomic<bool>& stop)
    : Listener(listener), Longest(longest), Stopping(stop)
{
    const std::string self = std::to_string(listener);
    // Not every kernel offers the children file, so this is tested once here; without it
    // listChildren walks the whole of /proc.
    UseChildrenFile = access(("/proc/" + self + "/task/" + self + "/children").c_str(), R_OK) == 0;
}

void ChildCpuSampler::start()
{
    // Catches children that already exist, before the thread touches the same tables.
    sampleOnce();
    Thread = std::thread([this] { run(); });
}

void ChildCpuSampler::stop()
{
    // True only for the first stop() after start(), so the explicit call and the destructor can
    // both run. Done stays set, so a sampler serves for one run.
    if (Thread.joinable()) {
        Done.store(true);
        Thread.join();
        sampleOnce();
    }
    // Closes the files still open but keeps the entries, which childSeconds() and childrenSeen()
    // go on using.
    for (Child& child : Children) {
        if (child.Fd >= 0)
            close(child.Fd);
        child.Fd = -1;
    }
    Active.clear();
}

double ChildCpuSampler::childSeconds() const
{
    unsigned long long ticks = 0;
    for (const Child& child : Children)
        ticks += child.Ticks;
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void ChildCpuSampler::run()
{
    // A limit of 10 s gives 10 s / 5 ms = 2000 samples at most, even if nobody calls stop().
    const uint64_t maxSamples = static_cast<uint64_t>(Longest / Period);
    auto next = Clock::now();
    for (uint64_t i = 0; i < maxSamples && !Done.load() && !Stopping.load(std::memory_order_relaxed); ++i) {
        // A late sample moves the schedule on instead of being made up for in a burst: if the last
        // one was due at 100 ms and it is now 112 ms, the next is due at 112, not 105.
        next = std::max(next + Period, Clock::now());
        std::this_thread::sleep_until(next);
        sampleOnce();
    }
    timespec used{};
    // Set once as the thread ends, so it reads 0 until then, and it leaves out the samples that
    // start() and stop() take on the caller's thread.
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used) == 0)
        SamplerCpuSeconds = static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// The listener's current children: from the kernel's list if it has one,
// else by the parent pid in every /proc/PID/stat.
std::vector<pid_t> ChildCpuSampler::listChildren() const
{
    if (UseChildrenFile)
        return childrenOf(Listener);
    std::vector<pid_t> children;
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc", error);
    // The count bounds the walk, and an error from increment ends it with the children found so
    // far.
    for (int count = 0; !error && entries != std::filesystem::directory_iterator() && count < 1 << 20; ++count) {
        const std::string name = entries->path().filename().string();
        // Only names made up of digits are processes.
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
            unsigned long long ticks = 0;
            pid_t parent = 0;
            if (parseStat(readWholeFile("/proc/" + name + "/stat"), ticks, parent) && parent == Listener)
                children.push_back(static_cast<pid_t>(std::stol(name)));
        }
        entries.increment(error);
    }
    return children;
}

// Reads a child's stat file; false once the child is gone (or not the
// listener's child at the first reading: the pid was reused).
bool ChildCpuSampler::read(Child& child, bool first)
{
    char buffer[1024];
    // Reading at offset 0 makes the kernel produce fresh text. The open file stays tied to the
    // process it was opened for, so once that is reaped the read fails, even if the pid is in use
    // again.
    const ssize_t count = pread(child.Fd, buffer, sizeof buffer, 0);
    if (count <= 0)
        return false;
    unsigned long long ticks = 0;
    pid_t parent = 0;
    if (!parseStat(std::string_view(buffer, static_cast<size_t>(count)), ticks, parent))
        return false;
    // Checked only at the first reading; later the open file itself vouches for the identity.
    if (first && parent != Listener)
        return false;
    child.Ticks = ticks;
    return true;
}

// First adds children not seen yet, then re-reads all active ones. If a pid is reused between two
// samples, the first pass skips it because the old entry is still active, the second pass drops
// that entry, and the next sample adds the new child as an entry of its own.
void ChildCpuSampler::sampleOnce()
{
    ++Samples;
    for (const pid_t pid : listChildren()) {
        if (Active.contains(pid))
            continue;
        Child child{pid, open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC), 0};
        if (child.Fd < 0)
            continue;
        if (!read(child, true)) {
            close(child.Fd);
            continue;
        }
        // Stores an index, because push_back may move the elements of Children. It must be taken
        // before the push: the first child gets 0.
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

void ThreadCpuSampler::start()
{
    // Sets the baseline for threads already running, before the sampling thread uses the map.
    sampleOnce(true);
    Thread = std::thread([this] {
        while (!Done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sampleOnce(false);
        }
    });
}

void ThreadCpuSampler::stop()
{
    if (!Thread.joinable())
        return;
    Done.store(true);
    Thread.join();
    sampleOnce(false);
}

double ThreadCpuSampler::seconds() const
{
    double total = 0.0;
    // Threads that have ended are still in the map with their last reading, so they count too.
    for (const auto& [tid, reading] : Threads)
        total += reading.Last - reading.First;
    return total;
}

void ThreadCpuSampler::sampleOnce(bool first)
{
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/task", error)) {
        std::istringstream in(readWholeFile(task.path().string() + "/schedstat"));
        double nanoseconds = 0.0;
        if (!(in >> nanoseconds))
            continue;
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        // Adds an entry for a new thread and leaves a known one, with its First, as it is.
        const auto [at, added] = Threads.try_emplace(tid);
        // A thread at 3.0 s at the start and 3.4 s at the end counts 0.4 s. One first seen later
        // keeps First at 0, so its whole time counts.
        if (added && first)
            at->second.First = nanoseconds / 1e9;
        at->second.Last = nanoseconds / 1e9;
    }
}
