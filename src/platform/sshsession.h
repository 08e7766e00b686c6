// The SSH connection under the SFTP client, on libssh, never blocking: it connects, has
// the server's host key checked against the known hosts before it sends anything of the
// user's, logs on (password, keyboard-interactive, or a private-key file of any kind OpenSSH
// writes), opens the "sftp" subsystem, and then moves bytes on that channel as far as the
// socket and the channel window allow. Whenever a step has to wait, it calls the waiter it
// was given, which waits for the socket while the run goes on and throws when the call must
// end (time-out, interrupt, closing run).
#pragma once

#include "platform/knownhosts.h"
#include "platform/transfer.h"

#include <cstdint>
#include <functional>
#include <string>

struct ssh_session_struct;
struct ssh_channel_struct;

namespace skpush {

class SshSession {
public:
    // Waits until fd is ready for `events` (or a short while); throws to end the call.
    // `progress` says the step under way moved since the last wait (for the time-out).
    using Waiter = std::function<void(int fd, short events, bool progress)>;

    SshSession() = default;
    ~SshSession();
    SshSession(const SshSession&) = delete;
    SshSession& operator=(const SshSession&) = delete;

    struct LogOn {
        std::string host;
        uint16_t port = 22;
        std::string user;
        std::string password;
        bool useKey = false; // the key file instead of the password
        std::string keyFile;
        std::string keyPassphrase;
    };
    // Status lines of the log-on (connection, host key, methods, outcome); never a secret.
    std::function<void(const std::string&)> onConnectionStatus;
    std::function<void(const std::string&)> onSSHStatus;

    // Connects and logs on; throws SftpError (with advice for a refused host key).
    void open(const LogOn& logon, const KnownHosts& hosts, const Waiter& wait);
    // The server's host key at the last open, and what the known hosts decided about it.
    struct HostKey {
        bool checked = false; // the server showed a key, and it was checked
        KnownHosts::Decision decision;
        std::string fingerprint; // "TYPE SHA256:..."
    };
    const HostKey& hostKey() const { return hostKey_; }
    // Ends the connection (the server is told when it is still there).
    void close();
    bool isOpen() const { return channel_ != nullptr; }

    // Sends as much of `out` as can go now (removing it from `out`) and appends what has
    // arrived to `in`, until the server's window is full or nothing more has arrived. Returns
    // whether anything moved; throws SftpError when the connection is gone.
    bool exchange(std::string& out, std::string& in);
    // What to wait for before the next exchange.
    int fd() const;
    short pollEvents(bool haveOutput) const;

private:
    [[noreturn]] void fail(const std::string& what, ClientError::Cause cause = ClientError::Cause::Other);
    void authenticate(const LogOn& logon, const Waiter& wait);
    void checkHostKey(const LogOn& logon, const KnownHosts& hosts);
    void waitStep(const Waiter& wait, bool progress = false);
    // What fits the server's window goes; what has arrived is appended. Whether anything moved.
    bool send(std::string& out);
    bool receive(std::string& in);

    ssh_session_struct* session_ = nullptr;
    ssh_channel_struct* channel_ = nullptr;
    HostKey hostKey_;
};

} // namespace skpush
