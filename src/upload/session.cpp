// The main server session: the clients' configuration at start, the log-on to the main FTP,
// FTPS or SFTP server and the change into the web directory, the no-server path, the log-off,
// the internet-sharing probe, and the clients' status events.
#include "frame/keys.h"
#include "frame/operations.h"
#include "frame/uploadform.h"
#include "platform/convert.h"

namespace skpush {

namespace {

const char* const k425 = "425 Can't build data connection: Connection timed out.";

// The connection settings the main FTP client is given at each log-on.
const char* const kFtpConfig[] = {"ReusePISSLSessionInDI=true", "ReuseSSLSessionInDI=true",
                                  "SSLEnabledProtocols=3072", "UseRemoteHostAddressForPassive=true"};

FtpTls tlsMode(SSLStartMode m)
{
    switch (m) {
    case SSLStartMode::Explicit:
        return FtpTls::Explicit;
    case SSLStartMode::Automatic:
        return FtpTls::Automatic;
    default:
        return FtpTls::None;
    }
}

} // namespace

void Tuploadform::bindclientevents()
{
    auto pump = [this] { return loop.pump(); };
    ftpclient.events.pump = pump;
    ftpclient.events.onTransfer = [this](int64_t b, const std::string&) { ftpclientTransfer(b); };
    ftpclient.events.onPITrail = [this](bool, const std::string& line) { ftpclientPITrail(line); };
    ftpclient.events.onError = [this](int, const std::string& d) { ftpclientError(d); };
    ftpclient.events.onSSLServerAuthentication = [this](const std::string& s, const std::string& i,
                                                        const std::string& status) {
        ftpclientSSLServerAuthentication(s, i, status);
    };
    ftpclient.events.onSSLStatus = [this](const std::string& m) { ftpclientSSLStatus(m); };
    ftpclient.events.onConnectionStatus = [this](const std::string& d) { ftpclientConnectionStatus(d); };

    SFTPclient.events.pump = pump;
    SFTPclient.events.onTransfer = [this](int64_t b, const std::string& r) { SFTPclientTransfer(b, r); };
    SFTPclient.events.onError = [this](int, const std::string& d) { sftpclientError(d); };
    SFTPclient.events.onConnected = [this](const std::string& d) { SFTPclientConnected(d); };
    SFTPclient.events.onConnectionStatus = [this](const std::string& d) { sftpclientConnectionStatus(d); };
    SFTPclient.events.onSSHStatus = [this](const std::string& m) { sftpclientSSHStatus(m); };

    // The sharing probe only brings the line up; the loop runs while it waits.
    shareftp.events.pump = pump;
}

void Tuploadform::configureclients()
{
    ftpclient.Passive = shareftp.Passive = st.ftpclientPassive;
    ftpclient.SSLStartMode = tlsMode(st.ftpclientSSLStartMode);
    ftpclient.TimeoutSeconds = shareftp.TimeoutSeconds = SFTPclient.TimeoutSeconds = st.ftpclientTimeout;
    ftpclient.Binary = true;
    SFTPclient.usePublicKey = st.sftpKeyLogon.use;
    SFTPclient.SSHCertStore = st.sftpKeyLogon.certStore;
    SFTPclient.SSHCertStorePassword = st.sftpKeyLogon.certStorePassword;
}

RemoteClient& Tuploadform::mainclient()
{
    if (st.usesftp)
        return SFTPclient;
    return ftpclient;
}

void Tuploadform::returntowebdir(RemoteClient& client)
{
    try {
        client.goTo(webdirpath);
    } catch (const ClientError& e) {
        Log(e.what());
    }
}

// ---- log-on

namespace {

void mainlogon(Tuploadform& f, bool sftp)
{
    RunState& st = f.st;
    if (!st.cablemodemflag)
        st.ISP = f.setting(keys::kConnections, "ISP");
    const std::string host = f.setting(keys::kConnections, "FTPHost");
    f.Log(kCaption);
    f.Log("***Time/date***:" + f.timedate());
    f.Log(std::string(sftp ? "Logging onto SFTP server...." : "Logging onto FTP server....") + host);
    if (host.empty()) {
        f.Log("No FTP server specified");
        f.deferreddownloads();
        if (!st.doingabortnow2)
            f.abortprogram();
        return;
    }
    RemoteClient& client = f.mainclient();
    if (sftp) {
        f.SFTPclient.SSHHost = host;
    } else {
        for (const char* c : kFtpConfig) {
            try {
                f.ftpclient.Config(c);
            } catch (const ClientError& e) {
                f.Log(e.what());
            }
        }
        f.ftpclient.RemoteHost = host;
    }
    // A port that is not a number goes to the error handler.
    const int32_t port = f.number(keys::kConnections, "FTP Port", 21);
    if (port < 0 || port > 65535)
        throw ConvertError("'" + std::to_string(port) + "' is not a valid port number");
    st.port = static_cast<uint16_t>(port);
    if (sftp) {
        f.SFTPclient.SSHPort = st.port;
        f.SFTPclient.SSHUser = f.setting(keys::kConnections, "FTPUsername");
        f.SFTPclient.SSHPassword = f.setting(keys::kConnections, "FTPPassword");
    } else {
        f.ftpclient.RemotePort = st.port;
        f.ftpclient.User = f.setting(keys::kConnections, "FTPUsername");
        f.ftpclient.Password = f.setting(keys::kConnections, "FTPPassword");
    }
    st.remotedir = f.setting(keys::kConnections, "RemoteDir");
    st.remotediruniversal = st.remotedir;
    bool loggedOn = true;
    try {
        client.Logon();
    } catch (const ClientError& e) {
        f.Log(e.what());
        loggedOn = false;
    }
    f.webdirpath = client.remotePath();
    st.failedtochangedir = st.watchcwdfailed = st.watchcwdfailed2 = false;
    if (st.remotedir.empty())
        st.watchcwdfailed2 = true;
    if (!st.remotedir.empty()) {
        f.Log("Change to remote Dir " + st.remotedir);
        try {
            client.changeDirectory(st.remotedir);
            st.watchcwdfailed2 = true;
            f.webdirpath = client.remotePath();
        } catch (const ClientError& e) {
            f.Log(e.what());
            st.failedtochangedir = true;
            st.watchcwdfailed2 = false;
            if (st.watchcwd)
                st.watchcwdfailed = true;
        }
    }
    if (loggedOn)
        f.whatnextftp();
    else if (!st.doingabortnow2)
        f.abortprogram();
}

} // namespace

void Operations::logintomainftpserver() { mainlogon(f, false); }

void Operations::logintomainsftpserver() { mainlogon(f, true); }

void Operations::logoffmainserver()
{
    try {
        f.mainclient().Logoff();
    } catch (const ClientError& e) {
        f.Log(e.what());
    }
}

// A log-on whose only purpose is to bring a shared line up.
void Operations::shareftplogon(const std::string& host)
{
    f.shareftp.RemoteHost = host;
    f.shareftp.RemotePort = 21;
    f.shareftp.User = "anonymous";
    f.shareftp.Password = "anonymous@";
    try {
        f.shareftp.Logon();
        f.shareftp.Logoff();
    } catch (const ClientError& e) {
        f.Log(e.what());
    }
}

void Operations::interruptclient(const std::string& name)
{
    if (name == "ftpclient")
        f.ftpclient.Interrupt();
    else if (name == "SFTPclient")
        f.SFTPclient.Interrupt();
}

// ---- status events

void Tuploadform::ftpclientSSLServerAuthentication(const std::string& subject, const std::string& issuer,
                                                   const std::string& status)
{
    // Every certificate is accepted, whatever its status.
    Log(subject + " " + issuer + " " + status);
}

void Tuploadform::ftpclientSSLStatus(const std::string& message) { Log(message); }
void Tuploadform::ftpclientConnectionStatus(const std::string& description) { Log(description); }
void Tuploadform::SFTPclientConnected(const std::string& description) { Log(description); }
void Tuploadform::sftpclientConnectionStatus(const std::string& description) { Log(description); }

void Tuploadform::sftpclientSSHStatus(const std::string& message)
{
    Log(message);
    if (message == k425)
        abortprogram();
}

void Tuploadform::ftpclientPITrail(const std::string& message)
{
    Log(message);
    if (message == k425)
        abortprogram();
}

} // namespace skpush
