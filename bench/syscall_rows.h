// Benchmark: the system calls a server makes per DATA block. 32 clients
// start at once (storm_rows' runStorm, every byte checked), in lock-step
// (tftp-hpa, 512-byte blocks, no options) and with windows of 4 (atftp,
// blksize 1468, windowsize 4), from the Tuskeld columns given, tftpd-hpa
// and atftpd. strace -f -c is attached to the running server (every thread,
// and the transfer children tftpd-hpa forks) just before the clients start
// and stopped once the last client and the server's transfers have ended;
// the calls of an idle span of the same server, per second, times the run's
// span are taken off, and the rest is divided by the DATA blocks the clients
// needed (the file's size over the block size, plus the closing short or
// empty block, times the clients). Medians over the runs; the calls by name
// summed over all runs.
#pragma once

#include "storm_rows.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct Report;

// What strace -c prints at its end: the calls by name, the most first.
struct StraceSummary {
    bool Ok = false; // a total line was found
    uint64_t Total = 0;
    std::vector<std::pair<std::string, uint64_t>> Calls;
};

// Parses the table strace -c writes (the calls are the fourth column; the
// errors column may be empty; the last word names the call).
StraceSummary parseStraceSummary(const std::string& text);

struct SyscallCell {
    bool Ok = false;
    std::string Error;
    double CallsPerBlock = 0.0;                         // median of the runs
    std::vector<double> Runs;                           // each run's calls per block
    std::vector<std::pair<std::string, double>> ByCall; // over all runs, per block, the most first
    double Seconds = 0.0;                               // median wall time of a run under strace
};

struct SyscallRow {
    std::string Client;
    int Clients = 0;
    size_t FileSize = 0;
    size_t BlockSize = 0;
    std::vector<SyscallCell> Cells; // by server
};

struct SyscallResults {
    int Repeats = 0;
    std::string Placement;
    std::vector<std::string> Servers;
    std::vector<double> IdleCallsPerSecond; // by server
    std::vector<SyscallRow> Rows;
};

// False when strace, a server or a client program is missing.
bool measureSyscallRows(const std::string& tuskeld, const std::string& tftpdHpa, const std::string& atftpd,
    const std::string& root, int repeats, const std::vector<StormTuskeld>& tuskelds, SyscallResults& results);

void reportSyscallRows(Report& report, const SyscallResults& results);
