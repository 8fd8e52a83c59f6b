#include "storm_rows.h"

#include "bench_servers.h"
#include "cpu_placement.h"
#include "cpu_sampling.h"
#include "report.h"
#include "statistics.h"
#include "support/files.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/udp.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What each client fetches: 64, 128 and 256 MiB a cell, so that the start
// of 128 client processes weighs little.
size_t fileSizeFor(int clients)
{
    return clients <= 8 ? 8u << 20 : clients <= 32 ? 4u << 20 : 2u << 20;
}

std::string stormFileName(size_t row)
{
    return "storm-" + std::to_string(row) + ".bin";
}

// The /proc directories of the process's threads.
std::vector<std::string> threadDirectories(pid_t pid)
{
    std::vector<std::string> threads;
    // With the error code, a process that is already gone gives an end iterator and so an empty
    // list; the callers then count 0.
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        threads.push_back(task.path().string());
    return threads;
}

// The voluntary context switches of all the process's threads.
long threadsVoluntarySwitches(pid_t pid)
{
    long total = 0;
    for (const std::string& thread : threadDirectories(pid)) {
        std::ifstream status(thread + "/status");
        for (std::string line; std::getline(status, line);) {
            // The match is tied to the start of the line, because the same file has a
            // "nonvoluntary_ctxt_switches:" line that contains this text. std::stol skips the
            // blank after the colon.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

// The server's service loops, by their thread names.
int serviceLoopThreads(pid_t pid)
{
    int loops = 0;
    for (const std::string& thread : threadDirectories(pid)) {
        std::string name;
        // Linux keeps at most 15 characters of a thread name; the prefix takes 12 of them, so a
        // loop number after it does not disturb the match.
        if (std::getline(std::ifstream(thread + "/comm"), name) && name.rfind("tuskeld loop", 0) == 0)
            ++loops;
    }
    return loops;
}

// The seconds the CPUs spent busy (user, nice, system and interrupt time;
// idle, I/O wait and steal not) since boot: all of them, or those in the set.
double busySeconds(const cpu_set_t* cpus = nullptr)
{
    std::ifstream file("/proc/stat");
    double busy = 0.0;
    for (std::string line; std::getline(file, line) && line.rfind("cpu", 0) == 0;) {
        std::istringstream fields(line);
        std::string name;
        double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
        fields >> name >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
        const bool all = name == "cpu";
        if (cpus == nullptr ? all : !all && CPU_ISSET(std::stoi(name.substr(3)), cpus))
            busy += user + nice + system + irq + softirq;
    }
    return busy / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double oneMinuteLoad()
{
    std::ifstream file("/proc/loadavg");
    double load = 0.0;
    file >> load;
    return load;
}

std::vector<std::string> clientArguments(
    StormClient client, uint16_t port, const std::string& name, const std::string& local)
{
    // The tftp-hpa client gets no blksize or windowsize, which leaves it at 512-byte blocks, each
    // acknowledged in turn. The atftp client asks for both options and takes host and port last.
    if (client == StormClient::TftpHpa)
        return {"127.0.0.1", std::to_string(port), "-m", "binary", "-c", "get", name, local};
    return {"--get", "-r", name, "-l", local, "--option", "blksize 1468", "--option", "windowsize 4", "127.0.0.1",
        std::to_string(port)};
}

// A client process, its output to /dev/null. posix_spawn does not copy the
// benchmark's memory, so that a storm's clients start within milliseconds.
pid_t spawnClient(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    // argv only borrows the strings, so program and arguments must outlive the spawn call.
    // posix_spawn does not change them; the casts just satisfy its signature.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 0 is opened for reading, 1 and 2 for writing, so that client output neither mixes
    // with the progress lines nor costs terminal time.
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting -1, and it does not search PATH, so
    // program has to be a path. The caller recognises a failed start by the -1.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

} // namespace

StormRun runStorm(BenchServer& server, const std::string& program, StormClient client, int clients,
    const std::string& name, const std::string& content, const TempDir& downloads, const cpu_set_t* clientCpus)
{
    StormRun run;
    if (server.ForksPerTransfer)
        server.waitForNoChildren();
    std::vector<std::string> locals;
    for (int i = 0; i < clients; ++i) {
        locals.push_back(downloads.file("c" + std::to_string(i) + ".bin"));
        std::remove(locals.back().c_str());
    }
    std::atomic<bool> stop{false};
    std::optional<ChildCpuSampler> sampler;
    if (server.ForksPerTransfer) {
        sampler.emplace(server.pid(), std::chrono::seconds(200), stop);
        sampler->start();
    }
    const double cpuBefore = processCpuSeconds(server.pid()).value_or(0.0);
    const double machineBefore = busySeconds();
    const double clientCpusBefore = clientCpus != nullptr ? busySeconds(clientCpus) : 0.0;
    const long switchesBefore = threadsVoluntarySwitches(server.pid());
    const Clock::time_point start = Clock::now();
    std::map<pid_t, size_t> running;
    for (int i = 0; i < clients; ++i) {
        const pid_t pid =
            spawnClient(program, clientArguments(client, server.Port, name, locals[static_cast<size_t>(i)]));
        if (pid > 0)
            running[pid] = static_cast<size_t>(i);
    }
    std::vector<double> durations;
    std::string failure;
    while (!running.empty()) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0)
            break;
        const auto found = running.find(pid);
        if (found == running.end())
            continue; // a server's orphaned child, reaped for the bookkeeping
        durations.push_back(seconds(Clock::now() - start));
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && failure.empty())
            failure = "client " + std::to_string(found->second) + " ended with status " + std::to_string(status);
        running.erase(found);
    }
    run.WallSeconds = seconds(Clock::now() - start);
    run.MachineSeconds = busySeconds() - machineBefore;
    if (clientCpus != nullptr)
        run.ClientCpusSeconds = busySeconds(clientCpus) - clientCpusBefore;
    run.ServerSwitches = threadsVoluntarySwitches(server.pid()) - switchesBefore;
    run.CpuSeconds = processCpuSeconds(server.pid()).value_or(cpuBefore) - cpuBefore;
    if (sampler) {
        sampler->stop();
        run.CpuSeconds += sampler->childSeconds();
    }
    if (static_cast<int>(durations.size()) != clients) {
        run.Error = "not every client could be started";
        return run;
    }
    for (int i = 0; i < clients; ++i) {
        if (readWholeFile(locals[static_cast<size_t>(i)]) != content) {
            run.Error = "client " + std::to_string(i) + ": not byte-exact" + (failure.empty() ? "" : "; " + failure);
            return run;
        }
    }
    const double slowest = *std::max_element(durations.begin(), durations.end());
    run.Ok = true;
    run.AggregateMBs = static_cast<double>(content.size()) * clients / 1e6 / run.WallSeconds;
    run.SlowestMBs = static_cast<double>(content.size()) / 1e6 / slowest;
    return run;
}

double blocksOfFile(size_t size, size_t blockSize)
{
    // TFTP ends a transfer with a block shorter than the block size, an empty one if need be. 8
    // MiB in 512-byte blocks makes 16384 full blocks and an empty one, 16385; with 1468 bytes it
    // is 5714 full ones and a rest, 5715.
    return static_cast<double>(size / blockSize + 1);
}

StormPlan workerStormPlan(StormCpus cpus)
{
    StormPlan plan;
    // 0 is one loop per CPU the server may use, as the example configuration
    // sets.
    for (int workers : {1, 2, 4, 8, 0})
        plan.Tuskelds.push_back({"Tuskeld W" + std::to_string(workers),
            "Negotiate=1\nWorkers=" + std::to_string(workers) + "\n", workers == 0});
    plan.ClientCounts = {8, 32, 128};
    plan.Cpus = cpus;
    plan.TuskeldText = "Tuskeld with Negotiate=1 and the Workers shown";
    return plan;
}

std::string stormClientProgram(StormClient client)
{
    return findProgram(client == StormClient::TftpHpa ? "tftp" : "atftp");
}

size_t stormBlockSize(StormClient client)
{
    return client == StormClient::TftpHpa ? 512 : 1468;
}

namespace {

// The sizes of the rows' files, as the report names them.
std::string fileSizesText(const std::vector<StormRow>& rows)
{
    std::string text;
    for (size_t r = 0; r < rows.size(); r += 2) {
        text += (text.empty() ? "" : ", ") + std::to_string(rows[r].FileSize >> 20) + " MiB" +
            (text.empty() ? " each" : "") + " for " + std::to_string(rows[r].Clients) + (text.empty() ? " clients" : "");
        if (r + 1 < rows.size() && rows[r + 1].FileSize != rows[r].FileSize)
            text += ", " + std::to_string(rows[r + 1].FileSize >> 20) + " MiB with atftp's windows";
    }
    return text;
}

} // namespace

bool measureStormRows(const std::string& tuskeld, const std::string& tftpdHpa, const std::string& atftpd,
    const std::string& root, int repeats, const StormPlan& plan, StormResults& results)
{
    std::optional<CpuHalves> halves;
    if (plan.Cpus == StormCpus::Split) {
        halves = splitUsableCpus();
        if (!halves) {
            std::fprintf(stderr, "storm rows: fewer than two CPUs, nothing to split\n");
            return false;
        }
        results.Placement = halves->Text;
    }
    // Servers and clients take the mask of this process when they start
    // (and so do the threads and children they start): the servers' half
    // now, the clients' half once the servers run.
    const CpusRestored restored;
    if (halves)
        sched_setaffinity(0, sizeof halves->Server, &halves->Server);
    const std::string tftp = stormClientProgram(StormClient::TftpHpa);
    const std::string atftp = stormClientProgram(StormClient::Atftp);
    if (tftp.empty() || atftp.empty()) {
        std::fprintf(stderr, "storm rows: the tftp-hpa client (tftp) or atftp is not installed\n");
        return false;
    }
    std::vector<std::unique_ptr<BenchServer>> servers;
    for (const StormTuskeld& column : plan.Tuskelds) {
        servers.push_back(startTuskeld(tuskeld, root, 256, column.Config));
        if (!servers.back())
            return false;
        servers.back()->Name = column.Name;
        // The loops start with the server; their number names the column.
        if (column.NamesLoops)
            servers.back()->Name += " (" + std::to_string(serviceLoopThreads(servers.back()->pid())) + " loops)";
    }
    servers.push_back(startTftpdHpa(tftpdHpa, root));
    servers.push_back(startAtftpd(atftpd, root, 256));
    for (const auto& server : servers) {
        if (!server)
            return false;
        results.Servers.push_back(server->Name);
    }
    results.Repeats = repeats;
    results.TuskeldText = plan.TuskeldText;
    // Idle, side by side for 2 s: the main thread's ten looks a second, the
    // loops asleep until woken.
    std::vector<long> idle;
    for (size_t s = 0; s < plan.Tuskelds.size(); ++s)
        idle.push_back(threadsVoluntarySwitches(servers[s]->pid()));
    const Clock::time_point idleBegin = Clock::now();
    std::this_thread::sleep_for(2s);
    const double idleSeconds = seconds(Clock::now() - idleBegin);
    for (size_t s = 0; s < plan.Tuskelds.size(); ++s)
        results.IdleWakeupsPerSecond.push_back(
            static_cast<double>(threadsVoluntarySwitches(servers[s]->pid()) - idle[s]) / idleSeconds);
    // A file for each row, by its index.
    std::vector<std::string> contents;
    for (int clients : plan.ClientCounts) {
        for (StormClient client : {StormClient::TftpHpa, StormClient::Atftp}) {
            const bool windows = client == StormClient::Atftp;
            contents.push_back(randomBytes(fileSizeFor(clients) * (windows ? plan.WindowsFileFactor : 1),
                7000u + static_cast<unsigned>(clients * 2 + windows)));
            const std::string name = stormFileName(results.Rows.size());
            if (!writeWholeFile(root + "/" + name, contents.back()))
                return false;
            chmod((root + "/" + name).c_str(), 0644); // tftpd-hpa's child reads as nobody
            StormRow row;
            row.Clients = clients;
            row.Client = client == StormClient::TftpHpa ? "tftp-hpa, 512 lock-step" : "atftp, 1468 windowsize 4";
            row.FileSize = contents.back().size();
            row.Cells.resize(servers.size());
            results.Rows.push_back(row);
        }
    }
    TempDir downloads("tuskeld-bench-storm");
    if (halves)
        sched_setaffinity(0, sizeof halves->Clients, &halves->Clients);
    // Runs interleaved: every cell once, then again, so that a busy moment
    // of the machine falls on several cells.
    std::vector<std::vector<std::vector<StormRun>>> runs(
        results.Rows.size(), std::vector<std::vector<StormRun>>(servers.size()));
    std::vector<std::vector<std::vector<double>>> loads(
        results.Rows.size(), std::vector<std::vector<double>>(servers.size()));
    for (int repeat = 0; repeat < repeats && !Stopping; ++repeat) {
        for (size_t r = 0; r < results.Rows.size() && !Stopping; ++r) {
            const StormRow& row = results.Rows[r];
            const StormClient client = r % 2 == 0 ? StormClient::TftpHpa : StormClient::Atftp;
            for (size_t s = 0; s < servers.size() && !Stopping; ++s) {
                StormRun run = runStorm(*servers[s], client == StormClient::TftpHpa ? tftp : atftp, client, row.Clients,
                    stormFileName(r), contents[r], downloads, halves ? &halves->Clients : nullptr);
                loads[r][s].push_back(oneMinuteLoad());
                std::fprintf(stderr, "  %3d clients %-26s %-10s run %d: %s\n", row.Clients, row.Client.c_str(),
                    servers[s]->Name.c_str(), repeat + 1,
                    run.Ok ? (rateText(run.AggregateMBs) + " MB/s, slowest " + rateText(run.SlowestMBs)).c_str()
                           : run.Error.c_str());
                runs[r][s].push_back(std::move(run));
            }
        }
    }
    for (size_t r = 0; r < results.Rows.size(); ++r) {
        StormRow& row = results.Rows[r];
        const size_t blockSize = stormBlockSize(r % 2 == 0 ? StormClient::TftpHpa : StormClient::Atftp);
        const double blocks = blocksOfFile(row.FileSize, blockSize) * row.Clients;
        for (size_t s = 0; s < servers.size(); ++s) {
            StormCell& cell = row.Cells[s];
            std::vector<double> aggregate, slowest, cpu, cores, machine, clientCpus, sleeps;
            cell.Ok = !runs[r][s].empty();
            for (const StormRun& run : runs[r][s]) {
                if (!run.Ok) {
                    cell.Ok = false;
                    cell.Error = run.Error;
                    break;
                }
                aggregate.push_back(run.AggregateMBs);
                slowest.push_back(run.SlowestMBs);
                cpu.push_back(run.CpuSeconds * 1e6 / blocks);
                cores.push_back(run.CpuSeconds / run.WallSeconds);
                machine.push_back(run.MachineSeconds / run.WallSeconds);
                clientCpus.push_back(run.ClientCpusSeconds / run.WallSeconds);
                sleeps.push_back(static_cast<double>(run.ServerSwitches) / blocks);
            }
            if (!cell.Ok)
                continue;
            cell.AggregateMBs = median(aggregate);
            cell.SlowestMBs = median(slowest);
            cell.CpuUsPerBlock = median(cpu);
            cell.Cores = median(cores);
            cell.MachineCores = median(machine);
            if (halves)
                cell.ClientCpusCores = median(clientCpus);
            // A thread per transfer or a child takes its count with it.
            if (s < plan.Tuskelds.size())
                cell.SleepsPerBlock = median(sleeps);
            cell.LoadAverage = median(loads[r][s]);
        }
    }
    for (auto& server : servers)
        server->stop();
    return true;
}

void reportStormRows(Report& report, const StormResults& results)
{
    if (results.Rows.empty())
        return;
    report.line();
    report.line("Boot storms on 127.0.0.1: every client started at once (posix_spawn), all fetching one file (" +
        fileSizesText(results.Rows) + "), every byte checked; " + results.TuskeldText +
        ", atftpd with --maxthread 256; medians of " +
        std::to_string(results.Repeats) +
        " runs. Aggregate: all bytes over the time from the start to the last client's end. CPU: the server's "
        "utime + stime (all threads; tftpd-hpa: its transfer children) per DATA block, and over the wall time in "
        "cores. Machine: the busy time of all CPUs (clients, server, kernel) over the wall time, in cores"
        ", and of the clients' CPUs alone when they are split. Sleeps: the voluntary context switches of the "
        "server's threads per DATA block (Tuskeld; the peers' threads and children end with their transfers and "
        "take their counts). Load: the 1-minute load average at the end of the cell." +
        (results.Placement.empty() ? std::string() : " CPUs split: " + results.Placement + "."));
    std::string idle;
    for (size_t s = 0; s < results.IdleWakeupsPerSecond.size() && s < results.Servers.size(); ++s)
        idle += (idle.empty() ? "" : ", ") + results.Servers[s] + " " + rateText(results.IdleWakeupsPerSecond[s]);
    if (!idle.empty()) {
        report.line();
        report.line("Idle before the storms, voluntary context switches a second over all threads: " + idle + ".");
    }
    // Each table's heading and what a cell shows in it.
    struct Measure {
        std::string Name;
        std::function<std::string(const StormCell&)> Value;
    };
    std::vector<Measure> measures = {
        {"aggregate MB/s", [](const StormCell& cell) { return rateText(cell.AggregateMBs); }},
        {"slowest client MB/s", [](const StormCell& cell) { return rateText(cell.SlowestMBs); }},
        {"server CPU µs per block (cores)",
            [](const StormCell& cell) { return rateText(cell.CpuUsPerBlock) + " (" + rateText(cell.Cores) + ")"; }},
        {"machine busy cores", [](const StormCell& cell) { return rateText(cell.MachineCores); }},
        {"server sleeps per DATA block",
            [](const StormCell& cell) {
                char text[32];
                std::snprintf(text, sizeof text, "%.3f", cell.SleepsPerBlock);
                return cell.SleepsPerBlock < 0 ? std::string("n/a") : std::string(text);
            }},
        {"load average", [](const StormCell& cell) { return rateText(cell.LoadAverage); }}};
    if (!results.Placement.empty())
        measures.insert(measures.begin() + 4,
            {"clients' CPUs busy cores", [](const StormCell& cell) { return rateText(cell.ClientCpusCores); }});
    for (const Measure& measure : measures) {
        report.line();
        std::string head = "| " + measure.Name + " | clients |";
        std::string rule = "|---|---:|";
        for (const std::string& server : results.Servers) {
            head += " " + server + " |";
            rule += "---:|";
        }
        report.line(head);
        report.line(rule);
        for (const StormRow& row : results.Rows) {
            std::string text = "| " + row.Client + " | " + std::to_string(row.Clients) + " |";
            for (const StormCell& cell : row.Cells)
                text += " " + (cell.Ok ? measure.Value(cell) : "failed: " + cell.Error.substr(0, 60)) + " |";
            report.line(text);
        }
    }
}
