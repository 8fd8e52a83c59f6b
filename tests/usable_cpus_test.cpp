// The CPUs that Workers=0 counts: the cgroup's quota, and where the cgroup
// and the cgroup2 file system are.
#include "core/usable_cpus.h"

#include <gtest/gtest.h>

#include <sched.h>

namespace {

TEST(UsableCpus, QuotaOfCpuMaxRoundedUp)
{
    // The result is quota divided by period, rounded up: 150000/100000 is 1.5 and gives 2, and
    // 1/100000 still gives 1. The word max, a missing or zero period, a non-number and a negative
    // quota all mean no limit.
    const struct {
        const char* Text;
        std::optional<int> Cpus;
    } cases[] = {
        {"max 100000\n", std::nullopt},
        {"100000 100000\n", 1},
        {"150000 100000\n", 2},
        {"400000 100000", 4},
        {"1 100000\n", 1},
        {"250000 50000\n", 5},
        {"", std::nullopt},
        {"100000\n", std::nullopt},
        {"100000 0\n", std::nullopt},
        {"abc 100000\n", std::nullopt},
        {"-5 100000\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(cpuQuotaLimit(c.Text), c.Cpus);
    }
}

TEST(UsableCpus, CgroupPathAndMount)
{
    // The version 2 entry is the one that starts with 0::, wherever it stands among the lines;
    // version 1 entries alone give no path.
    EXPECT_EQ(cgroupV2Path("0::/system.slice/tuskeld.service\n"), "/system.slice/tuskeld.service");
    EXPECT_EQ(cgroupV2Path("4:memory:/a\n1:cpu:/b\n0::/\n"), "/");
    EXPECT_EQ(cgroupV2Path("4:memory:/a\n"), std::nullopt);
    EXPECT_EQ(cgroupV2Mount("22 1 0:21 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw\n"), "/sys/fs/cgroup");
    // Both lines are cgroup mounts, so the type after the lone dash has to decide, not the order
    // or the path.
    EXPECT_EQ(cgroupV2Mount("25 24 0:22 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
                            "26 24 0:23 / /sys/fs/cgroup/unified rw,nosuid - cgroup2 cgroup2 rw\n"),
        "/sys/fs/cgroup/unified");
    EXPECT_EQ(cgroupV2Mount("25 24 0:22 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"), std::nullopt);
}

TEST(UsableCpus, NeverMoreThanTheAffinityMask)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_GE(usableCpuCount(), 1);
    // The count may be below the mask's, since a quota can lower it further.
    EXPECT_LE(usableCpuCount(), CPU_COUNT(&set));
}

} // namespace
