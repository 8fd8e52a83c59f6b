// The CPUs the process may use, for Workers=0: those of its affinity mask
// (systemd's CPUAffinity=, taskset), at most its cgroup's CPU quota rounded
// up (cpu.max of its cgroup v2 and each cgroup above it, as /proc/self/cgroup
// and the cgroup2 mount in /proc/self/mountinfo name them). The parsers are
// pure; usableCpuCount reads the files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// cpu.max ("QUOTA PERIOD" or "max PERIOD"): the quota in whole CPUs, rounded
// up, at least 1; nothing without a quota or for a text it cannot read.
std::optional<int> cpuQuotaLimit(std::string_view cpuMax);

// The cgroup v2 path ("0::/a/b" gives "/a/b") in /proc/self/cgroup's text.
std::optional<std::string> cgroupV2Path(std::string_view procSelfCgroup);

// Where the cgroup2 file system is mounted, in /proc/self/mountinfo's text.
std::optional<std::string> cgroupV2Mount(std::string_view mountInfo);

// At least 1.
int usableCpuCount();
