// Text on its way into a JSON document (the run's record for machines).
#pragma once

#include <string>
#include <string_view>

namespace skpush {

// The text as a JSON string, quotes included. Text that is not valid UTF-8 is taken as
// Windows-1252, as the program reads such text files, so the result is always valid UTF-8.
// Besides the quote and the backslash, every control character (C0, DEL, C1) and the line and
// paragraph separators U+2028 and U+2029 are written as escapes: no text can break a line of
// the document, and the document may stand inside a script. Everything else stays as it is.
std::string jsonString(std::string_view text);

} // namespace skpush
