/*
 * Keeps the bookkeeping that the FTP and SFTP clients share. Each public call first checks its
 * names with checkValue, then runs the protocol's operation through call, which goes through
 * ensureSession. ensureSession logs on again once after a lost connection. The flags loggedOn_,
 * lost_ and dead_ move together: Logon and Logoff clear all three, a failed operation on a lost
 * connection sets lost_, and a failed second log-on sets dead_, after which every call fails at
 * once until Logon. cwd_ changes only after the server has taken the folder, so a new session can
 * return to it.
 */
#include "platform/remoteclient.h"

#include "platform/files.h"
#include "platform/safetext.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace skpush {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const
    {
        if (f)
            std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The file with its CR LF line ends made LF, in an anonymous temporary file: in text mode
// libcurl puts a CR before every LF it sends, and a CR LF would go as CR CR LF (which a
// Windows server keeps). Null when the copy cannot be made.
FILE* withLfLineEnds(FILE* in)
{
    // On any failure below, the temporary file is closed by its FilePtr and the caller gets null;
    // on success the file is rewound and handed over.
    FilePtr out(std::tmpfile());
    if (!out)
        return nullptr;
    char buf[65536];
    bool cr = false; // the last byte read was a CR not yet written
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        std::string chunk;
        chunk.reserve(n + 1);
        for (size_t i = 0; i < n; ++i) {
            // A CR is held back until the next byte is seen, also across reads: "a\r\nb" becomes
            // "a\nb", while a lone CR as in "a\rb" is written back before the b.
            if (cr && buf[i] != '\n')
                chunk += '\r';
            cr = buf[i] == '\r';
            if (!cr)
                chunk += buf[i];
        }
        if (std::fwrite(chunk.data(), 1, chunk.size(), out.get()) != chunk.size())
            return nullptr;
    }
    // A CR as the very last byte has no LF after it, so it is kept.
    if (std::ferror(in) || (cr && std::fputc('\r', out.get()) == EOF) || std::fflush(out.get()) != 0)
        return nullptr;
    std::rewind(out.get());
    return out.release();
}

const char* const kNotLoggedOn = "Not logged on to the server";
const char* const kLostFailed = "Not logged on: the connection to the server was lost";

} // namespace

std::string RemoteClient::refusalOf(const char* verb, const std::string& what, const std::string& value,
                                    Value kind) const
{
    // A secret value is never shown; other values show at most their first 120 bytes, escaped,
    // with "..." when cut.
    const std::string shown = kind == Value::Secret ? ""
                                                    : " \"" + escapeControlCharacters(value.substr(0, 120)) +
                                                          (value.size() > 120 ? "..." : "") + "\"";
    const size_t limit = maxCommandLine();
    // The command as sent is verb, blank, value, CR LF: "STOR" with a 10-byte name makes 4 + 1 +
    // 10 + 2 = 17 bytes. A null verb skips the length check.
    const size_t line = verb ? std::char_traits<char>::length(verb) + 1 + value.size() + 2 : 0;
    // Only the first failing check is reported; the UTF-8 check applies to names and folders only.
    if (hasControlCharacters(value))
        return what + shown + " contains a control character";
    if (kind == Value::Name && !isValidUtf8(value))
        return what + shown + " is not UTF-8 text and cannot be sent as it is";
    if (telnetLine() && value.find('\xFF') != std::string::npos)
        return what + shown + " contains the byte 0xFF, which an FTP command cannot carry as it is";
    if (verb && limit > 0 && line > limit)
        return what + shown + " is too long for the server (a command of " + std::to_string(line) +
               " bytes, at most " + std::to_string(limit) + ")";
    return {};
}

void RemoteClient::checkValue(const char* verb, const std::string& what, const std::string& value, Value kind)
{
    std::string refusal = refusalOf(verb, what, value, kind);
    if (refusal.empty())
        return;
    refusal += "; refused, nothing was sent";
    // During Logon the error event stays silent, because the failed log-on is recorded by its
    // caller; raise always throws.
    if (events.onError && !checkingLogon_)
        events.onError(0, refusal);
    raise(refusal);
}

std::vector<PlannedUpload> RemoteClient::earlyUploads(const std::vector<PlannedUpload>& next) const
{
    // A name qualifies only when it has no folder part and refusalOf has nothing against it for
    // that verb.
    auto takes = [this](const char* verb, const std::string& name) {
        return !name.empty() && name.find('/') == std::string::npos && refusalOf(verb, "", name, Value::Name).empty();
    };
    std::vector<PlannedUpload> plan;
    std::map<std::string, int> temps;
    std::set<std::string> finals;
    for (const PlannedUpload& p : next) {
        // Only uploads with a local file and a final name that differs from the upload name
        // qualify.
        if (p.finalName.empty() || p.finalName == p.remoteFile || p.localFile.empty() || !takes("STOR", p.remoteFile) ||
            !takes("RNFR", p.remoteFile) || !takes("RNTO", p.finalName))
            continue;
        plan.push_back(p);
        ++temps[p.remoteFile];
        finals.insert(p.finalName);
    }
    std::vector<PlannedUpload> early;
    // Two uploads both under "x.tmp" count 2 there, so neither starts early. An upload under "y"
    // also waits when another is renamed to "y", and so does one whose final name another file
    // uploads under.
    for (const PlannedUpload& p : plan)
        if (temps[p.remoteFile] == 1 && !finals.count(p.remoteFile) && !temps.count(p.finalName))
            early.push_back(p);
    return early;
}

void RemoteClient::Logon()
{
    // Any old session goes first, along with every sign of a lost or dead one, and the folder goes
    // back to the log-on folder.
    closeSession();
    loggedOn_ = lost_ = dead_ = false;
    cwd_ = RemotePath();
    // A log-on value refused here fails the log-on; the caller records that as it records any
    // failed log-on.
    checkingLogon_ = true;
    // checkingLogon_ is reset on both paths, so later refusals report to onError again.
    try {
        beginSession();
    } catch (...) {
        checkingLogon_ = false;
        throw;
    }
    checkingLogon_ = false;
    try {
        openSession(cwd_);
    } catch (const ClientError&) {
        // loggedOn_ stays false here, so later calls fail with kNotLoggedOn.
        abandonSession();
        throw;
    }
    loggedOn_ = true;
    afterLogon();
    if (events.onConnected)
        events.onConnected("Logged on to " + sessionHost_);
}

void RemoteClient::Logoff()
{
    closeSession();
    loggedOn_ = lost_ = dead_ = false;
}

void RemoteClient::ensureSession()
{
    // dead_ is checked first because a failed second log-on leaves loggedOn_ true; calls then
    // report the lost connection rather than a missing log-on.
    if (dead_)
        raise(kLostFailed);
    if (!loggedOn_)
        raise(kNotLoggedOn);
    if (busy())
        raise("The client is busy with another call");
    if (!lost_)
        return;
    // The server closed the connection or it timed out: log on again once and go back to
    // the folder the session stood in.
    if (events.onConnectionStatus)
        events.onConnectionStatus("Connection to " + sessionHost_ + " was lost, logging on again");
    try {
        openSession(cwd_);
    } catch (const ClientError& e) {
        // dead_ is set before the session is abandoned, and the message is copied out of e first.
        dead_ = true;
        const std::string msg = e.what();
        abandonSession();
        raise("Could not log on again: " + msg);
    }
    lost_ = false;
    if (events.onConnectionStatus)
        events.onConnectionStatus("Logged on again to " + sessionHost_ +
                                  (cwd_.text().empty() ? "" : ", back in " + cwd_.text()));
}

void RemoteClient::call(bool isTransfer, const std::function<void()>& op)
{
    ensureSession();
    try {
        op();
    } catch (const ClientError& e) {
        // When the run stopped the call, the connection is not marked lost and no error event goes
        // out.
        const bool stopped = stoppedByRun();
        // A connection that is gone, or that can no longer be trusted, is dropped; the next
        // call logs on again.
        if (!stopped && connectionLost()) {
            lost_ = true;
            abandonSession();
        }
        // A transfer the closing run stopped is no transfer error.
        if (isTransfer && events.onError && !stopped)
            events.onError(lastErrorCode(), e.what());
        // The same exception goes on to the caller.
        throw;
    }
}

void RemoteClient::changeDirectory(const std::string& dir) { goTo(cwd_.changedTo(dir)); }

void RemoteClient::goTo(const RemotePath& p)
{
    checkValue("CWD", "The remote folder", p.text());
    call(false, [&] { enterFolder(p); });
    // cwd_ changes only when enterFolder did not throw, so a refused folder leaves the client
    // where it was.
    cwd_ = p;
}

void RemoteClient::Upload(const std::string& localFile, const std::string& remoteFile)
{
    checkValue("STOR", "The remote name", remoteFile);
    FilePtr in(std::fopen(localFile.c_str(), "rb"));
    if (!in)
        raise("Cannot open " + localFile + ": " + std::strerror(errno));
    if (textUploads()) {
        // reset closes the original file once the converted copy takes its place. The copy is what
        // gets sent, so the size below is the copy's size.
        in.reset(withLfLineEnds(in.get()));
        if (!in)
            raise("Cannot prepare " + localFile + " for a text transfer");
    }
    // The size is taken by seeking to the end and back.
    std::fseek(in.get(), 0, SEEK_END);
    const int64_t size = ftello(in.get());
    std::fseek(in.get(), 0, SEEK_SET);
    call(true, [&] { sendFile(in.get(), size, remoteFile); });
}

void RemoteClient::Download(const std::string& remoteFile, const std::string& localFile)
{
    checkValue("RETR", "The remote name", remoteFile);
    FilePtr out(std::fopen(localFile.c_str(), "wb"));
    if (!out)
        raise("Cannot write " + localFile + ": " + std::strerror(errno));
    try {
        call(true, [&] { receiveFile(remoteFile, out.get()); });
    } catch (...) {
        // On failure the partial file is closed and removed.
        out.reset();
        std::remove(localFile.c_str());
        throw;
    }
    // The last of the file reaches the disk here: a full disk fails the download.
    if (std::fclose(out.release()) != 0) {
        const std::string why = std::strerror(errno);
        std::remove(localFile.c_str());
        raise("Cannot write " + localFile + ": " + why);
    }
}

void RemoteClient::RenameFile(const std::string& from, const std::string& to)
{
    checkValue("RNFR", "The remote name", from);
    checkValue("RNTO", "The remote name", to);
    // A rename counts as a transfer, so its failure raises the error event; deleting a file and
    // making a folder do not.
    call(true, [&] { renameFile(from, to); });
}

void RemoteClient::DeleteFile(const std::string& remoteFile)
{
    checkValue("DELE", "The remote name", remoteFile);
    call(false, [&] { deleteFile(remoteFile); });
}

void RemoteClient::MakeDirectory(const std::string& dir)
{
    checkValue("MKD", "The remote folder", dir);
    call(false, [&] { makeDirectory(dir); });
}

} // namespace skpush
