#include "platform/remoteclient.h"

#include "platform/safetext.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace skpush {

namespace {

struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f)
            std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool connectionFault(CURLcode rc)
{
    switch (rc) {
    case CURLE_SSH:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return true;
    default:
        return false;
    }
}

// The file with its CR LF line ends made LF, in an anonymous temporary file: in text mode
// libcurl puts a CR before every LF it sends, and a CR LF would go as CR CR LF (which a
// Windows server keeps). Null when the copy cannot be made.
FILE* withLfLineEnds(FILE* in)
{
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
            if (cr && buf[i] != '\n')
                chunk += '\r';
            cr = buf[i] == '\r';
            if (!cr)
                chunk += buf[i];
        }
        if (std::fwrite(chunk.data(), 1, chunk.size(), out.get()) != chunk.size())
            return nullptr;
    }
    if (std::ferror(in) || (cr && std::fputc('\r', out.get()) == EOF) || std::fflush(out.get()) != 0)
        return nullptr;
    std::rewind(out.get());
    return out.release();
}

const char* const kNotLoggedOn = "Not logged on to the server";
const char* const kLostFailed = "Not logged on: the connection to the server was lost";

} // namespace

RemoteClient::RemoteClient() : session_(events)
{
    session_.setConfigure([this](CURL* h) { configure(h); });
}

void RemoteClient::configureCommon(CURL* h)
{
    const long t = static_cast<long>(TimeoutSeconds > 0 ? TimeoutSeconds : 300);
    session_.setIdleLimit(t);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, t);
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, t);
    // A transfer that moves nothing for the time-out counts as stalled.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, t);
}

CurlSession::Request RemoteClient::folderRequest(const RemotePath& p) const
{
    CurlSession::Request r;
    r.url = dirUrl(p);
    r.nobody = true;
    return r;
}

std::string RemoteClient::fileUrl(const std::string& name) const
{
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos)
        return dirUrl(cwd_) + urlEncodeSegment(name);
    const RemotePath folder = cwd_.changedTo(slash == 0 ? "/" : name.substr(0, slash));
    return dirUrl(folder) + urlEncodeSegment(name.substr(slash + 1));
}

void RemoteClient::checkValue(const char* verb, const std::string& what, const std::string& value, bool secret)
{
    std::string refusal;
    const std::string shown = secret ? "" : " \"" + escapeControlCharacters(value.substr(0, 120)) +
                                                (value.size() > 120 ? "..." : "") + "\"";
    const size_t limit = maxCommandLine();
    const size_t line = verb ? std::char_traits<char>::length(verb) + 1 + value.size() + 2 : 0;
    if (hasControlCharacters(value))
        refusal = what + shown + " contains a control character; refused, nothing was sent";
    else if (verb && limit > 0 && line > limit)
        refusal = what + shown + " is too long for the server (a command of " + std::to_string(line) +
                  " bytes, at most " + std::to_string(limit) + "); refused, nothing was sent";
    if (refusal.empty())
        return;
    if (events.onError && !checkingLogon_)
        events.onError(0, refusal);
    raise(refusal);
}

void RemoteClient::Logon()
{
    session_.close();
    loggedOn_ = lost_ = dead_ = false;
    cwd_ = RemotePath();
    // A log-on value refused here fails the log-on; the caller records that as it records any
    // failed log-on.
    checkingLogon_ = true;
    try {
        beginSession();
    } catch (...) {
        checkingLogon_ = false;
        throw;
    }
    checkingLogon_ = false;
    CurlSession::Request r = folderRequest(cwd_);
    r.fresh = true;
    const CURLcode rc = session_.perform(r);
    if (rc != CURLE_OK) {
        const std::string msg = session_.errorText(rc);
        session_.abandon();
        raise(msg);
    }
    loggedOn_ = true;
    afterLogon();
    if (events.onConnected)
        events.onConnected("Logged on to " + sessionHost_);
}

void RemoteClient::Logoff()
{
    session_.close();
    loggedOn_ = lost_ = dead_ = false;
}

void RemoteClient::ensureSession()
{
    if (dead_)
        raise(kLostFailed);
    if (!loggedOn_)
        raise(kNotLoggedOn);
    if (session_.busy())
        raise("The client is busy with another call");
    if (!lost_)
        return;
    // The server closed the connection or it timed out: log on again once and go back to
    // the folder the session stood in.
    if (events.onConnectionStatus)
        events.onConnectionStatus("Connection to " + sessionHost_ + " was lost, logging on again");
    CurlSession::Request r = folderRequest(cwd_);
    r.fresh = true;
    const CURLcode rc = session_.perform(r);
    if (rc != CURLE_OK) {
        dead_ = true;
        const std::string msg = session_.errorText(rc);
        session_.abandon();
        raise("Could not log on again: " + msg);
    }
    lost_ = false;
    if (events.onConnectionStatus)
        events.onConnectionStatus("Logged on again to " + sessionHost_ +
                                  (cwd_.text().empty() ? "" : ", back in " + cwd_.text()));
}

void RemoteClient::run(CurlSession::Request& r, bool isTransfer)
{
    ensureSession();
    const CURLcode rc = session_.perform(r);
    if (rc != CURLE_OK) {
        const std::string msg = session_.errorText(rc);
        // A connection that is gone, or that can no longer be trusted (a time-out, a broken
        // SSH channel), is dropped; the next call logs on again.
        // (A request the library refused before sending anything costs the session nothing.)
        if (!session_.stoppedByRun() && rc != CURLE_URL_MALFORMAT &&
            (!session_.connected() || connectionFault(rc) || session_.idleTimedOut())) {
            lost_ = true;
            session_.abandon();
        }
        // A transfer the closing run stopped is no transfer error.
        if (isTransfer && events.onError && !session_.stoppedByRun())
            events.onError(static_cast<int>(rc), msg);
        raise(msg);
    }
    if (session_.reconnected() && events.onConnectionStatus)
        events.onConnectionStatus("The connection to " + sessionHost_ + " had closed; logged on again");
}

void RemoteClient::changeDirectory(const std::string& dir) { goTo(cwd_.changedTo(dir)); }

void RemoteClient::goTo(const RemotePath& p)
{
    checkValue("CWD", "The remote folder", p.text());
    CurlSession::Request r = folderRequest(p);
    run(r, false);
    cwd_ = p;
}

void RemoteClient::Upload(const std::string& localFile, const std::string& remoteFile)
{
    checkValue("STOR", "The remote name", remoteFile);
    FilePtr in(std::fopen(localFile.c_str(), "rb"));
    if (!in)
        raise("Cannot open " + localFile + ": " + std::strerror(errno));
    if (textUploads()) {
        in.reset(withLfLineEnds(in.get()));
        if (!in)
            raise("Cannot prepare " + localFile + " for a text transfer");
    }
    std::fseek(in.get(), 0, SEEK_END);
    const int64_t size = ftello(in.get());
    std::fseek(in.get(), 0, SEEK_SET);
    CurlSession::Request r;
    r.url = fileUrl(remoteFile);
    r.upload = in.get();
    r.uploadSize = size;
    r.remoteName = remoteFile;
    run(r, true);
}

void RemoteClient::Download(const std::string& remoteFile, const std::string& localFile)
{
    checkValue("RETR", "The remote name", remoteFile);
    FilePtr out(std::fopen(localFile.c_str(), "wb"));
    if (!out)
        raise("Cannot write " + localFile + ": " + std::strerror(errno));
    CurlSession::Request r;
    r.url = fileUrl(remoteFile);
    r.download = out.get();
    r.remoteName = remoteFile;
    try {
        run(r, true);
    } catch (...) {
        out.reset();
        std::remove(localFile.c_str());
        throw;
    }
}

void RemoteClient::commands(const std::vector<std::string>& cmds)
{
    CurlSession::Request r;
    r.url = dirUrl(cwd_);
    r.nobody = true;
    (commandsAfterChange() ? r.postquote : r.quote) = cmds;
    run(r, false);
}

void RemoteClient::DeleteFile(const std::string& remoteFile)
{
    checkValue("DELE", "The remote name", remoteFile);
    commands(deleteCommands(remoteFile));
}

void RemoteClient::MakeDirectory(const std::string& dir)
{
    checkValue("MKD", "The remote folder", dir);
    commands(makeDirectoryCommands(dir));
}

void RemoteClient::RenameFile(const std::string& from, const std::string& to)
{
    checkValue("RNFR", "The remote name", from);
    checkValue("RNTO", "The remote name", to);
    std::string refusal;
    try {
        commands(renameCommands(from, to));
        return;
    } catch (const ClientError& e) {
        if (lost_ || dead_ || !refusedForExistingName(e.what()))
            throw;
        refusal = e.what();
    }
    // Some servers refuse to rename onto an existing name (every SFTP server of protocol
    // version 3 does): remove the old file and rename again. When that fails too, the first
    // refusal is the one to report.
    std::vector<std::string> again = deleteCommands(to);
    for (auto& c : renameCommands(from, to))
        again.push_back(std::move(c));
    try {
        commands(again);
    } catch (const ClientError&) {
        raise(refusal);
    }
}

} // namespace skpush
