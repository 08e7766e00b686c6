/*
 * Runs the FTP and FTPS client's operations as requests on one CurlSession, plus an optional pool
 * of further sessions for announced uploads. Each operation builds a Request from a folder URL, a
 * file URL or quoted commands, and hands it to perform. perform records the result code, whether
 * the run stopped the request and whether the connection is lost, then throws a ClientError on
 * failure. Uploads and renames that the pool already made are taken through settle instead.
 * expectUploads creates the pool from the first non-empty plan, and closeSession closes it.
 */
#include "platform/curlclient.h"

#include "platform/curlpool.h"

#include <algorithm>
#include <filesystem>

namespace skpush {

namespace {

// Result codes that mean the transport itself broke or stalled; connectionGone counts them as a
// lost connection.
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

const int kMaxSessions = 8;

} // namespace

CurlClient::CurlClient() : session_(events)
{
    // Whenever the session configures its handle, it first resets the idle limit from the current
    // time-out and then applies the protocol's options.
    session_.setConfigure([this](CURL* h) {
        session_.setIdleLimit(timeoutSeconds());
        configure(h, tlscheck_);
    });
}

CurlClient::~CurlClient() = default;

void CurlClient::configureCommon(CURL* h)
{
    // One time-out bounds connecting, waiting for a reply and stalling. With the default of 300, a
    // transfer that stays below 1 byte/s for 300 s is aborted.
    const long t = static_cast<long>(timeoutSeconds());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, t);
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, t);
    // A transfer that moves nothing for the time-out counts as stalled.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, t);
}

CurlSession::Request CurlClient::folderRequest(const RemotePath& p) const
{
    CurlSession::Request r;
    r.url = dirUrl(p);
    r.nobody = true;
    return r;
}

std::string CurlClient::fileUrl(const RemotePath& folder, const std::string& name) const
{
    // A name containing a slash is resolved against the folder: "a/b.txt" uses folder a, and
    // "/b.txt" uses the root. Only the last segment is URL-encoded.
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos)
        return dirUrl(folder) + urlEncodeSegment(name);
    const RemotePath in = folder.changedTo(slash == 0 ? "/" : name.substr(0, slash));
    return dirUrl(in) + urlEncodeSegment(name.substr(slash + 1));
}

CurlSession::Request CurlClient::commandsRequest(const RemotePath& folder, const std::vector<std::string>& cmds,
                                                 bool standingThere) const
{
    CurlSession::Request r;
    r.url = dirUrl(folder);
    r.nobody = true;
    (commandsAfterChange() && !standingThere ? r.postquote : r.quote) = cmds;
    return r;
}

std::vector<std::string> CurlClient::replaceCommands(const std::string& from, const std::string& to) const
{
    // The existing target is deleted first, so that the rename that follows no longer collides.
    std::vector<std::string> again = deleteCommands(to);
    for (auto& c : renameCommands(from, to))
        again.push_back(std::move(c));
    return again;
}

std::string CurlClient::failureOf(const CurlSession& s, CURLcode rc, const Trust::Check& check) const
{
    return check.refused() ? check.refusal() : s.errorText(rc);
}

bool CurlClient::connectionGone(const CurlSession& s, CURLcode rc)
{
    // A request the library refused before sending anything costs the session nothing.
    return rc != CURLE_URL_MALFORMAT && (!s.connected() || connectionFault(rc) || s.idleTimedOut());
}

void CurlClient::perform(const CurlSession::Request& r)
{
    // When a pool exists, it performs the request instead of the own session, but the flags are
    // still read from session_.
    lastRc_ = pool_ ? pool_->perform(r) : session_.perform(r);
    lastStopped_ = session_.stoppedByRun();
    lastLost_ = lastRc_ != CURLE_OK && connectionGone(session_, lastRc_);
    if (lastRc_ != CURLE_OK) {
        try {
            // If raise throws a ClientError with a generic cause, the session's classification of
            // the result code replaces that cause before the rethrow.
            raise(session_.errorText(lastRc_));
        } catch (ClientError& e) {
            if (e.cause == ClientError::Cause::Other)
                e.cause = session_.failureCause(lastRc_);
            throw;
        }
    }
    // A reconnection on a request that is not fresh means the server had dropped the connection;
    // this is reported as a status, not as an error.
    if (!r.fresh && session_.reconnected() && events.onConnectionStatus)
        events.onConnectionStatus("The connection to " + sessionHost_ + " had closed; logged on again");
}

void CurlClient::settle(CURLcode rc, const std::string& error, bool stopped)
{
    // Another session's connection is no concern of this one's.
    lastRc_ = rc;
    lastStopped_ = stopped;
    lastLost_ = false;
    if (rc != CURLE_OK)
        raise(error);
}

bool CurlClient::busy() const { return pool_ ? pool_->waiting() : session_.busy(); }

void CurlClient::Interrupt()
{
    session_.interrupt();
    if (pool_)
        pool_->interrupt();
}

void CurlClient::expectUploads(const std::vector<PlannedUpload>& next)
{
    std::vector<PlannedUpload> plan;
    // Parallel uploads are planned only when more than one session is allowed and the session is
    // logged on, intact and not in text mode. A file whose size cannot be read or exceeds the
    // pool's maximum stays on the own session.
    if (ParallelSessions > 1 && Connected() && !sessionLost() && !textUploads())
        for (const PlannedUpload& p : earlyUploads(next)) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(p.localFile, ec);
            if (!ec && size <= static_cast<uintmax_t>(CurlPool::kFileMax))
                plan.push_back(p);
        }
    // An empty plan never creates a pool, but an existing pool is still given the empty plan.
    if (!pool_ && plan.empty())
        return;
    if (!pool_)
        pool_ = std::make_unique<CurlPool>(*this, std::min(ParallelSessions, kMaxSessions));
    pool_->expect(plan);
}

void CurlClient::openSession(const RemotePath& p)
{
    CurlSession::Request r = folderRequest(p);
    // The request is marked fresh so that perform does not report the log-on as a reconnection.
    r.fresh = true;
    perform(r);
}

void CurlClient::closeSession()
{
    if (pool_ && pool_->waiting()) {
        // Called from inside a wait of the pool (a handler of the run's loop): what is under
        // way stops, and the pool goes when the wait has ended.
        pool_->interrupt();
        return;
    }
    if (pool_) {
        pool_->close();
        pool_.reset();
    }
    session_.close();
}

void CurlClient::abandonSession()
{
    if (pool_)
        pool_->releaseOwn();
    session_.abandon();
}

void CurlClient::enterFolder(const RemotePath& p) { perform(folderRequest(p)); }

void CurlClient::sendFile(std::FILE* in, int64_t size, const std::string& remoteFile)
{
    if (pool_)
        if (const auto done = pool_->takeUpload(remoteFile, in, size))
            return settle(done->rc, done->error, done->stopped);
    CurlSession::Request r;
    r.url = fileUrl(remoteFile);
    r.upload = in;
    r.uploadSize = size;
    r.remoteName = remoteFile;
    perform(r);
}

void CurlClient::receiveFile(const std::string& remoteFile, std::FILE* out)
{
    CurlSession::Request r;
    r.url = fileUrl(remoteFile);
    r.download = out;
    r.remoteName = remoteFile;
    perform(r);
}

void CurlClient::commands(const std::vector<std::string>& cmds) { perform(commandsRequest(cwd_, cmds)); }

void CurlClient::renameFile(const std::string& from, const std::string& to)
{
    if (pool_)
        if (const auto done = pool_->takeRename(from, to))
            return settle(done->rc, done->error, done->stopped);
    std::string refusal;
    try {
        commands(renameCommands(from, to));
        return;
    } catch (const ClientError& e) {
        // A lost connection, or a refusal for any other reason, is rethrown unchanged.
        if (connectionLost() || !refusedForExistingName(session_, e.what()))
            throw;
        refusal = e.what();
    }
    // Some servers refuse to rename onto an existing name: remove the old file and rename
    // again. When that fails too, the first refusal is the one to report.
    try {
        commands(replaceCommands(from, to));
    } catch (const ClientError&) {
        raise(refusal);
    }
}

} // namespace skpush
