// Request checks: the tests that decide whether a request is served. They
// only answer; the block transfer runs them at fixed points (the mode on the
// service pass, the file name and the existence before every DATA block) and
// answers a failed one with its rejection (rejections.h).
#pragma once

#include <string>
#include <string_view>

bool isAcceptedTransferMode(std::string_view mode);

// True for names that must not be served: empty, longer than 128 bytes,
// holding "/", a backslash or a byte below 32, or beginning with "..".
bool isSuspiciousFilename(std::string_view name);

// "*" matches any run of bytes, "?" one byte, all else itself. Iterative,
// backtracking only to the last "*": time at most pattern times name length.
bool wildcardMatch(std::string_view pattern, std::string_view name);

// True when path names something other than a directory; with "*" or "?" in
// it, when some entry of its directory that is no directory matches.
bool fileExists(const std::string& path);

