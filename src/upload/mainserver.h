// The main server: the session on the user's web server by FTP, FTPS or SFTP, from the log-on
// and the change into the web directory through the upload loops (with their per-file remote
// directories) and the FTP agenda items that run on it, to the log-off.
#pragma once

#include "frame/subsystem.h"
#include "platform/ftpclient.h"
#include "platform/remotepath.h"
#include "platform/sftpclient.h"
#include "upload/perfiledirs.h"
#include "transfer/progress.h"
#include "transfer/pieces.h"
#include "transfer/manifest.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace skpush {

class MainServer : public Subsystem {
public:
    explicit MainServer(Run& run);

    // ---- the settings of the main server
    // How the session goes, taken at start: SFTP or FTP, the TLS of every FTP server of the
    // run, and the SFTP key file (only when the file is there).
    struct Mode {
        bool sftp = false;
        FtpTls tls = FtpTls::None;
        bool useKey = false;
        std::string keyFile, keyPassphrase;
    };
    static Mode modesetting(Settings& settings);
    // The server, read at the log-on: no port is read without a host.
    static FtpServerSetting logonsetting(Settings& settings);

    // ---- start-up
    // The settings the session takes at start.
    void startup();
    // The clients' configuration from those settings.
    void configureclients();

    // ---- the session (session.cpp)
    // The log-on that Timerlogin starts: SFTP or FTP as the settings say.
    void logon();
    virtual void logintomainftpserver();
    virtual void logintomainsftpserver();
    virtual void logoffmainserver();
    // The client of the session: SFTPclient in SFTP mode, else ftpclient.
    RemoteClient& mainclient();
    // Back into the web directory, where the log-on put the session.
    void returntowebdir(RemoteClient& client);
    void stop() override;

    // ---- the upload loops (uploadloop.cpp): the working lists go up on the session
    void upload();
    void uploadfiles();
    // The same loop on another server's FTP client (the WAP server).
    void uploadfiles(FtpClient& client);
    void uploadfilessftp();
    // The file that went up as `remote` (its temporary name) gets its name R. A refused
    // rename fails the file: it is logged, counted and recorded as a refused upload is, the
    // temporary file is removed from the server, renaming is off for the rest of the run, and
    // the message goes to `failure` when one is given. Returns whether the rename went through.
    bool renameuploaded(RemoteClient& client, const std::string& remote, const std::string& R,
                        std::string* failure = nullptr);
    // A log-on to the client's server. One that fails (a refused password, an unknown host,
    // a refused connection, a TLS failure, a time-out) is logged, counted and recorded in
    // "ftplog.txt", as a failed transfer is. Returns whether it succeeded.
    bool trylogon(RemoteClient& client);
    // Before the upload of the file listed as R: moves the session into the file's own remote
    // directory where the settings give one (perfiledirs.cpp). changeDir makes one change on
    // the loop's client and throws ClientError when the server refuses; the error's message
    // is logged and the upload goes on. Returns whether a change was made (also when it
    // failed), so the loop changes back.
    bool applyperfiledirectory(const std::string& R, UploadLoopKind kind,
                               const std::function<void(const std::string& dir)>& changeDir);
    // Whether the file listed as R may go into a directory of its own (the webcam picture, a
    // named group, a custom set) rather than beside the others.
    bool mayhaveowndirectory(const std::string& R, UploadLoopKind kind);

    // ---- the FTP agenda items on the session (ftpitems.cpp)
    virtual void doupload();
    virtual void domanual();
    virtual void dodownloadupload(int list); // 1, 2, 3
    virtual void dogrouped(int group);       // 1, 2, 3
    virtual void dobackupupload();
    virtual void doextreme();
    virtual void dowapupload();
    virtual void remotecontrol();
    virtual void createwapdirectory();

    // ---- the clients' status events (session.cpp)
    void ftpclientPITrail(const std::string& message);
    void sftpclientSSHStatus(const std::string& message);

    FtpClient ftpclient;
    SftpClient SFTPclient;
    TransferProgress progress;

    // ---- settings taken at start
    bool usesftp = false;
    bool renameit = false; // cleared for the rest of the run by a failed rename
    // "FTP parallel connections": the FTP sessions the upload loops may use at once (1 to 8).
    int ftpsessions = 1;
    bool watchcwd = false; // "check CWD": a failed change into a directory skips its uploads
    bool sendheartbeat = false;
    bool changewebcamdirthistime = false; // the webcam override is armed for this run
    bool usingoverride = false;
    bool checkfornewremotedir = false; // the per-file directory in force for the current file

    // ---- the session
    std::string remotedir;          // directory of the current server operation
    std::string remotediruniversal; // the main web directory, set at the log-on
    bool failedtochangedir = false;
    bool watchcwdfailed = false;
    bool watchcwdfailed2 = false;
    bool errorflag = false;
    uint16_t port = 0;
    // Where the log-on left the session: the web directory when the change into it
    // succeeded, else the log-on folder.
    RemotePath webdirpath;

    // ---- the upload loops
    // The temporary copies of the run's uploads, the other servers' too.
    CopyFolder copies;
    // What went where ("skip unchanged"), for the other servers too.
    UploadManifest manifest;
    bool checkfilesize = true; // size the gauge (and the byte count) from the file
    bool uploadinggroupedfiles = false;
    StringList ListBoxwebcamfiles;
    std::map<std::string, bool> owndirectory; // mayhaveowndirectory, for this loop run

private:
    void mainlogon(bool sftp);
    void setupftplogon(const FtpServerSetting& server);
    void setupsftplogon(const FtpServerSetting& server);
    void changeintowebdir(RemoteClient& client);
    void uploadloop(RemoteClient& client, bool sftp);
    void uploadone(RemoteClient& client, bool sftp);
    std::vector<PlannedUpload> alongside(bool sftp, size_t limit,
                                         const std::function<bool(const PlannedUpload&)>& keep = {});
    std::vector<PlannedUpload> upcoming(const RemoteClient& client, bool sftp);
    void forgetchanged(const RemoteClient& client, bool sftp);
    // After a file: back to the folder of the list when the file had a directory of its own.
    void backtolistdir(RemoteClient& client, bool changed, const RemotePath& listdir);
    // A change of directory on the session's client; its refusal is logged and kept in
    // changefailure.
    bool tryChange(RemoteClient& client, const std::string& dir);
    // The web files an item does not upload because a change of directory failed: each is
    // logged, and the failure is recorded in "ftplog.txt" and counted.
    void notuploaded();
    // Back to a folder the session stood in; a refusal is logged.
    bool tryReturn(RemoteClient& client, const RemotePath& before);
    // Deletes a file in the current folder (its manifest entry goes first); a refusal is
    // logged. Returns whether it was deleted.
    bool deleteremote(RemoteClient& client, const std::string& name);
    // The bookkeeping of a refused change into an item's directory.
    void changefailed(bool& marker);

    bool ftpclientPassive = false;
    FtpTls ftpclientSSLStartMode = FtpTls::None;
    // The key-file log-on of the SFTP client: the PEM key file and its pass phrase.
    bool sftpUseKey = false;
    std::string sftpKeyFile, sftpKeyPassphrase;
    bool doinguploadtodiffavextgraph = false;
    std::string changefailure; // the last refused change of directory, in words
};

} // namespace skpush
