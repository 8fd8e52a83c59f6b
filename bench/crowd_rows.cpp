/*
 * Puts Tuskeld configurations and tftpd-hpa under two loads, a large crowd fetching a longer file
 * and a short burst of requests for a one-block file, and writes the outcome as Markdown tables.
 * For each load, measureCrowdRows starts fresh servers on one half of the CPUs, moves itself to
 * the other half and lets runInTurn drive runCrowd against them. The numbers gather in
 * CrowdResults, one cell per server with an entry per run; reportCrowdRows reads them afterwards
 * and measures nothing. tftpd-hpa comes last among the servers, and the crowd's ratios rest on
 * that order.
 */
#include "crowd_rows.h"

#include "bench_servers.h"
#include "cpu_placement.h"
#include "cpu_sampling.h"
#include "report.h"
#include "statistics.h"
#include "support/files.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <optional>
#include <sys/stat.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int CrowdClients = 3000;
constexpr size_t CrowdFileSize = 256 * 1024;
// Above the 3000 clients, so that the session table has room for the whole crowd; BurstMaxConn
// likewise exceeds its 1500 requests.
constexpr int CrowdMaxConn = 4096;
// At the plan's default of 1 s before each resend, a transfer is given up after about 16 s of
// silence, within the crowd's default limit of 60 s.
constexpr int CrowdResends = 15;
constexpr int BurstRequests = 1500;
constexpr auto BurstSpan = 30ms;
constexpr size_t BurstFileSize = 300; // one DATA block
constexpr int BurstMaxConn = 2000;

bool writeServed(const std::string& root, const std::string& name, const std::string& content)
{
    const std::string path = root + "/" + name;
    const bool written = writeWholeFile(path, content);
    chmod(path.c_str(), 0644); // tftpd-hpa's child reads as nobody
    return written;
}

// An empty vector means that a server did not start; those already running are stopped by their
// destructors on the way out. tftpd-hpa goes last, where reportCrowd looks for its reference.
std::vector<std::unique_ptr<BenchServer>> startServers(const std::string& tuskeld, const std::string& tftpdHpa,
    const std::string& root, const std::vector<StormTuskeld>& columns, int maxConn)
{
    std::vector<std::unique_ptr<BenchServer>> servers;
    for (const StormTuskeld& column : columns) {
        servers.push_back(startTuskeld(tuskeld, root, maxConn, column.Config));
        if (!servers.back())
            return {};
        servers.back()->Name = column.Name;
    }
    servers.push_back(startTftpdHpa(tftpdHpa, root));
    if (!servers.back())
        return {};
    return servers;
}

// The Udp line's RcvbufErrors in /proc/net/snmp: the header line names the
// columns, the next gives the values.
double udpReceiveBufferErrors()
{
    std::ifstream snmp("/proc/net/snmp");
    std::vector<std::string> names;
    for (std::string line; std::getline(snmp, line);) {
        // The colon and space keep the UdpLite lines out. The first match holds the column names
        // and the second the values at the same positions, so the column is found by name wherever
        // it stands.
        if (line.rfind("Udp: ", 0) != 0)
            continue;
        std::istringstream words(line.substr(5));
        std::vector<std::string> word;
        for (std::string w; words >> w;)
            word.push_back(w);
        if (names.empty()) {
            names = word;
            continue;
        }
        for (size_t i = 0; i < names.size() && i < word.size(); ++i) {
            if (names[i] == "RcvbufErrors")
                return std::stod(word[i]);
        }
        // Without that column, or without the file, the reading is 0, and so is the difference
        // runInTurn takes from two such readings.
        return 0.0;
    }
    return 0.0;
}

// A forking server's children of the run before, gone (within a bound: a
// child whose client has left waits out its own time-outs).
void settle(BenchServer& server)
{
    // Keeps one run's leftover children from using CPU time in the next. A server that does not
    // fork skips the loop and gets only the 200 ms pause.
    const Clock::time_point deadline = Clock::now() + 10s;
    while (server.ForksPerTransfer && !childrenOf(server.pid()).empty() && Clock::now() < deadline && !Stopping)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
}

std::string describe(const CrowdResult& run)
{
    // Cores are CPU seconds over elapsed seconds: 6 s used within 2 s is 3.0. The error is added
    // outside the buffer, so its length does not matter.
    char text[160];
    std::snprintf(text, sizeof text, "%d of %d served, %d first replies in time, %.2f s, client %.1f cores",
        run.Served, run.Clients, run.FirstReplyInTime, run.Seconds,
        run.Seconds > 0 ? run.ClientCpuSeconds / run.Seconds : 0.0);
    return text + (run.Error.empty() ? std::string() : "; " + run.Error);
}

// Every server in turn, run by run.
void runInTurn(std::vector<std::unique_ptr<BenchServer>>& servers, CrowdPlan plan, int repeats, const char* what,
    std::vector<CrowdCell>& cells)
{
    // The cells must come in empty, as cells[s] below has to belong to servers[s].
    for (const auto& server : servers)
        cells.push_back({server->Name, {}, {}});
    // Going round all servers in each repeat, rather than finishing one first, spreads slow
    // changes of the machine's load over all of them. Stopping can leave cells with fewer runs
    // than asked for.
    for (int repeat = 0; repeat < repeats && !Stopping; ++repeat) {
        for (size_t s = 0; s < servers.size() && !Stopping; ++s) {
            // Settling comes before the first counter reading, so that drops while an earlier run
            // winds down are not charged to this one.
            settle(*servers[s]);
            plan.ServerPort = servers[s]->Port;
            const double dropsBefore = udpReceiveBufferErrors();
            cells[s].Runs.push_back(runCrowd(plan));
            cells[s].Drops.push_back(udpReceiveBufferErrors() - dropsBefore);
            std::fprintf(stderr, "  %s %-28s run %d: %s\n", what, servers[s]->Name.c_str(), repeat + 1,
                describe(cells[s].Runs.back()).c_str());
        }
    }
}

std::string format(const char* fmt, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

// Gives one double per run, in run order and with counts converted, which is the form that median
// and listed are fed.
template <typename Value>
std::vector<double> each(const CrowdCell& cell, Value value)
{
    std::vector<double> values;
    for (const CrowdResult& run : cell.Runs)
        values.push_back(static_cast<double>(value(run)));
    return values;
}

std::string listed(const std::vector<double>& values, const char* fmt)
{
    std::string text;
    for (double value : values)
        text += (text.empty() ? "" : ", ") + format(fmt, value);
    return text;
}

std::string ratio(double numerator, double denominator)
{
    // Above 1 means that the numerator is larger: 6 s against 4 s gives 1.50. A zero on either
    // side gives n/a instead of a meaningless number or a division by zero.
    return numerator > 0 && denominator > 0 ? format("%.2f", numerator / denominator) : "n/a";
}

std::string firstFailure(const CrowdCell& cell)
{
    for (const CrowdResult& run : cell.Runs) {
        if (!run.Error.empty())
            return run.Error;
    }
    return "";
}

void reportCrowd(Report& report, const CrowdResults& results)
{
    report.line();
    report.line("## " + std::to_string(results.CrowdClients) + " clients at once");
    report.line();
    report.line(std::to_string(results.CrowdClients) + " lock-step transfers (RRQ \"octet\", no options, 512-byte "
        "blocks) of one " + std::to_string(results.CrowdFileSize / 1024) +
        " KiB file, all requests sent at once from one process of " + std::to_string(results.CrowdThreads) +
        " threads (a socket of its own per transfer, epoll; the last packet sent again after 1 s of silence, up to " +
        std::to_string(results.CrowdResends) +
        " times; every block checked against the file). Time: the first request sent to the last transfer's end "
        "(served or given up). Client cores: the client process's CPU time over that time. Dropped: the machine's "
        "UDP datagrams dropped for a full receive buffer during the run (RcvbufErrors, /proc/net/snmp; other "
        "work's included). Tuskeld with ListenAddress=0.0.0.0 and MaxConn " +
        std::to_string(CrowdMaxConn) + "; medians of " + std::to_string(results.CrowdRepeats) + " runs." +
        (results.Placement.empty() ? std::string() : " CPUs split: " + results.Placement + "."));
    report.line();
    report.line("| server | seconds to the last end | runs (s) | served of " + std::to_string(results.CrowdClients) +
        ", each run | requests sent again | dropped | client cores | aggregate MB/s | time / tftpd-hpa's |");
    report.line("|---|---:|---|---|---|---|---:|---:|---:|");
    // The last cell is tftpd-hpa's, from the order in startServers; its median time is what the
    // last column divides by.
    const double hpa = results.Crowd.empty() ? 0.0 : median(each(results.Crowd.back(), [](auto& r) { return r.Seconds; }));
    for (const CrowdCell& cell : results.Crowd) {
        const double time = median(each(cell, [](auto& r) { return r.Seconds; }));
        // Only transfers served in full count: 3000 of 262144 bytes each in 10 s are 786.4 MB, so
        // 78.6 MB/s. The rate is formed per run and the median taken after, so it need not match
        // the median time shown beside it.
        const double rate = median(each(cell, [&](auto& r) {
            return r.Seconds > 0 ? static_cast<double>(r.Served) * results.CrowdFileSize / 1e6 / r.Seconds : 0.0;
        }));
        report.line("| " + cell.Server + " | " + format("%.2f", time) + " | " +
            listed(each(cell, [](auto& r) { return r.Seconds; }), "%.2f") + " | " +
            listed(each(cell, [](auto& r) { return r.Served; }), "%.0f") + " | " +
            listed(each(cell, [](auto& r) { return r.RequestsResent; }), "%.0f") + " | " + listed(cell.Drops, "%.0f") +
            " | " + format("%.1f", median(each(cell, [](auto& r) {
                return r.Seconds > 0 ? r.ClientCpuSeconds / r.Seconds : 0.0;
            }))) + " | " + rateText(rate) + " | " +
            (&cell == &results.Crowd.back() ? std::string() : ratio(time, hpa)) + " |");
    }
    for (const CrowdCell& cell : results.Crowd) {
        // The leading newline leaves a blank line, without which Markdown would take the sentence
        // as part of the table.
        if (const std::string failure = firstFailure(cell); !failure.empty())
            report.line("\n" + cell.Server + ": a transfer not served: " + failure + ".");
    }
}

void reportBurst(Report& report, const CrowdResults& results)
{
    report.line();
    report.line("## A burst of " + std::to_string(results.BurstRequests) + " requests");
    report.line();
    report.line(std::to_string(results.BurstRequests) + " read requests for a " + std::to_string(BurstFileSize) +
        "-byte file (one DATA block), sent evenly over " + format("%.0f", results.BurstSpanMs) +
        " ms by one thread, each from a socket of its own (the thread takes the replies between its sends); a "
        "first reply in time is DATA 1 before the client's time-out of 1 s sent the request again. Each transfer "
        "ends with the client's ACK (a request not answered is sent again, up to 5 times), so that no session is "
        "left for the next run. Dropped: as above. Tuskeld with MaxConn " +
        std::to_string(BurstMaxConn) + "; medians of " + std::to_string(results.BurstRepeats) + " runs.");
    report.line();
    report.line("| server | first replies in time (median) | each run | served in the end, each run | first reply "
                "ms, median of the runs' medians | slowest first reply in time, ms (median run) | requests sent "
                "over, ms | dropped |");
    report.line("|---|---:|---|---|---:|---:|---|---|");
    for (const CrowdCell& cell : results.Burst) {
        const auto inTime = each(cell, [](auto& r) { return r.FirstReplyInTime; });
        // Each run gives its own median and the table shows the median of those, so a run with few
        // timely replies weighs as much as a full one.
        const auto medians = each(cell, [](auto& r) { return median(r.FirstReplyMs); });
        // A run without a timely reply counts as 0, since max_element on an empty list gives
        // nothing that may be dereferenced.
        const auto slowest = each(cell, [](auto& r) {
            return r.FirstReplyMs.empty() ? 0.0 : *std::max_element(r.FirstReplyMs.begin(), r.FirstReplyMs.end());
        });
        report.line("| " + cell.Server + " | " + format("%.0f", median(inTime)) + " | " + listed(inTime, "%.0f") +
            " | " + listed(each(cell, [](auto& r) { return r.Served; }), "%.0f") + " | " +
            format("%.2f", median(medians)) + " | " + format("%.1f", median(slowest)) + " | " +
            listed(each(cell, [](auto& r) { return r.RequestSpanSeconds * 1e3; }), "%.1f") + " | " +
            listed(cell.Drops, "%.0f") + " |");
    }
    for (const CrowdCell& cell : results.Burst) {
        if (const std::string failure = firstFailure(cell); !failure.empty())
            report.line("\n" + cell.Server + ": a transfer not served: " + failure + ".");
    }
}

} // namespace

bool measureCrowdRows(const std::string& tuskeld, const std::string& tftpdHpa, const std::string& root,
    const std::vector<StormTuskeld>& crowdTuskelds, const std::vector<StormTuskeld>& burstTuskelds, int crowdRepeats,
    int burstRepeats, CrowdResults& results)
{
    const std::optional<CpuHalves> halves = splitUsableCpus();
    if (!halves) {
        std::fprintf(stderr, "crowd rows: fewer than two CPUs, nothing to split\n");
        return false;
    }
    results.Placement = halves->Text;
    // Takes the mask before measure changes it and puts it back on every return below.
    const CpusRestored restored;
    // Both contents must outlive the runs, as the plans hold only pointers to them.
    const std::string crowdContent = randomBytes(CrowdFileSize, 9300);
    const std::string burstContent = randomBytes(BurstFileSize, 9400);
    if (!writeServed(root, "crowd.bin", crowdContent) || !writeServed(root, "burst.bin", burstContent))
        return false;

    // The servers started on their CPUs, the plan run from the clients' in
    // turn, the servers stopped.
    auto measure = [&](const std::vector<StormTuskeld>& columns, int maxConn, const CrowdPlan& plan, int repeats,
                       const char* what, std::vector<CrowdCell>& cells) {
        sched_setaffinity(0, sizeof halves->Server, &halves->Server);
        std::vector<std::unique_ptr<BenchServer>> servers = startServers(tuskeld, tftpdHpa, root, columns, maxConn);
        if (servers.empty())
            return false;
        // The servers already running stay on their half; only this process and the threads
        // runCrowd starts from here on use the other.
        sched_setaffinity(0, sizeof halves->Clients, &halves->Clients);
        runInTurn(servers, plan, repeats, what, cells);
        for (auto& server : servers)
            server->stop();
        return true;
    };

    CrowdPlan crowd;
    crowd.Name = "crowd.bin";
    crowd.Content = &crowdContent;
    crowd.Clients = CrowdClients;
    // One thread per client CPU: 8 usable CPUs give 4 threads with 750 transfers each.
    crowd.Threads = cpusIn(halves->Clients);
    crowd.Resends = CrowdResends;
    results.CrowdRepeats = crowdRepeats;
    results.CrowdClients = CrowdClients;
    results.CrowdFileSize = CrowdFileSize;
    results.CrowdThreads = crowd.Threads;
    results.CrowdResends = CrowdResends;
    if (!measure(crowdTuskelds, CrowdMaxConn, crowd, crowdRepeats, "3000 clients", results.Crowd))
        return false;

    CrowdPlan burst;
    burst.Name = "burst.bin";
    burst.Content = &burstContent;
    burst.Clients = BurstRequests;
    // The span applies to each share on its own, so several threads would each spread their
    // requests over the same 30 ms; one thread gives a single sequence, 20 microseconds apart.
    burst.Threads = 1;
    burst.RequestSpan = BurstSpan;
    results.BurstRepeats = burstRepeats;
    results.BurstRequests = BurstRequests;
    results.BurstSpanMs = std::chrono::duration<double, std::milli>(BurstSpan).count();
    return measure(burstTuskelds, BurstMaxConn, burst, burstRepeats, "burst", results.Burst);
}

void reportCrowdRows(Report& report, const CrowdResults& results)
{
    // A load whose servers did not start, or that was not reached, has no cells and gets no
    // section.
    if (!results.Crowd.empty())
        reportCrowd(report, results);
    if (!results.Burst.empty())
        reportBurst(report, results);
}
