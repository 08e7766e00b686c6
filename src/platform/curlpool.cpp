#include "platform/curlpool.h"

#include "platform/curlclient.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace skpush {

namespace {

using Clock = std::chrono::steady_clock;
using Line = CurlSession::Line;

// How often a wait pumps the run's loop, and its longest wait on the sockets.
const auto kPumpInterval = std::chrono::milliseconds(10);
const long kMaxWaitMs = 20;
// How long closing waits for what is on its way to be undone.
const auto kCloseWait = std::chrono::seconds(2);

const char* const kStoppedText = "Transfer stopped: the run is closing";

// The whole file, when it can be read and holds at most `limit` bytes.
bool readUpTo(const std::string& path, size_t limit, std::string& bytes)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!in)
        return false;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in.get())) > 0) {
        if (bytes.size() + n > limit)
            return false;
        bytes.append(buf, n);
    }
    return !std::ferror(in.get());
}

// The SHA-256 of bytes (empty when it cannot be worked out).
std::string digestOf(const std::string& bytes)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
        return {};
    return std::string(reinterpret_cast<const char*>(md), len);
}

// The thread a further session's requests move on: a request started on the run's thread goes
// to its end here, and the run's thread learns of its end through a descriptor it waits on
// with the others. (The library waits for the reply that ends an FTP upload without letting
// anything else move: on one thread, every session would stand still for each upload's
// round trip.)
class LaneThread {
public:
    explicit LaneThread(CurlSession& s) : session_(s)
    {
        fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd_ < 0)
            return;
        // The run's signals stay with the run's thread.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        thread_ = std::thread([this] { loop(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    ~LaneThread()
    {
        if (fd_ < 0)
            return;
        {
            std::lock_guard<std::mutex> g(m_);
            quit_ = true;
        }
        cv_.notify_one();
        thread_.join();
        ::close(fd_);
    }
    LaneThread(const LaneThread&) = delete;
    LaneThread& operator=(const LaneThread&) = delete;

    bool usable() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The session's started request goes to its end on the thread.
    void go()
    {
        done_.store(false);
        {
            std::lock_guard<std::mutex> g(m_);
            go_ = true;
        }
        cv_.notify_one();
    }
    // Whether the request has ended; true once per request.
    bool ended()
    {
        if (!done_.load(std::memory_order_acquire))
            return false;
        uint64_t n = 0;
        [[maybe_unused]] auto r = ::read(fd_, &n, sizeof n);
        done_.store(false);
        return true;
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock, [this] { return go_ || quit_; });
            if (quit_)
                return;
            go_ = false;
            lock.unlock();
            session_.complete();
            // The descriptor first: once the run's thread sees the request ended, it also
            // finds the descriptor ready and empties it, and waits on it no more.
            const uint64_t one = 1;
            [[maybe_unused]] auto w = ::write(fd_, &one, sizeof one);
            done_.store(true, std::memory_order_release);
            lock.lock();
        }
    }

    CurlSession& session_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool go_ = false, quit_ = false;
    std::atomic<bool> done_{false};
};

} // namespace

// An announced upload, from the start of its temporary file to its rename (or its undoing).
struct CurlPool::Job {
    PlannedUpload plan;
    RemotePath folder;
    enum Step { Waiting, Storing, RenameWaiting, Renaming, Replacing, UndoWaiting, Undoing, Done };
    Step step = Waiting;
    std::string bytes; // the file as it was when its upload first started, until stored
    int64_t size = 0;
    std::string digest; // ... and its SHA-256, kept to tell whether the call sends the same
    bool read = false;
    bool stored = false;      // the server confirmed the whole file
    bool planned = true;      // in the plan, or taken by a call
    bool taken = false;       // a call took its upload
    bool unstartable = false; // the file could not be read: the call makes the upload itself
    int drops = 0;
    Outcome store, rename;
    std::string firstRefusal; // of a rename refused because the name exists
    std::vector<Line> storeLines, renameLines;
    std::atomic<int64_t> sent{0}; // bytes sent so far (also from a session's thread)
    int64_t counted = 0;          // of those, counted in the bytes all sessions moved
    int64_t reported = 0;         // reported to the call that waits for it

    bool waiting() const { return step == Waiting || step == RenameWaiting || step == UndoWaiting; }
};

// One session: the client's own (the first), or a further one with a connection and TLS
// check of its own.
struct CurlPool::Lane {
    int number = 1;
    CurlSession* session = nullptr;
    TransferEvents quiet; // what a further session reports between requests: nothing
    std::unique_ptr<CurlSession> owned;
    std::unique_ptr<Trust::Check> ownCheck;
    Trust::Check* check = nullptr;
    enum State { Off, LoggingOn, Ready, Gone } state = Off;
    enum Doing { Nothing, Logon, Upload, Own } doing = Nothing;
    bool again = false; // it logged on once and has lost its connection since
    RemotePath at;      // where its last request left its connection
    bool there = false; // ... and whether that is known
    std::shared_ptr<Job> job;
    TransferEvents events; // where the request under way reports
    std::vector<Line> logonLines;
    // Where a further session's requests move (none: here). Last, so that its thread has
    // ended before anything it may touch goes.
    std::unique_ptr<LaneThread> thread;
};

CurlPool::CurlPool(CurlClient& client, int sessions) : client_(client)
{
    auto own = std::make_unique<Lane>();
    own->session = &client.session_;
    own->check = &client.tlscheck_;
    own->state = Lane::Ready;
    lanes_.push_back(std::move(own));
    for (int n = 2; n <= sessions; ++n) {
        auto lane = std::make_unique<Lane>();
        Lane* l = lane.get();
        l->number = n;
        l->owned = std::make_unique<CurlSession>(l->quiet);
        l->session = l->owned.get();
        l->ownCheck = std::make_unique<Trust::Check>();
        l->check = l->ownCheck.get();
        l->check->log = [l](const std::string& line) {
            if (l->events.onSSLStatus)
                l->events.onSSLStatus(line);
        };
        l->session->setConfigure([this, l](CURL* h) {
            l->session->setIdleLimit(client_.timeoutSeconds());
            client_.configure(h, *l->check);
        });
        l->thread = std::make_unique<LaneThread>(*l->session);
        if (!l->thread->usable())
            l->thread.reset();
        lanes_.push_back(std::move(lane));
    }
}

CurlPool::~CurlPool()
{
    // Without a log-off (the run ended otherwise) the further sessions wait for nothing.
    haltAll();
    for (auto& l : lanes_)
        if (l->owned)
            l->session->abandon();
}

void CurlPool::haltAll()
{
    // All are told at once, so that their threads stop together.
    for (auto& l : lanes_)
        if (l->doing == Lane::Logon || l->doing == Lane::Upload)
            l->session->interrupt();
    for (auto& l : lanes_)
        halt(*l);
}

void CurlPool::halt(Lane& lane)
{
    if (lane.doing == Lane::Logon || lane.doing == Lane::Upload) {
        if (lane.thread) {
            // It stops at its next step on its thread (a wait of the library looks at least
            // once a second).
            lane.session->interrupt();
            while (!lane.thread->ended()) {
                pollfd p{lane.thread->fd(), POLLIN, 0};
                ::poll(&p, 1, 100);
            }
            lane.session->finish();
        } else {
            lane.session->cancel();
        }
        lane.doing = Lane::Nothing;
        lane.job.reset();
    }
    lane.session->redirect(nullptr);
}

// ---- the plan

void CurlPool::expect(const std::vector<PlannedUpload>& plan)
{
    const RemotePath folder = client_.remotePath();
    folder_ = folder;
    for (const auto& job : std::deque<std::shared_ptr<Job>>(jobs_)) {
        if (job->taken) {
            if (job->step == Job::Done)
                retire(job);
            continue;
        }
        const bool still = job->folder == folder && std::find(plan.begin(), plan.end(), job->plan) != plan.end();
        if (!still)
            discard(job);
    }
    // A file's turn begins: what belongs to no file goes first.
    flush();
    if (!stopping_)
        for (const PlannedUpload& p : plan) {
            const bool known = std::any_of(jobs_.begin(), jobs_.end(), [&](const auto& j) {
                return j->planned && !j->taken && j->plan == p && j->folder == folder;
            });
            if (known)
                continue;
            auto job = std::make_shared<Job>();
            job->plan = p;
            job->folder = folder;
            jobs_.push_back(job);
        }
    schedule();
}

void CurlPool::discard(const std::shared_ptr<Job>& job)
{
    job->planned = false;
    if (job->step == Job::Waiting)
        job->step = Job::Done;
    else if (job->step == Job::RenameWaiting || (job->step == Job::Done && job->stored && job->rename.rc != CURLE_OK))
        job->step = Job::UndoWaiting; // the temporary file goes again
    if (job->step == Job::Done)
        retire(job);
}

void CurlPool::retire(const std::shared_ptr<Job>& job)
{
    pending_.insert(pending_.end(), job->storeLines.begin(), job->storeLines.end());
    pending_.insert(pending_.end(), job->renameLines.begin(), job->renameLines.end());
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
}

// ---- the calls

CURLcode CurlPool::perform(const CurlSession::Request& r)
{
    Lane& o = own();
    ownWanted_ = true;
    waitUntil([&] { return o.doing == Lane::Nothing; });
    if (o.doing != Lane::Nothing)
        releaseOwn();
    o.doing = Lane::Own;
    // Its events are the client's, its bytes counted with the others'.
    TransferEvents events = client_.events;
    int64_t sent = 0;
    events.onTransfer = [this, &sent](int64_t bytes, const std::string& remote) {
        moved_ += std::max<int64_t>(bytes - std::exchange(sent, bytes), 0);
        if (client_.events.onTransfer)
            client_.events.onTransfer(bytes, remote);
    };
    o.session->redirect(&events);
    CURLcode rc = CURLE_RECURSIVE_API_CALL;
    if (o.session->start(r)) {
        waitUntil([&] { return !o.session->running(); });
        rc = o.session->finish();
    }
    o.session->redirect(nullptr);
    o.doing = Lane::Nothing;
    o.there = false;
    ownWanted_ = false;
    return rc;
}

bool CurlPool::holds(std::FILE* in, int64_t size, const Job& job)
{
    if (size != job.size || job.digest.empty())
        return false;
    std::string now(static_cast<size_t>(size), '\0');
    std::fseek(in, 0, SEEK_SET);
    const bool read = std::fread(now.data(), 1, now.size(), in) == now.size();
    std::fseek(in, 0, SEEK_SET);
    return read && digestOf(now) == job.digest;
}

std::optional<CurlPool::Outcome> CurlPool::takeUpload(const std::string& remoteFile, std::FILE* in, int64_t size)
{
    flush();
    const RemotePath folder = client_.remotePath();
    const auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& j) {
        return j->planned && !j->taken && j->plan.remoteFile == remoteFile && j->folder == folder;
    });
    if (it == jobs_.end())
        return std::nullopt;
    const std::shared_ptr<Job> job = *it;
    job->taken = true;
    waited_ = job;
    // What it moved so far shows at once; the rest as it moves.
    progress();
    waitUntil([&] { return job->stored || job->step == Job::Done || job->unstartable; });
    waited_.reset();
    if (!job->stored && job->step != Job::Done) {
        // It could not start here: the call makes it itself.
        jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
        return std::nullopt;
    }
    if (job->stored && !holds(in, size, *job)) {
        // The file changed after its upload started: once that upload is done (renamed too,
        // maybe), the call sends what it holds now, on the client's own session.
        waitUntil([&] { return job->step == Job::Done; });
        jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
        CurlSession::report(job->storeLines, client_.events);
        CurlSession::report(job->renameLines, client_.events);
        if (client_.events.onConnectionStatus)
            client_.events.onConnectionStatus(job->plan.finalName + " changed after its upload started; it goes again");
        return std::nullopt;
    }
    CurlSession::report(std::exchange(job->storeLines, {}), client_.events);
    if (!job->stored) {
        jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
        return job->store;
    }
    if (job->reported < job->size && client_.events.onTransfer)
        client_.events.onTransfer(job->size, remoteFile);
    return Outcome{};
}

std::optional<CurlPool::Outcome> CurlPool::takeRename(const std::string& from, const std::string& to)
{
    const RemotePath folder = client_.remotePath();
    const auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& j) {
        return j->taken && j->stored && j->plan.remoteFile == from && j->plan.finalName == to && j->folder == folder;
    });
    if (it == jobs_.end())
        return std::nullopt;
    const std::shared_ptr<Job> job = *it;
    waited_ = job;
    waitUntil([&] { return job->step == Job::Done; });
    waited_.reset();
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
    if (job->step != Job::Done)
        return std::nullopt;
    CurlSession::report(job->renameLines, client_.events);
    return job->rename;
}

void CurlPool::interrupt()
{
    // Only the call under way stops: without one, the uploads on their way go on.
    if (!waiting_)
        return;
    for (auto& l : lanes_)
        l->session->interrupt();
}

void CurlPool::releaseOwn()
{
    Lane& o = own();
    if (o.doing != Lane::Upload)
        return;
    o.session->cancel();
    o.session->redirect(nullptr);
    o.doing = Lane::Nothing;
    o.there = false;
    const std::shared_ptr<Job> job = std::move(o.job);
    if (job->step == Job::Storing)
        job->step = Job::Waiting;
    else if (job->step == Job::Renaming || job->step == Job::Replacing)
        job->step = Job::RenameWaiting;
    else if (job->step == Job::Undoing)
        job->step = Job::UndoWaiting;
}

void CurlPool::close()
{
    for (const auto& job : std::deque<std::shared_ptr<Job>>(jobs_))
        if (!job->taken || job->step == Job::Done)
            job->taken ? retire(job) : discard(job);
    const auto until = Clock::now() + kCloseWait;
    waitUntil([&] {
        const bool busy = std::any_of(lanes_.begin(), lanes_.end(), [](const auto& l) {
            return l->doing == Lane::Upload || l->doing == Lane::Logon;
        });
        return !busy || Clock::now() >= until;
    });
    haltAll();
    jobs_.clear();
    flush();
    // The further sessions log off (their lines are not the session log's); when the run is
    // closing, they go without waiting for the server's good-bye.
    for (auto& l : lanes_)
        if (l->owned)
            stopping_ ? l->session->abandon() : l->session->close();
}

// ---- the sessions at work

void CurlPool::waitUntil(const std::function<bool()>& done)
{
    const bool outer = !waiting_;
    waiting_ = true;
    long wait = 1;
    Clock::time_point lastPump{};
    for (;;) {
        for (auto& l : lanes_)
            if (!l->thread && l->session->running())
                l->session->advance();
        progress();
        for (auto& l : lanes_)
            if ((l->doing == Lane::Logon || l->doing == Lane::Upload) &&
                (l->thread ? l->thread->ended() : !l->session->running()))
                ended(*l);
        schedule();
        if (done())
            break;
        std::vector<CurlSession*> here;
        std::vector<int> threads;
        for (auto& l : lanes_) {
            if (l->thread && (l->doing == Lane::Logon || l->doing == Lane::Upload))
                threads.push_back(l->thread->fd());
            else if (!l->thread && l->session->running())
                here.push_back(l->session);
        }
        if (here.empty() && threads.empty())
            break; // nothing on its way could make it hold
        const auto now = Clock::now();
        if (now - lastPump >= kPumpInterval) {
            lastPump = now;
            if (client_.events.pump && !client_.events.pump())
                stopAll();
        }
        if (moved_ != reportedMoved_ && client_.events.onSessionBytes)
            client_.events.onSessionBytes(reportedMoved_ = moved_);
        wait = CurlSession::waitAny(here, threads, wait) ? 1 : std::min(wait * 2, kMaxWaitMs);
    }
    if (outer)
        waiting_ = false;
}

void CurlPool::progress()
{
    for (const auto& job : jobs_) {
        if (job->step != Job::Storing)
            continue;
        const int64_t sent = job->sent.load();
        moved_ += std::max<int64_t>(sent - std::exchange(job->counted, sent), 0);
        if (job == waited_ && sent > job->reported && client_.events.onTransfer) {
            job->reported = sent;
            client_.events.onTransfer(sent, job->plan.remoteFile);
        }
    }
}

void CurlPool::ended(Lane& lane)
{
    CurlSession& s = *lane.session;
    CURLcode rc = s.finish();
    lane.there = rc == CURLE_OK;
    // Commands whose refusal was read from the reply (see commands).
    if (rc == CURLE_OK && lane.job && lane.job->step != Job::Storing && !s.failedCommand().empty())
        rc = CURLE_QUOTE_ERROR;
    const bool stopped = s.stoppedByRun();
    // (libcurl takes a server's "421", which closes the connection, for a time-out too.)
    const bool timedOut = s.idleTimedOut() || s.pastDeadline() ||
                          (rc == CURLE_OPERATION_TIMEDOUT && s.lastErrorReply().rfind("421", 0) != 0);
    const bool gone = rc != CURLE_OK && CurlClient::connectionGone(s, rc);
    const std::string error = rc == CURLE_OK ? std::string() : client_.failureOf(s, rc, *lane.check);
    s.redirect(nullptr);
    const Lane::Doing what = std::exchange(lane.doing, Lane::Nothing);
    const std::shared_ptr<Job> job = std::move(lane.job);
    if (what == Lane::Logon)
        loggedOn(lane, rc, error, stopped);
    else
        jobEnded(lane, job, rc, error, gone, stopped, timedOut);
}

void CurlPool::loggedOn(Lane& lane, CURLcode rc, const std::string& error, bool stopped)
{
    if (rc == CURLE_OK) {
        lane.state = Lane::Ready;
        pending_.insert(pending_.end(), lane.logonLines.begin(), lane.logonLines.end());
        note((lane.again ? "Logged on again to " : "Logged on to ") + client_.sessionHost_ + ", " + sessionName(lane));
    } else {
        lane.state = Lane::Gone;
        lane.session->abandon();
        if (!stopped && !stopping_ && lane.again)
            note(sessionName(lane) + " could not log on again (" + error + "); going on with " +
                 std::to_string(sessionsOpen()) + " sessions");
        else if (!stopped && !stopping_) {
            refused_ = true;
            if (refusal_.empty())
                refusal_ = error;
        }
    }
    lane.logonLines.clear();
    // Once the sessions being opened are all there or refused: one line for the refused.
    const bool opening = std::any_of(lanes_.begin(), lanes_.end(), [](const auto& l) { return l->state == Lane::LoggingOn; });
    if (refused_ && !opening && !std::exchange(refusalTold_, true))
        note("The server refused further FTP sessions (" + refusal_ + "): going on with " +
             std::to_string(sessionsOpen()) + " of " + std::to_string(lanes_.size()));
}

void CurlPool::jobEnded(Lane& lane, const std::shared_ptr<Job>& job, CURLcode rc, const std::string& error, bool gone,
                        bool stopped, bool timedOut)
{
    std::vector<Line>& lines = job->stored ? job->renameLines : job->storeLines;
    const bool dropped = gone && !stopped && !timedOut && !stopping_;
    if (gone) {
        // The connection is given up: the client's own logs on again with its next request,
        // a further one logs on again once.
        lane.session->abandon();
        if (lane.owned && !stopping_) {
            lane.state = Lane::Off;
            if (std::exchange(lane.again, true))
                lane.state = Lane::Gone;
            else
                logon(lane);
        }
    }
    if (dropped && job->drops++ == 0) {
        lines.push_back({Line::Connection, false,
                         "The connection of " + sessionName(lane) + " was lost; " + job->plan.remoteFile + " goes again"});
        if (!job->stored)
            job->step = job->planned ? Job::Waiting : Job::Done;
        else
            job->step = job->step == Job::Undoing || !job->planned ? Job::UndoWaiting : Job::RenameWaiting;
        if (job->step == Job::Done)
            retire(job);
        return;
    }
    const Outcome failed{rc, error, stopped};
    switch (job->step) {
    case Job::Storing:
        if (rc != CURLE_OK) {
            job->store = failed;
            job->step = Job::Done;
            break;
        }
        job->stored = true;
        job->bytes = std::string();
        moved_ += std::max<int64_t>(job->size - std::exchange(job->counted, job->size), 0);
        if (stopping_) {
            // The run is closing: nothing more starts (as on one session, the temporary file stays).
            job->rename = Outcome{CURLE_ABORTED_BY_CALLBACK, kStoppedText, true};
            job->step = Job::Done;
            break;
        }
        // Renamed at once, on the same session: only now is the whole file on the server.
        job->step = job->planned ? Job::RenameWaiting : Job::UndoWaiting;
        begin(lane, job);
        return;
    case Job::Renaming:
        if (rc != CURLE_OK && !gone && !stopping_ && client_.refusedForExistingName(*lane.session, error)) {
            job->firstRefusal = error;
            job->step = Job::Replacing;
            run(lane, job, commands(lane, *job, client_.replaceCommands(job->plan.remoteFile, job->plan.finalName)),
                job->renameLines);
            return;
        }
        job->rename = rc == CURLE_OK ? Outcome{} : failed;
        job->step = Job::Done;
        break;
    case Job::Replacing:
        job->rename = rc == CURLE_OK ? Outcome{} : Outcome{rc, job->firstRefusal, stopped};
        job->step = Job::Done;
        break;
    case Job::Undoing:
        if (rc != CURLE_OK && !stopped)
            job->renameLines.push_back({Line::Connection, false,
                                        "The temporary file " + job->plan.remoteFile +
                                            " stays on the server, its removal failed: " + error});
        job->step = Job::Done;
        break;
    default:
        job->step = Job::Done;
        break;
    }
    if (!job->planned)
        retire(job);
}

void CurlPool::schedule()
{
    if (stopping_)
        return;
    std::vector<std::shared_ptr<Job>> order;
    if (waited_)
        order.push_back(waited_);
    for (const auto& j : jobs_)
        if (j != waited_)
            order.push_back(j);
    size_t unserved = 0;
    for (const auto& job : order) {
        if (!job->waiting() || job->unstartable)
            continue;
        // A name that another upload on its way still holds (on the server) waits for it.
        const bool held = std::any_of(jobs_.begin(), jobs_.end(), [&](const auto& other) {
            if (other == job || other->step == Job::Waiting || other->step == Job::Done || other->folder != job->folder)
                return false;
            for (const std::string* a : {&job->plan.remoteFile, &job->plan.finalName})
                for (const std::string* b : {&other->plan.remoteFile, &other->plan.finalName})
                    if (*a == *b)
                        return true;
            return false;
        });
        if (held)
            continue;
        Lane* lane = freeLane();
        if (!lane) {
            ++unserved;
            continue;
        }
        begin(*lane, job);
    }
    // Further sessions while uploads wait for one.
    for (const auto& l : lanes_)
        if (l->state == Lane::LoggingOn && unserved > 0)
            --unserved;
    for (const auto& l : lanes_) {
        if (unserved == 0 || refused_)
            break;
        if (l->state == Lane::Off) {
            logon(*l);
            --unserved;
        }
    }
}

CurlPool::Lane* CurlPool::freeLane()
{
    for (const auto& l : lanes_) {
        if (l->doing != Lane::Nothing)
            continue;
        if (!l->owned) {
            if (!ownWanted_ && !client_.sessionLost())
                return l.get();
        } else if (l->state == Lane::Ready) {
            return l.get();
        }
    }
    return nullptr;
}

void CurlPool::logon(Lane& lane)
{
    lane.state = Lane::LoggingOn;
    client_.startCheck(*lane.check);
    CurlSession::Request r = client_.folderRequest(folder_);
    r.fresh = true;
    lane.logonLines.clear();
    run(lane, nullptr, r, lane.logonLines);
}

bool CurlPool::begin(Lane& lane, const std::shared_ptr<Job>& job)
{
    const PlannedUpload& p = job->plan;
    switch (job->step) {
    case Job::Waiting: {
        if (!job->read) {
            // The file as it is now: the host may write it again while it goes up.
            std::string bytes;
            if (!readUpTo(p.localFile, static_cast<size_t>(kFileMax), bytes)) {
                job->unstartable = true;
                return false;
            }
            job->bytes = std::move(bytes);
            job->size = static_cast<int64_t>(job->bytes.size());
            job->digest = digestOf(job->bytes);
            job->read = true;
        }
        CurlSession::Request r;
        r.url = client_.fileUrl(job->folder, p.remoteFile);
        r.uploadBytes = &job->bytes;
        r.uploadSize = static_cast<int64_t>(job->bytes.size());
        r.remoteName = p.remoteFile;
        job->step = Job::Storing;
        job->sent = 0;
        job->counted = job->reported = 0;
        run(lane, job, r, job->storeLines);
        return true;
    }
    case Job::RenameWaiting:
        job->step = Job::Renaming;
        run(lane, job, commands(lane, *job, client_.renameCommands(p.remoteFile, p.finalName)), job->renameLines);
        return true;
    case Job::UndoWaiting:
        job->step = Job::Undoing;
        run(lane, job, commands(lane, *job, client_.deleteCommands(p.remoteFile)), job->renameLines);
        return true;
    default:
        return false;
    }
}

CurlSession::Request CurlPool::commands(const Lane& lane, const Job& job, std::vector<std::string> cmds) const
{
    const bool there = lane.there && lane.at == job.folder;
    // Before the change a refused command would end the connection too: each but RNFR goes as
    // one whose refusal is read from its reply (a refused RNFR: the file is not there, and
    // nothing after it may go).
    if (there)
        for (auto& c : cmds)
            if (c.rfind("RNFR ", 0) != 0)
                c.insert(0, "*");
    return client_.commandsRequest(job.folder, cmds, there);
}

void CurlPool::run(Lane& lane, const std::shared_ptr<Job>& job, const CurlSession::Request& r, std::vector<Line>& lines)
{
    lane.events = CurlSession::keeping(lines);
    // (On the session's own thread: only the count.)
    if (job)
        lane.events.onTransfer = [j = job.get()](int64_t bytes, const std::string&) { j->sent.store(bytes); };
    // A session that moves on the run's thread pumps the run's loop while the library waits
    // inside its request (for the reply that ends an upload, say), as a single session does:
    // the time-out and the buttons are not held up by a server that does not answer.
    if (!lane.thread)
        lane.events.pump = client_.events.pump;
    lane.session->redirect(&lane.events);
    lane.at = job ? job->folder : folder_;
    lane.there = false;
    lane.job = job;
    lane.doing = job ? Lane::Upload : Lane::Logon;
    lane.session->start(r);
    if (lane.thread)
        lane.thread->go();
}

void CurlPool::stopAll()
{
    stopping_ = true;
    for (auto& l : lanes_)
        l->session->stopByRun();
    const Outcome stopped{CURLE_ABORTED_BY_CALLBACK, kStoppedText, true};
    for (const auto& job : std::deque<std::shared_ptr<Job>>(jobs_)) {
        if (!job->waiting())
            continue;
        (job->stored ? job->rename : job->store) = stopped;
        job->step = Job::Done;
    }
}

// ---- lines

void CurlPool::flush()
{
    CurlSession::report(std::exchange(pending_, {}), client_.events);
}

void CurlPool::note(const std::string& line) { pending_.push_back({Line::Connection, false, line}); }

int CurlPool::sessionsOpen() const
{
    return static_cast<int>(std::count_if(lanes_.begin(), lanes_.end(),
                                          [](const auto& l) { return !l->owned || l->state == Lane::Ready; }));
}

std::string CurlPool::sessionName(const Lane& lane) const
{
    return "FTP session " + std::to_string(lane.number) + " of " + std::to_string(lanes_.size());
}

} // namespace skpush
