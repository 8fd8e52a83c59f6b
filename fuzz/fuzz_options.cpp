// The option parser and the negotiation on arbitrary bytes. The first two
// input bytes choose the limits (MaxBlockSize, MaxWindowSize) and the mode
// flag; the rest is a read request. parseRequestOptions must be a faithful
// split of the bytes after the mode; negotiateOptions is checked against a
// plain restatement of the rules (first occurrence by name without case,
// ranges, the limits, tsize left out in netascii, request order), and the
// OACK against its byte layout: it names only options the client asked for,
// as the client spelled them.
#include "fuzz_support.h"
#include "tftp/options.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return out;
}

// Position after the mode's zero byte, or npos.
size_t optionsStart(std::string_view d)
{
    if (d.size() < 3)
        return std::string_view::npos;
    const size_t nameEnd = d.find('\0', 2);
    if (nameEnd == std::string_view::npos)
        return nameEnd;
    const size_t modeEnd = d.find('\0', nameEnd + 1);
    return modeEnd == std::string_view::npos ? modeEnd : modeEnd + 1;
}

// Digits only, 1 to 20 of them, and the value, saturated.
bool referenceNumber(std::string_view text, uint64_t& value)
{
    if (text.empty() || text.size() > 20)
        return false;
    long double total = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        total = total * 10 + (c - '0');
    }
    value = total >= 18446744073709551615.0L ? UINT64_MAX : static_cast<uint64_t>(total);
    return true;
}

void checkSplit(std::string_view d, const std::vector<RequestOption>& options)
{
    const size_t start = optionsStart(d);
    if (start == std::string_view::npos) {
        FUZZ_CHECK(options.empty(), "options found without a terminated name and mode");
        return;
    }
    std::string joined;
    for (const RequestOption& o : options) {
        joined += o.Name;
        joined += '\0';
        joined += o.Value;
        joined += '\0';
    }
    const std::string_view rest = d.substr(start);
    FUZZ_CHECK(rest.substr(0, joined.size()) == joined, "the pairs are no split of " + escapeBytes(rest));
    // What is left holds at most one zero byte: a name without its value.
    const std::string_view left = rest.substr(joined.size());
    size_t zeros = 0;
    for (const char c : left)
        zeros += c == '\0';
    FUZZ_CHECK(zeros <= 1, "a complete pair was left out of " + escapeBytes(left));
}

void checkNegotiation(const std::vector<RequestOption>& options, const OptionLimits& limits, const Negotiation& n)
{
    std::vector<GrantedOption> expected;
    uint32_t blockSize = 512;
    uint32_t window = 1;
    uint32_t timeout = 0;
    std::set<std::string> seen;
    for (const RequestOption& o : options) {
        const std::string name = lower(o.Name);
        if (seen.count(name) != 0)
            continue;
        seen.insert(name);
        uint64_t value = 0;
        const bool number = referenceNumber(o.Value, value);
        if (name == "blksize" && number && value >= 8 && value <= 65464) {
            blockSize = value < limits.MaxBlockSize ? static_cast<uint32_t>(value) : limits.MaxBlockSize;
            expected.push_back({o.Name, OptionKind::BlockSize, blockSize});
        } else if (name == "timeout" && number && value >= 1 && value <= 255) {
            timeout = static_cast<uint32_t>(value);
            expected.push_back({o.Name, OptionKind::Timeout, timeout});
        } else if (name == "tsize" && !limits.Netascii) {
            expected.push_back({o.Name, OptionKind::TransferSize, 0});
        } else if (name == "windowsize" && number && value >= 1 && value <= 65535) {
            window = value < limits.MaxWindowSize ? static_cast<uint32_t>(value) : limits.MaxWindowSize;
            expected.push_back({o.Name, OptionKind::WindowSize, window});
        }
    }
    FUZZ_CHECK(n.BlockSize == blockSize,
        "block size " + std::to_string(n.BlockSize) + ", expected " + std::to_string(blockSize));
    FUZZ_CHECK(n.WindowSize == window, "window " + std::to_string(n.WindowSize));
    FUZZ_CHECK(n.Timeout == timeout, "timeout " + std::to_string(n.Timeout));
    FUZZ_CHECK(n.Granted.size() == expected.size(),
        "granted " + std::to_string(n.Granted.size()) + " options, expected " + std::to_string(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        FUZZ_CHECK(n.Granted[i].Name == expected[i].Name && n.Granted[i].Kind == expected[i].Kind &&
                n.Granted[i].Value == expected[i].Value,
            "granted option " + std::to_string(i) + " " + escapeBytes(n.Granted[i].Name));
    }
}

void checkOack(const Negotiation& n, uint64_t fileSize)
{
    const std::string oack = buildOack(n, fileSize);
    FUZZ_CHECK(oack.size() >= 2 && oack[0] == 0 && oack[1] == 6, "OACK without opcode 6");
    std::string expected("\0\6", 2);
    std::string described;
    for (const GrantedOption& g : n.Granted) {
        const std::string value = std::to_string(g.Kind == OptionKind::TransferSize ? fileSize : g.Value);
        expected += g.Name + '\0' + value + '\0';
        described += (described.empty() ? "" : " ") + g.Name + "=" + value;
    }
    FUZZ_CHECK(oack == expected, "OACK " + escapeBytes(oack));
    FUZZ_CHECK(describeOack(n, fileSize) == described, "description " + escapeBytes(describeOack(n, fileSize)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    OptionLimits limits;
    // 8, 264, ... 65288, and 65464 for the byte 255: both ends of the range.
    limits.MaxBlockSize = data[0] == 255 ? 65464 : 8 + static_cast<uint32_t>(data[0]) * 256;
    limits.MaxWindowSize = 1 + (data[1] & 0x7f) * 8;
    limits.Netascii = (data[1] & 0x80) != 0;
    const std::string datagram(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::vector<RequestOption> options = parseRequestOptions(datagram);
    checkSplit(datagram, options);
    const Negotiation n = negotiateOptions(options, limits);
    checkNegotiation(options, limits, n);
    checkOack(n, size * 1000003ull);
    return 0;
}
