// durationToString on finite doubles (each 8 input bytes are one double;
// non-finite ones are skipped). The text must have the form -?[0-9]+.[0-9]{2}
// and equal a reference that rounds the shortest round-trip decimal text of
// the value to hundredths, an exact half hundredth toward zero, "0.00" below
// 0.01 in magnitude. For moderate magnitudes the text must also be within
// half a hundredth of the value (a hundredth below 0.01).
#include "core/log.h"
#include "fuzz_support.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool hasDurationForm(std::string_view text)
{
    size_t i = 0;
    if (i < text.size() && text[i] == '-')
        ++i;
    const size_t digitsStart = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    if (i == digitsStart || i + 3 != text.size() || text[i] != '.')
        return false;
    return text[i + 1] >= '0' && text[i + 1] <= '9' && text[i + 2] >= '0' && text[i + 2] <= '9';
}

// Adds one to a string of decimal digits.
std::string incrementDigits(std::string digits)
{
    for (size_t i = digits.size(); i-- > 0;) {
        if (digits[i] != '9') {
            ++digits[i];
            return digits;
        }
        digits[i] = '0';
    }
    return "1" + digits;
}

std::string referenceDuration(double seconds)
{
    if (std::fabs(seconds) < 0.01)
        return "0.00";
    char buffer[512];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(seconds), std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
    while (fraction.size() < 2)
        fraction += '0';
    std::string remainder = fraction.substr(2);
    while (!remainder.empty() && remainder.back() == '0')
        remainder.pop_back();
    // Without trailing zeros, comparing the digit strings compares the
    // fractions they stand for: only more than one half rounds up.
    std::string hundredths = whole + fraction.substr(0, 2);
    if (remainder > "5")
        hundredths = incrementDigits(hundredths);
    return std::string(seconds < 0 ? "-" : "") + hundredths.substr(0, hundredths.size() - 2) + "." +
        hundredths.substr(hundredths.size() - 2);
}

void checkDuration(double seconds)
{
    const std::string got = durationToString(seconds);
    const auto shown = [seconds] {
        char text[64];
        std::snprintf(text, sizeof text, "%.17g (%a)", seconds, seconds);
        return std::string(text);
    };
    FUZZ_CHECK(hasDurationForm(got), "durationToString(" + shown() + ") = " + escapeBytes(got));
    const std::string expected = referenceDuration(seconds);
    FUZZ_CHECK(got == expected,
        "durationToString(" + shown() + ") = " + escapeBytes(got) + ", expected " + escapeBytes(expected));
    FUZZ_CHECK((got[0] == '-') == (seconds <= -0.01), "sign of " + got + " for " + shown());
    if (std::fabs(seconds) < 1e12) {
        // The shortest text may lie up to half a unit in the last place away
        // from the value itself.
        const double ulp = std::nextafter(std::fabs(seconds), INFINITY) - std::fabs(seconds);
        const double back = std::strtod(got.c_str(), nullptr);
        const double bound = std::fabs(seconds) < 0.01 ? 0.01 : 0.005 + 4 * ulp;
        FUZZ_CHECK(
            std::fabs(back - seconds) <= bound, "durationToString(" + shown() + ") = " + got + " is too far off");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (size_t offset = 0; offset + sizeof(double) <= size; offset += sizeof(double)) {
        double seconds;
        std::memcpy(&seconds, data + offset, sizeof seconds);
        if (std::isfinite(seconds))
            checkDuration(seconds);
    }
    return 0;
}
