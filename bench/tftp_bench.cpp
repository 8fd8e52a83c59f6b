// End-to-end throughput benchmark: Tuskeld side by side with Debian's
// tftpd-hpa, both on 127.0.0.1, both fetched with the same lock-step client
// (RRQ "octet" without options, so plain 512-byte blocks); then the option
// rows (option_rows): Tuskeld, tftpd-hpa and atftpd fetched by atftp with
// options, on 127.0.0.1 and through a line of about 0.5 ms. It measures and
// prints; it asserts nothing about speed.
//
//   tftp_bench [--tuskeld PATH] [--tftpd PATH] [--atftpd PATH] [--out FILE] [--repeats N]
//              [--options-only]      only the option-negotiation rows
//              [--storm-only]        only the boot storm rows
//              [--split-cpus]        storms with the server on half the CPUs,
//                                    the clients on the other half
//              [--layers-only]       only the rows of both network layers
//                                    (layer_rows)
//   tftp_bench --fetch PORT NAME [--busy]     one transfer, for profiling
//
// Every wait is bounded in time, every loop in count; the servers run in
// process groups of their own that are killed and reaped at the end, on
// SIGINT/SIGTERM, and by a watchdog alarm.
//
// This file runs the phases in order and writes the report; the parts are
// the CPU readings (cpu_sampling), the servers (bench_servers), the client
// (bench_client, over the tests' shared support), the measurements
// (measurements, loopback_limit) and the tables (report).

#include "bench_client.h"
#include "bench_servers.h"
#include "cpu_sampling.h"
#include "loopback_limit.h"
#include "measurements.h"
#include "report.h"
#include "statistics.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <vector>

#ifndef TUSKELD_BINARY
#define TUSKELD_BINARY "build/tuskeld"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned WatchdogSeconds = 1800;
constexpr size_t SingleSize = 64 * MiB;
constexpr size_t MaxConnSize = 16 * MiB;
constexpr size_t SlowClientSize = 1 * MiB;
constexpr auto SlowClientDelay = std::chrono::microseconds(1000);

struct Options {
    std::string Tuskeld = TUSKELD_BINARY;
    std::string TftpdHpa = "/usr/sbin/in.tftpd";
    std::string Atftpd = "/usr/sbin/atftpd";
    bool OptionsOnly = false; // only the option-negotiation rows
    bool StormOnly = false;   // only the boot storm rows
    bool SplitCpus = false;   // storms with server and clients on CPUs apart
    bool LayersOnly = false;  // only the rows of both network layers
    std::string Out;
    int Repeats = 3;
};

// A file of its own for each client of a concurrent run.
struct ConcurrentSet {
    int Clients;
    size_t Size;
    std::vector<std::string> Names;
    std::vector<std::string> Contents;
};

// What the servers serve: one large file, the first part of it for the
// session table runs, and the files of the concurrent runs.
struct ServedFiles {
    std::string Root;
    std::string Single;
    std::string Medium;
    std::string Slow; // the first part too, for the slow client
    std::vector<ConcurrentSet> Sets;
};

struct Servers {
    std::unique_ptr<BenchServer> Tuskeld;
    std::unique_ptr<BenchServer> Hpa;
    BenchServer& operator[](int s) { return s == TuskeldServer ? *Tuskeld : *Hpa; }
};

bool writeServedFile(const std::string& path, const std::string& bytes)
{
    const bool written = writeWholeFile(path, bytes);
    chmod(path.c_str(), 0644); // tftpd-hpa's transfer child reads as "nobody"
    return written;
}

// The layer rows write their own files: for them only the folder.
bool prepareServedFiles(const TempDir& work, bool folderOnly, ServedFiles& files)
{
    files.Root = work.file("root");
    mkdir(files.Root.c_str(), 0755);
    chmod(files.Root.c_str(), 0755);
    if (folderOnly)
        return true;
    files.Sets = {{16, 8 * MiB, {}, {}}, {128, 2 * MiB, {}, {}}};
    std::fprintf(stderr, "tftp_bench: writing the served files to %s ...\n", files.Root.c_str());
    files.Single = randomBytes(SingleSize, 1);
    files.Medium = files.Single.substr(0, MaxConnSize);
    files.Slow = files.Single.substr(0, SlowClientSize);
    bool written = writeServedFile(files.Root + "/single.bin", files.Single) &&
        writeServedFile(files.Root + "/medium.bin", files.Medium) &&
        writeServedFile(files.Root + "/slow.bin", files.Slow);
    for (ConcurrentSet& set : files.Sets) {
        for (int i = 0; i < set.Clients; ++i) {
            set.Names.push_back("c" + std::to_string(set.Clients) + "-" + std::to_string(i) + ".bin");
            set.Contents.push_back(
                randomBytes(set.Size, 1000u * static_cast<uint64_t>(set.Clients) + static_cast<uint64_t>(i)));
            written = written && writeServedFile(files.Root + "/" + set.Names.back(), set.Contents.back());
        }
    }
    return written;
}

// Both servers side by side over the same 5 seconds.
void measureIdle(Servers& servers, BenchResults& results)
{
    std::fprintf(stderr, "tftp_bench: idle CPU (5 s) ...\n");
    std::this_thread::sleep_for(300ms);
    const IdleStart tuskeld = idleStart(servers.Tuskeld->pid());
    const IdleStart hpa = idleStart(servers.Hpa->pid());
    const auto begin = Clock::now();
    for (int i = 0; i < 50 && !Stopping; ++i)
        std::this_thread::sleep_for(100ms);
    const double elapsed = seconds(Clock::now() - begin);
    results.Idle[TuskeldServer] = idleEnd(servers.Tuskeld->pid(), tuskeld, elapsed);
    results.Idle[HpaServer] = idleEnd(servers.Hpa->pid(), hpa, elapsed);
}

// The servers and client modes interleaved run by run.
void measureSingles(const Options& options, Servers& servers, const ServedFiles& files, BenchResults& results)
{
    std::fprintf(stderr, "tftp_bench: single 64 MiB transfers, %d runs each ...\n", options.Repeats);
    const WaitMode modes[] = {WaitMode::Blocking, WaitMode::BusyPoll};
    std::vector<SingleRun> runs[2][2]; // by ModeIndex, then ServerIndex
    for (int repeat = 0; repeat < options.Repeats && !Stopping; ++repeat) {
        for (int m = 0; m < 2 && !Stopping; ++m) {
            for (int s = 0; s < 2 && !Stopping; ++s) {
                runs[m][s].push_back(measureSingle(servers[s], "single.bin", files.Single, modes[m]));
                const TftpClient::Transfer& transfer = runs[m][s].back().Transfer;
                std::fprintf(stderr, "  %-9s %-8s run %d: %s\n", servers[s].Name.c_str(),
                    m == BlockingClient ? "blocking" : "busy", repeat + 1,
                    transfer.Ok ? (rateText(transfer.megabytesPerSecond()) + " MB/s").c_str() : transfer.Error.c_str());
            }
        }
    }
    for (int m = 0; m < 2; ++m)
        for (int s = 0; s < 2; ++s)
            results.Single[m][s] = summarize(runs[m][s], SingleSize);
}

// A client that answers each block after 1 ms, as a board on a slow link:
// what the servers spend while they wait.
void measureSlowClients(const Options& options, Servers& servers, const ServedFiles& files, BenchResults& results)
{
    std::fprintf(stderr, "tftp_bench: a client answering after 1 ms, %d runs each ...\n", options.Repeats);
    results.SlowClientDelayUs = static_cast<int>(SlowClientDelay.count());
    results.SlowClientFileSize = SlowClientSize;
    for (int s = 0; s < 2 && !Stopping; ++s)
        results.SlowClient[s] = measureSlowClient(servers[s], "slow.bin", files.Slow, SlowClientDelay, options.Repeats);
}

void measureConcurrents(Servers& servers, const ServedFiles& files, BenchResults& results)
{
    for (const ConcurrentSet& set : files.Sets) {
        ConcurrentRow row;
        row.Clients = set.Clients;
        row.FileSize = set.Size;
        for (int s = 0; s < 2 && !Stopping; ++s) {
            std::fprintf(
                stderr, "tftp_bench: %d concurrent transfers from %s ...\n", set.Clients, servers[s].Name.c_str());
            row.Servers[s] = measureConcurrent(servers[s], set.Names, set.Contents);
        }
        results.Concurrent.push_back(row);
    }
}

void measureLoopback(BenchResults& results)
{
    std::fprintf(stderr, "tftp_bench: loopback ping-pong ...\n");
    if (Stopping)
        return;
    results.BothBusy = pingPong(true, true, 200000, 3s);
    results.SenderBusy = pingPong(true, false, 100000, 3s);
    results.BothBlocking = pingPong(false, false, 100000, 3s);
}

// The running Tuskeld (MaxConn 128) against one with the widest table, run
// by run. False when the wide one does not start.
bool measureSessionTableWidth(const Options& options, Servers& servers, const ServedFiles& files, BenchResults& results)
{
    std::fprintf(stderr, "tftp_bench: MaxConn 128 against 65535 ...\n");
    std::vector<SingleRun> runs[2];
    if (!Stopping) {
        std::unique_ptr<BenchServer> wide = startTuskeld(options.Tuskeld, files.Root, 65535);
        if (!wide)
            return false;
        for (int repeat = 0; repeat < options.Repeats && !Stopping; ++repeat) {
            runs[0].push_back(measureSingle(*servers.Tuskeld, "medium.bin", files.Medium, WaitMode::Blocking));
            runs[1].push_back(measureSingle(*wide, "medium.bin", files.Medium, WaitMode::Blocking));
        }
    }
    results.MaxConn128 = summarize(runs[0], MaxConnSize);
    results.MaxConn65535 = summarize(runs[1], MaxConnSize);
    return true;
}

void writeTables(const Options& options, Report& report, const BenchResults& results)
{
    if (options.OptionsOnly) {
        reportOptionRows(report, results);
        return;
    }
    if (options.StormOnly) {
        reportStormRows(report, results.Storm);
        return;
    }
    if (options.LayersOnly) {
        reportLayerRows(report, results.Layers);
        return;
    }
    reportSingleTransfers(report, results);
    reportSlowClient(report, results);
    reportConcurrentTransfers(report, results);
    reportIdleServers(report, results);
    reportLoopbackLimit(report, results);
    reportCeilingFractions(report, results);
    reportSessionTableWidth(report, results);
    reportOptionRows(report, results);
    reportStormRows(report, results.Storm);
}

bool writeResultsFile(const std::string& path, const Report& report)
{
    std::ofstream out(path, std::ios::binary);
    out << report.Text;
    if (!out)
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
}

// The option rows, with servers of their own; 1 when one does not start.
int measureOptions(const Options& options, const ServedFiles& files, BenchResults& results)
{
    std::fprintf(stderr, "tftp_bench: option negotiation with atftp, %d runs each ...\n", results.Repeats);
    if (!measureOptionRows(options.Tuskeld, options.TftpdHpa, options.Atftpd, files.Root, files.Single, results.Repeats,
            results.Options))
        return 1;
    return Stopping ? 2 : 0;
}

// The boot storms, with servers of their own; 1 when one does not start.
int measureStorms(const Options& options, const ServedFiles& files, BenchResults& results)
{
    std::fprintf(stderr, "tftp_bench: boot storms, %d runs each ...\n", results.Repeats);
    const StormCpus cpus = options.SplitCpus ? StormCpus::Split : StormCpus::Shared;
    if (!measureStormRows(options.Tuskeld, options.TftpdHpa, options.Atftpd, files.Root, results.Repeats,
            workerStormPlan(cpus), results.Storm))
        return 1;
    return Stopping ? 2 : 0;
}

// Both network layers, with servers of their own; 1 when one does not start.
int measureLayers(const Options& options, const ServedFiles& files, BenchResults& results)
{
    if (!measureLayerRows(
            options.Tuskeld, options.TftpdHpa, options.Atftpd, files.Root, results.Repeats, results.Layers))
        return Stopping ? 2 : 1;
    return Stopping ? 2 : 0;
}

// The measurements in order; 1 when a server does not start, 2 when stopped.
int measureAll(const Options& options, const ServedFiles& files, BenchResults& results)
{
    if (options.LayersOnly)
        return measureLayers(options, files, results);
    if (options.OptionsOnly)
        return measureOptions(options, files, results);
    if (options.StormOnly)
        return measureStorms(options, files, results);
    Servers servers{startTuskeld(options.Tuskeld, files.Root, 128), startTftpdHpa(options.TftpdHpa, files.Root)};
    if (!servers.Tuskeld || !servers.Hpa)
        return 1;
    measureIdle(servers, results);
    measureSingles(options, servers, files, results);
    measureSlowClients(options, servers, files, results);
    measureConcurrents(servers, files, results);
    measureLoopback(results);
    if (!measureSessionTableWidth(options, servers, files, results))
        return 1;
    servers.Tuskeld->stop();
    servers.Hpa->stop();
    if (Stopping) {
        std::fprintf(stderr, "tftp_bench: stopped\n");
        return 2;
    }
    if (const int status = measureOptions(options, files, results); status != 0)
        return status;
    return measureStorms(options, files, results);
}

int runBenchmark(const Options& options)
{
    const auto benchStart = Clock::now();
    std::optional<TempDir> work;
    try {
        work.emplace("tuskeld-bench");
    } catch (const std::exception&) {
        std::fprintf(stderr, "cannot create a temporary directory\n");
        return 1;
    }
    chmod(work->path().c_str(), 0755); // tftpd-hpa's transfer child reads as "nobody" after its chroot
    ServedFiles files;
    if (!prepareServedFiles(*work, options.LayersOnly, files)) {
        std::fprintf(stderr, "cannot write the served files\n");
        return 1;
    }
    Report report;
    const std::string loadAtStart = loadAverage();
    reportHeader(report, options.Tuskeld, options.TftpdHpa, loadAtStart);
    BenchResults results;
    results.Repeats = options.Repeats;
    if (const int status = measureAll(options, files, results); status != 0)
        return status;
    writeTables(options, report, results);
    reportRunTime(report, seconds(Clock::now() - benchStart), loadAtStart);
    return options.Out.empty() || writeResultsFile(options.Out, report) ? 0 : 1;
}

int runFetch(uint16_t port, const std::string& name, WaitMode mode)
{
    Transfer result = fetchMeasured(port, name, measuredReading(mode, nullptr, 1 << 17));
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
        "usage: tftp_bench [--tuskeld PATH] [--tftpd PATH] [--atftpd PATH] [--out FILE] [--repeats N]\n"
        "                  [--options-only] [--storm-only] [--split-cpus] [--layers-only]\n"
        "       tftp_bench --fetch PORT NAME [--busy]\n");
}

struct CommandLine {
    Options Run;
    std::optional<uint16_t> FetchPort;
    std::string FetchName;
    WaitMode FetchMode = WaitMode::Blocking;
};

bool parseCommandLine(int argc, char** argv, CommandLine& line)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--tuskeld" && hasValue)
            line.Run.Tuskeld = argv[++i];
        else if (arg == "--tftpd" && hasValue)
            line.Run.TftpdHpa = argv[++i];
        else if (arg == "--atftpd" && hasValue)
            line.Run.Atftpd = argv[++i];
        else if (arg == "--storm-only")
            line.Run.StormOnly = true;
        else if (arg == "--split-cpus")
            line.Run.SplitCpus = true;
        else if (arg == "--layers-only")
            line.Run.LayersOnly = true;
        else if (arg == "--options-only")
            line.Run.OptionsOnly = true;
        else if (arg == "--out" && hasValue)
            line.Run.Out = argv[++i];
        else if (arg == "--repeats" && hasValue)
            line.Run.Repeats = std::clamp(std::atoi(argv[++i]), 1, 9);
        else if (arg == "--fetch" && i + 2 < argc) {
            line.FetchPort = static_cast<uint16_t>(std::atoi(argv[++i]));
            line.FetchName = argv[++i];
        } else if (arg == "--busy")
            line.FetchMode = WaitMode::BusyPoll;
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    CommandLine line;
    if (!parseCommandLine(argc, argv, line)) {
        usage();
        return 2;
    }
    if (line.FetchPort)
        return runFetch(*line.FetchPort, line.FetchName, line.FetchMode);
    guardServers(WatchdogSeconds);
    const int status = runBenchmark(line.Run);
    endServers();
    return status;
}
