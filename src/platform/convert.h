// Numbers as the store holds them (decimal strings) and as the log files show them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace skpush {

class ConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A decimal 32-bit integer: optional leading blanks, an optional sign, digits. Anything else
// raises ConvertError with the text "'<s>' is not a valid integer value".
int32_t StrToInt(const std::string& s);
// The low 16 bits, as the 16-bit variables of the run hold them.
inline int16_t toInt16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)); }

// num / den with exactly two decimals, rounded half away from zero ("1.50", "-0.25").
std::string fixed2(int64_t num, int64_t den);
// num / den rounded to a whole number, padded on the left with blanks to `width`.
std::string roundedPadded(int64_t num, int64_t den, size_t width);

} // namespace skpush
