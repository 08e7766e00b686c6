/*
 * Small helpers for the upload loops. They step through paired local and remote name lists and
 * recognise home page names. A CopyFolder holds the temporary copies: open() empties what an
 * earlier run left in it, path() creates the folder at first use, and the destructor removes it if
 * it is empty. A TempCopy copies a file into that folder and deletes the copy with itself. The
 * rest read the FTP port and timeout settings, split "host:port" text, and send FtpClient's events
 * to the run's log and progress.
 */
#include "transfer/pieces.h"

#include "frame/keys.h"
#include "frame/subsystem.h"
#include "platform/convert.h"
#include "platform/files.h"
#include "transfer/progress.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace skpush {

// Both lists must be non-empty. Removing one item from each keeps them in step.
void dropHeads(StringList& local, StringList& remote)
{
    local.erase(local.begin());
    remote.erase(remote.begin());
}

bool ishomepage(const std::string& remoteName)
{
    // Exact, case-sensitive matches only.
    static const char* const kHomePages[] = {"index.html", "index.htmltemp", "index.htm", "index.htmtemp"};
    return std::find(std::begin(kHomePages), std::end(kHomePages), remoteName) != std::end(kHomePages);
}

CopyFolder::~CopyFolder()
{
    // Each copy went with its file's turn: an empty folder is left to nobody.
    if (!path_.empty())
        ::rmdir(path_.c_str());
}

// Trailing separators are stripped down to one character, so "/tmp/c//" becomes "/tmp/c" while "/"
// stays "/". path_ is cleared, so the folder is made only on the next path().
void CopyFolder::open(const std::string& folder)
{
    folder_ = folder;
    while (folder_.size() > 1 && folder_.back() == kSeparator)
        folder_.pop_back();
    path_.clear();
    std::error_code ec;
    // A link in the folder's place is not followed: nothing is made or removed there.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder_, ec)))
        return;
    std::vector<std::filesystem::path> left;
    // Only files and links directly inside are gathered, and subfolders are left alone. They are
    // removed after the listing ends, so removal does not disturb the iteration.
    for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_symlink(ec) || it->is_regular_file(ec))
            left.push_back(it->path());
    for (const auto& p : left)
        std::filesystem::remove(p, ec);
}

const std::string& CopyFolder::path()
{
    // If creation fails or a link stands in the folder's place, path_ stays empty. Callers then
    // get "", and the next call tries again.
    if (path_.empty() && !folder_.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        if (std::filesystem::is_directory(std::filesystem::symlink_status(folder_, ec)))
            path_ = withSeparator(folder_);
    }
    return path_;
}

TempCopy::TempCopy(const std::string& from, CopyFolder& folder)
{
    const std::string& dir = folder.path();
    // Without a folder no copy is made and made stays false.
    if (dir.empty())
        return;
    try {
        // The copy is named after the source's file name with kTempSuffix added, inside the
        // folder. A FileError leaves made false.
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

uint16_t ftpportsetting(Settings& settings)
{
    const int32_t port = settings.number(keys::kConnections, "FTP Port", 21);
    // The accepted range 0 to 65535 is exactly the range that fits in the returned uint16_t.
    if (port < 0 || port > 65535)
        throw ConvertError("'" + std::to_string(port) + "' is not a valid port number");
    return static_cast<uint16_t>(port);
}

// Widened before multiplying, so a large setting cannot overflow an int32; the default of 30 gives
// 300.
int64_t ftptimeoutsetting(Settings& settings) { return int64_t{settings.number("FTP timeout", "period", 30)} * 10; }

namespace {

// 1 to 65535 in decimal digits, else 0.
uint16_t portnumber(const std::string& s)
{
    // At most five digits, so stol cannot overflow. "08080" gives 8080, while "0" and "65536" give
    // 0.
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const long n = std::stol(s);
    return n >= 1 && n <= 65535 ? static_cast<uint16_t>(n) : 0;
}

} // namespace

ServerAddress serveraddress(const std::string& text, uint16_t defaultPort)
{
    // Bracketed form: "[::1]:2121" gives "::1" and 2121, and "[::1]" gives "::1" and the default.
    // Text after "]" that is not a valid ":port" keeps the whole text, brackets included, with the
    // default port.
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
    // Only a single colon is read as a port, so a bare address such as "::1" stays whole.
    // "host:abc" and "host:0" also stay whole, with the default port.
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos)
        if (const uint16_t p = portnumber(text.substr(colon + 1)))
            return {text.substr(0, colon), p};
    return {text, defaultPort};
}

void handleftpevents(Run& run, FtpClient& client, const std::function<TransferProgress&()>& progress,
                     const std::function<void(const std::string&)>& trail)
{
    // run is captured by reference and must outlive the client's use of these handlers. progress
    // is called again at each event, so it can return the current tracker.
    client.events.pump = [&run] { return run.loop.pump(); };
    client.events.onTransfer = [progress](int64_t b, const std::string&) { progress().ftpclientTransfer(b); };
    client.events.onSessionBytes = [progress](int64_t bytes) { progress().sessionBytes(bytes); };
    client.events.onPITrail = [trail](bool, const std::string& line) { trail(line); };
    client.events.onError = [progress](int, const std::string& d) { progress().ftpclientError(d); };
    // The certificate the log-on accepted (verified, or pinned): what it showed.
    client.events.onSSLServerAuthentication = [&run](const std::string& subject, const std::string& issuer,
                                                     const std::string& status) {
        run.Log(subject + " " + issuer + " " + status);
    };
    auto log = [&run](const std::string& m) { run.Log(m); };
    client.events.onSSLStatus = log;
    client.events.onConnectionStatus = log;
}

} // namespace skpush
