#include "core/log.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>
#include <unistd.h>

LogOutput Log;

namespace {

std::mutex LineLock;

} // namespace

bool logEnabled(uint8_t level)
{
    // An unsigned comparison: level 0 always passes.
    return level <= static_cast<uint32_t>(Log.Level);
}

namespace {

void appendHexEscape(std::string& out, uint8_t byte)
{
    static const char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

// Shows byte b as the private-use character U+F000 + b, after the
// terminal's switch to UTF-8. Switching back to the default character set
// would take a UTF-8 terminal out of UTF-8 for every later line, where the
// 9B of a well-formed character such as C4 9B then acts as CSI; so under a
// UTF-8 locale the glyph ends by staying in UTF-8.
void appendVisibleControl(std::string& out, uint8_t byte, bool utf8Locale)
{
    const uint32_t code = 0xF000u + byte;
    out += "\x1b%G";
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
    out += utf8Locale ? "\x1b%G" : "\x1b%@";
}

// The length of the well-formed UTF-8 sequence (RFC 3629) at the start of
// text, whose first byte is 0x80 or above; 0 when there is none: no
// overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8SequenceLength(std::string_view text)
{
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(0);
    size_t length = 0;
    uint8_t low = 0x80; // the range of the second byte
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    }
    return length;
}

// Bytes from 0x80 up: well-formed UTF-8 as it is, but the C1 controls (C2 80
// to C2 9F, which a UTF-8 terminal obeys like raw 80 to 9F) and every byte
// outside such a sequence as \xHH. Returns the bytes consumed.
size_t appendHighBytes(std::string& out, std::string_view text)
{
    const size_t length = utf8SequenceLength(text);
    if (length == 0) {
        appendHexEscape(out, static_cast<uint8_t>(text[0]));
        return 1;
    }
    if (length == 2 && static_cast<uint8_t>(text[0]) == 0xC2 && static_cast<uint8_t>(text[1]) <= 0x9F) {
        appendHexEscape(out, 0xC2);
        appendHexEscape(out, static_cast<uint8_t>(text[1]));
    } else {
        out.append(text.substr(0, length));
    }
    return length;
}

bool isTerminalSwitchByte(uint8_t byte)
{
    return byte == 8 || byte == 12 || byte == 14 || byte == 15 || byte == 27;
}

void writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // nowhere to log to; the server goes on regardless
        done += static_cast<size_t>(written);
    }
}

} // namespace

std::string renderLine(std::string_view text, bool consoleMode, bool utf8Locale)
{
    std::string out;
    out.reserve(text.size() + 1);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<uint8_t>(c);
        if (byte >= 0x80) {
            i += appendHighBytes(out, text.substr(i)) - 1;
        } else if (byte >= 32 && byte != 127) {
            out += c;
        } else if (byte == 9) {
            out += c;
        } else if (consoleMode && byte == 0) {
            out += ' ';
        } else if (consoleMode && isTerminalSwitchByte(byte)) {
            appendVisibleControl(out, byte, utf8Locale);
        } else {
            appendHexEscape(out, byte);
        }
    }
    out += '\n';
    return out;
}

void writeLine(std::string_view text)
{
    const std::string line = renderLine(text, Log.ConsoleMode, Log.Utf8Locale);
    // Held for the whole line: one with escaped client text can exceed what
    // a pipe takes in one write, and the service loops log at once.
    const std::lock_guard<std::mutex> guard(LineLock);
    writeAll(Log.Fd, line);
}

void logMessage(std::string_view text, uint8_t level)
{
    if (logEnabled(level))
        writeLine(text);
}

std::string addressToString(uint32_t host)
{
    // The host is in network byte order: its first byte in memory is the
    // first byte on the wire, whatever this machine's byte order.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&host);
    std::string out;
    for (int i = 0; i < 4; ++i) {
        if (i != 0)
            out += '.';
        out += std::to_string(bytes[i]);
    }
    return out;
}

std::string portToString(uint32_t port)
{
    const auto low = static_cast<uint16_t>(port);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&low);
    return std::to_string(bytes[0] * 256u + bytes[1]);
}

std::string endpointToString(uint32_t host, uint32_t port)
{
    return addressToString(host) + ":" + portToString(port);
}

std::string signedDecimal(int32_t value)
{
    return std::to_string(value);
}

std::string unsignedDecimal(uint32_t value)
{
    return std::to_string(value);
}

std::string durationToString(double seconds)
{
    if (!std::isfinite(seconds))
        return std::isnan(seconds) ? "nan" : (seconds < 0 ? "-inf" : "inf");
    if (std::fabs(seconds) < 0.01)
        return "0.00";
    // Rounds the shortest decimal text that reads back as this double, so
    // 1.235 is seen as written and not as 1.23500000000000009...
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(seconds), std::chars_format::fixed);
    const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
    const size_t point = text.find('.');
    std::string whole(text.substr(0, point));
    std::string fraction = point == std::string_view::npos ? "" : std::string(text.substr(point + 1));
    const std::string rest = fraction.size() > 2 ? fraction.substr(2) : "";
    fraction.resize(2, '0');
    // A remainder of exactly half a hundredth is dropped; only more rounds up.
    const bool roundUp =
        !rest.empty() && (rest[0] > '5' || (rest[0] == '5' && rest.find_first_not_of('0', 1) != std::string::npos));
    std::string digits = whole + fraction;
    if (roundUp) {
        size_t i = digits.size();
        while (i > 0 && digits[i - 1] == '9')
            digits[--i] = '0';
        if (i == 0)
            digits.insert(digits.begin(), '1');
        else
            ++digits[i - 1];
    }
    std::string out = seconds < 0 ? "-" : "";
    out += digits.substr(0, digits.size() - 2);
    out += '.';
    out += digits.substr(digits.size() - 2);
    return out;
}
