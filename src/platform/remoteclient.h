// What the FTP and SFTP clients share: one session on a libcurl handle that stays logged on
// between calls, the remote folder the client stands in, and the recovery of a lost
// connection (log on again once, back into the same folder; after a failed attempt every
// call fails at once until the next log-on).
#pragma once

#include "platform/curlsession.h"
#include "platform/remotepath.h"
#include "platform/transfer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace skpush {

class RemoteClient {
public:
    RemoteClient(const RemoteClient&) = delete;
    RemoteClient& operator=(const RemoteClient&) = delete;
    virtual ~RemoteClient() = default;

    TransferEvents events;
    int64_t TimeoutSeconds = 300;

    // Connects and logs on; the remote folder is then the log-on folder. An open session
    // is closed first.
    void Logon();
    void Logoff();
    bool Connected() const { return loggedOn_; }

    // Changes the remote folder: relative, absolute ("/x") or ".."; throws when the server
    // refuses it, and the client stays where it was.
    void changeDirectory(const std::string& dir);
    const RemotePath& remotePath() const { return cwd_; }
    // Back to a folder the client stood in before.
    void goTo(const RemotePath& p);

    // Transfers into and out of the current remote folder; a remote name with a folder part
    // ("sub/x.gif", "/abs.txt") goes to that folder, relative to the current one.
    //
    // Every name, folder and log-on value is checked before anything is sent: one with a
    // control character (a line break would start a command of its own), or one that makes a
    // command longer than the server takes, is refused. The refusal is reported like a failed
    // transfer (the error event), the call fails, and the session stays as it was. (A log-on
    // value refused fails the log-on, which its caller records.)
    void Upload(const std::string& localFile, const std::string& remoteFile);
    void Download(const std::string& remoteFile, const std::string& localFile);
    // Renames within the current folder; an existing file of the new name is replaced.
    void RenameFile(const std::string& from, const std::string& to);
    void DeleteFile(const std::string& remoteFile);
    void MakeDirectory(const std::string& dir);
    // Stops the call under way.
    void Interrupt() { session_.interrupt(); }

protected:
    RemoteClient();
    // Takes the settings of a new session (host, port, log-on) before it connects.
    virtual void beginSession() = 0;
    virtual std::string dirUrl(const RemotePath& p) const = 0;
    virtual void configure(CURL* h) = 0;
    // The request that proves the folder is there (and, on a fresh connection, logs on).
    virtual CurlSession::Request folderRequest(const RemotePath& p) const;
    virtual std::vector<std::string> renameCommands(const std::string& from, const std::string& to) const = 0;
    virtual std::vector<std::string> deleteCommands(const std::string& name) const = 0;
    virtual std::vector<std::string> makeDirectoryCommands(const std::string& name) const = 0;
    // Whether commands go after the change into the folder (FTP) or before it (SFTP, whose
    // commands name full paths).
    virtual bool commandsAfterChange() const = 0;
    // Whether a refused rename was refused because the new name exists (and not, say,
    // because the old one does not): only then is the existing file removed.
    virtual bool refusedForExistingName(const std::string& message) const = 0;
    virtual void afterLogon() {}
    // Whether uploads go in text mode, where the library puts a CR before every LF it sends.
    virtual bool textUploads() const { return false; }
    [[noreturn]] virtual void raise(const std::string& message) const = 0;

    // The URL of a file, in the folder its name gives (relative to the current one).
    std::string fileUrl(const std::string& name) const;
    // The longest command line the server takes, CR LF included; 0: no limit.
    virtual size_t maxCommandLine() const { return 0; }
    // Checks a value that goes into the command `verb` (nullptr: into none of the lines that
    // count); `what` names it in the refusal, and a secret value is not shown there.
    void checkValue(const char* verb, const std::string& what, const std::string& value, bool secret = false);
    // Runs a request on the session, logging on again first when the connection was lost.
    void run(CurlSession::Request& r, bool isTransfer);
    // Commands without a transfer, in the current folder; throws at the first refused one.
    void commands(const std::vector<std::string>& cmds);
    void configureCommon(CURL* h);

    CurlSession session_;
    RemotePath cwd_;
    std::string sessionHost_;

private:
    void ensureSession();

    bool loggedOn_ = false;
    bool lost_ = false; // the connection dropped; the next call logs on again
    bool dead_ = false; // logging on again failed: calls fail at once until Logon
    bool checkingLogon_ = false; // the log-on values are being checked
};

} // namespace skpush
