// Files and paths. Paths use '/'; a backslash in a built-in relative name stands for it.
// Text files are written UTF-8 with CR LF line ends and read with any line end; a file that
// is not valid UTF-8 is read as Windows-1252.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace skpush {

class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr char kSeparator = '/';

bool fileExists(const std::string& path);
bool folderExists(const std::string& path);
// The folder part of a path, without its trailing separator ("" when there is none).
std::string folderOf(const std::string& path);
// Creates the folder and its parents; raises FileError when that fails.
void makeFolders(const std::string& path);
// a + separator + b, never doubling the separator.
std::string joinPath(const std::string& a, const std::string& b);
std::string withSeparator(const std::string& folder);
// A built-in name written with backslashes, in this platform's form.
std::string nativeName(std::string_view builtin);

// Whether a name from the store or a server, put after its folder, names a file in that folder
// or in one of its subfolders: a relative path ("cam.jpg", "cams/east.jpg") with no ".." step,
// that does not end in a separator and is not the folder itself. Absolute names, "../x" and
// "a/../../x" are not.
bool staysInFolder(const std::string& name);

// The size of the file in bytes, 0 for a folder, -1 when nothing of that name exists.
int64_t GetFileSize(const std::string& fileName);

std::vector<std::string> readTextLines(const std::string& path);
// The lines of a text, split at LF, CR LF or CR; a line end at the very end starts no line.
std::vector<std::string> splitTextLines(std::string_view data);
// Writes (or appends) the lines, each ending in CR LF; raises FileError on failure. Appended
// lines go in whole or not at all.
void writeTextLines(const std::string& path, const std::vector<std::string>& lines);
void appendTextLines(const std::string& path, const std::vector<std::string>& lines);
// Replaces the file with the lines at once: a reader sees the old file or the new one, never
// a part; raises FileError on failure and leaves the old file.
void replaceTextLines(const std::string& path, const std::vector<std::string>& lines);
// The same with the bytes as they are.
void replaceFile(const std::string& path, const std::string& bytes);
// Creates an empty file when none exists.
void touchFile(const std::string& path);
// Copies the file into a file created new for the copy, readable by its owner only: at
// `wanted` when nothing of that name exists, else at `wanted` + "." and six characters of
// our own choosing. Nothing that exists is followed (a symbolic link) or overwritten. Returns
// the path of the copy; raises FileError, leaving nothing behind, when the copy fails.
std::string copyToNewFile(const std::string& from, const std::string& wanted);

// A new, empty file beside `target`, where a download arrives before it takes the target's
// place: its name followed by ".part" and six characters of our own, an ordinary file (mode
// 0666 less the umask), open for writing (the descriptor is returned; `path` gets the name).
// Such files of the target that are older than this process were left by a run that was
// killed, and go first. Raises FileError ("Cannot write TARGET: ...").
int openFileBeside(const std::string& target, std::string& path);

bool isValidUtf8(std::string_view s);
std::string windows1252ToUtf8(std::string_view s);

} // namespace skpush

namespace skpush {
// The program folder: $SKPUSH_HOME when set, else the folder of the running executable;
// always with a trailing separator.
std::string programLocation();
// The folder of the running executable, with a trailing separator ("" when unknown): where
// the programs installed with skpush (timedreport, the window module) are found.
std::string executableFolder();
} // namespace skpush
