/*
 * Keeps a record of what this program uploaded where, in a text file made of a fixed header line
 * and then one tab-separated line per place: SHA-256, size, escaped server and escaped path,
 * oldest confirmation first. The file is read lazily by load() at the first need and through a
 * size-capped read. A file that fails any check counts as empty and is marked for replacement.
 * unchanged() hashes the local file against the entry, and otherwise withdraws the entry on disk
 * through forget(). confirmed() only adds in memory, and flush(), a later forget() or the
 * destructor writes it out. If a write fails, the file is deleted and broken_ turns skipping off
 * for the rest of the run.
 */
#include "transfer/manifest.h"

#include "frame/run.h"
#include "platform/files.h"
#include "platform/remoteclient.h"
#include "platform/safetext.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace skpush {

namespace {

// The first line of the file: what it is, and the form of its lines.
const char* const kHeader = "skpush upload manifest 1";

// A field as a line keeps it: UTF-8 text without a tab or a line break, and reversible.
std::string escapeField(const std::string& s)
{
    // Bytes for which utf8CharLength gives 0, and other control bytes, become backslash, x and two
    // upper-case hex digits. For example, byte 0x01 becomes \x01. The backslash itself is doubled
    // so that unescapeField can undo every escape without ambiguity.
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = utf8CharLength(s, i);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (n == 0 || c < 0x20 || c == 0x7F) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out.append(s, i, n);
            i += n;
            continue;
        }
        ++i;
    }
    return out;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Fields longer than kMaxField are refused before decoding. A trailing lone backslash, an unknown
// escape, or \x without two hex digits after it also gives none, and then load() rejects the whole
// file.
std::optional<std::string> unescapeField(const std::string& s)
{
    if (s.size() > UploadManifest::kMaxField)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i == s.size())
            return std::nullopt;
        switch (s[i]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 'x': {
            const int hi = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
            const int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                return std::nullopt;
            // Two hex digits make one byte; for example, \x7F gives 7*16+15 = 127.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default: return std::nullopt;
        }
    }
    return out;
}

// Only lower-case digits are accepted, the form that contentOf produces.
bool isSha256Hex(const std::string& s)
{
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A size as the file writes it: decimal digits, no sign, no leading zero.
std::optional<int64_t> sizeField(const std::string& s)
{
    // At most 18 digits, so std::stoll cannot overflow. Refusing a leading zero gives each size a
    // single spelling, while "0" on its own still passes.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos ||
        (s.size() > 1 && s[0] == '0'))
        return std::nullopt;
    return std::stoll(s);
}

// n tabs give n+1 fields, so an empty line yields one empty field and a trailing tab yields a
// trailing empty field.
std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    return f;
}

// The whole of a regular file of at most `limit` bytes; none for anything else (a link, a
// folder, a pipe, a larger file) or when it cannot be read. "Missing" says it is not there.
std::optional<std::string> readBounded(const std::string& path, size_t limit, bool& missing, std::string& why)
{
    missing = false;
    // O_NOFOLLOW makes a link at the path fail to open, and such a failure does not count as
    // missing. O_NONBLOCK keeps the open of a pipe from waiting for a writer; the S_ISREG test
    // below then refuses the pipe.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        missing = errno == ENOENT;
        why = std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a file";
    } else if (static_cast<uint64_t>(st.st_size) > limit) {
        why = "larger than " + std::to_string(limit) + " bytes";
    } else {
        std::string data;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                why = std::strerror(errno);
                break;
            }
            if (n == 0) {
                out = std::move(data);
                break;
            }
            data.append(buf, static_cast<size_t>(n));
            // Checked again while reading, since the file can grow after fstat.
            if (data.size() > limit) {
                why = "larger than " + std::to_string(limit) + " bytes";
                break;
            }
        }
    }
    ::close(fd);
    return out;
}

} // namespace

// flush() can throw only what write() does not catch itself; a destructor must not let that out.
UploadManifest::~UploadManifest()
{
    try {
        flush();
    } catch (...) {
    }
}

// Only resets state; nothing is read until an entry is first needed. Calling open() again starts
// afresh.
void UploadManifest::open(const std::string& file, bool on, std::function<void(const std::string&)> log,
                          std::function<bool()> pump)
{
    file_ = file;
    on_ = on;
    log_ = std::move(log);
    pump_ = std::move(pump);
    loaded_ = dirty_ = dropped_ = broken_ = false;
    entries_.clear();
    seen_.clear();
    next_ = 0;
}

UploadManifest::Place UploadManifest::placeOf(const RemoteClient& client, const std::string& remoteName)
{
    std::string server = client.serverAddress();
    const size_t scheme = server.find("://");
    server.insert(scheme == std::string::npos ? 0 : scheme + 3, urlEncodeSegment(client.logonUser()) + "@");
    // The name's folder part, from where the client stands; the name itself as it is.
    const size_t slash = remoteName.rfind('/');
    const RemotePath folder =
        slash == std::string::npos ? client.remotePath() : client.remotePath().changedTo(remoteName.substr(0, slash + 1));
    std::string path = folder.text();
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += slash == std::string::npos ? remoteName : remoteName.substr(slash + 1);
    return {server, path};
}

std::optional<UploadManifest::Content> UploadManifest::contentOf(const std::string& file,
                                                                 const std::function<bool()>& pump)
{
    // O_NONBLOCK keeps a pipe from blocking the open; the pipe is then refused by the S_ISREG
    // test.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    Content c;
    constexpr size_t kChunk = 1u << 20;
    const auto buf = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
    while (ok) {
        const ssize_t n = ::read(fd, buf.get(), kChunk);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 is the end of the file and counts as success; a read error gives none.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        c.size += n;
        ok = EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) == 1;
        // A large file: the run's timers and buttons are served between its megabytes.
        if (ok && pump && static_cast<size_t>(n) == kChunk && !pump())
            ok = false;
    }
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
        return std::nullopt;
    // Each digest byte becomes two lower-case hex digits, so SHA-256's 32 bytes give the 64 that
    // isSha256Hex expects.
    static const char* const kHex = "0123456789abcdef";
    for (unsigned int i = 0; i < len; ++i) {
        c.sha256 += kHex[md[i] >> 4];
        c.sha256 += kHex[md[i] & 15];
    }
    return c;
}

void UploadManifest::load()
{
    if (loaded_)
        return;
    // Set first, so a failed read is not retried within this session.
    loaded_ = true;
    bool missing = false;
    std::string why;
    const std::optional<std::string> data = readBounded(file_, kMaxBytes, missing, why);
    if (!data) {
        if (!missing && log_)
            log_("The manifest of uploaded files " + file_ + " cannot be read (" + why +
                 "): every file goes up this time");
        // Replaced at the first write: whatever is there cannot say what the servers have.
        dirty_ = !missing;
        return;
    }
    const std::vector<std::string> lines = splitTextLines(*data);
    std::map<Place, Entry> read;
    // The header must match exactly and the whole file must be valid UTF-8. Any bad line rejects
    // the file as a whole, not just that line.
    bool good = !lines.empty() && lines[0] == kHeader && isValidUtf8(*data);
    for (size_t i = 1; good && i < lines.size(); ++i) {
        const std::vector<std::string> f = splitTabs(lines[i]);
        std::optional<int64_t> size;
        std::optional<std::string> server, path;
        // Exactly four fields are required, and no more than kMaxEntries lines. A place listed
        // twice keeps its later line. next_ numbers the entries in file order, so later
        // confirmations sort after them.
        good = f.size() == 4 && isSha256Hex(f[0]) && (size = sizeField(f[1])) && (server = unescapeField(f[2])) &&
               (path = unescapeField(f[3])) && !server->empty() && !path->empty() && read.size() < kMaxEntries;
        if (good)
            read[{*server, *path}] = {{*size, f[0]}, next_++};
    }
    if (!good) {
        if (log_)
            log_("The manifest of uploaded files " + file_ +
                 " is not one this program wrote: every file goes up this time, and the manifest starts afresh");
        // The partial read is discarded and the numbering restarts, because nothing from the file
        // is kept.
        next_ = 0;
        dirty_ = true;
        return;
    }
    entries_ = std::move(read);
}

void UploadManifest::write()
{
    if (broken_)
        return;
    // The entries confirmed longest ago go first when there are too many.
    std::vector<std::pair<const Place*, const Entry*>> order;
    for (const auto& [place, entry] : entries_)
        order.emplace_back(&place, &entry);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
    std::vector<std::string> lines;
    size_t bytes = std::strlen(kHeader) + 1;
    // Newest first, so the limits drop the oldest entries. Stopping at kMaxBytes and kMaxEntries
    // keeps the file within what load() accepts.
    for (auto it = order.rbegin(); it != order.rend() && lines.size() < kMaxEntries; ++it) {
        std::string line = it->second->content.sha256 + '\t' + std::to_string(it->second->content.size) + '\t' +
                           escapeField(it->first->server) + '\t' + escapeField(it->first->path);
        if (bytes + line.size() + 1 > kMaxBytes)
            break;
        bytes += line.size() + 1;
        lines.push_back(std::move(line));
    }
    // Memory is trimmed to what was written, so a later check cannot skip on an entry the disk
    // does not hold.
    if (lines.size() < order.size()) {
        // What is not written is not kept either.
        std::map<Place, Entry> kept;
        for (size_t i = 0; i < lines.size(); ++i) {
            // lines[i] was built from order's i-th element from the end, so this picks exactly the
            // written entries.
            const auto& [place, entry] = order[order.size() - 1 - i];
            kept.emplace(*place, *entry);
        }
        entries_ = std::move(kept);
    }
    // Written back in oldest-first order. For example, with orders 0, 1 and 2 and room for two
    // lines, lines holds 2 and then 1, the file lists 1 and then 2, and 0 is dropped.
    std::string text = std::string(kHeader) + '\n';
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        text += *it + '\n';
    try {
        replaceFile(file_, text);
        dirty_ = false;
    } catch (const FileError& e) {
        // An entry that could not be taken out must not stay: without the file, nothing is
        // skipped in this run or the next.
        const bool gone = ::unlink(file_.c_str()) == 0 || errno == ENOENT;
        const std::string stays = gone ? "" : std::string(" (and it stays as it was: ") + std::strerror(errno) + ")";
        // broken_ stops further writes and makes unchanged(), confirmed() and likelyunchanged() do
        // nothing for the rest of this session.
        broken_ = true;
        entries_.clear();
        if (log_)
            log_(std::string(e.what()) + ": files are not skipped in this run, as the manifest of uploaded files " +
                 "cannot be kept" + stays);
    }
}

// True means "off": the caller does nothing more. The earlier run's file is deleted once per
// open(), and a failed unlink is ignored.
bool UploadManifest::offAndDropped()
{
    if (on_)
        return false;
    if (!dropped_ && !file_.empty()) {
        dropped_ = true;
        ::unlink(file_.c_str());
    }
    return true;
}

bool UploadManifest::unchanged(const Place& place, const std::string& file, Turn& turn)
{
    turn = {place, false};
    if (offAndDropped())
        return false;
    turn.taken = true;
    load();
    const auto it = entries_.find(place);
    // Hashed at its turn, whatever was seen of it before: it may have been rewritten since
    // within the resolution of its times.
    if (!broken_ && it != entries_.end() && GetFileSize(file) == it->second.content.size) {
        const std::optional<Content> content = contentOf(file, pump_);
        if (content && *content == it->second.content)
            return true;
    }
    // If there was an entry, forget() writes the file without it before this returns, so the entry
    // is off the disk before anything is sent.
    forget(place);
    return false;
}

void UploadManifest::confirmed(const Turn& turn, const std::string& sent, bool copy)
{
    if (!turn.taken || !on_ || broken_ || !copy)
        return;
    // What is hashed is the copy that went up, not the host's file.
    const std::optional<Content> content = contentOf(sent, pump_);
    if (!content)
        return;
    load();
    // A re-confirmed place also gets the newest number, so it is the last to be dropped by the
    // limits.
    entries_[turn.place] = {*content, next_++};
    dirty_ = true;
}

void UploadManifest::forget(const std::vector<Place>& places)
{
    if (offAndDropped())
        return;
    load();
    // What the disk does not claim needs no write now; confirmations wait for one.
    size_t erased = 0;
    // erase returns 0 for a place with no entry. When nothing was erased, no write happens, and
    // pending confirmations stay dirty.
    for (const Place& p : places)
        erased += entries_.erase(p);
    if (erased)
        write();
}

bool UploadManifest::likelyunchanged(const Place& place, const std::string& local)
{
    if (!on_ || broken_)
        return false;
    load();
    const auto it = entries_.find(place);
    if (it == entries_.end())
        return false;
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0)
        return false;
    // Size, change and status times in nanoseconds, inode and device: if any of these differs, the
    // cached hash no longer applies.
    const auto stamp = std::make_tuple(static_cast<int64_t>(st.st_size),
                                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                       static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
                                       static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev));
    if (std::get<0>(stamp) != it->second.content.size)
        return false;
    Seen& seen = seen_[local];
    // Rehashed when the stamp changed or the last hash failed. Otherwise the cached content is
    // reused, and this function never deletes the file even when off.
    if (seen.stamp != stamp || !seen.content) {
        seen.stamp = stamp;
        seen.content = contentOf(local, pump_);
    }
    return seen.content && *seen.content == it->second.content;
}

// Writes only what has been loaded and has changed since the last write.
void UploadManifest::flush()
{
    if (on_ && dirty_ && loaded_)
        write();
}

void reportskipped(Run& run, const std::string& server, const std::string& remoteName, const std::string& shown)
{
    run.Log("Not uploaded, unchanged since its last upload: " + shown + " -> " + remoteName);
    run.record.skipped(server, remoteName, shown);
}

} // namespace skpush
