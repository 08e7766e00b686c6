/*
 * Provides path helpers, checks on files and folders, reading of text files with an encoding
 * fallback, and several ways of writing. Plain writes truncate or append, where an append goes in
 * whole lines or not at all. replaceFile and replaceTextLines write a synced temporary file beside
 * the target and rename it over the target. A download gets a ".part" temporary file beside its
 * target, after leftovers from earlier processes are removed, and copyToNewFile never overwrites
 * an existing name. Every failure is raised as FileError naming the path and the strerror text.
 */
#include "platform/files.h"

#include "platform/safetext.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace skpush {

bool fileExists(const std::string& path)
{
    struct stat st {};
    // An empty path is false without calling stat; stat follows symbolic links, so a link to a
    // file counts as a file.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool folderExists(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string folderOf(const std::string& path)
{
    // "a/b/c" gives "a/b", "/x" gives the root separator alone, and a bare "name" gives an empty
    // string.
    const auto pos = path.rfind(kSeparator);
    if (pos == std::string::npos)
        return "";
    return pos == 0 ? std::string(1, kSeparator) : path.substr(0, pos);
}

void makeFolders(const std::string& path)
{
    if (path.empty() || folderExists(path))
        return;
    std::string parent = folderOf(path);
    // The recursion stops at an empty parent, and the comparison stops it at the root, whose
    // folderOf is the root itself.
    if (!parent.empty() && parent != path)
        makeFolders(parent);
    // EEXIST is accepted because another process may create the folder between the check and
    // mkdir; 0777 is narrowed by the umask.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        throw FileError("Cannot create folder " + path + ": " + std::strerror(errno));
}

std::string joinPath(const std::string& a, const std::string& b)
{
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    const bool aEnds = a.back() == kSeparator;
    const bool bStarts = b.front() == kSeparator;
    // Exactly one separator lands at the join: "a/" plus "/b" gives "a/b", and "a" plus "b" gives
    // "a/b". Only one leading separator of b is dropped.
    if (aEnds && bStarts)
        return a + b.substr(1);
    if (aEnds || bStarts)
        return a + b;
    return a + kSeparator + b;
}

std::string withSeparator(const std::string& folder)
{
    if (!folder.empty() && folder.back() == kSeparator)
        return folder;
    return folder + kSeparator;
}

std::string nativeName(std::string_view builtin)
{
    std::string s(builtin);
    for (char& c : s)
        if (c == '\\')
            c = kSeparator;
    return s;
}

bool staysInFolder(const std::string& name)
{
    // Absolute names and names ending in a separator are refused here; the loop then refuses any
    // ".." part and a last part of ".". So "x/../y" and "x/." fail, while "a/./b" passes.
    if (name.empty() || name.front() == kSeparator || name.back() == kSeparator)
        return false;
    std::string last;
    // Because the name never ends in a separator, the last part ends at size() and start then
    // moves past it, which ends the loop.
    for (size_t start = 0; start <= name.size();) {
        size_t end = name.find(kSeparator, start);
        if (end == std::string::npos)
            end = name.size();
        last = name.substr(start, end - start);
        if (last == "..")
            return false;
        start = end + 1;
    }
    return last != ".";
}

int64_t GetFileSize(const std::string& fileName)
{
    struct stat st {};
    if (fileName.empty() || ::stat(fileName.c_str(), &st) != 0)
        return -1;
    // -1 means an empty path or a failed stat; a folder reports 0.
    return S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
}

namespace {

// When this process started, near enough: what is older was left by an earlier one.
const std::filesystem::file_time_type kProcessStarted = std::filesystem::file_time_type::clock::now();

// Whether `name` is `base` + ".part" + six characters of mkstemp's.
bool isPartOf(const std::string& name, const std::string& base)
{
    static const std::string kPart = ".part";
    // The length check comes first, so the comparisons cannot read past the name; the last six
    // characters must be letters or digits, as mkostemp fills them in.
    if (name.size() != base.size() + kPart.size() + 6 || name.compare(0, base.size(), base) != 0 ||
        name.compare(base.size(), kPart.size(), kPart) != 0)
        return false;
    for (size_t i = base.size() + kPart.size(); i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

} // namespace

int openFileBeside(const std::string& target, std::string& path)
{
    namespace fs = std::filesystem;
    const fs::path t(target);
    const std::string base = t.filename().string();
    std::error_code ec;
    std::vector<fs::path> stale;
    // A bare file name is looked for in the current folder.
    const fs::path dir = t.has_parent_path() ? t.parent_path() : fs::path(".");
    // The error_code overloads end the scan quietly on an unreadable folder instead of throwing,
    // and an entry whose checks set ec is skipped.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only regular, non-link files older than this process are removed, so this process's own
        // downloads in progress are kept.
        if (isPartOf(name, base) && !it->is_symlink(ec) && it->is_regular_file(ec) &&
            it->last_write_time(ec) < kProcessStarted && !ec)
            stale.push_back(it->path());
    }
    for (const auto& p : stale)
        fs::remove(p, ec);
    path = target + ".partXXXXXX";
    // mkostemp replaces the XXXXXX in place, so `path` returns the real name to the caller
    // together with the open descriptor.
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        throw FileError("Cannot write " + target + ": " + std::strerror(errno));
    // mkstemp makes the file for its owner only; a download is an ordinary file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    return fd;
}

bool isValidUtf8(std::string_view s)
{
    // utf8CharLength returns 0 for a malformed sequence at i, and otherwise the step to the next
    // character; an empty string is valid.
    for (size_t i = 0, n; i < s.size(); i += n)
        if ((n = utf8CharLength(s, i)) == 0)
            return false;
    return true;
}

namespace {

void appendUtf8(std::string& out, uint32_t cp)
{
    // At most three bytes are written, enough for every value passed here, since they all fit in
    // 16 bits. 0xE9 becomes 0xC3 0xA9: 0xC0 | 3 and 0x80 | 0x29.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// 0x80..0x9F of Windows-1252; the five unassigned places keep their C1 code points.
const uint16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw FileError("Cannot open file " + path + ": " + std::strerror(errno));
    std::ostringstream ss;
    // The whole stream is copied in binary mode, so line ends reach the splitter untouched.
    ss << in.rdbuf();
    return ss.str();
}

std::string linesText(const std::vector<std::string>& lines)
{
    std::string data;
    for (const auto& l : lines) {
        data += l;
        // Every line ends in CRLF, the last one too; an empty vector gives no bytes, which
        // touchFile relies on to create an empty file.
        data += "\r\n";
    }
    return data;
}

// Writes all of data to fd (to the disk itself with sync) and closes it; raises FileError
// naming path.
void writeAndClose(int fd, const std::string& data, const std::string& path, bool sync = false)
{
    // Appended lines go in whole or not at all: when the disk fills up half-way, the file is
    // cut back to where they began, so no record ends in the middle of a line.
    const bool append = (::fcntl(fd, F_GETFL) & O_APPEND) != 0;
    // began holds the offset where this write's data started, and stays -1 until the first write
    // succeeds.
    off_t began = -1;
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        // A write of zero bytes is treated as a full disk; EINTR is simply retried.
        if (n < 0 || (n == 0 && off < data.size())) {
            if (n < 0 && errno == EINTR)
                continue;
            const int err = n < 0 ? errno : ENOSPC;
            // Only appended data is cut back; a failed non-append write leaves what it wrote, and
            // replaceFile removes its temporary file itself.
            if (append && began >= 0)
                [[maybe_unused]] int r = ::ftruncate(fd, began);
            ::close(fd);
            throw FileError("Cannot write file " + path + ": " + std::strerror(err));
        }
        if (append && began < 0)
            began = ::lseek(fd, 0, SEEK_CUR) - n;
        off += static_cast<size_t>(n);
    }
    // Each path closes the descriptor before throwing, so the descriptor is always this function's
    // to close.
    if (sync && ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        throw FileError("Cannot write file " + path + ": " + std::strerror(err));
    }
    // close can still report a deferred write error, so its result is checked too.
    if (::close(fd) != 0)
        throw FileError("Cannot write file " + path + ": " + std::strerror(errno));
}

void writeLines(const std::string& path, const std::vector<std::string>& lines, int flags)
{
    // flags adds O_TRUNC or O_APPEND; a missing file is created, with 0666 narrowed by the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
    if (fd < 0)
        throw FileError("Cannot write file " + path + ": " + std::strerror(errno));
    writeAndClose(fd, linesText(lines), path);
}

} // namespace

std::string windows1252ToUtf8(std::string_view s)
{
    std::string out;
    out.reserve(s.size() + s.size() / 4);
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // ASCII passes through unchanged, 0x80 to 0x9F go through the table, and 0xA0 to 0xFF are
        // their own code points, written as two bytes each.
        if (c < 0x80)
            out += ch;
        else if (c < 0xA0)
            appendUtf8(out, kCp1252High[c - 0x80]);
        else
            appendUtf8(out, c);
    }
    return out;
}

std::vector<std::string> readTextLines(const std::string& path)
{
    std::string data = readWhole(path);
    // The three leading bytes are removed before validation, so they never become part of the
    // first line.
    if (data.size() >= 3 && data.compare(0, 3, "\xEF\xBB\xBF") == 0)
        data.erase(0, 3);
    // The whole file is either taken as UTF-8 or reread as Windows-1252; one malformed sequence
    // converts all of it.
    if (!isValidUtf8(data))
        data = windows1252ToUtf8(data);
    return splitTextLines(data);
}

std::vector<std::string> splitTextLines(std::string_view data)
{
    std::vector<std::string> lines;
    std::string cur;
    // CR, LF and CRLF each end one line, so "a\r\n\r\nb" gives "a", "", "b".
    for (size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(std::move(cur));
            cur.clear();
            if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n')
                ++i;
        } else {
            cur += c;
        }
    }
    // A final terminator does not add an empty line: "a\n" gives just "a".
    if (!cur.empty())
        lines.push_back(std::move(cur));
    return lines;
}

void writeTextLines(const std::string& path, const std::vector<std::string>& lines)
{
    writeLines(path, lines, O_TRUNC);
}

void appendTextLines(const std::string& path, const std::vector<std::string>& lines)
{
    writeLines(path, lines, O_APPEND);
}

void replaceTextLines(const std::string& path, const std::vector<std::string>& lines)
{
    replaceFile(path, linesText(lines));
}

void replaceFile(const std::string& path, const std::string& bytes)
{
    // The temporary file sits in the target's own folder, so the rename below stays within one
    // file system.
    std::string temp = path + ".newXXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        throw FileError("Cannot write file " + path + ": " + std::strerror(errno));
    // mkstemp makes the file for its owner only; the file it replaces is an ordinary one.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    try {
        // The data is synced to disk before the rename makes it visible under the target's name.
        writeAndClose(fd, bytes, path, true);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // rename replaces the target in one step, so readers see either the old file or the new one.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw FileError("Cannot write file " + path + ": " + std::strerror(err));
    }
}

void touchFile(const std::string& path)
{
    // An existing file is left alone; a missing one is created empty, since no lines means no
    // bytes.
    if (!fileExists(path))
        writeLines(path, {}, O_APPEND);
}

std::string copyToNewFile(const std::string& from, const std::string& wanted)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw FileError("Cannot read file " + from + ": " + std::strerror(errno));
    std::string path = wanted;
    // O_EXCL never overwrites and O_NOFOLLOW refuses a symbolic link at the wanted name; the copy
    // is made readable by its owner only.
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // When the name is taken, a random six-character suffix is added, so "report.txt" may become
    // "report.txt.k3P9qz"; the returned path tells the caller which name was used.
    if (out < 0 && errno == EEXIST) {
        path = wanted + ".XXXXXX";
        out = ::mkostemp(path.data(), O_CLOEXEC);
    }
    if (out < 0) {
        const int err = errno;
        ::close(in);
        throw FileError("Cannot create file " + path + ": " + std::strerror(err));
    }
    char buf[65536];
    int err = 0;
    // The loop ends at end of file or on the first read or write error; EINTR is retried, and the
    // inner loop finishes partial writes.
    while (true) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        for (ssize_t off = 0; off < n && err == 0;) {
            const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
            if (w > 0)
                off += w;
            else if (w < 0 && errno != EINTR)
                err = errno;
            else if (w == 0)
                err = ENOSPC;
        }
        if (err)
            break;
    }
    ::close(in);
    // A close error counts only when nothing failed earlier, so the first cause is the one
    // reported.
    if (::close(out) != 0 && err == 0)
        err = errno;
    if (err) {
        ::unlink(path.c_str());
        throw FileError("Cannot write file " + path + ": " + std::strerror(err));
    }
    return path;
}

} // namespace skpush

namespace skpush {
std::string executableFolder()
{
    char buf[4096];
    // readlink does not add a terminator, so n is used as the length; a failure gives an empty
    // string.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    // "/opt/skpush/bin/skpush" gives "/opt/skpush/bin/".
    return withSeparator(folderOf(std::string(buf, static_cast<size_t>(n))));
}

std::string programLocation()
{
    // A non-empty SKPUSH_HOME wins; otherwise the executable's folder is used, and "./" when that
    // cannot be read.
    if (const char* h = std::getenv("SKPUSH_HOME"); h && *h)
        return withSeparator(h);
    const std::string folder = executableFolder();
    return folder.empty() ? withSeparator(".") : folder;
}
} // namespace skpush
