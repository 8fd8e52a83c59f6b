// Descriptor budget. SDL_net polls every socket with select(), which cannot
// take a descriptor at or above FD_SETSIZE, so the soft open-file limit is
// kept at FD_SETSIZE. One spare descriptor is held back so that when the
// limit is reached it is a new session's socket that fails (the client may
// try again later), never the open of a file that exists.
#pragma once

#include <dirent.h>

// Lowers the soft RLIMIT_NOFILE to FD_SETSIZE when it is higher (never
// raises it) and takes the spare descriptor.
void setUpDescriptorBudget();

// Takes the spare again after it was released; costs nothing otherwise.
void retakeSpareDescriptor();

// open() and opendir() that, when they fail only because the process is out
// of descriptors, retry once with the spare released. The caller calls
// retakeSpareDescriptor() right after closing what it opened.
int openWithSpareDescriptor(const char* path, int flags);
DIR* openDirectoryWithSpareDescriptor(const char* path);

// True while the spare is released: what was opened last took its place and
// must be closed before the spare is retaken, not kept.
bool spareDescriptorInUse();
