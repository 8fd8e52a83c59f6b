// Shared by the fuzz targets: oracle failures, which print what disagreed
// and abort so that libFuzzer keeps the input as a crash, and the targets'
// scratch directories.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

// Bytes as C-like text: printable ASCII as is, everything else as \xHH.
inline std::string escapeBytes(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 32 && byte < 127 && byte != '"' && byte != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out + "\"";
}

[[noreturn]] inline void oracleFailure(const char* file, int line, const char* condition, const std::string& detail)
{
    std::fprintf(stderr, "\nORACLE FAILURE at %s:%d: %s\n%s\n", file, line, condition, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(condition, detail)                                                                                  \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            oracleFailure(__FILE__, __LINE__, #condition, (detail));                                                   \
    } while (0)

// A new directory under $TMPDIR (or /tmp), named with the prefix. A target
// that aborts cannot remove it; scripts/fuzz points TMPDIR at a directory of
// its own and removes that.
inline std::string makeScratchDirectory(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}
