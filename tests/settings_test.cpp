// Unit tests of the server settings: parseConfigNumber, the
// validation order with its fallback lines, the settings report, and the
// defaults a missing file leaves. loadServerSettings with a file is covered
// by the integration tests.

#include "core/listen_address.h"
#include "core/log.h"
#include "core/settings.h"
#include "support/log_capture.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------
// parseConfigNumber

struct NumberCase {
    // The text as it would stand after the equals sign, with spaces and control characters kept,
    // since several cases turn on them.
    std::string Text;
    int32_t Expected;
};

// googletest finds this overload by argument-dependent lookup and uses it to show the parameter.
// PrintToString writes tabs and other control characters as escapes, so cases that differ only in
// white space can be told apart.
void PrintTo(const NumberCase& c, std::ostream* os)
{
    *os << ::testing::PrintToString(c.Text) << " -> " << c.Expected;
}

class ParseConfigNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseConfigNumber, ConvertsAsDocumented)
{
    const NumberCase& c = GetParam();
    EXPECT_EQ(parseConfigNumber(c.Text), c.Expected) << "text " << ::testing::PrintToString(c.Text);
}

// The result for a number that doesn't fit 32 bits. It is also the proper value of "-2147483648",
// so a caller can't tell the two apart from the return value. Text without any number gives 0
// instead.
constexpr int32_t Rejected = INT32_MIN; // -2147483648

// Three rules meet here. A tie rounds to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
// Reading stops at the first character that doesn't fit, so "69abc" gives 69. A value beyond 32
// bits is rejected: 4294967365 cut to its low 32 bits would pass for port 69.
INSTANTIATE_TEST_SUITE_P(SettingsExamples, ParseConfigNumber, ::testing::Values(
    NumberCase{"65535", 65535},
    NumberCase{"65536", 65536},
    NumberCase{"0", 0},
    NumberCase{"-1", -1},
    NumberCase{"abc", 0},
    NumberCase{"&HFFFF", 65535},
    NumberCase{"6.9e1", 69},
    NumberCase{"69abc", 69},
    NumberCase{"0x45", 69},
    NumberCase{"1d3", 1000},
    NumberCase{"4294967365", Rejected}, // 2^32 + 69
    NumberCase{"2.5", 2},
    NumberCase{"3.5", 4},
    NumberCase{"-0.4", 0},
    NumberCase{"-0.5", 0},
    NumberCase{"1", 1},
    NumberCase{"7", 7},
    NumberCase{"1800", 1800}));

// Leading white space is skipped, but a sign must touch its digits: "+69" is 69 while "+ 69" has
// no number and gives 0. A space or comma inside the text ends the number, so both "1 000" and
// "1,5" give 1.
INSTANTIATE_TEST_SUITE_P(EmptyAndSpaces, ParseConfigNumber, ::testing::Values(
    NumberCase{"", 0},
    NumberCase{" ", 0},
    NumberCase{"     ", 0},
    NumberCase{"  69", 69},
    NumberCase{"   -69", -69},
    NumberCase{"  &HFF", 255},
    NumberCase{"69  ", 69},
    // strtod skips further white space after the spaces of step 1.
    NumberCase{"\t69", 69},
    NumberCase{" \t\n\v\f\r 69", 69},
    // "&" only counts after spaces; after a tab it begins no number.
    NumberCase{"\t&H10", 0},
    NumberCase{"+69", 69},
    NumberCase{"+ 69", 0},
    NumberCase{"- 69", 0},
    NumberCase{"--69", 0},
    NumberCase{"1 000", 1},
    NumberCase{"1,5", 1}));

// After the radix letter, digits are added up until one doesn't belong: "&B102" takes 1 and 0 and
// gives 2, and "&O18" takes the 1 alone. A "d" stays a hexadecimal digit in this form, so "&H1d"
// is 29, unlike "0x1d" among the decimal forms.
INSTANTIATE_TEST_SUITE_P(RadixForms, ParseConfigNumber, ::testing::Values(
    NumberCase{"&H45", 69},
    NumberCase{"&h45", 69},
    NumberCase{"&hff", 255},
    NumberCase{"&HfF", 255},
    NumberCase{"&O17", 15},
    NumberCase{"&o17", 15},
    NumberCase{"&O105", 69},
    NumberCase{"&B101", 5},
    NumberCase{"&b101", 5},
    NumberCase{"&B1000101", 69},
    // Digits are taken up to the first non-digit of the radix.
    NumberCase{"&H12G4", 0x12},
    NumberCase{"&H45 ", 69},
    NumberCase{"&O18", 1},
    NumberCase{"&O9", 0},
    NumberCase{"&B102", 2},
    NumberCase{"&B2", 0},
    // No digit, no sign, no space, no letter replaced.
    NumberCase{"&h", 0},
    NumberCase{"&H", 0},
    NumberCase{"&O", 0},
    NumberCase{"&B", 0},
    NumberCase{"&H-1", 0},
    NumberCase{"&H+1", 0},
    NumberCase{"&H 1", 0},
    NumberCase{"&H1d", 0x1d},
    NumberCase{"&Hd", 0xd},
    NumberCase{"&H1.5", 1},
    // An unknown radix letter, or "&" alone, go to the decimal form: 0.
    NumberCase{"&x12", 0},
    NumberCase{"&X12", 0},
    NumberCase{"&D12", 0},
    NumberCase{"&12", 0},
    NumberCase{"&", 0},
    NumberCase{"  &", 0},
    NumberCase{"& H12", 0},
    // Leading zeros are no overflow.
    NumberCase{"&H00000000000000000000000045", 69},
    NumberCase{"&B00000000000000000000000000000000000000000000000000000000000000000001000101", 69}));

// The digits first form a 64-bit value, which must then fit 32 bits as a signed number.
// "&HFFFFFFFF" is therefore 4294967295 and rejected, not -1, while "&HFFFFFFFFFFFFFFBB" is -69 and
// accepted. One below INT32_MIN, "&HFFFFFFFF7FFFFFFF", is out again. "&H10000000000000045" is 2^64
// + 69 and would come out as 69 if the top digit were lost.
INSTANTIATE_TEST_SUITE_P(RadixRange, ParseConfigNumber, ::testing::Values(
    NumberCase{"&H7FFFFFFF", INT32_MAX},
    NumberCase{"&H80000000", Rejected},
    NumberCase{"&HFFFFFFFF", Rejected},
    NumberCase{"&H100000045", Rejected},
    // Accumulated in 64 bits and read as signed 64: all ones is -1.
    NumberCase{"&HFFFFFFFFFFFFFFFF", -1},
    NumberCase{"&hffffffffffffffff", -1},
    NumberCase{"&HFFFFFFFFFFFFFFBB", -69},
    NumberCase{"&HFFFFFFFF80000000", INT32_MIN},
    NumberCase{"&HFFFFFFFF7FFFFFFF", Rejected},
    NumberCase{"&H8000000000000000", Rejected},
    NumberCase{"&H7FFFFFFFFFFFFFFF", Rejected},
    NumberCase{"&O1777777777777777777777", -1},
    NumberCase{"&B" + std::string(64, '1'), -1},
    NumberCase{"&B" + std::string(31, '1'), INT32_MAX},
    NumberCase{"&B1" + std::string(31, '0'), Rejected},
    // Mended: digits beyond 64 bits are rejected, never wrapped into range.
    NumberCase{"&H10000000000000045", Rejected},
    NumberCase{"&H1FFFFFFFFFFFFFFFF", Rejected},
    NumberCase{"&H10000000000000000", Rejected},
    NumberCase{"&HFFFFFFFFFFFFFFFFFFFFFFFF", Rejected},
    NumberCase{"&B" + std::string(65, '1'), Rejected},
    NumberCase{"&B1" + std::string(64, '0'), Rejected},
    NumberCase{"&B1" + std::string(58, '0') + "1000101", Rejected},
    NumberCase{"&O2000000000000000000000", Rejected},
    NumberCase{"&O2000000000000000000105", Rejected}));

// A "d" is turned into "e" before the number is read, so "69d-1" is 6.9 and rounds to 7, and
// "0x1d" becomes 0x1e, which is 30. An exponent letter without digits is left unread, as in "1e+",
// which gives 1. A hexadecimal float rounds like any other: "0x3p-1" is 1.5 and gives 2.
INSTANTIATE_TEST_SUITE_P(DecimalForms, ParseConfigNumber, ::testing::Values(
    NumberCase{"69", 69},
    NumberCase{"-69", -69},
    NumberCase{"069", 69},
    NumberCase{"69.", 69},
    NumberCase{".5", 0},
    NumberCase{"69.4", 69},
    NumberCase{"69.6", 70},
    NumberCase{"1e3", 1000},
    NumberCase{"1E3", 1000},
    NumberCase{"1e+3", 1000},
    NumberCase{"1e-3", 0},
    NumberCase{"6.9E1", 69},
    NumberCase{"1e", 1},
    NumberCase{"1e+", 1},
    NumberCase{"1ex", 1},
    NumberCase{".", 0},
    NumberCase{"-", 0},
    NumberCase{"e3", 0},
    // "d" and "D" serve as exponent letters.
    NumberCase{"1D3", 1000},
    NumberCase{"1d+3", 1000},
    NumberCase{"69d-1", 7},
    NumberCase{"6.9D1", 69},
    NumberCase{"d3", 0},
    NumberCase{"dead", 0},
    // The replacement reaches hexadecimal digits too.
    NumberCase{"0x1d", 0x1e},
    NumberCase{"0x1D", 0x1E},
    NumberCase{"0xd", 0xe},
    NumberCase{"0xdd", 0xee},
    NumberCase{"0x1e", 0x1e},
    // Hexadecimal numbers, floats included.
    NumberCase{"0X45", 69},
    NumberCase{"-0x45", -69},
    NumberCase{"0x", 0},
    NumberCase{"0xg", 0},
    NumberCase{"0x1p4", 16},
    NumberCase{"0X1P4", 16},
    NumberCase{"0x1.8p1", 3},
    NumberCase{"0x1p-1", 0},
    NumberCase{"0x3p-1", 2},
    NumberCase{"0x.8", 0},
    NumberCase{"0x1.8", 2},
    NumberCase{"0x7FFFFFFF", INT32_MAX},
    NumberCase{"0x80000000", Rejected},
    NumberCase{"0x1p31", Rejected},
    NumberCase{"-0x1p31", INT32_MIN}));

// Only an exact tie goes to the even neighbour: 68.5 gives 68 and 69.5 gives 70, but 0.5000001 is
// past the tie and gives 1. Negative values follow the same rule, so -1.5 and -2.5 both give -2.
INSTANTIATE_TEST_SUITE_P(RoundingHalfToEven, ParseConfigNumber, ::testing::Values(
    NumberCase{"0.5", 0},
    NumberCase{"1.5", 2},
    NumberCase{"4.5", 4},
    NumberCase{"5.5", 6},
    NumberCase{"-1.5", -2},
    NumberCase{"-2.5", -2},
    NumberCase{"0.5000001", 1},
    NumberCase{"2.4999999", 2},
    NumberCase{"-0.6", -1},
    NumberCase{"68.5", 68},
    NumberCase{"69.5", 70}));

// Rounding comes before the range check. 2147483647.4 rounds down and is accepted, while
// 2147483647.5 rounds up to 2147483648 and is rejected. Infinities and NaN are rejected in any
// letter case, and "infin" counts as "inf" with letters left over. "in" and "na" are no numbers at
// all and give 0.
INSTANTIATE_TEST_SUITE_P(RangeAndSpecialValues, ParseConfigNumber, ::testing::Values(
    NumberCase{"2147483647", INT32_MAX},
    NumberCase{"2147483647.4", INT32_MAX},
    NumberCase{"2147483647.5", Rejected}, // rounds to 2147483648
    NumberCase{"2147483648", Rejected},
    NumberCase{"-2147483648", INT32_MIN},
    NumberCase{"-2147483648.5", INT32_MIN}, // half to even: -2147483648
    NumberCase{"-2147483649", Rejected},
    NumberCase{"4294967296", Rejected},
    NumberCase{"1e10", Rejected},
    NumberCase{"-1e10", Rejected},
    NumberCase{"1e400", Rejected},
    NumberCase{"1e-400", 0},
    NumberCase{"99999999999999999999999999999", Rejected},
    NumberCase{"inf", Rejected},
    NumberCase{"INF", Rejected},
    NumberCase{"Inf", Rejected},
    NumberCase{"-inf", Rejected},
    NumberCase{"+inf", Rejected},
    NumberCase{"infinity", Rejected},
    NumberCase{"INFINITY", Rejected},
    NumberCase{"infin", Rejected},
    NumberCase{"nan", Rejected},
    NumberCase{"NaN", Rejected},
    NumberCase{"-nan", Rejected},
    NumberCase{"nan(123)", Rejected},
    NumberCase{"  inf", Rejected},
    NumberCase{"in", 0},
    NumberCase{"na", 0}));

// ---------------------------------------------------------------------------
// The log captured and Settings put back, for validateServerSettings and
// reportServerSettings

class SettingsLogTest : public ::testing::Test {
protected:
    // Settings is one global record that the tests overwrite freely. The whole record is copied
    // here and put back in TearDown, which also runs after a failed assertion, so no test sees the
    // values of the one before.
    void SetUp() override { SavedSettings = Settings; }
    void TearDown() override { Settings = SavedSettings; }

    // The lines written so far, each without its line feed.
    std::vector<std::string> lines() const { return Capture.lines(); }

    // Belongs to the fixture object, and googletest builds a new one for each test, so it starts
    // empty. A test that loops over cases either makes a LogCapture of its own per case or clears
    // this one.
    LogCapture Capture;
    ServerSettings SavedSettings;
};

const char VerboseLine[] = "Invalid VerboseLevel detected -> fallbacking to \"0\"";
const char RootDirLine[] = "Invalid RootDir detected -> fallbacking to \"/var/tftp/\"";
const char SrvPortLine[] = "Invalid SrvPort detected -> fallbacking to \"69\"";
// This message and the next two use other names than the fields: MaxSessions for MaxConn,
// PacketRetryTime for RetryTimeout, PacketRetryCount for RetryCount. Whole lines are compared, so
// the wording can't change on one side alone.
const char MaxConnLine[] = "Invalid MaxSessions detected -> fallbacking to \"128\"";
const char RetryTimeoutLine[] = "Invalid PacketRetryTime detected -> fallbacking to \"1\"";
const char RetryCountLine[] = "Invalid PacketRetryCount detected -> fallbacking to \"4\"";

// ---------------------------------------------------------------------------
// validateServerSettings: a table of (settings before, settings after, lines)

struct ValidationCase {
    const char* Name;
    ServerSettings Before;
    ServerSettings After;
    // The exact lines in the order they must appear; an empty list demands silence.
    std::vector<std::string> Lines;
};

void PrintTo(const ValidationCase& c, std::ostream* os)
{
    *os << c.Name;
}

// The five integers share a type, so the compiler won't notice two of them swapped: the order is
// port, sessions, timeout, count, level. Fields not named here keep their initial values, which
// leaves the optional keys marked as not given.
ServerSettings make(std::string rootDir, int32_t srvPort, int32_t maxConn, int32_t retryTimeout, int32_t retryCount,
                    int32_t verboseLevel)
{
    ServerSettings s;
    s.RootDir = std::move(rootDir);
    s.SrvPort = srvPort;
    s.MaxConn = maxConn;
    s.RetryTimeout = retryTimeout;
    s.RetryCount = retryCount;
    s.VerboseLevel = verboseLevel;
    return s;
}

// Valid settings with one field changed.
ServerSettings valid(int verbose = 1) { return make("/srv/", 69, 128, 1, 4, verbose); }
// This helper and the four after it start from valid(), so a fallback line in a case can come only
// from the field changed. Level 1 is the default because the fallback lines for these fields are
// silent at level 0.
ServerSettings withPort(int32_t v, int verbose = 1) { auto s = valid(verbose); s.SrvPort = v; return s; }
ServerSettings withConn(int32_t v, int verbose = 1) { auto s = valid(verbose); s.MaxConn = v; return s; }
ServerSettings withTimeout(int32_t v, int verbose = 1) { auto s = valid(verbose); s.RetryTimeout = v; return s; }
ServerSettings withCount(int32_t v, int verbose = 1) { auto s = valid(verbose); s.RetryCount = v; return s; }
ServerSettings withRoot(std::string v, int verbose = 1) { auto s = valid(verbose); s.RootDir = std::move(v); return s; }

// Takes WithParamInterface and not TestWithParam, because the latter would bring in a second
// testing::Test base beside the one from SettingsLogTest.
class ValidateServerSettings : public SettingsLogTest, public ::testing::WithParamInterface<ValidationCase> {};

TEST_P(ValidateServerSettings, FallsBackInOrderWithTheExactLines)
{
    const ValidationCase& c = GetParam();
    // validateServerSettings takes no argument and returns nothing: it corrects the global record
    // in place, so the case is copied in first and the fields are read back afterwards.
    Settings = c.Before;
    validateServerSettings();
    EXPECT_EQ(lines(), c.Lines);
    EXPECT_EQ(Settings.RootDir, c.After.RootDir);
    EXPECT_EQ(Settings.SrvPort, c.After.SrvPort);
    EXPECT_EQ(Settings.MaxConn, c.After.MaxConn);
    EXPECT_EQ(Settings.RetryTimeout, c.After.RetryTimeout);
    EXPECT_EQ(Settings.RetryCount, c.After.RetryCount);
    EXPECT_EQ(Settings.VerboseLevel, c.After.VerboseLevel);
}

// The digit in the name is the VerboseLevel, the one field in which the two records differ.
const ServerSettings Defaults0 = make("/var/tftp/", 69, 128, 1, 4, 0);
const ServerSettings Defaults1 = make("/var/tftp/", 69, 128, 1, 4, 1);

// VerboseLevel is judged before the rest, and its result decides what the rest may log. With level
// 7 the level line appears, the level drops to 0, and the five other fields are corrected without
// a word. With level 1 and the same bad fields all five lines appear, in the order root, port,
// sessions, timeout, count.
INSTANTIATE_TEST_SUITE_P(Order, ValidateServerSettings, ::testing::Values(
    // A file holding only VerboseLevel=1: every other key absent.
    ValidationCase{"AllInvalidVerbose1", make("", 0, 0, 0, 0, 1), Defaults1,
                   {RootDirLine, SrvPortLine, MaxConnLine, RetryTimeoutLine, RetryCountLine}},
    ValidationCase{"AllInvalidVerbose2", make("", 0, 0, 0, 0, 2), make("/var/tftp/", 69, 128, 1, 4, 2),
                   {RootDirLine, SrvPortLine, MaxConnLine, RetryTimeoutLine, RetryCountLine}},
    ValidationCase{"AllInvalidVerbose3", make("", -1, 65536, 1801, 256, 3), make("/var/tftp/", 69, 128, 1, 4, 3),
                   {RootDirLine, SrvPortLine, MaxConnLine, RetryTimeoutLine, RetryCountLine}},
    // No configuration file: all defaults, nothing shown.
    ValidationCase{"AllInvalidVerbose0", make("", 0, 0, 0, 0, 0), Defaults0, {}},
    // An invalid VerboseLevel: its level-0 line only, the rest silent.
    ValidationCase{"Verbose7", make("", 0, 0, 0, 0, 7), Defaults0, {VerboseLine}},
    ValidationCase{"Verbose4", make("", 0, 0, 0, 0, 4), Defaults0, {VerboseLine}},
    ValidationCase{"VerboseMinus1", make("", 0, 0, 0, 0, -1), Defaults0, {VerboseLine}},
    ValidationCase{"VerboseRejected", make("", 0, 0, 0, 0, INT32_MIN), Defaults0, {VerboseLine}},
    ValidationCase{"Verbose7OthersValid", make("/srv/", 70, 5, 2, 3, 7), make("/srv/", 70, 5, 2, 3, 0), {VerboseLine}},
    ValidationCase{"AllValid", make("/srv/", 70, 5, 2, 3, 3), make("/srv/", 70, 5, 2, 3, 3), {}},
    ValidationCase{"Verbose0Valid", valid(0), valid(0), {}},
    // Only the failing checks log, still in the order of the table.
    ValidationCase{"PortAndCount", make("/srv/", 0, 128, 1, 0, 1), make("/srv/", 69, 128, 1, 4, 1),
                   {SrvPortLine, RetryCountLine}},
    ValidationCase{"RootAndTimeout", make("", 69, 128, 0, 4, 1), make("/var/tftp/", 69, 128, 1, 4, 1),
                   {RootDirLine, RetryTimeoutLine}},
    ValidationCase{"ConnOnly", make("/srv/", 69, -5, 1, 4, 2), make("/srv/", 69, 128, 1, 4, 2), {MaxConnLine}}));

// Both ends of each range are accepted: 1 to 65535 for port and sessions, 1 to 1800 for the
// timeout, 1 to 255 for the count, 0 to 3 for the level. The INT32_MIN cases stand for text that
// parseConfigNumber rejected; the value lies below every range, so it needs no check of its own.
INSTANTIATE_TEST_SUITE_P(Ranges, ValidateServerSettings, ::testing::Values(
    ValidationCase{"SrvPort65535", withPort(65535), withPort(65535), {}},
    ValidationCase{"SrvPort1", withPort(1), withPort(1), {}},
    ValidationCase{"SrvPort65536", withPort(65536), withPort(69), {SrvPortLine}},
    ValidationCase{"SrvPort0", withPort(0), withPort(69), {SrvPortLine}},
    ValidationCase{"SrvPortMinus1", withPort(-1), withPort(69), {SrvPortLine}},
    ValidationCase{"SrvPortRejected", withPort(INT32_MIN), withPort(69), {SrvPortLine}},
    ValidationCase{"SrvPortMax", withPort(INT32_MAX), withPort(69), {SrvPortLine}},
    ValidationCase{"SrvPort0Verbose0", withPort(0, 0), withPort(69, 0), {}},
    ValidationCase{"MaxConn65535", withConn(65535), withConn(65535), {}},
    ValidationCase{"MaxConn1", withConn(1), withConn(1), {}},
    ValidationCase{"MaxConn0", withConn(0), withConn(128), {MaxConnLine}},
    ValidationCase{"MaxConn65536", withConn(65536), withConn(128), {MaxConnLine}},
    ValidationCase{"MaxConnRejected", withConn(INT32_MIN), withConn(128), {MaxConnLine}},
    ValidationCase{"RetryTimeout1800", withTimeout(1800), withTimeout(1800), {}},
    ValidationCase{"RetryTimeout1", withTimeout(1), withTimeout(1), {}},
    ValidationCase{"RetryTimeout1801", withTimeout(1801), withTimeout(1), {RetryTimeoutLine}},
    ValidationCase{"RetryTimeout0", withTimeout(0), withTimeout(1), {RetryTimeoutLine}},
    ValidationCase{"RetryTimeoutMinus1", withTimeout(-1), withTimeout(1), {RetryTimeoutLine}},
    ValidationCase{"RetryCount255", withCount(255), withCount(255), {}},
    ValidationCase{"RetryCount1", withCount(1), withCount(1), {}},
    ValidationCase{"RetryCount256", withCount(256), withCount(4), {RetryCountLine}},
    ValidationCase{"RetryCount0", withCount(0), withCount(4), {RetryCountLine}},
    ValidationCase{"RetryCountRejected", withCount(INT32_MIN), withCount(4), {RetryCountLine}},
    ValidationCase{"Verbose3", valid(3), valid(3), {}},
    ValidationCase{"Verbose0", valid(0), valid(0), {}}));

// A slash is added when the last character isn't one, and no line is logged for that. An existing
// slash is kept even if doubled. Of these values only the empty text falls back: a relative path,
// a missing folder and a single space are all taken as they are.
INSTANTIATE_TEST_SUITE_P(RootDir, ValidateServerSettings, ::testing::Values(
    ValidationCase{"SlashAppended", withRoot("/srv/tftp"), withRoot("/srv/tftp/"), {}},
    ValidationCase{"SlashKept", withRoot("/srv/tftp/"), withRoot("/srv/tftp/"), {}},
    ValidationCase{"RootStaysRoot", withRoot("/"), withRoot("/"), {}},
    ValidationCase{"DoubleSlashKept", withRoot("/srv//"), withRoot("/srv//"), {}},
    ValidationCase{"RelativeAccepted", withRoot("tftp"), withRoot("tftp/"), {}},
    ValidationCase{"MissingDirectoryAccepted", withRoot("/no/such/dir"), withRoot("/no/such/dir/"), {}},
    ValidationCase{"SpaceOnlyAccepted", withRoot(" "), withRoot(" /"), {}},
    ValidationCase{"EmptyFallsBack", withRoot(""), withRoot("/var/tftp/"), {RootDirLine}},
    ValidationCase{"EmptyFallsBackSilently", withRoot("", 0), withRoot("/var/tftp/", 0), {}}));

// ---------------------------------------------------------------------------
// reportServerSettings

TEST_F(SettingsLogTest, ReportHasTheNineLines)
{
    // All the values differ from one another and from the defaults, so a field printed under the
    // wrong label would show.
    Settings = make("/srv/tftp/", 6969, 50, 3, 7, 2);
    reportServerSettings("/etc/tuskeld.conf");
    const std::vector<std::string> expected = {
        "The Tuskeld TFTP server uses a configuration file located at /etc/tuskeld.conf",
        "Current configuration (as loaded now):",
        "RootDir: /srv/tftp/",
        "SrvPort: 6969",
        "MaxConn: 50",
        "RetryTimeout: 3",
        "RetryCount: 7",
        "VerboseLevel: 2",
        "-------------------------",
    };
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(expected.back().size(), 25u);
}

TEST_F(SettingsLogTest, ReportIsShownAtVerboseLevelZero)
{
    // At level 0 the fallback lines are held back, but the report must still come out in full.
    Settings = make("/var/tftp/", 69, 128, 1, 4, 0);
    reportServerSettings("/no/such/file.conf");
    const std::vector<std::string> expected = {
        "The Tuskeld TFTP server uses a configuration file located at /no/such/file.conf",
        "Current configuration (as loaded now):",
        "RootDir: /var/tftp/",
        "SrvPort: 69",
        "MaxConn: 128",
        "RetryTimeout: 1",
        "RetryCount: 4",
        "VerboseLevel: 0",
        "-------------------------",
    };
    EXPECT_EQ(lines(), expected);
}

TEST_F(SettingsLogTest, ReportWritesNumbersInSignedDecimal)
{
    // Values the validation would never leave, to show the number form.
    Settings = make("relative/", INT32_MIN, 65535, 1800, -1, 0);
    // The path is printed as passed, with its space and asterisk. The folder stays "relative/" and
    // the numbers stay out of range, since reporting neither checks nor corrects anything.
    reportServerSettings("my conf*.txt");
    const std::vector<std::string> expected = {
        "The Tuskeld TFTP server uses a configuration file located at my conf*.txt",
        "Current configuration (as loaded now):",
        "RootDir: relative/",
        "SrvPort: -2147483648",
        "MaxConn: 65535",
        "RetryTimeout: 1800",
        "RetryCount: -1",
        "VerboseLevel: 0",
        "-------------------------",
    };
    EXPECT_EQ(lines(), expected);
}

TEST_F(SettingsLogTest, ValidationThenReport)
{
    // The two calls are linked through Settings: the report shows what validation left behind.
    // Port 65536 is logged and then reported as 69, while RootDir gains its slash with no line of
    // its own.
    Settings = make("/srv/tftp", 65536, 0, 1801, 256, 1);
    validateServerSettings();
    reportServerSettings("/etc/tuskeld.conf");
    const std::vector<std::string> expected = {
        SrvPortLine,
        MaxConnLine,
        RetryTimeoutLine,
        RetryCountLine,
        "The Tuskeld TFTP server uses a configuration file located at /etc/tuskeld.conf",
        "Current configuration (as loaded now):",
        "RootDir: /srv/tftp/",
        "SrvPort: 69",
        "MaxConn: 128",
        "RetryTimeout: 1",
        "RetryCount: 4",
        "VerboseLevel: 1",
        "-------------------------",
    };
    EXPECT_EQ(lines(), expected);
}

// ---------------------------------------------------------------------------
// Without a configuration file every key takes its default, which is also
// the record's initial value; no line but the report.

TEST_F(SettingsLogTest, MissingFileLeavesEveryKeyAtItsDefault)
{
    // Every field away from its default, so that loading has to set each one.
    Settings = make("/elsewhere", 6969, 7, 7, 7, 3);
    Settings.Negotiate = 1;
    Settings.MaxBlockSize = 512;
    Settings.MaxWindowSize = 4;
    Settings.SubDirectories = 1;
    Settings.MinSessionPort = 7000;
    Settings.MaxSessionPort = 7001;
    Settings.Workers = 4;
    Settings.ServiceLoops = 4;
    // The flags are raised as well, because loading has to lower them again. One left up would add
    // its key to the report at the end of this test.
    Settings.NegotiateGiven = Settings.MaxBlockSizeGiven = Settings.MaxWindowSizeGiven = true;
    Settings.SubDirectoriesGiven = Settings.MinSessionPortGiven = Settings.MaxSessionPortGiven = true;
    Settings.WorkersGiven = true;

    loadServerSettings("/no/such/folder/tuskeld.conf");
    EXPECT_TRUE(lines().empty());

    // A record that no loading has touched, to hold the initial values of the type against the
    // defaults that loading applies.
    const ServerSettings initial;
    struct Number {
        const char* Name;
        int32_t Loaded, Initial, Default;
    };
    // The values are copied when the array is built, so it has to stand after loadServerSettings.
    const Number numbers[] = {
        {"SrvPort", Settings.SrvPort, initial.SrvPort, 69},
        {"MaxConn", Settings.MaxConn, initial.MaxConn, 128},
        {"RetryTimeout", Settings.RetryTimeout, initial.RetryTimeout, 1},
        {"RetryCount", Settings.RetryCount, initial.RetryCount, 4},
        {"VerboseLevel", Settings.VerboseLevel, initial.VerboseLevel, 0},
        {"Negotiate", Settings.Negotiate, initial.Negotiate, 0},
        {"MaxBlockSize", Settings.MaxBlockSize, initial.MaxBlockSize, 1468},
        {"MaxWindowSize", Settings.MaxWindowSize, initial.MaxWindowSize, 16},
        {"SubDirectories", Settings.SubDirectories, initial.SubDirectories, 0},
        {"MinSessionPort", Settings.MinSessionPort, initial.MinSessionPort, 0},
        {"MaxSessionPort", Settings.MaxSessionPort, initial.MaxSessionPort, 0},
        {"Workers", Settings.Workers, initial.Workers, 1},
        {"ServiceLoops", Settings.ServiceLoops, initial.ServiceLoops, 1},
    };
    for (const Number& n : numbers) {
        SCOPED_TRACE(n.Name);
        // Both values are held against the literal and not just against each other; otherwise a
        // default changed by mistake in both places would go unnoticed.
        EXPECT_EQ(n.Loaded, n.Default);
        EXPECT_EQ(n.Initial, n.Default);
    }
    EXPECT_EQ(Settings.RootDir, "/var/tftp/");
    EXPECT_EQ(initial.RootDir, "/var/tftp/");
    for (const bool given : {Settings.NegotiateGiven, Settings.MaxBlockSizeGiven, Settings.MaxWindowSizeGiven,
             Settings.SubDirectoriesGiven, Settings.MinSessionPortGiven, Settings.MaxSessionPortGiven,
             Settings.WorkersGiven})
        EXPECT_FALSE(given);

    reportServerSettings("/no/such/folder/tuskeld.conf");
    const std::vector<std::string> expected = {
        "The Tuskeld TFTP server uses a configuration file located at /no/such/folder/tuskeld.conf",
        "Current configuration (as loaded now):",
        "RootDir: /var/tftp/",
        "SrvPort: 69",
        "MaxConn: 128",
        "RetryTimeout: 1",
        "RetryCount: 4",
        "VerboseLevel: 0",
        "-------------------------",
    };
    EXPECT_EQ(lines(), expected);
}

// ---------------------------------------------------------------------------
// The folder and session port keys: checked after the others, in the order
// SubDirectories, MinSessionPort, MaxSessionPort, each out of range with its
// own line; a range without both ends, or with Min above Max, is turned off
// with the Max line, given once.

const char SubDirectoriesLine[] = "Invalid SubDirectories detected -> fallbacking to \"0\"";
const char MinPortLine[] = "Invalid MinSessionPort detected -> fallbacking to \"0\"";
// One line serves two cases: a maximum that is itself out of range, and a pair that can't be used
// as a range. The tests check that it isn't written twice when both apply.
const char MaxPortLine[] = "Invalid MaxSessionPort detected -> fallbacking to \"0\"";

TEST_F(SettingsLogTest, FolderAndPortKeysFallBackInOrder)
{
    struct Case {
        const char* Name;
        int32_t SubDirectories, Min, Max;
        // The values expected after validation. An unusable pair leaves both ports at 0, which is
        // also the state of a file that sets neither.
        int32_t WantSubDirectories, WantMin, WantMax;
        std::vector<std::string> Lines;
    };
    // With Min 65536 and Max 7000, Min is logged and set to 0; that leaves Max without a partner,
    // so Max is logged and cleared too. With Min -1 and no Max, the pair is already 0 and 0 after
    // the first correction, and the Max line isn't due. With Min 7000 and Max 65536, one Max line
    // covers the bad value and the clearing of Min.
    const std::vector<Case> cases = {
        {"all absent", 0, 0, 0, 0, 0, 0, {}},
        {"folders on, range set", 1, 7000, 7010, 1, 7000, 7010, {}},
        {"one-port range", 0, 7000, 7000, 0, 7000, 7000, {}},
        {"widest range", 0, 1, 65535, 0, 1, 65535, {}},
        {"SubDirectories 2", 2, 0, 0, 0, 0, 0, {SubDirectoriesLine}},
        {"SubDirectories -1", -1, 0, 0, 0, 0, 0, {SubDirectoriesLine}},
        // What a value with no number in it (SubDirectories=yes) loads as.
        {"SubDirectories without a number", INT32_MIN, 0, 0, 0, 0, 0, {SubDirectoriesLine}},
        {"Min only", 0, 7000, 0, 0, 0, 0, {MaxPortLine}},
        {"Max only", 0, 0, 7000, 0, 0, 0, {MaxPortLine}},
        {"Min above Max", 0, 7010, 7000, 0, 0, 0, {MaxPortLine}},
        {"Min out of range", 0, 65536, 7000, 0, 0, 0, {MinPortLine, MaxPortLine}},
        {"Min negative, Max absent", 0, -1, 0, 0, 0, 0, {MinPortLine}},
        {"Max out of range, Min set: one Max line", 0, 7000, 65536, 0, 0, 0, {MaxPortLine}},
        {"Max out of range alone", 0, 0, 70000, 0, 0, 0, {MaxPortLine}},
        {"both out of range", 0, INT32_MIN, INT32_MIN, 0, 0, 0, {MinPortLine, MaxPortLine}},
        {"all three wrong, in order", 5, 65536, -3, 0, 0, 0, {SubDirectoriesLine, MinPortLine, MaxPortLine}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new capture for each pass, so that the lines of one case aren't counted in the next.
        LogCapture capture;
        // The Given flags stay false in the record from valid(), and yet the three keys are
        // expected to be checked: their validation doesn't depend on the file having named them.
        Settings = valid(1);
        Settings.SubDirectories = c.SubDirectories;
        Settings.MinSessionPort = c.Min;
        Settings.MaxSessionPort = c.Max;
        validateServerSettings();
        EXPECT_EQ(capture.lines(), c.Lines);
        EXPECT_EQ(Settings.SubDirectories, c.WantSubDirectories);
        EXPECT_EQ(Settings.MinSessionPort, c.WantMin);
        EXPECT_EQ(Settings.MaxSessionPort, c.WantMax);
    }
}

// After the lines of the first six keys: silent at VerboseLevel 0 like them.
TEST_F(SettingsLogTest, FolderAndPortLinesFollowTheOthersAndObeyTheLevel)
{
    // Root and port fail among the first keys, then SubDirectories 3 is out of range, and
    // MinSessionPort 9 has no maximum beside it, which calls for the Max line.
    Settings = make("", 0, 128, 1, 4, 1);
    Settings.SubDirectories = 3;
    Settings.MinSessionPort = 9;
    validateServerSettings();
    const std::vector<std::string> expected = {RootDirLine, SrvPortLine, SubDirectoriesLine, MaxPortLine};
    EXPECT_EQ(lines(), expected);

    // Made only after the lines above were compared, so it sees the second validation alone.
    LogCapture quiet;
    Settings = make("/srv/", 69, 128, 1, 4, 0);
    Settings.SubDirectories = 3;
    Settings.MaxSessionPort = 9;
    validateServerSettings();
    EXPECT_TRUE(quiet.lines().empty());
    // Silence doesn't mean that nothing was done: at level 0 the bad folder key and the lone
    // maximum are still set to 0.
    EXPECT_EQ(Settings.SubDirectories, 0);
    EXPECT_EQ(Settings.MaxSessionPort, 0);
}

// Each added line only when the file gives its key; the two port lines show
// the effective values together when either key is given.
TEST_F(SettingsLogTest, ReportShowsTheAddedKeysOnlyWhenGiven)
{
    struct Case {
        const char* Name;
        bool SubDirectoriesGiven, MinGiven, MaxGiven;
        std::vector<std::string> Added;
    };
    // Giving one port key brings out both port lines, because one end says little without the
    // other.
    const std::vector<Case> cases = {
        {"none", false, false, false, {}},
        {"SubDirectories", true, false, false, {"SubDirectories: 1"}},
        {"MinSessionPort", false, true, false, {"MinSessionPort: 7000", "MaxSessionPort: 7002"}},
        {"MaxSessionPort", false, false, true, {"MinSessionPort: 7000", "MaxSessionPort: 7002"}},
        {"all", true, true, true, {"SubDirectories: 1", "MinSessionPort: 7000", "MaxSessionPort: 7002"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        LogCapture capture;
        Settings = make("/srv/tftp/", 6969, 50, 3, 7, 2);
        // The values are the same in every case and just the flags vary, so a line that appears or
        // is missing can be put down to its flag.
        Settings.SubDirectories = 1;
        Settings.MinSessionPort = 7000;
        Settings.MaxSessionPort = 7002;
        Settings.SubDirectoriesGiven = c.SubDirectoriesGiven;
        Settings.MinSessionPortGiven = c.MinGiven;
        Settings.MaxSessionPortGiven = c.MaxGiven;
        reportServerSettings("/etc/tuskeld.conf");
        std::vector<std::string> expected = {
            "The Tuskeld TFTP server uses a configuration file located at /etc/tuskeld.conf",
            "Current configuration (as loaded now):",
            "RootDir: /srv/tftp/",
            "SrvPort: 6969",
            "MaxConn: 50",
            "RetryTimeout: 3",
            "RetryCount: 7",
            "VerboseLevel: 2",
        };
        // The added lines belong between VerboseLevel and the closing dashes, so the dashes are
        // pushed last.
        expected.insert(expected.end(), c.Added.begin(), c.Added.end());
        expected.push_back("-------------------------");
        EXPECT_EQ(capture.lines(), expected);
    }
}

// ---------------------------------------------------------------------------
// The option-negotiation keys: checked after the six, in the order Negotiate,
// MaxBlockSize, MaxWindowSize, only when the file gave them; reported after
// VerboseLevel only when given.

TEST(HoldsConfigNumber, TellsTextsWithoutAnyNumber)
{
    // parseConfigNumber gives 0 both for "0" and for "abc"; holdsConfigNumber is what tells a real
    // zero from a text with no number.
    struct Case {
        std::string Text;
        bool Holds;
    };
    // One readable digit is enough: "1abc" holds a number, and so does "0x", whose leading 0
    // counts. A prefix, sign, point or exponent without a digit of its own holds none, and "&O9"
    // fails because 9 is no octal digit. "inf" and "nan" hold a number here although
    // parseConfigNumber rejects them.
    const std::vector<Case> cases = {
        {"1", true}, {"0", true}, {"1abc", true}, {" 1", true}, {"-3", true}, {"0x", true}, {"inf", true},
        {"nan", true}, {"&H1", true}, {"&b0", true}, {".5", true}, {"1d3", true}, {"\t7", true},
        {"yes", false}, {"", false}, {"   ", false}, {"abc", false}, {"&H", false}, {"&HG", false},
        {"&O9", false}, {"&X1", false}, {"&", false}, {"+", false}, {".", false}, {"- 1", false}, {"e5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(holdsConfigNumber(c.Text), c.Holds);
    }
}

const char NegotiateLine[] = "Invalid Negotiate detected -> fallbacking to \"0\"";
const char MaxBlockSizeLine[] = "Invalid MaxBlockSize detected -> fallbacking to \"1468\"";
const char MaxWindowSizeLine[] = "Invalid MaxWindowSize detected -> fallbacking to \"16\"";

// Used for the keys a case sets and for the values it expects, so a single form describes both
// sides of validation.
struct NegotiationKeys {
    std::optional<int32_t> Negotiate, MaxBlockSize, MaxWindowSize; // nullopt: not in the file
};

// Builds the record as loading would leave it: a key that is present sets its flag and value, and
// an absent one keeps the flag down and takes its default. The record comes in by value, so the
// caller's copy stays as it was.
ServerSettings withKeys(ServerSettings s, const NegotiationKeys& keys)
{
    s.NegotiateGiven = keys.Negotiate.has_value();
    s.MaxBlockSizeGiven = keys.MaxBlockSize.has_value();
    s.MaxWindowSizeGiven = keys.MaxWindowSize.has_value();
    s.Negotiate = keys.Negotiate.value_or(0);
    s.MaxBlockSize = keys.MaxBlockSize.value_or(1468);
    s.MaxWindowSize = keys.MaxWindowSize.value_or(16);
    return s;
}

// Before supplies the six basic settings, and withKeys then lays Keys over it. After lists the
// three optional keys alone; a key left out there is expected at its default.
struct KeyCase {
    const char* Name;
    ServerSettings Before;
    NegotiationKeys Keys;
    NegotiationKeys After;
    std::vector<std::string> Lines;
};

void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.Name;
}

class ValidateNegotiationKeys : public SettingsLogTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ValidateNegotiationKeys, FallBackAfterTheSixInTableOrder)
{
    const KeyCase& c = GetParam();
    Settings = withKeys(c.Before, c.Keys);
    validateServerSettings();
    EXPECT_EQ(lines(), c.Lines);
    // An absent key must end at the same default that withKeys put in, so validation may not
    // disturb keys the file didn't give.
    EXPECT_EQ(Settings.Negotiate, c.After.Negotiate.value_or(0));
    EXPECT_EQ(Settings.MaxBlockSize, c.After.MaxBlockSize.value_or(1468));
    EXPECT_EQ(Settings.MaxWindowSize, c.After.MaxWindowSize.value_or(16));
}

// The accepted ranges are 0 to 1 for Negotiate, 8 to 65464 for MaxBlockSize and 1 to 1024 for
// MaxWindowSize, ends included. In the last case level 9 falls back to 0 first, so its own line
// appears and the three bad keys are corrected in silence.
INSTANTIATE_TEST_SUITE_P(Ranges, ValidateNegotiationKeys, ::testing::Values(
    KeyCase{"Absent", valid(), {}, {}, {}},
    KeyCase{"AllAtLowEnds", valid(), {0, 8, 1}, {0, 8, 1}, {}},
    KeyCase{"AllAtHighEnds", valid(), {1, 65464, 1024}, {1, 65464, 1024}, {}},
    KeyCase{"Negotiate2", valid(), {2, {}, {}}, {0, {}, {}}, {NegotiateLine}},
    KeyCase{"NegotiateMinus1", valid(), {-1, {}, {}}, {0, {}, {}}, {NegotiateLine}},
    KeyCase{"NegotiateNoNumber", valid(), {INT32_MIN, {}, {}}, {0, {}, {}}, {NegotiateLine}},
    KeyCase{"MaxBlockSize7", valid(), {{}, 7, {}}, {{}, 1468, {}}, {MaxBlockSizeLine}},
    KeyCase{"MaxBlockSize65465", valid(), {{}, 65465, {}}, {{}, 1468, {}}, {MaxBlockSizeLine}},
    KeyCase{"MaxWindowSize0", valid(), {{}, {}, 0}, {{}, {}, 16}, {MaxWindowSizeLine}},
    KeyCase{"MaxWindowSize1025", valid(), {{}, {}, 1025}, {{}, {}, 16}, {MaxWindowSizeLine}},
    KeyCase{"AllInvalidInOrder", valid(), {5, 0, 0}, {0, 1468, 16}, {NegotiateLine, MaxBlockSizeLine,
        MaxWindowSizeLine}},
    KeyCase{"AfterTheSix", make("", 0, 128, 1, 0, 1), {5, {}, 2000}, {0, {}, 16},
        {RootDirLine, SrvPortLine, RetryCountLine, NegotiateLine, MaxWindowSizeLine}},
    KeyCase{"SilentAtVerbose0", valid(0), {5, 0, 0}, {0, 1468, 16}, {}},
    KeyCase{"SilentAfterVerboseFallback", make("/srv/", 69, 128, 1, 4, 9), {5, 0, 0}, {0, 1468, 16},
        {VerboseLine}}));

TEST_F(SettingsLogTest, ReportShowsOnlyTheGivenNegotiationKeysAfterVerboseLevel)
{
    const std::vector<std::string> six = {
        "The Tuskeld TFTP server uses a configuration file located at /c",
        "Current configuration (as loaded now):",
        "RootDir: /srv/",
        "SrvPort: 69",
        "MaxConn: 128",
        "RetryTimeout: 1",
        "RetryCount: 4",
        "VerboseLevel: 1",
    };
    struct Case {
        NegotiationKeys Keys;
        std::vector<std::string> Extra;
    };
    // The flag decides and not the value: Negotiate 0 is the default, yet it is reported when the
    // file gives it.
    const std::vector<Case> cases = {
        {{}, {}},
        {{1, {}, {}}, {"Negotiate: 1"}},
        {{0, {}, {}}, {"Negotiate: 0"}},
        {{{}, 8192, {}}, {"MaxBlockSize: 8192"}},
        {{{}, {}, 64}, {"MaxWindowSize: 64"}},
        {{1, 65464, 1024}, {"Negotiate: 1", "MaxBlockSize: 65464", "MaxWindowSize: 1024"}},
    };
    for (const Case& c : cases) {
        Settings = withKeys(valid(), c.Keys);
        reportServerSettings("/c");
        std::vector<std::string> expected = six;
        expected.insert(expected.end(), c.Extra.begin(), c.Extra.end());
        expected.push_back("-------------------------");
        EXPECT_EQ(lines(), expected);
        // This loop reads the fixture's own capture, so it has to be emptied, or the next case
        // would find this report in front of its own.
        Capture.clear();
    }
}

// ---------------------------------------------------------------------------
// ListenAddress: four dotted decimals as inet_pton reads them, nothing else;
// reported when given.

TEST(ParseListenAddress, TakesFourDottedDecimalsOnly)
{
    struct Case {
        const char* Text;
        std::optional<uint32_t> Address; // host byte order
    };
    const std::vector<Case> cases = {
        {"0.0.0.0", 0},
        {"127.0.0.1", 0x7f000001},
        {"192.0.2.254", 0xc00002fe},
        {"255.255.255.255", 0xffffffff},
        {"10.1", std::nullopt},
        {"10", std::nullopt},
        {"256.0.0.1", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"010.0.0.1", std::nullopt},
        {"127.0.0.1 ", std::nullopt},
        {" 127.0.0.1", std::nullopt},
        {"127.0.0.1/8", std::nullopt},
        {"::1", std::nullopt},
        {"localhost", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        const std::optional<NetAddress> parsed = parseListenAddress(c.Text);
        // This has to be a fatal check: if an address came back where none is expected, the lines
        // below would dereference an empty optional.
        ASSERT_EQ(parsed.has_value(), c.Address.has_value());
        if (parsed) {
            EXPECT_EQ(ntohl(parsed->IPv4), *c.Address);
        }
    }
}

// The report shows the value as given, after every other key; the start
// judges it (listen_address_test), so a wrong one is shown too.
TEST_F(SettingsLogTest, ListenAddressIsReportedLastWhenGiven)
{
    struct Case {
        const char* Name;
        bool Given;
        const char* Value;
        bool RemapFileGiven;
        std::vector<std::string> Reported; // after VerboseLevel
    };
    // "10.1" is refused by parseListenAddress but must still appear in the report exactly as
    // written. With RemapFile given as well, the address comes after it.
    const std::vector<Case> cases = {
        {"absent", false, "", false, {}},
        {"every address", true, "0.0.0.0", false, {"ListenAddress: 0.0.0.0"}},
        {"after RemapFile", true, "127.0.0.1", true, {"RemapFile: /etc/rules", "ListenAddress: 127.0.0.1"}},
        {"no address", true, "10.1", false, {"ListenAddress: 10.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        LogCapture capture;
        // Level 0 again, so the two optional lines have to come out at the lowest level, like the
        // rest of the report.
        Settings = make("/srv/", 69, 5, 1, 4, 0);
        Settings.ListenAddress = c.Value;
        Settings.ListenAddressGiven = c.Given;
        Settings.RemapFile = c.RemapFileGiven ? "/etc/rules" : "";
        Settings.RemapFileGiven = c.RemapFileGiven;
        reportServerSettings("/etc/tuskeld.conf");
        std::vector<std::string> expected = {
            "The Tuskeld TFTP server uses a configuration file located at /etc/tuskeld.conf",
            "Current configuration (as loaded now):",
            "RootDir: /srv/",
            "SrvPort: 69",
            "MaxConn: 5",
            "RetryTimeout: 1",
            "RetryCount: 4",
            "VerboseLevel: 0",
        };
        expected.insert(expected.end(), c.Reported.begin(), c.Reported.end());
        expected.push_back("-------------------------");
        EXPECT_EQ(capture.lines(), expected);
    }
}

} // namespace
