// What the program needs of a file-transfer client (FTP, FTPS, SFTP): a session that stays
// logged on between calls, calls that block until done, and events delivered during a call
// on the one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace skpush {

// Errors of the clients; each kind has its own, carrying the text the program logs.
struct ClientError : std::runtime_error {
    // What kind of failure it was, where the client can tell.
    enum class Cause {
        Other,
        Unreachable,  // no connection to the server: an unknown host, refused, not answered
        LogonRefused, // the server refused the log-on: the user name, the password, the key
        Untrusted,    // the server's certificate or host key was refused
    };
    explicit ClientError(const std::string& message, std::string advice = {}, Cause cause = Cause::Other)
        : std::runtime_error(message), advice(std::move(advice)), cause(cause)
    {
    }
    // What the user can do about it, where the client knows (a refused certificate); logged
    // as a line of its own.
    std::string advice;
    Cause cause;
};
struct FtpError : ClientError {
    using ClientError::ClientError;
};
struct SftpError : ClientError {
    using ClientError::ClientError;
};

// A host as it stands in a URL: an IPv6 address in brackets.
inline std::string hostForUrl(const std::string& host)
{
    return host.find(':') != std::string::npos && (host.empty() || host.front() != '[') ? "[" + host + "]" : host;
}

// A server as the run names it in its record: "scheme://host:port", without any log-in.
inline std::string serverUrl(const std::string& scheme, const std::string& host, int port)
{
    return scheme + "://" + hostForUrl(host) + ":" + std::to_string(port);
}

// The events of a client. Any may be left empty.
struct TransferEvents {
    // Bytes of the current upload or download so far, and the remote name it goes to.
    std::function<void(int64_t bytes, const std::string& remoteFile)> onTransfer;
    // Bytes of uploads so far, every file together, from a client that keeps many files on
    // their way at once (SFTP: those the server acknowledged; FTP on several sessions: those
    // sent), where one file's progress says little about the speed of the link. Only ever
    // grows (in one session).
    std::function<void(int64_t bytes)> onSessionBytes;
    // One line of the protocol dialogue: a command sent (outgoing) or a reply line.
    std::function<void(bool outgoing, const std::string& line)> onPITrail;
    std::function<void(const std::string& description)> onConnectionStatus;
    // The log-on succeeded.
    std::function<void(const std::string& description)> onConnected;
    std::function<void(const std::string& message)> onSSLStatus;
    // The server's certificate, once the log-on has accepted it: its subject, its issuer
    // and the check result in words.
    std::function<void(const std::string& subject, const std::string& issuer, const std::string& status)>
        onSSLServerAuthentication;
    std::function<void(const std::string& message)> onSSHStatus;
    // A failed transfer (upload or download), just before the call throws.
    std::function<void(int code, const std::string& description)> onError;
    // Called often while a call waits; false stops the call (the run is closing).
    std::function<bool()> pump;
    // Waits up to maxWaitMs until the socket fd is ready for `events` (POLLIN, POLLOUT)
    // while the run goes on (its timers, signals and other watches); false stops the call
    // (the run is closing). Empty: the client waits on the socket itself and calls pump.
    std::function<bool(int fd, short events, int maxWaitMs)> waitSocket;
};

} // namespace skpush
