#include "core/key_sequences.h"

#include <cstdint>
#include <string_view>

namespace {

constexpr uint8_t Esc = 27;
constexpr size_t LongestSequence = 32; // no key sends more; longer is noise

enum class Extent { Complete, Incomplete, Broken };

struct SequenceScan {
    Extent State;
    size_t Length; // bytes of the sequence; for Broken, the bytes to drop
};

bool isParameterByte(uint8_t b)
{
    return b >= 0x30 && b <= 0x3F;
}
bool isIntermediateByte(uint8_t b)
{
    return b >= 0x20 && b <= 0x2F;
}
bool isFinalByte(uint8_t b)
{
    return b >= 0x40 && b <= 0x7E;
}

// Finds where the ESC sequence at the start of bytes ends: CSI (ESC [ params
// intermediates final, and the Linux console's ESC [ [ x), SS3 (ESC O params
// final) or ESC with one other byte (a key pressed with Alt or Meta).
SequenceScan scanSequence(std::string_view bytes)
{
    auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    if (bytes.size() < 2)
        return {Extent::Incomplete, bytes.size()};
    if (at(1) == Esc)
        return {Extent::Complete, 1}; // two ESC presses: the first stands alone
    if (at(1) != '[' && at(1) != 'O')
        return {Extent::Complete, 2};

    size_t i = 2;
    if (at(1) == '[' && i < bytes.size() && at(i) == '[') {
        if (i + 1 == bytes.size())
            return {Extent::Incomplete, bytes.size()};
        if (isFinalByte(at(i + 1)))
            return {Extent::Complete, i + 2};
        return {Extent::Broken, i + 1};
    }
    while (i < bytes.size() && isParameterByte(at(i)))
        ++i;
    if (at(1) == '[')
        while (i < bytes.size() && isIntermediateByte(at(i)))
            ++i;
    if (i == bytes.size()) {
        if (i > LongestSequence)
            return {Extent::Broken, i};
        return {Extent::Incomplete, i};
    }
    if (isFinalByte(at(i)))
        return {Extent::Complete, i + 1};
    // A control byte inside the sequence ends it unfinished; that byte starts anew.
    return {Extent::Broken, i};
}

// Reads "", "n" or "n;m" (decimal numbers); false for anything else.
bool splitParameters(std::string_view text, int numbers[2], int& count)
{
    count = 0;
    if (text.empty())
        return true;
    size_t i = 0;
    while (count < 2) {
        int value = 0;
        size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            value = value * 10 + (text[i++] - '0');
        if (i == start)
            return false;
        numbers[count++] = value;
        if (i == text.size())
            return true;
        if (text[i++] != ';')
            return false;
    }
    return false;
}

bool isModifier(int value)
{
    return value >= 1 && value <= 16;
}

// Keys sent as ESC [ n ~ by xterm, the VT220, rxvt (also with ^ $ @) and the
// Linux console: editing keys 1-8, function keys 11-34.
bool isNumberedKey(int value)
{
    static const int Numbers[] = {
        1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24, 25, 26, 28, 29, 31, 32, 33, 34};
    for (int number : Numbers)
        if (number == value)
            return true;
    return false;
}

// Whether a complete sequence is a key some terminal sends. Cursor and keypad
// keys come in both CSI and SS3 form whatever the description says, since a
// terminal in normal cursor mode sends ESC [ A where terminfo lists ESC O A.
bool isKnownKey(std::string_view sequence, const std::vector<std::string>& describedKeys)
{
    for (const std::string& described : describedKeys)
        if (sequence == described)
            return true;
    if (sequence.size() == 2)
        return sequence[1] != '[' && sequence[1] != 'O';
    if (sequence.size() < 3)
        return false;

    char last = sequence.back();
    std::string_view text = sequence.substr(2, sequence.size() - 3);
    if (sequence[1] == '[' && sequence[2] == '[')
        return sequence.size() == 4 && last >= 'A' && last <= 'E';

    int numbers[2] = {0, 0};
    int count = 0;
    if (!splitParameters(text, numbers, count))
        return false;
    std::string_view cursorKeys = "ABCDEFHPQRSabcd";
    if (sequence[1] == '[') {
        if (last == 'Z')
            return count == 0;
        if (cursorKeys.find(last) != std::string_view::npos)
            return count == 0 || (count == 2 && numbers[0] == 1 && isModifier(numbers[1]));
        if (std::string_view("~^$@").find(last) != std::string_view::npos)
            return count >= 1 && isNumberedKey(numbers[0]) && (count == 1 || isModifier(numbers[1]));
        return false;
    }
    std::string_view keypadKeys = "jklmnopqrstuvwxyMX";
    if (cursorKeys.find(last) == std::string_view::npos && keypadKeys.find(last) == std::string_view::npos)
        return false;
    return count == 0 || (count == 1 && isModifier(numbers[0])) ||
        (count == 2 && numbers[0] == 1 && isModifier(numbers[1]));
}

} // namespace

std::vector<std::string> takeConsoleKeys(
    std::string& pending, bool inputIsIdle, const std::vector<std::string>& describedKeys)
{
    std::vector<std::string> keys;
    std::string_view bytes(pending);
    size_t at = 0;
    while (at < bytes.size()) {
        if (static_cast<uint8_t>(bytes[at]) != Esc) {
            keys.emplace_back(1, bytes[at]);
            ++at;
            continue;
        }
        SequenceScan scan = scanSequence(bytes.substr(at));
        if (scan.State == Extent::Incomplete) {
            if (!inputIsIdle)
                break;
            scan.State = Extent::Complete;
        }
        std::string_view sequence = bytes.substr(at, scan.Length);
        if (scan.State == Extent::Complete && (sequence.size() == 1 || isKnownKey(sequence, describedKeys)))
            keys.emplace_back(sequence);
        at += scan.Length;
    }
    pending.erase(0, at);
    return keys;
}
