// Request checks: the tests that decide whether a session is served, and the
// rejection each failed test answers with (one log line, one ERROR packet,
// the session closed). The block transfer runs them at fixed points: the
// kind and the mode on the service pass, the file name, the existence and the
// open before every DATA block.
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

// Each rejects the slot's session when its test fails, and says whether the
// session goes on.
void rejectByKind(int slot);
bool passesModeCheck(int slot);
bool passesNameChecks(int slot, const std::string& path);
void rejectUnopenable(int slot, const std::string& path);
