#include "tftp/remap_file.h"

#include "core/descriptors.h"
#include "core/log.h"
#include "core/settings.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

struct RemapFileState {
    std::atomic<std::shared_ptr<const RemapRules>> InForce;
    // The status of the file as last read, whether its rules are in force
    // or it was wrong; a file that changes is one that no longer shows it.
    struct stat Read {};
    bool Unreadable = false; // the last look could not read the file
    double CheckedAt = 0.0;  // when the file was last looked at
};

RemapFileState Remap;

struct RemapText {
    std::string Text;
    struct stat Status {};
    std::string Failure; // why it could not be read; empty when it was
};

std::string errorText(int number)
{
    return std::error_code(number, std::generic_category()).message();
}

// The file's bytes and the status of what was read.
RemapText readRemapText(const std::string& path)
{
    RemapText read;
    const auto lock = lockDescriptors();
    // A lease of its own: the file is read and closed here, before any
    // loop's next open.
    SpareLease lease;
    // Non-blocking: a FIFO at the path must not hold the server at its open.
    const int fd = openWithSpareDescriptor(lease, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        read.Failure = errorText(errno);
        return read;
    }
    if (fstat(fd, &read.Status) != 0)
        read.Failure = errorText(errno);
    else if (!S_ISREG(read.Status.st_mode))
        read.Failure = "not a regular file";
    char buffer[8192];
    for (ssize_t count = 1; read.Failure.empty() && count != 0;) {
        count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno != EINTR)
            read.Failure = errorText(errno);
        else if (count > 0)
            read.Text.append(buffer, static_cast<size_t>(count));
    }
    close(fd);
    retakeSpareDescriptor(lease);
    return read;
}

std::string countOfRules(size_t count)
{
    return std::to_string(count) + (count == 1 ? " rule" : " rules");
}

std::string rulesInForceText()
{
    const std::shared_ptr<const RemapRules> rules = remapRulesInForce();
    return "The " + countOfRules(rules != nullptr ? rules->Rules.size() : 0) + " read before stay in force.";
}

bool showsFileRead(const struct stat& status)
{
    const struct stat& read = Remap.Read;
    return status.st_dev == read.st_dev && status.st_ino == read.st_ino && status.st_size == read.st_size &&
        status.st_mtim.tv_sec == read.st_mtim.tv_sec && status.st_mtim.tv_nsec == read.st_mtim.tv_nsec;
}

// The file as it is now, once it has changed; the rules in force stay
// unless it reads and parses.
void readChangedFile(const std::string& path)
{
    const RemapText read = readRemapText(path);
    if (!read.Failure.empty()) {
        if (!Remap.Unreadable)
            logMessage(
                "Error: The remap file " + path + " cannot be read: " + read.Failure + ". " + rulesInForceText(), 0);
        Remap.Unreadable = true;
        return;
    }
    Remap.Unreadable = false;
    Remap.Read = read.Status;
    const ParsedRemapRules parsed = parseRemapRules(read.Text);
    if (!parsed.Rules) {
        logMessage("Error: The remap file " + path + " has changed, but line " + unsignedDecimal(parsed.ErrorLine) +
                " is wrong: " + parsed.Error + ". " + rulesInForceText(),
            0);
        return;
    }
    Remap.InForce.store(parsed.Rules);
    logMessage(
        "The remap file " + path + " has changed: read " + countOfRules(parsed.Rules->Rules.size()) + " from it.", 1);
}

} // namespace

bool loadRemapFile()
{
    Remap.InForce.store(nullptr);
    Remap.Read = {};
    Remap.Unreadable = false;
    Remap.CheckedAt = 0.0;
    const std::string& path = Settings.RemapFile;
    if (path.empty())
        return true;
    const RemapText read = readRemapText(path);
    if (!read.Failure.empty()) {
        logMessage("Fatal error: Failed to read the remap file " + path + ": " + read.Failure, 0);
        return false;
    }
    const ParsedRemapRules parsed = parseRemapRules(read.Text);
    if (!parsed.Rules) {
        logMessage("Fatal error: The remap file " + path + " is wrong at line " + unsignedDecimal(parsed.ErrorLine) +
                ": " + parsed.Error,
            0);
        return false;
    }
    Remap.Read = read.Status;
    Remap.InForce.store(parsed.Rules);
    logMessage("Read " + countOfRules(parsed.Rules->Rules.size()) + " from the remap file " + path + ".", 1);
    return true;
}

void refreshRemapFile(double now)
{
    const std::string& path = Settings.RemapFile;
    if (path.empty() || (now - Remap.CheckedAt < 1.0 && now >= Remap.CheckedAt))
        return;
    Remap.CheckedAt = now;
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        if (!Remap.Unreadable)
            logMessage(
                "Error: The remap file " + path + " cannot be read: " + errorText(errno) + ". " + rulesInForceText(),
                0);
        Remap.Unreadable = true;
        return;
    }
    if (Remap.Unreadable || !showsFileRead(status))
        readChangedFile(path);
}

std::shared_ptr<const RemapRules> remapRulesInForce()
{
    return Remap.InForce.load();
}
