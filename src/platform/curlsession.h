// One libcurl easy handle that keeps its connection between requests, and turns libcurl's
// callbacks into the events of a client: progress, the protocol trail, status lines, and a
// pump of the event loop while a request waits.
//
// A request either blocks (perform) or is started and then moved along by its owner
// (start, advance, finish), so that the requests of several sessions, each on its own
// connection, can move together (waitAny waits for all of them). Some waits of the library
// let nothing else move (the reply that ends an FTP upload, for one): a session whose
// requests must not hold the others' may have its started request moved to its end on a
// thread of its own (complete); start and finish stay with the owner's thread, and nothing
// but interrupt and stopByRun touches the session in between.
#pragma once

#include "platform/transfer.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace skpush {

// A libcurl string list that lives as long as the request that uses it.
struct CurlList {
    curl_slist* list = nullptr;
    explicit CurlList(const std::vector<std::string>& items)
    {
        for (const auto& i : items)
            list = curl_slist_append(list, i.c_str());
    }
    ~CurlList() { curl_slist_free_all(list); }
    CurlList(const CurlList&) = delete;
    CurlList& operator=(const CurlList&) = delete;
};

class CurlSession {
public:
    explicit CurlSession(TransferEvents& events);
    ~CurlSession();
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    struct Request {
        std::string url;
        bool nobody = false;       // no transfer: log on, change folder, commands
        bool dirlist = false;      // read a folder listing (and throw it away)
        FILE* upload = nullptr;    // the file to send
        // Or bytes in memory to send; they must stay as they are until the request ends.
        const std::string* uploadBytes = nullptr;
        int64_t uploadSize = -1;
        // Where a download goes; one that grows past the download limit (SKPUSH_DOWNLOAD_LIMIT_MB)
        // or cannot be written fails the request.
        FILE* download = nullptr;
        // Or a reply kept in memory; one longer than bodyLimit bytes fails the request.
        std::string* body = nullptr;
        size_t bodyLimit = 0;
        // When the whole request must have ended, however much it moves (none: only the idle
        // limit bounds it).
        std::optional<std::chrono::steady_clock::time_point> deadline;
        std::string remoteName;    // reported with progress
        std::vector<std::string> quote;     // commands before the transfer
        std::vector<std::string> postquote; // commands after it
        bool fresh = false;        // a new connection (a log-on)
    };

    // A request during which nothing moves for this long is stopped (0: never).
    void setIdleLimit(int64_t seconds) { idleLimitSeconds_ = seconds; }
    // Whether the last request was stopped by that limit, or because the run is closing.
    bool idleTimedOut() const { return idleTimedOut_; }
    bool stoppedByRun() const { return stopped_; }
    // Whether the last request was stopped because the server's reply had no end.
    bool replyTooLong() const { return replyTooLong_; }
    // Whether the last request was stopped at its deadline, or because what it brought grew
    // past its limit (the download limit, or the limit of a reply in memory).
    bool pastDeadline() const { return pastDeadline_; }
    bool tooLarge() const { return tooLarge_; }
    // The errno of a download that could not be written (0: none).
    int writeError() const { return writeError_; }

    // The options of every request; called before each one.
    void setConfigure(std::function<void(CURL*)> configure) { configure_ = std::move(configure); }
    CURLcode perform(const Request& r);

    // ---- a request that its owner moves along
    // Starts a request without waiting; false when one is under way already.
    bool start(const Request& r);
    // Lets the started request move as far as it can without waiting; true once it has ended.
    bool advance();
    // The result of the request that has ended; the session is free for the next one.
    CURLcode finish();
    // Whether a started request has not ended yet.
    bool running() const { return running_; }
    // Moves the started request to its end, waiting on its own sockets only.
    void complete() { drive(); }
    // Ends a started request at once (its connection is dropped) and frees the session.
    void cancel();
    // The run is closing: a started request stops at its next step.
    void stopByRun() { stopped_ = busy_; }
    // Waits up to maxWaitMs (less when the library wants to be called sooner) until a socket
    // of a running request of these sessions, or one of `readable`, is ready; whether one is.
    static bool waitAny(const std::vector<CurlSession*>& sessions, const std::vector<int>& readable, long maxWaitMs);

    // While set, the session reports to these events instead of its own (nullptr: its own
    // again): the trail and the progress of a request that is not the caller's to show yet.
    void redirect(TransferEvents* to) { redirect_ = to; }

    // Why the last request failed: the server's error reply when there was one, else the
    // library's own text.
    std::string errorText(CURLcode rc) const;
    // What kind of failure the last request had: no connection to the server (or the proxy)
    // at all, a refused log-on, or another.
    ClientError::Cause failureCause(CURLcode rc) const;
    // The last reply the server sent with a failure code (4xx, 5xx); the lines of a reply of
    // several lines joined.
    const std::string& lastErrorReply() const { return lastErrorReply_; }
    // The command the last failure reply answered.
    const std::string& failedCommand() const { return failedCommand_; }
    // The last reply line of any kind.
    const std::string& lastReply() const { return lastReply_; }
    // Where the last HTTP reply redirects to, as a whole URL ("" when it does not).
    std::string redirectUrl() const;
    // Whether the last request left its connection open.
    bool connected() const { return connected_; }
    // Whether the last request had to log on again (its connection had closed meanwhile).
    bool reconnected() const { return logins_ > 0; }

    // Closes the connection and starts afresh. An FTP server gets its QUIT, and its reply is
    // waited for briefly.
    void close();
    // Drops the connection at once and starts afresh: nothing more is sent or waited for.
    // For a connection whose state is unknown (a request stopped half-way, a time-out).
    void abandon();
    // Stops the request under way; without one, nothing happens.
    void interrupt() { interrupted_ = busy_; }
    bool busy() const { return busy_; }

    // One line the session reported, kept to be reported later (see redirect).
    struct Line {
        enum Kind { Trail, Connection, Tls } kind;
        bool outgoing = false; // a command sent (Trail)
        std::string text;
    };
    // Events that keep every line in `lines`, in order (and report nothing else).
    static TransferEvents keeping(std::vector<Line>& lines);
    // Reports kept lines to `events`, in order.
    static void report(const std::vector<Line>& lines, const TransferEvents& events);

private:
    static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self);
    static int onProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
    static size_t onDiscard(char*, size_t size, size_t n, void*);
    static size_t onMemory(char* data, size_t size, size_t n, void* self);
    static size_t onFile(char* data, size_t size, size_t n, void* self);
    static size_t onReadBytes(char* data, size_t size, size_t n, void* self);
    TransferEvents& ev() { return redirect_ ? *redirect_ : events_; }
    void trailLines(bool outgoing, const char* data, size_t size);
    void textLine(std::string line);
    void newHandle();
    void dropHandles();
    // The connection's own sockets are told that nothing more goes through them.
    void shutdownSockets();
    void drive();
    // Pumps the run's loop (not too often) and tells whether the request is to stop.
    bool stopRequested(bool pumpNow);
    static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int onCloseSocket(void* self, curl_socket_t fd);

    TransferEvents& events_;
    TransferEvents* redirect_ = nullptr;
    std::function<void(CURL*)> configure_;
    CURLM* m_ = nullptr;
    CURL* h_ = nullptr;
    bool attached_ = false;  // h_ is on m_ (it stays there after a request, for its details)
    bool connected_ = false;
    char errbuf_[CURL_ERROR_SIZE] = {};
    std::string lastErrorReply_;
    std::string errorReply_; // the lines so far of a failure reply of several lines
    std::string lastReply_;
    std::string lastCommand_, failedCommand_;
    std::string remoteName_;
    std::string* body_ = nullptr;
    const std::string* uploadBytes_ = nullptr;
    size_t uploadOffset_ = 0;
    // The command lists of the request under way.
    std::unique_ptr<CurlList> quote_, postquote_;
    CURLcode rc_ = CURLE_OK;
    size_t bodyLimit_ = 0;
    FILE* file_ = nullptr;
    int64_t fileLimit_ = 0;  // the download limit of this request
    int64_t fileBytes_ = 0;  // what it has written so far
    int writeError_ = 0;     // the errno of a write that failed
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::string partialIn_;
    int64_t lastBytes_ = -1;
    int logins_ = 0;
    bool dataConnectionNext_ = false; // a passive reply came: the next connection is for data
    bool dataTlsNext_ = false;        // ... and so is the next TLS handshake
    bool busy_ = false;    // from start to finish
    bool running_ = false; // from start until the request ends
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> stopped_{false};
    bool idleTimedOut_ = false;
    bool replyTooLong_ = false;
    bool pastDeadline_ = false;
    bool tooLarge_ = false;
    int64_t idleLimitSeconds_ = 0;
    std::chrono::steady_clock::time_point lastActivity_;
    std::chrono::steady_clock::time_point lastPump_;
    // The reply being read: its lines and bytes so far.
    size_t replyLines_ = 0, replyBytes_ = 0;
    // The sockets the library opened for this session and has not closed yet.
    std::vector<curl_socket_t> sockets_;
};

} // namespace skpush
