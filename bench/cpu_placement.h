// Benchmark: where its processes run. The CPUs this process may use, split
// into a lower half for a server and an upper half for its clients, and
// this process's mask put back at the end of a measurement. Servers,
// clients and the threads they start take the mask of the process that
// starts them, so a measurement sets the servers' half before it starts
// them and the clients' half after.
#pragma once

#include <optional>
#include <sched.h>
#include <string>

struct CpuHalves {
    cpu_set_t Server;
    cpu_set_t Clients;
    std::string Text; // which CPUs each half holds, for the report
};

// The lower half the larger one for an odd count; nullopt for fewer than two
// CPUs.
std::optional<CpuHalves> splitUsableCpus();

// The number of CPUs in a set.
int cpusIn(const cpu_set_t& cpus);

// This process's CPU mask, put back when it goes.
struct CpusRestored {
    cpu_set_t Cpus;
    CpusRestored() { sched_getaffinity(0, sizeof Cpus, &Cpus); }
    ~CpusRestored() { sched_setaffinity(0, sizeof Cpus, &Cpus); }
    CpusRestored(const CpusRestored&) = delete;
    CpusRestored& operator=(const CpusRestored&) = delete;
};
