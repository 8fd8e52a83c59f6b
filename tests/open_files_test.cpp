// The open-file cache on real files: which status changes let the kept
// descriptor serve and which open the path again, sharing between sessions,
// closing when the last session stops, eviction by least recent use, and
// never keeping a descriptor that took the spare's place.
#include "core/descriptors.h"
#include "support/server_harness.h"
#include "tftp/open_files.h"
#include "tftp/service_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The one loop whose open-file cache and spare lease these tests drive.
ServiceLoop& testLoop()
{
    // Built on the first call and shared by every test in the process, so whatever one test leaves
    // in the cache is met by the next. The fixture's TearDown therefore checks that it is empty.
    static ServiceLoop loop;
    return loop;
}

// The word struct is needed in the return type, because the function stat hides the type of the
// same name.
struct stat statusOf(const std::string& path)
{
    // Zeroed first, since a failed stat only records a test failure and the function still returns
    // this value.
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status;
}

std::string readAll(int fd, uint64_t length)
{
    std::string out(static_cast<size_t>(length), '\0');
    // pread takes its own offset and leaves the file position alone, so reading here can't disturb
    // a descriptor shared between sessions. A short read shortens the string and an error empties
    // it, and either then fails the caller's comparison.
    const ssize_t got = pread(fd, out.data(), out.size(), 0);
    out.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return out;
}

// The cache opens with O_CLOEXEC; a descriptor it kept is marked by clearing
// the flag, so a later block tells the kept descriptor from a new open.
void markKept(int fd)
{
    ASSERT_EQ(fcntl(fd, F_SETFD, 0), 0);
}

bool isMarkedKept(int fd)
{
    // Zero means open with close-on-exec cleared. A new open still has the flag and a closed
    // number gives -1, so both count as not kept.
    return fcntl(fd, F_GETFD) == 0;
}

bool isOpen(int fd)
{
    // This tells about the number, not the file: ask before anything else is opened, since a new
    // open may reuse a number just closed.
    return fcntl(fd, F_GETFD) != -1;
}

class OpenFilesTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so uses that a test did not reach stopping are still
    // released, one stop for each use.
    void TearDown() override
    {
        for (const OpenFileEntry entry : Used)
            stopUsingOpenFile(testLoop(), entry);
        EXPECT_EQ(openFileEntries(testLoop()), 0u);
        EXPECT_EQ(openFileDescriptors(testLoop()), 0u);
    }

    OpenFileEntry use(const std::string& path)
    {
        Used.push_back(useOpenFile(testLoop(), path));
        return Used.back();
    }

    void stop(OpenFileEntry entry)
    {
        stopUsingOpenFile(testLoop(), entry);
        // Removes a single element, so a path used twice stays listed once after the first stop.
        // The entry must be in Used, as erasing end() is undefined.
        Used.erase(std::find(Used.begin(), Used.end(), entry));
    }

    // One whole block cycle with a fresh status of the path. The number returned is still open
    // only if the cache kept the descriptor after finishBlockRead, so tests that read the content
    // spell out the two calls instead.
    int block(OpenFileEntry entry, const std::string& path, uint64_t& length)
    {
        const int fd = descriptorForBlock(testLoop(), entry, statusOf(path), length);
        finishBlockRead(testLoop(), entry);
        return fd;
    }

    TempDir Root;
    // One element for each use not yet stopped, duplicates included.
    std::vector<OpenFileEntry> Used;
};

TEST_F(OpenFilesTest, StatusChangesDecideBetweenTheKeptDescriptorAndANewOpen)
{
    struct Case {
        const char* Name;
        std::function<void(struct stat&)> Change; // to the status of the second block
        bool Kept;
    };
    // Only a copy of the status is edited and the file itself stays as it is, so a new open can
    // come from the comparison alone. Flipping S_IROTH leaves the file type bits intact, and
    // flipping the lowest bit of the nanoseconds always changes them yet stays in range: 999999999
    // becomes 999999998.
    const std::vector<Case> cases = {
        {"unchanged", [](struct stat&) {}, true},
        {"size only", [](struct stat& s) { s.st_size += 100; }, true},
        {"times of access and modification", [](struct stat& s) { s.st_atim.tv_sec += 5; s.st_mtim.tv_sec += 5; },
            true},
        {"device", [](struct stat& s) { ++s.st_dev; }, false},
        {"inode", [](struct stat& s) { ++s.st_ino; }, false},
        {"owner", [](struct stat& s) { ++s.st_uid; }, false},
        {"group", [](struct stat& s) { ++s.st_gid; }, false},
        {"mode", [](struct stat& s) { s.st_mode ^= S_IROTH; }, false},
        {"change time, seconds", [](struct stat& s) { ++s.st_ctim.tv_sec; }, false},
        {"change time, nanoseconds", [](struct stat& s) { s.st_ctim.tv_nsec ^= 1; }, false},
    };
    const std::string path = Root.write("f.bin", "0123456789");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const OpenFileEntry entry = use(path);
        uint64_t length = 0;
        const int first = descriptorForBlock(testLoop(), entry, statusOf(path), length);
        ASSERT_GE(first, 0);
        EXPECT_EQ(length, 10u);
        markKept(first);
        finishBlockRead(testLoop(), entry);

        struct stat changed = statusOf(path);
        c.Change(changed);
        const int second = descriptorForBlock(testLoop(), entry, changed, length);
        finishBlockRead(testLoop(), entry);
        ASSERT_GE(second, 0);
        EXPECT_EQ(isMarkedKept(second), c.Kept);
        // For "size only" the kept descriptor reports 10 + 100 = 110 from the status passed in,
        // though the file holds 10 bytes.
        EXPECT_EQ(length, c.Kept ? static_cast<uint64_t>(changed.st_size) : 10u)
            << "a new open takes the length from its own descriptor";
        // One in both outcomes: a new open replaces the old descriptor and does not add to it.
        EXPECT_EQ(openFileDescriptors(testLoop()), 1u);
        stop(entry);
    }
}

// Real changes between two blocks, each seen through the path's status.
TEST_F(OpenFilesTest, RealChangesShowOnTheNextBlock)
{
    struct Case {
        const char* Name;
        std::function<void(const std::string&)> Change;
        int64_t Length; // -1: refused
        std::string Content;
    };
    // "old content" has 11 bytes, so truncating gives 3 and appending "+more" gives 16. The file
    // renamed over it also has 11 bytes, so there only the content tells old from new.
    const std::vector<Case> cases = {
        {"renamed over by another file",
            [&](const std::string& path) { ASSERT_EQ(rename(Root.write("other", "new content").c_str(), path.c_str()), 0); },
            11, "new content"},
        {"truncated", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 3), 0); }, 3, "old"},
        {"extended",
            [](const std::string& path) {
                const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                ASSERT_EQ(write(fd, "+more", 5), 5);
                close(fd);
            },
            16, "old content+more"},
        {"replaced by a FIFO",
            [](const std::string& path) {
                // mkfifo fails on a path that exists, so the file has to go first.
                ASSERT_EQ(unlink(path.c_str()), 0);
                ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            },
            -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = Root.write("f.bin", "old content");
        const OpenFileEntry entry = use(path);
        uint64_t length = 0;
        // Fills the cache, so that the change meets a descriptor already held.
        ASSERT_GE(block(entry, path, length), 0);
        c.Change(path);

        const int fd = descriptorForBlock(testLoop(), entry, statusOf(path), length);
        if (c.Length < 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(openFileDescriptors(testLoop()), 0u) << "the old file is not held";
        } else {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(length, static_cast<uint64_t>(c.Length));
            EXPECT_EQ(readAll(fd, length), c.Content);
        }
        // Comes after readAll, because the descriptor is only sure to be usable until the block is
        // finished.
        finishBlockRead(testLoop(), entry);
        stop(entry);
        unlink(path.c_str());
    }
}

TEST_F(OpenFilesTest, SessionsOnOnePathShareOneDescriptorUntilTheLastStops)
{
    const std::string path = Root.write("kernel", "boot");
    const OpenFileEntry first = use(path);
    const OpenFileEntry second = use(path);
    // Never read from, so it adds an entry but no descriptor: below there are two entries and one
    // descriptor.
    const OpenFileEntry other = use(Root.write("initrd", "ramdisk"));
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
    uint64_t length = 0;
    const int fd = block(first, path, length);
    EXPECT_EQ(block(second, path, length), fd);
    EXPECT_EQ(openFileDescriptors(testLoop()), 1u);

    stop(first);
    EXPECT_TRUE(isOpen(fd));
    EXPECT_EQ(openFileEntries(testLoop()), 2u);
    stop(second);
    EXPECT_FALSE(isOpen(fd)) << "an entry no session uses is closed at once";
    EXPECT_EQ(openFileEntries(testLoop()), 1u);
}

TEST_F(OpenFilesTest, DroppedDescriptorIsClosedAndTheNextBlockOpensAgain)
{
    const std::string path = Root.write("f", "abc");
    const OpenFileEntry entry = use(path);
    uint64_t length = 0;
    const int fd = block(entry, path, length);
    // A new open may well get the same number again, so comparing numbers would prove nothing; the
    // cleared flag does.
    markKept(fd);
    dropOpenFileDescriptor(testLoop(), entry);
    EXPECT_EQ(openFileDescriptors(testLoop()), 0u);
    EXPECT_EQ(openFileEntries(testLoop()), 1u);
    const int again = block(entry, path, length);
    ASSERT_GE(again, 0);
    EXPECT_FALSE(isMarkedKept(again));
}

TEST_F(OpenFilesTest, EvictionClosesTheLeastRecentlyUsedFirst)
{
    const std::vector<std::string> paths = {Root.write("a", "a"), Root.write("b", "b"), Root.write("c", "c")};
    std::vector<OpenFileEntry> entries;
    std::vector<int> fds;
    uint64_t length = 0;
    for (const std::string& path : paths) {
        entries.push_back(use(path));
        fds.push_back(block(entries.back(), path, length));
    }
    // Without this read the order of closing would be a, b, c. With it the order is b, c, a, which
    // gives the indices 1, 2, 0 below.
    block(entries[0], paths[0], length); // a is now the most recent
    EXPECT_EQ(openFileDescriptors(testLoop()), 3u);

    for (const size_t expected : {1u, 2u, 0u}) {
        SCOPED_TRACE(expected);
        ASSERT_TRUE(closeLeastRecentlyUsedFile(testLoop()));
        EXPECT_FALSE(isOpen(fds[expected]));
    }
    EXPECT_EQ(openFileDescriptors(testLoop()), 0u);
    EXPECT_FALSE(closeLeastRecentlyUsedFile(testLoop()));
    EXPECT_EQ(openFileEntries(testLoop()), 3u) << "the sessions keep their entries";
    EXPECT_GE(block(entries[1], paths[1], length), 0);
    EXPECT_EQ(openFileDescriptors(testLoop()), 1u);
}

// Out of descriptors, the block is still read through the spare, and the
// descriptor is closed after it so that the spare is held again.
TEST_F(OpenFilesTest, DescriptorThroughTheSpareIsNeverKept)
{
    const std::string path = Root.write("f", "spare");
    const struct stat status = statusOf(path);
    const OpenFileEntry entry = use(path);
    // Has to come before the fillers, while there is still a descriptor free to hold as the spare.
    setUpDescriptorBudget(testLoop().Spare);
    // While no descriptor is free, only plain calls: the sanitizers' own
    // checks need descriptors too.
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    // Saved at once, as later calls may overwrite errno. The results below are likewise only
    // stored, and checked once the fillers are closed.
    const int exhausted = errno;
    uint64_t length = 0;
    const int fd = descriptorForBlock(testLoop(), entry, status, length);
    std::string content(5, '\0');
    // Read before finishBlockRead, which closes a descriptor opened through the spare.
    const ssize_t got = fd >= 0 ? pread(fd, content.data(), content.size(), 0) : -1;
    finishBlockRead(testLoop(), entry);
    const size_t keptThen = openFileDescriptors(testLoop());
    // Probes for a free place. With the spare held again the table is full and this open fails;
    // had the block's descriptor been closed without retaking the spare, it would succeed.
    const int spareTest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int spareTestError = errno;
    for (const int filler : fillers)
        close(filler);
    if (spareTest >= 0)
        close(spareTest);

    // Shows that the loop stopped at the process's own descriptor limit and not for some other
    // error.
    EXPECT_EQ(exhausted, EMFILE);
    ASSERT_GE(fd, 0) << "the block could not be read through the spare";
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(got, 5);
    EXPECT_EQ(content, "spare");
    EXPECT_EQ(keptThen, 0u);
    EXPECT_EQ(spareTest, -1) << "the spare was not taken back";
    EXPECT_EQ(spareTestError, EMFILE);
    EXPECT_GE(block(entry, path, length), 0);
    EXPECT_EQ(openFileDescriptors(testLoop()), 1u) << "with descriptors free again, it is kept";
}

} // namespace
