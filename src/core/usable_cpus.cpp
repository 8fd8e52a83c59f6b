/*
 * Starts from the affinity count and lowers it to the smallest CPU quota met on the walk from the
 * process's cgroup up to the mount point. File texts are cut by lines and fields into views that
 * point into the caller's text, so that text must outlive them. A file that cannot be read gives
 * empty text, from which the parsers return nothing, so it sets no limit.
 */
#include "core/usable_cpus.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <vector>

namespace {

std::optional<uint64_t> decimal(std::string_view text)
{
    uint64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit without an error, so the end test is what refuses
    // "12x"; empty text fails by its error code.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::vector<std::string_view> fields(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < line.size()) {
        const size_t start = line.find_first_not_of(" \t\n", at);
        if (start == std::string_view::npos)
            break;
        const size_t end = std::min(line.find_first_of(" \t\n", start), line.size());
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

std::vector<std::string_view> lines(std::string_view text)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        out.push_back(text.substr(0, end));
        // A last line without a newline has end equal to the size; the min keeps remove_prefix
        // within the text.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return out;
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

int affinityCpuCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

} // namespace

std::optional<int> cpuQuotaLimit(std::string_view cpuMax)
{
    const std::vector<std::string_view> parts = fields(cpuMax);
    if (parts.size() != 2 || parts[0] == "max")
        return std::nullopt;
    const std::optional<uint64_t> quota = decimal(parts[0]);
    const std::optional<uint64_t> period = decimal(parts[1]);
    if (!quota || !period || *period == 0 || *quota > (1ull << 40))
        return std::nullopt;
    // "150000 100000" gives 249999 / 100000 = 2 CPUs; a quota of 0 gives 0, which the clamp raises
    // to 1.
    const uint64_t cpus = (*quota + *period - 1) / *period;
    return static_cast<int>(std::clamp<uint64_t>(cpus, 1, 1u << 20));
}

std::optional<std::string> cgroupV2Path(std::string_view procSelfCgroup)
{
    for (std::string_view line : lines(procSelfCgroup)) {
        if (line.substr(0, 3) == "0::")
            return std::string(line.substr(3));
    }
    return std::nullopt;
}

// A mountinfo line: ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS... - FSTYPE SOURCE SUPER
std::optional<std::string> cgroupV2Mount(std::string_view mountInfo)
{
    for (std::string_view line : lines(mountInfo)) {
        const std::vector<std::string_view> parts = fields(line);
        // The number of optional fields before "-" varies, so the type is found from the
        // separator, while the mount point is always the fifth field.
        const auto separator = std::find(parts.begin(), parts.end(), "-");
        if (parts.size() < 5 || separator == parts.end() || separator + 1 == parts.end())
            continue;
        if (*(separator + 1) == "cgroup2")
            return std::string(parts[4]);
    }
    return std::nullopt;
}

int usableCpuCount()
{
    int cpus = affinityCpuCount();
    const std::optional<std::string> mount = cgroupV2Mount(readFile("/proc/self/mountinfo"));
    std::optional<std::string> path = cgroupV2Path(readFile("/proc/self/cgroup"));
    if (!mount || !path)
        return cpus;
    // The quota of every cgroup on the way to the root bounds this one.
    for (;;) {
        // "/a/b" is read first, then "/a", then the empty path, which is the mount point itself
        // and ends the loop. A level without a quota leaves cpus as it is.
        if (const std::optional<int> quota = cpuQuotaLimit(readFile(*mount + *path + "/cpu.max")))
            cpus = std::min(cpus, *quota);
        const size_t slash = path->find_last_of('/');
        if (slash == std::string::npos || path->empty() || *path == "/")
            break;
        path->resize(slash);
    }
    return cpus;
}
