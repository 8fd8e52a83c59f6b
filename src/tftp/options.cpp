/*
 * Reads the option pairs of a raw request, decides which to grant within the caller's limits, and
 * writes the answer. parseRequestOptions yields plain string pairs, negotiateOptions turns them
 * into a Negotiation, and buildOack and describeOack both render its Granted list. The file size
 * enters only at that last step, so a transfer size can be granted before the size is known. No
 * state is kept between calls.
 */
#include "tftp/options.h"

#include "core/ascii_case.h"
#include "tftp/packets.h"

#include <algorithm>
#include <set>

namespace {

// The text before the zero byte at or after start, and the position after
// that zero byte; nothing when no zero byte follows.
std::optional<std::pair<std::string_view, size_t>> takeString(std::string_view datagram, size_t start)
{
    // start may equal the size, as it does after a string ending on the datagram's last byte; the
    // search below then finds nothing and the caller stops.
    if (start > datagram.size())
        return std::nullopt;
    const size_t end = datagram.find('\0', start);
    if (end == std::string_view::npos)
        return std::nullopt;
    return std::make_pair(datagram.substr(start, end - start), end + 1);
}

std::optional<uint32_t> numberWithin(std::string_view text, ValueRange range)
{
    const auto value = parseOptionNumber(text);
    // The parsed number can be as large as UINT64_MAX, so it is compared in 64 bits and narrowed
    // only once it is known to lie within the range.
    if (!value || *value < static_cast<uint64_t>(range.Low) || *value > static_cast<uint64_t>(range.High))
        return std::nullopt;
    return static_cast<uint32_t>(*value);
}

std::string grantedValue(const GrantedOption& option, uint64_t fileSize)
{
    return std::to_string(option.Kind == OptionKind::TransferSize ? fileSize : option.Value);
}

} // namespace

std::vector<RequestOption> parseRequestOptions(std::string_view datagram)
{
    std::vector<RequestOption> options;
    // Byte 2 follows the opcode, which is not checked here. With the name "a" and the mode
    // "octet", the mode starts at byte 4 and the options at byte 10.
    const auto name = takeString(datagram, 2);
    if (!name)
        return options;
    const auto mode = takeString(datagram, name->second);
    if (!mode)
        return options;
    size_t at = mode->second;
    for (;;) {
        const auto optionName = takeString(datagram, at);
        if (!optionName)
            break;
        const auto value = takeString(datagram, optionName->second);
        if (!value)
            break;
        options.push_back({std::string(optionName->first), std::string(value->first)});
        at = value->second;
    }
    return options;
}

std::optional<uint64_t> parseOptionNumber(std::string_view text)
{
    // UINT64_MAX itself has 20 digits; longer text is refused even when the extra digits are
    // leading zeros.
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    uint64_t value = 0;
    bool overflow = false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since the product itself could wrap. The loop goes on after
        // an overflow so that a later non-digit still makes the text invalid.
        if (value > (UINT64_MAX - digit) / 10)
            overflow = true;
        else
            value = value * 10 + digit;
    }
    return overflow ? UINT64_MAX : value;
}

Negotiation negotiateOptions(const std::vector<RequestOption>& options, const OptionLimits& limits)
{
    Negotiation negotiation;
    std::set<std::string> seen;
    for (const RequestOption& option : options) {
        const std::string name = lowerAscii(option.Name);
        // The name is recorded before its value is checked, so blksize=abc followed by
        // blksize=1024 grants nothing and the block size stays 512.
        if (!seen.insert(name).second)
            continue; // only the first occurrence of a name counts
        if (name == "blksize") {
            if (const auto value = numberWithin(option.Value, BlockSizeRange)) {
                // A size above the limit is lowered, not dropped: 65464 asked against a limit of
                // 1468 is granted as 1468.
                negotiation.BlockSize = std::min(*value, limits.MaxBlockSize);
                negotiation.Granted.push_back({option.Name, OptionKind::BlockSize, negotiation.BlockSize});
            }
        } else if (name == "timeout") {
            // Clients reject any value other than the one they asked for.
            if (const auto value = numberWithin(option.Value, TimeoutRange)) {
                negotiation.Timeout = *value;
                negotiation.Granted.push_back({option.Name, OptionKind::Timeout, *value});
            }
        } else if (name == "tsize") {
            // Any value: curl sends 0, atftp the word "enable".
            if (!limits.Netascii)
                negotiation.Granted.push_back({option.Name, OptionKind::TransferSize, 0});
        } else if (name == "windowsize") {
            if (const auto value = numberWithin(option.Value, WindowSizeRange)) {
                negotiation.WindowSize = std::min(*value, limits.MaxWindowSize);
                negotiation.Granted.push_back({option.Name, OptionKind::WindowSize, negotiation.WindowSize});
            }
        }
    }
    return negotiation;
}

std::string buildOack(const Negotiation& negotiation, uint64_t fileSize)
{
    std::string packet = opcodeBytes(OpcodeOptionAck);
    for (const GrantedOption& option : negotiation.Granted) {
        packet += option.Name;
        // Appended as a char, because a string literal holding just a zero byte would append
        // nothing.
        packet += '\0';
        packet += grantedValue(option, fileSize);
        packet += '\0';
    }
    return packet;
}

std::string describeOack(const Negotiation& negotiation, uint64_t fileSize)
{
    std::string text;
    for (const GrantedOption& option : negotiation.Granted) {
        if (!text.empty())
            text += ' ';
        text += option.Name + "=" + grantedValue(option, fileSize);
    }
    return text;
}
