/*
 * Turns the finished figures of a benchmark run into Markdown text, one function per section. The
 * results record is only read; the shared state is the Report, whose line() both stores and
 * prints, so the order of calls is the order of the document. Helpers in the unnamed namespace
 * build single table rows and small pieces of text, and the public functions print headings,
 * column lines and notes around them. A row must have as many cells as its column lines, also when
 * a measurement failed. Ratios compare Tuskeld with a peer's figure from the same record, so both
 * have to be filled in before a table is made.
 */
#include "report.h"

#include "support/files.h"
#include "support/run_program.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace {

// Indexed by ServerIndex, so the order here must follow that enum; a swapped pair would put the
// figures under the wrong server without any error.
const char* const ServerNames[2] = {"Tuskeld", "tftpd-hpa"};
// Indexed by ModeIndex, under the same rule as the server names.
const char* const ModeNames[2] = {"blocking", "busy"};

// fmt must hold exactly one conversion for a double, such as "%.2f", because the compiler cannot
// check a format that arrives as a variable. Text beyond 63 characters is cut, not written past
// the buffer.
std::string format(const char* fmt, double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, fmt, value);
    return buffer;
}

// Needs both values above zero, so a figure that was never measured neither divides by zero nor
// passes for a real 0.00. For example, 90 over 60 gives "1.50" and 90 over 0 gives "n/a". Above 1
// is good for Tuskeld where rates are compared, below 1 where CPU is.
std::string ratioText(double numerator, double denominator)
{
    return denominator > 0 && numerator > 0 ? format("%.2f", numerator / denominator) : "n/a";
}

// Keeps the order of the vector and puts a comma between rates only: {90.04, 88.5} becomes "90.0,
// 88.5", and an empty vector becomes an empty cell.
std::string runsText(const std::vector<double>& rates)
{
    std::string text;
    for (double rate : rates)
        text += (text.empty() ? "" : ", ") + rateText(rate);
    return text;
}

std::string failed(const std::string& error)
{
    return "failed: " + error;
}

// The value of the first "key: value" line that starts with the key.
std::string firstLineOf(const std::string& path, const std::string& key)
{
    std::istringstream in(readWholeFile(path));
    std::string line;
    while (std::getline(in, line)) {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test. The key must be long enough to be unambiguous: "model" alone would also
        // accept the "model name" line, and the first match wins.
        if (line.rfind(key, 0) == 0) {
            const size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(line.find_first_not_of(" \t", colon + 1));
        }
    }
    // Reached when no line starts with the key, as on machines whose /proc/cpuinfo has no "model
    // name" line.
    return "unknown";
}

// The first line the program prints when asked for its version.
std::string versionOf(const std::string& program)
{
    const RunResult run = runProgram(program, {"-V"}, std::chrono::seconds(5));
    // Without a newline find() returns npos, and substr then takes the whole output, so a single
    // unterminated line works too.
    return run.Output.substr(0, run.Output.find('\n'));
}

std::string machineLine(const std::string& load)
{
    // Zeroed first, so that release and machine are empty strings rather than garbage if uname
    // fails.
    utsname system{};
    uname(&system);
    // The two CPU counts come from different sources and may differ: hardware_concurrency is only
    // a hint and may be 0 when unknown, while sysconf counts the processors now online.
    return "Machine: " + std::to_string(std::thread::hardware_concurrency()) + " CPUs (nproc " +
        std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + "), " + firstLineOf("/proc/cpuinfo", "model name") +
        ", Linux " + system.release + " " + system.machine + "; load average at the start: " + load;
}

// m is a ModeIndex and s a ServerIndex. The tftpd-hpa summary of the same mode is fetched for
// either server, but the ratio cells are filled only in Tuskeld's row and stay blank in the
// peer's.
void singleRow(Report& report, const BenchResults& results, int m, int s)
{
    const SingleSummary& r = results.Single[m][s];
    const SingleSummary& hpa = results.Single[m][HpaServer];
    const std::string ratio = s == TuskeldServer ? ratioText(r.MegabytesPerSecond, hpa.MegabytesPerSecond) : "";
    const std::string cpuRatio = s == TuskeldServer ? ratioText(r.CpuSecondsPerMiB, hpa.CpuSecondsPerMiB) : "";
    const std::string head = std::string("| ") + ModeNames[m] + " | " + ServerNames[s] + " | ";
    // Only a measurement without a single rate becomes a failure row. One that failed after some
    // runs still shows the figures it has, and its error text is not printed. The failure text
    // plus six blank cells fill the seven columns after client and server.
    if (!r.Ok && r.Rates.empty()) {
        report.line(head + failed(r.Error) + " | | | | | | |");
        return;
    }
    report.line(head + rateText(r.MegabytesPerSecond) + " | " + runsText(r.Rates) + " | " +
        format("%.1f", r.RttMedianUs) + " | " + format("%.1f", r.RttP99Us) + " | " +
        format("%.4f", r.CpuSecondsPerMiB) + " | " + ratio + " | " + cpuRatio + " |");
}

// There is no separate failure row here: a partly failed run shows in the third cell, for example
// "3/4 (timeout)", beside the figures of the same summary. CPU is compared per block received
// rather than per MiB, so resent blocks count as work done.
void concurrentRow(Report& report, const ConcurrentRow& row, int s)
{
    const ConcurrentSummary& r = row.Servers[s];
    const ConcurrentSummary& hpa = row.Servers[HpaServer];
    const std::string ratio =
        s == TuskeldServer ? ratioText(r.AggregateMegabytesPerSecond, hpa.AggregateMegabytesPerSecond) : "";
    const std::string cpuRatio =
        s == TuskeldServer ? ratioText(r.cpuMicrosecondsPerBlock(), hpa.cpuMicrosecondsPerBlock()) : "";
    report.line("| " + std::to_string(row.Clients) + " × " + std::to_string(row.FileSize / MiB) + " MiB | " +
        ServerNames[s] + " | " + std::to_string(r.Succeeded) + "/" + std::to_string(r.Clients) +
        (r.Error.empty() ? "" : " (" + r.Error + ")") + " | " + rateText(r.AggregateMegabytesPerSecond) + " | " +
        rateText(r.SlowestClientMegabytesPerSecond) + " | " + format("%.1f", r.RttMedianUs) + " | " +
        format("%.1f", r.RttP99Us) + " | " + format("%.2f", r.cpuMicrosecondsPerBlock()) + " | " + ratio + " | " +
        cpuRatio + " |");
}

void slowClientRow(Report& report, const BenchResults& results, int s)
{
    const SlowClientSummary& r = results.SlowClient[s];
    const SlowClientSummary& hpa = results.SlowClient[HpaServer];
    const std::string head = std::string("| ") + ServerNames[s] + " | ";
    // A rate of exactly zero marks that there is nothing to show; a summary that is not Ok but has
    // a rate is printed as figures. The failure text and its five blank cells match the six
    // columns after the server name.
    if (!r.Ok && r.MegabytesPerSecond == 0.0) {
        report.line(head + failed(r.Error) + " | | | | | |");
        return;
    }
    report.line(head + format("%.2f", r.MegabytesPerSecond) + " | " + format("%.2f", r.Seconds) + " | " +
        format("%.1f", r.RttMedianUs) + " | " + format("%.1f", r.CpuMillisecondsPerTransfer) + " | " +
        format("%.2f", r.CpuMicrosecondsPerBlock) + " | " +
        (s == TuskeldServer ? ratioText(r.CpuMicrosecondsPerBlock, hpa.CpuMicrosecondsPerBlock) : "") + " |");
}

// The tick-based time stays in seconds while the scheduler's is turned into milliseconds, since an
// idle server uses far less than one tick: 0.0012 s shows as "1.200".
void idleRow(Report& report, const char* name, const IdleReading& reading)
{
    report.line(std::string("| ") + name + " | " + format("%.2f", reading.TickSeconds) + " | " +
        format("%.3f", reading.OnCpuSeconds * 1e3) + " | " + format("%.1f", reading.WakeupsPerSecond) + " |");
}

void pingRow(Report& report, const char* sender, const char* replier, const PingPongResult& r)
{
    // The number of round trips is printed even for a failed measurement. Both branches supply
    // three cells, the last one closed by the shared " |" at the end.
    report.line(std::string("| ") + sender + " | " + replier + " | " + std::to_string(r.RoundTrips) + " | " +
        (r.Ok ? format("%.1f", r.MedianUs) + " | " + format("%.1f", r.P99Us) + " | " + rateText(r.MegabytesPerSecond)
              : std::string("failed | | ")) +
        " |");
}

// The last cell is a plain fraction, not a percentage: 80 MB/s under a limit of 100 MB/s gives
// "0.80", and "n/a" appears if either was not measured.
void ceilingRow(Report& report, const std::string& client, double rate, const std::string& ceiling, double limit)
{
    report.line("| " + client + ", " + rateText(rate) + " MB/s | " + ceiling + ", " + rateText(limit) + " MB/s | " +
        ratioText(rate, limit) + " |");
}

// Chooses by whether any rate exists and does not look at Ok, so a single finished run is enough
// for a row of figures. Either branch gives five cells after the label.
void maxConnRow(Report& report, const char* label, const SingleSummary& r)
{
    report.line(std::string("| ") + label + " | " +
        (r.Rates.empty()
                ? failed(r.Error) + " | | | | "
                : rateText(r.MegabytesPerSecond) + " | " + runsText(r.Rates) + " | " + format("%.1f", r.RttMedianUs) +
                    " | " + format("%.1f", r.RttP99Us) + " | " + format("%.4f", r.CpuSecondsPerMiB)) +
        " |");
}

} // namespace

std::string rateText(double value)
{
    return format("%.1f", value);
}

// Adds the newline itself, so callers pass text without one; the default empty argument makes the
// blank line that Markdown needs before a table. The text goes through "%s", which keeps a percent
// sign in it from being read as a format. The flush shows progress at once even when the output is
// a pipe or a file.
void Report::line(const std::string& text)
{
    Text += text + "\n";
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// Takes the first three fields of the kernel's line and leaves the process counts after them
// unread. A field that cannot be read stays an empty string. The value is a snapshot, so the
// caller has to take the one for the start before the measurements begin.
std::string loadAverage()
{
    std::istringstream in(readWholeFile("/proc/loadavg"));
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Runs the tftpd-hpa program once more to ask for its version, so this does more than format text;
// Tuskeld is named by its path only.
void reportHeader(Report& report, const std::string& tuskeld, const std::string& tftpdHpa, const std::string& load)
{
    report.line("# Tuskeld throughput benchmark");
    report.line();
    report.line(machineLine(load));
    report.line("Servers: Tuskeld `" + tuskeld + "`; tftpd-hpa `" + tftpdHpa + "` (" + versionOf(tftpdHpa) +
        "), `--foreground --address 127.0.0.1:PORT --secure DIR`.");
    report.line("Client: this program's own lock-step client on 127.0.0.1, RRQ \"octet\" without options (512-byte "
                "blocks); every block's number (mod 65536) and content are checked. MB/s = 10^6 bytes/s from "
                "sending the RRQ to receiving the last DATA. Round trip: ACK n sent to DATA n+1 received.");
    report.line("Client modes: *blocking* = recvfrom on a blocking socket (SO_RCVTIMEO); *busy* = recvfrom with "
                "MSG_DONTWAIT in a spin.");
    report.line();
}

void reportSingleTransfers(Report& report, const BenchResults& results)
{
    report.line("## One transfer of a 64 MiB file (median of " + std::to_string(results.Repeats) + " runs)");
    report.line();
    report.line("| Client | Server | MB/s | Runs (MB/s) | Round trip median (µs) | Round trip p99 (µs) | Server CPU s "
                "per MiB | MB/s Tuskeld / tftpd-hpa | CPU per MiB Tuskeld / tftpd-hpa |");
    report.line("|---|---|---:|---|---:|---:|---:|---:|---:|");
    // Summed over both client modes and both servers while the rows are printed, because the note
    // below the table gives one total. A high number means that resends, and not only the servers'
    // speed, shaped the rates.
    uint64_t duplicates = 0;
    for (int m : {BlockingClient, BusyClient}) {
        for (int s : {TuskeldServer, HpaServer}) {
            singleRow(report, results, m, s);
            duplicates += results.Single[m][s].Duplicates;
        }
    }
    report.line();
    report.line("Server CPU: utime + stime from /proc/PID/stat (10 ms ticks) around the transfer. Tuskeld: its one "
                "process, which polls for up to 50 µs after a block to a fast client and otherwise waits for the ACK. "
                "tftpd-hpa: the per-transfer child (read just before the last ACK; the listener does not collect its "
                "children's times) plus the listener's own share. Resent DATA blocks seen by the client: " +
        std::to_string(duplicates) + ".");
    report.line();
}

void reportSlowClient(Report& report, const BenchResults& results)
{
    // Dividing by 1000.0 keeps the fraction of a millisecond: a delay of 1500 µs is shown as
    // "1.5", where integer division would give 1.
    report.line("## A slow client: each ACK sent " + format("%.1f", results.SlowClientDelayUs / 1000.0) +
        " ms after its block (blocking client, " + std::to_string(results.SlowClientFileSize / MiB) +
        " MiB file, median of " + std::to_string(results.Repeats) + " runs)");
    report.line();
    report.line("| Server | MB/s | Seconds per transfer | Round trip median without the delay (µs) | Server on CPU "
                "per transfer (ms) | Server on CPU per block (µs) | CPU Tuskeld / tftpd-hpa |");
    report.line("|---|---:|---:|---:|---:|---:|---:|");
    slowClientRow(report, results, TuskeldServer);
    slowClientRow(report, results, HpaServer);
    report.line();
    report.line("Server on CPU: the scheduler's counters (/proc/PID/task/*/schedstat) around the transfer, since "
                "the server is idle most of the time. tftpd-hpa: the transfer child (read just before the last "
                "ACK) plus the listener's own share.");
    report.line();
}

void reportConcurrentTransfers(Report& report, const BenchResults& results)
{
    report.line("## Concurrent transfers (blocking clients, one thread each, each client its own file)");
    report.line();
    report.line("| Clients × file size | Server | Clients done | Aggregate MB/s | Slowest client MB/s | Round trip "
                "median (µs) | Round trip p99 (µs) | Server CPU µs per block | Aggregate Tuskeld / tftpd-hpa | CPU "
                "per block Tuskeld / tftpd-hpa |");
    report.line("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|");
    uint64_t duplicates = 0;
    // Collects one piece of text per client count for the note under the table, such as "4
    // clients: 4 children seen, sampler CPU 12 ms". Fewer children seen than clients would mean
    // that the sampler missed some transfers and that tftpd-hpa's CPU figure is too low.
    std::string sampling;
    for (const ConcurrentRow& row : results.Concurrent) {
        for (int s : {TuskeldServer, HpaServer}) {
            concurrentRow(report, row, s);
            duplicates += row.Servers[s].Duplicates;
        }
        const ConcurrentSummary& hpa = row.Servers[HpaServer];
        sampling += (sampling.empty() ? "" : "; ") + std::to_string(row.Clients) +
            " clients: " + std::to_string(hpa.ChildrenSeen) + " children seen, sampler CPU " +
            format("%.0f", hpa.SamplerCpuSeconds * 1e3) + " ms";
    }
    report.line();
    report.line("Aggregate: all bytes over the time from the common start to the end of the last transfer; round "
                "trips pooled over all blocks of all clients. Resent DATA blocks seen by the clients: " +
        std::to_string(duplicates) + ".");
    report.line();
    report.line("Server CPU per block: utime + stime from /proc/PID/stat (10 ms ticks) over the run, divided by the "
                "DATA blocks the clients received in it (resends included). Tuskeld: its one process, before and "
                "after. tftpd-hpa: one thread of this program reads every 5 ms the stat of every child of the "
                "listener (one per transfer; the listener does not collect its children's times) and keeps the last "
                "value per child, plus the listener's own delta; the last <= 5 ms of each child may be missed, so "
                "its figure is a slight underestimate (" +
        sampling + ").");
    report.line();
}

void reportIdleServers(Report& report, const BenchResults& results)
{
    report.line("## Idle servers (5 s, no session)");
    report.line();
    report.line("| Server | CPU utime + stime (s) | On CPU, scheduler counters (ms) | Wake-ups per second |");
    report.line("|---|---:|---:|---:|");
    for (int s : {TuskeldServer, HpaServer})
        idleRow(report, ServerNames[s], results.Idle[s]);
    report.line();
}

// The pairs go from both sides spinning to both sides sleeping, which shows what each wake-up
// costs. The rate follows from the round trip: at 10 µs each, 512 bytes per trip make 51.2 MB/s,
// which a lock-step transfer without options can hardly exceed.
void reportLoopbackLimit(Report& report, const BenchResults& results)
{
    report.line("## Loopback limit: 516-byte datagram out, 4-byte reply back, two processes");
    report.line();
    report.line("| Sender (server side) | Replier (client side) | Round trips | Round trip median (µs) | Round trip "
                "p99 (µs) | MB/s at 512 bytes per round trip |");
    report.line("|---|---|---:|---:|---:|---:|");
    pingRow(report, "busy", "busy", results.BothBusy);
    pingRow(report, "busy", "blocking", results.SenderBusy);
    pingRow(report, "blocking", "blocking", results.BothBlocking);
    report.line();
    report.line("MB/s here: 512 bytes times the round trips over the measured time (after 2000 warm-up round trips).");
    report.line();
}

// Prints no heading of its own, so the table belongs to whatever section came before it; calling
// it right after reportLoopbackLimit puts the fractions below the limits they use.
void reportCeilingFractions(Report& report, const BenchResults& results)
{
    const double busy = results.Single[BusyClient][TuskeldServer].MegabytesPerSecond;
    const double blocking = results.Single[BlockingClient][TuskeldServer].MegabytesPerSecond;
    report.line("| Tuskeld single transfer | Ceiling | Fraction of the ceiling |");
    report.line("|---|---|---:|");
    ceilingRow(report, "busy client", busy, "both busy", results.BothBusy.MegabytesPerSecond);
    // The blocking client is set against two limits: this one includes the cost of its own
    // sleeping, while the next pairs a busy sender with a replier that sleeps as this client does.
    ceilingRow(report, "blocking client", blocking, "both busy", results.BothBusy.MegabytesPerSecond);
    ceilingRow(
        report, "blocking client", blocking, "busy sender, blocking replier", results.SenderBusy.MegabytesPerSecond);
    report.line();
}

void reportSessionTableWidth(Report& report, const BenchResults& results)
{
    report.line("## Session table width: Tuskeld with MaxConn 128 and 65535 (blocking client, 16 MiB file, median of " +
        std::to_string(results.Repeats) + " runs)");
    report.line();
    report.line(
        "| MaxConn | MB/s | Runs (MB/s) | Round trip median (µs) | Round trip p99 (µs) | Server CPU s per MiB |");
    report.line("|---:|---:|---|---:|---:|---:|");
    maxConnRow(report, "128", results.MaxConn128);
    maxConnRow(report, "65535", results.MaxConn65535);
    report.line();
    // A ratio near 1.00 means that the wide session table costs nothing in a single transfer;
    // below 1 it slows the transfer down.
    report.line("MB/s ratio MaxConn 65535 / MaxConn 128: " +
        ratioText(results.MaxConn65535.MegabytesPerSecond, results.MaxConn128.MegabytesPerSecond) + ".");
    report.line();
}

// The load at the end is read inside this call, so it has to come after the last measurement to
// mean anything.
void reportRunTime(Report& report, double seconds, const std::string& loadAtStart)
{
    report.line("Run time of the whole benchmark: " + format("%.0f", seconds) + " s; load average at the start " +
        loadAtStart + ", at the end " + loadAverage() + ".");
}

namespace {

// The least CPU the client spent on a block with any of the servers: what a
// window costs it at best.
double cheapestClientBlockUs(const std::vector<OptionCell>& cells)
{
    // Zero stands for "none found yet", so cells that failed or have no CPU figure are passed
    // over. For 12.0, a failed cell and 9.5 the result is 9.5. If no cell counts, zero is returned
    // and the client's limit equals the link's limit.
    double cheapest = 0;
    for (const OptionCell& cell : cells) {
        if (cell.Ok && cell.ClientCpuUsPerBlock > 0 && (cheapest == 0 || cell.ClientCpuUsPerBlock < cheapest))
            cheapest = cell.ClientCpuUsPerBlock;
    }
    return cheapest;
}

} // namespace

void reportOptionRows(Report& report, const BenchResults& results)
{
    const OptionResults& options = results.Options;
    // Without links there is nothing to introduce, so even the explanatory paragraph is left out.
    if (options.Links.empty())
        return;
    report.line();
    report.line("Option negotiation, fetched by " + options.Client +
        " with the same options from each server (Tuskeld with Negotiate=1, MaxBlockSize 8192, MaxWindowSize 64); "
        "the servers take turns run by run; medians of " +
        std::to_string(results.Repeats) +
        " runs, and the range of the runs for Tuskeld and atftpd; CPU is the server's per DATA block (Tuskeld and "
        "atftpd: every thread's time on CPU from the scheduler's nanosecond counters, read every millisecond; "
        "tftpd-hpa: utime + stime of its transfer child) and the client's (atftp's utime + stime) per DATA block; "
        "the limit is blksize × window "
        "per round trip; the client's limit adds to the round trip the window's blocks at the least client CPU per "
        "block seen with any server.");
    for (const OptionLink& link : options.Links) {
        report.line();
        // Decides on the two limit columns for the whole table. The heading, the alignment line
        // and each row must test the same flag, or the cells shift; it also keeps the divisions by
        // the round trip below from dividing by zero.
        const bool line = link.RoundTripUs > 0;
        report.line("| " + link.Name + ", " + std::to_string(link.FileSize / MiB) + " MiB" +
            (line ? ", round trip " + format("%.0f", link.RoundTripUs) + " µs" : "") +
            " | Tuskeld MB/s | tftpd-hpa MB/s | atftpd MB/s | Tuskeld / atftpd | Tuskeld / best peer |"
            " runs MB/s Tuskeld; atftpd |" +
            (line ? " limit MB/s | client's limit MB/s |" : "") +
            " server CPU µs per block Tuskeld / tftpd-hpa / atftpd | client CPU µs per block with Tuskeld / "
            "tftpd-hpa / atftpd |");
        report.line(std::string("|---|---:|---:|---:|---:|---:|---|") + (line ? "---:|---:|" : "") + "---|---|");
        // Stops at the shorter of the two vectors, since cells and row descriptions are matched by
        // index. Each row of cells must hold an entry for all three servers, because they are
        // indexed without a check.
        for (size_t r = 0; r < link.Cells.size() && r < options.Rows.size(); ++r) {
            const OptionRow& row = options.Rows[r];
            const std::vector<OptionCell>& cells = link.Cells[r];
            std::string text = std::string("| ") + row.Name + " |";
            // The faster of the two peers in this row. It stays zero when both failed, and
            // ratioText then gives "n/a".
            double best = 0;
            for (int s = 0; s < OptionServers; ++s) {
                text += " " + (cells[s].Ok ? rateText(cells[s].MegabytesPerSecond) : failed(cells[s].Error)) + " |";
                if (s != OptionTuskeld && cells[s].Ok)
                    best = std::max(best, cells[s].MegabytesPerSecond);
            }
            const bool both = cells[OptionTuskeld].Ok && cells[OptionAtftpd].Ok;
            text += " " +
                (both ? ratioText(cells[OptionTuskeld].MegabytesPerSecond, cells[OptionAtftpd].MegabytesPerSecond)
                      : "") +
                " |";
            text +=
                " " + (cells[OptionTuskeld].Ok ? ratioText(cells[OptionTuskeld].MegabytesPerSecond, best) : "") + " |";
            // The emptiness test comes first because minmax_element returns end iterators for an
            // empty range, which must not be dereferenced. A single run gives the same number on
            // both sides of the dash.
            const auto range = [&](const OptionCell& cell) {
                if (!cell.Ok || cell.Rates.empty())
                    return std::string("n/a");
                const auto [low, high] = std::minmax_element(cell.Rates.begin(), cell.Rates.end());
                return rateText(*low) + "–" + rateText(*high);
            };
            text += " " + range(cells[OptionTuskeld]) + "; " + range(cells[OptionAtftpd]) + " |";
            if (line) {
                // Bytes per microsecond equal 10^6 bytes per second, so no factor is needed. With
                // blksize 1468, a window of 16 and a round trip of 500 µs, 23488 bytes / 500 gives
                // "47.0". If the client spends at least 10 µs on a block, the window adds 160 µs,
                // and 23488 / 660 gives "35.6".
                const double window = static_cast<double>(row.BlockSize * row.WindowSize);
                const double clientUs = static_cast<double>(row.WindowSize) * cheapestClientBlockUs(cells);
                text += " " + rateText(window / link.RoundTripUs) + " | " +
                    rateText(window / (link.RoundTripUs + clientUs)) + " |";
            }
            std::string cpus;
            std::string clientCpus;
            // Failed servers still get an "n/a", so the three values between the slashes keep the
            // order named in the heading.
            for (int s = 0; s < OptionServers; ++s) {
                cpus += (s == 0 ? "" : " / ") + (cells[s].Ok ? format("%.1f", cells[s].CpuUsPerBlock) : "n/a");
                clientCpus +=
                    (s == 0 ? "" : " / ") + (cells[s].Ok ? format("%.1f", cells[s].ClientCpuUsPerBlock) : "n/a");
            }
            report.line(text + " " + cpus + " | " + clientCpus + " |");
        }
    }
}
