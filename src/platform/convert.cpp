/*
 * Parses decimal integers strictly and formats fractions num/den with rounding half away from
 * zero, in 128-bit arithmetic so that scaling by 100 cannot overflow.
 */
#include "platform/convert.h"


namespace skpush {

int32_t StrToInt(const std::string& s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    const size_t digits = i;
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        // Stopping just past 2^31 keeps v from overflowing on a long digit string, and the check
        // below still rejects the result.
        if (v > 2147483648LL)
            break;
    }
    // No digits, trailing characters (blanks included), or a value outside the sign's range all
    // throw: "-2147483648" passes, "2147483648" does not.
    if (i == digits || i != s.size() || v > (negative ? 2147483648LL : 2147483647LL))
        throw ConvertError("'" + s + "' is not a valid integer value");
    return static_cast<int32_t>(negative ? -v : v);
}

namespace {
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// |num| / den rounded half away from zero, for den > 0; the sign is returned apart.
uint64_t roundAbs(Int128 num, int64_t den, bool& negative)
{
    negative = num < 0;
    const auto n = static_cast<UInt128>(negative ? -num : num);
    const auto d = static_cast<UInt128>(den);
    // (2n+d)/(2d) is floor(n/d + 1/2): for n=7 and d=2 it gives 16/4 = 4, so 3.5 rounds to 4.
    return static_cast<uint64_t>((2 * n + d) / (2 * d));
}
} // namespace

std::string fixed2(int64_t num, int64_t den)
{
    bool negative;
    const uint64_t h = roundAbs(static_cast<Int128>(num) * 100, den, negative);
    const uint64_t frac = h % 100;
    // The sign shows only when the rounded value is not zero, so -1/1000 prints "0.00". A frac of
    // 5 prints as ".05".
    return std::string(negative && h != 0 ? "-" : "") + std::to_string(h / 100) + (frac < 10 ? ".0" : ".") +
           std::to_string(frac);
}

std::string roundedPadded(int64_t num, int64_t den, size_t width)
{
    bool negative;
    const uint64_t r = roundAbs(num, den, negative);
    std::string s = (negative && r != 0 ? "-" : "") + std::to_string(r);
    if (s.size() < width)
        s.insert(0, width - s.size(), ' ');
    return s;
}

} // namespace skpush
