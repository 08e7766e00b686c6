/*
 * Drives one libssh session in non-blocking mode through connect, host-key check, log-on and the
 * opening of the sftp subsystem channel, then moves raw bytes between the caller's buffers and
 * that channel. Every step that libssh answers with an again code loops through waitStep, which
 * hands the socket, the poll events and a progress flag to the caller's Waiter; a Waiter that
 * throws SftpError ends the step. exchange throws until open has set up the channel, and close
 * checks each handle before freeing it, so it may run more than once. Failures become SftpError,
 * with libssh's own message appended where the session exists and a cause set for unreachable
 * hosts, untrusted keys and refused log-ons.
 */
#include "platform/sshsession.h"

#include "platform/sftpwire.h"
#include "platform/transfer.h"

#include <libssh/libssh.h>

#include <poll.h>

#include <algorithm>
#include <memory>

namespace skpush {

namespace {

// Keyboard-interactive rounds a server may ask for before the log-on is given up.
constexpr int kMaxPromptRounds = 8;

// Lets unique_ptr free libssh keys, so every way out of checkHostKey and authenticate, throws
// included, releases the key.
struct KeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// Turns libssh's method bit set into a comma list for messages: the publickey and password bits
// give publickey,password, and no known bit gives none.
std::string methodNames(int methods)
{
    static const struct {
        int bit;
        const char* name;
    } kNames[] = {{SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
                  {SSH_AUTH_METHOD_PASSWORD, "password"},
                  {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
                  {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
                  {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"}};
    std::string out;
    for (const auto& n : kNames)
        if (methods & n.bit)
            out += (out.empty() ? "" : ",") + std::string(n.name);
    return out.empty() ? "none" : out;
}

// The type and blob of a key, as a known-hosts line holds them.
KnownHosts::Key keyOf(ssh_key key)
{
    KnownHosts::Key k;
    // A key type with no name shows as unknown. The blob is the base64 export decoded back to
    // bytes, the form a known-hosts line holds; a failed export leaves it empty.
    k.type = ssh_key_type_to_char(ssh_key_type(key)) ? ssh_key_type_to_char(ssh_key_type(key)) : "unknown";
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64) {
        KnownHosts::unbase64(b64, k.blob);
        ssh_string_free_char(b64);
    }
    return k;
}

} // namespace

SshSession::~SshSession() { close(); }

// Appends libssh's last error, cleaned of control characters, when a session exists; otherwise
// only the given text is thrown.
void SshSession::fail(const std::string& what, ClientError::Cause cause)
{
    std::string text = what;
    if (session_) {
        const std::string detail = sftp::cleanText(ssh_get_error(session_));
        if (!detail.empty())
            text += ": " + detail;
    }
    throw SftpError(text, {}, cause);
}

// The Waiter gets the socket and POLLIN, plus POLLOUT while libssh holds unsent data.
void SshSession::waitStep(const Waiter& wait, bool progress) { wait(fd(), pollEvents(false), progress); }

int SshSession::fd() const { return session_ ? ssh_get_fd(session_) : -1; }

short SshSession::pollEvents(bool) const
{
    short events = POLLIN;
    if (session_ && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING))
        events |= POLLOUT;
    return events;
}

void SshSession::open(const LogOn& logon, const KnownHosts& hosts, const Waiter& wait)
{
    // An object can be opened again: the previous session is closed and the last host key cleared
    // before a new one starts.
    close();
    hostKey_ = HostKey{};
    session_ = ssh_new();
    if (!session_)
        throw SftpError("Cannot start an SSH session");
    const unsigned int port = logon.port;
    const int yes = 1;
    const bool no = false;
    // Nothing of the user's SSH set-up is read (~/.ssh/config, keys, agent): the run's
    // settings alone decide. The known-hosts file only orders the host key types, so that
    // a server is asked for the type that is on record.
    const std::string known = hosts.file().empty() ? "/dev/null" : hosts.file();
    if (ssh_options_set(session_, SSH_OPTIONS_HOST, logon.host.c_str()) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_PORT, &port) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_USER, logon.user.c_str()) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, known.c_str()) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_COMPRESSION, "no") != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_NODELAY, &yes) != SSH_OK)
        fail("Cannot set up the SSH session for " + logon.host);
    // From here each libssh call may return an again code instead of blocking, which is why every
    // call below sits in a loop around waitStep.
    ssh_set_blocking(session_, 0);

    int rc;
    // Only an SftpError from the Waiter is recast as unreachable; other exceptions pass through
    // unchanged.
    try {
        while ((rc = ssh_connect(session_)) == SSH_AGAIN)
            waitStep(wait);
    } catch (SftpError& e) {
        // Nobody answered in time.
        e.cause = ClientError::Cause::Unreachable;
        throw;
    }
    if (rc != SSH_OK)
        fail("Cannot connect to " + logon.host + " port " + std::to_string(logon.port), ClientError::Cause::Unreachable);
    if (onConnectionStatus)
        onConnectionStatus("Connected to " + logon.host + " port " + std::to_string(logon.port));
    if (const char* banner = ssh_get_serverbanner(session_); banner && onSSHStatus)
        onSSHStatus("SSH server " + sftp::cleanText(banner));

    // checkHostKey can close the session and throw, so authenticate only runs against a server
    // whose key was accepted.
    checkHostKey(logon, hosts);
    authenticate(logon, wait);

    ssh_channel channel = ssh_channel_new(session_);
    if (!channel)
        fail("Cannot open an SSH channel");
    while ((rc = ssh_channel_open_session(channel)) == SSH_AGAIN)
        waitStep(wait);
    // The subsystem is requested only once the channel is open; if either step fails the channel
    // is freed rather than kept.
    if (rc == SSH_OK) {
        while ((rc = ssh_channel_request_subsystem(channel, "sftp")) == SSH_AGAIN)
            waitStep(wait);
    }
    if (rc != SSH_OK) {
        ssh_channel_free(channel);
        fail("The server refused the SFTP subsystem");
    }
    // channel_ is set only after both steps succeed, so exchange keeps throwing Not connected
    // after any failed open.
    channel_ = channel;
}

void SshSession::checkHostKey(const LogOn& logon, const KnownHosts& hosts)
{
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(session_, &raw) != SSH_OK || !raw)
        fail("The server showed no host key");
    const KeyPtr key(raw);
    const KnownHosts::Key k = keyOf(key.get());
    if (k.blob.empty())
        fail("The server's host key cannot be read");
    if (onSSHStatus) {
        onSSHStatus("SSH MD5 public key: " + KnownHosts::md5Fingerprint(k.blob).substr(4));
        onSSHStatus("SSH SHA256 public key: " + KnownHosts::sha256Fingerprint(k.blob));
    }
    const KnownHosts::Decision d = hosts.check(logon.host, logon.port, k);
    // hostKey_ is filled before the outcome is acted on, so hostKey() still reports a changed or
    // refused key after the throw below.
    hostKey_ = {true, d, k.type + " " + KnownHosts::sha256Fingerprint(k.blob)};
    switch (d.outcome) {
    case KnownHosts::Outcome::Known:
        if (onSSHStatus)
            onSSHStatus("Host key of " + logon.host + " port " + std::to_string(logon.port) +
                        " is the one on record in " + hosts.file());
        return;
    case KnownHosts::Outcome::Recorded:
    case KnownHosts::Outcome::Unrecorded:
        if (onSSHStatus)
            onSSHStatus(d.message);
        return;
    case KnownHosts::Outcome::Changed:
    case KnownHosts::Outcome::Refused:
        // Nothing of the user's has gone out yet (the user name goes with the first log-on
        // request): the connection ends here.
        close();
        throw SftpError(d.message, d.advice, ClientError::Cause::Untrusted);
    }
}

void SshSession::authenticate(const LogOn& logon, const Waiter& wait)
{
    int rc;
    // A none request first: a server that asks for no credentials ends the log-on here, and the
    // server's answer is where ssh_userauth_list gets the methods it lists.
    while ((rc = ssh_userauth_none(session_, nullptr)) == SSH_AUTH_AGAIN)
        waitStep(wait);
    if (rc == SSH_AUTH_ERROR)
        fail("Log-on failed");
    if (rc == SSH_AUTH_SUCCESS) {
        if (onSSHStatus)
            onSSHStatus("Authentication complete");
        return;
    }
    int methods = ssh_userauth_list(session_, nullptr);
    if (onSSHStatus)
        onSSHStatus("SSH authentication methods available: " + methodNames(methods));

    if (logon.useKey) {
        // The key path is refused at once when the server does not list publickey, without reading
        // the key file.
        if (!(methods & SSH_AUTH_METHOD_PUBLICKEY))
            throw SftpError("Authentication failure: the server takes no key (it offers " + methodNames(methods) + ")",
                            {}, ClientError::Cause::LogonRefused);
        ssh_key raw = nullptr;
        if (ssh_pki_import_privkey_file(logon.keyFile.c_str(),
                                        logon.keyPassphrase.empty() ? nullptr : logon.keyPassphrase.c_str(), nullptr,
                                        nullptr, &raw) != SSH_OK ||
            !raw)
            throw SftpError("Cannot use the key file " + logon.keyFile +
                            ": it cannot be read, it is not a private key, or the pass phrase is wrong");
        const KeyPtr key(raw);
        const KnownHosts::Key k = keyOf(key.get());
        if (onSSHStatus)
            onSSHStatus("Using SSH key file " + logon.keyFile + " (" + k.type + " " +
                        KnownHosts::sha256Fingerprint(k.blob) + ")");
        while ((rc = ssh_userauth_publickey(session_, nullptr, key.get())) == SSH_AUTH_AGAIN)
            waitStep(wait);
        if (rc == SSH_AUTH_SUCCESS) {
            if (onSSHStatus)
                onSSHStatus("Authentication complete");
            return;
        }
        // Partial success means the key was accepted but the server wants more, so the method list
        // is fetched again for the password step.
        if (rc != SSH_AUTH_PARTIAL)
            fail("Authentication failure: the server refused the key", ClientError::Cause::LogonRefused);
        // The server wants a password as well.
        methods = ssh_userauth_list(session_, nullptr);
    }

    // Password is used when offered; keyboard-interactive only when it is not.
    if (methods & SSH_AUTH_METHOD_PASSWORD) {
        while ((rc = ssh_userauth_password(session_, nullptr, logon.password.c_str())) == SSH_AUTH_AGAIN)
            waitStep(wait);
    } else if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
        // The server asks; every hidden prompt gets the password, a visible one the user
        // name.
        int rounds = 0;
        // SSH_AUTH_INFO means the server sent prompts; calling again after setting answers sends
        // them, so the loop runs until success, failure or the round limit.
        while ((rc = ssh_userauth_kbdint(session_, nullptr, nullptr)) == SSH_AUTH_AGAIN || rc == SSH_AUTH_INFO) {
            if (rc == SSH_AUTH_AGAIN) {
                waitStep(wait);
                continue;
            }
            // With kMaxPromptRounds at 8, the ninth round of prompts ends the log-on.
            if (++rounds > kMaxPromptRounds)
                throw SftpError("Authentication failure: the server keeps asking", {}, ClientError::Cause::LogonRefused);
            const int prompts = ssh_userauth_kbdint_getnprompts(session_);
            for (int i = 0; i < prompts; ++i) {
                char echo = 0;
                ssh_userauth_kbdint_getprompt(session_, static_cast<unsigned int>(i), &echo);
                ssh_userauth_kbdint_setanswer(session_, static_cast<unsigned int>(i),
                                              echo ? logon.user.c_str() : logon.password.c_str());
            }
        }
    } else {
        throw SftpError("Authentication failure: the server takes no password (it offers " + methodNames(methods) +
                            ")",
                        {}, ClientError::Cause::LogonRefused);
    }
    if (rc == SSH_AUTH_ERROR)
        fail("Log-on failed");
    // Anything else here, such as a partial success that still wants more, counts as a refused
    // log-on.
    if (rc != SSH_AUTH_SUCCESS)
        throw SftpError("Authentication failure: the server refused the user name or the password", {},
                        ClientError::Cause::LogonRefused);
    if (onSSHStatus)
        onSSHStatus("Authentication complete");
}

// Writes only what the channel's remote window allows, in pieces of at most 1 MiB: with 3 MiB in
// out and a 2 MiB window, two pieces go and 1 MiB stays in out for a later call. Returns whether
// any byte went.
bool SshSession::send(std::string& out)
{
    bool moved = false;
    while (!out.empty()) {
        const uint32_t window = ssh_channel_window_size(channel_);
        if (window == 0)
            break;
        const auto len = static_cast<uint32_t>(std::min<size_t>({out.size(), window, 1u << 20}));
        const int n = ssh_channel_write(channel_, out.data(), len);
        if (n < 0)
            fail("Connection lost");
        if (n == 0)
            break;
        out.erase(0, static_cast<size_t>(n));
        moved = true;
    }
    return moved;
}

bool SshSession::receive(std::string& in)
{
    bool moved = false;
    char buf[64 * 1024];
    // Stream 0 is the sftp data, stream 1 the error stream; each is read until libssh has nothing
    // more without waiting.
    for (int stream = 0; stream < 2; ++stream) {
        for (;;) {
            const int n = ssh_channel_read_nonblocking(channel_, buf, sizeof buf, stream);
            if (n > 0) {
                // What the server writes to its error stream is read only to keep the
                // channel moving.
                if (stream == 0)
                    in.append(buf, static_cast<size_t>(n));
                moved = true;
                continue;
            }
            // End of file, or an empty read on a closed channel, means the server ended the
            // session; unlike a read error this carries no libssh detail.
            if (n == SSH_EOF || (n == 0 && ssh_channel_is_closed(channel_)))
                throw SftpError("The server closed the connection");
            if (n < 0)
                fail("Connection lost");
            break;
        }
    }
    return moved;
}

bool SshSession::exchange(std::string& out, std::string& in)
{
    if (!channel_)
        throw SftpError("Not connected");
    bool moved = false;
    for (;;) {
        const bool sent = send(out);
        // Measured between send and receive, so the check below can tell whether the reads brought
        // a window adjustment.
        const uint32_t window = ssh_channel_window_size(channel_);
        const bool received = receive(in);
        moved = moved || sent || received;
        // The server's window adjustment comes in with the reads, and says nothing on the
        // socket after: what it lets go goes now, not after the next wait.
        const uint32_t now = ssh_channel_window_size(channel_);
        // Stops when all is sent, the window is shut, or nothing went and the window did not grow;
        // a window that grows from 0 to 32 KiB during the reads sends again at once.
        if (out.empty() || now == 0 || (!sent && now <= window))
            return moved;
    }
}

void SshSession::close()
{
    // Channel first, since it belongs to the session freed after it; each handle is reset to null
    // so a second close, as the destructor may make, does nothing.
    if (channel_) {
        ssh_channel_free(channel_);
        channel_ = nullptr;
    }
    if (session_) {
        // Non-blocking: the goodbye goes if the socket takes it now, and nothing waits.
        if (ssh_is_connected(session_))
            ssh_disconnect(session_);
        ssh_free(session_);
        session_ = nullptr;
    }
}

} // namespace skpush
