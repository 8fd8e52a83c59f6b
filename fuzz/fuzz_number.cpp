// parseConfigNumber on arbitrary value texts, against a reference written
// from the rules: leading spaces skipped; "&H", "&O", "&B" read as unsigned
// 64-bit digits (more than 64 bits, or a value outside the signed 32-bit
// range, gives INT32_MIN); anything else read by strtod with "d"/"D" as
// exponent letters, then rounded half to even with the reference's own
// arithmetic and range test.
#include "core/settings.h"
#include "fuzz_support.h"

#include <cfenv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

int referenceDigit(char c, int radix)
{
    int value = 99;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'z')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
        value = c - 'A' + 10;
    return value < radix ? value : -1;
}

int32_t referenceRadix(std::string_view digits, int radix)
{
    uint64_t value = 0;
    for (const char c : digits) {
        const int digit = referenceDigit(c, radix);
        if (digit < 0)
            break;
        if (__builtin_mul_overflow(value, static_cast<uint64_t>(radix), &value) ||
            __builtin_add_overflow(value, static_cast<uint64_t>(digit), &value))
            return INT32_MIN;
    }
    const auto asSigned = static_cast<int64_t>(value);
    if (asSigned < INT32_MIN || asSigned > INT32_MAX)
        return INT32_MIN;
    return static_cast<int32_t>(asSigned);
}

// Half to even without the floating-point environment: the fraction above
// the floor decides, and a tie goes to the even one of the two neighbours.
int32_t referenceRound(double value)
{
    if (!std::isfinite(value) || std::fabs(value) > 4294967296.0)
        return INT32_MIN;
    const double below = std::floor(value);
    const double fraction = value - below; // exact at this magnitude
    auto whole = static_cast<int64_t>(below);
    if (fraction > 0.5 || (fraction == 0.5 && whole % 2 != 0))
        ++whole;
    if (whole < INT32_MIN || whole > INT32_MAX)
        return INT32_MIN;
    return static_cast<int32_t>(whole);
}

int32_t referenceParse(std::string_view text)
{
    size_t start = 0;
    while (start < text.size() && text[start] == ' ')
        ++start;
    text.remove_prefix(start);
    if (text.empty())
        return 0;
    if (text.size() >= 2 && text[0] == '&') {
        switch (text[1]) {
        case 'H':
        case 'h':
            return referenceRadix(text.substr(2), 16);
        case 'O':
        case 'o':
            return referenceRadix(text.substr(2), 8);
        case 'B':
        case 'b':
            return referenceRadix(text.substr(2), 2);
        default:
            break;
        }
    }
    std::string replaced(text);
    for (char& c : replaced) {
        if (c == 'd')
            c = 'e';
        if (c == 'D')
            c = 'E';
    }
    return referenceRound(std::strtod(replaced.c_str(), nullptr));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(std::fegetround() == FE_TONEAREST, "rounding mode changed");
    const int32_t got = parseConfigNumber(text);
    const int32_t expected = referenceParse(text);
    FUZZ_CHECK(got == expected,
        "parseConfigNumber(" + escapeBytes(text) + ") = " + std::to_string(got) + ", expected " +
            std::to_string(expected));
    return 0;
}
