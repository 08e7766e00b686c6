// The sessions of an FTP client that announced uploads go up on at once: the client's own
// and up to seven more to the same server, each on a connection (and TLS session) of its
// own, opened when they are first needed and each standing in the folder of its upload.
//
// An announced upload (RemoteClient::expectUploads) is handed to whichever session is free,
// in the order of the plan: stored under its temporary name from a copy of the file taken
// when it starts, and renamed to its final name as soon as the server has confirmed the
// whole file (a rename refused because the name exists: the existing file is removed and
// the rename made again). The client's calls then take each file's results in their own
// order, waiting for it where it is still on its way, and report its protocol lines only
// then: the session log shows each file's lines together, in the order of the calls.
//
// The client's own session moves on the run's thread whenever the client waits (for a file,
// or for a request of its own); each further session moves its requests on a thread of its
// own (the library waits for the reply that ends an upload without letting anything else
// move) and hands each result back to the run's thread, where all else happens: on its
// thread a further session touches only what is its own. A further session that the server
// refuses (too many connections, a refused connection, a failed TLS handshake) is left out
// with one log line, and the uploads go on with the sessions there are. A session whose
// connection drops while it carries a file hands the file back to go up again (once; a
// second drop fails the file as one session would) and logs on again once. A time-out, a
// stop or a refusal fails the file as it would on one session.
#pragma once

#include "platform/curlsession.h"
#include "platform/remoteclient.h"
#include "platform/trust.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace skpush {

class CurlClient;

class CurlPool {
public:
    CurlPool(CurlClient& client, int sessions);
    ~CurlPool();
    CurlPool(const CurlPool&) = delete;
    CurlPool& operator=(const CurlPool&) = delete;

    // Files held in memory: at most this large each (a larger one waits for its call).
    static constexpr int64_t kFileMax = 2 << 20;

    // The uploads the client expects to make next into its current folder (already
    // filtered: see RemoteClient::earlyUploads), replacing the last plan. An upload no longer
    // planned that has started is undone (its temporary file removed) once its request ends.
    void expect(const std::vector<PlannedUpload>& plan);

    // A request of the client's own session, made once the session is free of an upload it
    // carries, while the other sessions' requests move.
    CURLcode perform(const CurlSession::Request& r);

    // The outcome of an upload or rename made by a session of the pool.
    struct Outcome {
        CURLcode rc = CURLE_OK;
        std::string error;
        bool stopped = false; // the run stopped it
    };
    // The upload of remoteFile into the current folder when it was planned: waits until the
    // server has confirmed it (or it failed) and reports its lines. None when the client
    // makes it itself: also when what went up is not what `in` (size bytes) holds now.
    std::optional<Outcome> takeUpload(const std::string& remoteFile, std::FILE* in, int64_t size);
    // The rename of a taken upload from its temporary name to its final name.
    std::optional<Outcome> takeRename(const std::string& from, const std::string& to);

    // Stops every request under way, when the client is in a call.
    void interrupt();
    // Whether the pool waits for requests (the client is in a call).
    bool waiting() const { return waiting_; }
    // Before the client's session is abandoned: an upload it carries goes back to wait.
    void releaseOwn();
    // Ends the pool: uploads that were not taken are undone (for a short while at most), the
    // further sessions log off.
    void close();

private:
    struct Job;
    struct Lane;

    Lane& own() { return *lanes_.front(); }
    // Passes over every running request until done() holds (or nothing runs that could
    // make it hold): each lets the requests move, settles those that ended, starts what
    // waits, and pumps the run's loop.
    void waitUntil(const std::function<bool()>& done);
    void ended(Lane& lane);
    void loggedOn(Lane& lane, CURLcode rc, const std::string& error, bool stopped);
    void jobEnded(Lane& lane, const std::shared_ptr<Job>& job, CURLcode rc, const std::string& error, bool gone,
                  bool stopped, bool timedOut);
    void schedule();
    Lane* freeLane();
    void logon(Lane& lane);
    bool begin(Lane& lane, const std::shared_ptr<Job>& job);
    // A request of commands for a file on a session (after its upload there, they go first and
    // do not hold the other sessions).
    CurlSession::Request commands(const Lane& lane, const Job& job, std::vector<std::string> cmds) const;
    void run(Lane& lane, const std::shared_ptr<Job>& job, const CurlSession::Request& r,
             std::vector<CurlSession::Line>& lines);
    void discard(const std::shared_ptr<Job>& job);
    // Whether `in` (size bytes, from its start) holds what the job's upload sent; `in` is back
    // at its start.
    static bool holds(std::FILE* in, int64_t size, const Job& job);
    void retire(const std::shared_ptr<Job>& job);
    void stopAll();
    // Ends what a session is doing at once, and waits for its thread to let go of it.
    void halt(Lane& lane);
    void haltAll();
    // The bytes the sessions moved since the last pass; the progress of the upload a call
    // waits for.
    void progress();
    // Reports the lines that belong to no file's calls (sessions opened or refused, uploads
    // undone): when a file's turn begins (a new plan, or its upload taken), never between
    // the lines of one file.
    void flush();
    void note(const std::string& line);
    int sessionsOpen() const;
    std::string sessionName(const Lane& lane) const;

    CurlClient& client_;
    std::vector<std::unique_ptr<Lane>> lanes_; // the client's own session first
    std::deque<std::shared_ptr<Job>> jobs_;    // in the order planned
    std::shared_ptr<Job> waited_;               // the upload a call waits for
    RemotePath folder_;                         // of the last plan: where sessions log on into
    std::vector<CurlSession::Line> pending_;
    bool ownWanted_ = false; // the client waits for its own session
    bool refused_ = false;   // the server refused a further session: no more are opened
    std::string refusal_;
    bool refusalTold_ = false;
    bool stopping_ = false;  // the run is closing
    bool waiting_ = false;
    // The bytes all sessions moved, and those last reported (onSessionBytes).
    int64_t moved_ = 0, reportedMoved_ = 0;
};

} // namespace skpush
