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

// One write request carries this much of a file.
constexpr uint32_t kWriteChunk = 32 * 1024;
constexpr uint32_t kReadChunk = 32 * 1024;
// Bytes of writes (or reads) in flight at once, all files together.
constexpr uint64_t kWindow = 1 << 20;
// Uploads started early: at most this many files at once, each at most this large, and
// this much held in memory for them altogether.
constexpr size_t kEarlyFiles = 8;
constexpr uint64_t kEarlyFileMax = 1 << 20;
constexpr uint64_t kEarlyBytes = 4 << 20;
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

// A file on its way to the server: opened, written up to the window, closed right behind
// its last write; or, once no longer wanted, closed and removed.
struct SftpClient::Early {
    std::string path;   // on the server
    std::string remote; // as the caller named it (for progress)
    PlannedUpload plan; // what it was started for (early uploads only)
    bool early = false;
    std::string bytes; // an early upload's content, read when it started
    std::FILE* in = nullptr;
    uint64_t size = 0;

    bool openSent = false, opened = false;
    std::string handle;
    uint64_t sent = 0, acked = 0, inflight = 0;
    bool closeSent = false, closed = false;
    bool discard = false, removeSent = false, removed = false;
    int outstanding = 0;

    bool failed = false;
    std::string failedStep; // "create", "write", "close", or a local failure's text
    Status failure;

    bool done() const
    {
        if (!openSent || outstanding > 0)
            return false;
        if (!opened)
            return true; // the open was refused: nothing to close or remove
        return closed && (!discard || removed);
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
    closeSession();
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
    const auto ext = version_.extensions.find("posix-rename@openssh.com");
    posixRename_ = ext != version_.extensions.end() && ext->second == "1";

    // The log-on folder's name, for the paths of every request.
    auto home = ask(REALPATH, [](Writer& w) { w.str("."); });
    waitUntil([&] { return home->done; });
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

void SftpClient::closeSession()
{
    if (ssh_.isOpen() && !lost_ && !busy_) {
        // What was started early and not asked for does not stay on the server.
        discardAllEarly();
        if (!early_.empty() || !discarding_.empty()) {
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
}

void SftpClient::forget()
{
    ssh_.close();
    pending_.clear();
    early_.clear();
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

void SftpClient::waitUntil(const std::function<bool()>& done, const std::function<void()>& feed)
{
    try {
        pass(done, feed);
    } catch (...) {
        // Replies still to come would find nobody waiting for them.
        if (!lost_)
            dropConnection();
        throw;
    }
}

void SftpClient::pass(const std::function<bool()>& done, const std::function<void()>& feed)
{
    for (;;) {
        advanceEarly();
        if (feed)
            feed();
        if (!ssh_.isOpen())
            failConnection("Not connected");
        bool moved;
        try {
            moved = ssh_.exchange(out_, in_);
        } catch (const SftpError& e) {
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
        if (done())
            return;
        if (!moved)
            waitFor(ssh_.fd(), ssh_.pollEvents(!out_.empty()), false);
        else
            lastActivity_ = std::chrono::steady_clock::now();
    }
}

Status SftpClient::statusOf(const Reply& reply)
{
    if (reply.type != STATUS) {
        Status s;
        s.code = FX_BAD_MESSAGE;
        s.message = "Unexpected reply";
        return s;
    }
    Reader r(reply.body);
    Status s = readStatus(r);
    if (!r.ok())
        failConnection("The server sent a malformed reply");
    return s;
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
    const auto planned = std::find_if(planned_.begin(), planned_.end(),
                                      [&](const PlannedUpload& p) { return pathOf(p.remoteFile) == path; });
    if (planned != planned_.end())
        planned_.erase(planned_.begin(), planned + 1);
    std::shared_ptr<Early> job = takeEarly(path, in, size);
    uint64_t reported = 0;
    auto report = [&] {
        if (job->acked > reported && events.onTransfer) {
            reported = job->acked;
            events.onTransfer(static_cast<int64_t>(reported), remoteFile);
        }
    };
    for (;;) {
        const bool early = job != nullptr;
        if (!job) {
            waitDiscarded(path);
            std::fseek(in, 0, SEEK_SET);
            job = std::make_shared<Early>();
            job->path = path;
            job->in = in;
            job->size = size > 0 ? static_cast<uint64_t>(size) : 0;
            early_.push_front(job);
        }
        job->remote = remoteFile;
        waitUntil([&] { return job->done(); }, report);
        report();
        early_.erase(std::remove(early_.begin(), early_.end(), job), early_.end());
        if (!job->failed)
            return;
        if (!early)
            break;
        // Started early and refused: the upload is made again, now, as it would have been.
        discardEarly(job);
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
        while (!failed && !localFailed && inflight < kWindow) {
            uint64_t offset;
            uint32_t len;
            if (!todo.empty()) {
                std::tie(offset, len) = todo.front();
                todo.pop_front();
            } else if (next < eofAt && eofAt == UINT64_MAX) {
                offset = next;
                len = kReadChunk;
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

void SftpClient::renameFile(const std::string& from, const std::string& to)
{
    BusyGuard busy(busy_);
    startCall();
    const std::string fromPath = pathOf(from), toPath = pathOf(to);
    // Nothing started early stands in the way under either name.
    for (const auto& e : std::deque<std::shared_ptr<Early>>(early_))
        if (e->early && (e->path == fromPath || e->path == toPath))
            discardEarly(e);
    waitDiscarded(fromPath);
    waitDiscarded(toPath);
    const std::string what = "Cannot rename " + from + " to " + to;
    if (posixRename_) {
        // Atomic: the file of the new name is replaced, never missing.
        auto reply = ask(EXTENDED, [&](Writer& w) { w.str("posix-rename@openssh.com").str(fromPath).str(toPath); });
        waitUntil([&] { return reply->done; });
        const Status s = statusOf(*reply);
        if (s.code != FX_OK)
            refuse(what, s);
        return;
    }
    auto reply = ask(RENAME, [&](Writer& w) { w.str(fromPath).str(toPath); });
    waitUntil([&] { return reply->done; });
    const Status refusal = statusOf(*reply);
    if (refusal.code == FX_OK)
        return;
    if (!refusedForExistingName(refusal))
        refuse(what, refusal);
    // Servers of version 3 do not rename onto an existing name. When the old name is there
    // (a plain failure says no more), the file of the new name goes and the rename is made
    // again; when that fails too, the first refusal is the one to report.
    auto there = ask(LSTAT, [&](Writer& w) { w.str(fromPath); });
    waitUntil([&] { return there->done; });
    if (there->type != ATTRS)
        refuse(what, refusal);
    auto removed = ask(REMOVE, [&](Writer& w) { w.str(toPath); });
    auto again = ask(RENAME, [&](Writer& w) { w.str(fromPath).str(toPath); });
    waitUntil([&] { return removed->done && again->done; });
    if (statusOf(*again).code != FX_OK)
        refuse(what, refusal);
}

void SftpClient::deleteFile(const std::string& name)
{
    BusyGuard busy(busy_);
    startCall();
    const std::string path = pathOf(name);
    for (const auto& e : std::deque<std::shared_ptr<Early>>(early_))
        if (e->early && e->path == path)
            discardEarly(e);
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
    std::vector<PlannedUpload> plan;
    std::map<std::string, int> temps;
    std::set<std::string> finals;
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
        plan.push_back(p);
        ++temps[p.remoteFile];
        finals.insert(p.finalName);
    }
    // A name that two planned files share, or that one file goes up under and another is
    // renamed to, waits for its turn.
    planned_.clear();
    for (const PlannedUpload& p : plan)
        if (temps[p.remoteFile] == 1 && !finals.count(p.remoteFile) && !temps.count(p.finalName))
            planned_.push_back(p);
    // Early uploads that are no longer planned (or planned for another folder) are undone.
    for (const auto& e : std::deque<std::shared_ptr<Early>>(early_)) {
        if (!e->early)
            continue;
        const bool still = std::any_of(planned_.begin(), planned_.end(), [&](const PlannedUpload& p) {
            return p == e->plan && pathOf(p.remoteFile) == e->path;
        });
        if (!still)
            discardEarly(e);
    }
}

void SftpClient::advanceEarly()
{
    if (!ssh_.isOpen() || lost_)
        return;
    // New early uploads, in the planned order, within their limits.
    size_t live = 0;
    uint64_t held = 0;
    for (const auto& e : early_)
        if (e->early) {
            ++live;
            held += e->bytes.size();
        }
    for (const PlannedUpload& p : planned_) {
        if (live >= kEarlyFiles)
            break;
        const std::string path = pathOf(p.remoteFile);
        const bool started = std::any_of(early_.begin(), early_.end(), [&](const auto& e) { return e->path == path; });
        const bool going = std::any_of(discarding_.begin(), discarding_.end(), [&](const auto& e) { return e->path == path; });
        if (started || going)
            continue;
        std::error_code ec;
        const auto size = std::filesystem::file_size(p.localFile, ec);
        if (ec || size > kEarlyFileMax || held + size > kEarlyBytes)
            continue;
        std::ifstream file(p.localFile, std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        if (!file && !file.eof())
            continue;
        auto e = std::make_shared<Early>();
        e->early = true;
        e->plan = p;
        e->path = path;
        e->remote = p.remoteFile;
        e->bytes = content.str();
        e->size = e->bytes.size();
        held += e->size;
        ++live;
        early_.push_back(e);
    }

    // Every file on its way moves as far as it can: the first in line gets the window first.
    uint64_t inflight = 0;
    for (const auto& e : early_)
        inflight += e->inflight;
    auto drive = [&](const std::shared_ptr<Early>& e) {
        if (!e->openSent && !e->discard) {
            e->openSent = true;
            ++e->outstanding;
            send(OPEN, [&](Writer& w) {
                w.str(e->path).u32(FXF_WRITE | FXF_CREAT | FXF_TRUNC);
                putPermissions(w, 0644);
            }, [this, e](uint8_t type, Reader& r) {
                --e->outstanding;
                if (type == HANDLE) {
                    e->handle = r.str(kMaxHandle);
                    if (!r.ok() || e->handle.empty())
                        failConnection("The server sent a malformed reply");
                    e->opened = true;
                } else {
                    e->fail("create", type == STATUS ? readStatus(r) : Status{FX_BAD_MESSAGE, "Unexpected reply"});
                }
            });
        }
        if (!e->opened)
            return;
        while (!e->failed && !e->discard && e->sent < e->size && inflight < kWindow) {
            const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kWriteChunk, e->size - e->sent));
            std::string chunk;
            if (e->in) {
                chunk.resize(len);
                if (std::fread(chunk.data(), 1, len, e->in) != len) {
                    e->fail("Cannot read the file to upload: " + std::string(std::strerror(errno)), Status{});
                    break;
                }
            } else {
                chunk = e->bytes.substr(e->sent, len);
            }
            const uint64_t offset = e->sent;
            e->sent += len;
            e->inflight += len;
            inflight += len;
            ++e->outstanding;
            send(WRITE, [&](Writer& w) { w.str(e->handle).u64(offset).str(chunk); },
                 [e, len](uint8_t type, Reader& r) {
                     --e->outstanding;
                     const Status s = type == STATUS ? readStatus(r) : Status{FX_BAD_MESSAGE, "Unexpected reply"};
                     e->inflight -= len;
                     if (s.code == FX_OK)
                         e->acked += len;
                     else
                         e->fail("write", s);
                 });
        }
        if (!e->closeSent && (e->sent == e->size || e->failed || e->discard)) {
            e->closeSent = true;
            ++e->outstanding;
            send(CLOSE, [&](Writer& w) { w.str(e->handle); }, [e](uint8_t type, Reader& r) {
                --e->outstanding;
                e->closed = true;
                const Status s = type == STATUS ? readStatus(r) : Status{FX_BAD_MESSAGE, "Unexpected reply"};
                if (s.code != FX_OK)
                    e->fail("close", s);
            });
        }
        if (e->discard && e->closeSent && !e->removeSent) {
            e->removeSent = true;
            ++e->outstanding;
            send(REMOVE, [&](Writer& w) { w.str(e->path); }, [e](uint8_t, Reader&) {
                --e->outstanding;
                e->removed = true;
            });
        }
    };
    for (const auto& e : std::deque<std::shared_ptr<Early>>(early_))
        drive(e);
    for (const auto& e : std::vector<std::shared_ptr<Early>>(discarding_))
        drive(e);
    discarding_.erase(std::remove_if(discarding_.begin(), discarding_.end(), [](const auto& e) { return e->done(); }),
                      discarding_.end());
}

std::shared_ptr<SftpClient::Early> SftpClient::takeEarly(const std::string& path, std::FILE* in, int64_t size)
{
    const auto it = std::find_if(early_.begin(), early_.end(), [&](const auto& e) { return e->early && e->path == path; });
    if (it == early_.end())
        return nullptr;
    std::shared_ptr<Early> e = *it;
    // Those planned before it were not asked for.
    for (auto before = early_.begin(); before != it; ++before)
        if ((*before)->early)
            (*before)->discard = true;
    for (const auto& d : std::deque<std::shared_ptr<Early>>(early_))
        if (d->discard)
            discardEarly(d);
    // It stands for this upload only if it holds what the file holds now.
    bool same = size >= 0 && static_cast<uint64_t>(size) == e->bytes.size();
    if (same) {
        std::string now(e->bytes.size(), '\0');
        std::fseek(in, 0, SEEK_SET);
        same = std::fread(now.data(), 1, now.size(), in) == now.size() && now == e->bytes;
        std::fseek(in, 0, SEEK_SET);
    }
    if (!same) {
        discardEarly(e);
        return nullptr;
    }
    e->early = false;
    early_.erase(std::remove(early_.begin(), early_.end(), e), early_.end());
    early_.push_front(e);
    return e;
}

void SftpClient::discardEarly(const std::shared_ptr<Early>& e)
{
    e->discard = true;
    early_.erase(std::remove(early_.begin(), early_.end(), e), early_.end());
    if (std::find(discarding_.begin(), discarding_.end(), e) == discarding_.end())
        discarding_.push_back(e);
}

void SftpClient::discardAllEarly()
{
    planned_.clear();
    for (const auto& e : std::deque<std::shared_ptr<Early>>(early_))
        if (e->early)
            discardEarly(e);
}

void SftpClient::waitDiscarded(const std::string& path)
{
    auto pending = [&] {
        return std::any_of(discarding_.begin(), discarding_.end(), [&](const auto& e) { return e->path == path; });
    };
    if (pending())
        waitUntil([&] { return !pending(); });
}

} // namespace skpush
