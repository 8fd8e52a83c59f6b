/*
 * Runs a program in a forked child, gathers what it prints through one pipe and turns its end into
 * a RunResult. The argument and environment arrays are built before the fork, leaving the child to
 * redirect its streams and call execve. The parent reads until the pipe closes or the limit
 * passes, then collects the child with wait4, which also yields its CPU time; one deadline covers
 * both phases. findProgram does the PATH lookup that execve does not do.
 */
#include "support/run_program.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The current environment with the NAME=VALUE entries of extra set.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> merged;
    // An entry without '=' counts as a name as a whole, since find then gives npos.
    auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string current = *entry;
        // Dropping the inherited entry leaves one value per name: PATH=/bin in the environment and
        // PATH=/tmp in extra end as PATH=/tmp alone.
        const bool replaced = std::any_of(
            extra.begin(), extra.end(), [&](const std::string& added) { return name(added) == name(current); });
        if (!replaced)
            merged.push_back(current);
    }
    merged.insert(merged.end(), extra.begin(), extra.end());
    return merged;
}

} // namespace

void dieWithParent(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal works from the prctl call on. A parent that died between fork and prctl
    // shows here, because the child has been handed to another parent by then; so the caller must
    // take the pid before it forks.
    if (getppid() != parent)
        _exit(127);
}

std::string RunResult::describe() const
{
    std::ostringstream text;
    text << "command: " << CommandLine << "\n";
    if (TimedOut)
        text << "result: killed after the time limit\n";
    else if (ExitCode)
        text << "result: exit code " << *ExitCode << "\n";
    else
        text << "result: ended by signal " << TermSignal << "\n";
    text << "output:\n" << Output;
    return text.str();
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
    std::chrono::milliseconds limit, const std::vector<std::string>& env)
{
    RunResult result;
    result.CommandLine = program;
    for (const std::string& argument : arguments)
        result.CommandLine += " " + argument;

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // envp points into these strings, so the vector must not change between here and the fork.
    std::vector<std::string> environment = mergedEnvironment(env);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pipeFds[2];
    // Close-on-exec keeps these two descriptors out of the program. The copies dup2 makes on 1 and
    // 2 lack the flag and stay open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.Output = "pipe2 failed";
        return result;
    }
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        dieWithParent(parent);
        dup2(devNull, 0);
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held a write end itself, read would never report end of file.
    close(pipeFds[1]);
    if (devNull >= 0)
        close(devNull);
    if (pid < 0) {
        close(pipeFds[0]);
        result.Output = "fork failed";
        return result;
    }

    const auto deadline = Clock::now() + limit;
    auto left = [&] {
        return std::max<long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    };
    bool reading = true;
    while (reading && left() > 0) {
        pollfd entry{pipeFds[0], POLLIN, 0};
        // Short waits make the loop look at the deadline again: with 2500 ms left it sleeps at
        // most 100, with 40 left at most 40.
        const int ready = poll(&entry, 1, static_cast<int>(std::min<long>(left(), 100)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        char buffer[4096];
        const ssize_t count = read(pipeFds[0], buffer, sizeof buffer);
        if (count > 0)
            result.Output.append(buffer, static_cast<size_t>(count));
        else if (count == 0 || errno != EINTR)
            reading = false;
    }
    close(pipeFds[0]);

    int status = 0;
    pid_t waited = 0;
    // wait4 runs before left() is tested, so a program that has ended is reaped with its real
    // status even if reading used up the limit.
    rusage usage{};
    // The output has closed, so the program is ending as a rule: look often,
    // since benchmarks time whole runs of it.
    while ((waited = wait4(pid, &status, WNOHANG, &usage)) == 0 && left() > 0)
        usleep(500);
    if (waited != pid) {
        result.TimedOut = true;
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &usage);
    }
    const auto secondsOf = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    result.CpuSeconds = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
    // A timed-out run has no ExitCode, even if the program exited by itself just before the kill
    // arrived.
    if (!result.TimedOut && WIFEXITED(status))
        result.ExitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.TermSignal = WTERMSIG(status);
    return result;
}

std::string findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        if (directory.empty())
            continue;
        const std::string candidate = directory + "/" + name;
        struct stat info {};
        // Directories can pass the X_OK test too, hence the check for a regular file.
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}
