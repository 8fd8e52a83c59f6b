/*
 * Answers yes-or-no questions about a request's mode, name and file, keeping nothing between
 * calls. A path without "*" or "?" is judged from its stat result alone. Otherwise fileExists
 * splits it at the last slash, and anyEntryMatches runs wildcardMatch over that directory's
 * entries until one fits.
 */
#include "tftp/request_checks.h"

#include "core/ascii_case.h"
#include "core/descriptors.h"

#include <dirent.h>
#include <sys/stat.h>

namespace {

bool anyEntryMatches(SpareLease& spare, const std::string& directoryPath, std::string_view pattern)
{
    // As written these would demand a dot; as "*" they match "README" too. Only the whole pattern
    // counts: "a*.*" still needs its dot.
    if (pattern == "*.*" || pattern == "*.")
        pattern = "*";
    DIR* directory = openDirectoryWithSpareDescriptor(spare, directoryPath.c_str());
    if (directory == nullptr) {
        retakeSpareDescriptor(spare);
        return false;
    }
    bool found = false;
    while (!found) {
        const dirent* entry = readdir(directory);
        if (entry == nullptr)
            break;
        if (entry->d_type == DT_DIR || !wildcardMatch(pattern, entry->d_name))
            continue;
        // Links and entries of unknown type are judged by what they lead to.
        struct stat status {};
        const std::string entryPath = directoryPath + entry->d_name;
        found = entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN
            ? true
            : stat(entryPath.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
    }
    closedir(directory);
    retakeSpareDescriptor(spare);
    return found;
}

} // namespace

bool isAcceptedTransferMode(std::string_view mode)
{
    return equalsIgnoringAsciiCase(mode, "octet") || equalsIgnoringAsciiCase(mode, "netascii");
}

bool isNetasciiMode(std::string_view mode)
{
    return equalsIgnoringAsciiCase(mode, "netascii");
}

bool isSuspiciousFilename(std::string_view name)
{
    if (name.empty() || name.size() > 128 || name.substr(0, 2) == "..")
        return true;
    for (const char c : name) {
        // Where char is signed, bytes from 128 up would be negative without the cast and refused
        // as control bytes.
        if (c == '/' || c == '\\' || static_cast<uint8_t>(c) < 32)
            return true;
    }
    return false;
}

bool wildcardMatch(std::string_view pattern, std::string_view name)
{
    size_t p = 0;
    size_t n = 0;
    size_t starAt = std::string_view::npos; // pattern position after the last "*"
    size_t starName = 0;                    // name position that "*" reaches up to
    while (n < name.size()) {
        // Tested before the literal comparison, or a "*" in the name would use up the pattern's
        // "*" as one plain byte.
        if (p < pattern.size() && pattern[p] == '*') {
            starAt = ++p;
            starName = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (starAt != std::string_view::npos) {
            // The last "*" takes one more byte and the rest is retried: "*ab" on "aab" fails at
            // the second "a", then matches from there.
            p = starAt;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::optional<struct stat> readPathStatus(const std::string& path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return status;
}

bool fileExists(SpareLease& spare, const std::string& path)
{
    return fileExists(spare, path, readPathStatus(path));
}

bool fileExists(SpareLease& spare, const std::string& path, const std::optional<struct stat>& status)
{
    if (path.find_first_of("*?") == std::string::npos)
        return status && !S_ISDIR(status->st_mode);
    const size_t slash = path.rfind('/');
    // The directory part keeps its slash, since entry names are appended directly: "/srv/a*.bin"
    // gives "/srv/" and "a*.bin". Wildcards before the last slash are not expanded.
    const size_t patternStart = slash == std::string::npos ? 0 : slash + 1;
    return anyEntryMatches(spare, path.substr(0, patternStart), std::string_view(path).substr(patternStart));
}
