// Text that comes from outside (the store, the host's lists, server replies) on its way into
// a protocol command or a log line: control characters are refused where a line break would
// start a command of its own, and shown escaped where a line break would start a line.
#pragma once

#include <string>
#include <string_view>

namespace skpush {

// Whether the text holds a control character: C0 (0-31), DEL, or C1 (U+0080-U+009F as UTF-8).
bool hasControlCharacters(std::string_view s);

// The text with each control character written out: \r, \n, \t, \xHH for the other bytes
// below 32 and DEL, \uHHHH for C1. Everything else is left as it is.
std::string escapeControlCharacters(std::string_view s);

} // namespace skpush
