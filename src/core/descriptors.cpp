#include "core/descriptors.h"

#include "core/service_loop_index.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

std::recursive_mutex DescriptorLock;
int SpareDescriptor = -1; // under DescriptorLock
// Each service loop's: it released the spare for an open and has not taken
// it back. SpareLent is the calling thread's loop's
// (core/service_loop_index.h).
bool SpareLentByLoop[MaxServiceLoops];
#define SpareLent (SpareLentByLoop[ServiceLoopIndex])
// While a loop holds what it opened in the spare's place it also holds the
// lock, so that no other loop's socket is refused for the moment of a read
// (with one loop they never meet), until the spare is retaken.
std::unique_lock<std::recursive_mutex> SpareLeaseOfLoop[MaxServiceLoops];

// Gives the spare back to the system; false when it is not held. Under
// DescriptorLock.
bool releaseSpareDescriptor()
{
    if (SpareDescriptor < 0)
        return false;
    close(SpareDescriptor);
    SpareDescriptor = -1;
    SpareLent = true;
    SpareLeaseOfLoop[ServiceLoopIndex] = std::unique_lock<std::recursive_mutex>(DescriptorLock);
    return true;
}

} // namespace

std::unique_lock<std::recursive_mutex> lockDescriptors()
{
    return std::unique_lock<std::recursive_mutex>(DescriptorLock);
}

void setUpDescriptorBudget()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > FD_SETSIZE) {
        limit.rlim_cur = FD_SETSIZE;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    retakeSpareDescriptor();
}

void retakeSpareDescriptor()
{
    const auto lock = lockDescriptors();
    if (SpareDescriptor < 0)
        SpareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (SpareDescriptor >= 0)
        SpareLent = false;
    // What took the spare's place is closed by now, whether or not the
    // spare could be had again.
    if (SpareLeaseOfLoop[ServiceLoopIndex].owns_lock())
        SpareLeaseOfLoop[ServiceLoopIndex].unlock();
}

// Under the lock even when the spare is not needed: a descriptor taken by
// one loop between another's close and its retake of the spare would leave
// the process without a spare.
int openWithSpareDescriptor(const char* path, int flags)
{
    const auto lock = lockDescriptors();
    int fd = open(path, flags);
    if (fd < 0 && errno == EMFILE && releaseSpareDescriptor())
        fd = open(path, flags);
    return fd;
}

DIR* openDirectoryWithSpareDescriptor(const char* path)
{
    const auto lock = lockDescriptors();
    DIR* directory = opendir(path);
    if (directory == nullptr && errno == EMFILE && releaseSpareDescriptor())
        directory = opendir(path);
    return directory;
}

bool spareDescriptorInUse()
{
    return SpareLent;
}
