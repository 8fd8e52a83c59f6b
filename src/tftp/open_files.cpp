#include "tftp/open_files.h"

#include "core/descriptors.h"
#include "tftp/service_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <unordered_map>
#include <vector>

#define Entries (CallingServiceLoop->OpenFiles.Entries)
#define FreeEntries (CallingServiceLoop->OpenFiles.FreeEntries)
#define EntryOfPath (CallingServiceLoop->OpenFiles.EntryOfPath)
#define UseClock (CallingServiceLoop->OpenFiles.UseClock)
#define Generations (CallingServiceLoop->OpenFiles.Generations)
#define DescriptorsHeld (CallingServiceLoop->OpenFiles.DescriptorsHeld)
#define Spare (CallingServiceLoop->Spare)

namespace {

void closeDescriptor(OpenFile& file)
{
    if (file.Descriptor < 0)
        return;
    close(file.Descriptor);
    if (file.Kept)
        --DescriptorsHeld;
    else
        retakeSpareDescriptor(Spare);
    file.Descriptor = -1;
    file.Kept = false;
    file.Generation = 0;
}

// Non-blocking and without a controlling terminal: a path that turns into a
// FIFO or a device between its status read and the open must neither hold up
// the loop nor act on the device.
bool openAgain(OpenFile& file)
{
    closeDescriptor(file);
    const int fd = openWithSpareDescriptor(Spare, file.Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        retakeSpareDescriptor(Spare);
        return false;
    }
    const bool throughSpare = spareDescriptorInUse(Spare);
    if (fstat(fd, &file.Opened) != 0 || !S_ISREG(file.Opened.st_mode)) {
        close(fd);
        retakeSpareDescriptor(Spare);
        return false;
    }
    file.Descriptor = fd;
    file.Generation = ++Generations;
    file.Kept = !throughSpare;
    if (file.Kept)
        ++DescriptorsHeld;
    return true;
}

} // namespace

bool sameFileTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool showsSameFile(const struct stat& now, const struct stat& opened)
{
    return now.st_dev == opened.st_dev && now.st_ino == opened.st_ino && now.st_uid == opened.st_uid &&
        now.st_gid == opened.st_gid && now.st_mode == opened.st_mode && sameFileTime(now.st_ctim, opened.st_ctim);
}

OpenFileEntry useOpenFile(const std::string& path)
{
    const auto [found, added] = EntryOfPath.try_emplace(path, NoOpenFile);
    if (added) {
        if (FreeEntries.empty()) {
            found->second = static_cast<OpenFileEntry>(Entries.size());
            Entries.emplace_back();
        } else {
            found->second = FreeEntries.back();
            FreeEntries.pop_back();
        }
        Entries[static_cast<size_t>(found->second)].Path = path;
    }
    ++Entries[static_cast<size_t>(found->second)].Users;
    return found->second;
}

void stopUsingOpenFile(OpenFileEntry entry)
{
    OpenFile& file = Entries[static_cast<size_t>(entry)];
    if (--file.Users != 0)
        return;
    closeDescriptor(file);
    EntryOfPath.erase(file.Path);
    file = OpenFile{};
    FreeEntries.push_back(entry);
}

int descriptorForBlock(OpenFileEntry entry, const struct stat& pathStatus, uint64_t& length)
{
    OpenFile& file = Entries[static_cast<size_t>(entry)];
    file.LastUse = ++UseClock;
    if (!S_ISREG(pathStatus.st_mode)) {
        closeDescriptor(file);
        return -1;
    }
    if (file.Descriptor >= 0 && showsSameFile(pathStatus, file.Opened)) {
        length = static_cast<uint64_t>(pathStatus.st_size);
        return file.Descriptor;
    }
    if (!openAgain(file))
        return -1;
    length = static_cast<uint64_t>(file.Opened.st_size);
    return file.Descriptor;
}

void finishBlockRead(OpenFileEntry entry)
{
    OpenFile& file = Entries[static_cast<size_t>(entry)];
    if (!file.Kept)
        closeDescriptor(file);
}

uint64_t descriptorGeneration(OpenFileEntry entry)
{
    return Entries[static_cast<size_t>(entry)].Generation;
}

int heldDescriptor(OpenFileEntry entry, uint64_t generation)
{
    const OpenFile& file = Entries[static_cast<size_t>(entry)];
    if (generation == 0 || file.Generation != generation || !file.Kept)
        return -1;
    return file.Descriptor;
}

void dropOpenFileDescriptor(OpenFileEntry entry)
{
    closeDescriptor(Entries[static_cast<size_t>(entry)]);
}

bool closeLeastRecentlyUsedFile()
{
    const auto lock = lockDescriptors();
    OpenFile* oldest = nullptr;
    for (OpenFile& file : Entries) {
        if (file.Kept && (oldest == nullptr || file.LastUse < oldest->LastUse))
            oldest = &file;
    }
    if (oldest == nullptr)
        return false;
    closeDescriptor(*oldest);
    return true;
}

size_t openFileEntries()
{
    return EntryOfPath.size();
}

size_t openFileDescriptors()
{
    return DescriptorsHeld;
}
