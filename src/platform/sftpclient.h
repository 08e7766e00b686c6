// The SFTP client: one SSH connection serves every call until Logoff. The log-on is by
// password (or keyboard-interactive, for servers that take passwords only that way), or by
// a private-key file with an optional pass phrase; the server's host key is checked against
// the known-hosts file first. Uploads replace an existing file.
//
// Requests are pipelined: a file's writes go out up to a window without waiting for each
// other, its close goes right behind the last write, and uploads announced with
// expectUploads start early, under their temporary names, while earlier files are still
// being renamed. A call returns only when its own work is acknowledged, so the results stay
// one file at a time: no rename before all of the file's bytes are acknowledged, and
// whatever was started early and then not asked for is removed again.
#pragma once

#include "platform/knownhosts.h"
#include "platform/remoteclient.h"
#include "platform/sftpwire.h"
#include "platform/sshsession.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace skpush {

class SftpClient final : public RemoteClient {
public:
    SftpClient();
    ~SftpClient() override;

    std::string SSHHost;
    uint16_t SSHPort = 22;
    std::string SSHUser;
    std::string SSHPassword;
    // Public-key log-on: the private-key file and its pass phrase (empty: none).
    bool usePublicKey = false;
    std::string SSHCertStore;
    std::string SSHCertStorePassword;
    // The known-hosts file of the host-key check (empty: none; every key is taken as new).
    std::string knownHostsFile;

    void Interrupt() override { interrupted_ = busy_; }
    std::string serverAddress() const override { return serverUrl("sftp", SSHHost, SSHPort); }
    std::string logonUser() const override { return SSHUser; }
    void expectUploads(const std::vector<PlannedUpload>& next) override;

    // Whether the server renames onto an existing name by itself (posix-rename@openssh.com).
    bool serverRenamesOverExisting() const { return posixRename_; }

    // A refusal that means the new name exists: the plain failure of version 3, the later
    // versions' code, or a server's own words for it.
    static bool refusedForExistingName(const sftp::Status& s);

private:
    // ---- RemoteClient
    void beginSession() override;
    void openSession(const RemotePath& p) override;
    void closeSession() override;
    bool busy() const override { return busy_; }
    void enterFolder(const RemotePath& p) override;
    void sendFile(std::FILE* in, int64_t size, const std::string& remoteFile) override;
    void receiveFile(const std::string& remoteFile, std::FILE* out) override;
    void renameFile(const std::string& from, const std::string& to) override;
    void deleteFile(const std::string& name) override;
    void makeDirectory(const std::string& name) override;
    bool connectionLost() const override { return lost_; }
    bool stoppedByRun() const override { return stopped_; }
    int lastErrorCode() const override { return static_cast<int>(lastCode_); }
    [[noreturn]] void raise(const std::string& message) const override { throw SftpError(message); }
    // A request names its path in a packet of its own: no line to overflow, but no path
    // longer than servers take either.
    size_t maxCommandLine() const override { return 4096; }
    void abandonSession() override { forget(); }

    // ---- requests
    struct Reply {
        uint8_t type = 0;
        std::string body; // after the request id
        bool done = false;
    };
    using Handler = std::function<void(uint8_t type, sftp::Reader& r)>;
    // Queues a request (the writer holds type, id and fields) and its reply's handler.
    uint32_t send(uint8_t type, const std::function<void(sftp::Writer&)>& fields, Handler onReply);
    // Queues a request whose whole reply is kept.
    std::shared_ptr<Reply> ask(uint8_t type, const std::function<void(sftp::Writer&)>& fields);
    // Moves bytes and replies until done() holds; feed() runs before every pass (to queue
    // more requests). Throws when the connection fails, the time-out passes, or the call
    // is interrupted or stopped by the run.
    void waitUntil(const std::function<bool()>& done, const std::function<void()>& feed = {});
    void pass(const std::function<bool()>& done, const std::function<void()>& feed);
    void waitFor(int fd, short events, bool progress);
    void dispatch(const std::string& packet);
    [[noreturn]] void failConnection(const std::string& message);
    // Gives the connection up: the next call logs on again.
    void dropConnection();
    // Closes the connection and forgets every request and upload on it.
    void forget();
    // The status of a reply; a reply of another type than expected is a broken server.
    sftp::Status statusOf(const Reply& r);
    [[noreturn]] void refuse(const std::string& what, const sftp::Status& s);
    void startCall();

    // ---- names
    std::string folderPath(const RemotePath& p) const;
    std::string pathOf(const std::string& name) const;

    // ---- uploads started early
    struct Early;
    void advanceEarly();
    std::shared_ptr<Early> takeEarly(const std::string& path, std::FILE* in, int64_t size);
    void discardEarly(const std::shared_ptr<Early>& e);
    void discardAllEarly();
    void waitDiscarded(const std::string& path);

    SshSession ssh_;
    std::string out_, in_;
    uint32_t nextId_ = 1;
    std::map<uint32_t, Handler> pending_;
    std::string home_; // the log-on folder, as the server names it
    bool posixRename_ = false;
    bool versionSeen_ = false;
    sftp::Version version_;
    uint16_t sessionPort_ = 22;

    bool busy_ = false;
    bool interrupted_ = false;
    bool stopped_ = false;
    bool lost_ = false;
    uint32_t lastCode_ = 0;
    std::chrono::steady_clock::time_point lastActivity_;

    std::vector<PlannedUpload> planned_;
    std::deque<std::shared_ptr<Early>> early_;     // started early, in the order planned
    std::vector<std::shared_ptr<Early>> discarding_; // being closed and removed
};

} // namespace skpush
