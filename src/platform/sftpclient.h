// The SFTP client: one SSH connection serves every call until Logoff. The log-on is by
// password (or keyboard-interactive, for servers that take passwords only that way), or by
// a private-key file with an optional pass phrase; the server's host key is checked against
// the known-hosts file first. Uploads replace an existing file.
//
// Requests are pipelined: a file's writes go out up to a window without waiting for each
// other, and its close goes right behind the last write. Uploads announced with
// expectUploads go much further: many files are on their way at once under their temporary
// names (bounded in files, in bytes in flight, in memory, and by the limits the server states
// through limits@openssh.com), and each is renamed to its final name as soon as the server
// has acknowledged every byte of it, also onto an existing name. The calls still return
// their own results one file at a time: Upload and RenameFile for an announced file collect
// what already happened (or wait for it), a file that fails is that file's failure alone,
// and whatever was started early and then not asked for is undone as far as it can be (a
// file already renamed stays, as the caller announced it). When the connection drops, the
// files whose rename was confirmed stay done; the rest are sent again after the log-on.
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

    // The server's host key at the last log-on, and what the known hosts decided about it.
    const SshSession::HostKey& hostKey() const { return ssh_.hostKey(); }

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
    // A call that finds the connection gone once done() holds keeps its result (the next
    // call logs on again), unless `unsure` says its result still hangs on the connection.
    void waitUntil(const std::function<bool()>& done, const std::function<void()>& feed = {},
                   const std::function<bool()>& unsure = {});
    void pass(const std::function<bool()>& done, const std::function<void()>& feed,
              const std::function<bool()>& unsure);
    void waitFor(int fd, short events, bool progress);
    void dispatch(const std::string& packet);
    [[noreturn]] void failConnection(const std::string& message);
    // Gives the connection up: the next call logs on again.
    void dropConnection();
    // Closes the connection and forgets every request and upload on it, except the uploads
    // whose rename has a result (the calls still collect those).
    void forget();
    // The status of a reply (or of one in a handler); a reply of another type than expected
    // is a broken server.
    sftp::Status statusOf(const Reply& r);
    sftp::Status statusIn(uint8_t type, sftp::Reader& r);
    // The limits the server states (or the defaults) for the requests of this session.
    void applyLimits(const Reply* limits);
    [[noreturn]] void refuse(const std::string& what, const sftp::Status& s);
    void startCall();

    // ---- names
    std::string folderPath(const RemotePath& p) const;
    std::string pathOf(const std::string& name) const;

    // ---- renames
    struct Rename;
    // Sends the rename (and, where the server refuses an existing new name, the delete and
    // the second rename); the result arrives in the returned record.
    std::shared_ptr<Rename> startRename(const std::string& from, const std::string& to);

    // ---- uploads on their way: the calls' own, and those started early
    struct Job;
    struct Planned {
        PlannedUpload upload;
        std::string path, finalPath; // on the server
        bool started = false;        // a job stands for it, or it cannot go early
    };
    // Starts planned uploads within the limits, and moves every job as far as it can go.
    void advanceJobs();
    void startEarly();
    // What is on its way now, all jobs together: bytes of writes, write requests, open files.
    struct InFlight {
        uint64_t bytes = 0;
        int writes = 0;
        size_t handles = 0;
    };
    void drive(const std::shared_ptr<Job>& job, InFlight& now);
    std::shared_ptr<Job> takeEarly(const std::string& path, std::FILE* in, int64_t size);
    void discard(const std::shared_ptr<Job>& j);
    void discardAll();
    // Undoes the jobs started early that would write or rename onto `path` (not asked for).
    void discardEarlyAt(const std::string& path);
    void waitDiscarded(const std::string& path);
    void reportSessionBytes();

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

    // This session's request sizes and open files (from the server's limits).
    uint32_t writeChunk_ = 0, readChunk_ = 0;
    size_t maxHandles_ = 0;
    // Bytes of uploads acknowledged by the server, all files together, and the last figure
    // reported.
    uint64_t ackedTotal_ = 0, ackedReported_ = 0;

    std::vector<Planned> planned_;
    // On their way: the calls' own first, then those started early in the planned order.
    std::deque<std::shared_ptr<Job>> jobs_;
    std::vector<std::shared_ptr<Job>> discarding_; // being undone
};

} // namespace skpush
