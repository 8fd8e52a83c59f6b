// Option negotiation as pure functions: the pairs found after the mode, the
// option numbers, what is granted at the edges of each range, and the OACK
// bytes and log text built from it.
#include "tftp/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Brackets and the equals sign make empty parts and borders visible, so one string comparison
// checks number, order and content: an empty name gives "[=5]", an empty value "[tsize=]".
std::string pairsOf(const std::vector<RequestOption>& options)
{
    std::string out;
    for (const RequestOption& o : options)
        out += "[" + o.Name + "=" + o.Value + "]";
    return out;
}

TEST(ParseRequestOptions, FindsThePairsAfterTheMode)
{
    struct Case {
        const char* Name;
        std::string Datagram;
        std::string Pairs;
    };
    // The literals are split before digits because an octal escape takes up to three: "\01468"
    // would be the byte \014 and then "68". The s suffix keeps the zero bytes. A pair counts only
    // when name and value both end in a zero; an unfinished one is left out, and the complete
    // pairs before it stay.
    const std::vector<Case> cases = {
        {"no options", "\0\1a\0octet\0"s, ""},
        {"one pair", "\0\1a\0octet\0blksize\0" "1468\0"s, "[blksize=1468]"},
        {"pairs in order", "\0\1a\0octet\0tsize\0" "0\0blksize\0" "1468\0windowsize\0" "4\0"s,
            "[tsize=0][blksize=1468][windowsize=4]"},
        {"empty value", "\0\1a\0octet\0tsize\0\0"s, "[tsize=]"},
        {"empty name", "\0\1a\0octet\0\0" "5\0"s, "[=5]"},
        {"trailing name without value", "\0\1a\0octet\0blksize\0" "512\0tsize\0"s, "[blksize=512]"},
        {"trailing value without zero", "\0\1a\0octet\0blksize\0" "512"s, ""},
        {"trailing name without zero", "\0\1a\0octet\0blksize"s, ""},
        {"mode without zero", "\0\1a\0octet"s, ""},
        {"name without zero", "\0\1a"s, ""},
        {"two bytes", "\0\1"s, ""},
        {"empty", ""s, ""},
        {"bytes kept", "\0\1a\0octet\0BlkSize\0\x80\xff\0"s, "[BlkSize=\x80\xff]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(pairsOf(parseRequestOptions(c.Datagram)), c.Pairs);
    }
}

TEST(ParseRequestOptions, EveryTruncationStaysWithinTheDatagram)
{
    // 38 bytes: opcode 2, name 9, mode 6, "blksize" 8, "1468" 5, "tsize" 6 and "0" 2, each text
    // with its zero.
    const std::string full = "\0\1file.bin\0octet\0blksize\0" "1468\0tsize\0" "0\0"s;
    for (size_t length = 0; length <= full.size(); ++length) {
        SCOPED_TRACE(length);
        // A copy of exactly that length: the sanitizer build sees a read past it.
        const std::string cut = full.substr(0, length);
        const auto options = parseRequestOptions(cut);
        // The second pair takes the last 6 + 2 = 8 bytes and is complete only at 38. From 38 - 8 =
        // 30 on the first pair is complete, and below 30 there is none.
        const size_t expected = length >= full.size() ? 2 : (length >= full.size() - 8 ? 1 : 0);
        EXPECT_EQ(options.size(), expected);
    }
}

TEST(ParseOptionNumber, DigitsOnlyAndNoWrapping)
{
    struct Case {
        std::string Text;
        std::optional<uint64_t> Value;
    };
    // One to 20 digits are accepted, 20 being the width of UINT64_MAX, and a value too large for
    // 64 bits becomes UINT64_MAX. The limit counts digits and not the value, so 1 written with 20
    // digits is read and with 21 it is refused. Signs, spaces and letters refuse the whole text,
    // not just the part after the digits.
    const std::vector<Case> cases = {
        {"0", 0},
        {"8", 8},
        {"0008", 8},
        {"65464", 65464},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", UINT64_MAX}, // past 64 bits: no wrap to 0
        {"99999999999999999999", UINT64_MAX},
        {"00000000000000000001", 1},
        {"000000000000000000001", std::nullopt}, // 21 digits
        {"", std::nullopt},
        {"+8", std::nullopt},
        {"-8", std::nullopt},
        {" 8", std::nullopt},
        {"8 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"enable", std::nullopt},
        {"\xd9\xa1", std::nullopt}, // a non-ASCII digit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(parseOptionNumber(c.Text), c.Value);
    }
}

// What goes into one negotiation and what must come out. An option that is not granted leaves its
// value at the default: block size 512, window 1, timeout 0. A refused case therefore expects the
// defaults as well as an empty Oack.
struct NegotiationCase {
    const char* Name;
    std::vector<RequestOption> Options;
    OptionLimits Limits;
    std::string Oack; // after the opcode; empty: no OACK
    uint32_t BlockSize;
    uint32_t WindowSize;
    uint32_t Timeout;
};

// GoogleTest finds this by its name and argument type and uses it to show the parameter of a
// failed case; otherwise it would print the struct's raw bytes.
void PrintTo(const NegotiationCase& c, std::ostream* out)
{
    *out << c.Name;
}

// Adds nothing to the base; it gives the instantiations below a common name, so all tables run
// through the same test body.
class Negotiate : public testing::TestWithParam<NegotiationCase> {};

// Cut to 32 bits it would become 705032704, which the tsize cases would show.
constexpr uint64_t FileSize = 5000000000; // beyond 32 bits

TEST_P(Negotiate, GrantsAtTheEdges)
{
    const NegotiationCase& c = GetParam();
    const Negotiation n = negotiateOptions(c.Options, c.Limits);
    EXPECT_EQ(n.BlockSize, c.BlockSize);
    EXPECT_EQ(n.WindowSize, c.WindowSize);
    EXPECT_EQ(n.Timeout, c.Timeout);
    // Nothing granted is checked on the list, not on the packet, because buildOack returns the two
    // opcode bytes even then.
    if (c.Oack.empty())
        EXPECT_TRUE(n.Granted.empty());
    else
        EXPECT_EQ(buildOack(n, FileSize), "\0\6"s + c.Oack);
}

// In order: the largest block size, the largest window, and whether the transfer is netascii. Wide
// lifts the first two so that the limits of the options themselves can be reached.
const OptionLimits Defaults{1468, 16, false};
const OptionLimits Wide{65464, 1024, false};
const OptionLimits Netascii{1468, 16, true};

// From 8 to 65464 the option is granted, lowered to the server's maximum if need be: 1469 gives
// 1468. Outside that range it is left out, not lowered, so 65465 falls back to 512. The huge value
// is 2 to the power of 64 plus 8: a parser that wrapped would take it for a valid 8.
INSTANTIATE_TEST_SUITE_P(BlockSize, Negotiate, testing::Values(
    NegotiationCase{"blksize7", {{"blksize", "7"}}, Defaults, "", 512, 1, 0},
    NegotiationCase{"blksize8", {{"blksize", "8"}}, Defaults, "blksize\0" "8\0"s, 8, 1, 0},
    NegotiationCase{"blksize512", {{"blksize", "512"}}, Defaults, "blksize\0" "512\0"s, 512, 1, 0},
    NegotiationCase{"blksizeMax", {{"blksize", "1468"}}, Defaults, "blksize\0" "1468\0"s, 1468, 1, 0},
    NegotiationCase{"blksizeAboveMax", {{"blksize", "1469"}}, Defaults, "blksize\0" "1468\0"s, 1468, 1, 0},
    NegotiationCase{"blksize65464", {{"blksize", "65464"}}, Defaults, "blksize\0" "1468\0"s, 1468, 1, 0},
    NegotiationCase{"blksize65464Wide", {{"blksize", "65464"}}, Wide, "blksize\0" "65464\0"s, 65464, 1, 0},
    NegotiationCase{"blksize65465", {{"blksize", "65465"}}, Wide, "", 512, 1, 0},
    NegotiationCase{"blksizeHuge", {{"blksize", "18446744073709551624"}}, Wide, "", 512, 1, 0},
    NegotiationCase{"blksizeWord", {{"blksize", "big"}}, Defaults, "", 512, 1, 0},
    NegotiationCase{"blksizeSigned", {{"blksize", "+1024"}}, Defaults, "", 512, 1, 0},
    NegotiationCase{"blksizeSpace", {{"blksize", "1024 "}}, Defaults, "", 512, 1, 0},
    NegotiationCase{"blksizeEmpty", {{"blksize", ""}}, Defaults, "", 512, 1, 0},
    NegotiationCase{"blksizeLeadingZeros", {{"blksize", "01024"}}, Defaults, "blksize\0" "1024\0"s, 1024, 1, 0},
    NegotiationCase{"blksizeMax8", {{"blksize", "1468"}}, OptionLimits{8, 16, false}, "blksize\0" "8\0"s, 8, 1, 0}));

// A timeout is granted exactly as asked or not at all: 1 to 255 come back unchanged, while 0 and
// 256 are left out and not moved to the nearest edge.
INSTANTIATE_TEST_SUITE_P(Timeout, Negotiate, testing::Values(
    NegotiationCase{"timeout0", {{"timeout", "0"}}, Defaults, "", 512, 1, 0},
    NegotiationCase{"timeout1", {{"timeout", "1"}}, Defaults, "timeout\0" "1\0"s, 512, 1, 1},
    NegotiationCase{"timeout255", {{"timeout", "255"}}, Defaults, "timeout\0" "255\0"s, 512, 1, 255},
    NegotiationCase{"timeout256", {{"timeout", "256"}}, Defaults, "", 512, 1, 0},
    NegotiationCase{"timeoutWord", {{"timeout", "five"}}, Defaults, "", 512, 1, 0}));

// 1 to 65535 are granted, lowered to the server's maximum: 17 gives 16, and 65535 gives 1024 under
// Wide. 0 and 65536 are left out. A granted window of 1 is still answered, though it equals the
// default.
INSTANTIATE_TEST_SUITE_P(WindowSize, Negotiate, testing::Values(
    NegotiationCase{"windowsize0", {{"windowsize", "0"}}, Defaults, "", 512, 1, 0},
    NegotiationCase{"windowsize1", {{"windowsize", "1"}}, Defaults, "windowsize\0" "1\0"s, 512, 1, 0},
    NegotiationCase{"windowsizeMax", {{"windowsize", "16"}}, Defaults, "windowsize\0" "16\0"s, 512, 16, 0},
    NegotiationCase{"windowsizeAboveMax", {{"windowsize", "17"}}, Defaults, "windowsize\0" "16\0"s, 512, 16, 0},
    NegotiationCase{"windowsize65535", {{"windowsize", "65535"}}, Wide, "windowsize\0" "1024\0"s, 512, 1024, 0},
    NegotiationCase{"windowsize65536", {{"windowsize", "65536"}}, Wide, "", 512, 1, 0}));

// The client's value is not looked at, so even "enable" and an empty text are answered with the
// file's size. In netascii mode tsize alone is left out; the block size asked for beside it is
// still granted.
INSTANTIATE_TEST_SUITE_P(TransferSize, Negotiate, testing::Values(
    NegotiationCase{"tsize0", {{"tsize", "0"}}, Defaults, "tsize\0" "5000000000\0"s, 512, 1, 0},
    NegotiationCase{"tsizeEnable", {{"tsize", "enable"}}, Defaults, "tsize\0" "5000000000\0"s, 512, 1, 0},
    NegotiationCase{"tsizeEmpty", {{"tsize", ""}}, Defaults, "tsize\0" "5000000000\0"s, 512, 1, 0},
    // One server echoed the client's value instead of the size.
    NegotiationCase{"tsizeValueIgnored", {{"tsize", "12345"}}, Defaults, "tsize\0" "5000000000\0"s, 512, 1, 0},
    NegotiationCase{"tsizeNetascii", {{"tsize", "0"}}, Netascii, "", 512, 1, 0},
    NegotiationCase{"netasciiKeepsTheOthers", {{"tsize", "0"}, {"blksize", "1024"}}, Netascii,
        "blksize\0" "1024\0"s, 1024, 1, 0}));

// Names match in any case but are sent back in the client's spelling and order. Of a repeated
// option only the first counts, even when it is refused: 7 followed by 1024 grants nothing.
// Unknown options are left out without harming the known ones around them.
INSTANTIATE_TEST_SUITE_P(NamesAndOrder, Negotiate, testing::Values(
    NegotiationCase{"mixedCaseEchoed", {{"BlkSize", "1024"}, {"TSIZE", "0"}, {"WindowSize", "4"}, {"TimeOut", "5"}},
        Defaults, "BlkSize\0" "1024\0TSIZE\0" "5000000000\0WindowSize\0" "4\0TimeOut\0" "5\0"s, 1024, 4, 5},
    NegotiationCase{"requestOrderKept", {{"windowsize", "4"}, {"tsize", "0"}, {"blksize", "1468"}}, Defaults,
        "windowsize\0" "4\0tsize\0" "5000000000\0blksize\0" "1468\0"s, 1468, 4, 0},
    NegotiationCase{"firstOccurrenceCounts", {{"blksize", "1024"}, {"BLKSIZE", "800"}}, Defaults,
        "blksize\0" "1024\0"s, 1024, 1, 0},
    NegotiationCase{"invalidFirstOccurrenceCounts", {{"blksize", "7"}, {"blksize", "1024"}}, Defaults, "", 512, 1, 0},
    NegotiationCase{"unknownOnly", {{"multicast", ""}, {"rollover", "0"}, {"utimeout", "5000"}}, Defaults, "", 512,
        1, 0},
    NegotiationCase{"unknownLeftOut", {{"multicast", ""}, {"blksize", "1024"}, {"x", "y"}}, Defaults,
        "blksize\0" "1024\0"s, 1024, 1, 0},
    NegotiationCase{"uefiProbe", {{"tsize", "0"}, {"blksize", "1468"}, {"windowsize", "4"}}, Defaults,
        "tsize\0" "5000000000\0blksize\0" "1468\0windowsize\0" "4\0"s, 1468, 4, 0},
    NegotiationCase{"uBoot", {{"timeout", "5"}, {"tsize", "0"}, {"blksize", "1468"}}, Defaults,
        "timeout\0" "5\0tsize\0" "5000000000\0blksize\0" "1468\0"s, 1468, 1, 5}));

TEST(DescribeOack, PairsSeparatedBySingleSpaces)
{
    // 9000 is above the maximum of 1468, so both results must show the value granted and not the
    // one asked for. The file size comes in only with the calls below; the 0 given there is
    // printed like any other size.
    const Negotiation n = negotiateOptions({{"TSize", "0"}, {"blksize", "9000"}, {"windowsize", "4"}}, Defaults);
    EXPECT_EQ(describeOack(n, 0), "TSize=0 blksize=1468 windowsize=4");
    EXPECT_EQ(buildOack(n, 0), "\0\6TSize\0" "0\0blksize\0" "1468\0windowsize\0" "4\0"s);
}

TEST(DescribeOack, NothingGrantedNothingDescribed)
{
    const Negotiation n = negotiateOptions({}, Defaults);
    EXPECT_EQ(describeOack(n, 10), "");
    // The opcode alone, not an empty string, so a caller cannot tell from the packet's length
    // being 0 that there is nothing to acknowledge.
    EXPECT_EQ(buildOack(n, 10), "\0\6"s);
}

} // namespace
