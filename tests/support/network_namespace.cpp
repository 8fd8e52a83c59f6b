/*
 * Makes, configures and deletes a network namespace by running the ip program, and enters it
 * directly from short-lived threads for sysctls and sockets. The first failure is kept in Problem,
 * after which configure and setSysctl do nothing; run and socketInside do not look at it, so
 * callers check problem() first.
 */
#include "support/network_namespace.h"

#include "support/run_program.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

NetworkNamespace::NetworkNamespace(const std::string& tag)
    : Ip(findProgram("ip")), Name("tuskeld-test-" + std::to_string(getpid()) + "-" + tag)
{
    if (geteuid() != 0) {
        Problem = "network namespaces need root";
        return;
    }
    if (Ip.empty()) {
        Problem = "ip not found; install the Debian package iproute2 (scripts/test does)";
        return;
    }
    const RunResult added = runProgram(Ip, {"netns", "add", Name}, 10s);
    if (!added.succeeded()) {
        Problem = "cannot make a network namespace: " + added.describe();
        return;
    }
    // Set before the loopback is brought up, so the destructor deletes the namespace even if that
    // step fails.
    Made = true;
    configure({{"-n", Name, "link", "set", "lo", "up"}});
}

NetworkNamespace::~NetworkNamespace()
{
    if (Made)
        runProgram(Ip, {"netns", "del", Name}, 10s);
}

void NetworkNamespace::configure(const std::vector<std::vector<std::string>>& commands)
{
    for (const std::vector<std::string>& command : commands) {
        if (!Problem.empty())
            return;
        const RunResult result = runProgram(Ip, command, 10s);
        if (!result.succeeded())
            Problem = "cannot set up the namespace: " + result.describe();
    }
}

void NetworkNamespace::setSysctl(const std::string& key, const std::string& value)
{
    if (!Problem.empty())
        return;
    std::string path = "/proc/sys/" + key;
    // Skips the 10 characters of "/proc/sys/", so net.ipv4.ip_forward becomes
    // /proc/sys/net/ipv4/ip_forward.
    std::replace(path.begin() + 10, path.end(), '.', '/');
    // Stays false when the thread cannot enter the namespace, so that is reported like a failed or
    // short write.
    bool written = false;
    // A network sysctl opened by a thread inside is the namespace's own.
    insideOnThread([&] {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        written = fd >= 0 && write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        if (fd >= 0)
            close(fd);
    });
    if (!written)
        Problem = "cannot set " + key + " in the namespace";
}

RunResult NetworkNamespace::run(
    const std::string& program, const std::vector<std::string>& arguments, std::chrono::milliseconds limit) const
{
    std::vector<std::string> command = {"netns", "exec", Name, program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runProgram(Ip, command, limit);
}

int NetworkNamespace::socketInside(int domain, int type, int protocol) const
{
    // Remains -1 if the work never runs. Threads share one descriptor table, so the socket
    // outlives its thread and is the caller's to close.
    int fd = -1;
    insideOnThread([&] { fd = socket(domain, type | SOCK_CLOEXEC, protocol); });
    return fd;
}

// setns changes the network namespace of the calling thread alone, so using a throwaway thread
// leaves the test's own threads where they were. Joining before the return keeps the callers'
// by-reference captures valid. An exception escaping the work would terminate the process.
void NetworkNamespace::insideOnThread(const std::function<void()>& work) const
{
    std::thread([&] {
        const int space = open(("/run/netns/" + Name).c_str(), O_RDONLY | O_CLOEXEC);
        if (space >= 0 && setns(space, CLONE_NEWNET) == 0)
            work();
        if (space >= 0)
            close(space);
    }).join();
}
