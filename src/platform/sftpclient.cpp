#include "platform/sftpclient.h"

#include "platform/files.h"
#include "platform/safetext.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>
#include <sstream>

namespace skpush {

namespace {

using namespace sftp;

// One write (or read) request carries this much of a file: what every server takes, or, where
// the server states its limits, up to those and at most kMaxChunk (what OpenSSH's server
// takes; large requests cost a large file fewer round trips through both ends).
constexpr uint32_t kChunk = 32 * 1024;
constexpr uint32_t kMaxChunk = 255 * 1024;
// What a write request holds beside its data (type, id, handle, offset, length), at most.
constexpr uint32_t kWriteOverhead = 1 + 4 + 4 + 256 + 8 + 4;
// Bytes of writes (or reads) in flight at once, all files together, and requests of either.
constexpr uint64_t kWindow = 2 << 20;
constexpr int kMaxRequests = 256;
// Files open on the server at once, unless the server states fewer.
constexpr size_t kMaxHandles = 64;
// Uploads started early: at most this many files not yet asked for, each at most this
// large, and this much held in memory for them altogether.
constexpr size_t kEarlyFiles = 64;
constexpr uint64_t kEarlyFileMax = 1 << 20;
constexpr uint64_t kEarlyBytes = 8 << 20;
// Paths longer than this are not taken from a server.
constexpr size_t kMaxPath = 4096;
// The longest wait on the socket before the call looks at its time-out and interrupts.
constexpr int kMaxWaitMs = 250;
// How long closing a session waits for what was started early to be removed.
constexpr auto kCleanupWait = std::chrono::seconds(2);

std::string lowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

// A rename: the outcome, and the first refusal (what is reported when the second try fails
// too).
struct SftpClient::Rename {
    bool settled = false, ok = false;
    Status refusal;
    void settle(bool success, const Status& s = {})
    {
        settled = true;
        ok = success;
        if (!success)
            refusal = s;
    }
};

// A file on its way to the server: opened, written up to the window, closed right behind
// its last write, and (started early) renamed once every byte is acknowledged; or, once no
// longer wanted, closed and removed.
struct SftpClient::Job {
    std::string path;      // on the server
    std::string finalPath; // renamed to this by the client itself (started early); else empty
    std::string remote;    // as the caller named it (for progress)
    PlannedUpload plan;    // what it was started for (early uploads only)
    bool early = false;    // started early and not asked for by a call yet
    std::string bytes;     // an early upload's content, read when it started (until a call takes it)
    std::FILE* in = nullptr;
    uint64_t size = 0;

    bool openSent = false, openAnswered = false, opened = false;
    std::string handle;
    uint64_t sent = 0, acked = 0, inflight = 0;
    int writes = 0; // write requests not answered yet
    bool closeSent = false, closed = false;
    int outstanding = 0; // requests of the upload not answered yet
    std::shared_ptr<Rename> rename;
    bool discard = false, removeSent = false, removed = false;

    bool failed = false;
    std::string failedStep; // "create", "write", "close", or a local failure's text
    Status failure;

    // Every request of the upload answered (or, given up before its open, none sent).
    bool written() const { return openSent ? outstanding == 0 && (!opened || closed) : discard; }
    // Holds one of the server's open files (or may, while its open is unanswered).
    bool holdsHandle() const { return openSent && !closed && (!openAnswered || opened); }
    bool renameDue() const
    {
        return !finalPath.empty() && !rename && !discard && !failed && closed && outstanding == 0;
    }
    // Its rename has a result: what the calls collect, across a lost connection too.
    bool settled() const { return rename && rename->settled; }
    // Writes or renames onto the path, or will.
    bool touches(const std::string& p) const
    {
        return path == p || (!finalPath.empty() && finalPath == p && !(rename && rename->settled && !rename->ok));
    }
    // Undone: nothing more to send or wait for. A file renamed stays; else the temporary
    // file goes.
    bool finished() const
    {
        if (!written() || (rename && !rename->settled))
            return false;
        return !opened || (rename && rename->ok) || removed;
    }
    void fail(const std::string& step, const Status& s)
    {
        if (failed)
            return;
        failed = true;
        failedStep = step;
        failure = s;
    }
};

SftpClient::SftpClient() = default;

SftpClient::~SftpClient()
{
    // The owner's events may be gone by now; what was started early is still removed, as
    // far as a short wait allows.
    events = TransferEvents();
    closeSession();
}

bool SftpClient::refusedForExistingName(const Status& s)
{
    return s.code == FX_FAILURE || s.code == FX_FILE_ALREADY_EXISTS ||
           lowerAscii(s.message).find("already exist") != std::string::npos;
}

// ---- the session

void SftpClient::beginSession()
{
    checkValue(nullptr, "The host name", SSHHost, Value::Logon);
    checkValue(nullptr, "The user name", SSHUser, Value::Logon);
    sessionHost_ = SSHHost;
    sessionPort_ = SSHPort;
}

void SftpClient::startCall()
{
    interrupted_ = stopped_ = lost_ = false;
    lastCode_ = 0;
    lastActivity_ = std::chrono::steady_clock::now();
}

namespace {
struct BusyGuard {
    bool& flag;
    explicit BusyGuard(bool& f) : flag(f) { flag = true; }
    ~BusyGuard() { flag = false; }
};
} // namespace

void SftpClient::openSession(const RemotePath& p)
{
    BusyGuard busy(busy_);
    startCall();
    // A session that is still open goes first; after a lost connection, the uploads whose
    // rename has a result stay for the calls to collect.
    if (ssh_.isOpen())
        closeSession();
    else
        forget();
    SshSession::LogOn logon;
    logon.host = sessionHost_;
    logon.port = sessionPort_;
    logon.user = SSHUser;
    logon.password = SSHPassword;
    logon.useKey = usePublicKey;
    logon.keyFile = SSHCertStore;
    logon.keyPassphrase = SSHCertStorePassword;
    ssh_.onConnectionStatus = events.onConnectionStatus;
    ssh_.onSSHStatus = events.onSSHStatus;
    try {
        ssh_.open(logon, KnownHosts(knownHostsFile),
                  [this](int fd, short ev, bool progress) { waitFor(fd, ev, progress); });
    } catch (const SftpError&) {
        ssh_.close();
        throw;
    }

    // The protocol version, and what the server offers beyond it.
    versionSeen_ = false;
    out_ += Writer(INIT).u32(kVersion).packet();
    waitUntil([&] { return versionSeen_; });
    if (version_.version < kVersion)
        failConnection("The server speaks SFTP version " + std::to_string(version_.version) + " only");
    auto offers = [&](const char* name) {
        const auto ext = version_.extensions.find(name);
        return ext != version_.extensions.end() && ext->second == "1";
    };
    posixRename_ = offers("posix-rename@openssh.com");

    // The server's limits, where it states them, and the log-on folder's name, for the paths
    // of every request.
    std::shared_ptr<Reply> limits;
    if (offers("limits@openssh.com"))
        limits = ask(EXTENDED, [](Writer& w) { w.str("limits@openssh.com"); });
    auto home = ask(REALPATH, [](Writer& w) { w.str("."); });
    waitUntil([&] { return home->done && (!limits || limits->done); });
    applyLimits(limits.get());
    Reader r(home->body);
    if (home->type != NAME || r.u32() < 1)
        refuse("Cannot find the log-on folder", statusOf(*home));
    home_ = r.str(kMaxPath);
    if (!r.ok() || home_.empty() || home_[0] != '/')
        failConnection("The server named its log-on folder in a way this client cannot use");
    while (home_.size() > 1 && home_.back() == '/')
        home_.pop_back();
    if (!p.text().empty())
        enterFolder(p);
}

void SftpClient::applyLimits(const Reply* reply)
{
    Limits l;
    if (reply && reply->type == EXTENDED_REPLY) {
        Reader r(reply->body);
        l = readLimits(r);
    }
    // A request's data fits the stated packet and data lengths; without them, the size every
    // server takes.
    auto chunk = [&](uint64_t dataLimit) {
        if (!l.maxPacket && !dataLimit)
            return kChunk;
        uint64_t n = kMaxChunk;
        if (dataLimit)
            n = std::min(n, dataLimit);
        if (l.maxPacket)
            n = std::min(n, l.maxPacket > kWriteOverhead ? l.maxPacket - kWriteOverhead : 1);
        return static_cast<uint32_t>(std::max<uint64_t>(n, 1));
    };
    writeChunk_ = chunk(l.maxWrite);
    readChunk_ = chunk(l.maxRead);
    maxHandles_ = l.maxOpenHandles ? static_cast<size_t>(std::min<uint64_t>(l.maxOpenHandles, kMaxHandles))
                                   : kMaxHandles;
}

void SftpClient::closeSession()
{
    if (ssh_.isOpen() && !lost_ && !busy_) {
        // What was started early and not asked for does not stay on the server.
        discardAll();
        if (!discarding_.empty()) {
            BusyGuard busy(busy_);
            startCall();
            const auto deadline = std::chrono::steady_clock::now() + kCleanupWait;
            try {
                waitUntil([&] { return discarding_.empty() || std::chrono::steady_clock::now() > deadline; });
            } catch (const ClientError&) {
            }
        }
    }
    forget();
    jobs_.clear();
}

void SftpClient::forget()
{
    ssh_.close();
    pending_.clear();
    jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), [](const auto& j) { return !j->settled(); }), jobs_.end());
    discarding_.clear();
    planned_.clear();
    out_.clear();
    in_.clear();
}

// ---- requests and replies

uint32_t SftpClient::send(uint8_t type, const std::function<void(Writer&)>& fields, Handler onReply)
{
    const uint32_t id = nextId_++;
    Writer w(type);
    w.u32(id);
    if (fields)
        fields(w);
    out_ += w.packet();
    pending_[id] = std::move(onReply);
    return id;
}

std::shared_ptr<SftpClient::Reply> SftpClient::ask(uint8_t type, const std::function<void(Writer&)>& fields)
{
    auto reply = std::make_shared<Reply>();
    send(type, fields, [reply](uint8_t t, Reader& r) {
        reply->type = t;
        reply->body = r.rest();
        reply->done = true;
    });
    return reply;
}

void SftpClient::dispatch(const std::string& packet)
{
    Reader r(packet);
    const uint8_t type = r.u8();
    if (type == VERSION && !versionSeen_) {
        version_ = readVersion(r);
        versionSeen_ = true;
        return;
    }
    const uint32_t id = r.u32();
    const auto it = pending_.find(id);
    if (!r.ok() || it == pending_.end())
        failConnection("The server sent a reply to no request");
    Handler handler = std::move(it->second);
    pending_.erase(it);
    handler(type, r);
}

void SftpClient::dropConnection()
{
    lost_ = true;
    lastCode_ = FX_CONNECTION_LOST;
    forget();
}

void SftpClient::failConnection(const std::string& message)
{
    dropConnection();
    raise(message);
}

void SftpClient::waitFor(int fd, short ev, bool progress)
{
    const auto now = std::chrono::steady_clock::now();
    if (progress)
        lastActivity_ = now;
    if (interrupted_)
        failConnection("Transfer interrupted");
    const int64_t limit = TimeoutSeconds > 0 ? TimeoutSeconds : 300;
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastActivity_).count();
    if (idle >= limit * 1000)
        failConnection("Timed out: the server did not answer within " + std::to_string(limit) + " seconds");
    const int wait = static_cast<int>(std::min<int64_t>(kMaxWaitMs, limit * 1000 - idle));
    bool goOn = true;
    if (events.waitSocket) {
        goOn = events.waitSocket(fd, ev, wait);
    } else {
        pollfd p{fd, ev, 0};
        if (fd >= 0)
            ::poll(&p, 1, wait);
        if (events.pump)
            goOn = events.pump();
    }
    if (!goOn) {
        stopped_ = true;
        failConnection("Transfer stopped: the run is closing");
    }
    if (interrupted_)
        failConnection("Transfer interrupted");
}

void SftpClient::waitUntil(const std::function<bool()>& done, const std::function<void()>& feed,
                           const std::function<bool()>& unsure)
{
    try {
        pass(done, feed, unsure);
    } catch (...) {
        // Replies still to come would find nobody waiting for them.
        if (!lost_)
            dropConnection();
        throw;
    }
}

void SftpClient::pass(const std::function<bool()>& done, const std::function<void()>& feed,
                      const std::function<bool()>& unsure)
{
    for (;;) {
        advanceJobs();
        if (feed)
            feed();
        if (!ssh_.isOpen())
            failConnection("Not connected");
        bool moved;
        try {
            moved = ssh_.exchange(out_, in_);
        } catch (const SftpError& e) {
            // A call whose result is already here keeps it; the next call logs on again.
            if (done() && !(unsure && unsure())) {
                dropConnection();
                connectionGone();
                return;
            }
            failConnection(e.what());
        }
        std::string packet;
        try {
            while (takePacket(in_, packet))
                dispatch(packet);
        } catch (const std::runtime_error& e) {
            if (dynamic_cast<const ClientError*>(&e))
                throw;
            failConnection(e.what());
        }
        reportSessionBytes();
        if (done())
            return;
        if (!moved)
            waitFor(ssh_.fd(), ssh_.pollEvents(!out_.empty()), false);
        else
            lastActivity_ = std::chrono::steady_clock::now();
    }
}

void SftpClient::reportSessionBytes()
{
    if (ackedTotal_ != ackedReported_ && events.onSessionBytes) {
        ackedReported_ = ackedTotal_;
        events.onSessionBytes(static_cast<int64_t>(ackedTotal_));
    }
}

Status SftpClient::statusIn(uint8_t type, Reader& r)
{
    if (type != STATUS) {
        Status s;
        s.code = FX_BAD_MESSAGE;
        s.message = "Unexpected reply";
        return s;
    }
    Status s = readStatus(r);
    if (!r.ok())
        failConnection("The server sent a malformed reply");
    return s;
}

Status SftpClient::statusOf(const Reply& reply)
{
    Reader r(reply.body);
    return statusIn(reply.type, r);
}

void SftpClient::refuse(const std::string& what, const Status& s)
{
    lastCode_ = s.code;
    raise(what + ": " + s.message);
}

// ---- names

std::string SftpClient::folderPath(const RemotePath& p) const
{
    std::string path = p.absolute() ? "" : (home_ == "/" ? "" : home_);
    for (const auto& part : p.parts())
        path += "/" + part;
    return path.empty() ? "/" : path;
}

// A name may carry a folder part of its own, relative to the current folder or absolute.
std::string SftpClient::pathOf(const std::string& name) const { return folderPath(cwd_.changedTo(name)); }

// ---- operations

void SftpClient::enterFolder(const RemotePath& p)
{
    BusyGuard busy(busy_);
    startCall();
    const std::string path = folderPath(p);
    // One look at the folder: it must be there, and be a folder.
    auto reply = ask(STAT, [&](Writer& w) { w.str(path); });
    waitUntil([&] { return reply->done; });
    if (reply->type == ATTRS) {
        Reader r(reply->body);
        const Attrs a = readAttrs(r);
        if (!r.ok())
            failConnection("The server sent a malformed reply");
        if (a.isDirectory() || !(a.flags & ATTR_PERMISSIONS))
            return;
        Status s;
        s.code = FX_FAILURE;
        s.message = "Not a directory";
        refuse("Cannot change to " + p.text(), s);
    }
    refuse("Cannot change to " + p.text(), statusOf(*reply));
}

void SftpClient::sendFile(std::FILE* in, int64_t size, const std::string& remoteFile)
{
    BusyGuard busy(busy_);
    startCall();
    const std::string path = pathOf(remoteFile);
    // This upload, and those planned before it, are no longer to come.
    const auto planned =
        std::find_if(planned_.begin(), planned_.end(), [&](const Planned& p) { return p.path == path; });
    if (planned != planned_.end())
        planned_.erase(planned_.begin(), planned + 1);
    std::shared_ptr<Job> job = takeEarly(path, in, size);
    uint64_t reported = 0;
    auto report = [&] {
        if (job->acked > reported && events.onTransfer) {
            reported = job->acked;
            events.onTransfer(static_cast<int64_t>(reported), remoteFile);
        }
    };
    auto leave = [&] { jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end()); };
    for (;;) {
        const bool early = job != nullptr;
        if (!job) {
            waitDiscarded(path);
            std::fseek(in, 0, SEEK_SET);
            job = std::make_shared<Job>();
            job->path = path;
            job->in = in;
            job->size = size > 0 ? static_cast<uint64_t>(size) : 0;
            jobs_.push_front(job);
        }
        job->remote = remoteFile;
        // A file the client renames itself is not sure while its rename is under way: the
        // next call could not find out how that went.
        waitUntil([&] { return job->written(); }, report, [&] { return !job->finalPath.empty() && !job->settled(); });
        report();
        if (!job->failed) {
            // A file the client renames itself stays until RenameFile collects the result.
            if (job->finalPath.empty())
                leave();
            return;
        }
        leave();
        if (!early)
            break;
        // Started early and refused: the upload is made again, now, as it would have been.
        discard(job);
        job.reset();
        reported = 0;
    }
    if (job->failedStep == "create")
        refuse("Cannot create " + remoteFile, job->failure);
    if (job->failedStep == "write")
        refuse("Cannot write " + remoteFile, job->failure);
    if (job->failedStep == "close")
        refuse("Cannot finish " + remoteFile, job->failure);
    raise(job->failedStep);
}

void SftpClient::receiveFile(const std::string& remoteFile, std::FILE* out)
{
    BusyGuard busy(busy_);
    startCall();
    const std::string path = pathOf(remoteFile);
    waitDiscarded(path);
    auto open = ask(OPEN, [&](Writer& w) {
        w.str(path).u32(FXF_READ);
        w.u32(0);
    });
    waitUntil([&] { return open->done; });
    Reader hr(open->body);
    if (open->type != HANDLE)
        refuse("Cannot open " + remoteFile, statusOf(*open));
    const std::string handle = hr.str(kMaxHandle);
    if (!hr.ok())
        failConnection("The server sent a malformed reply");

    // Reads go out up to the window; a short answer asks again for the rest.
    std::deque<std::pair<uint64_t, uint32_t>> todo;
    uint64_t next = 0, received = 0, reported = 0;
    uint64_t eofAt = UINT64_MAX;
    uint64_t inflight = 0;
    int outstanding = 0;
    bool failed = false, localFailed = false;
    Status failure;
    auto onData = [&](uint64_t offset, uint32_t asked) {
        return [&, offset, asked](uint8_t type, Reader& r) {
            --outstanding;
            inflight -= asked;
            if (type == DATA) {
                const std::string data = r.str(asked);
                if (!r.ok()) {
                    failed = true;
                    failure = Status{FX_BAD_MESSAGE, "The server sent more than was asked for"};
                    return;
                }
                if (::fseeko(out, static_cast<off_t>(offset), SEEK_SET) != 0 ||
                    std::fwrite(data.data(), 1, data.size(), out) != data.size())
                    localFailed = true;
                received += data.size();
                if (data.size() < asked && !data.empty())
                    todo.emplace_back(offset + data.size(), static_cast<uint32_t>(asked - data.size()));
                else if (data.empty())
                    eofAt = std::min(eofAt, offset);
                return;
            }
            const Status s = readStatus(r);
            if (s.code == FX_EOF)
                eofAt = std::min(eofAt, offset);
            else if (!failed) {
                failed = true;
                failure = s;
            }
        };
    };
    auto feed = [&] {
        while (!failed && !localFailed && inflight < kWindow && outstanding < kMaxRequests) {
            uint64_t offset;
            uint32_t len;
            if (!todo.empty()) {
                std::tie(offset, len) = todo.front();
                todo.pop_front();
            } else if (next < eofAt && eofAt == UINT64_MAX) {
                offset = next;
                len = readChunk_;
                next += len;
            } else {
                break;
            }
            if (offset >= eofAt)
                continue;
            ++outstanding;
            inflight += len;
            send(READ, [&](Writer& w) { w.str(handle).u64(offset).u32(len); }, onData(offset, len));
        }
        if (received > reported && events.onTransfer) {
            reported = received;
            events.onTransfer(static_cast<int64_t>(reported), remoteFile);
        }
    };
    waitUntil([&] { return outstanding == 0 && (failed || localFailed || (eofAt != UINT64_MAX && todo.empty())); },
              feed);
    auto close = ask(CLOSE, [&](Writer& w) { w.str(handle); });
    waitUntil([&] { return close->done; });
    if (localFailed)
        raise("Cannot write the downloaded file: " + std::string(std::strerror(errno)));
    if (failed)
        refuse("Cannot read " + remoteFile, failure);
}

std::shared_ptr<SftpClient::Rename> SftpClient::startRename(const std::string& from, const std::string& to)
{
    auto op = std::make_shared<Rename>();
    if (posixRename_) {
        // Atomic: the file of the new name is replaced, never missing.
        send(EXTENDED, [&](Writer& w) { w.str("posix-rename@openssh.com").str(from).str(to); },
             [this, op](uint8_t type, Reader& r) {
                 const Status s = statusIn(type, r);
                 op->settle(s.code == FX_OK, s);
             });
        return op;
    }
    send(RENAME, [&](Writer& w) { w.str(from).str(to); }, [this, op, from, to](uint8_t type, Reader& r) {
        const Status refusal = statusIn(type, r);
        if (refusal.code == FX_OK || !refusedForExistingName(refusal)) {
            op->settle(refusal.code == FX_OK, refusal);
            return;
        }
        // Servers of version 3 do not rename onto an existing name. When the old name is
        // there (a plain failure says no more), the file of the new name goes and the rename
        // is made again; when that fails too, the first refusal is the one to report.
        send(LSTAT, [&](Writer& w) { w.str(from); }, [this, op, from, to, refusal](uint8_t there, Reader&) {
            if (there != ATTRS) {
                op->settle(false, refusal);
                return;
            }
            send(REMOVE, [&](Writer& w) { w.str(to); }, [](uint8_t, Reader&) {});
            send(RENAME, [&](Writer& w) { w.str(from).str(to); }, [this, op, refusal](uint8_t again, Reader& r2) {
                op->settle(statusIn(again, r2).code == FX_OK, refusal);
            });
        });
    });
    return op;
}

void SftpClient::renameFile(const std::string& from, const std::string& to)
{
    BusyGuard busy(busy_);
    startCall();
    const std::string fromPath = pathOf(from), toPath = pathOf(to);
    const std::string what = "Cannot rename " + from + " to " + to;
    // A file that the client renames itself: its result.
    const auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& j) {
        return !j->early && j->path == fromPath && j->finalPath == toPath;
    });
    if (it != jobs_.end()) {
        const std::shared_ptr<Job> job = *it;
        waitUntil([&] { return job->settled() || job->failed || job->discard; });
        jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
        if (job->settled()) {
            if (!job->rename->ok)
                refuse(what, job->rename->refusal);
            return;
        }
    }
    // Nothing started early stands in the way under either name.
    discardEarlyAt(fromPath);
    discardEarlyAt(toPath);
    waitDiscarded(fromPath);
    waitDiscarded(toPath);
    const auto op = startRename(fromPath, toPath);
    waitUntil([&] { return op->settled; });
    if (!op->ok)
        refuse(what, op->refusal);
}

void SftpClient::deleteFile(const std::string& name)
{
    BusyGuard busy(busy_);
    startCall();
    const std::string path = pathOf(name);
    discardEarlyAt(path);
    waitDiscarded(path);
    auto reply = ask(REMOVE, [&](Writer& w) { w.str(path); });
    waitUntil([&] { return reply->done; });
    const Status s = statusOf(*reply);
    if (s.code != FX_OK)
        refuse("Cannot delete " + name, s);
}

void SftpClient::makeDirectory(const std::string& name)
{
    BusyGuard busy(busy_);
    startCall();
    const std::string path = pathOf(name);
    auto reply = ask(MKDIR, [&](Writer& w) {
        w.str(path);
        putPermissions(w, 0755);
    });
    waitUntil([&] { return reply->done; });
    const Status s = statusOf(*reply);
    if (s.code != FX_OK)
        refuse("Cannot make directory " + name, s);
}

// ---- uploads on their way, and those started early

void SftpClient::expectUploads(const std::vector<PlannedUpload>& next)
{
    std::vector<const PlannedUpload*> plan;
    std::map<std::string, int> temps, finals;
    for (const PlannedUpload& p : next) {
        if (p.finalName.empty() || p.finalName == p.remoteFile || p.localFile.empty())
            continue; // only temporary names are ever written early
        bool usable = true;
        for (const std::string* n : {&p.remoteFile, &p.finalName})
            if (n->empty() || n->size() > kMaxPath || n->find('/') != std::string::npos ||
                hasControlCharacters(*n) || !isValidUtf8(*n))
                usable = false;
        if (!usable)
            continue;
        plan.push_back(&p);
        ++temps[p.remoteFile];
        ++finals[p.finalName];
    }
    // A name that two planned files share, or that one file goes up under and another is
    // renamed to, waits for its turn.
    planned_.clear();
    std::map<std::string, Planned*> byPath;
    for (const PlannedUpload* p : plan)
        if (temps[p->remoteFile] == 1 && finals[p->finalName] == 1 && !finals.count(p->remoteFile) &&
            !temps.count(p->finalName))
            planned_.push_back({*p, pathOf(p->remoteFile), pathOf(p->finalName)});
    for (Planned& p : planned_)
        byPath[p.path] = &p;
    // Early uploads that are no longer planned (or planned for another folder) are undone, and
    // so are those a call took whose result nobody collected.
    for (const auto& j : std::deque<std::shared_ptr<Job>>(jobs_)) {
        const auto it = byPath.find(j->path);
        if (j->early && it != byPath.end() && it->second->upload == j->plan)
            it->second->started = true;
        else
            discard(j);
    }
}

void SftpClient::advanceJobs()
{
    if (!ssh_.isOpen() || lost_)
        return;
    startEarly();
    // Every file on its way moves as far as it can: the first in line gets the window first.
    InFlight now;
    auto count = [&](const std::shared_ptr<Job>& j) {
        now.bytes += j->inflight;
        now.writes += j->writes;
        now.handles += j->holdsHandle();
    };
    std::for_each(jobs_.begin(), jobs_.end(), count);
    std::for_each(discarding_.begin(), discarding_.end(), count);
    for (const auto& j : jobs_)
        drive(j, now);
    for (const auto& j : discarding_)
        drive(j, now);
    discarding_.erase(std::remove_if(discarding_.begin(), discarding_.end(), [](const auto& j) { return j->finished(); }),
                      discarding_.end());
}

void SftpClient::startEarly()
{
    size_t live = 0;
    uint64_t held = 0;
    for (const auto& j : jobs_)
        if (j->early) {
            ++live;
            held += j->bytes.size();
        }
    if (live >= kEarlyFiles || planned_.empty())
        return;
    // New early uploads, in the planned order, within their limits; none onto a name that a
    // job still writes or renames onto.
    std::set<std::string> busy;
    auto mark = [&](const std::shared_ptr<Job>& j) {
        busy.insert(j->path);
        busy.insert(j->finalPath);
    };
    std::for_each(jobs_.begin(), jobs_.end(), mark);
    std::for_each(discarding_.begin(), discarding_.end(), mark);
    for (Planned& p : planned_) {
        if (live >= kEarlyFiles)
            break;
        if (p.started || busy.count(p.path) || busy.count(p.finalPath))
            continue;
        std::error_code ec;
        const auto size = std::filesystem::file_size(p.upload.localFile, ec);
        if (ec || size > kEarlyFileMax) {
            p.started = true; // it goes up when its call comes
            continue;
        }
        if (held + size > kEarlyBytes)
            break;
        std::ifstream file(p.upload.localFile, std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        p.started = true;
        if (!file && !file.eof())
            continue;
        auto j = std::make_shared<Job>();
        j->early = true;
        j->plan = p.upload;
        j->path = p.path;
        j->finalPath = p.finalPath;
        j->remote = p.upload.remoteFile;
        j->bytes = content.str();
        j->size = j->bytes.size();
        held += j->size;
        ++live;
        jobs_.push_back(j);
    }
}

void SftpClient::drive(const std::shared_ptr<Job>& job, InFlight& now)
{
    Job& j = *job;
    if (!j.openSent) {
        if (j.discard || now.handles >= maxHandles_)
            return;
        j.openSent = true;
        ++j.outstanding;
        ++now.handles;
        send(OPEN, [&](Writer& w) {
            w.str(j.path).u32(FXF_WRITE | FXF_CREAT | FXF_TRUNC);
            putPermissions(w, 0644);
        }, [this, job](uint8_t type, Reader& r) {
            Job& j = *job;
            --j.outstanding;
            j.openAnswered = true;
            if (type == HANDLE) {
                j.handle = r.str(kMaxHandle);
                if (!r.ok() || j.handle.empty())
                    failConnection("The server sent a malformed reply");
                j.opened = true;
            } else {
                j.fail("create", statusIn(type, r));
            }
        });
    }
    if (!j.opened)
        return;
    while (!j.failed && !j.discard && j.sent < j.size && now.bytes < kWindow && now.writes < kMaxRequests) {
        const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(writeChunk_, j.size - j.sent));
        std::string chunk;
        if (j.in) {
            chunk.resize(len);
            if (std::fread(chunk.data(), 1, len, j.in) != len) {
                j.fail("Cannot read the file to upload: " + std::string(std::strerror(errno)), Status{});
                break;
            }
        } else {
            chunk = j.bytes.substr(j.sent, len);
        }
        const uint64_t offset = j.sent;
        j.sent += len;
        j.inflight += len;
        now.bytes += len;
        ++j.outstanding;
        ++j.writes;
        ++now.writes;
        send(WRITE, [&](Writer& w) { w.str(j.handle).u64(offset).str(chunk); }, [this, job, len](uint8_t type, Reader& r) {
            Job& j = *job;
            --j.outstanding;
            --j.writes;
            j.inflight -= len;
            const Status s = statusIn(type, r);
            if (s.code == FX_OK) {
                j.acked += len;
                ackedTotal_ += len;
            } else {
                j.fail("write", s);
            }
        });
    }
    // Once a call has taken it and all of it is sent, its content is no longer needed.
    if (!j.early && j.sent == j.size)
        std::string().swap(j.bytes);
    if (!j.closeSent && (j.sent == j.size || j.failed || j.discard)) {
        j.closeSent = true;
        ++j.outstanding;
        send(CLOSE, [&](Writer& w) { w.str(j.handle); }, [this, job](uint8_t type, Reader& r) {
            Job& j = *job;
            --j.outstanding;
            j.closed = true;
            const Status s = statusIn(type, r);
            if (s.code != FX_OK)
                j.fail("close", s);
        });
    }
    // Every byte acknowledged: the file takes its name.
    if (j.renameDue())
        j.rename = startRename(j.path, j.finalPath);
    if (j.discard && j.opened && !j.removeSent && j.written() && (!j.rename || (j.rename->settled && !j.rename->ok))) {
        j.removeSent = true;
        send(REMOVE, [&](Writer& w) { w.str(j.path); }, [job](uint8_t, Reader&) { job->removed = true; });
    }
}

std::shared_ptr<SftpClient::Job> SftpClient::takeEarly(const std::string& path, std::FILE* in, int64_t size)
{
    const auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& j) { return j->early && j->path == path; });
    if (it == jobs_.end())
        return nullptr;
    const std::shared_ptr<Job> j = *it;
    // Those planned before it were not asked for.
    std::vector<std::shared_ptr<Job>> skipped;
    for (auto before = jobs_.begin(); before != it; ++before)
        if ((*before)->early)
            skipped.push_back(*before);
    for (const auto& d : skipped)
        discard(d);
    // It stands for this upload only if it holds what the file holds now.
    bool same = size >= 0 && static_cast<uint64_t>(size) == j->bytes.size();
    if (same) {
        std::string now(j->bytes.size(), '\0');
        std::fseek(in, 0, SEEK_SET);
        same = std::fread(now.data(), 1, now.size(), in) == now.size() && now == j->bytes;
        std::fseek(in, 0, SEEK_SET);
    }
    if (!same) {
        discard(j);
        return nullptr;
    }
    j->early = false;
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), j), jobs_.end());
    jobs_.push_front(j);
    return j;
}

void SftpClient::discard(const std::shared_ptr<Job>& j)
{
    j->discard = true;
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), j), jobs_.end());
    if (!j->finished() && std::find(discarding_.begin(), discarding_.end(), j) == discarding_.end())
        discarding_.push_back(j);
}

void SftpClient::discardAll()
{
    planned_.clear();
    for (const auto& j : std::deque<std::shared_ptr<Job>>(jobs_))
        discard(j);
}

void SftpClient::discardEarlyAt(const std::string& path)
{
    for (const auto& j : std::deque<std::shared_ptr<Job>>(jobs_))
        if (j->early && j->touches(path))
            discard(j);
}

void SftpClient::waitDiscarded(const std::string& path)
{
    auto pending = [&] {
        return std::any_of(discarding_.begin(), discarding_.end(), [&](const auto& j) { return j->touches(path); });
    };
    if (pending())
        waitUntil([&] { return !pending(); });
}

} // namespace skpush
