/*
 * Shares one open descriptor among the users of a path and opens the file again when the path's
 * status no longer matches what was opened. useOpenFile and stopUsingOpenFile bracket the use of
 * an entry; in between, descriptorForBlock gives the descriptor for a read and finishBlockRead
 * ends it. Descriptors opened normally are kept and counted, while one opened through the spare is
 * closed after the read so that the spare can be taken again.
 */
#include "tftp/open_files.h"

#include "core/descriptors.h"
#include "tftp/service_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <unordered_map>
#include <vector>

namespace {

void closeDescriptor(ServiceLoop& loop, OpenFile& file)
{
    if (file.Descriptor < 0)
        return;
    close(file.Descriptor);
    // Kept decides which account the descriptor came from, so it is read before it is reset.
    // Generation 0 then makes heldDescriptor refuse the entry.
    if (file.Kept)
        --loop.OpenFiles.DescriptorsHeld;
    else
        retakeSpareDescriptor(loop.Spare);
    file.Descriptor = -1;
    file.Kept = false;
    file.Generation = 0;
}

// Non-blocking and without a controlling terminal: a path that turns into a
// FIFO or a device between its status read and the open must neither hold up
// the loop nor act on the device.
bool openAgain(ServiceLoop& loop, OpenFile& file)
{
    closeDescriptor(loop, file);
    const int fd = openWithSpareDescriptor(loop.Spare, file.Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        retakeSpareDescriptor(loop.Spare);
        return false;
    }
    const bool throughSpare = spareDescriptorInUse(loop.Spare);
    // The status comes from the descriptor, not the path, so it describes the file really opened
    // even if the path has been replaced meanwhile.
    if (fstat(fd, &file.Opened) != 0 || !S_ISREG(file.Opened.st_mode)) {
        close(fd);
        retakeSpareDescriptor(loop.Spare);
        return false;
    }
    file.Descriptor = fd;
    file.Generation = ++loop.OpenFiles.Generations;
    file.Kept = !throughSpare;
    if (file.Kept)
        ++loop.OpenFiles.DescriptorsHeld;
    return true;
}

} // namespace

bool sameFileTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Size and modification time need no comparison, since a write that changes them also moves the
// change time. A file renamed over the path shows another inode.
bool showsSameFile(const struct stat& now, const struct stat& opened)
{
    return now.st_dev == opened.st_dev && now.st_ino == opened.st_ino && now.st_uid == opened.st_uid &&
        now.st_gid == opened.st_gid && now.st_mode == opened.st_mode && sameFileTime(now.st_ctim, opened.st_ctim);
}

OpenFileEntry useOpenFile(ServiceLoop& loop, const std::string& path)
{
    // NoOpenFile only holds the place until an index is chosen below. Indexes are reused, so an
    // entry must not be used after its last stopUsingOpenFile.
    const auto [found, added] = loop.OpenFiles.EntryOfPath.try_emplace(path, NoOpenFile);
    if (added) {
        if (loop.OpenFiles.FreeEntries.empty()) {
            found->second = static_cast<OpenFileEntry>(loop.OpenFiles.Entries.size());
            loop.OpenFiles.Entries.emplace_back();
        } else {
            found->second = loop.OpenFiles.FreeEntries.back();
            loop.OpenFiles.FreeEntries.pop_back();
        }
        loop.OpenFiles.Entries[static_cast<size_t>(found->second)].Path = path;
    }
    ++loop.OpenFiles.Entries[static_cast<size_t>(found->second)].Users;
    return found->second;
}

void stopUsingOpenFile(ServiceLoop& loop, OpenFileEntry entry)
{
    OpenFile& file = loop.OpenFiles.Entries[static_cast<size_t>(entry)];
    if (--file.Users != 0)
        return;
    // The order matters: resetting the entry first would lose the descriptor without closing it,
    // and the path needed to erase the map's key.
    closeDescriptor(loop, file);
    loop.OpenFiles.EntryOfPath.erase(file.Path);
    file = OpenFile{};
    loop.OpenFiles.FreeEntries.push_back(entry);
}

int descriptorForBlock(ServiceLoop& loop, OpenFileEntry entry, const struct stat& pathStatus, uint64_t& length)
{
    OpenFile& file = loop.OpenFiles.Entries[static_cast<size_t>(entry)];
    file.LastUse = ++loop.OpenFiles.UseClock;
    if (!S_ISREG(pathStatus.st_mode)) {
        closeDescriptor(loop, file);
        return -1;
    }
    if (file.Descriptor >= 0 && showsSameFile(pathStatus, file.Opened)) {
        length = static_cast<uint64_t>(pathStatus.st_size);
        return file.Descriptor;
    }
    if (!openAgain(loop, file))
        return -1;
    // After a new open the length comes from the opened file, as pathStatus may describe an
    // earlier one. On -1, length is left untouched.
    length = static_cast<uint64_t>(file.Opened.st_size);
    return file.Descriptor;
}

void finishBlockRead(ServiceLoop& loop, OpenFileEntry entry)
{
    OpenFile& file = loop.OpenFiles.Entries[static_cast<size_t>(entry)];
    if (!file.Kept)
        closeDescriptor(loop, file);
}

uint64_t descriptorGeneration(const ServiceLoop& loop, OpenFileEntry entry)
{
    return loop.OpenFiles.Entries[static_cast<size_t>(entry)].Generation;
}

int heldDescriptor(const ServiceLoop& loop, OpenFileEntry entry, uint64_t generation)
{
    const OpenFile& file = loop.OpenFiles.Entries[static_cast<size_t>(entry)];
    // A caller that noted generation 7 gets -1 once the file has been opened again as 8, rather
    // than a descriptor of perhaps another file.
    if (generation == 0 || file.Generation != generation || !file.Kept)
        return -1;
    return file.Descriptor;
}

void dropOpenFileDescriptor(ServiceLoop& loop, OpenFileEntry entry)
{
    closeDescriptor(loop, loop.OpenFiles.Entries[static_cast<size_t>(entry)]);
}

bool closeLeastRecentlyUsedFile(ServiceLoop& loop)
{
    const auto lock = lockDescriptors();
    OpenFile* oldest = nullptr;
    for (OpenFile& file : loop.OpenFiles.Entries) {
        // LastUse counts calls of descriptorForBlock, not time: of 12, 5 and 9 the file with 5 is
        // closed. Its entry and users stay, and its next block opens it again.
        if (file.Kept && (oldest == nullptr || file.LastUse < oldest->LastUse))
            oldest = &file;
    }
    if (oldest == nullptr)
        return false;
    closeDescriptor(loop, *oldest);
    return true;
}

size_t openFileEntries(const ServiceLoop& loop)
{
    // Counts the paths in use; Entries would include the freed ones awaiting reuse.
    return loop.OpenFiles.EntryOfPath.size();
}

size_t openFileDescriptors(const ServiceLoop& loop)
{
    return loop.OpenFiles.DescriptorsHeld;
}
