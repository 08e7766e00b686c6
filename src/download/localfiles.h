// The local side of a download: a file arrives under a name of its own beside its place and
// takes the place only when it is whole, so that the host never reads half a file and never
// loses the copy it has.
#pragma once

#include <string>

namespace skpush {

// A new, empty file beside `target` (its name followed by ".part" and six characters of our
// own), an ordinary file (mode 0666 less the umask). Raises FileError.
std::string newFileBeside(const std::string& target);
// The file takes the place of `target` at once. Raises FileError, and removes `from`, when it
// cannot.
void putInPlace(const std::string& from, const std::string& target);
// A copy of `from` takes the place of `to` at once: a reader sees the old copy or the new
// one. Raises FileError, leaving `to` as it was.
void copyReplacing(const std::string& from, const std::string& to);

} // namespace skpush
