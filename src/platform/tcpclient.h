// A TCP line client on the event loop. Connecting returns at once; the events come later, on
// the loop: Connected then ReadyToSend when the connection is up, Error when it could not be
// made (refused, or not answered within the connecting time-out) or broke, Disconnected when
// an established connection has closed. What the server
// sends (a greeting, replies) is read and dropped. The events of one client never nest: one
// that arises while a handler of the client runs (a handler that waits on the loop) follows
// when that handler returns.
#pragma once

#include "platform/eventloop.h"
#include "platform/transfer.h"

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace skpush {

struct TcpError : ClientError {
    using ClientError::ClientError;
};

struct TcpEvents {
    std::function<void(int statusCode, const std::string& description)> onConnected;
    std::function<void()> onReadyToSend;
    std::function<void(int statusCode, const std::string& description)> onDisconnected;
    std::function<void(int errorCode, const std::string& description)> onError;
};

class TcpClient {
public:
    // The texts of the failures callers compare.
    static constexpr const char* kHostNotFound = "11001: [11001] Host not found";
    static constexpr const char* kInProgress =
        "101: You cannot change the RemoteHost at this time. A connection is in progress.";
    static constexpr const char* kNotConnected = "10057: ";
    // A refused connection: its error code and description.
    static constexpr int kRefused = 10061;
    static constexpr const char* kRefusedText = "[10061] Host not found";
    // A connection that was not made in time (no answer to the attempt).
    static constexpr int kTimedOut = 10060;
    static constexpr const char* kTimedOutText = "[10060] Connection timed out";
    // How long an attempt to one address may take, unless the caller says otherwise.
    static constexpr int64_t kConnectTimeoutMs = 10000;

    explicit TcpClient(EventLoop& loop);
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    TcpEvents events;
    // The connecting time-out of each of the host's addresses, on the loop's clock: an attempt
    // not answered by then is given up and the next address tried (a broken IPv6 route must
    // not cost the IPv4 address, nor a dead server of a pool the others); when none is left,
    // the connection fails with kTimedOut. The system's own limit (two minutes and more of
    // retries) would hold the caller far longer than a server that answers ever takes.
    int64_t ConnectTimeoutMs = kConnectTimeoutMs;

    // The server of the next connection. The host cannot change while a connection is made
    // or up (kInProgress); a port outside 1 to 65535 is refused.
    void setRemoteHost(const std::string& host);
    const std::string& RemoteHost() const { return host_; }
    void setRemotePort(int port);
    int RemotePort() const { return port_; }

    // Starts a connection and returns; an unknown host name fails at once (kHostNotFound),
    // and so does a connection while another is made or up (kInProgress).
    void Connect(const std::string& host, int port);
    // true: Connect to RemoteHost and RemotePort; false: Disconnect.
    void setConnected(bool on);
    bool Connected() const { return state_ == State::Connected; }
    // Sends one line; the text may end in CR LF, and CR LF is added when it does not. A line
    // break inside the text is refused, and so is a send without a connection (kNotConnected).
    void SendLine(const std::string& text);
    // Closes the connection once what was sent has gone out; Disconnected follows. A
    // connection still being made is dropped without events. Without one, nothing happens.
    void Disconnect();

    // The message of an error event, as the client's calls word theirs ("10061: [10061] ...").
    static std::string message(int code, const std::string& description)
    {
        return std::to_string(code) + ": " + description;
    }

private:
    enum class State { Idle, Connecting, Connected, Closing };
    struct Address {
        int family;
        sockaddr_storage addr;
        socklen_t len;
    };

    void tryNextAddress();
    // The attempt under way was not answered within ConnectTimeoutMs.
    void connectTimedOut();
    void onReady(short revents);
    void finishConnect();
    void readAndDrop();
    void flush();
    void closeSocket();
    void watchFor(short events);
    // A connection that could not be made, or that broke (then Disconnected follows).
    void failed(int err);
    // Delivers an event now, or after the handler that is running returns.
    void deliver(std::function<void()> event);
    void drain();
    // Delivers an event from the loop, not from inside the call that caused it.
    void deliverLater(std::function<void()> event);

    EventLoop& loop_;
    Timer connectTimer_;
    std::string host_;
    int port_ = 0;
    State state_ = State::Idle;
    int fd_ = -1;
    int watch_ = 0;
    short watching_ = 0;
    std::deque<Address> addresses_; // the addresses of the host still to try
    uint64_t connection_ = 0;       // the number of the connection being made or up
    int lastError_ = 0;
    std::string out_; // sent but not yet written
    std::deque<std::function<void()>> pending_;
    bool inEvent_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace skpush
