// The main server session: the clients' configuration at start, the log-on to the main FTP,
// FTPS or SFTP server and the change into the web directory, the no-server path, the log-off,
// and the clients' status events.
#include "connect/connection.h"
#include "frame/keys.h"
#include "platform/files.h"
#include "upload/mainserver.h"
#include "transfer/pieces.h"

#include <algorithm>

namespace skpush {

namespace {

// The exact status line, compared whole in both status handlers below, on which the run is
// aborted.
const char* const k425 = "425 Can't build data connection: Connection timed out.";
const char* const kNoServer = "No FTP server specified";

// The connection settings the main FTP client is given at each log-on.
const char* const kFtpConfig[] = {"ReusePISSLSessionInDI=true", "ReuseSSLSessionInDI=true",
                                  "SSLEnabledProtocols=3072", "UseRemoteHostAddressForPassive=true"};

} // namespace

// Wires both clients' events to this session, so transfers, errors and status lines from either
// client reach the shared progress object and the run's log.
MainServer::MainServer(Run& r) : Subsystem(r), progress(r)
{
    // The FTP client's events go through handleftpevents, which is given this session's progress
    // object and the command-trail handler that watches for the 425 line.
    handleftpevents(
        run, ftpclient, [this]() -> TransferProgress& { return progress; },
        [this](const std::string& line) { ftpclientPITrail(line); });
    auto log = [this](const std::string& m) { run.Log(m); };
    // Lets the SFTP client keep the run's event loop turning while a call is in progress.
    SFTPclient.events.pump = [this] { return run.loop.pump(); };
    // The run's loop watches the SSH socket while a call waits on it.
    SFTPclient.events.waitSocket = [this](int fd, short events, int maxWaitMs) {
        return run.loop.pumpWaiting(fd, events, maxWaitMs);
    };
    SFTPclient.events.onTransfer = [this](int64_t b, const std::string& r) { progress.SFTPclientTransfer(b, r); };
    SFTPclient.events.onSessionBytes = [this](int64_t b) { progress.sessionBytes(b); };
    // The SFTP error code is dropped; the description takes the same log, count and record path as
    // an FTP error.
    SFTPclient.events.onError = [this](int, const std::string& d) { progress.sftpclientError(d); };
    SFTPclient.events.onConnected = log;
    SFTPclient.events.onConnectionStatus = log;
    SFTPclient.events.onSSHStatus = [this](const std::string& m) { sftpclientSSHStatus(m); };
}

// Reads the connection mode from the settings. A key log-on needs the "option file" flag, a
// non-empty key file name and that file on disk; otherwise the password stays in use. TLS example:
// "use FTPS" off gives None whatever the explicit flag says; on with "use FTPS explicit" gives
// Explicit; on without it gives Automatic.
MainServer::Mode MainServer::modesetting(Settings& settings)
{
    Mode m;
    m.sftp = settings.flag("use sftp", keys::kOption);
    // A key file that is not there leaves the password log-on.
    if (m.sftp && settings.flag("use sftp", "option file")) {
        const std::string keyFile = settings.setting("use sftp", "option file name");
        if (!keyFile.empty() && fileExists(keyFile)) {
            m.useKey = true;
            m.keyFile = keyFile;
            m.keyPassphrase = settings.setting("use sftp", "option file name pass");
        }
    }
    if (!settings.flag(keys::kConnections, "use FTPS"))
        m.tls = FtpTls::None;
    else if (settings.flag(keys::kConnections, "use FTPS explicit"))
        m.tls = FtpTls::Explicit;
    else
        m.tls = FtpTls::Automatic;
    return m;
}

// With an empty FTPHost it returns at once, so the address, user, password and directory keep
// their defaults.
FtpServerSetting MainServer::logonsetting(Settings& settings)
{
    FtpServerSetting s;
    s.name = settings.setting(keys::kConnections, "FTPHost");
    if (s.name.empty())
        return s;
    s.address = {s.name, ftpportsetting(settings)};
    s.user = settings.setting(keys::kConnections, "FTPUsername");
    s.password = settings.setting(keys::kConnections, "FTPPassword");
    s.dir = settings.setting(keys::kConnections, "RemoteDir");
    return s;
}

// Reads the run's settings into this session; configureclients copies them onto the clients
// afterwards, so it must come after this.
void MainServer::startup()
{
    // Opening the copy folder also removes the folders left by runs that were killed.
    copies.open(run.st.location + kCopyFolder);
    manifest.open(
        run.st.location + kManifestFile, run.flag(keys::kConnections, "skip unchanged"),
        [this](const std::string& line) { run.Log(line); }, [this] { return run.loop.pump(); });
    sendheartbeat = run.flag("DDE send", "send heartbeat");
    changewebcamdirthistime = run.flag(keys::kWebOtherRemoteDir, keys::kDoThisUpload);
    watchcwd = run.flag(keys::kConnections, "check CWD");
    checkfornewremotedir = run.flag(keys::kNewFtpSetup, "use different remote");
    usingoverride = run.flag(keys::kNewFtpSetup, "do it");
    const Mode mode = modesetting(run.settings);
    usesftp = mode.sftp;
    sftpUseKey = mode.useKey;
    sftpKeyFile = mode.keyFile;
    sftpKeyPassphrase = mode.keyPassphrase;
    renameit = run.flag(keys::kConnections, "use rename");
    // Keeps the session count in range: 0 becomes 1, 12 becomes 8, and an unset value gives 1.
    ftpsessions = std::clamp<int32_t>(run.number(keys::kConnections, "FTP parallel connections", 1), 1, 8);
    ftpclientPassive = run.flag(keys::kConnections, "use passive");
    ftpclientSSLStartMode = mode.tls;
}

void MainServer::configureclients()
{
    ftpclient.Passive = ftpclientPassive;
    ftpclient.SSLStartMode = ftpclientSSLStartMode;
    // A single timeout from the run state serves both clients.
    ftpclient.TimeoutSeconds = SFTPclient.TimeoutSeconds = run.st.ftptimeout;
    ftpclient.Binary = true;
    ftpclient.ParallelSessions = ftpsessions;
    // Certificates that do not verify are pinned in the program folder.
    ftpclient.trust = Trust(run.st.location);
    SFTPclient.usePublicKey = sftpUseKey;
    SFTPclient.SSHCertStore = sftpKeyFile;
    SFTPclient.SSHCertStorePassword = sftpKeyPassphrase;
    // SSH host keys are recorded on first use, and checked after, beside the certificate pins.
    SFTPclient.knownHostsFile = ftpclient.trust.knownHostsFile();
}

// The SFTP client when SFTP is on, otherwise the FTP client; each log-on, upload and log-off goes
// through this choice.
RemoteClient& MainServer::mainclient()
{
    if (usesftp)
        return SFTPclient;
    return ftpclient;
}

// Goes back to the web directory recorded at log-on; the result of tryclient is not checked here.
void MainServer::returntowebdir(RemoteClient& client)
{
    tryclient([&] { client.goTo(webdirpath); });
}

// On failure the client's message is logged and kept in changefailure. The ClientError does not
// leave this method.
bool MainServer::tryChange(RemoteClient& client, const std::string& dir)
{
    try {
        client.changeDirectory(dir);
        return true;
    } catch (const ClientError& e) {
        run.Log(e.what());
        changefailure = "Change to remote Dir " + dir + " failed: " + e.what();
        return false;
    }
}

// Back to where the session stood before an item changed into its directory: the same as
// ".." after one step down, and right also after "a/b" or an absolute directory.
bool MainServer::tryReturn(RemoteClient& client, const RemotePath& before)
{
    return tryclient([&] { client.goTo(before); });
}

// Both clients are interrupted, whichever one is in use.
void MainServer::stop()
{
    ftpclient.Interrupt();
    SFTPclient.Interrupt();
}

// ---- log-on

void MainServer::logon()
{
    if (usesftp)
        logintomainsftpserver();
    else
        logintomainftpserver();
}

void MainServer::logintomainftpserver() { mainlogon(false); }

void MainServer::logintomainsftpserver() { mainlogon(true); }

// The order matters. First the line check, skipped with a cable modem. Then the host check, where
// an empty host leads to deferred downloads and an abort unless one is already under way. After
// that come the client setup, the log-on, the change into the web directory, and finally the
// agenda or an abort.
void MainServer::mainlogon(bool sftp)
{
    RunState& st = run.st;
    if (!st.cablemodemflag)
        run.subs.connection->logonconnectioncheck();
    const std::string host = run.setting(keys::kConnections, "FTPHost");
    run.Log(kCaption);
    run.Log("***Time/date***:" + run.timedate());
    run.Log(std::string(sftp ? "Logging onto SFTP server...." : "Logging onto FTP server....") + host);
    if (host.empty()) {
        run.Log(kNoServer);
        run.record.error(kNoServer);
        run.deferreddownloads();
        if (!st.doingabortnow2)
            run.abortprogram();
        return;
    }
    const FtpServerSetting server = logonsetting(run.settings);
    if (sftp)
        setupsftplogon(server);
    else
        setupftplogon(server);
    remotedir = server.dir;
    remotediruniversal = remotedir;
    RemoteClient& client = mainclient();
    const bool loggedOn = trylogon(client);
    // Taken even after a failed log-on; a successful change into RemoteDir replaces it.
    webdirpath = client.remotePath();
    changeintowebdir(client);
    if (loggedOn)
        run.whatnextftp();
    else if (!st.doingabortnow2)
        run.abortprogram();
}

// Each attempt, failed or not, is recorded as a "logon" request. A failure is also counted and
// written to the FTP log when that log exists, followed by the client's advice line if it has one.
bool MainServer::trylogon(RemoteClient& client)
{
    try {
        client.Logon();
        run.record.request("logon", client.serverAddress());
        return true;
    } catch (const ClientError& e) {
        logclienterror(e);
        run.record.request("logon", client.serverAddress(), e.what());
        if (run.log.ftplogexists()) {
            run.log.incrementerrorcount();
            run.log.appendftplogerror("Error " + std::string(e.what()) + " with FTP log on");
            if (!e.advice.empty())
                run.log.appendftplog({e.advice});
        }
        return false;
    }
}

void MainServer::setupftplogon(const FtpServerSetting& server)
{
    // Each option goes through tryclient, so an option the client refuses does not stop the others
    // from being applied.
    for (const char* c : kFtpConfig)
        tryclient([&] { ftpclient.Config(c); });
    ftpclient.RemoteHost = server.address.host;
    // The port is also kept in this session's port field.
    ftpclient.RemotePort = port = server.address.port;
    ftpclient.User = server.user;
    ftpclient.Password = server.password;
}

void MainServer::setupsftplogon(const FtpServerSetting& server)
{
    SFTPclient.SSHHost = server.address.host;
    SFTPclient.SSHPort = port = server.address.port;
    SFTPclient.SSHUser = server.user;
    SFTPclient.SSHPassword = server.password;
}

// Into "RemoteDir", also after a failed log-on (the change's failure is logged then).
void MainServer::changeintowebdir(RemoteClient& client)
{
    // All three flags are cleared at each change. watchcwdfailed2 ends up true both when no
    // RemoteDir is set and when the change succeeds, and false only when the change fails.
    failedtochangedir = watchcwdfailed = watchcwdfailed2 = false;
    if (remotedir.empty()) {
        watchcwdfailed2 = true;
        return;
    }
    run.Log("Change to remote Dir " + remotedir);
    if (tryChange(client, remotedir)) {
        watchcwdfailed2 = true;
        webdirpath = client.remotePath();
    } else {
        watchcwdfailed2 = false;
        changefailed(failedtochangedir);
    }
}

// The marker is always set; watchcwdfailed is set as well only when "check CWD" is on.
void MainServer::changefailed(bool& marker)
{
    marker = true;
    if (watchcwd)
        watchcwdfailed = true;
}

void MainServer::logoffmainserver()
{
    // Logs off whichever client mainclient picks now; a failure is handled by tryclient.
    tryclient([this] { mainclient().Logoff(); });
}

// ---- status events

void MainServer::sftpclientSSHStatus(const std::string& message)
{
    run.Log(message);
    // Only an exact match aborts the run; any other status line is just logged.
    if (message == k425)
        run.abortprogram();
}

void MainServer::ftpclientPITrail(const std::string& message)
{
    run.Log(message);
    if (message == k425)
        run.abortprogram();
}

} // namespace skpush
