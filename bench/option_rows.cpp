/*
 * Runs the atftp client against three TFTP servers with different block and window sizes, over the
 * plain loopback and through a delay line, and collects speed and CPU cost. For each link,
 * measureOptionRows writes a file of that link's size under the shared root, then fetches it for
 * each row, repeat and server through fetchOnce. Each fetch is checked byte for byte before its
 * figures count, and the medians over the repeats fill one cell per server. The index of a server
 * is the same in the server array, the cells and the CPU lists.
 */
#include "option_rows.h"

#include "cpu_sampling.h"
#include "delay_line.h"
#include "statistics.h"
#include "support/files.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/udp.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double MiBytes = 1024.0 * 1024.0;
constexpr auto OneWayDelay = 250us;

std::unique_ptr<BenchServer> startNegotiatingTuskeld(const std::string& binary, const std::string& root)
{
    // The two limits equal the largest values in optionRows, blksize 8192 and windowsize 64, so
    // raise them together with any larger row.
    return startTuskeld(binary, root, 128, "Negotiate=1\nMaxBlockSize=8192\nMaxWindowSize=64\n");
}

struct Fetch {
    double MegabytesPerSecond = 0.0;
    double ServerCpuSeconds = 0.0;
    double ClientCpuSeconds = 0.0;
};

// One fetch by atftp through the given port, timed from its start to its
// end, with the server's CPU around it (tftpd-hpa's in its transfer child)
// and the client's own.
std::optional<Fetch> fetchOnce(const std::string& atftp, BenchServer& server, uint16_t port, const OptionRow& row,
    const std::string& local, const std::string& content, std::string& error)
{
    // Each option goes to atftp as one argument holding name and value, such as "blksize 1468".
    std::vector<std::string> arguments = {"--get", "-r", "options.bin", "-l", local};
    for (const std::string& option : row.Options) {
        arguments.push_back("--option");
        arguments.push_back(option);
    }
    arguments.push_back("127.0.0.1");
    arguments.push_back(std::to_string(port));
    // A child left from the previous fetch would otherwise be sampled as part of this one.
    if (server.ForksPerTransfer)
        server.waitForNoChildren();
    std::atomic<bool> stop{false};
    std::optional<ChildCpuSampler> sampler;
    // A server without children: every thread's own nanosecond counter, far
    // finer than the clock ticks of utime + stime (10 ms, some µs per block).
    std::optional<ThreadCpuSampler> threads;
    // Sampling has to start before atftp runs, because a transfer child exists only while its
    // transfer lasts.
    if (server.ForksPerTransfer) {
        sampler.emplace(server.pid(), std::chrono::seconds(120), stop);
        sampler->start();
    } else {
        threads.emplace(server.pid());
        threads->start();
    }
    const double cpuBefore = processCpuSeconds(server.pid()).value_or(0.0);
    const Clock::time_point start = Clock::now();
    const RunResult run = runProgram(atftp, arguments, 120s);
    const double elapsed = seconds(Clock::now() - start);
    // If the second reading fails, the difference is 0 rather than a negative time.
    double cpu = processCpuSeconds(server.pid()).value_or(cpuBefore) - cpuBefore;
    if (sampler) {
        sampler->stop();
        // Added, since the listener's own time does not include its children's.
        cpu += sampler->childSeconds();
    }
    if (threads) {
        threads->stop();
        // Replaces the tick-based figure instead of adding to it; both cover the same process and
        // would count its work twice.
        cpu = threads->seconds();
    }
    if (!run.succeeded()) {
        error = "atftp: " + run.describe().substr(0, 200);
        return std::nullopt;
    }
    if (readWholeFile(local) != content) {
        error = "the file did not arrive byte-exact";
        return std::nullopt;
    }
    return Fetch{static_cast<double>(content.size()) / 1e6 / elapsed, cpu, run.CpuSeconds};
}

} // namespace

double blocksOf(size_t fileSize, const OptionRow& row)
{
    // The extra block is the short or empty one that ends a transfer: 1048576 bytes at 512 make
    // 2048 full blocks and an empty one, 2049; 1000000 bytes at 1468 make 681 full blocks and one
    // of 292 bytes, 682.
    return static_cast<double>(fileSize / row.BlockSize + 1);
}

const std::vector<OptionRow>& optionRows()
{
    // The numbers repeat what the option strings ask for and must be changed with them: blocksOf
    // divides by the number, while atftp sees only the strings.
    static const std::vector<OptionRow> rows = {
        {"512, no options", {}, 512, 1},
        {"blksize 1468", {"blksize 1468"}, 1468, 1},
        {"blksize 8192", {"blksize 8192"}, 8192, 1},
        {"1468 + windowsize 16", {"blksize 1468", "windowsize 16"}, 1468, 16},
        {"1468 + windowsize 64", {"blksize 1468", "windowsize 64"}, 1468, 64},
    };
    return rows;
}

// False means that the setup failed or the served file could not be written. A failed fetch only
// marks its cell, and a stop request ends the loops early; both still return true.
bool measureOptionRows(const std::string& tuskeld, const std::string& tftpdHpa, const std::string& atftpd,
    const std::string& root, const std::string& content, int repeats, OptionResults& results)
{
    const std::string atftp = findProgram("atftp");
    if (atftp.empty()) {
        std::fprintf(stderr, "option rows: atftp is not installed\n");
        return false;
    }
    results.Client = runProgram(atftp, {"--version"}, 5s).Output;
    results.Client = results.Client.substr(0, results.Client.find('\n'));
    results.Rows = optionRows();
    std::unique_ptr<BenchServer> servers[OptionServers] = {
        startNegotiatingTuskeld(tuskeld, root), startTftpdHpa(tftpdHpa, root), startAtftpd(atftpd, root, 16)};
    for (const auto& server : servers) {
        if (!server)
            return false;
    }
    TempDir downloads("tuskeld-bench-options");
    const std::string local = downloads.file("options.bin");
    // The loopback with half of the file (fast enough to need no more), the
    // line of about 0.5 ms with an eighth, the line without delay with half.
    struct LinkPlan {
        const char* Name;
        size_t Size;
        bool ThroughLine;
        std::chrono::microseconds OneWay;
    };
    const LinkPlan plans[] = {
        {"127.0.0.1", content.size() / 2, false, 0us},
        {"line of 2 x 250 µs", content.size() / 8, true, OneWayDelay},
        {"line of 2 x 0 µs", content.size() / 2, true, 0us},
    };
    for (const LinkPlan& plan : plans) {
        if (Stopping)
            break;
        OptionLink link;
        link.Name = plan.Name;
        link.FileSize = plan.Size;
        // Measured rather than taken as twice the one-way delay, so the line's own overhead is
        // included; 0 stands for the direct loopback.
        link.RoundTripUs = plan.ThroughLine ? measureRoundTripUs(plan.OneWay, 2000) : 0.0;
        const std::string part = content.substr(0, link.FileSize);
        if (!writeWholeFile(root + "/options.bin", part))
            return false;
        for (const OptionRow& row : results.Rows) {
            std::vector<OptionCell> cells(OptionServers);
            std::vector<double> cpus[OptionServers];
            std::vector<double> blockCpus[OptionServers];
            std::vector<double> clientCpus[OptionServers];
            for (OptionCell& cell : cells)
                cell.Ok = true;
            for (int repeat = 0; repeat < repeats && !Stopping; ++repeat) {
                // The servers take turns within each repeat, so a slow spell of the machine does
                // not fall on one server's runs alone.
                for (int s = 0; s < OptionServers && !Stopping; ++s) {
                    OptionCell& cell = cells[s];
                    // After its first failure a server is skipped for the rest of this row, and
                    // its medians come from the runs before it.
                    if (!cell.Ok)
                        continue;
                    std::optional<DelayLine> line;
                    uint16_t port = servers[s]->Port;
                    if (plan.ThroughLine) {
                        line.emplace(servers[s]->Port, plan.OneWay);
                        port = line->port();
                    }
                    std::string error;
                    const auto got = fetchOnce(atftp, *servers[s], port, row, local, part, error);
                    if (!got) {
                        cell.Ok = false;
                        cell.Error = error;
                        continue;
                    }
                    const double blocks = blocksOf(part.size(), row);
                    cell.Rates.push_back(got->MegabytesPerSecond);
                    // With 0.02 s of CPU for 4 MiB this gives 0.005 s per MiB, and at 512 bytes
                    // 20000 µs over 8193 blocks, about 2.4 µs each.
                    cpus[s].push_back(got->ServerCpuSeconds / (static_cast<double>(part.size()) / MiBytes));
                    blockCpus[s].push_back(got->ServerCpuSeconds * 1e6 / blocks);
                    clientCpus[s].push_back(got->ClientCpuSeconds * 1e6 / blocks);
                }
            }
            for (int s = 0; s < OptionServers; ++s) {
                OptionCell& cell = cells[s];
                cell.MegabytesPerSecond = median(cell.Rates);
                cell.CpuSecondsPerMiB = median(cpus[s]);
                cell.CpuUsPerBlock = median(blockCpus[s]);
                cell.ClientCpuUsPerBlock = median(clientCpus[s]);
                std::fprintf(stderr, "  %-20s %-22s %-9s %s\n", link.Name.c_str(), row.Name, servers[s]->Name.c_str(),
                    cell.Ok ? (std::to_string(cell.MegabytesPerSecond) + " MB/s, " +
                                  std::to_string(cell.CpuUsPerBlock) + " us CPU per block")
                                  .c_str()
                            : cell.Error.c_str());
            }
            link.Cells.push_back(std::move(cells));
        }
        results.Links.push_back(std::move(link));
    }
    for (auto& server : servers)
        server->stop();
    return true;
}
