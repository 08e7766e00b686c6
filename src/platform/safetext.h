// Text that comes from outside (the store, the host's lists, server replies) on its way into
// a protocol command or a log line: control characters are refused where a line break would
// start a command of its own, and shown escaped where a line break would start a line; bytes
// that are not UTF-8 are shown escaped, so that every line written stays UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace skpush {

// The length of the UTF-8 character that starts at s[i] (1 for ASCII), or 0 when the bytes
// there are not one: a stray continuation byte, a sequence cut short, an overlong form, a
// surrogate or a value past U+10FFFF.
size_t utf8CharLength(std::string_view s, size_t i);

// Whether the text holds a control character: C0 (0-31), DEL, or C1 (U+0080-U+009F as UTF-8).
bool hasControlCharacters(std::string_view s);

// The text with each control character and each byte that is not UTF-8 written out: \r, \n,
// \t, \xHH for the other bytes below 32, DEL and every byte that is not part of a UTF-8
// character, \uHHHH for C1. Everything else is left as it is.
std::string escapeControlCharacters(std::string_view s);

} // namespace skpush
