// The key-sequence grammar against a reference written from the grammar's
// own description with regular expressions: for any bytes read at once and
// then found idle, takeConsoleKeys must give exactly the reference's keys.
// Fed the same bytes in arbitrary pieces, it must keep only an unfinished
// ESC sequence pending, never more than a key's longest sequence, and every
// key it gives must be a single byte other than ESC, the lone ESC, or a key
// the reference knows.
//
// Input: one byte choosing which terminal-described keys count (bit 0: an
// xterm-like F1 "ESC O P", bit 1: a made-up "ESC [ 9 9 z"), one byte of
// piece lengths (low and high 4 bits, 1 to 16), then the terminal's bytes.
#include "core/key_sequences.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace {

constexpr size_t LongestSequence = 32;

int number(const std::string& digits)
{
    return digits.empty() ? -1 : std::stoi(digits);
}

bool isModifier(const std::string& digits)
{
    const int value = number(digits);
    return value >= 1 && value <= 16;
}

bool isNumberedKey(const std::string& digits)
{
    static const std::regex numbered("([1-8]|1[1-57-9]|2[013-689]|3[1-4])");
    return std::regex_match(std::to_string(number(digits)), numbered);
}

bool referenceKnows(const std::string& sequence, const std::vector<std::string>& described)
{
    for (const std::string& key : described)
        if (sequence == key)
            return true;
    static const std::regex alt("\x1b[^[O]", std::regex::extended); // ERE: "[" is literal inside brackets
    static const std::regex linuxFunction("\x1b\\[\\[[A-E]", std::regex::extended);
    static const std::regex backTab("\x1b\\[Z", std::regex::extended);
    static const std::regex csiCursor("\x1b\\[(0?0?1;([0-9]{1,3}))?[ABCDEFHPQRSabcd]", std::regex::extended);
    static const std::regex csiNumbered("\x1b\\[([0-9]{1,3})(;([0-9]{1,3}))?[~^$@]", std::regex::extended);
    static const std::regex ss3(
        "\x1bO(([0-9]{1,3})|0?0?1;([0-9]{1,3}))?[ABCDEFHPQRSabcdjklmnopqrstuvwxyMX]", std::regex::extended);
    std::smatch m;
    if (std::regex_match(sequence, alt) || std::regex_match(sequence, linuxFunction) ||
        std::regex_match(sequence, backTab))
        return true;
    if (std::regex_match(sequence, m, csiCursor))
        return !m[1].matched || isModifier(m[2]);
    if (std::regex_match(sequence, m, csiNumbered))
        return isNumberedKey(m[1]) && (!m[2].matched || isModifier(m[3]));
    if (std::regex_match(sequence, m, ss3))
        return !m[1].matched || (m[2].matched ? isModifier(m[2]) : isModifier(m[3]));
    return false;
}

// Where the ESC sequence at the start of rest ends, and whether a final
// byte (or, for ESC and one byte, that byte) finished it. POSIX regular
// expressions match leftmost-longest: the match is the longest prefix that
// the grammar allows.
size_t referenceExtent(const std::string& rest, bool& finished)
{
    static const std::regex csi("\x1b\\[[0-?]*[ -/]*([@-~])?", std::regex::extended);
    static const std::regex ss3("\x1bO[0-?]*([@-~])?", std::regex::extended);
    static const std::regex linuxFunction("\x1b\\[\\[([@-~])?", std::regex::extended);
    finished = true;
    if (rest.size() == 1) {
        finished = false;
        return 1;
    }
    if (rest[1] == '\x1b')
        return 1;
    if (rest[1] != '[' && rest[1] != 'O')
        return 2;
    const bool doubled = rest[1] == '[' && rest.size() >= 3 && rest[2] == '[';
    const std::regex& grammar = doubled ? linuxFunction : rest[1] == '[' ? csi : ss3;
    std::smatch m;
    std::regex_search(rest, m, grammar, std::regex_constants::match_continuous);
    finished = m[1].matched;
    return static_cast<size_t>(m.length(0));
}

std::vector<std::string> referenceKeys(const std::string& bytes, const std::vector<std::string>& described)
{
    std::vector<std::string> keys;
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes[at] != '\x1b') {
            keys.emplace_back(1, bytes[at++]);
            continue;
        }
        bool finished = false;
        const std::string rest = bytes.substr(at);
        const size_t length = referenceExtent(rest, finished);
        const bool openToTheEnd = !finished && at + length == bytes.size();
        const std::string sequence = bytes.substr(at, length);
        // Idle: a sequence open to the end is all there is and is judged as
        // it stands; one cut off inside by an outside byte is dropped.
        if ((finished || openToTheEnd) && (length == 1 || referenceKnows(sequence, described)))
            keys.push_back(sequence);
        at += length;
    }
    return keys;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    std::vector<std::string> described;
    if (data[0] & 1)
        described.push_back("\x1bOP");
    if (data[0] & 2)
        described.push_back("\x1b[99z");
    const size_t pieces[2] = {static_cast<size_t>(data[1] & 15) + 1, static_cast<size_t>(data[1] >> 4) + 1};
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, std::min<size_t>(size - 2, 512));

    std::string whole = bytes;
    const std::vector<std::string> keys = takeConsoleKeys(whole, true, described);
    FUZZ_CHECK(whole.empty(), "idle input left " + escapeBytes(whole) + " pending");
    const std::vector<std::string> expected = referenceKeys(bytes, described);
    std::string got;
    std::string want;
    for (const std::string& key : keys)
        got += escapeBytes(key) + " ";
    for (const std::string& key : expected)
        want += escapeBytes(key) + " ";
    FUZZ_CHECK(keys == expected, "input " + escapeBytes(bytes) + " gave [" + got + "], the reference [" + want + "]");

    std::string pending;
    size_t at = 0;
    for (int turn = 0; at < bytes.size(); turn ^= 1) {
        const size_t length = std::min(pieces[turn], bytes.size() - at);
        pending.append(bytes, at, length);
        at += length;
        for (const std::string& key : takeConsoleKeys(pending, false, described)) {
            const bool single = key.size() == 1;
            FUZZ_CHECK(single || referenceKnows(key, described), "gave the unknown key " + escapeBytes(key));
        }
        FUZZ_CHECK(pending.empty() || (pending[0] == '\x1b' && pending.size() <= LongestSequence + 2),
            "pending holds " + escapeBytes(pending));
    }
    return 0;
}
