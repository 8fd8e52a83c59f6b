/*
 * Reads this process's affinity mask and deals its CPUs, in ascending order, into two disjoint
 * sets, together with a text that names them.
 */
#include "cpu_placement.h"

#include <vector>

std::optional<CpuHalves> splitUsableCpus()
{
    cpu_set_t usable;
    if (sched_getaffinity(0, sizeof usable, &usable) != 0 || CPU_COUNT(&usable) < 2)
        return std::nullopt;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &usable))
            cpus.push_back(cpu);
    }
    // Rounded up: 5 usable CPUs give the server 3 and the clients 2. As there are at least two
    // here, neither half is empty.
    const size_t serverCount = (cpus.size() + 1) / 2;
    CpuHalves halves;
    CPU_ZERO(&halves.Server);
    CPU_ZERO(&halves.Clients);
    for (size_t i = 0; i < cpus.size(); ++i)
        CPU_SET(cpus[i], i < serverCount ? &halves.Server : &halves.Clients);
    const auto list = [&](size_t from, size_t to) {
        return std::to_string(cpus[from]) + (to - from > 1 ? "-" + std::to_string(cpus[to - 1]) : "");
    };
    halves.Text = "the server on CPUs " + list(0, serverCount) + ", the clients on CPUs " +
        list(serverCount, cpus.size()) + " (of those the benchmark may use; affinity masks)";
    return halves;
}

int cpusIn(const cpu_set_t& cpus)
{
    return CPU_COUNT(&cpus);
}
