#include "upload/uploadpieces.h"

#include "frame/keys.h"
#include "frame/subsystem.h"
#include "platform/convert.h"
#include "platform/files.h"
#include "upload/mainserver.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace skpush {

void dropHeads(StringList& local, StringList& remote)
{
    local.erase(local.begin());
    remote.erase(remote.begin());
}

bool ishomepage(const std::string& remoteName)
{
    static const char* const kHomePages[] = {"index.html", "index.htmltemp", "index.htm", "index.htmtemp"};
    return std::find(std::begin(kHomePages), std::end(kHomePages), remoteName) != std::end(kHomePages);
}

namespace {

// The folders of the runs in the copy folder: "run-" and six characters of mkdtemp's.
const char* const kRunFolderPrefix = "run-";

// Opens a run's folder, not following a link, and takes its lock if nobody holds it;
// returns the locked descriptor, or -1.
int lockedFolder(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The entries of a folder (none when it cannot be read).
std::vector<std::filesystem::directory_entry> entries(const std::string& folder)
{
    std::vector<std::filesystem::directory_entry> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(*it);
    return out;
}

// Empties a run's folder of the copies in it (files only, links not followed) and removes it.
void removeRunFolder(const std::string& path)
{
    std::error_code ec;
    for (const auto& e : entries(path))
        if (e.is_regular_file(ec) || e.is_symlink(ec))
            std::filesystem::remove(e.path(), ec);
    ::rmdir(path.c_str());
}

} // namespace

CopyFolder::~CopyFolder() { release(); }

void CopyFolder::open(const std::string& base)
{
    release();
    base_ = base;
    removeStale();
}

// A folder whose lock can be taken belongs to no live run: the run that made it was killed.
void CopyFolder::removeStale()
{
    std::error_code ec;
    for (const auto& e : entries(base_)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(kRunFolderPrefix, 0) != 0 || !e.is_directory(ec) || e.is_symlink(ec))
            continue;
        const int fd = lockedFolder(e.path().string());
        if (fd < 0)
            continue;
        removeRunFolder(e.path().string());
        ::close(fd);
    }
}

const std::string& CopyFolder::path()
{
    if (!path_.empty() || base_.empty())
        return path_;
    std::error_code ec;
    std::filesystem::create_directories(base_, ec);
    std::string made = joinPath(base_, std::string(kRunFolderPrefix) + "XXXXXX");
    if (!::mkdtemp(made.data()))
        return path_;
    lock_ = lockedFolder(made);
    // (A run that started at the same moment may have taken it for a killed run's.)
    struct stat st {};
    if (lock_ >= 0 && (::fstat(lock_, &st) != 0 || st.st_nlink == 0)) {
        ::close(lock_);
        lock_ = -1;
    }
    if (lock_ < 0) {
        ::rmdir(made.c_str());
        return path_;
    }
    path_ = made + kSeparator;
    return path_;
}

void CopyFolder::release()
{
    if (lock_ < 0)
        return;
    removeRunFolder(path_);
    ::close(lock_);
    lock_ = -1;
    path_.clear();
}

TempCopy::TempCopy(const std::string& from, CopyFolder& folder)
{
    const std::string& dir = folder.path();
    if (dir.empty())
        return;
    try {
        path = copyToNewFile(from, dir + std::filesystem::path(from).filename().string() + kTempSuffix);
        made = true;
    } catch (const FileError&) {
    }
}

TempCopy::~TempCopy()
{
    if (made)
        std::remove(path.c_str());
}

uint16_t ftpportsetting(Run& run)
{
    const int32_t port = run.number(keys::kConnections, "FTP Port", 21);
    if (port < 0 || port > 65535)
        throw ConvertError("'" + std::to_string(port) + "' is not a valid port number");
    return static_cast<uint16_t>(port);
}

namespace {

// 1 to 65535 in decimal digits, else 0.
uint16_t portnumber(const std::string& s)
{
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const long n = std::stol(s);
    return n >= 1 && n <= 65535 ? static_cast<uint16_t>(n) : 0;
}

} // namespace

ServerAddress serveraddress(const std::string& text, uint16_t defaultPort)
{
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close != std::string::npos) {
            const std::string rest = text.substr(close + 1);
            if (rest.empty())
                return {text.substr(1, close - 1), defaultPort};
            if (rest.front() == ':')
                if (const uint16_t p = portnumber(rest.substr(1)))
                    return {text.substr(1, close - 1), p};
        }
        return {text, defaultPort};
    }
    const size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos)
        if (const uint16_t p = portnumber(text.substr(colon + 1)))
            return {text.substr(0, colon), p};
    return {text, defaultPort};
}

void handleftpevents(Run& run, FtpClient& client)
{
    // The main server is looked up at each event: a test may have put another in its place.
    client.events.pump = [&run] { return run.loop.pump(); };
    client.events.onTransfer = [&run](int64_t b, const std::string&) {
        run.subs.mainserver->progress.ftpclientTransfer(b);
    };
    client.events.onPITrail = [&run](bool, const std::string& line) { run.subs.mainserver->ftpclientPITrail(line); };
    client.events.onError = [&run](int, const std::string& d) { run.subs.mainserver->progress.ftpclientError(d); };
    client.events.onSSLServerAuthentication = [&run](const std::string& s, const std::string& i,
                                                     const std::string& status) {
        run.subs.mainserver->ftpclientSSLServerAuthentication(s, i, status);
    };
    auto log = [&run](const std::string& m) { run.Log(m); };
    client.events.onSSLStatus = log;
    client.events.onConnectionStatus = log;
}

} // namespace skpush
