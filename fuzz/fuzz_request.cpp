// Request parsing and the name, mode and wildcard tests on arbitrary bytes.
// parseRequest is checked against the datagram itself (it must be a faithful
// split of it) and against a plain restatement of the parsing rules; the
// three tests against independent restatements of their rules. The
// normalisation of names with folders must never accept a name that, once
// normalised, holds a "." or ".." component (or one beginning with ".."), an
// empty component or a control byte, and must agree with a restatement.
#include "fuzz_support.h"
#include "tftp/packets.h"
#include "tftp/request_checks.h"
#include "tftp/served_names.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The two flags tell the checks which parts of the datagram can be compared byte for byte.
// ModeTerminated is set only after NameTerminated, since the mode is looked for behind the name's
// zero byte.
struct ReferenceRequest {
    uint16_t Opcode = 0;
    std::string Filename;
    std::string TransferMode;
    bool NameTerminated = false;
    bool ModeTerminated = false;
};

// The two fields treat a missing zero byte differently: an unterminated name is kept, an
// unterminated mode is dropped. So "\0\1abc" gives Filename "abc" with both flags false, and
// "\0\1abc\0oct" gives "abc" with an empty TransferMode.
ReferenceRequest referenceParse(std::string_view d)
{
    ReferenceRequest r;
    // A missing byte counts as zero. The cast keeps bytes from 128 up positive where char is
    // signed; bytes 1 and 2 give 1 * 256 + 2 = 258.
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
    // Collected apart from the result and copied only when the zero byte turns up, so a mode cut
    // short by the end of the datagram leaves TransferMode empty.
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

// A length of 128 passes and 129 does not. Only the first two bytes are tested for dots, so "..x"
// is suspicious while ".x" and "." are not.
bool referenceSuspicious(std::string_view name)
{
    bool suspicious = name.empty() || name.size() > 128;
    if (name.size() >= 2 && name[0] == '.' && name[1] == '.')
        suspicious = true;
    for (const char c : name) {
        // Without the cast a byte such as 0xE9 would be negative where char is signed, and would
        // count as a control byte below 32.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '/' || byte == '\\' || byte < 32)
            suspicious = true;
    }
    return suspicious;
}

// Only A to Z are folded, independent of the locale, and the whole text must then be equal:
// "OcTeT" passes, "octet " with its trailing space does not.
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
    // One row per pattern prefix and one column per name prefix, the empty ones included. All
    // cells but (0, 0) start at 0, so an empty pattern matches only an empty name.
    std::vector<char> match((p + 1) * (n + 1), 0);
    const auto at = [&](size_t i, size_t j) -> char& { return match[i * (n + 1) + j]; };
    at(0, 0) = 1;
    for (size_t i = 1; i <= p; ++i) {
        for (size_t j = 0; j <= n; ++j) {
            const char c = pattern[i - 1];
            // A "*" either stands for nothing (the row above) or takes one more name byte (the
            // cell to the left), which is why j must ascend. For "a*" and "abc", (2, 1) comes from
            // (1, 1), then (2, 2) and (2, 3) each from their left neighbour.
            if (c == '*')
                at(i, j) = at(i - 1, j) || (j > 0 && at(i, j - 1));
            else if (j > 0 && (c == '?' || c == name[j - 1]))
                at(i, j) = at(i - 1, j - 1);
        }
    }
    return at(p, n) != 0;
}

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

// The names with folders, restated: split at every separator, drop the
// empty pieces before the first component, refuse every other bad piece.
std::optional<std::string> referenceNormalise(std::string_view name)
{
    // The length is that of the name as received, before leading separators are dropped: "/" and
    // 128 letters are refused although the result would have fitted.
    if (name.size() > 128)
        return std::nullopt;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 32)
            return std::nullopt;
    }
    // Starting with one piece gives one more piece than there are separators, so a leading,
    // doubled or trailing separator shows up as an empty piece.
    std::vector<std::string> pieces(1);
    for (const char c : name) {
        if (isSeparator(c))
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    size_t first = 0;
    while (first < pieces.size() && pieces[first].empty())
        ++first;
    // Reached by an empty name and by one made of separators alone.
    if (first == pieces.size())
        return std::nullopt;
    std::string out;
    for (size_t i = first; i < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        // Leading empty pieces are already skipped, so an empty one here comes from a doubled or
        // trailing separator: "sub//in.bin" and "sub/" are both refused.
        if (piece.empty() || piece == "." || (piece.size() >= 2 && piece[0] == '.' && piece[1] == '.'))
            return std::nullopt;
        // Both separators come out as "/": "/sub\in.bin" splits into "", "sub" and "in.bin" and
        // becomes "sub/in.bin".
        out += (i == first ? "" : "/") + piece;
    }
    return out;
}

// What an accepted name may never hold after normalisation.
void checkNormalisedSafe(std::string_view received, const std::string& normalised)
{
    const std::string where = "normaliseServedName(" + escapeBytes(received) + ") = " + escapeBytes(normalised);
    FUZZ_CHECK(!normalised.empty() && normalised.front() != '/' && normalised.back() != '/', where);
    FUZZ_CHECK(normalised.find('\\') == std::string::npos, where + " holds a backslash");
    size_t start = 0;
    for (;;) {
        const size_t end = normalised.find('/', start);
        // For the last component end is npos, and npos minus start is still at least the bytes
        // left, so substr runs to the end of the name.
        const std::string component = normalised.substr(start, end - start);
        FUZZ_CHECK(!component.empty(), where + " has an empty component");
        FUZZ_CHECK(component != "." && component.rfind("..", 0) != 0, where + " has the component " + component);
        for (const char c : component)
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 32, where + " holds a control byte");
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

void checkNormalise(std::string_view received)
{
    const std::optional<std::string> got = normaliseServedName(received);
    const std::optional<std::string> expected = referenceNormalise(received);
    FUZZ_CHECK(got == expected,
        "normaliseServedName(" + escapeBytes(received) + ") = " + (got ? escapeBytes(*got) : "refused") +
            ", expected " + (expected ? escapeBytes(*expected) : "refused"));
    if (!got)
        return;
    checkNormalisedSafe(received, *got);
    // An accepted result has no leading separator and only "/" between its components, so a second
    // pass must find nothing to alter.
    FUZZ_CHECK(normaliseServedName(*got) == got, "normalising " + escapeBytes(*got) + " again changes it");
    // Without separators a name is judged as directly in RootDir, except
    // ".", which with folders names the folder itself.
    if (received.find_first_of("/\\") == std::string_view::npos)
        FUZZ_CHECK(*got == received && !isSuspiciousFilename(received) && received != ".",
            "normaliseServedName accepts " + escapeBytes(received) + " unlike the name test");
}

// Bounds the table in referenceMatch to 129 * 129 cells, since its cost grows with the product of
// both lengths.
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
    // Reads the filler in a circle through the shared counter f. An empty filler yields 'x', which
    // is 120, so in the modulo below every "*" then stands for nothing.
    const auto next = [&]() -> char { return filler.empty() ? 'x' : filler[f++ % filler.size()]; };
    for (const char c : pattern) {
        if (c == '*') {
            // The byte that picks the run of 0 to 3 is used up as well. Pattern "a*?" with filler
            // "1b": '1' is 49, a run of 1, which adds 'b'; the "?" wraps round to '1', giving
            // "ab1".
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
    // Asked directly as well, because a pattern full of "*" can build a name beyond
    // ReferenceMatchLimit, which checkMatch skips.
    FUZZ_CHECK(wildcardMatch(pattern, name),
        "wildcardMatch(" + escapeBytes(pattern) + ", " + escapeBytes(name) + ") is false for a name built to match");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exactly-sized heap copy, so that ASan sees any read past the end.
    const std::unique_ptr<char[]> copy(new char[size]);
    // For an empty input data may be null, which memcpy does not allow even with a length of 0.
    if (size != 0)
        std::memcpy(copy.get(), data, size);
    const std::string_view datagram(copy.get(), size);

    const ParsedRequest parsed = parseRequest(datagram);
    const ReferenceRequest expected = referenceParse(datagram);

    const unsigned byte0 = size > 0 ? data[0] : 0;
    const unsigned byte1 = size > 1 ? data[1] : 0;
    FUZZ_CHECK(parsed.Opcode == byte0 * 256 + byte1,
        "opcode " + std::to_string(parsed.Opcode) + " of " + escapeBytes(datagram));
    FUZZ_CHECK(
        parsed.Filename.find('\0') == std::string::npos, "zero byte in the file name of " + escapeBytes(datagram));
    FUZZ_CHECK(
        parsed.TransferMode.find('\0') == std::string::npos, "zero byte in the mode of " + escapeBytes(datagram));
    if (expected.NameTerminated) {
        const std::string nameWithZero = parsed.Filename + '\0';
        FUZZ_CHECK(datagram.substr(2, nameWithZero.size()) == nameWithZero,
            "file name " + escapeBytes(parsed.Filename) + " is not the bytes from 2 of " + escapeBytes(datagram));
    }
    // Only a prefix is required, because a request may carry further bytes, such as options, after
    // the mode's zero byte.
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
    // Unlike the byte comparisons above, these two also cover requests whose name or mode is
    // unterminated.
    FUZZ_CHECK(parsed.Filename == expected.Filename,
        "file name " + escapeBytes(parsed.Filename) + ", expected " + escapeBytes(expected.Filename) + " for " +
            escapeBytes(datagram));
    FUZZ_CHECK(parsed.TransferMode == expected.TransferMode,
        "mode " + escapeBytes(parsed.TransferMode) + ", expected " + escapeBytes(expected.TransferMode) + " for " +
            escapeBytes(datagram));

    // The raw datagram serves as a second name because it can hold zero bytes, which a parsed file
    // name never does.
    for (const std::string_view name : {std::string_view(parsed.Filename), datagram}) {
        FUZZ_CHECK(isSuspiciousFilename(name) == referenceSuspicious(name),
            "isSuspiciousFilename(" + escapeBytes(name) + ") = " + std::to_string(isSuspiciousFilename(name)));
    }
    checkNormalise(parsed.Filename);
    checkNormalise(datagram);
    // The converse of the last check in checkNormalise: together they make both name tests agree
    // on every name without separators, "." excepted.
    if (parsed.Filename.find_first_of("/\\") == std::string::npos && !isSuspiciousFilename(parsed.Filename) &&
        parsed.Filename != ".")
        FUZZ_CHECK(normaliseServedName(parsed.Filename).has_value(),
            "normaliseServedName refuses " + escapeBytes(parsed.Filename) + ", which the name test accepts");
    for (const std::string_view mode : {std::string_view(parsed.TransferMode), std::string_view(parsed.Filename)}) {
        FUZZ_CHECK(isAcceptedTransferMode(mode) == referenceAcceptedMode(mode),
            "isAcceptedTransferMode(" + escapeBytes(mode) + ") = " + std::to_string(isAcceptedTransferMode(mode)));
    }

    // Two splits into pattern and name: the request's own fields, and the raw
    // bytes cut after a length taken from the first byte (zero bytes allowed).
    checkMatch(parsed.Filename, parsed.TransferMode);
    if (size > 0) {
        const std::string_view rest = datagram.substr(1);
        // Clamped, since the first byte may ask for more than is there. With 10 input bytes and a
        // first byte of 3, the pattern is the next 3 bytes and the name, or filler, the last 6.
        const size_t cut = std::min<size_t>(data[0], rest.size());
        checkMatch(rest.substr(0, cut), rest.substr(cut));
        checkConstructedMatch(rest.substr(0, cut), rest.substr(cut));
    }
    return 0;
}
