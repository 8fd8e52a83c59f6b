// Test and benchmark support: runs another program (a TFTP client, an
// install or packaging tool) as a child process and collects what it printed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// One run of a program.
struct RunResult {
    std::optional<int> ExitCode; // set when the program exited normally
    int TermSignal = 0;          // set when a signal ended it
    bool TimedOut = false;       // killed by us after the time limit
    std::string Output;          // standard output and error together
    std::string CommandLine;
    double CpuSeconds = 0.0; // the program's user and system time

    bool succeeded() const { return ExitCode && *ExitCode == 0 && !TimedOut; }
    std::string describe() const;
};

// Runs a program with the arguments, standard input from /dev/null and both
// output streams collected, killing it once the limit has passed. Each
// NAME=VALUE of env is added to (or replaces in) the environment. The child
// is always reaped before this returns.
RunResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
    std::chrono::milliseconds limit, const std::vector<std::string>& env = {});

// The program's full path from PATH, or empty text when it is not there.
std::string findProgram(const std::string& name);

// In a child just forked: a parent that dies, killed or crashed, takes the
// child with it instead of leaving a server running.
void dieWithParent(pid_t parent);
