// Open-file cache: served files stay open across blocks and across sessions,
// one entry per path looked up, shared by every session that serves that
// path (a boot storm of clients fetching one kernel holds one descriptor).
// Each service loop has a cache of its own, so with several loops a
// path is held once per loop that serves it, and out of descriptors a loop
// gives up only its own files.
// The path's status is read before every block anyway; the entry's
// descriptor serves the block only while that status shows the file it was
// opened as: the same device and inode (exact while the descriptor is held,
// since the inode cannot be reused), owner, group, mode and change time (a
// chmod, chown or ACL change moves the change time). Anything else closes
// the descriptor and opens the path again, so every change to the file shows
// on the next block just as if it were opened for each block.
//
// An entry lives while some session uses it and is closed when the last one
// stops. A descriptor that could only be had through the spare of
// core/descriptors is never kept: it is closed right after its block. Below
// the session table; the block transfer serves from it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct ServiceLoop;

// Two of a status's times are the same, to the nanosecond.
bool sameFileTime(const timespec& a, const timespec& b);

// The path's status now still shows the file a status was read of: the same
// device, inode, owner, group, mode and change time, as above.
bool showsSameFile(const struct stat& now, const struct stat& opened);

// A session's use of one path's entry, or NoOpenFile.
using OpenFileEntry = int32_t;
constexpr OpenFileEntry NoOpenFile = -1;

struct OpenFile {
    std::string Path;
    int Descriptor = -1;     // -1: none held
    bool Kept = false;       // Descriptor stays open after the block
    struct stat Opened {};   // the descriptor's status when it was opened
    uint32_t Users = 0;      // sessions using the entry; 0: the entry is free
    uint64_t LastUse = 0;    // UseClock when a block was last read from it
    uint64_t Generation = 0; // of Descriptor; 0: none held
};

// A loop's cache, its own so that the path of a block takes no lock.
struct OpenFileCache {
    std::vector<OpenFile> Entries;
    std::vector<OpenFileEntry> FreeEntries;
    std::unordered_map<std::string, OpenFileEntry> EntryOfPath;
    uint64_t UseClock = 0;
    uint64_t Generations = 0;
    size_t DescriptorsHeld = 0;
};

// Starts one session's use of the path's entry, made without a descriptor
// when the path has none yet.
OpenFileEntry useOpenFile(ServiceLoop& loop, const std::string& path);

// Ends one session's use; the last one closes the entry.
void stopUsingOpenFile(ServiceLoop& loop, OpenFileEntry entry);

// The descriptor to read one block from, for the path whose status
// (following symbolic links) was just read into pathStatus; length gets the
// file's length. The kept descriptor when pathStatus shows the file it
// holds; otherwise the path opened again (the new descriptor's own status
// then gives the length). -1 when the path is not a regular file or cannot
// be opened. Call finishBlockRead(loop, entry) after the read.
int descriptorForBlock(ServiceLoop& loop, OpenFileEntry entry, const struct stat& pathStatus, uint64_t& length);

// Closes a descriptor that was not kept (had through the spare) and takes the
// spare back; nothing for a kept one.
void finishBlockRead(ServiceLoop& loop, OpenFileEntry entry);

// Names the entry's descriptor as descriptorForBlock gave it last: every
// open makes a new generation, never one used before. 0 when it holds none.
uint64_t descriptorGeneration(const ServiceLoop& loop, OpenFileEntry entry);

// The entry's kept descriptor while it is still that generation, so that a
// window reads on from the descriptor its first block chose without a
// status read; -1 once it was closed or opened again (by any session on the
// path), or when it was not kept.
int heldDescriptor(const ServiceLoop& loop, OpenFileEntry entry, uint64_t generation);

// What a session with a window of two or more read ahead for its window:
// the file's bytes from Offset on, as one read returned them, read from the
// descriptor of generation Generation that the path status Status chose.
// End: the read returned fewer bytes than asked, so the file ends there for
// this window.
struct ReadAhead {
    std::vector<uint8_t> Bytes;
    uint64_t Offset = 0;
    size_t Length = 0; // bytes held (Bytes keeps its size)
    bool Held = false;
    bool End = false;
    struct stat Status {};
    uint64_t Generation = 0;
};

// The path no longer names the file held (its status could not be read):
// the descriptor is closed now, not when the last session stops.
void dropOpenFileDescriptor(ServiceLoop& loop, OpenFileEntry entry);

// Closes the descriptor of the least recently used entry that holds one, so
// that a session socket can be opened in its place; its sessions open the
// path again on their next block. False when no entry holds a descriptor.
bool closeLeastRecentlyUsedFile(ServiceLoop& loop);

// Entries in use, and descriptors held (for tests and benchmarks).
size_t openFileEntries(const ServiceLoop& loop);
size_t openFileDescriptors(const ServiceLoop& loop);
