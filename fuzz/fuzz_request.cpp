// Request parsing and the name, mode and wildcard tests on arbitrary bytes.
// parseRequest is checked against the datagram itself (it must be a faithful
// split of it) and against a plain restatement of the parsing rules; the
// three tests against independent restatements of their rules.
#include "fuzz_support.h"
#include "tftp/packets.h"
#include "tftp/request_checks.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct ReferenceRequest {
    uint16_t Opcode = 0;
    std::string Filename;
    std::string TransferMode;
    bool NameTerminated = false;
    bool ModeTerminated = false;
};

ReferenceRequest referenceParse(std::string_view d)
{
    ReferenceRequest r;
    const unsigned hi = d.size() > 0 ? static_cast<unsigned char>(d[0]) : 0;
    const unsigned lo = d.size() > 1 ? static_cast<unsigned char>(d[1]) : 0;
    r.Opcode = static_cast<uint16_t>(hi * 256 + lo);
    if (d.size() < 3)
        return r;
    size_t i = 2;
    while (i < d.size() && d[i] != '\0')
        r.Filename += d[i++];
    if (i == d.size())
        return r;
    r.NameTerminated = true;
    std::string mode;
    for (size_t j = i + 1; j < d.size(); ++j) {
        if (d[j] == '\0') {
            r.ModeTerminated = true;
            r.TransferMode = mode;
            break;
        }
        mode += d[j];
    }
    return r;
}

bool referenceSuspicious(std::string_view name)
{
    bool suspicious = name.empty() || name.size() > 128;
    if (name.size() >= 2 && name[0] == '.' && name[1] == '.')
        suspicious = true;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '/' || byte == '\\' || byte < 32)
            suspicious = true;
    }
    return suspicious;
}

bool referenceAcceptedMode(std::string_view mode)
{
    std::string lowered;
    for (const char c : mode)
        lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lowered == "octet" || lowered == "netascii";
}

// match[i][j]: the first i pattern bytes match the first j name bytes.
bool referenceMatch(std::string_view pattern, std::string_view name)
{
    const size_t p = pattern.size();
    const size_t n = name.size();
    std::vector<char> match((p + 1) * (n + 1), 0);
    const auto at = [&](size_t i, size_t j) -> char& { return match[i * (n + 1) + j]; };
    at(0, 0) = 1;
    for (size_t i = 1; i <= p; ++i) {
        for (size_t j = 0; j <= n; ++j) {
            const char c = pattern[i - 1];
            if (c == '*')
                at(i, j) = at(i - 1, j) || (j > 0 && at(i, j - 1));
            else if (j > 0 && (c == '?' || c == name[j - 1]))
                at(i, j) = at(i - 1, j - 1);
        }
    }
    return at(p, n) != 0;
}

constexpr size_t ReferenceMatchLimit = 128;

void checkMatch(std::string_view pattern, std::string_view name)
{
    if (pattern.size() > ReferenceMatchLimit || name.size() > ReferenceMatchLimit)
        return;
    const bool got = wildcardMatch(pattern, name);
    const bool expected = referenceMatch(pattern, name);
    FUZZ_CHECK(got == expected,
        "wildcardMatch(" + escapeBytes(pattern) + ", " + escapeBytes(name) + ") = " + std::to_string(got) +
            ", expected " + std::to_string(expected));
}

// A name the pattern must match: every "*" stands for a few filler bytes,
// every "?" for one.
void checkConstructedMatch(std::string_view pattern, std::string_view filler)
{
    if (pattern.size() > ReferenceMatchLimit)
        return;
    std::string name;
    size_t f = 0;
    const auto next = [&]() -> char { return filler.empty() ? 'x' : filler[f++ % filler.size()]; };
    for (const char c : pattern) {
        if (c == '*') {
            const size_t run = static_cast<unsigned char>(next()) % 4;
            for (size_t k = 0; k < run; ++k)
                name += next();
        } else if (c == '?') {
            name += next();
        } else {
            name += c;
        }
    }
    checkMatch(pattern, name);
    FUZZ_CHECK(wildcardMatch(pattern, name),
        "wildcardMatch(" + escapeBytes(pattern) + ", " + escapeBytes(name) + ") is false for a name built to match");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exactly-sized heap copy, so that ASan sees any read past the end.
    const std::unique_ptr<char[]> copy(new char[size]);
    if (size != 0)
        std::memcpy(copy.get(), data, size);
    const std::string_view datagram(copy.get(), size);

    const ParsedRequest parsed = parseRequest(datagram);
    const ReferenceRequest expected = referenceParse(datagram);

    const unsigned byte0 = size > 0 ? data[0] : 0;
    const unsigned byte1 = size > 1 ? data[1] : 0;
    FUZZ_CHECK(parsed.Opcode == byte0 * 256 + byte1, "opcode " + std::to_string(parsed.Opcode) + " of " + escapeBytes(datagram));
    FUZZ_CHECK(parsed.Filename.find('\0') == std::string::npos, "zero byte in the file name of " + escapeBytes(datagram));
    FUZZ_CHECK(parsed.TransferMode.find('\0') == std::string::npos, "zero byte in the mode of " + escapeBytes(datagram));
    if (expected.NameTerminated) {
        const std::string nameWithZero = parsed.Filename + '\0';
        FUZZ_CHECK(datagram.substr(2, nameWithZero.size()) == nameWithZero,
            "file name " + escapeBytes(parsed.Filename) + " is not the bytes from 2 of " + escapeBytes(datagram));
    }
    if (expected.NameTerminated && expected.ModeTerminated) {
        std::string encoded;
        encoded += static_cast<char>(parsed.Opcode >> 8);
        encoded += static_cast<char>(parsed.Opcode & 255);
        encoded += parsed.Filename;
        encoded += '\0';
        encoded += parsed.TransferMode;
        encoded += '\0';
        FUZZ_CHECK(datagram.substr(0, encoded.size()) == encoded,
            "re-encoded request " + escapeBytes(encoded) + " is not a prefix of " + escapeBytes(datagram));
    }
    FUZZ_CHECK(parsed.Filename == expected.Filename,
        "file name " + escapeBytes(parsed.Filename) + ", expected " + escapeBytes(expected.Filename) + " for " + escapeBytes(datagram));
    FUZZ_CHECK(parsed.TransferMode == expected.TransferMode,
        "mode " + escapeBytes(parsed.TransferMode) + ", expected " + escapeBytes(expected.TransferMode) + " for " +
            escapeBytes(datagram));

    for (const std::string_view name : {std::string_view(parsed.Filename), datagram}) {
        FUZZ_CHECK(isSuspiciousFilename(name) == referenceSuspicious(name),
            "isSuspiciousFilename(" + escapeBytes(name) + ") = " + std::to_string(isSuspiciousFilename(name)));
    }
    for (const std::string_view mode : {std::string_view(parsed.TransferMode), std::string_view(parsed.Filename)}) {
        FUZZ_CHECK(isAcceptedTransferMode(mode) == referenceAcceptedMode(mode),
            "isAcceptedTransferMode(" + escapeBytes(mode) + ") = " + std::to_string(isAcceptedTransferMode(mode)));
    }

    // Two splits into pattern and name: the request's own fields, and the raw
    // bytes cut after a length taken from the first byte (zero bytes allowed).
    checkMatch(parsed.Filename, parsed.TransferMode);
    if (size > 0) {
        const std::string_view rest = datagram.substr(1);
        const size_t cut = std::min<size_t>(data[0], rest.size());
        checkMatch(rest.substr(0, cut), rest.substr(cut));
        checkConstructedMatch(rest.substr(0, cut), rest.substr(cut));
    }
    return 0;
}
