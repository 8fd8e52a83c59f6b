// Test support: a network namespace the test makes with `ip netns add` and
// removes, with whatever was set up in it, when the object goes. Its
// addresses are the only ones besides 127.0.0.1 a test may send to. A
// server runs inside it through wrapper(), another program with run(); a
// socket of the test's own is made inside it with socketInside.
#pragma once

#include "support/run_program.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class NetworkNamespace {
public:
    // Makes the namespace tuskeld-test-PID-TAG with its loopback up; when it
    // cannot (not root, no ip from iproute2), problem() says why.
    explicit NetworkNamespace(const std::string& tag);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // Runs ip with each list of arguments in turn (they name the namespace,
    // as `-n NAME` does), until one fails and problem() says so; nothing
    // once there is a problem.
    void configure(const std::vector<std::vector<std::string>>& commands);
    // Sets the namespace's own value of a network sysctl such as
    // net.ipv4.ip_forward, or says in problem() why it could not; nothing
    // once there is a problem.
    void setSysctl(const std::string& key, const std::string& value);

    // Empty when the namespace is ready.
    const std::string& problem() const { return Problem; }
    const std::string& name() const { return Name; }
    const std::string& ip() const { return Ip; }
    // The command line that runs a program inside: `ip netns exec NAME`.
    std::vector<std::string> wrapper() const { return {Ip, "netns", "exec", Name}; }
    // Runs the program inside to its end, as runProgram does.
    RunResult run(const std::string& program, const std::vector<std::string>& arguments,
        std::chrono::milliseconds limit) const;

    // A socket made inside the namespace, by a thread that enters it (a
    // socket stays in the namespace it was made in); -1 when it cannot be.
    int socketInside(int domain, int type, int protocol) const;

private:
    // Runs the work on a thread of its own that has entered the namespace;
    // not at all when it cannot enter.
    void insideOnThread(const std::function<void()>& work) const;

    std::string Ip;
    std::string Name;
    bool Made = false;
    std::string Problem;
};
