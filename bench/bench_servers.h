// Benchmark: the servers it compares, Tuskeld and Debian's tftpd-hpa, each a
// child process in a process group of its own (through the shared support's
// ServerProcess), and the bookkeeping that kills those groups on SIGINT,
// SIGTERM and a watchdog alarm, so that no server outlives the benchmark.
#pragma once

#include "support/server_process.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// Set by SIGINT or SIGTERM: every measurement ends early.
extern std::atomic<bool> Stopping;

// Installs the handlers, arms the watchdog and makes this process the
// reaper of orphaned transfer children.
void guardServers(unsigned watchdogSeconds);
// Kills every server group still running and reaps what is left, within a
// bound.
void endServers();

struct BenchServer {
    std::string Name;
    uint16_t Port = 0;
    bool ForksPerTransfer = false; // a child process serves each transfer
    std::unique_ptr<ServerProcess> Process;

    BenchServer() = default;
    ~BenchServer() { stop(); }
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    pid_t pid() const { return Process ? Process->pid() : -1; }
    // SIGTERM to the whole group, SIGKILL after 2 s; the server is reaped.
    void stop();
    // Waits (at most 2 s) until no transfer child of the server is left.
    void waitForNoChildren() const;
};

// Tuskeld with the given session table width (and further configuration
// lines), logging nothing past its report; nullptr (the reason on standard
// error) when it does not start.
std::unique_ptr<BenchServer> startTuskeld(
    const std::string& binary, const std::string& rootDir, int maxConn, const std::string& extraConfig = "");
// Takes a started server into the bookkeeping that kills it at the end.
std::unique_ptr<BenchServer> adoptServer(std::string name, uint16_t port, std::unique_ptr<ServerProcess> process);
// tftpd-hpa on 127.0.0.1, standalone and in the foreground; each transfer's
// child chroots into the root directory.
std::unique_ptr<BenchServer> startTftpdHpa(const std::string& binary, const std::string& rootDir);

// atftpd standalone in the foreground, its threads (a thread per transfer,
// at most maxThreads) in its one process.
std::unique_ptr<BenchServer> startAtftpd(const std::string& binary, const std::string& rootDir, int maxThreads);
