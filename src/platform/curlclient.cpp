#include "platform/curlclient.h"

namespace skpush {

namespace {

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

} // namespace

CurlClient::CurlClient() : session_(events)
{
    session_.setConfigure([this](CURL* h) { configure(h); });
}

void CurlClient::configureCommon(CURL* h)
{
    const long t = static_cast<long>(TimeoutSeconds > 0 ? TimeoutSeconds : 300);
    session_.setIdleLimit(t);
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

std::string CurlClient::fileUrl(const std::string& name) const
{
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos)
        return dirUrl(cwd_) + urlEncodeSegment(name);
    const RemotePath folder = cwd_.changedTo(slash == 0 ? "/" : name.substr(0, slash));
    return dirUrl(folder) + urlEncodeSegment(name.substr(slash + 1));
}

void CurlClient::perform(const CurlSession::Request& r)
{
    lastRc_ = session_.perform(r);
    if (lastRc_ != CURLE_OK) {
        try {
            raise(session_.errorText(lastRc_));
        } catch (ClientError& e) {
            if (e.cause == ClientError::Cause::Other)
                e.cause = session_.failureCause(lastRc_);
            throw;
        }
    }
    if (!r.fresh && session_.reconnected() && events.onConnectionStatus)
        events.onConnectionStatus("The connection to " + sessionHost_ + " had closed; logged on again");
}

void CurlClient::openSession(const RemotePath& p)
{
    CurlSession::Request r = folderRequest(p);
    r.fresh = true;
    perform(r);
}

bool CurlClient::connectionLost() const
{
    // A request the library refused before sending anything costs the session nothing.
    return lastRc_ != CURLE_URL_MALFORMAT &&
           (!session_.connected() || connectionFault(lastRc_) || session_.idleTimedOut());
}

void CurlClient::enterFolder(const RemotePath& p) { perform(folderRequest(p)); }

void CurlClient::sendFile(std::FILE* in, int64_t size, const std::string& remoteFile)
{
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

void CurlClient::commands(const std::vector<std::string>& cmds)
{
    CurlSession::Request r;
    r.url = dirUrl(cwd_);
    r.nobody = true;
    (commandsAfterChange() ? r.postquote : r.quote) = cmds;
    perform(r);
}

void CurlClient::renameFile(const std::string& from, const std::string& to)
{
    std::string refusal;
    try {
        commands(renameCommands(from, to));
        return;
    } catch (const ClientError& e) {
        if (connectionLost() || !refusedForExistingName(e.what()))
            throw;
        refusal = e.what();
    }
    // Some servers refuse to rename onto an existing name: remove the old file and rename
    // again. When that fails too, the first refusal is the one to report.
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
