// The part of the FTP and FTPS client that runs on libcurl: one easy handle that keeps its
// connection between requests, the URLs of the current folder, commands sent around a
// request, and the further sessions that announced uploads may go up on (curlpool.h).
#pragma once

#include "platform/curlsession.h"
#include "platform/remoteclient.h"
#include "platform/trust.h"

#include <memory>
#include <string>
#include <vector>

namespace skpush {

class CurlPool;

class CurlClient : public RemoteClient {
public:
    ~CurlClient() override;

    // The sessions at most that the uploads announced with expectUploads go up on at once,
    // this client's own included: 1 (the default) is this session alone, and no other is
    // ever opened; at most 8. The others are opened when uploads are first announced after a
    // log-on, and closed with this one.
    int ParallelSessions = 1;
    // Whose certificates the TLS connections accept. (Here, so that it outlives the further
    // sessions: their handshakes consult it until they end.)
    Trust trust;

    void Interrupt() override;
    void expectUploads(const std::vector<PlannedUpload>& next) override;

protected:
    CurlClient();
    virtual std::string dirUrl(const RemotePath& p) const = 0;
    // The options of every request of a session whose TLS connections `check` checks.
    virtual void configure(CURL* h, Trust::Check& check) = 0;
    // A check made ready for the server of the session (for a further session's own).
    virtual void startCheck(Trust::Check& check) const = 0;
    // The request that proves the folder is there (and, on a fresh connection, logs on).
    virtual CurlSession::Request folderRequest(const RemotePath& p) const;
    virtual std::vector<std::string> renameCommands(const std::string& from, const std::string& to) const = 0;
    virtual std::vector<std::string> deleteCommands(const std::string& name) const = 0;
    virtual std::vector<std::string> makeDirectoryCommands(const std::string& name) const = 0;
    // Whether commands go after the change into the folder or before it (for protocols
    // whose commands name full paths).
    virtual bool commandsAfterChange() const = 0;
    // Whether a rename that session s was refused was refused because the new name exists
    // (and not, say, because the old one does not): only then is the existing file removed.
    virtual bool refusedForExistingName(const CurlSession& s, const std::string& message) const = 0;

    void configureCommon(CURL* h);
    int64_t timeoutSeconds() const { return TimeoutSeconds > 0 ? TimeoutSeconds : 300; }
    // The URL of a file, in the folder its name gives (relative to `folder`).
    std::string fileUrl(const RemotePath& folder, const std::string& name) const;
    std::string fileUrl(const std::string& name) const { return fileUrl(cwd_, name); }
    // A request of commands without a transfer, in `folder`. When the connection stands there
    // already (its last request was there), they go before the change, which the library then
    // leaves out: it waits for the replies to commands after a change without letting anything
    // else move (every other session's request stands still), and for those before a change
    // as it waits for any reply.
    CurlSession::Request commandsRequest(const RemotePath& folder, const std::vector<std::string>& cmds,
                                         bool standingThere = false) const;
    // What goes after a rename refused because the new name exists: the removal of the
    // existing file and the rename again.
    std::vector<std::string> replaceCommands(const std::string& from, const std::string& to) const;
    // Why a request of session s failed: the refused certificate, else the server's or the
    // library's reason.
    std::string failureOf(const CurlSession& s, CURLcode rc, const Trust::Check& check) const;
    // Whether a request that failed left its session's connection gone, or not to be
    // trusted any more.
    static bool connectionGone(const CurlSession& s, CURLcode rc);

    CurlSession session_;
    // The check of the session's TLS connections; kept as the request's callbacks see it.
    mutable Trust::Check tlscheck_;

private:
    friend class CurlPool;

    void openSession(const RemotePath& p) override;
    void closeSession() override;
    void abandonSession() override;
    bool busy() const override;
    void enterFolder(const RemotePath& p) override;
    void sendFile(std::FILE* in, int64_t size, const std::string& remoteFile) override;
    void receiveFile(const std::string& remoteFile, std::FILE* out) override;
    void renameFile(const std::string& from, const std::string& to) override;
    void deleteFile(const std::string& name) override { commands(deleteCommands(name)); }
    void makeDirectory(const std::string& name) override { commands(makeDirectoryCommands(name)); }
    bool connectionLost() const override { return lastLost_; }
    bool stoppedByRun() const override { return lastStopped_; }
    int lastErrorCode() const override { return static_cast<int>(lastRc_); }

    // Runs a request on the session; throws the server's or the library's reason when it
    // fails.
    void perform(const CurlSession::Request& r);
    // Commands without a transfer, in the current folder; throws at the first refused one.
    void commands(const std::vector<std::string>& cmds);
    // Takes the result of an upload or rename that another session (or this one, early)
    // made, as the call's own; throws when it failed.
    void settle(CURLcode rc, const std::string& error, bool stopped);

    CURLcode lastRc_ = CURLE_OK;
    bool lastLost_ = false;
    bool lastStopped_ = false;
    std::unique_ptr<CurlPool> pool_;
};

} // namespace skpush
