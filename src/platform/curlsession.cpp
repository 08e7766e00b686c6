#include "platform/curlsession.h"

#include "platform/addresses.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace skpush {

namespace {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
};

void ensureGlobal()
{
    static CurlGlobal global;
}

// Codes whose cause is a reply of the server: its reply says best what went wrong.
bool replyError(CURLcode rc)
{
    switch (rc) {
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_QUOTE_ERROR:
    case CURLE_UPLOAD_FAILED:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_LOGIN_DENIED:
    case CURLE_FTP_COULDNT_RETR_FILE:
    case CURLE_FTP_COULDNT_SET_TYPE:
    case CURLE_FTP_PORT_FAILED:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_FTP_WEIRD_PASV_REPLY:
        return true;
    default:
        return false;
    }
}

const long kMaxWaitMs = 20;
const long kQuitWaitSeconds = 2;
// How often a request pumps the run's loop between the library's own progress calls.
const auto kPumpInterval = std::chrono::milliseconds(10);
// What a server may send as the reply to one command (a welcome text included). A reply
// past these bounds has no end worth waiting for: the request stops and the connection goes.
const size_t kMaxReplyLines = 1000;
const size_t kMaxReplyBytes = 256 * 1024;
// The longest reply line passed on as it is; a longer one is cut.
const size_t kMaxShownLine = 1024;

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

} // namespace

CurlSession::CurlSession(TransferEvents& events) : events_(events)
{
    ensureGlobal();
    newHandle();
}

CurlSession::~CurlSession()
{
    // The owner's events may be gone by now: the closing QUIT is not reported.
    curl_easy_setopt(h_, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 1L);
    dropHandles();
}

void CurlSession::dropHandles()
{
    // The multi handle closes its connections with a handle of its own, which takes its
    // time-outs from the handle added last: this one, with a short wait for the QUIT reply,
    // so that a server that does not answer does not hold the run.
    curl_easy_setopt(h_, CURLOPT_SERVER_RESPONSE_TIMEOUT, kQuitWaitSeconds);
    if (attached_)
        curl_multi_remove_handle(m_, h_);
    curl_multi_add_handle(m_, h_);
    curl_multi_remove_handle(m_, h_);
    attached_ = false;
    curl_multi_cleanup(m_); // closes the connection (an FTP server gets its QUIT)
    curl_easy_cleanup(h_);
}

void CurlSession::shutdownSockets()
{
    for (curl_socket_t fd : sockets_)
        ::shutdown(fd, SHUT_RDWR);
}

curl_socket_t CurlSession::onOpenSocket(void* p, curlsocktype, curl_sockaddr* address)
{
    auto* self = static_cast<CurlSession*>(p);
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD)
        self->sockets_.push_back(fd);
    return fd;
}

int CurlSession::onCloseSocket(void* p, curl_socket_t fd)
{
    auto& sockets = static_cast<CurlSession*>(p)->sockets_;
    sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
    return ::close(fd);
}

void CurlSession::newHandle()
{
    m_ = curl_multi_init();
    h_ = curl_easy_init();
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h_, CURLOPT_DEBUGFUNCTION, &CurlSession::onDebug);
    curl_easy_setopt(h_, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, &CurlSession::onProgress);
    curl_easy_setopt(h_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h_, CURLOPT_OPENSOCKETFUNCTION, &CurlSession::onOpenSocket);
    curl_easy_setopt(h_, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(h_, CURLOPT_CLOSESOCKETFUNCTION, &CurlSession::onCloseSocket);
    curl_easy_setopt(h_, CURLOPT_CLOSESOCKETDATA, this);
}

void CurlSession::close()
{
    if (busy_)
        return;
    dropHandles();
    newHandle();
}

void CurlSession::abandon()
{
    if (busy_)
        return;
    // Whatever the library would still send (a QUIT, an ABOR, a TLS or SSH good-bye) fails
    // at once, and nothing is waited for.
    shutdownSockets();
    dropHandles();
    newHandle();
    connected_ = false;
}

CURLcode CurlSession::perform(const Request& r)
{
    if (!start(r))
        return CURLE_RECURSIVE_API_CALL;
    drive();
    return finish();
}

bool CurlSession::start(const Request& r)
{
    if (busy_)
        return false;
    if (configure_)
        configure_(h_);
    quote_ = std::make_unique<CurlList>(r.quote);
    postquote_ = std::make_unique<CurlList>(r.postquote);
    curl_easy_setopt(h_, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h_, CURLOPT_FRESH_CONNECT, r.fresh ? 1L : 0L);
    const bool upload = r.upload || r.uploadBytes;
    curl_easy_setopt(h_, CURLOPT_UPLOAD, upload ? 1L : 0L);
    curl_easy_setopt(h_, CURLOPT_NOBODY, r.nobody ? 1L : 0L);
    curl_easy_setopt(h_, CURLOPT_DIRLISTONLY, r.dirlist ? 1L : 0L);
    uploadBytes_ = r.uploadBytes;
    uploadOffset_ = 0;
    if (r.uploadBytes) {
        curl_easy_setopt(h_, CURLOPT_READFUNCTION, &CurlSession::onReadBytes);
        curl_easy_setopt(h_, CURLOPT_READDATA, this);
    } else {
        curl_easy_setopt(h_, CURLOPT_READFUNCTION, nullptr);
        curl_easy_setopt(h_, CURLOPT_READDATA, r.upload);
    }
    curl_easy_setopt(h_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.uploadSize));
    body_ = r.body;
    bodyLimit_ = r.bodyLimit;
    file_ = r.download;
    fileLimit_ = r.download ? downloadLimitBytes() : 0;
    fileBytes_ = 0;
    writeError_ = 0;
    deadline_ = r.deadline;
    // A size the server announces past the limit fails the request before anything is
    // written; one it does not announce is counted as it arrives.
    curl_easy_setopt(h_, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(r.download ? fileLimit_ : r.body ? static_cast<int64_t>(r.bodyLimit) : 0));
    if (r.download) {
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &CurlSession::onFile);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
    } else if (r.body) {
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &CurlSession::onMemory);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
    } else {
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &CurlSession::onDiscard);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, nullptr);
    }
    curl_easy_setopt(h_, CURLOPT_QUOTE, quote_->list);
    curl_easy_setopt(h_, CURLOPT_POSTQUOTE, postquote_->list);

    errbuf_[0] = '\0';
    lastErrorReply_.clear();
    errorReply_.clear();
    lastCommand_.clear();
    failedCommand_.clear();
    remoteName_ = r.remoteName;
    lastBytes_ = -1;
    interrupted_ = false;
    stopped_ = false;
    idleTimedOut_ = false;
    replyTooLong_ = false;
    pastDeadline_ = false;
    tooLarge_ = false;
    replyLines_ = replyBytes_ = 0;
    lastActivity_ = lastPump_ = std::chrono::steady_clock::now();
    logins_ = 0;
    dataConnectionNext_ = dataTlsNext_ = false;
    rc_ = CURLE_OK;
    busy_ = running_ = true;
    if (attached_)
        curl_multi_remove_handle(m_, h_);
    curl_multi_add_handle(m_, h_);
    attached_ = true;
    return true;
}

bool CurlSession::advance()
{
    if (!running_)
        return true;
    int running = 1;
    bool done = false;
    const CURLMcode mc = curl_multi_perform(m_, &running);
    if (mc != CURLM_OK) {
        rc_ = CURLE_FAILED_INIT;
        std::snprintf(errbuf_, sizeof errbuf_, "%s", curl_multi_strerror(mc));
        done = true;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_, &queued)) {
        if (!done && msg->msg == CURLMSG_DONE && msg->easy_handle == h_) {
            rc_ = msg->data.result;
            done = true;
        }
    }
    done = done || running == 0;
    // Between the library's own progress calls too: a wait for a reply may not make any.
    if (!done && stopRequested(true)) {
        rc_ = CURLE_ABORTED_BY_CALLBACK;
        done = true;
    }
    if (!done)
        return false;
    running_ = false;
    curl_socket_t s = CURL_SOCKET_BAD;
    connected_ = curl_easy_getinfo(h_, CURLINFO_ACTIVESOCKET, &s) == CURLE_OK && s != CURL_SOCKET_BAD;
    return true;
}

CURLcode CurlSession::finish()
{
    if (!busy_)
        return CURLE_OK;
    busy_ = running_ = false;
    CURLcode rc = rc_;
    if (rc == CURLE_FILESIZE_EXCEEDED)
        tooLarge_ = true;
    // What the file's buffer still holds must reach the disk, or the download failed.
    if (rc == CURLE_OK && file_ && std::fflush(file_) != 0) {
        writeError_ = errno != 0 ? errno : EIO;
        rc = CURLE_WRITE_ERROR;
    }
    file_ = nullptr;
    curl_easy_setopt(h_, CURLOPT_QUOTE, nullptr);
    curl_easy_setopt(h_, CURLOPT_POSTQUOTE, nullptr);
    curl_easy_setopt(h_, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, nullptr);
    quote_.reset();
    postquote_.reset();
    body_ = nullptr;
    uploadBytes_ = nullptr;
    // A request stopped half-way leaves its connection in a state nobody knows.
    if (stopped_ || interrupted_ || idleTimedOut_ || replyTooLong_ || pastDeadline_ || tooLarge_ || writeError_)
        abandon();
    return rc;
}

void CurlSession::cancel()
{
    if (!busy_)
        return;
    if (running_) {
        rc_ = CURLE_ABORTED_BY_CALLBACK;
        interrupted_ = true;
        running_ = false;
    }
    finish();
}

bool CurlSession::stopRequested(bool throttled)
{
    const auto now = std::chrono::steady_clock::now();
    // Some waits of the library have no time-out of their own (opening a file or reading a
    // folder over SSH): a request that sees nothing move for the time-out is stopped here.
    if (idleLimitSeconds_ > 0 && now - lastActivity_ > std::chrono::seconds(idleLimitSeconds_))
        idleTimedOut_ = true;
    // A reply that drips keeps the request from being idle: its deadline ends it.
    if (deadline_ && now >= *deadline_)
        pastDeadline_ = true;
    const auto& pump = ev().pump;
    if (pump && (!throttled || now - lastPump_ >= kPumpInterval)) {
        lastPump_ = now;
        if (!pump())
            stopped_ = true;
    }
    return stopped_ || interrupted_ || idleTimedOut_ || replyTooLong_ || pastDeadline_;
}

// The request runs on the session's multi handle, which keeps the connection between
// requests. Waits are short and grow only while nothing happens: some steps of the library
// give the loop nothing to wait on (a passive data connection that is still connecting, for
// one), and a long wait would stall them.
void CurlSession::drive()
{
    long wait = 1;
    while (!advance()) {
        long timeout = -1;
        curl_multi_timeout(m_, &timeout);
        if (timeout < 0 || timeout > wait)
            timeout = wait;
        int ready = 0;
        curl_multi_poll(m_, nullptr, 0, static_cast<int>(timeout), &ready);
        wait = ready > 0 ? 1 : std::min(wait * 2, kMaxWaitMs);
    }
}

bool CurlSession::waitAny(const std::vector<CurlSession*>& sessions, const std::vector<int>& readable, long maxWaitMs)
{
    std::vector<pollfd> fds;
    for (int fd : readable)
        fds.push_back({fd, POLLIN, 0});
    long timeout = maxWaitMs;
    for (const CurlSession* s : sessions) {
        if (!s->running_)
            continue;
        fd_set in, out, err;
        FD_ZERO(&in);
        FD_ZERO(&out);
        FD_ZERO(&err);
        int maxfd = -1;
        curl_multi_fdset(s->m_, &in, &out, &err, &maxfd);
        for (int fd = 0; fd <= maxfd; ++fd) {
            const short events = static_cast<short>((FD_ISSET(fd, &in) ? POLLIN : 0) | (FD_ISSET(fd, &out) ? POLLOUT : 0));
            if (events)
                fds.push_back({fd, events, 0});
        }
        long t = -1;
        curl_multi_timeout(s->m_, &t);
        if (t >= 0 && t < timeout)
            timeout = t;
    }
    return ::poll(fds.data(), fds.size(), static_cast<int>(timeout)) > 0;
}

TransferEvents CurlSession::keeping(std::vector<Line>& lines)
{
    TransferEvents e;
    e.onPITrail = [&lines](bool outgoing, const std::string& l) { lines.push_back({Line::Trail, outgoing, l}); };
    e.onConnectionStatus = [&lines](const std::string& l) { lines.push_back({Line::Connection, false, l}); };
    e.onSSLStatus = [&lines](const std::string& l) { lines.push_back({Line::Tls, false, l}); };
    return e;
}

void CurlSession::report(const std::vector<Line>& lines, const TransferEvents& events)
{
    for (const Line& l : lines) {
        if (l.kind == Line::Trail && events.onPITrail)
            events.onPITrail(l.outgoing, l.text);
        else if (l.kind == Line::Connection && events.onConnectionStatus)
            events.onConnectionStatus(l.text);
        else if (l.kind == Line::Tls && events.onSSLStatus)
            events.onSSLStatus(l.text);
    }
}

std::string CurlSession::errorText(CURLcode rc) const
{
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        if (replyTooLong_)
            return "The server's reply was too long (more than " + std::to_string(kMaxReplyLines) + " lines or " +
                   std::to_string(kMaxReplyBytes / 1024) + " KB); the connection was dropped";
        if (idleTimedOut_)
            return "Timed out: the server did not answer within " + std::to_string(idleLimitSeconds_) + " seconds";
        if (pastDeadline_)
            return "Timed out: the transfer did not end within its time limit";
        return stopped_ ? "Transfer stopped: the run is closing" : "Transfer interrupted";
    }
    if (tooLarge_) {
        if (fileLimit_ > 0)
            return "The download is larger than the limit of " + std::to_string(fileLimit_ / (1024 * 1024)) +
                   " MB (SKPUSH_" + kDownloadLimitMb.name + "): stopped";
        return "The reply is longer than " + std::to_string(bodyLimit_) + " bytes, more than a reply of its kind holds: stopped";
    }
    if (writeError_)
        return std::string("Cannot write the download: ") + std::strerror(writeError_);
    // libcurl takes a 421 (the server closes the connection: at the log-on, one that demands
    // TLS) for a time-out; the server's reply says why.
    const bool closedWith421 = rc == CURLE_OPERATION_TIMEDOUT && startsWith(lastErrorReply_, "421");
    if ((replyError(rc) || closedWith421) && !lastErrorReply_.empty())
        return lastErrorReply_;
    // The library also leaves passing remarks in its error buffer; its own text for the code
    // comes first.
    std::string text = curl_easy_strerror(rc);
    if (errbuf_[0] && std::strncmp(errbuf_, "sa_addr", 7) != 0)
        text = errbuf_;
    return text;
}

ClientError::Cause CurlSession::failureCause(CURLcode rc) const
{
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        return ClientError::Cause::Unreachable;
    case CURLE_OPERATION_TIMEDOUT: {
        // Timed out before a connection was made: nobody answered.
        curl_off_t connected = 0;
        curl_easy_getinfo(h_, CURLINFO_CONNECT_TIME_T, &connected);
        return connected == 0 ? ClientError::Cause::Unreachable : ClientError::Cause::Other;
    }
    case CURLE_LOGIN_DENIED:
        return ClientError::Cause::LogonRefused;
    default:
        return ClientError::Cause::Other;
    }
}

std::string CurlSession::redirectUrl() const
{
    char* url = nullptr;
    if (curl_easy_getinfo(h_, CURLINFO_REDIRECT_URL, &url) != CURLE_OK || !url)
        return {};
    return url;
}

int CurlSession::onDebug(CURL*, curl_infotype type, char* data, size_t size, void* p)
{
    auto* self = static_cast<CurlSession*>(p);
    self->lastActivity_ = std::chrono::steady_clock::now();
    switch (type) {
    case CURLINFO_HEADER_OUT:
        self->trailLines(true, data, size);
        break;
    case CURLINFO_HEADER_IN:
        self->trailLines(false, data, size);
        break;
    case CURLINFO_TEXT:
        self->textLine(std::string(data, size));
        break;
    default:
        break;
    }
    return 0;
}

void CurlSession::trailLines(bool outgoing, const char* data, size_t size)
{
    std::string text(data, size);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        if (outgoing) {
            replyLines_ = replyBytes_ = 0;
        } else {
            if (replyTooLong_)
                return;
            replyBytes_ += line.size();
            if (++replyLines_ > kMaxReplyLines || replyBytes_ > kMaxReplyBytes) {
                replyTooLong_ = true;
                return;
            }
            if (line.size() > kMaxShownLine)
                line = line.substr(0, kMaxShownLine) + "...";
        }
        if (outgoing) {
            lastCommand_ = line;
            errorReply_.clear();
        }
        if (!outgoing && line.size() >= 3 && (line[0] == '4' || line[0] == '5') && isdigit(line[1]) &&
            isdigit(line[2])) {
            // A failure reply of several lines ("421-...", "421 ...") says why in its first
            // ones: its lines are kept together, as one.
            const std::string text = line.size() > 4 ? line.substr(4) : "";
            errorReply_ = errorReply_.empty() ? line.substr(0, 3) + " " + text : errorReply_ + " " + text;
            if (errorReply_.size() > kMaxShownLine)
                errorReply_ = errorReply_.substr(0, kMaxShownLine) + "...";
            lastErrorReply_ = errorReply_;
            failedCommand_ = lastCommand_;
            if (line.size() == 3 || line[3] != '-')
                errorReply_.clear();
        }
        if (!outgoing)
            lastReply_ = line;
        if (!outgoing && (startsWith(line, "227") || startsWith(line, "229")))
            dataConnectionNext_ = dataTlsNext_ = true;
        if (outgoing && startsWith(line, "USER "))
            ++logins_;
        if (ev().onPITrail)
            ev().onPITrail(outgoing, line);
    }
}

void CurlSession::textLine(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (startsWith(line, "Authentication complete"))
        ++logins_;
    if (startsWith(line, "Connected to ")) {
        // The data connections of a session are not worth a line each.
        if (std::exchange(dataConnectionNext_, false))
            return;
        if (ev().onConnectionStatus)
            ev().onConnectionStatus(line);
    } else if (startsWith(line, "SSL connection using ")) {
        // Nor is the TLS of each data connection.
        if (!std::exchange(dataTlsNext_, false) && ev().onSSLStatus)
            ev().onSSLStatus(line);
    } else if (startsWith(line, "SSL certificate verify")) {
        if (ev().onSSLStatus)
            ev().onSSLStatus(line);
    } else if (startsWith(line, "SSH ") || line.find("uthentication") != std::string::npos) {
        if (ev().onSSHStatus)
            ev().onSSHStatus(line);
    }
}

int CurlSession::onProgress(void* p, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    auto* self = static_cast<CurlSession*>(p);
    const int64_t bytes = ulnow > 0 ? ulnow : dlnow;
    const auto now = std::chrono::steady_clock::now();
    if (bytes > 0 && bytes != self->lastBytes_) {
        self->lastBytes_ = bytes;
        self->lastActivity_ = now;
        if (self->ev().onTransfer)
            self->ev().onTransfer(bytes, self->remoteName_);
    }
    return self->stopRequested(false) ? 1 : 0;
}

size_t CurlSession::onDiscard(char*, size_t size, size_t n, void*) { return size * n; }

size_t CurlSession::onReadBytes(char* data, size_t size, size_t n, void* p)
{
    auto* self = static_cast<CurlSession*>(p);
    const std::string& bytes = *self->uploadBytes_;
    const size_t len = std::min(size * n, bytes.size() - std::min(bytes.size(), self->uploadOffset_));
    std::memcpy(data, bytes.data() + self->uploadOffset_, len);
    self->uploadOffset_ += len;
    return len;
}

// Returning less than was handed over fails the request (a write error to the library).
size_t CurlSession::onMemory(char* data, size_t size, size_t n, void* p)
{
    auto* self = static_cast<CurlSession*>(p);
    const size_t len = size * n;
    if (!self->body_)
        return len;
    if (len > self->bodyLimit_ - std::min(self->bodyLimit_, self->body_->size())) {
        self->tooLarge_ = true;
        return 0;
    }
    self->body_->append(data, len);
    return len;
}

size_t CurlSession::onFile(char* data, size_t size, size_t n, void* p)
{
    auto* self = static_cast<CurlSession*>(p);
    const size_t len = size * n;
    if (static_cast<int64_t>(len) > self->fileLimit_ - self->fileBytes_) {
        self->tooLarge_ = true;
        return 0;
    }
    if (std::fwrite(data, 1, len, self->file_) != len) {
        self->writeError_ = errno != 0 ? errno : EIO;
        return 0;
    }
    self->fileBytes_ += static_cast<int64_t>(len);
    return len;
}

} // namespace skpush
