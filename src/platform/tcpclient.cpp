/*
 * Connects to a host by trying each resolved address in turn on a non-blocking socket, each
 * attempt with its own time-out, then writes queued CR LF lines and reads and drops whatever the
 * server sends. Connect fills addresses_ and tryNextAddress opens the sockets. The loop's watch
 * calls onReady, which goes to finishConnect while connecting and otherwise to readAndDrop or
 * flush. Disconnect only sets Closing; flush finishes the close once out_ is empty. Every event is
 * posted through deliverLater, checked against alive_, then queued in pending_ and drained so that
 * handlers do not nest.
 */
#include "platform/tcpclient.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace skpush {

namespace {

// What a connection may hold back of the lines sent to it.
const size_t kMaxUnsent = 64 * 1024;
// The description of Disconnected when recv returns 0; its code is 0, and no Error goes with it.
const char* const kClosedByServer = "Connection closed by the server";

// An error of the system as the client words it: a code and "[code] text".
std::pair<int, std::string> describe(int err)
{
    struct Known {
        int err;
        int code;
        const char* text;
    };
    // System errors the client words in its own codes; any other errno falls through to its own
    // number with strerror's text.
    static const Known kKnown[] = {
        {ECONNREFUSED, TcpClient::kRefused, TcpClient::kRefusedText},
        {ETIMEDOUT, TcpClient::kTimedOut, TcpClient::kTimedOutText},
        {ENETUNREACH, 10051, "[10051] Network is unreachable"},
        {EHOSTUNREACH, 10065, "[10065] No route to host"},
        {ECONNRESET, 10054, "[10054] Connection reset by peer"},
        {ECONNABORTED, 10053, "[10053] Connection aborted"},
    };
    for (const Known& k : kKnown)
        if (k.err == err)
            return {k.code, k.text};
    return {err, "[" + std::to_string(err) + "] " + std::strerror(err)};
}

} // namespace

TcpClient::TcpClient(EventLoop& loop) : loop_(loop), connectTimer_(loop, kConnectTimeoutMs, [this] { connectTimedOut(); })
{
}

TcpClient::~TcpClient() { closeSocket(); }

void TcpClient::setRemoteHost(const std::string& host)
{
    if (state_ != State::Idle)
        throw TcpError(kInProgress);
    host_ = host;
}

void TcpClient::setRemotePort(int port)
{
    if (port < 1 || port > 65535)
        throw TcpError("Not a valid port: " + std::to_string(port));
    port_ = port;
}

void TcpClient::setConnected(bool on)
{
    if (on)
        Connect(host_, port_);
    else
        Disconnect();
}

void TcpClient::Connect(const std::string& host, int port)
{
    // The port is checked before host_ is stored, so a bad port throws with the old host left in
    // place.
    if (state_ != State::Idle)
        throw TcpError(kInProgress);
    setRemotePort(port);
    host_ = host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service passed is the decimal port string, so no service-name lookup is needed.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // An empty host, any resolver failure or an empty result all throw kHostNotFound while the
    // state is still Idle.
    if (host.empty() || ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        throw TcpError(kHostNotFound);
    addresses_.clear();
    for (const addrinfo* a = found; a; a = a->ai_next) {
        Address addr{a->ai_family, {}, static_cast<socklen_t>(a->ai_addrlen)};
        // The copy is capped at the size of sockaddr_storage, while len keeps the resolver's
        // length.
        std::memcpy(&addr.addr, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof addr.addr));
        addresses_.push_back(addr);
    }
    ::freeaddrinfo(found);
    // A new number makes Connected and ReadyToSend events still queued for an earlier connection
    // fail their check in finishConnect.
    ++connection_;
    state_ = State::Connecting;
    // This is the error reported if no attempt records a more specific one.
    lastError_ = ECONNREFUSED;
    tryNextAddress();
}

void TcpClient::connectTimedOut()
{
    // The timer is stopped first; if the attempt has already settled or been dropped, nothing more
    // is done.
    connectTimer_.setEnabled(false);
    if (state_ != State::Connecting)
        return;
    closeSocket();
    // If this was the last address, describe turns this into kTimedOut and kTimedOutText.
    lastError_ = ETIMEDOUT;
    tryNextAddress();
}

void TcpClient::tryNextAddress()
{
    while (!addresses_.empty()) {
        const Address a = addresses_.front();
        addresses_.pop_front();
        const int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastError_ = errno;
            continue;
        }
        // Both an immediate success and EINPROGRESS wait for POLLOUT; finishConnect then reads
        // SO_ERROR to learn the outcome.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0 || errno == EINPROGRESS) {
            // Done or under way: the loop sees the socket writable when it is settled, or the
            // attempt's own time-out gives it up.
            fd_ = fd;
            watchFor(POLLOUT);
            // The interval is read from the public field at each attempt, so a caller's change
            // applies to the next address tried.
            connectTimer_.setInterval(ConnectTimeoutMs);
            connectTimer_.setEnabled(false);
            connectTimer_.setEnabled(true);
            return;
        }
        lastError_ = errno;
        ::close(fd);
    }
    // Every address has failed, and the last recorded error is reported. Example: the first
    // address times out (ETIMEDOUT) and the second is refused, giving 10061 and kRefusedText.
    state_ = State::Idle;
    connectTimer_.setEnabled(false);
    const auto [code, text] = describe(lastError_);
    deliverLater([this, code = code, text = text] {
        if (events.onError)
            events.onError(code, text);
    });
}

void TcpClient::watchFor(short wanted)
{
    // Re-registering the same mask is skipped.
    if (watch_ && watching_ == wanted)
        return;
    if (watch_)
        loop_.unwatch(watch_);
    watching_ = wanted;
    watch_ = loop_.watch(fd_, wanted, [this](short revents) { onReady(revents); });
}

void TcpClient::closeSocket()
{
    if (watch_)
        loop_.unwatch(watch_);
    watch_ = 0;
    watching_ = 0;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Every close path goes through here, so unsent output is dropped with the socket.
    out_.clear();
}

void TcpClient::onReady(short revents)
{
    // While connecting, any readiness means the attempt has settled.
    if (state_ == State::Connecting) {
        finishConnect();
        return;
    }
    if (state_ != State::Connected && state_ != State::Closing)
        return;
    if (revents & (POLLIN | POLLHUP | POLLERR))
        readAndDrop();
    // readAndDrop may have closed the socket, so the state is checked again before writing.
    if ((state_ == State::Connected || state_ == State::Closing) && (revents & POLLOUT))
        flush();
}

void TcpClient::finishConnect()
{
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err == EINPROGRESS || err == EALREADY)
        return;
    // A failed attempt closes its socket and moves on to the next address, which restarts the
    // timer.
    if (err != 0) {
        lastError_ = err;
        closeSocket();
        tryNextAddress();
        return;
    }
    state_ = State::Connected;
    connectTimer_.setEnabled(false);
    watchFor(POLLIN);
    const uint64_t id = connection_;
    // The two events are posted in order. A Disconnect or a new Connect in between makes both
    // checks fail, so neither is delivered.
    deliverLater([this, id] {
        if (connection_ == id && state_ == State::Connected && events.onConnected)
            events.onConnected(0, "OK");
    });
    deliverLater([this, id] {
        if (connection_ == id && state_ == State::Connected && events.onReadyToSend)
            events.onReadyToSend();
    });
}

void TcpClient::readAndDrop()
{
    char buf[4096];
    // A bounded amount per turn of the loop: a server that floods does not hold it.
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0)
            continue;
        if (n == 0) {
            closeSocket();
            state_ = State::Idle;
            deliverLater([this] {
                if (events.onDisconnected)
                    events.onDisconnected(0, kClosedByServer);
            });
            return;
        }
        if (errno == EINTR)
            continue;
        // EAGAIN or EWOULDBLOCK means nothing more can be read for now, which is not an error.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            failed(errno);
        return;
    }
}

void TcpClient::failed(int err)
{
    closeSocket();
    state_ = State::Idle;
    const auto [code, text] = describe(err);
    // Error and then Disconnected run in one queued event, so no other event of this client comes
    // between them.
    deliverLater([this, code = code, text = text] {
        if (events.onError)
            events.onError(code, text);
        if (events.onDisconnected)
            events.onDisconnected(code, text);
    });
}

void TcpClient::flush()
{
    while (!out_.empty()) {
        const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // After a partial send, only the bytes written are removed.
            out_.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watchFor(POLLIN | POLLOUT);
            return;
        }
        // A send that returns 0 is treated as EPIPE.
        failed(n < 0 ? errno : EPIPE);
        return;
    }
    if (state_ == State::Closing) {
        // What the server sent is read first: closing with unread data would reset the
        // connection, and the server could lose the last lines.
        char buf[4096];
        // The loop stops when recv returns 0, would block, or fails.
        while (::recv(fd_, buf, sizeof buf, 0) > 0) {
        }
        ::shutdown(fd_, SHUT_WR);
        closeSocket();
        state_ = State::Idle;
        deliverLater([this] {
            if (events.onDisconnected)
                events.onDisconnected(0, "OK");
        });
        return;
    }
    watchFor(POLLIN);
}

void TcpClient::SendLine(const std::string& text)
{
    if (state_ != State::Connected)
        throw TcpError(kNotConnected);
    std::string line = text;
    // One trailing CR LF is removed. "NOOP\r\n" becomes "NOOP", while "A\r\n\r\n" becomes "A\r\n"
    // and is refused at the next check.
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
        line.resize(line.size() - 2);
    if (line.find_first_of("\r\n") != std::string::npos)
        throw TcpError("The line holds a line break inside; it was not sent");
    // Example: with 65530 bytes queued, a 5-character line needs 7 more bytes; 65537 exceeds
    // 65536, so the line is refused and nothing is queued.
    if (out_.size() + line.size() + 2 > kMaxUnsent)
        throw TcpError("The server does not take what is sent; the line was not sent");
    out_ += line;
    out_ += "\r\n";
    flush();
}

void TcpClient::Disconnect()
{
    switch (state_) {
    case State::Idle:
    case State::Closing:
        return;
    // No event is posted. Any Connected event already queued finds the state Idle and is dropped.
    case State::Connecting:
        connectTimer_.setEnabled(false);
        closeSocket();
        addresses_.clear();
        state_ = State::Idle;
        return;
    case State::Connected:
        // While Closing, SendLine is refused, and flush sends the rest and then closes.
        state_ = State::Closing;
        flush();
        return;
    }
}

void TcpClient::deliverLater(std::function<void()> event)
{
    // Once the client is destroyed, alive_ is freed and the posted event does nothing.
    std::weak_ptr<bool> alive = alive_;
    loop_.post([this, alive, event = std::move(event)] {
        if (alive.lock())
            deliver(event);
    });
}

void TcpClient::deliver(std::function<void()> event)
{
    pending_.push_back(std::move(event));
    // Inside a handler the event is only queued, and the running drain delivers it after that
    // handler returns.
    if (!inEvent_)
        drain();
}

void TcpClient::drain()
{
    std::weak_ptr<bool> alive = alive_;
    inEvent_ = true;
    try {
        while (!pending_.empty()) {
            auto next = std::move(pending_.front());
            pending_.pop_front();
            next();
            // A handler destroyed the client, so no member may be touched.
            if (alive.expired())
                return;
        }
    } catch (...) {
        // The rest follows on the loop.
        if (!alive.expired()) {
            // If a handler throws, the remaining events are posted to the loop and the exception
            // goes on to the caller.
            inEvent_ = false;
            if (!pending_.empty())
                loop_.post([this, alive] {
                    if (alive.lock() && !inEvent_)
                        drain();
                });
        }
        throw;
    }
    inEvent_ = false;
}

} // namespace skpush
