// Unit tests of the console log: the renderings of values in log
// lines, the escaping of control bytes, and the level gate.

#include "core/log.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Puts the log's level back at the end, since these tests change it.
class LevelRestore {
public:
    LevelRestore() : Saved(Log.Level) {}
    ~LevelRestore() { Log.Level = Saved; }
    LevelRestore(const LevelRestore&) = delete;
    LevelRestore& operator=(const LevelRestore&) = delete;

private:
    int32_t Saved;
};

// A host value whose bytes in memory are the given bytes, first byte first:
// the network byte order that SDL_net delivers, on any machine.
uint32_t hostFromBytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t host;
    std::memcpy(&host, bytes, 4);
    return host;
}

// A port as SDL_net delivers it: a 16-bit value whose bytes in memory are in
// network order, held in the low 16 bits of a 32-bit value.
uint32_t portFromBytes(uint8_t high, uint8_t low)
{
    const uint8_t bytes[2] = {high, low};
    uint16_t port;
    std::memcpy(&port, bytes, 2);
    return port;
}

// ---------------------------------------------------------------------------
// durationToString

struct DurationCase {
    double Seconds;
    const char* Expected;
};

class DurationToString : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationToString, RendersTwoDecimalsRoundingHalfTowardZero)
{
    const DurationCase& c = GetParam();
    EXPECT_EQ(durationToString(c.Seconds), c.Expected) << "seconds = " << c.Seconds;
}

INSTANTIATE_TEST_SUITE_P(DocumentedExamples, DurationToString, ::testing::Values(
    DurationCase{0.0, "0.00"},
    DurationCase{0.004, "0.00"},
    DurationCase{0.005, "0.00"},
    DurationCase{0.009, "0.00"},
    DurationCase{0.01, "0.01"},
    DurationCase{0.0151, "0.02"},
    DurationCase{0.125, "0.12"},
    DurationCase{1.234, "1.23"},
    DurationCase{1.235, "1.23"},
    DurationCase{12.5, "12.50"},
    DurationCase{59.999, "60.00"},
    DurationCase{-3.456, "-3.46"}));

INSTANTIATE_TEST_SUITE_P(MoreCases, DurationToString, ::testing::Values(
    // A carry runs into the integer part, also through several nines.
    DurationCase{9.999, "10.00"},
    DurationCase{99.996, "100.00"},
    DurationCase{0.996, "1.00"},
    // Exactly half a hundredth (in the shortest decimal text) is dropped;
    // anything beyond it rounds up.
    DurationCase{0.995, "0.99"},
    DurationCase{0.015, "0.01"},
    DurationCase{99.995, "99.99"},
    DurationCase{99.9951, "100.00"},
    DurationCase{2.675, "2.67"},
    DurationCase{2.6751, "2.68"},
    DurationCase{0.0149, "0.01"},
    // The rule applies to the shortest text that reads back as the double,
    // not to its exact binary value: these doubles lie just above the half
    // (2.34500000000000019...), yet their shortest text is an exact half.
    DurationCase{2.345, "2.34"},
    DurationCase{3.455, "3.45"},
    DurationCase{10.005, "10.00"},
    DurationCase{8.125, "8.12"},
    // A shortest text with digits beyond the half rounds up.
    DurationCase{0.015000000000000001, "0.02"},
    DurationCase{0.30000000000000004, "0.30"},
    // Below 0.01 in magnitude: "0.00", never "-0.00".
    DurationCase{-0.005, "0.00"},
    DurationCase{-0.0099, "0.00"},
    DurationCase{-0.0, "0.00"},
    DurationCase{1e-300, "0.00"},
    DurationCase{0.00999999, "0.00"},
    // Negative values of at least 0.01 get their sign; the same rounding
    // applies to the magnitude.
    DurationCase{-0.01, "-0.01"},
    DurationCase{-1.235, "-1.23"},
    DurationCase{-9.999, "-10.00"},
    DurationCase{-0.0151, "-0.02"},
    // Whole numbers and short fractions are padded to two decimals.
    DurationCase{1.0, "1.00"},
    DurationCase{3.1, "3.10"},
    DurationCase{60.0, "60.00"},
    // Large values, no grouping.
    DurationCase{123456.785, "123456.78"},
    DurationCase{123456.786, "123456.79"},
    DurationCase{86400.0, "86400.00"},
    DurationCase{1700000000.123456, "1700000000.12"},
    DurationCase{1e20, "100000000000000000000.00"}));

// ---------------------------------------------------------------------------
// addressToString and portToString

TEST(AddressToString, ShowsTheBytesInWireOrderOnAnyMachine)
{
    EXPECT_EQ(addressToString(hostFromBytes(192, 0, 2, 7)), "192.0.2.7");
    EXPECT_EQ(addressToString(hostFromBytes(10, 0, 0, 1)), "10.0.0.1");
    EXPECT_EQ(addressToString(hostFromBytes(127, 0, 0, 1)), "127.0.0.1");
    EXPECT_EQ(addressToString(hostFromBytes(0, 0, 0, 0)), "0.0.0.0");
    EXPECT_EQ(addressToString(hostFromBytes(255, 255, 255, 255)), "255.255.255.255");
    EXPECT_EQ(addressToString(hostFromBytes(1, 2, 3, 4)), "1.2.3.4");
    // No leading zeros.
    EXPECT_EQ(addressToString(hostFromBytes(8, 80, 100, 9)), "8.80.100.9");
}

TEST(PortToString, ShowsTheOrdinaryPortNumberOnAnyMachine)
{
    EXPECT_EQ(portToString(portFromBytes(0x04, 0xD2)), "1234");
    EXPECT_EQ(portToString(portFromBytes(0x00, 0x45)), "69");
    EXPECT_EQ(portToString(portFromBytes(0x00, 0x00)), "0");
    EXPECT_EQ(portToString(portFromBytes(0x00, 0x01)), "1");
    EXPECT_EQ(portToString(portFromBytes(0x01, 0x00)), "256");
    EXPECT_EQ(portToString(portFromBytes(0xFF, 0xFF)), "65535");
    EXPECT_EQ(portToString(portFromBytes(0x80, 0x00)), "32768");
}

TEST(PortToString, IgnoresTheHighSixteenBits)
{
    EXPECT_EQ(portToString(portFromBytes(0x04, 0xD2) | 0xABCD0000u), "1234");
    EXPECT_EQ(portToString(portFromBytes(0x00, 0x45) | 0xFFFF0000u), "69");
}

TEST(AddressAndPort, ClientAt10_0_0_1Port69)
{
    EXPECT_EQ(addressToString(hostFromBytes(10, 0, 0, 1)) + ":" + portToString(portFromBytes(0, 69)), "10.0.0.1:69");
}

// ---------------------------------------------------------------------------
// Signed and unsigned decimal

TEST(SignedDecimal, PlainDecimalWithMinusOnlyWhenNegative)
{
    EXPECT_EQ(signedDecimal(0), "0");
    EXPECT_EQ(signedDecimal(1), "1");
    EXPECT_EQ(signedDecimal(69), "69");
    EXPECT_EQ(signedDecimal(-1), "-1");
    EXPECT_EQ(signedDecimal(65535), "65535");
    EXPECT_EQ(signedDecimal(1000000), "1000000");
    EXPECT_EQ(signedDecimal(INT32_MAX), "2147483647");
    EXPECT_EQ(signedDecimal(INT32_MIN), "-2147483648");
}

TEST(UnsignedDecimal, NeverNegative)
{
    EXPECT_EQ(unsignedDecimal(0u), "0");
    EXPECT_EQ(unsignedDecimal(1u), "1");
    EXPECT_EQ(unsignedDecimal(65536u), "65536");
    EXPECT_EQ(unsignedDecimal(2147483647u), "2147483647");
    EXPECT_EQ(unsignedDecimal(2147483648u), "2147483648");
    EXPECT_EQ(unsignedDecimal(4294967295u), "4294967295");
}

// ---------------------------------------------------------------------------
// renderLine: the escaping rule

struct RenderCase {
    std::string Text;
    bool ConsoleMode;
    std::string Expected;
};

// Names for the parameterised cases, so that a failure says which one.
void PrintTo(const RenderCase& c, std::ostream* os)
{
    *os << (c.ConsoleMode ? "console " : "plain ") << ::testing::PrintToString(c.Text);
}

class RenderLine : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderLine, EscapesControlBytes)
{
    const RenderCase& c = GetParam();
    EXPECT_EQ(renderLine(c.Text, c.ConsoleMode), c.Expected);
}

// The visible form of a terminal-switching byte b: ESC % G, the UTF-8 form of
// U+F000 + b, ESC % @.
std::string visible(uint8_t b)
{
    const uint32_t code = 0xF000u + b;
    std::string out = "\x1b%G";
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
    out += "\x1b%@";
    return out;
}

INSTANTIATE_TEST_SUITE_P(Plain, RenderLine, ::testing::Values(
    RenderCase{"", false, "\n"},
    RenderCase{"hello", false, "hello\n"},
    RenderCase{"a\nb", false, "a\\x0Ab\n"},
    RenderCase{"\n", false, "\\x0A\n"},
    RenderCase{"\r", false, "\\x0D\n"},
    RenderCase{"line\r\n", false, "line\\x0D\\x0A\n"},
    RenderCase{"\x1b[31mred", false, "\\x1B[31mred\n"},
    RenderCase{"\x7f", false, "\\x7F\n"},
    RenderCase{"a\0b"s, false, "a\\x00b\n"},
    RenderCase{"\x01", false, "\\x01\n"},
    RenderCase{"\x08", false, "\\x08\n"},
    RenderCase{"\x0c", false, "\\x0C\n"},
    RenderCase{"\x0e\x0f", false, "\\x0E\\x0F\n"},
    RenderCase{"\x1f", false, "\\x1F\n"},
    // Tab, space and well-formed UTF-8 pass unchanged; bytes from 128 up
    // that are no part of it are escaped.
    RenderCase{"a\tb", false, "a\tb\n"},
    RenderCase{" ", false, " \n"},
    RenderCase{"\x80\xff\xc3\xa4", false, "\\x80\\xFF\xc3\xa4\n"},
    // A backslash is not escaped itself.
    RenderCase{"C:\\x41", false, "C:\\x41\n"},
    RenderCase{"\\", false, "\\\n"},
    RenderCase{"~", false, "~\n"}));

INSTANTIATE_TEST_SUITE_P(Console, RenderLine, ::testing::Values(
    RenderCase{"", true, "\n"},
    RenderCase{"hello", true, "hello\n"},
    RenderCase{"a\0b"s, true, "a b\n"},
    RenderCase{"\0\0"s, true, "  \n"},
    RenderCase{"\x08", true, "\x1b%G\xEF\x80\x88\x1b%@\n"},
    RenderCase{"\x0c", true, "\x1b%G\xEF\x80\x8C\x1b%@\n"},
    RenderCase{"\x0e", true, "\x1b%G\xEF\x80\x8E\x1b%@\n"},
    RenderCase{"\x0f", true, "\x1b%G\xEF\x80\x8F\x1b%@\n"},
    RenderCase{"\x1b", true, "\x1b%G\xEF\x80\x9B\x1b%@\n"},
    RenderCase{"x\x1b[2Jy", true, "x" + visible(27) + "[2Jy\n"},
    RenderCase{"\n", true, "\\x0A\n"},
    RenderCase{"\r", true, "\\x0D\n"},
    RenderCase{"\x01", true, "\\x01\n"},
    RenderCase{"\x07", true, "\\x07\n"},
    RenderCase{"\x7f", true, "\\x7F\n"},
    RenderCase{"\x1f", true, "\\x1F\n"},
    RenderCase{"a\tb", true, "a\tb\n"},
    RenderCase{"\x80\xff", true, "\\x80\\xFF\n"},
    RenderCase{"\\", true, "\\\n"}));

// Bytes from 128 up: well-formed UTF-8 (RFC 3629) stays as it is, except the
// C1 controls U+0080 to U+009F; every other such byte is escaped on its own.
// The same in both modes, since a terminal takes a raw 9B, or C2 9B in UTF-8,
// for CSI.
const std::vector<std::pair<std::string, std::string>> HighByteCases = {
    {"raw 9B (CSI)", "a\x9b" "31mb"},
    {"C2 9B, CSI in UTF-8", "a\xc2\x9b" "31mb"},
    {"C2 80, the first C1 control", "\xc2\x80"},
    {"C2 9F, the last C1 control", "\xc2\x9f"},
    {"C2 A0, no-break space: no control", "\xc2\xa0"},
    {"invalid lead byte FF", "\xff"},
    {"invalid lead byte F5", "\xf5\x80\x80\x80"},
    {"lone continuation byte", "\x80"},
    {"overlong two bytes for NUL", "\xc0\x80"},
    {"overlong two bytes for ESC", "\xc0\x9b"},
    {"overlong three bytes for a slash", "\xe0\x80\xaf"},
    {"overlong four bytes", "\xf0\x80\x80\xaf"},
    {"surrogate U+D800", "\xed\xa0\x80"},
    {"above U+10FFFF", "\xf4\x90\x80\x80"},
    {"sequence cut short by an ASCII byte", "\xe4\xb8z"},
    {"sequence cut short at the end", "\xe4\xb8"},
    {"sequence cut short by another lead byte", "\xe4\xc3\xa9"},
    {"e acute", "caf\xc3\xa9"},
    {"e caron, whose second byte is 9B", "\xc4\x9b"},
    {"CJK", "\xe4\xb8\xad\xe6\x96\x87"},
    {"U+FFFD", "\xef\xbf\xbd"},
    {"four bytes, U+1F600", "\xf0\x9f\x98\x80"},
    {"U+10FFFF, the last code point", "\xf4\x8f\xbf\xbf"},
};

TEST(RenderLineHighBytes, C1ControlsAndMalformedUtf8AreEscapedWellFormedTextStays)
{
    const std::vector<std::string> expected = {
        "a\\x9B31mb",
        "a\\xC2\\x9B31mb",
        "\\xC2\\x80",
        "\\xC2\\x9F",
        "\xc2\xa0",
        "\\xFF",
        "\\xF5\\x80\\x80\\x80",
        "\\x80",
        "\\xC0\\x80",
        "\\xC0\\x9B",
        "\\xE0\\x80\\xAF",
        "\\xF0\\x80\\x80\\xAF",
        "\\xED\\xA0\\x80",
        "\\xF4\\x90\\x80\\x80",
        "\\xE4\\xB8z",
        "\\xE4\\xB8",
        "\\xE4\xc3\xa9",
        "caf\xc3\xa9",
        "\xc4\x9b",
        "\xe4\xb8\xad\xe6\x96\x87",
        "\xef\xbf\xbd",
        "\xf0\x9f\x98\x80",
        "\xf4\x8f\xbf\xbf",
    };
    ASSERT_EQ(expected.size(), HighByteCases.size());
    for (size_t i = 0; i < HighByteCases.size(); ++i) {
        const auto& [name, text] = HighByteCases[i];
        for (const bool console : {false, true})
            EXPECT_EQ(renderLine(text, console), expected[i] + "\n") << name << (console ? ", console" : ", plain");
    }
}

// Every code point in its UTF-8 form: the C1 controls are escaped, all others
// from U+00A0 up stay as they are.
TEST(RenderLineHighBytes, EveryCodePointAboveAsciiInItsUtf8Form)
{
    static const char hex[] = "0123456789ABCDEF";
    for (uint32_t code = 0x80; code <= 0x10FFFF; ++code) {
        if (code >= 0xD800 && code <= 0xDFFF)
            continue;
        std::string text;
        if (code < 0x800) {
            text += static_cast<char>(0xC0 | (code >> 6));
        } else if (code < 0x10000) {
            text += static_cast<char>(0xE0 | (code >> 12));
            text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (code >> 18));
            text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        }
        text += static_cast<char>(0x80 | (code & 0x3F));
        std::string expected = text;
        if (code <= 0x9F) {
            expected.clear();
            for (const char c : text)
                expected += "\\x"s + hex[static_cast<uint8_t>(c) >> 4] + hex[c & 15];
        }
        const std::string out = renderLine(text, false);
        if (out != expected + "\n") {
            ADD_FAILURE() << "U+" << std::hex << code << ": " << ::testing::PrintToString(out);
            return;
        }
    }
}

// Every single byte in both modes, against the rule as the issue states it.
TEST(RenderLineAllBytes, EveryByteFollowsTheRule)
{
    static const char hex[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        const std::string text(1, static_cast<char>(b));
        const std::string escaped = "\\x"s + hex[b >> 4] + hex[b & 15];
        // A single byte of 128 or more is never a whole UTF-8 sequence.
        const bool control = (b < 32 && b != 9) || b >= 127;

        const std::string plain = control ? escaped : text;
        EXPECT_EQ(renderLine(text, false), plain + "\n") << "byte " << b;

        std::string console;
        if (b == 0)
            console = " ";
        else if (b == 8 || b == 12 || b == 14 || b == 15 || b == 27)
            console = visible(static_cast<uint8_t>(b));
        else
            console = control ? escaped : text;
        EXPECT_EQ(renderLine(text, true), console + "\n") << "byte " << b;
    }
}

// On the console a glyph ends with ESC % G under a UTF-8 locale, which keeps
// a UTF-8 terminal in UTF-8, and with ESC % @ otherwise; the escaping does
// not depend on the locale.
TEST(RenderLineLocale, GlyphEndingFollowsTheLocale)
{
    const std::string glyph = "\x1b%G\xEF\x80\x9B"; // ESC as U+F01B
    EXPECT_EQ(renderLine("a\x1b" "b", true, false), "a" + glyph + "\x1b%@b\n");
    EXPECT_EQ(renderLine("a\x1b" "b", true, true), "a" + glyph + "\x1b%Gb\n");
    const auto endingInUtf8 = [](uint8_t b) {
        std::string out = visible(b);
        return out.replace(out.size() - 3, 3, "\x1b%G");
    };
    EXPECT_EQ(renderLine("\x0e\x0f", true, true), endingInUtf8(14) + endingInUtf8(15) + "\n");
    for (const bool utf8 : {false, true}) {
        EXPECT_EQ(renderLine("a\x1b" "b", false, utf8), "a\\x1Bb\n");
        EXPECT_EQ(renderLine("\xc2\x9b\xc4\x9b", true, utf8), "\\xC2\\x9B\xc4\x9b\n");
    }
}

TEST(LogOutput, LogMessageEndsGlyphsPerLogUtf8Locale)
{
    LogCapture capture;
    Log.Level = 0;
    Log.ConsoleMode = true;
    Log.Utf8Locale = true;
    logMessage("\x1b", 0);
    EXPECT_EQ(capture.take(), "\x1b%G\xEF\x80\x9B\x1b%G\n");
    Log.Utf8Locale = false;
    logMessage("\x1b", 0);
    EXPECT_EQ(capture.take(), visible(27) + "\n");
}

TEST(RenderLineAllBytes, AlwaysExactlyOneLineFeedAtTheEnd)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    for (const bool console : {false, true}) {
        const std::string out = renderLine(all + all, console);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), '\n');
        EXPECT_EQ(out.find('\n'), out.size() - 1) << "console " << console;
        EXPECT_EQ(out.find('\r'), std::string::npos) << "console " << console;
        EXPECT_EQ(out.find('\0'), std::string::npos) << "console " << console;
    }
}

// ---------------------------------------------------------------------------
// The gate and the line output

TEST(LogGate, PrintsWhenTheLevelIsAtMostVerboseLevel)
{
    LogCapture capture;
    const LevelRestore restoreLevel;
    for (int verbose = 0; verbose <= 3; ++verbose) {
        Log.Level = verbose;
        for (int level = 0; level <= 3; ++level) {
            const std::string text = "v" + std::to_string(verbose) + " l" + std::to_string(level);
            logMessage(text, static_cast<uint8_t>(level));
            const std::string expected = level <= verbose ? text + "\n" : "";
            EXPECT_EQ(capture.take(), expected) << "VerboseLevel " << verbose << ", level " << level;
            EXPECT_EQ(logEnabled(static_cast<uint8_t>(level)), level <= verbose);
        }
    }
}

TEST(LogGate, LevelZeroAlwaysPrintsAndHighLevelsNeverAtThree)
{
    LogCapture capture;
    const LevelRestore restoreLevel;
    Log.Level = 0;
    logMessage("always", 0);
    EXPECT_EQ(capture.take(), "always\n");
    Log.Level = 3;
    logMessage("never", 4);
    logMessage("never", 255);
    EXPECT_EQ(capture.take(), "");
    EXPECT_FALSE(logEnabled(255));
}

// The comparison is unsigned: a (never validated) negative VerboseLevel reads
// as a very large number and lets every level through.
TEST(LogGate, ComparisonIsUnsigned)
{
    LogCapture capture;
    const LevelRestore restoreLevel;
    Log.Level = -1;
    logMessage("through", 255);
    EXPECT_EQ(capture.take(), "through\n");
    EXPECT_TRUE(logEnabled(255));
}

// take() reads the log file right after each call, without waiting, so a
// line found there was written before the call returned.
TEST(LogOutput, EachLineIsWrittenAtOnceAndInOrder)
{
    LogCapture capture;
    const LevelRestore restoreLevel;
    Log.Level = 1;
    logMessage("first", 1);
    EXPECT_EQ(capture.take(), "first\n");
    logMessage("", 0);
    EXPECT_EQ(capture.take(), "\n");
    logMessage("second", 0);
    logMessage("third", 1);
    EXPECT_EQ(capture.take(), "second\nthird\n");
}

TEST(LogOutput, LogMessageEscapesPerLogConsoleMode)
{
    LogCapture capture;
    const LevelRestore restoreLevel;
    Log.Level = 0;
    Log.ConsoleMode = false;
    logMessage("a\0b\nc\x1b"s, 0);
    EXPECT_EQ(capture.take(), "a\\x00b\\x0Ac\\x1B\n");
    Log.ConsoleMode = true;
    logMessage("a\0b\nc\x1b"s, 0);
    EXPECT_EQ(capture.take(), "a b\\x0Ac" + visible(27) + "\n");
}

TEST(LogOutput, WriteLineIgnoresTheGate)
{
    LogCapture capture;
    const LevelRestore restoreLevel;
    Log.Level = 0;
    writeLine("help text\tline");
    EXPECT_EQ(capture.take(), "help text\tline\n");
    writeLine("with\rcr");
    EXPECT_EQ(capture.take(), "with\\x0Dcr\n");
}

TEST(LogOutput, LongLineIsWrittenWhole)
{
    LogCapture capture;
    const LevelRestore restoreLevel;
    Log.Level = 0;
    const std::string text(20000, 'x');
    logMessage(text, 0);
    EXPECT_EQ(capture.take(), text + "\n");
}

} // namespace
