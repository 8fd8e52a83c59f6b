// Benchmark: boot storms. 8, 32 and 128 clients start at the same moment,
// every one fetching the same file, with Debian's tftp-hpa client (512-byte
// blocks in lock-step, no options) and with atftp (blksize 1468, windowsize
// 4, what UEFI firmware asks); from Tuskeld with Workers 1, 2, 4, 8 and 0
// (one loop per usable CPU; Negotiate=1), tftpd-hpa (a process per transfer) and atftpd (a thread per
// transfer), in the same run, every byte checked. Per cell, the medians over
// the runs: the aggregate MB/s (all clients' bytes over the time from the
// start to the last client's end), the slowest client's MB/s, the server's
// CPU per DATA block (all its threads; tftpd-hpa's transfer children), the
// machine's busy cores (clients, server and kernel), and the 1-minute load
// average at the cell's end.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct Report;

// Where a storm runs: every process on every CPU the benchmark may use, as
// on one machine, or the server held to the lower half of those CPUs and
// the clients to the upper half, which shows what the clients' runs on the
// server's CPUs cost each server.
enum class StormCpus { Shared, Split };

struct StormCell {
    bool Ok = false;
    std::string Error;
    double AggregateMBs = 0.0;
    double SlowestMBs = 0.0;
    double CpuUsPerBlock = 0.0;
    double Cores = 0.0;        // server CPU seconds over the wall time
    double MachineCores = 0.0; // all CPUs' busy time over the wall time
    double LoadAverage = 0.0;
};

struct StormRow {
    int Clients = 0;
    std::string Client; // "tftp-hpa 512" or "atftp 1468 ws 4"
    size_t FileSize = 0;
    std::vector<StormCell> Cells; // by server, in the order of StormResults::Servers
};

struct StormResults {
    int Repeats = 0;
    std::string Placement; // the CPUs of server and clients, when split
    std::vector<std::string> Servers;
    std::vector<double> IdleWakeupsPerSecond; // each Tuskeld, before the storms (all its threads)
    std::vector<StormRow> Rows;
};

// False when a server or a client program is missing, or the CPUs cannot
// be split (fewer than two).
bool measureStormRows(const std::string& tuskeld, const std::string& tftpdHpa, const std::string& atftpd,
    const std::string& root, int repeats, StormCpus cpus, StormResults& results);

void reportStormRows(Report& report, const StormResults& results);
