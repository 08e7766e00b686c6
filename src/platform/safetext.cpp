/*
 * Supplies the checks and the escaping that the safetext header declares. Both scans work byte by
 * byte: hasControlCharacters stops at the first C0, DEL or C1 it finds, while
 * escapeControlCharacters uses utf8CharLength to choose what each step copies or writes out, and
 * how far it then moves.
 */
#include "platform/safetext.h"

#include <cstdint>
#include <cstdio>

namespace skpush {

namespace {

bool isC0OrDel(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A C1 control in UTF-8: 0xC2 followed by 0x80-0x9F.
bool isC1At(std::string_view s, size_t i)
{
    // The bound check comes before reading s[i + 1], so a lone 0xC2 as the last byte is not a C1.
    return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
           static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

} // namespace

size_t utf8CharLength(std::string_view s, size_t i)
{
    // The caller must keep i below s.size().
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() - i < n)
        return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80)
            return 0;
        // For 0xC3 0xA9, cp starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9, with n = 2.
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    const bool overlong = (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

bool hasControlCharacters(std::string_view s)
{
    for (size_t i = 0; i < s.size(); ++i)
        if (isC0OrDel(static_cast<unsigned char>(s[i])) || isC1At(s, i))
            return true;
    return false;
}

std::string escapeControlCharacters(std::string_view s)
{
    std::string out;
    out.reserve(s.size() + 8);
    char buf[8];
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = utf8CharLength(s, i);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (isC0OrDel(c) || n == 0) {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else if (isC1At(s, i)) {
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned char>(s[i + 1]));
            out += buf;
        } else {
            out.append(s.substr(i, n));
        }
        // A byte that starts no UTF-8 character is escaped on its own, and the next byte is looked
        // at afresh.
        i += n == 0 ? 1 : n;
    }
    return out;
}

} // namespace skpush
