// Benchmark: the measured transfers against one server, with the server's
// CPU time around them: one transfer at a time, and many clients at once,
// each summarised into the figures of a table row.
#pragma once

#include "bench_client.h"
#include "bench_servers.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SingleRun {
    TftpClient::Transfer Transfer;
    double CpuSeconds = 0.0; // the server's utime + stime for this transfer
};

// One transfer with the server's CPU time around it.
SingleRun measureSingle(BenchServer& server, const std::string& name, const std::string& content, WaitMode mode);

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

// The medians over the runs of a file of the given size.
SingleSummary summarize(std::vector<SingleRun>& runs, size_t bytes);

// Transfers to a client that sends each ACK the given delay after its block
// came, as a board on a slow link does: the server's time on CPU for them.
struct SlowClientSummary {
    bool Ok = false;
    std::string Error;
    double MegabytesPerSecond = 0.0;
    double RttMedianUs = 0.0;                // ACK sent to the next DATA in, the delay not included
    double CpuMillisecondsPerTransfer = 0.0; // scheduler counters
    double CpuMicrosecondsPerBlock = 0.0;
    double Seconds = 0.0; // one transfer's duration
};

// The medians of that many runs of the file through a blocking client.
SlowClientSummary measureSlowClient(BenchServer& server, const std::string& name, const std::string& content,
    std::chrono::microseconds delay, int runs);

struct ConcurrentSummary {
    int Clients = 0;
    int Succeeded = 0;
    std::string Error;
    double AggregateMegabytesPerSecond = 0.0;
    double SlowestClientMegabytesPerSecond = 0.0;
    double RttMedianUs = 0.0;
    double RttP99Us = 0.0;
    uint64_t Duplicates = 0;
    uint64_t Blocks = 0;            // DATA blocks the clients received, resends included
    double CpuSeconds = 0.0;        // the server's utime + stime over the run
    size_t ChildrenSeen = 0;        // forking server: transfer children sampled
    double SamplerCpuSeconds = 0.0; // forking server: the sampling thread's own CPU
    double cpuMicrosecondsPerBlock() const { return Blocks > 0 ? CpuSeconds * 1e6 / static_cast<double>(Blocks) : 0.0; }
};

// N blocking clients, one thread each, each fetching a file of its own; all
// start together.
ConcurrentSummary measureConcurrent(
    BenchServer& server, const std::vector<std::string>& names, const std::vector<std::string>& contents);
