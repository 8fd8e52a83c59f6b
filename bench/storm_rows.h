// Benchmark: boot storms. 8, 32 and 128 clients start at the same moment,
// every one fetching the same file, with Debian's tftp-hpa client (512-byte
// blocks in lock-step, no options) and with atftp (blksize 1468, windowsize
// 4, what UEFI firmware asks); from Tuskeld with Workers 1, 2, 4, 8 and 0
// (one loop per usable CPU; Negotiate=1), tftpd-hpa (a process per transfer) and atftpd (a thread per
// transfer), in the same run, every byte checked; or the Tuskeld columns and
// client counts of another plan (layer_rows). Per cell, the medians over
// the runs: the aggregate MB/s (all clients' bytes over the time from the
// start to the last client's end), the slowest client's MB/s, the server's
// CPU per DATA block (all its threads; tftpd-hpa's transfer children), the
// machine's busy cores (clients, server and kernel) and, with the CPUs split,
// the clients' CPUs' alone, Tuskeld's sleeps per DATA block, and the 1-minute
// load average at the cell's end.
#pragma once

#include <cstddef>
#include <sched.h>
#include <string>
#include <vector>

struct BenchServer;
class TempDir;
struct Report;

// Where a storm runs: every process on every CPU the benchmark may use, as
// on one machine, or the server held to the lower half of those CPUs and
// the clients to the upper half, which shows what the clients' runs on the
// server's CPUs cost each server.
enum class StormCpus { Shared, Split };

// A Tuskeld column of the storms.
struct StormTuskeld {
    std::string Name;
    std::string Config;      // lines added to its configuration
    bool NamesLoops = false; // the name ends with the number of loops it started
};

struct StormPlan {
    std::vector<StormTuskeld> Tuskelds;
    std::vector<int> ClientCounts; // a row for each client program at each
    StormCpus Cpus = StormCpus::Shared;
    std::string TuskeldText; // the report's words for the Tuskeld columns
    // The windows rows' file as a multiple of the lock-step rows': where
    // those clients run at a gigabyte a second, a larger file keeps the
    // start of the client processes, the same for every server, from
    // weighing on the comparison.
    size_t WindowsFileFactor = 1;
};

// The boot storms of --storm-only: Workers 1, 2, 4, 8 and 0, 8, 32 and 128
// clients.
StormPlan workerStormPlan(StormCpus cpus);

enum class StormClient { TftpHpa, Atftp };

// The client program's path; empty when it is not installed.
std::string stormClientProgram(StormClient client);
size_t stormBlockSize(StormClient client);
// The DATA blocks of a file: the closing short (or empty) one included.
double blocksOfFile(size_t size, size_t blockSize);

// One storm: every client started at once, each fetching the file into a
// file of its own in the downloads directory; the server's CPU (tftpd-hpa's
// transfer children too) around it.
struct StormRun {
    bool Ok = false;
    std::string Error;
    double AggregateMBs = 0.0;
    double SlowestMBs = 0.0;
    double CpuSeconds = 0.0;
    double MachineSeconds = 0.0;
    double ClientCpusSeconds = 0.0; // the busy time of the clients' CPUs, when given
    long ServerSwitches = 0;        // voluntary context switches of the server's threads alive at the end
    double WallSeconds = 0.0;
};
StormRun runStorm(BenchServer& server, const std::string& program, StormClient client, int clients,
    const std::string& name, const std::string& content, const TempDir& downloads,
    const cpu_set_t* clientCpus = nullptr);

struct StormCell {
    bool Ok = false;
    std::string Error;
    double AggregateMBs = 0.0;
    double SlowestMBs = 0.0;
    double CpuUsPerBlock = 0.0;
    double Cores = 0.0;        // server CPU seconds over the wall time
    double MachineCores = 0.0; // all CPUs' busy time over the wall time
    double ClientCpusCores = -1.0; // the clients' CPUs' busy time over the wall time; < 0 not split
    // The server threads' voluntary context switches (each a sleep) per DATA
    // block; < 0 unknown (threads or children that end take their counts).
    double SleepsPerBlock = -1.0;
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
    std::string TuskeldText;
    std::string Placement; // the CPUs of server and clients, when split
    std::vector<std::string> Servers;
    std::vector<double> IdleWakeupsPerSecond; // each Tuskeld, before the storms (all its threads)
    std::vector<StormRow> Rows;
};

// The plan's rows, its Tuskeld columns followed by tftpd-hpa and atftpd.
// False when a server or a client program is missing, or the CPUs cannot be
// split (fewer than two).
bool measureStormRows(const std::string& tuskeld, const std::string& tftpdHpa, const std::string& atftpd,
    const std::string& root, int repeats, const StormPlan& plan, StormResults& results);

void reportStormRows(Report& report, const StormResults& results);
