// Text on its way into a JSON document (the run's record for machines).
#pragma once

#include <string>
#include <string_view>

namespace skpush {

// The text as a JSON string, quotes included, always valid UTF-8: a byte that is not part of
// a UTF-8 character stands as the session log shows it, \xHH (a backslash in the string).
// Besides the quote and the backslash, every control character (C0, DEL, C1) and the line and
// paragraph separators U+2028 and U+2029 are written as escapes: no text can break a line of
// the document, and the document may stand inside a script. Everything else stays as it is.
std::string jsonString(std::string_view text);

} // namespace skpush
