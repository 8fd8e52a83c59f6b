/*
 * Runs three measurements one after the other (system calls per block, storms of 128 clients, then
 * a crowd and a burst) and prints their results in the same order. The measuring side fills one
 * LayerResults part by part and gives up at the first part that fails, so later parts are then not
 * run; the reporting side only reads that struct. What is decided here is the settings of each
 * Tuskeld column, the storm plan and the ratios drawn from the storm's figures. Those ratios find
 * their servers by position, so the plan's order and StormColumn must agree.
 */
#include "layer_rows.h"

#include "bench_servers.h"
#include "report.h"

#include <algorithm>
#include <cstdio>

namespace {

// Fixed for the crowd alone; the caller's repeats sets the runs of the other parts, the burst
// included.
constexpr int CrowdRepeats = 3;

const std::string SystemLayer = "ListenAddress=0.0.0.0\n";

// The storm table's columns: these three, then tftpd-hpa and atftpd.
enum StormColumn { StormSdl = 0, StormSystem = 1, StormSinglePort = 2, StormHpa = 3, StormAtftpd = 4 };

StormPlan layerStormPlan()
{
    StormPlan plan;
    // In the order of StormSdl, StormSystem and StormSinglePort. Each entry adds one setting to
    // the entry before it, so a ratio of neighbours shows the effect of that setting alone.
    plan.Tuskelds = {{"Tuskeld SDL_net W0", "Negotiate=1\nWorkers=0\n", true},
        {"Tuskeld ListenAddress W0", "Negotiate=1\nWorkers=0\n" + SystemLayer, true},
        {"Tuskeld ListenAddress SinglePort W0", "Negotiate=1\nWorkers=0\n" + SystemLayer + "SinglePort=1\n", true}};
    plan.ClientCounts = {128};
    plan.Cpus = StormCpus::Split;
    // 2 MiB a client with windows is a quarter-second run, and the start
    // of 128 clients (128 fetches of one byte take about 50 ms) a fifth
    // of it.
    plan.WindowsFileFactor = 4;
    plan.TuskeldText = "Tuskeld with Negotiate=1 and Workers=0 (one loop per CPU it may use) on SDL_net's layer, on "
                       "the system's (ListenAddress=0.0.0.0) and on the system's with SinglePort=1";
    return plan;
}

// The verdict uses the unrounded ratio: 109.6 over 100 against 1.1 prints "1.10 (below 1.1)".
std::string ratioCell(const StormCell& cell, const StormCell& base, double target)
{
    if (!cell.Ok || !base.Ok || base.AggregateMBs <= 0)
        return "n/a";
    const double ratio = cell.AggregateMBs / base.AggregateMBs;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f (%s %.1f)", ratio, ratio >= target ? "meets" : "below", target);
    return text;
}

// When neither peer has a result this returns atftpd's failed cell, which ratioCell turns into
// "n/a". The reference points into the row, so the row must outlive it.
const StormCell& betterPeer(const StormRow& row)
{
    const StormCell& hpa = row.Cells[StormHpa];
    const StormCell& atftpd = row.Cells[StormAtftpd];
    if (!hpa.Ok)
        return atftpd;
    return atftpd.Ok && atftpd.AggregateMBs > hpa.AggregateMBs ? atftpd : hpa;
}

void reportStormRatios(Report& report, const StormResults& storm)
{
    // StormAtftpd is the highest index used, so five servers are needed. Cells are indexed
    // unchecked, which relies on each row holding one cell per server.
    if (storm.Rows.empty() || storm.Servers.size() <= StormAtftpd)
        return;
    report.line();
    report.line("Ratios of the aggregate MB/s (medians), against the project's targets:");
    report.line();
    report.line("| client | clients | ListenAddress / better of tftpd-hpa and atftpd | ListenAddress / SDL_net | "
                "SinglePort / session ports (both ListenAddress) |");
    report.line("|---|---:|---:|---:|---:|");
    for (const StormRow& row : storm.Rows) {
        const StormCell& system = row.Cells[StormSystem];
        report.line("| " + row.Client + " | " + std::to_string(row.Clients) + " | " +
            ratioCell(system, betterPeer(row), 1.1) + " | " + ratioCell(system, row.Cells[StormSdl], 1.0) + " | " +
            ratioCell(row.Cells[StormSinglePort], system, 0.9) + " |");
    }
}

} // namespace

bool measureLayerRows(const std::string& tuskeld, const std::string& tftpdHpa, const std::string& atftpd,
    const std::string& root, int repeats, LayerResults& results)
{
    std::fprintf(stderr, "tftp_bench: system calls per block under strace, %d runs each ...\n", repeats);
    const std::vector<StormTuskeld> layers = {
        {"Tuskeld SDL_net", "Negotiate=1\n"}, {"Tuskeld ListenAddress", "Negotiate=1\n" + SystemLayer}};
    // Stopping is tested even after a success, so that the storms do not start once it is set.
    if (!measureSyscallRows(tuskeld, tftpdHpa, atftpd, root, repeats, layers, results.Syscalls) || Stopping)
        return false;
    std::fprintf(stderr, "tftp_bench: storms of 128 clients on both layers, %d runs each ...\n", repeats);
    if (!measureStormRows(tuskeld, tftpdHpa, atftpd, root, repeats, layerStormPlan(), results.Storm) || Stopping)
        return false;
    std::fprintf(stderr, "tftp_bench: 3000 clients (%d runs each) and a burst of 1500 requests (%d runs each) ...\n",
        CrowdRepeats, repeats);
    const std::vector<StormTuskeld> crowd = {
        {"Tuskeld ListenAddress", SystemLayer}, {"Tuskeld ListenAddress W0", SystemLayer + "Workers=0\n"}};
    const std::vector<StormTuskeld> burst = {{"Tuskeld SDL_net", ""}, {"Tuskeld ListenAddress", SystemLayer}};
    // Crowd runs come before burst runs; both are plain ints, so a swap would compile unnoticed.
    return measureCrowdRows(tuskeld, tftpdHpa, root, crowd, burst, CrowdRepeats, repeats, results.Crowds);
}

void reportLayerRows(Report& report, const LayerResults& results)
{
    report.line("Both network layers side by side: Tuskeld on SDL_net's (no ListenAddress) and on the system's "
                "sockets (ListenAddress=0.0.0.0: poll and epoll, IP_PKTINFO, recvmmsg/sendmmsg, up to 64 requests a pass), "
                "with SinglePort=1 where shown. The machine is shared: other work (builds, tests) ran on it "
                "meanwhile, so the load averages below and at the end say how busy it was.");
    reportSyscallRows(report, results.Syscalls);
    report.line();
    report.line("## Boot storms of 128 clients, one loop per CPU, both layers");
    reportStormRows(report, results.Storm);
    reportStormRatios(report, results.Storm);
    reportCrowdRows(report, results.Crowds);
    report.line();
}
