// What the FTP and SFTP clients share: one session that stays logged on between calls, the
// remote folder the client stands in, and the recovery of a lost connection (log on again
// once, back into the same folder; after a failed attempt every call fails at once until the
// next log-on). How a session talks to its server is the protocol's own (curlclient.h for
// FTP and FTPS, sftpclient.h for SFTP).
#pragma once

#include "platform/remotepath.h"
#include "platform/transfer.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace skpush {

// An upload that a caller means to make soon: the local file and the remote name as Upload
// will take them, and the name RenameFile will then give the file (empty: none).
struct PlannedUpload {
    std::string localFile;
    std::string remoteFile;
    std::string finalName;
    bool operator==(const PlannedUpload& o) const = default;
};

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
    // control character (a line break would start a command of its own), a name or folder
    // that is not UTF-8 (a stray byte goes out raw, and an FTP server takes 0xFF for a Telnet
    // command), or one that makes a command longer than the server takes, is refused. The
    // refusal is reported like a failed transfer (the error event), the call fails, and the
    // session stays as it was. (A log-on value refused fails the log-on, which its caller
    // records.)
    void Upload(const std::string& localFile, const std::string& remoteFile);
    void Download(const std::string& remoteFile, const std::string& localFile);
    // Renames within the current folder; an existing file of the new name is replaced. A
    // refused rename is a failed transfer (the error event): the file is not there under its
    // name.
    void RenameFile(const std::string& from, const std::string& to);
    void DeleteFile(const std::string& remoteFile);
    void MakeDirectory(const std::string& dir);
    // Stops the call under way.
    virtual void Interrupt() = 0;
    // The server of the session, as "scheme://host:port" (no log-in): for the run's record.
    virtual std::string serverAddress() const = 0;
    // The user name the session logs on with (no password): with the server, it tells where
    // the log-on folder is.
    virtual std::string logonUser() const = 0;

    // The uploads the caller expects to make next into the current folder, in order, the
    // next call's own first (each call replaces the last list): a promise, so list only what
    // is meant to go. A client may start them early, to save round trips, and rename a file
    // to its final name as soon as it is whole; the results are still those of the calls
    // when they come. An early start that the calls do not match is undone (a file already
    // renamed stays: it holds what was announced), and nothing is ever sent early under a
    // name that is not a temporary one (with a final name to rename to). The default does
    // nothing.
    virtual void expectUploads(const std::vector<PlannedUpload>& next) { (void)next; }

protected:
    // What of a plan may start early: the uploads under a temporary name with a final name to
    // take, whose names the calls would take as they are (no folder part either), and of
    // those not one whose temporary name another planned file also goes up under, or that
    // one goes up under and another is renamed to (it waits for its turn).
    std::vector<PlannedUpload> earlyUploads(const std::vector<PlannedUpload>& next) const;
    // Whether the session was lost (the next call logs on again) or cannot be had again.
    bool sessionLost() const { return lost_ || dead_; }

    RemoteClient() = default;

    // ---- what a protocol provides
    // Takes the settings of a new session (host, port, log-on) before it connects.
    virtual void beginSession() = 0;
    // Connects, logs on and proves that folder p is there; throws the client's error.
    virtual void openSession(const RemotePath& p) = 0;
    // Ends the session (politely where the server is still there).
    virtual void closeSession() = 0;
    // Ends a session that failed, at once, without a word to the server.
    virtual void abandonSession() { closeSession(); }
    virtual void afterLogon() {}
    // Whether a call is under way (the clients are not re-entrant).
    virtual bool busy() const = 0;
    // The operations on an open session; each throws the client's error.
    virtual void enterFolder(const RemotePath& p) = 0;
    virtual void sendFile(std::FILE* in, int64_t size, const std::string& remoteFile) = 0;
    virtual void receiveFile(const std::string& remoteFile, std::FILE* out) = 0;
    virtual void renameFile(const std::string& from, const std::string& to) = 0;
    virtual void deleteFile(const std::string& name) = 0;
    virtual void makeDirectory(const std::string& name) = 0;
    // After a failed operation: whether its connection is gone or can no longer be trusted
    // (a time-out, a broken channel), so that the next call logs on again; whether the run
    // stopped it (no transfer error then); and a code for the error event.
    virtual bool connectionLost() const = 0;
    virtual bool stoppedByRun() const = 0;
    virtual int lastErrorCode() const { return 0; }
    // Whether uploads go in text mode, where the library puts a CR before every LF it sends.
    virtual bool textUploads() const { return false; }
    [[noreturn]] virtual void raise(const std::string& message) const = 0;
    // The longest command line the server takes, CR LF included; 0: no limit.
    virtual size_t maxCommandLine() const { return 0; }
    // Whether commands go on a Telnet line (FTP), where the byte 0xFF starts a Telnet command.
    virtual bool telnetLine() const { return false; }
    // What a checked value is: a remote name or folder (UTF-8 text only), a log-on value, or
    // a secret log-on value, which the refusal does not show.
    enum class Value { Name, Logon, Secret };
    // Checks a value that goes into the command `verb` (nullptr: into none of the lines that
    // count); `what` names it in the refusal.
    void checkValue(const char* verb, const std::string& what, const std::string& value, Value kind = Value::Name);
    // Why checkValue would refuse the value; empty when it would not.
    std::string refusalOf(const char* verb, const std::string& what, const std::string& value, Value kind) const;

    // Runs an operation on the session, logging on again first when the connection was
    // lost; a failed transfer is reported to onError before the error goes on.
    void call(bool isTransfer, const std::function<void()>& op);
    // The connection turned out to be gone during a call that had its result already (the
    // protocol has let the connection go): the next call logs on again.
    void connectionGone() { lost_ = true; }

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
