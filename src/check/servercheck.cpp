/*
 * Checks the servers the settings name without doing a run. run opens a copy of the store, and the
 * *targets methods turn its settings into a list of targets, each a label, an address and a check
 * function. run then calls each check in turn and prints one line per target and a summary. FTP
 * and SFTP checks log on and enter the folder, while SMTP, https and APRS-IS checks make one
 * contact. Each check notes any certificate or host key pinned or recorded on the way, and a
 * setting that cannot be read becomes a failing target instead of stopping the check.
 */
#include "check/servercheck.h"

#include "mail/mail.h"
#include "networks/aprs.h"
#include "networks/networks.h"
#include "platform/ftpclient.h"
#include "platform/httpclient.h"
#include "platform/mailer.h"
#include "platform/sftpclient.h"
#include "platform/tcpclient.h"
#include "platform/trust.h"
#include "transfer/pieces.h"
#include "upload/mainserver.h"
#include "upload/otherservers.h"

#include <algorithm>
#include <utility>

namespace skpush {

namespace {

// No server gets longer than this to answer, whatever the settings allow a run: a server
// that takes longer is not one to rely on.
const int64_t kMaxTimeoutSeconds = 30;

// A setting of 0 or less also gives the cap; e.g. 120 gives 30, 10 stays 10, and 0 gives 30.
int64_t bounded(int64_t seconds) { return seconds > 0 ? std::min(seconds, kMaxTimeoutSeconds) : kMaxTimeoutSeconds; }

std::string address(const std::string& user, const std::string& host, int port)
{
    // e.g. user "wx", host "host" and port 21 give "wx@host:21", with the host written as
    // hostForUrl writes it.
    return (user.empty() ? "" : user + "@") + hostForUrl(host) + ":" + std::to_string(port);
}

// Any TLS mode other than None is labelled FTPS.
std::string tlsName(FtpTls tls) { return tls == FtpTls::None ? "FTP" : "FTPS"; }

// A certificate that does not verify, seen for the first time: pinned as a run pins it.
std::string newCertificate(const Trust::Check& c, const Trust& trust)
{
    // An empty text means there is nothing to note, and withNote then leaves the result as it is.
    // A changed certificate also gives empty text here, because changedCertificate reports it.
    const std::string fp = "new certificate SHA-256 " + c.fingerprint();
    if (c.outcome() == Trust::Outcome::Pinned)
        return fp + " pinned in " + trust.pinFile();
    if (c.outcome() == Trust::Outcome::Unpinned)
        return fp + " accepted, but it could not be pinned in " + trust.pinFile();
    return {};
}

// A host key seen for the first time: recorded as a run records it.
std::string newHostKey(const SshSession::HostKey& k, const std::string& file)
{
    // A key that was never checked gives no note.
    if (!k.checked)
        return {};
    if (k.decision.outcome == KnownHosts::Outcome::Recorded)
        return "new host key " + k.fingerprint + " recorded in " + file;
    if (k.decision.outcome == KnownHosts::Outcome::Unrecorded)
        return "new host key " + k.fingerprint + " accepted, but it could not be recorded in " + file;
    return {};
}

// The line of a failure.
std::string failure(const ClientError& e)
{
    // An Untrusted failure adds the client's advice after the reason, when the client gave any.
    switch (e.cause) {
    case ClientError::Cause::Unreachable:
        return std::string("unreachable: ") + e.what();
    case ClientError::Cause::LogonRefused:
        return std::string("log-on refused: ") + e.what();
    case ClientError::Cause::Untrusted:
        return std::string("refused: ") + e.what() + (e.advice.empty() ? "" : " " + e.advice);
    case ClientError::Cause::Other:
        break;
    }
    return std::string("failed: ") + e.what();
}

// The result, with what was pinned on the way.
ServerCheck::Result withNote(ServerCheck::Result r, const std::string& note)
{
    // A passing check shows only the note in place of "ok", e.g. "new certificate SHA-256 … pinned
    // in FILE". A failing check keeps its reason and adds the note after "; ".
    if (!note.empty())
        r.text = r.ok ? note : r.text + "; " + note;
    return r;
}

// A log-on to an FTP or SFTP server and the change into its folder; a first-seen key or
// certificate is noted with the outcome.
ServerCheck::Result logonandchange(RemoteClient& client, const std::string& dir,
                                   const std::function<std::string(const ClientError&)>& failed,
                                   const std::function<std::string()>& note)
{
    ServerCheck::Result r;
    try {
        // A failed log-on returns here without calling Logoff.
        client.Logon();
    } catch (const ClientError& e) {
        return withNote({false, failed(e)}, note());
    }
    try {
        // An empty folder setting skips the change, so the log-on alone counts as ok.
        if (!dir.empty())
            client.changeDirectory(dir);
        r = {true, "ok"};
    } catch (const ClientError& e) {
        r = {false, "folder missing: " + dir + " (" + e.what() + ")"};
    }
    // Logoff runs whether or not the folder could be entered.
    client.Logoff();
    // The note is read after the session, so it shows the certificate or key seen during it.
    return withNote(r, note());
}

// The line of a failure of a TLS client: a changed certificate says which it is now, and how
// to accept it.
std::string changedCertificate(const Trust::Check& c, const ClientError& e)
{
    // Only a certificate that differs from the pinned one gets its fingerprint and the step to
    // accept it; every other failure goes through failure.
    if (c.outcome() != Trust::Outcome::Changed)
        return failure(e);
    return "certificate changed (SHA-256 " + c.fingerprint() + "): refused. " + e.advice;
}

ServerCheck::Result checkftp(const FtpServerSetting& s, FtpTls tls, int64_t timeout, const std::string& location)
{
    FtpClient client;
    client.RemoteHost = s.address.host;
    client.RemotePort = s.address.port;
    client.User = s.user;
    client.Password = s.password;
    client.SSLStartMode = tls;
    client.TimeoutSeconds = timeout;
    // Trust of the program folder holds the pins, so a first-seen certificate is pinned in the
    // program folder's file.
    client.trust = Trust(location);
    // Both lambdas capture client by reference, and logonandchange calls them while client still
    // exists.
    return logonandchange(
        client, s.dir, [&](const ClientError& e) { return changedCertificate(client.certificate(), e); },
        [&] { return newCertificate(client.certificate(), client.trust); });
}

ServerCheck::Result checksftp(const FtpServerSetting& s, const MainServer::Mode& mode, int64_t timeout,
                              const std::string& location)
{
    SftpClient client;
    client.SSHHost = s.address.host;
    client.SSHPort = s.address.port;
    client.SSHUser = s.user;
    client.SSHPassword = s.password;
    client.usePublicKey = mode.useKey;
    client.SSHCertStore = mode.keyFile;
    client.SSHCertStorePassword = mode.keyPassphrase;
    client.TimeoutSeconds = timeout;
    client.knownHostsFile = Trust(location).knownHostsFile();
    return logonandchange(
        client, s.dir,
        [&](const ClientError& e) {
            const SshSession::HostKey& k = client.hostKey();
            // Only a host key that differs from the recorded one gets its own line. An unchecked
            // key, or any other outcome, falls back to failure.
            if (!k.checked || k.decision.outcome != KnownHosts::Outcome::Changed)
                return failure(e);
            return "host key changed (" + k.fingerprint + "): refused. " + e.advice;
        },
        [&] { return newHostKey(client.hostKey(), client.knownHostsFile); });
}

// The one call of a TLS client (a mailer, an HTTP client): ok, or its failure, with what its
// certificate showed on the way.
template <typename Client>
ServerCheck::Result tlscall(Client& client, const std::function<void()>& call)
{
    // The result starts as ok, and only a ClientError turns it into a failure; other exceptions
    // pass on to the caller.
    ServerCheck::Result r{true, "ok"};
    try {
        call();
    } catch (const ClientError& e) {
        r = {false, changedCertificate(client.certificate(), e)};
    }
    // The first-seen note is added whether the call passed or failed.
    return withNote(r, newCertificate(client.certificate(), client.trust));
}

ServerCheck::Result checksmtp(const SmtpAccount& a, const std::string& location)
{
    Mailer m;
    m.MailServer = a.server;
    m.MailPort = a.port;
    m.User = a.user;
    m.Password = a.password;
    m.SSLStartMode = a.tls;
    // The SMTP check always uses the 30-second cap, never a time-out from the account.
    m.Timeout = kMaxTimeoutSeconds;
    m.trust = Trust(location);
    return tlscall(m, [&] { m.Probe(); });
}

ServerCheck::Result checkhttps(const StationNetworks::Post& p, int64_t timeout, const std::string& location)
{
    HttpClient h;
    h.URLPort = p.urlPort;
    h.ProxyServer = p.proxyServer;
    h.ProxyPort = p.proxyPort;
    h.Timeout = timeout;
    h.trust = Trust(location);
    ServerCheck::Result r = tlscall(h, [&] { h.Handshake(p.url); });
    // Where it went: the URL's own port, or the network's.
    const std::string scheme = "https://";
    if (h.RequestURL.rfind(scheme, 0) == 0)
        r.address = h.RequestURL.substr(scheme.size());
    return r;
}

ServerCheck::Result checktcp(EventLoop& loop, const std::string& host, int port)
{
    TcpClient c(loop);
    // Connecting gets the full 30-second cap, in milliseconds.
    c.ConnectTimeoutMs = kMaxTimeoutSeconds * 1000;
    std::optional<ServerCheck::Result> r;
    // The first event decides the result, so an error that comes after a connection does not turn
    // it into a failure.
    c.events.onConnected = [&](int, const std::string&) { r = {true, "ok"}; };
    c.events.onError = [&](int code, const std::string& d) {
        if (!r)
            r = {false, "unreachable: " + TcpClient::message(code, d)};
    };
    try {
        // A Connect that fails at once throws, while a later failure arrives through onError.
        c.Connect(host, port);
    } catch (const ClientError& e) {
        return {false, std::string("unreachable: ") + e.what()};
    }
    // The client gives up after its connecting time-out; this is only a backstop.
    const int64_t until = loop.clock().ticks() + 2 * kMaxTimeoutSeconds * 1000;
    // Waits in short steps of waitFor(20), so the loop can deliver the client's events.
    while (!r && loop.clock().ticks() < until)
        loop.waitFor(20);
    c.Disconnect();
    // When no event came before the backstop, the server counts as unreachable.
    return r ? *r : ServerCheck::Result{false, "unreachable: no answer"};
}

} // namespace

ServerCheck::ServerCheck(std::string location, std::ostream& out, std::ostream& err)
    : location_(std::move(location)), out_(out), err_(err)
{
}

// targets_ is rebuilt on each call. The copy of the store is opened and read inside its own block,
// so those settings are destroyed before any server is contacted.
int ServerCheck::run(const std::string& storePath)
{
    targets_.clear();
    {
        Settings settings;
        try {
            settings.openCopy(storePath);
        } catch (const StoreError& e) {
            err_ << e.what() << ": nothing was checked\n";
            // A store that cannot be opened checks nothing and gives kNoStore. A store with no
            // server gives kAllOk, as the help says.
            return kNoStore;
        }
        readtargets(settings);
    }
    if (targets_.empty()) {
        out_ << "No server is configured in the settings store " << storePath << "\n";
        return kAllOk;
    }
    size_t ok = 0;
    for (const Target& t : targets_) {
        // Targets are checked one after another, each within its own time-out.
        const Result r = t.check();
        ok += r.ok ? 1 : 0;
        // A check that found its own address, as the https check does, shows it in place of the
        // one read from the settings.
        const std::string& where = r.address.empty() ? t.address : r.address;
        out_ << t.what << (where.empty() ? "" : ", " + where) << ": " << r.text << std::endl;
    }
    out_ << targets_.size() << (targets_.size() == 1 ? " server" : " servers") << " checked: " << ok << " ok, "
         << targets_.size() - ok << " failed\n";
    // A single failing target makes the whole check fail.
    return ok == targets_.size() ? kAllOk : kFailed;
}

// read returns a target, or nothing when the setting is not in use. An exception while reading
// becomes a target under the label `what` whose check always fails with the reason, so the summary
// counts it.
void ServerCheck::add(const std::string& what, const std::function<std::optional<Target>()>& read)
{
    try {
        if (std::optional<Target> t = read())
            targets_.push_back(std::move(*t));
    } catch (const std::exception& e) {
        const std::string why = e.what();
        targets_.push_back({what, "", [why] { return Result{false, "not checked, a setting cannot be read: " + why}; }});
    }
}

void ServerCheck::readtargets(Settings& settings)
{
    // What a run does first with the store: the report account's log-in may become the
    // warning account's (in the copy only).
    Mail::copyauthwarning(settings);
    // Targets are printed in this order: file servers, e-mail accounts, networks, then APRS-IS.
    ftptargets(settings);
    mailtargets(settings);
    networktargets(settings);
    aprstarget(settings);
}

void ServerCheck::ftptargets(Settings& settings)
{
    // The main server's mode is read once, and its TLS kind is used for the other FTP servers as
    // well.
    const MainServer::Mode mode = MainServer::modesetting(settings);
    const std::string& location = location_;
    auto ftp = [&](const std::string& what, const std::function<FtpServerSetting()>& read) {
        // A server without a name gives no target.
        add(what, [&]() -> std::optional<Target> {
            const FtpServerSetting s = read();
            if (s.name.empty())
                return std::nullopt;
            // The time-out is read for each server inside add, so a time-out setting that cannot
            // be read fails only that target.
            const int64_t timeout = bounded(ftptimeoutsetting(settings));
            // The check captures copies of the setting, TLS kind, time-out and location, because
            // it runs after this method has returned.
            return Target{what, address(s.user, s.address.host, s.address.port),
                          [s, tls = mode.tls, timeout, location] { return checkftp(s, tls, timeout, location); }};
        });
    };
    if (mode.sftp) {
        const std::string what = "main server (SFTP)";
        add(what, [&]() -> std::optional<Target> {
            const FtpServerSetting s = MainServer::logonsetting(settings);
            if (s.name.empty())
                return std::nullopt;
            const int64_t timeout = bounded(ftptimeoutsetting(settings));
            return Target{what, address(s.user, s.address.host, s.address.port),
                          [s, mode, timeout, location] { return checksftp(s, mode, timeout, location); }};
        });
    } else {
        ftp("main server (" + tlsName(mode.tls) + ")", [&] { return MainServer::logonsetting(settings); });
    }
    // The other servers go by FTP or FTPS as the main server's settings say.
    const std::string tls = " (" + tlsName(mode.tls) + ")";
    // The read lambdas capture set and n by reference, which works because add calls them at once,
    // inside the same loop turn.
    for (int set = 1; set <= 2; ++set)
        ftp("second server #" + std::to_string(set) + tls,
            [&] { return OtherServers::secondserversetting(settings, set); });
    // The WAP server is checked only when the settings upload to it.
    if (OtherServers::wapuploadstoserver(settings))
        ftp("WAP server" + tls, [&] { return OtherServers::wapserversetting(settings); });
    for (int n = 1; n <= 3; ++n)
        ftp("other server " + std::to_string(n) + tls, [&] { return OtherServers::otherserversetting(settings, n); });
}

void ServerCheck::mailtargets(Settings& settings)
{
    // This order is the order in which the accounts are printed.
    static const std::pair<Mail::Account, const char*> kNames[] = {
        {Mail::Account::Report, "report e-mail SMTP"},
        {Mail::Account::Report2, "report e-mail #2 SMTP"},
        {Mail::Account::Warning, "warning e-mail SMTP"},
        {Mail::Account::Observations, "SYNOP and METAR e-mail SMTP"},
        {Mail::Account::Formatted, "formatted data e-mail SMTP"},
        {Mail::Account::Formatted2, "formatted data e-mail #2 SMTP"},
    };
    const std::string& location = location_;
    for (const auto& [kind, what] : kNames) {
        // Copied out of the structured binding, so the lambda given to add captures plain locals.
        const Mail::Account k = kind;
        const std::string name = what;
        add(name, [&]() -> std::optional<Target> {
            const SmtpAccount a = Mail::account(settings, k);
            // An account without a server gives no target.
            if (a.server.empty())
                return std::nullopt;
            return Target{name, address(a.user, a.server, a.port), [a, location] { return checksmtp(a, location); }};
        });
    }
}

void ServerCheck::networktargets(Settings& settings)
{
    const std::string& location = location_;
    // Networks push their targets directly, and the read returns nothing. An exception while
    // listing them keeps the targets pushed so far and adds one failing "network" target.
    add("network", [&]() -> std::optional<Target> {
        // The network time-out setting, 30 by default, goes through bounded like the others.
        const int64_t timeout = bounded(settings.number("Wunderground", "timer", 30));
        for (const StationNetworks::Post& p : StationNetworks::posts(settings)) {
            // Only the networks reached by https have a certificate to check.
            const std::string server = urlServer(p.url);
            if (server.rfind("https://", 0) != 0)
                continue;
            targets_.push_back({std::string("network ") + p.name, urlHost(p.url),
                                [p, timeout, location] { return checkhttps(p, timeout, location); }});
        }
        return std::nullopt;
    });
}

void ServerCheck::aprstarget(Settings& settings)
{
    const std::string what = "APRS-IS server";
    // The check refers to loop_ of this ServerCheck, so the ServerCheck must outlive the checks in
    // targets_.
    EventLoop& loop = loop_;
    add(what, [&]() -> std::optional<Target> {
        // Without a station in the settings there is no APRS-IS target.
        if (!AprsSender::hasstation(settings))
            return std::nullopt;
        const AprsSender::Server s = AprsSender::serversetting(settings);
        // The address has no user, because the check only connects and sends no log-in line.
        return Target{what, address({}, s.host, s.port), [s, &loop] { return checktcp(loop, s.host, s.port); }};
    });
}

} // namespace skpush
