// Request checks: the tests that decide whether a request is served. They
// only answer; the block transfer runs them at fixed points (the mode on the
// service pass, the file name and the existence before every DATA block) and
// answers a failed one with its rejection (rejections.h).
#pragma once

#include "core/descriptors.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

bool isAcceptedTransferMode(std::string_view mode);
bool isNetasciiMode(std::string_view mode);

// True for names that must not be served: empty, longer than 128 bytes,
// holding "/", a backslash or a byte below 32, or beginning with "..".
bool isSuspiciousFilename(std::string_view name);

// "*" matches any run of bytes, "?" one byte, all else itself. Iterative,
// backtracking only to the last "*": time at most pattern times name length.
bool wildcardMatch(std::string_view pattern, std::string_view name);

// The status of the path taken literally ("*" and "?" are ordinary here),
// following symbolic links; nullopt when it cannot be read. Read before every
// open of a file to be served: what is not a regular file is refused from
// this status, without being opened, since opening a device can act on it.
std::optional<struct stat> readPathStatus(const std::string& path);

// True when path names something other than a directory, judged from its
// status (read here, or as readPathStatus gave it); with "*" or "?" in it,
// when some entry of its directory that is no directory matches (the
// directory opened on the loop's lease of the spare).
bool fileExists(SpareLease& spare, const std::string& path);
bool fileExists(SpareLease& spare, const std::string& path, const std::optional<struct stat>& status);
