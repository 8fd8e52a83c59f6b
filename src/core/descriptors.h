// Descriptor budget. SDL_net polls every socket with select(), which cannot
// take a descriptor at or above FD_SETSIZE, so the soft open-file limit is
// kept at FD_SETSIZE; the system's layer waits with poll or epoll, and the limit is
// then raised to what MaxConn needs, as far as the hard limit allows. One
// spare descriptor is held back so that when the limit is reached it is a
// new session's socket that fails (the client may try again later), never
// the open of a file that exists.
//
// The spare and the descriptor table are the process's, whichever service
// loop runs: the descriptor lock is held around every call that can take a
// descriptor or set SDL_net's one error text (a socket's open, its adding to
// a socket set, the spare's release and retake, an open through the spare)
// and around the read of that text which follows. A loop that opened a file
// in the released spare's place holds the lock until it retakes the spare.
#pragma once

#include <dirent.h>

#include <mutex>

// Recursive: an open through the spare retakes it under the same lock.
std::unique_lock<std::recursive_mutex> lockDescriptors();

// One service loop's part in the spare: Lent while it released the spare for
// an open and has not taken it back, and then also Lock, the descriptor lock
// held until the retake, so that no other loop's socket is refused for the
// moment of a read (with one loop they never meet).
struct SpareLease {
    bool Lent = false;
    std::unique_lock<std::recursive_mutex> Lock;
};

// Lowers the soft RLIMIT_NOFILE to FD_SETSIZE when it is higher (never
// raises it) and takes the spare descriptor.
void setUpDescriptorBudget(SpareLease& lease);

// Raises the soft RLIMIT_NOFILE to wanted, or to the hard limit when that is
// lower; never lowers it.
void raiseDescriptorLimit(long wanted);

// The soft RLIMIT_NOFILE now, at most INT32_MAX (FD_SETSIZE when it cannot
// be read).
long descriptorLimit();

// Takes the spare again after the lease released it; costs nothing otherwise.
void retakeSpareDescriptor(SpareLease& lease);

// open() and opendir() that, when they fail only because the process is out
// of descriptors, retry once with the spare released on the lease. The
// caller calls retakeSpareDescriptor right after closing what it opened.
int openWithSpareDescriptor(SpareLease& lease, const char* path, int flags);
DIR* openDirectoryWithSpareDescriptor(SpareLease& lease, const char* path);

// True while what the lease's loop opened last took the released spare's
// place: it must be closed before the spare is retaken, not kept.
bool spareDescriptorInUse(const SpareLease& lease);
