/*
 * Measures how many system calls TFTP servers make per DATA block, by running client storms
 * against them while strace counts. measureSyscallRows starts the servers, takes each one's idle
 * call rate, then has countRun put every storm between the attaching and the stopping of a
 * CallCount. The idle rates must exist before the storms, since countRun subtracts them from its
 * totals. summarizeCell folds the repeated runs into one cell per client program and server, and
 * reportSyscallRows turns the cells into Markdown. Rows, client programs, servers and idle rates
 * are matched by index alone, so their orders have to agree.
 */
#include "syscall_rows.h"

#include "bench_servers.h"
#include "cpu_placement.h"
#include "report.h"
#include "statistics.h"
#include "support/files.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int Clients = 32;
// Small, since every call of the server stops it for strace: a run of 32
// lock-step clients takes about 2 s so.
constexpr size_t FileSize = 256 * 1024;
// The idle rate is divided by the time actually measured, not by this value, but the report's text
// says 2 s and has to change with it.
constexpr auto IdleSpan = 2s;

// Whether every thread of the process has a tracer.
bool everyThreadTraced(pid_t pid)
{
    // With an error code, a process that has gone makes the listing come back empty instead of
    // throwing, and the final return then answers false.
    std::error_code error;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            // A TracerPid of 0 means that no tracer is attached to this thread. The 10 skips the
            // characters of "TracerPid:", and stol skips the white space after it.
            if (line.rfind("TracerPid:", 0) == 0 && std::stol(line.substr(10)) == 0)
                return false;
        }
        any = true;
    }
    // Without the check on any, an empty listing would count as fully traced.
    return any && !error;
}

// strace -f -c attached to a running server until finish().
class CallCount {
public:
    // Starts strace and polls every 5 ms, for up to 5 s, until all threads of the server have a
    // tracer. Running out of time is not an error here: the caller has to ask attached() before it
    // trusts a count.
    CallCount(const std::string& strace, pid_t pid, std::string out) : Out(std::move(out))
    {
        // The storms use the same output path again and again, so a table left by an earlier run
        // could otherwise be read as this run's.
        std::remove(Out.c_str());
        Tracer = adoptServer("strace", 0,
            ServerProcess::startProgram(strace, {"-f", "-c", "-q", "-o", Out, "-p", std::to_string(pid)}));
        const Clock::time_point deadline = Clock::now() + 5s;
        while (!Attached && Clock::now() < deadline) {
            Attached = everyThreadTraced(pid);
            if (!Attached)
                std::this_thread::sleep_for(5ms);
        }
        // The span starts only once attaching is over, so the time strace took to start does not
        // dilute the idle rate or enlarge the idle calls taken off.
        Start = Clock::now();
    }
    bool attached() const { return Attached; }
    // Detaches strace (SIGINT) and reads its table; the seconds it counted
    // in span.
    StraceSummary finish(double& span)
    {
        // Taken before the signal, so that the time strace needs to detach and write its table
        // stays out of the span.
        span = seconds(Clock::now() - Start);
        Tracer->Process->signal(SIGINT);
        // strace writes its table as it ends, so the file may be read only after this wait.
        Tracer->Process->waitForExit(10s);
        Tracer->stop();
        return parseStraceSummary(readWholeFile(Out));
    }

private:
    std::string Out;
    std::unique_ptr<BenchServer> Tracer;
    bool Attached = false;
    Clock::time_point Start;
};

// One storm against one server. When Ok is false, Error tells why and the figures are not to be
// used.
struct CountedRun {
    bool Ok = false;
    std::string Error;
    // The idle calls are already taken off here, while Summary keeps strace's raw counts.
    double CallsPerBlock = 0.0;
    double Seconds = 0.0;
    StraceSummary Summary;
};

// Counts one storm. Children of an earlier transfer are waited for first, so that strace starts on
// a server with none left and follows those forked during this storm. The storm's own children are
// waited for again before strace is stopped, or their last calls would be missing.
CountedRun countRun(const std::string& strace, BenchServer& server, double idlePerSecond, StormClient client,
    const std::string& program, const std::string& content, const TempDir& work)
{
    CountedRun counted;
    if (server.ForksPerTransfer)
        server.waitForNoChildren();
    CallCount count(strace, server.pid(), work.file("strace.txt"));
    if (!count.attached()) {
        counted.Error = "strace did not attach";
        return counted;
    }
    const StormRun run = runStorm(server, program, client, Clients, "syscalls.bin", content, work);
    // The transfers end on the server a moment after the clients' last ACK.
    if (server.ForksPerTransfer)
        server.waitForNoChildren();
    std::this_thread::sleep_for(100ms);
    double span = 0.0;
    counted.Summary = count.finish(span);
    if (!run.Ok || !counted.Summary.Ok) {
        counted.Error = run.Ok ? "no strace table" : run.Error;
        return counted;
    }
    // For the 256 KiB file in 512-byte blocks this is 512 full blocks and the closing empty one,
    // 513, times 32 clients: 16416. With 1468-byte blocks it is 178 full and one short, 179, times
    // 32: 5728.
    const double blocks = blocksOfFile(content.size(), stormBlockSize(client)) * Clients;
    // The span, not the storm's wall time, is the right factor, since strace also counted during
    // the waits after the clients ended. For example, 33000 calls with 4 idle calls a second over
    // 2 s leave 32992, which over 16416 blocks is 2.01 per block.
    const double calls = static_cast<double>(counted.Summary.Total) - idlePerSecond * span;
    counted.Ok = true;
    counted.CallsPerBlock = calls / blocks;
    counted.Seconds = run.WallSeconds;
    return counted;
}

// The calls a second of a server without clients. If strace does not attach the rate is 0, and
// nothing is then taken off that server's storms.
double idleCallsPerSecond(const std::string& strace, BenchServer& server, const TempDir& work)
{
    CallCount count(strace, server.pid(), work.file("strace-idle.txt"));
    if (!count.attached())
        return 0.0;
    std::this_thread::sleep_for(IdleSpan);
    double span = 0.0;
    const StraceSummary summary = count.finish(span);
    return span > 0 ? static_cast<double>(summary.Total) / span : 0.0;
}

// The order, Tuskeld columns first, then tftpd-hpa and atftpd, becomes the order of the report's
// columns. An entry may be null, which the caller has to check before using any of them.
std::vector<std::unique_ptr<BenchServer>> startServers(const std::string& tuskeld, const std::string& tftpdHpa,
    const std::string& atftpd, const std::string& root, const std::vector<StormTuskeld>& tuskelds)
{
    std::vector<std::unique_ptr<BenchServer>> servers;
    for (const StormTuskeld& column : tuskelds) {
        servers.push_back(startTuskeld(tuskeld, root, 256, column.Config));
        if (servers.back())
            servers.back()->Name = column.Name;
    }
    servers.push_back(startTftpdHpa(tftpdHpa, root));
    servers.push_back(startAtftpd(atftpd, root, 256));
    return servers;
}

// Folds the runs of one server and client program into a cell. A single failed run fails the whole
// cell with that run's error, so no median is drawn from only the runs that worked. A cell without
// runs, as after an early stop, is not Ok either.
void summarizeCell(SyscallCell& cell, const std::vector<CountedRun>& runs, double blocksPerRun)
{
    std::vector<double> perBlock, wall;
    std::map<std::string, uint64_t> byCall;
    cell.Ok = !runs.empty();
    for (const CountedRun& run : runs) {
        if (!run.Ok) {
            cell.Ok = false;
            cell.Error = run.Error;
            return;
        }
        perBlock.push_back(run.CallsPerBlock);
        wall.push_back(run.Seconds);
        for (const auto& [name, calls] : run.Summary.Calls)
            byCall[name] += calls;
    }
    cell.Runs = perBlock;
    cell.CallsPerBlock = median(perBlock);
    cell.Seconds = median(wall);
    // The calls by name are pooled over all runs, not medians, and still contain the idle calls,
    // so their sum need not match CallsPerBlock. With 3 runs of 16416 blocks, a call made 98496
    // times comes to 2.00.
    const double blocks = blocksPerRun * static_cast<double>(runs.size());
    for (const auto& [name, calls] : byCall)
        cell.ByCall.emplace_back(name, static_cast<double>(calls) / blocks);
    // The map yields the calls by name; the report prints only the first few, so the most frequent
    // have to come first.
    std::sort(cell.ByCall.begin(), cell.ByCall.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
}

std::string perBlockText(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

} // namespace

// Heading and ruler lines are passed over because their first word is not a plain number. Ok is
// set only by the total line, so an empty or cut-off table is not taken for a count of zero.
StraceSummary parseStraceSummary(const std::string& text)
{
    StraceSummary summary;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> word;
        for (std::string w; words >> w;)
            word.push_back(w);
        // A row has five words when its errors column is empty and six when it is filled: "40.00
        // 0.012 3 4000 futex" or "40.00 0.012 3 4000 12 futex". The calls are word 3 in both, as
        // the errors come after them, and the name is the last word.
        if (word.size() < 5 || word[0].find_first_not_of("0123456789.") != std::string::npos)
            continue;
        const uint64_t calls = std::stoull(word[3]);
        if (word.back() == "total") {
            summary.Total = calls;
            summary.Ok = true;
        } else {
            summary.Calls.emplace_back(word.back(), calls);
        }
    }
    std::stable_sort(summary.Calls.begin(), summary.Calls.end(),
        [](const auto& a, const auto& b) { return a.second > b.second; });
    return summary;
}

bool measureSyscallRows(const std::string& tuskeld, const std::string& tftpdHpa, const std::string& atftpd,
    const std::string& root, int repeats, const std::vector<StormTuskeld>& tuskelds, SyscallResults& results)
{
    const std::string strace = findProgram("strace");
    const std::string programs[] = {stormClientProgram(StormClient::TftpHpa), stormClientProgram(StormClient::Atftp)};
    if (strace.empty() || programs[0].empty() || programs[1].empty()) {
        std::fprintf(stderr, "system call rows: strace, tftp or atftp is not installed\n");
        return false;
    }
    // A child process inherits the CPU mask of the thread that starts it. So the server half is
    // set before the servers start, and the client half only after all of them have, which puts
    // strace and the client programs there. Without a split the masks stay as they are.
    const std::optional<CpuHalves> halves = splitUsableCpus();
    const CpusRestored restored;
    if (halves) {
        results.Placement = halves->Text;
        sched_setaffinity(0, sizeof halves->Server, &halves->Server);
    }
    const std::string content = randomBytes(FileSize, 9100);
    if (!writeWholeFile(root + "/syscalls.bin", content))
        return false;
    chmod((root + "/syscalls.bin").c_str(), 0644); // tftpd-hpa's child reads as nobody
    std::vector<std::unique_ptr<BenchServer>> servers = startServers(tuskeld, tftpdHpa, atftpd, root, tuskelds);
    // One missing server ends the measurement before any storm, so the names, idle rates and cells
    // all have the same length and order.
    for (const auto& server : servers) {
        if (!server)
            return false;
        results.Servers.push_back(server->Name);
    }
    if (halves)
        sched_setaffinity(0, sizeof halves->Clients, &halves->Clients);
    results.Repeats = repeats;
    TempDir work("tuskeld-bench-syscalls");
    for (const auto& server : servers)
        results.IdleCallsPerSecond.push_back(idleCallsPerSecond(strace, *server, work));
    // The order must match that of programs above: row r runs clients[r] with programs[r].
    const StormClient clients[] = {StormClient::TftpHpa, StormClient::Atftp};
    for (StormClient client : clients) {
        SyscallRow row;
        row.Client = client == StormClient::TftpHpa ? "tftp-hpa, 512 lock-step" : "atftp, 1468 windowsize 4";
        row.Clients = Clients;
        row.FileSize = FileSize;
        row.BlockSize = stormBlockSize(client);
        row.Cells.resize(servers.size());
        results.Rows.push_back(row);
    }
    // Indexed by row, then server; each entry collects that pair's runs over the repeats.
    std::vector<std::vector<std::vector<CountedRun>>> runs(
        results.Rows.size(), std::vector<std::vector<CountedRun>>(servers.size()));
    // The repeats are the outer loop, so a server's runs are spread over the whole measurement and
    // a slow change of the machine's state does not fall on one server alone. When Stopping is
    // set, the loops end after the current run and the cells are made from the runs there are.
    for (int repeat = 0; repeat < repeats && !Stopping; ++repeat) {
        for (size_t r = 0; r < results.Rows.size() && !Stopping; ++r) {
            for (size_t s = 0; s < servers.size() && !Stopping; ++s) {
                CountedRun run = countRun(strace, *servers[s], results.IdleCallsPerSecond[s], clients[r],
                    programs[r], content, work);
                std::fprintf(stderr, "  system calls, %-26s %-22s run %d: %s\n", results.Rows[r].Client.c_str(),
                    servers[s]->Name.c_str(), repeat + 1,
                    run.Ok ? (perBlockText(run.CallsPerBlock) + " per block, " + rateText(run.Seconds) + " s").c_str()
                           : run.Error.c_str());
                runs[r][s].push_back(std::move(run));
            }
        }
    }
    for (size_t r = 0; r < results.Rows.size(); ++r) {
        SyscallRow& row = results.Rows[r];
        const double blocks = blocksOfFile(row.FileSize, row.BlockSize) * row.Clients;
        for (size_t s = 0; s < servers.size(); ++s)
            summarizeCell(row.Cells[s], runs[r][s], blocks);
    }
    for (auto& server : servers)
        server->stop();
    return true;
}

void reportSyscallRows(Report& report, const SyscallResults& results)
{
    if (results.Rows.empty())
        return;
    // The introduction takes the client count and file size from the first row, which holds
    // because measureSyscallRows gives every row the same ones.
    const SyscallRow& first = results.Rows.front();
    report.line();
    report.line("## System calls per DATA block");
    report.line();
    report.line(std::to_string(first.Clients) + " clients started at once, each fetching a " +
        std::to_string(first.FileSize / 1024) +
        " KiB file, every byte checked. Counted with `strace -f -c -q -o FILE -p PID` attached to the "
        "running server (every thread; tftpd-hpa's transfer children as they fork, their start-up included) "
        "after the server's own start-up, from just before the clients start until the last client and the "
        "server's transfers have ended; the server's idle calls per second (2 s with strace attached, before "
        "the runs) times the run's span are taken off. Divided by the DATA blocks the clients needed: the "
        "file's size over the block size, plus the closing short or empty block, times the clients (resends "
        "not counted). Medians of " +
        std::to_string(results.Repeats) +
        " runs. strace stops the server at every call, so the server runs slower than without it: a server "
        "that spins or batches by what has arrived may call less or more than it would." +
        (results.Placement.empty() ? std::string() : " CPUs split: " + results.Placement + "; strace too on the clients' CPUs."));
    report.line();
    std::string head = "| calls per DATA block | clients |";
    std::string rule = "|---|---:|";
    for (const std::string& server : results.Servers) {
        head += " " + server + " |";
        rule += "---:|";
    }
    report.line(head);
    report.line(rule);
    for (const SyscallRow& row : results.Rows) {
        std::string text = "| " + row.Client + " | " + std::to_string(row.Clients) + " |";
        // A failed cell shows its error in place of a number, cut to 60 characters to keep the
        // table readable.
        for (const SyscallCell& cell : row.Cells)
            text += " " + (cell.Ok ? perBlockText(cell.CallsPerBlock) : "failed: " + cell.Error.substr(0, 60)) + " |";
        report.line(text);
    }
    report.line();
    std::string idle;
    for (size_t s = 0; s < results.Servers.size() && s < results.IdleCallsPerSecond.size(); ++s)
        idle += (idle.empty() ? "" : ", ") + results.Servers[s] + " " + rateText(results.IdleCallsPerSecond[s]);
    report.line("Idle calls a second, taken off: " + idle + ".");
    report.line();
    report.line("Runs (calls per block) and the calls by name per block over all runs (idle calls not taken off), "
                "with the median wall time of a run under strace:");
    report.line();
    for (const SyscallRow& row : results.Rows) {
        for (size_t s = 0; s < row.Cells.size() && s < results.Servers.size(); ++s) {
            const SyscallCell& cell = row.Cells[s];
            // The table above already shows why this cell failed, and it has no figures to list.
            if (!cell.Ok)
                continue;
            std::string runs, calls;
            for (double run : cell.Runs)
                runs += (runs.empty() ? "" : ", ") + perBlockText(run);
            // Only the eight most frequent calls are printed, so the listed figures may add up to
            // less than the run's total.
            for (size_t c = 0; c < cell.ByCall.size() && c < 8; ++c)
                calls += (c == 0 ? "" : ", ") + cell.ByCall[c].first + " " + perBlockText(cell.ByCall[c].second);
            report.line("- " + row.Client + ", " + results.Servers[s] + ": " + runs + "; " + calls + "; " +
                rateText(cell.Seconds) + " s");
        }
    }
}
