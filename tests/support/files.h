// Test and benchmark support: whole files read and written in one call, and
// reproducible file contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The file's bytes; empty text when it cannot be read.
std::string readWholeFile(const std::string& path);
// Replaces the file with the bytes; false when that did not fully succeed.
bool writeWholeFile(const std::string& path, const std::string& bytes);
// Pseudo-random bytes, the same for the same count and seed on every run;
// fast enough for hundreds of MiB.
std::string randomBytes(size_t count, uint64_t seed);
