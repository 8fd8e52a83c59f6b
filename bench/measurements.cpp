#include "measurements.h"

#include "cpu_sampling.h"
#include "statistics.h"

#include <algorithm>
#include <functional>
#include <latch>
#include <optional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The transfers' figures pooled into the summary: whole bytes and blocks,
// the slowest client, the round trips of all blocks of all clients.
void pool(ConcurrentSummary& summary, std::vector<Transfer>& results, double elapsed)
{
    uint64_t bytes = 0;
    std::vector<uint32_t> roundTrips;
    double slowest = 0.0;
    for (Transfer& result : results) {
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
}

// The CPU of a forking server's transfer child, read with cpuOf: the child
// is found among the listener's children once DATA 1 is in, and read just
// before the last ACK, when it has done all its sending. Nothing for a server
// that does not fork.
struct TransferChild {
    pid_t Pid = -1;
    double CpuSeconds = 0.0;

    void watch(const BenchServer& server, LockStep& how, std::function<double(pid_t)> cpuOf)
    {
        if (!server.ForksPerTransfer)
            return;
        const pid_t listener = server.pid();
        how.AfterFirstBlock = [this, listener] {
            const std::vector<pid_t> children = childrenOf(listener);
            if (!children.empty())
                Pid = *std::max_element(children.begin(), children.end());
        };
        how.BeforeFinalAck = [this, cpuOf] {
            if (Pid > 0)
                CpuSeconds = cpuOf(Pid);
        };
    }
};

} // namespace

// Tuskeld does all its work in its one process: utime + stime before and
// after. tftpd-hpa forks a child per transfer that does the work; the
// listener does not wait for its children (they are reaped without their
// times being added to its cutime/cstime, which stay 0), so the child is
// read directly (TransferChild). The listener's own share (receiving the
// RRQ, the fork) is added.
SingleRun measureSingle(BenchServer& server, const std::string& name, const std::string& content, WaitMode mode)
{
    SingleRun run;
    if (server.ForksPerTransfer)
        server.waitForNoChildren();
    const double listenerBefore = processCpuSeconds(server.pid()).value_or(0.0);
    LockStep how = measuredReading(mode, &content, content.size() / BlockSize + 1);
    TransferChild child;
    child.watch(server, how, [](pid_t pid) { return processCpuSeconds(pid).value_or(0.0); });
    run.Transfer = fetchMeasured(server.Port, name, how);
    const double listenerAfter = processCpuSeconds(server.pid()).value_or(listenerBefore);
    run.CpuSeconds = listenerAfter - listenerBefore + child.CpuSeconds;
    return run;
}

// The server's time on CPU from the scheduler's counters, since clock ticks
// of 10 ms are too coarse for the little a server does here. For tftpd-hpa,
// the transfer child read just before the last ACK plus the listener's own
// share, as for measureSingle.
SlowClientSummary measureSlowClient(
    BenchServer& server, const std::string& name, const std::string& content, std::chrono::microseconds delay, int runs)
{
    SlowClientSummary summary;
    summary.Ok = runs > 0;
    std::vector<double> rates, roundTrips, cpus, durations;
    const double blocks = static_cast<double>(content.size() / BlockSize + 1);
    for (int run = 0; run < runs && !Stopping; ++run) {
        if (server.ForksPerTransfer)
            server.waitForNoChildren();
        const double before = onCpuSeconds(server.pid());
        LockStep how = measuredReading(WaitMode::Blocking, &content, content.size() / BlockSize + 1);
        how.AckDelay = delay;
        TransferChild child;
        child.watch(server, how, onCpuSeconds);
        Transfer transfer = fetchMeasured(server.Port, name, how);
        const double cpu = onCpuSeconds(server.pid()) - before + child.CpuSeconds;
        if (!transfer.Ok) {
            summary.Ok = false;
            summary.Error = transfer.Error;
            continue;
        }
        rates.push_back(transfer.megabytesPerSecond());
        roundTrips.push_back(quantileUs(transfer.RoundTripsNs, 0.5));
        cpus.push_back(cpu);
        durations.push_back(transfer.Seconds);
    }
    summary.MegabytesPerSecond = median(rates);
    summary.RttMedianUs = median(roundTrips);
    summary.CpuMillisecondsPerTransfer = median(cpus) * 1e3;
    summary.CpuMicrosecondsPerBlock = median(cpus) * 1e6 / blocks;
    summary.Seconds = median(durations);
    return summary;
}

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

// Aggregate rate: all bytes over the time from the start to the end of the
// last transfer.
//
// Server CPU over the run: Tuskeld's one process, utime + stime before and
// after. tftpd-hpa's work is in one child per transfer, which the listener
// does not collect the times of, so a ChildCpuSampler reads the children
// every 5 ms during the run (the last <= 5 ms of each child may be missed, a
// slight underestimate); the listener's own delta is added.
ConcurrentSummary measureConcurrent(
    BenchServer& server, const std::vector<std::string>& names, const std::vector<std::string>& contents)
{
    ConcurrentSummary summary;
    summary.Clients = static_cast<int>(names.size());
    if (server.ForksPerTransfer)
        server.waitForNoChildren();
    std::vector<Transfer> results(names.size());
    std::latch ready(static_cast<std::ptrdiff_t>(names.size()) + 1);
    std::vector<std::thread> threads;
    threads.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();
            results[i] = fetchMeasured(server.Port, names[i],
                measuredReading(WaitMode::Blocking, &contents[i], contents[i].size() / BlockSize + 1));
        });
    }
    std::optional<ChildCpuSampler> sampler;
    if (server.ForksPerTransfer) {
        sampler.emplace(server.pid(), TransferTimeout + std::chrono::seconds(30), Stopping);
        sampler->start();
    }
    const double cpuBefore = processCpuSeconds(server.pid()).value_or(0.0);
    ready.arrive_and_wait();
    const Clock::time_point start = Clock::now();
    for (std::thread& thread : threads)
        thread.join();
    const double elapsed = seconds(Clock::now() - start);
    summary.CpuSeconds = processCpuSeconds(server.pid()).value_or(cpuBefore) - cpuBefore;
    if (sampler) {
        sampler->stop();
        summary.CpuSeconds += sampler->childSeconds();
        summary.ChildrenSeen = sampler->childrenSeen();
        summary.SamplerCpuSeconds = sampler->samplerCpuSeconds();
    }
    pool(summary, results, elapsed);
    return summary;
}
