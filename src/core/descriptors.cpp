#include "core/descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

int SpareDescriptor = -1;
// Released for an open and not yet taken back.
bool SpareLent = false;

// Gives the spare back to the system; false when it is not held.
bool releaseSpareDescriptor()
{
    if (SpareDescriptor < 0)
        return false;
    close(SpareDescriptor);
    SpareDescriptor = -1;
    SpareLent = true;
    return true;
}

} // namespace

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
    if (SpareDescriptor < 0)
        SpareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (SpareDescriptor >= 0)
        SpareLent = false;
}

int openWithSpareDescriptor(const char* path, int flags)
{
    int fd = open(path, flags);
    if (fd < 0 && errno == EMFILE && releaseSpareDescriptor())
        fd = open(path, flags);
    return fd;
}

DIR* openDirectoryWithSpareDescriptor(const char* path)
{
    DIR* directory = opendir(path);
    if (directory == nullptr && errno == EMFILE && releaseSpareDescriptor())
        directory = opendir(path);
    return directory;
}

bool spareDescriptorInUse()
{
    return SpareLent;
}
