#include "core/descriptors.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

std::recursive_mutex DescriptorLock;
int SpareDescriptor = -1; // under DescriptorLock

// Gives the spare back to the system; false when it is not held. Under
// DescriptorLock.
bool releaseSpareDescriptor(SpareLease& lease)
{
    if (SpareDescriptor < 0)
        return false;
    close(SpareDescriptor);
    SpareDescriptor = -1;
    lease.Lent = true;
    lease.Lock = std::unique_lock<std::recursive_mutex>(DescriptorLock);
    return true;
}

} // namespace

std::unique_lock<std::recursive_mutex> lockDescriptors()
{
    return std::unique_lock<std::recursive_mutex>(DescriptorLock);
}

void setUpDescriptorBudget(SpareLease& lease)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > FD_SETSIZE) {
        limit.rlim_cur = FD_SETSIZE;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    retakeSpareDescriptor(lease);
}

void raiseDescriptorLimit(long wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || wanted <= 0 || static_cast<rlim_t>(wanted) <= limit.rlim_cur)
        return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(wanted)
                                                     : std::min(static_cast<rlim_t>(wanted), limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

long descriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return FD_SETSIZE;
    return static_cast<long>(std::min<rlim_t>(limit.rlim_cur, INT32_MAX));
}

void retakeSpareDescriptor(SpareLease& lease)
{
    const auto lock = lockDescriptors();
    if (SpareDescriptor < 0)
        SpareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (SpareDescriptor >= 0)
        lease.Lent = false;
    // What took the spare's place is closed by now, whether or not the
    // spare could be had again.
    if (lease.Lock.owns_lock())
        lease.Lock.unlock();
}

// Under the lock even when the spare is not needed: a descriptor taken by
// one loop between another's close and its retake of the spare would leave
// the process without a spare.
int openWithSpareDescriptor(SpareLease& lease, const char* path, int flags)
{
    const auto lock = lockDescriptors();
    int fd = open(path, flags);
    if (fd < 0 && errno == EMFILE && releaseSpareDescriptor(lease))
        fd = open(path, flags);
    return fd;
}

DIR* openDirectoryWithSpareDescriptor(SpareLease& lease, const char* path)
{
    const auto lock = lockDescriptors();
    DIR* directory = opendir(path);
    if (directory == nullptr && errno == EMFILE && releaseSpareDescriptor(lease))
        directory = opendir(path);
    return directory;
}

bool spareDescriptorInUse(const SpareLease& lease)
{
    return lease.Lent;
}
