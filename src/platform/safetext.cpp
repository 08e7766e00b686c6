#include "platform/safetext.h"

#include <cstdio>

namespace skpush {

namespace {

bool isC0OrDel(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A C1 control in UTF-8: 0xC2 followed by 0x80-0x9F.
bool isC1At(std::string_view s, size_t i)
{
    return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
           static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

} // namespace

bool hasControlCharacters(std::string_view s)
{
    for (size_t i = 0; i < s.size(); ++i)
        if (isC0OrDel(static_cast<unsigned char>(s[i])) || isC1At(s, i))
            return true;
    return false;
}

std::string escapeControlCharacters(std::string_view s)
{
    if (!hasControlCharacters(s))
        return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    char buf[8];
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (isC0OrDel(c)) {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else if (isC1At(s, i)) {
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned char>(s[i + 1]));
            out += buf;
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace skpush
