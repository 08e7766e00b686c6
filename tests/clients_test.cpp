// The FTP, FTPS and SFTP clients against real servers on loopback: log-on in every mode,
// folders, uploads and renames checked on the server's disk, and the faults a real server
// shows (refusals, a dropped connection, a stall, a wrong password).
#include "platform/ftpclient.h"
#include "platform/remotepath.h"
#include "platform/sftpclient.h"
#include "servers.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

namespace skpush::test {
namespace {

namespace fs = std::filesystem;

// A server's disk with a web folder, and a local file to send.
struct Site {
    TempDir local, remote;
    std::string file = local.file("page.htm");
    Site()
    {
        fs::create_directories(remote.path + "www/graphs");
        writeBytes(file, std::string(70000, 'x') + "end");
    }
    std::string on(const std::string& rel) const { return readBytes(remote.path + rel); }
    bool has(const std::string& rel) const { return fs::exists(remote.path + rel); }
};

TestServer ftpServer(const Site& s, std::vector<std::string> extra = {})
{
    std::vector<std::string> args{"--root", s.remote.path, "--user", "station", "--password", "secret"};
    args.insert(args.end(), extra.begin(), extra.end());
    return TestServer::ftp(args);
}

void logOn(FtpClient& c, const TestServer& server, const std::string& password = "secret")
{
    c.RemoteHost = "127.0.0.1";
    c.RemotePort = static_cast<uint16_t>(server.port());
    c.User = "station";
    c.Password = password;
    c.Passive = true;
    c.Logon();
}

std::vector<std::string> filesUnderFolder(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    return out;
}

// The SFTP client set up for a test server's user; the log-on is the caller's.
void address(SftpClient& c, const TestServer& server, const std::string& password = "secret")
{
    c.SSHHost = "127.0.0.1";
    c.SSHPort = static_cast<uint16_t>(server.port());
    c.SSHUser = "station";
    c.SSHPassword = password;
}

// A client of either kind, logged on to a test server of its own on the site's disk.
struct LoggedOn {
    TestServer server;
    FtpClient ftp;
    SftpClient sftpClient;
    RemoteClient& client;
    LoggedOn(const Site& site, bool sftp, const std::vector<std::string>& ftpExtra = {})
        : server(sftp ? TestServer::sshd({"--root", site.remote.path, "--user", "station", "--password", "secret"})
                      : ftpServer(site, ftpExtra)),
          client(sftp ? static_cast<RemoteClient&>(sftpClient) : ftp)
    {
        if (sftp) {
            address(sftpClient, server);
            sftpClient.Logon();
        } else {
            logOn(ftp, server);
        }
    }
};

// The message of an upload that must fail with the client's own error.
template <typename Error>
std::string uploadFailure(RemoteClient& client, const std::string& local, const std::string& remote)
{
    try {
        client.Upload(local, remote);
    } catch (const Error& e) {
        return e.what();
    }
    ADD_FAILURE() << "the upload of " << remote << " succeeded";
    return {};
}

TEST(RemotePath, Changes)
{
    struct Case {
        const char* start;
        const char* change;
        const char* result;
    };
    const Case cases[] = {
        {"", "www", "www"},           {"www", "graphs", "www/graphs"}, {"www/graphs", "..", "www"},
        {"www", "..", ""},            {"", "..", ".."},                {"", "../up/x", "../up/x"},
        {"www", "/abs/dir", "/abs/dir"}, {"/abs", "..", "/"},          {"/", "..", "/"},
        {"www", "", "www"},           {"www", "./a//b/", "www/a/b"},   {"/abs", "x/../y", "/abs/y"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RemotePath().changedTo(c.start).changedTo(c.change).text(), c.result) << c.start << " + " << c.change;
}

// Every way of reaching an FTP server: passive and active data connections, plain, explicit
// TLS, and the automatic mode, which speaks TLS from the first byte on a port other than 21.
// A self-signed certificate is pinned on first use; an FTPS session never sends its files in
// clear, so where this libcurl cannot protect active data connections it takes passive ones.
TEST(FtpClient, UploadsRenamesAndDownloadsInEveryMode)
{
    const bool activeInClear = curl_version_info(CURLVERSION_NOW)->version_num < 0x080000;
    struct Case {
        const char* tls;
        FtpTls mode;
        bool passive;
    };
    const Case cases[] = {{"none", FtpTls::None, true},          {"none", FtpTls::None, false},
                          {"explicit", FtpTls::Explicit, true},  {"explicit", FtpTls::Explicit, false},
                          {"implicit", FtpTls::Automatic, true}, {"implicit", FtpTls::Automatic, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tls) + (c.passive ? " passive" : " active"));
        Site site;
        TestServer server = ftpServer(site, {"--tls", c.tls});
        FtpClient client;
        client.SSLStartMode = c.mode;
        client.trust = Trust(site.local.path);
        std::vector<std::string> certificates, status;
        client.events.onSSLStatus = [&](const std::string& line) { status.push_back(line); };
        bool activeData = false;
        client.events.onPITrail = [&](bool out, const std::string& line) {
            activeData = activeData || (out && (line.rfind("EPRT ", 0) == 0 || line.rfind("PORT ", 0) == 0));
        };
        client.events.onSSLServerAuthentication = [&](const std::string& subject, const std::string& issuer,
                                                      const std::string& status) {
            certificates.push_back(subject + " | " + issuer + " | " + status);
        };
        client.RemoteHost = "127.0.0.1";
        client.RemotePort = static_cast<uint16_t>(server.port());
        client.User = "station";
        client.Password = "secret";
        client.Passive = c.passive;
        client.Logon();
        // What the check found is reported.
        const auto said = [&](const std::string& prefix) {
            return std::count_if(status.begin(), status.end(),
                                 [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        };
        if (c.mode == FtpTls::None) {
            EXPECT_TRUE(certificates.empty());
            EXPECT_FALSE(fs::exists(site.local.file(Trust::kPinFileName)));
        } else {
            EXPECT_EQ(certificates, std::vector<std::string>{"CN = 127.0.0.1 | CN = 127.0.0.1 | self-signed certificate"});
            EXPECT_EQ(said("Certificate of 127.0.0.1 port " + std::to_string(server.port()) +
                           " cannot be verified (self-signed certificate); pinned on first use: SHA-256 " +
                           client.certificate().fingerprint()),
                      1);
        }
        const bool fallback = c.mode != FtpTls::None && !c.passive && activeInClear;
        EXPECT_EQ(said("FTPS: active data connections would not be encrypted"), fallback ? 1 : 0);
        client.changeDirectory("www");
        client.Upload(site.file, "page.htmtemp");
        client.RenameFile("page.htmtemp", "page.htm");
        EXPECT_EQ(site.on("www/page.htm"), readBytes(site.file));
        EXPECT_FALSE(site.has("www/page.htmtemp"));
        client.Download("page.htm", site.local.file("back.htm"));
        EXPECT_EQ(readBytes(site.local.file("back.htm")), readBytes(site.file));
        EXPECT_EQ(activeData, !c.passive && !fallback);
        client.Logoff();
    }
}

TEST(FtpClient, FoldersRelativeAbsoluteAndUp)
{
    Site site;
    TestServer server = ftpServer(site);
    FtpClient client;
    logOn(client, server);
    client.changeDirectory("www/graphs");
    client.Upload(site.file, "a.gif");
    EXPECT_TRUE(site.has("www/graphs/a.gif"));
    // A refused change leaves the client where it was.
    EXPECT_THROW(client.changeDirectory("missing"), FtpError);
    EXPECT_EQ(client.remotePath().text(), "www/graphs");
    client.Upload(site.file, "b.gif");
    EXPECT_TRUE(site.has("www/graphs/b.gif"));
    client.changeDirectory("..");
    client.Upload(site.file, "c.gif");
    EXPECT_TRUE(site.has("www/c.gif"));
    client.changeDirectory("/www/graphs");
    client.Upload(site.file, "d.gif");
    EXPECT_TRUE(site.has("www/graphs/d.gif"));
    client.changeDirectory("/");
    client.Upload(site.file, "e.gif");
    EXPECT_TRUE(site.has("e.gif"));
    client.MakeDirectory("wap");
    EXPECT_TRUE(fs::is_directory(site.remote.path + "wap"));
    client.DeleteFile("e.gif");
    EXPECT_FALSE(site.has("e.gif"));
    EXPECT_THROW(client.DeleteFile("e.gif"), FtpError);
}

// Some servers refuse to rename onto an existing name; the rename replaces it all the same,
// and a refusal for another reason is still reported.
TEST(FtpClient, RenameReplacesAnExistingFile)
{
    Site site;
    TestServer server = ftpServer(site, {"--no-rename-overwrite"});
    writeBytes(site.remote.path + "www/page.htm", "old");
    FtpClient client;
    logOn(client, server);
    client.changeDirectory("www");
    client.Upload(site.file, "page.htmtemp");
    client.RenameFile("page.htmtemp", "page.htm");
    EXPECT_EQ(site.on("www/page.htm"), readBytes(site.file));
    EXPECT_FALSE(site.has("www/page.htmtemp"));
    EXPECT_THROW(client.RenameFile("nothing-here", "x.htm"), FtpError);
    // A refusal for another reason never costs the file already there.
    writeBytes(site.remote.path + "www/live.htm", "live");
    EXPECT_THROW(client.RenameFile("missing.htmtemp", "live.htm"), FtpError);
    EXPECT_EQ(site.on("www/live.htm"), "live");
}

// On several sessions the announced uploads go up early; a file that holds other bytes at its
// call than when its upload started (the host wrote it again) goes again, so that the server
// ends with what the call sent.
TEST(FtpClient, ParallelSessionsSendWhatTheCallHolds)
{
    Site site;
    fs::remove(site.remote.path + "www/graphs");
    TestServer server = ftpServer(site);
    FtpClient client;
    client.ParallelSessions = 4;
    std::vector<std::string> status;
    client.events.onConnectionStatus = [&](const std::string& l) { status.push_back(l); };
    logOn(client, server);
    client.changeDirectory("www");
    std::vector<PlannedUpload> plan;
    for (char c = 'a'; c <= 'f'; ++c) {
        const std::string name = std::string(1, c) + ".htm";
        writeBytes(site.local.file(name), std::string(3000, c));
        plan.push_back({site.local.file(name), name + "temp", name});
    }
    const std::string rewritten = site.local.file("c-now");
    writeBytes(rewritten, "written again by the host");
    for (size_t i = 0; i < plan.size(); ++i) {
        client.expectUploads({plan.begin() + static_cast<long>(i), plan.end()});
        client.Upload(i == 2 ? rewritten : plan[i].localFile, plan[i].remoteFile);
        client.RenameFile(plan[i].remoteFile, plan[i].finalName);
    }
    client.expectUploads({});
    client.Logoff();
    for (const auto& p : plan)
        EXPECT_EQ(site.on("www/" + p.finalName), readBytes(p.finalName == "c.htm" ? rewritten : p.localFile));
    EXPECT_EQ(filesUnderFolder(site.remote.path + "www").size(), plan.size());
    EXPECT_EQ(std::count(status.begin(), status.end(), "c.htm changed after its upload started; it goes again"), 1);
    EXPECT_TRUE(std::any_of(status.begin(), status.end(),
                            [](const std::string& l) { return l.rfind("Logged on to 127.0.0.1, FTP session", 0) == 0; }));
}

TEST(FtpClient, WrongPasswordAndRefusedFile)
{
    Site site;
    TestServer server = ftpServer(site, {"--refuse", "refused.gif"});
    FtpClient client;
    EXPECT_THROW(logOn(client, server, "wrong"), FtpError);
    EXPECT_FALSE(client.Connected());
    EXPECT_THROW(client.Upload(site.file, "x.htm"), FtpError);

    logOn(client, server);
    std::vector<std::string> errors;
    client.events.onError = [&](int, const std::string& d) { errors.push_back(d); };
    EXPECT_EQ(uploadFailure<FtpError>(client, site.file, "refused.gif").substr(0, 3), "550");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].substr(0, 3), "550");
    // The session goes on.
    client.Upload(site.file, "fine.gif");
    EXPECT_TRUE(site.has("fine.gif"));
}

// The server drops the control connection in the middle of a list: the next call logs on
// again once and goes back into the folder; when that fails, calls fail at once.
TEST(FtpClient, LostConnectionLogsOnAgainIntoTheSameFolder)
{
    Site site;
    TestServer server = ftpServer(site, {"--drop-on", "drop.gif"});
    FtpClient client;
    std::vector<std::string> status;
    client.events.onConnectionStatus = [&](const std::string& s) { status.push_back(s); };
    logOn(client, server);
    client.changeDirectory("www");
    EXPECT_THROW(client.Upload(site.file, "drop.gif"), FtpError);
    status.clear();
    client.Upload(site.file, "after.gif");
    EXPECT_TRUE(site.has("www/after.gif"));
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.front(), "Connection to 127.0.0.1 was lost, logging on again");
    EXPECT_EQ(status.back(), "Logged on again to 127.0.0.1, back in www");

    EXPECT_THROW(client.Upload(site.file, "drop.gif"), FtpError);
    server.stop();
    const std::string again = uploadFailure<FtpError>(client, site.file, "x.gif");
    EXPECT_EQ(again.rfind("Could not log on again: ", 0), 0u) << again;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(uploadFailure<FtpError>(client, site.file, "y.gif"),
              "Not logged on: the connection to the server was lost");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(FtpClient, StalledServerTimesOutAndTheSessionRecovers)
{
    Site site;
    TestServer server = ftpServer(site, {"--stall-on", "stall.gif"});
    FtpClient client;
    client.TimeoutSeconds = 2;
    logOn(client, server);
    EXPECT_THROW(client.Upload(site.file, "stall.gif"), FtpError);
    client.Upload(site.file, "next.gif");
    EXPECT_TRUE(site.has("next.gif"));
}

TEST(FtpClient, ProgressEventsAndTheLoopPump)
{
    Site site;
    TestServer server = ftpServer(site);
    FtpClient client;
    std::vector<int64_t> progress;
    int pumps = 0;
    client.events.onTransfer = [&](int64_t b, const std::string& name) {
        progress.push_back(b);
        EXPECT_EQ(name, "p.htm");
    };
    client.events.pump = [&] { return ++pumps > 0; };
    std::vector<std::string> trail;
    client.events.onPITrail = [&](bool, const std::string& line) { trail.push_back(line); };
    logOn(client, server);
    client.Upload(site.file, "p.htm");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 70003);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(pumps, 0);
    EXPECT_NE(std::find(trail.begin(), trail.end(), "STOR p.htm"), trail.end());

    // A pump that says the run is closing stops the call.
    client.events.pump = [] { return false; };
    EXPECT_THROW(client.Upload(site.file, "q.htm"), FtpError);
}

TEST(FtpClient, UnknownConfigurationIsRefused)
{
    FtpClient client;
    for (const char* known : {"ReusePISSLSessionInDI=true", "ReuseSSLSessionInDI=true", "SSLEnabledProtocols=3072",
                              "UseRemoteHostAddressForPassive=true"})
        EXPECT_NO_THROW(client.Config(known));
    EXPECT_THROW(client.Config("NoSuchSetting=1"), FtpError);
    // TLS versions: 1.2 and 1.3 or one of them; older ones, or no number, are refused.
    for (const char* good : {"SSLEnabledProtocols=12288", "SSLEnabledProtocols=15360", "SSLEnabledProtocols=4095"})
        EXPECT_NO_THROW(client.Config(good)) << good;
    for (const char* bad : {"SSLEnabledProtocols=192", "SSLEnabledProtocols=0", "SSLEnabledProtocols=",
                            "SSLEnabledProtocols=-3072", "SSLEnabledProtocols=3072x", "SSLEnabledProtocols=99999999999"})
        EXPECT_THROW(client.Config(bad), FtpError) << bad;
}

// Names with blanks, quotes and URL characters, in a folder with a blank, both ways.
TEST(RemoteClients, NamesWithSpecialCharacters)
{
    const std::vector<std::string> names = {"my file.gif", "a%20b.gif", "h#1.gif", "p+q.gif", "semi;c.gif",
                                            "q\"x.gif", "ü-umlaut.htm"};
    for (bool sftp : {false, true}) {
        SCOPED_TRACE(sftp ? "SFTP" : "FTP");
        Site site;
        fs::create_directories(site.remote.path + "www/my dir");
        LoggedOn session(site, sftp);
        RemoteClient& client = session.client;
        client.changeDirectory("www/my dir");
        for (const auto& name : names) {
            client.Upload(site.file, name + "temp");
            client.RenameFile(name + "temp", name);
            EXPECT_EQ(site.on("www/my dir/" + name), readBytes(site.file)) << name;
        }
        EXPECT_EQ(filesUnderFolder(site.remote.path + "www/my dir").size(), names.size());
    }
}

// ---- SFTP, against OpenSSH's sshd

// An sshd for the site with the password "secret" (and more arguments), and a client for
// it that keeps its known hosts in `known`.
TestServer sshdServer(const Site& s, std::vector<std::string> extra = {})
{
    std::vector<std::string> args{"--root", s.remote.path, "--user", "station"};
    args.insert(args.end(), extra.begin(), extra.end());
    return TestServer::sshd(args);
}

// Every kind of key file OpenSSH writes logs on: RSA (signed with SHA-2, which current
// servers demand), ECDSA and Ed25519, in OpenSSH's, PEM and PKCS#8 formats, with and
// without a pass phrase. A wrong pass phrase is refused with a clear message.
TEST(SftpClient, LogOnWithEveryKindOfKeyFile)
{
    TempDir keys;
    struct Case {
        const char* type;
        const char* format;
        const char* passphrase;
    };
    const Case cases[] = {{"rsa", "", ""},           {"rsa", "", "pass phrase"},   {"rsa", "PEM", ""},
                          {"rsa", "PEM", "pass phrase"}, {"rsa", "PKCS8", "pass phrase"}, {"ecdsa", "", ""},
                          {"ecdsa", "", "pass phrase"}, {"ecdsa", "PEM", "pass phrase"}, {"ecdsa", "PKCS8", ""},
                          {"ed25519", "", ""},       {"ed25519", "", "pass phrase"}};
    std::vector<KeyPair> pairs;
    std::vector<std::string> args;
    for (const Case& c : cases) {
        pairs.push_back(makeKeyPair(keys.path, "k" + std::to_string(pairs.size()), c.type, c.format, c.passphrase));
        args.insert(args.end(), {"--authorized-key", pairs.back().publicKey});
    }
    Site site;
    TestServer server = sshdServer(site, args);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.type) + " " + (*c.format ? c.format : "OpenSSH") + (*c.passphrase ? " locked" : ""));
        SftpClient client;
        address(client, server, "");
        client.usePublicKey = true;
        client.SSHCertStore = pairs[i].privateKey;
        client.SSHCertStorePassword = c.passphrase;
        std::vector<std::string> status;
        client.events.onSSHStatus = [&](const std::string& s) { status.push_back(s); };
        ASSERT_NO_THROW(client.Logon());
        EXPECT_NE(std::find(status.begin(), status.end(), "Authentication complete"), status.end());
        const std::string name = "k" + std::to_string(i) + ".htm";
        client.Upload(site.file, name);
        EXPECT_EQ(site.on(name), readBytes(site.file));
        client.Logoff();
    }
    SftpClient wrong;
    address(wrong, server, "");
    wrong.usePublicKey = true;
    wrong.SSHCertStore = pairs[1].privateKey;
    wrong.SSHCertStorePassword = "not the phrase";
    try {
        wrong.Logon();
        ADD_FAILURE() << "logged on with a wrong pass phrase";
    } catch (const SftpError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot use the key file " + pairs[1].privateKey +
                                             ": it cannot be read, it is not a private key, or the pass phrase is wrong");
    }
}

// Passwords: by the password method, and by keyboard-interactive on a server that takes
// passwords only that way (as PAM set-ups often do). A wrong password is refused, and
// neither password reaches any event.
TEST(SftpClient, PasswordAndKeyboardInteractive)
{
    for (bool kbdOnly : {false, true}) {
        SCOPED_TRACE(kbdOnly ? "keyboard-interactive only" : "password");
        Site site;
        std::vector<std::string> extra{"--password", "secret"};
        if (kbdOnly)
            extra.push_back("--kbd-only");
        TestServer server = sshdServer(site, extra);
        std::string everything;
        auto record = [&](const std::string& s) { everything += s + "\n"; };
        SftpClient client;
        client.events.onSSHStatus = record;
        client.events.onConnectionStatus = record;
        client.events.onConnected = record;
        address(client, server, "wrong");
        EXPECT_THROW(client.Logon(), SftpError);
        EXPECT_FALSE(client.Connected());
        address(client, server, "secret");
        client.Logon();
        EXPECT_NE(everything.find(kbdOnly ? "methods available: keyboard-interactive\n"
                                          : "methods available: password,keyboard-interactive\n"),
                  std::string::npos)
            << everything;
        client.Upload(site.file, "p.htm");
        EXPECT_TRUE(site.has("p.htm"));
        EXPECT_EQ(everything.find("secret"), std::string::npos);
        EXPECT_EQ(everything.find("wrong"), std::string::npos);
    }
}

// The host key: recorded on first use (its fingerprint in the status lines, as ssh-keygen
// prints it), accepted while it stays, and a changed key refuses the log-on before the
// user name or password is sent.
TEST(SftpClient, HostKeyRecordedThenAChangedKeyIsRefused)
{
    TempDir keys;
    const KeyPair first = makeKeyPair(keys.path, "host1", "ed25519", "");
    const KeyPair second = makeKeyPair(keys.path, "host2", "ecdsa", "");
    auto fingerprint = [](const KeyPair& k) {
        auto [code, out] = detail::runProgram({"/usr/bin/ssh-keygen", "-l", "-f", k.publicKey});
        std::istringstream in(out);
        std::string bits, fp;
        in >> bits >> fp;
        return fp;
    };
    Site site;
    const std::string known = site.local.file("known_hosts");
    TestServer server = sshdServer(site, {"--password", "secret", "--host-key", first.privateKey});
    SftpClient client;
    client.knownHostsFile = known;
    std::vector<std::string> status;
    client.events.onSSHStatus = [&](const std::string& s) { status.push_back(s); };
    address(client, server);
    client.Logon();
    EXPECT_NE(std::find(status.begin(), status.end(), "SSH SHA256 public key: " + fingerprint(first)), status.end());
    const std::string where = "127.0.0.1 port " + std::to_string(server.port());
    EXPECT_NE(std::find(status.begin(), status.end(),
                        "Host key of " + where + " seen for the first time: ssh-ed25519 " + fingerprint(first) +
                            ", recorded in " + known),
              status.end());
    client.Logoff();
    status.clear();
    client.Logon();
    EXPECT_NE(std::find(status.begin(), status.end(), "Host key of " + where + " is the one on record in " + known),
              status.end());
    client.Logoff();

    // The same address, another key.
    const std::string log = site.local.file("sshd.log");
    TestServer other = sshdServer(site, {"--password", "secret", "--host-key", second.privateKey, "--log", log});
    std::string text = readBytes(known);
    const std::string oldName = "[127.0.0.1]:" + std::to_string(server.port());
    text.replace(text.find(oldName), oldName.size(), "[127.0.0.1]:" + std::to_string(other.port()));
    writeBytes(known, text);
    address(client, other);
    try {
        client.Logon();
        ADD_FAILURE() << "logged on to a server with a changed key";
    } catch (const SftpError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("refused"), std::string::npos) << msg;
        EXPECT_NE(msg.find("ecdsa-sha2-nistp256 " + fingerprint(second)), std::string::npos) << msg;
        EXPECT_NE(msg.find("ssh-ed25519 " + fingerprint(first)), std::string::npos) << msg;
        EXPECT_NE(e.advice.find("ssh-keygen -R \"[127.0.0.1]:" + std::to_string(other.port()) + "\" -f " + known),
                  std::string::npos)
            << e.advice;
    }
    EXPECT_FALSE(client.Connected());
    other.stop();
    const std::string sshdLog = readBytes(log);
    EXPECT_NE(sshdLog.find("Connection closed by 127.0.0.1"), std::string::npos) << sshdLog;
    EXPECT_EQ(sshdLog.find("station"), std::string::npos) << sshdLog;
}

// In "www": a file renamed onto the name of an earlier one replaces it, and a rename refused
// because the old name is missing never costs the file there.
void renameOntoAnExistingName(SftpClient& client, const Site& site)
{
    writeBytes(site.remote.path + "www/page.htm", "old");
    client.Upload(site.file, "page.htmtemp");
    client.RenameFile("page.htmtemp", "page.htm");
    EXPECT_EQ(site.on("www/page.htm"), readBytes(site.file));
    EXPECT_FALSE(site.has("www/page.htmtemp"));
    writeBytes(site.remote.path + "www/live.htm", "live");
    EXPECT_THROW(client.RenameFile("missing.htmtemp", "live.htm"), SftpError);
    EXPECT_EQ(site.on("www/live.htm"), "live");
}

// Folders, uploads, renames onto existing names (atomic on OpenSSH), deletes and folders
// made, with the refusals a real server gives; names that hold control characters are
// refused before anything is sent.
TEST(SftpClient, FoldersRenamesAndRefusals)
{
    Site site;
    TestServer server = sshdServer(site, {"--password", "secret"});
    SftpClient client;
    address(client, server);
    client.Logon();
    EXPECT_TRUE(client.serverRenamesOverExisting());
    client.changeDirectory("www");
    renameOntoAnExistingName(client, site);
    // One look at a folder decides: missing, or not a folder.
    EXPECT_THROW(client.changeDirectory("missing"), SftpError);
    try {
        client.changeDirectory("live.htm");
        ADD_FAILURE() << "changed into a file";
    } catch (const SftpError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot change to www/live.htm: Not a directory");
    }
    EXPECT_EQ(client.remotePath().text(), "www");
    client.changeDirectory("graphs");
    client.Upload(site.file, "g.gif");
    EXPECT_TRUE(site.has("www/graphs/g.gif"));
    client.changeDirectory(site.remote.path + "www");
    client.Upload(site.file, "abs.gif");
    EXPECT_TRUE(site.has("www/abs.gif"));
    client.DeleteFile("abs.gif");
    EXPECT_FALSE(site.has("www/abs.gif"));
    EXPECT_THROW(client.DeleteFile("abs.gif"), SftpError);
    client.MakeDirectory("wap");
    EXPECT_TRUE(fs::is_directory(site.remote.path + "www/wap"));
    // An empty file, and one of many writes, arrive whole; a download brings them back.
    writeBytes(site.local.file("empty"), "");
    client.Upload(site.local.file("empty"), "empty.txt");
    EXPECT_TRUE(site.has("www/empty.txt"));
    EXPECT_EQ(site.on("www/empty.txt"), "");
    std::string big(1500000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) >> 5);
    writeBytes(site.local.file("big"), big);
    client.Upload(site.local.file("big"), "big.bin");
    EXPECT_EQ(site.on("www/big.bin"), big);
    client.Download("big.bin", site.local.file("back"));
    EXPECT_EQ(readBytes(site.local.file("back")), big);
    EXPECT_THROW(client.Download("nothing.bin", site.local.file("none")), SftpError);
    EXPECT_FALSE(fs::exists(site.local.file("none")));

    for (const std::string& bad : {std::string("a\nb.htm"), std::string("tab\t.htm"), std::string(5000, 'x')}) {
        EXPECT_THROW(client.Upload(site.file, bad), SftpError);
        EXPECT_THROW(client.RenameFile("page.htm", bad), SftpError);
    }
    EXPECT_THROW(client.changeDirectory("new\rline"), SftpError);
    EXPECT_EQ(site.on("www/page.htm"), readBytes(site.file));
    client.Logoff();
}

// A server of plain version 3, which refuses to rename onto an existing name (the OpenSSH
// file server without its extension): the file there is replaced by a delete and a second
// rename, and only when the old name is there.
TEST(SftpClient, RenameOntoAnExistingNameOnAPlainServer)
{
    Site site;
    TestServer server = TestServer::sftp(
        {"--root", site.remote.path, "--user", "station", "--password", "secret", "--no-posix-rename"});
    SftpClient client;
    address(client, server);
    client.Logon();
    EXPECT_FALSE(client.serverRenamesOverExisting());
    client.changeDirectory("www");
    renameOntoAnExistingName(client, site);

    // How servers word that refusal.
    using sftp::Status;
    EXPECT_TRUE(SftpClient::refusedForExistingName(Status{sftp::FX_FAILURE, "Failure"}));
    EXPECT_TRUE(SftpClient::refusedForExistingName(Status{sftp::FX_FILE_ALREADY_EXISTS, "x"}));
    EXPECT_TRUE(SftpClient::refusedForExistingName(Status{sftp::FX_PERMISSION_DENIED, "File already exists"}));
    EXPECT_FALSE(SftpClient::refusedForExistingName(Status{sftp::FX_NO_SUCH_FILE, "No such file"}));
    EXPECT_FALSE(SftpClient::refusedForExistingName(Status{sftp::FX_PERMISSION_DENIED, "Permission denied"}));
}

// A server that stops answering: the call gives up after the time-out, the next one tries
// to log on again once, and after that calls fail at once.
TEST(SftpClient, StalledServerTimesOutThenFailsFast)
{
    Site site;
    TestServer server = sshdServer(site, {"--password", "secret"});
    SftpClient client;
    address(client, server);
    client.TimeoutSeconds = 2;
    client.Logon();
    client.Upload(site.file, "before.htm");
    ::kill(-server.pid(), SIGSTOP);
    EXPECT_EQ(uploadFailure<SftpError>(client, site.file, "stalled.htm"),
              "Timed out: the server did not answer within 2 seconds");
    const std::string again = uploadFailure<SftpError>(client, site.file, "again.htm");
    EXPECT_EQ(again.rfind("Could not log on again: ", 0), 0u) << again;
    EXPECT_EQ(uploadFailure<SftpError>(client, site.file, "later.htm"),
              "Not logged on: the connection to the server was lost");
    ::kill(-server.pid(), SIGCONT);
}

// The server drops the connection: the next call logs on again, once, and goes back into
// its folder.
TEST(SftpClient, DroppedConnectionLogsOnAgainOnce)
{
    Site site;
    const std::string log = site.local.file("sshd.log");
    TestServer server = sshdServer(site, {"--password", "secret", "--log", log});
    SftpClient client;
    std::vector<std::string> status;
    client.events.onConnectionStatus = [&](const std::string& s) { status.push_back(s); };
    address(client, server);
    client.Logon();
    client.changeDirectory("www");
    client.Upload(site.file, "before.htm");
    server.dropConnections();
    // The drop shows at the next call, or at the one after when the first went out before
    // the connection was seen to be gone.
    status.clear();
    bool failed = false;
    try {
        client.Upload(site.file, "after.htm");
    } catch (const SftpError&) {
        failed = true;
        client.Upload(site.file, "after.htm");
    }
    EXPECT_TRUE(site.has("www/after.htm"));
    EXPECT_EQ(status, (std::vector<std::string>{"Connection to 127.0.0.1 was lost, logging on again",
                                                 "Connected to 127.0.0.1 port " + std::to_string(server.port()),
                                                 "Logged on again to 127.0.0.1, back in www"}))
        << (failed ? "after a failed call" : "");
    client.Upload(site.file, "later.htm");
    EXPECT_TRUE(site.has("www/later.htm"));
    client.Logoff();
    server.stop();
    const std::string text = readBytes(log);
    size_t logons = 0;
    for (size_t at = 0; (at = text.find("Accepted password for station", at)) != std::string::npos; ++at)
        ++logons;
    EXPECT_EQ(logons, 2u);
}

// Progress is reported per acknowledged write and ends at the file's size; a pump that
// says the run is closing stops the call, and that is no transfer error.
TEST(SftpClient, ProgressAndAClosingRun)
{
    Site site;
    TestServer server = sshdServer(site, {"--password", "secret"});
    SftpClient client;
    std::vector<int64_t> progress;
    int errors = 0;
    client.events.onTransfer = [&](int64_t b, const std::string& name) {
        progress.push_back(b);
        EXPECT_EQ(name, "p.htm");
    };
    client.events.onError = [&](int, const std::string&) { ++errors; };
    address(client, server);
    client.Logon();
    client.Upload(site.file, "p.htm");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 70003);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    client.events.pump = [] { return false; };
    client.events.onTransfer = {};
    EXPECT_EQ(uploadFailure<SftpError>(client, site.file, "q.htm"), "Transfer stopped: the run is closing");
    EXPECT_EQ(errors, 0);
}

// The requests and replies a server's log names (sftp-server at DEBUG3: "request N: KIND
// ..."), in order: the kind ("open", "write", "sent", ...) and the rest of the line.
std::vector<std::pair<std::string, std::string>> requestLines(const std::string& log)
{
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream in(readBytes(log));
    std::string line;
    const std::string mark = ": request ";
    while (std::getline(in, line)) {
        const size_t at = line.find(mark);
        if (line.rfind("debug", 0) != 0 || at == std::string::npos)
            continue;
        std::istringstream rest(line.substr(at + mark.size()));
        std::string id, kind, more;
        rest >> id >> kind;
        std::getline(rest, more);
        lines.emplace_back(kind, more);
    }
    return lines;
}

// The requests of a server's log, by kind.
std::map<std::string, int> requestsIn(const std::string& log)
{
    std::map<std::string, int> kinds;
    for (const auto& [kind, rest] : requestLines(log))
        if (kind != "sent")
            ++kinds[kind];
    return kinds;
}

// The SFTP servers of these tests: OpenSSH's sshd, ProFTPD's mod_sftp, dropbear with its
// small window, and OpenSSH's file server behind asyncssh with the faults of sftpserver.py.
// The two with OpenSSH's file server under our control log every request.
enum class SshServer { Sshd, Proftpd, Dropbear, Faults };

TestServer sshServer(SshServer kind, const Site& site, const std::string& log, const std::vector<std::string>& extra)
{
    std::vector<std::string> args{"--root", site.remote.path, "--user", "station", "--password", "secret"};
    if (kind == SshServer::Sshd || kind == SshServer::Faults)
        args.insert(args.end(), {"--log", log, "--log-level", "DEBUG3"});
    args.insert(args.end(), extra.begin(), extra.end());
    switch (kind) {
    case SshServer::Sshd:
        return TestServer::sshd(args);
    case SshServer::Proftpd:
        args.push_back("--sftp");
        return TestServer::proftpd(args);
    case SshServer::Dropbear:
        return TestServer::dropbear(args);
    case SshServer::Faults:
        break;
    }
    return TestServer::sftp(args);
}

// A list of files going up as the upload loop sends them: before each file, it and the
// files after it are announced, then the file goes up under its temporary name and is
// renamed.
struct EarlyRun {
    Site site;
    std::string log = site.local.file("server.log");
    TestServer server;
    SftpClient client;
    std::vector<std::string> names;
    EarlyRun(std::vector<std::string> files, SshServer kind = SshServer::Sshd, const std::vector<std::string>& extra = {})
        : server(sshServer(kind, site, log, extra)), names(std::move(files))
    {
        for (size_t i = 0; i < names.size(); ++i)
            writeBytes(local(names[i]), std::string(1000 + 997 * i, static_cast<char>('a' + i % 26)));
        fs::remove(site.remote.path + "www/graphs");
        address(client, server);
        client.Logon();
        client.changeDirectory("www");
    }
    std::string local(const std::string& name) const { return site.local.file(name); }
    std::string remote(const std::string& name) const { return site.remote.path + "www/" + name; }
    std::vector<PlannedUpload> after(size_t i) const
    {
        std::vector<PlannedUpload> plan;
        for (size_t j = i; j < names.size(); ++j)
            plan.push_back({local(names[j]), names[j] + "temp", names[j]});
        return plan;
    }
    void upload(size_t i, bool rename = true)
    {
        client.expectUploads(rename ? after(i) : std::vector<PlannedUpload>{});
        client.Upload(local(names[i]), names[i] + (rename ? "temp" : ""));
        if (rename)
            client.RenameFile(names[i] + "temp", names[i]);
    }
    // Every file of the list as the loop sends it; a failed file's message by its name. After
    // a refused rename the temporary file is removed, as the loop does.
    std::map<std::string, std::string> uploadAll()
    {
        std::map<std::string, std::string> failures;
        for (size_t i = 0; i < names.size(); ++i) {
            try {
                upload(i);
            } catch (const SftpError& e) {
                failures[names[i]] = e.what();
                try {
                    if (failures[names[i]].rfind("Cannot rename", 0) == 0)
                        client.DeleteFile(names[i] + "temp");
                } catch (const SftpError&) {
                    // The loop logs that the temporary file stays.
                }
            }
        }
        client.expectUploads({});
        return failures;
    }
    std::vector<std::string> onServer() const
    {
        auto have = filesUnderFolder(site.remote.path + "www");
        std::sort(have.begin(), have.end());
        return have;
    }
    bool arrived(const std::string& name) const { return site.on("www/" + name) == readBytes(local(name)); }
};

std::vector<std::string> numberedNames(size_t n, const std::string& ext = ".htm")
{
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i)
        names.push_back("f" + std::to_string(i) + ext);
    return names;
}

// Announced uploads start early and end as if made one by one: the same files and bytes,
// no temporary name left, and no request wasted (one open, close and rename per file).
TEST(SftpClient, UploadsStartedEarlyEndAsIfMadeOneByOne)
{
    EarlyRun r({"a.htm", "b.gif", "c.txt", "d.htm", "e.htm", "f.htm", "g.htm", "h.htm", "i.htm", "j.htm", "k.htm"});
    writeBytes(r.site.remote.path + "www/c.txt", "the run before");
    for (size_t i = 0; i < r.names.size(); ++i)
        r.upload(i);
    r.client.expectUploads({});
    r.client.Logoff();
    r.server.stop();
    auto sorted = r.names;
    std::sort(sorted.begin(), sorted.end());
    auto have = r.onServer();
    std::sort(have.begin(), have.end());
    EXPECT_EQ(have, sorted);
    for (const auto& n : r.names)
        EXPECT_TRUE(r.arrived(n)) << n;
    const auto kinds = requestsIn(r.log);
    EXPECT_EQ(kinds.at("open"), 11);
    EXPECT_EQ(kinds.at("close"), 11);
    EXPECT_EQ(kinds.at("posix-rename"), 11);
    EXPECT_EQ(kinds.count("remove"), 0u);
}

// When the calls do not follow the announcement, what was started early is undone and the
// calls get what they ask for. A file that was already whole and renamed stays, as it was
// announced; no temporary name ever does.
TEST(SftpClient, UploadsStartedEarlyAreUndoneWhenNotAskedFor)
{
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        std::function<void(EarlyRun&)> run;
        Names expected; // in www, sorted
        Names mayStay;  // announced files that may have been renamed before the calls turned away
    };
    const Case cases[] = {
        {"a file changed after it was announced",
         [](EarlyRun& r) {
             r.upload(0);
             writeBytes(r.local("b.htm"), "written again by the host");
             r.upload(1);
             r.upload(2);
         },
         {"a.htm", "b.htm", "c.htm"}, {}},
        {"an announced file skipped",
         [](EarlyRun& r) {
             r.upload(0);
             r.client.expectUploads(r.after(1));
             r.client.Upload(r.local("c.htm"), "c.htmtemp");
             r.client.RenameFile("c.htmtemp", "c.htm");
         },
         {"a.htm", "c.htm"}, {"b.htm"}},
        {"renaming switched off after a failed rename",
         [](EarlyRun& r) {
             r.upload(0);
             r.upload(1, false);
             r.upload(2, false);
         },
         {"a.htm", "b.htm", "c.htm"}, {}},
        {"a log-off with files announced",
         [](EarlyRun& r) {
             r.upload(0);
             r.client.Logoff();
         },
         {"a.htm"}, {"b.htm", "c.htm"}},
        {"the list goes into another folder",
         [](EarlyRun& r) {
             r.upload(0);
             fs::create_directories(r.site.remote.path + "www/sub");
             r.client.changeDirectory("sub");
             r.upload(1);
             r.upload(2);
         },
         {"a.htm", "sub"}, {"b.htm", "c.htm"}},
        {"a planned name the server refuses",
         [](EarlyRun& r) {
             fs::create_directories(r.site.remote.path + "www/b.htmtemp");
             r.upload(0);
             EXPECT_THROW(r.upload(1), SftpError);
             r.upload(2);
         },
         {"a.htm", "b.htmtemp", "c.htm"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EarlyRun r({"a.htm", "b.htm", "c.htm"});
        c.run(r);
        if (r.client.Connected())
            r.client.Logoff();
        Names have = r.onServer(), stayed;
        std::set_difference(have.begin(), have.end(), c.expected.begin(), c.expected.end(), std::back_inserter(stayed));
        EXPECT_TRUE(std::includes(have.begin(), have.end(), c.expected.begin(), c.expected.end()));
        EXPECT_TRUE(std::includes(c.mayStay.begin(), c.mayStay.end(), stayed.begin(), stayed.end()));
        for (const auto& n : have) {
            if (fs::is_regular_file(r.remote(n))) {
                EXPECT_TRUE(r.arrived(n)) << n;
            }
        }
        if (std::string(c.name) == "the list goes into another folder") {
            EXPECT_TRUE(r.site.has("www/sub/b.htm"));
            EXPECT_TRUE(r.site.has("www/sub/c.htm"));
            EXPECT_EQ(filesUnderFolder(r.site.remote.path + "www/sub").size(), 2u);
        }
    }
}

// Two files of one name in a list, or a name that another file is renamed to: the client
// keeps to the order of the calls for those.
TEST(SftpClient, UploadsStartedEarlyKeepToTheOrderForSharedNames)
{
    EarlyRun r({"a.htm", "a.htm", "a.htmtemp", "b.htm"});
    writeBytes(r.local("a.htm"), "first");
    // Two locals of one remote name: the later one wins, as one by one.
    const std::string second = r.site.local.file("second");
    writeBytes(second, "second");
    std::vector<PlannedUpload> plan{{r.local("a.htm"), "a.htmtemp", "a.htm"},
                                    {second, "a.htmtemp", "a.htm"},
                                    {r.local("a.htmtemp"), "a.htmtemptemp", "a.htmtemp"},
                                    {r.local("b.htm"), "b.htmtemp", "b.htm"}};
    r.client.expectUploads(plan);
    r.client.Upload(r.local("a.htm"), "a.htmtemp");
    r.client.RenameFile("a.htmtemp", "a.htm");
    plan.erase(plan.begin());
    r.client.expectUploads(plan);
    r.client.Upload(second, "a.htmtemp");
    r.client.RenameFile("a.htmtemp", "a.htm");
    r.upload(2);
    r.upload(3);
    r.client.Logoff();
    EXPECT_EQ(r.site.on("www/a.htm"), "second");
    EXPECT_TRUE(r.arrived("a.htmtemp"));
    EXPECT_TRUE(r.arrived("b.htm"));
    EXPECT_EQ(r.onServer().size(), 3u);
}

// Forty files announced at once, on every server: many are on their way together (the
// server sees every open before the first rename), each is renamed when the server has
// acknowledged all of it, onto the file of an earlier run where there is one (a server of
// plain version 3 deletes and renames again). A file that fails among them is that file's
// failure alone: its open refused (a folder under its temporary name), or its rename (a
// folder under its name). Dropbear's small windows (its own, and one of 4 KB) hold nothing up:
// writing goes on as soon as the server opens its window again.
TEST(SftpClient, ManyFilesInFlightOnEveryServer)
{
    const struct {
        const char* name;
        SshServer server;
        std::vector<std::string> args;
    } servers[] = {
        {"OpenSSH", SshServer::Sshd, {}},
        {"ProFTPD", SshServer::Proftpd, {}},
        {"dropbear", SshServer::Dropbear, {}},
        {"dropbear, a window of 4 KB", SshServer::Dropbear, {"--window", "4096"}},
        {"plain version 3", SshServer::Faults, {"--no-posix-rename"}},
    };
    for (const auto& s : servers) {
        SCOPED_TRACE(s.name);
        EarlyRun r(numberedNames(40), s.server, s.args);
        for (size_t i = 0; i < r.names.size(); i += 3)
            writeBytes(r.remote(r.names[i]), "of the run before");
        fs::create_directories(r.remote("f17.htmtemp"));
        fs::create_directories(r.remote("f25.htm/keep"));
        const auto failures = r.uploadAll();
        r.client.Logoff();

        ASSERT_EQ(failures.size(), 2u);
        EXPECT_EQ(failures.at("f17.htm").rfind("Cannot create f17.htmtemp: ", 0), 0u) << failures.at("f17.htm");
        EXPECT_EQ(failures.at("f25.htm").rfind("Cannot rename f25.htmtemp to f25.htm: ", 0), 0u)
            << failures.at("f25.htm");
        std::vector<std::string> expected;
        for (const auto& n : r.names)
            expected.push_back(n == "f17.htm" ? "f17.htmtemp" : n);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(r.onServer(), expected);
        for (const auto& n : r.names) {
            if (!failures.count(n)) {
                EXPECT_TRUE(r.arrived(n)) << n;
            }
        }
        EXPECT_TRUE(fs::is_directory(r.remote("f25.htm/keep")));
        if (s.server == SshServer::Sshd) {
            size_t opens = 0;
            for (const auto& [kind, rest] : requestLines(r.log)) {
                if (kind == "posix-rename")
                    break;
                opens += kind == "open";
            }
            EXPECT_EQ(opens, 40u);
        }
    }
}

// A server that states small limits (limits@openssh.com): no write carries more than it
// takes, and no more files are open at once than it allows (sftp-server with few open files,
// whose limit is real: an open beyond it fails). Every file arrives all the same.
TEST(SftpClient, ServerLimitsAreKept)
{
    EarlyRun r(numberedNames(30, ".gif"), SshServer::Faults, {"--max-packet", "8192", "--open-files", "8"});
    EXPECT_TRUE(r.uploadAll().empty());
    r.client.Logoff();
    r.server.stop();
    for (const auto& n : r.names)
        EXPECT_TRUE(r.arrived(n)) << n;
    size_t open = 0, mostOpen = 0, largest = 0, writes = 0;
    for (const auto& [kind, rest] : requestLines(r.log)) {
        if (kind == "sent" && rest.rfind(" handle", 0) == 0)
            mostOpen = std::max(mostOpen, ++open);
        if (kind == "close")
            --open;
        if (kind == "write") {
            ++writes;
            largest = std::max<size_t>(largest, std::stoul(rest.substr(rest.rfind(' ') + 1)));
        }
    }
    EXPECT_GT(writes, 30u);
    EXPECT_EQ(largest, 8192u - 1024u);
    EXPECT_LE(mostOpen, 3u); // 8 open files, less sftp-server's own 5
    EXPECT_GE(mostOpen, 2u);
}

// The connection drops with many files on their way. Files renamed before the drop stay done:
// their calls get their results without the connection, the next call that needs it logs on
// again once, and nothing is sent twice. When the drop catches files under way (the server
// goes when the twentieth is opened, its open files few enough that some are done by then),
// the call that meets the drop fails, as any call does whose connection goes, and every file
// not done goes up again after the log-on.
TEST(SftpClient, DroppedConnectionWithManyInFlight)
{
    const std::string lost = "Connection to 127.0.0.1 was lost, logging on again";
    {
        SCOPED_TRACE("files done before the drop");
        EarlyRun r(numberedNames(30), SshServer::Sshd);
        std::vector<std::string> status;
        r.client.events.onConnectionStatus = [&](const std::string& line) { status.push_back(line); };
        r.upload(0);
        // The server answers in order: each look at the folder lets every file go one step on.
        for (int i = 0; i < 8; ++i)
            r.client.goTo(r.client.remotePath());
        r.server.dropConnections();
        for (size_t i = 1; i < r.names.size(); ++i)
            r.upload(i);
        r.client.Logoff();
        r.server.stop();
        for (const auto& n : r.names)
            EXPECT_TRUE(r.arrived(n)) << n;
        EXPECT_EQ(r.onServer().size(), 30u);
        EXPECT_EQ(std::count(status.begin(), status.end(), lost), 1);
        EXPECT_EQ(requestsIn(r.log).at("open"), 30);
    }
    {
        SCOPED_TRACE("files under way at the drop");
        EarlyRun r(numberedNames(30), SshServer::Faults, {"--drop-on", "f20.htmtemp", "--open-files", "13"});
        std::vector<std::string> status;
        r.client.events.onConnectionStatus = [&](const std::string& line) { status.push_back(line); };
        const auto failures = r.uploadAll();
        r.client.Logoff();
        EXPECT_LE(failures.size(), 1u);
        for (const auto& n : r.names) {
            if (!failures.count(n)) {
                EXPECT_TRUE(r.arrived(n)) << n;
            }
        }
        for (const auto& n : r.onServer()) {
            const bool failedTemp = !failures.empty() && n == failures.begin()->first + "temp";
            EXPECT_TRUE(n.size() < 4 || n.substr(n.size() - 4) != "temp" || failedTemp) << n;
        }
        EXPECT_EQ(std::count(status.begin(), status.end(), lost), 1);
        EXPECT_EQ(std::count(status.begin(), status.end(), "Logged on again to 127.0.0.1, back in www"), 1);
    }
}

// A value that cannot be sent as it is never reaches the server: a line break in the password
// would otherwise send "DELE victim.txt" as a command of its own, and a byte 0xFF is a Telnet
// command to an FTP server (in a name, any byte that is not UTF-8 is refused). A refused
// log-on value fails the log-on; a refused name is an error event and a failed call, and the
// session stays logged on, in step, and in its folder.
TEST(RemoteClients, ValuesThatCannotBeSentAsTheyAreAreRefusedBeforeAnythingIsSent)
{
    Site site;
    writeBytes(site.remote.path + "victim.txt", "keep me");
    const std::string log = site.local.file("commands.log");
    TestServer server = ftpServer(site, {"--log", log});
    const std::string inject = "\r\nDELE victim.txt";

    struct LogOnCase {
        const char* name;
        std::string user, password, host;
        const char* refusal;
    };
    const char* const kControl = "contains a control character";
    const LogOnCase logons[] = {
        {"password", "station", "secret" + inject, "127.0.0.1", kControl},
        {"user name", "station" + inject, "secret", "127.0.0.1", kControl},
        {"host", "station", "secret", "127.0.0.1\n", kControl},
        {"password with 0xFF", "station", "secret\xFF\xF4", "127.0.0.1",
         "contains the byte 0xFF, which an FTP command cannot carry as it is"},
    };
    for (const LogOnCase& c : logons) {
        SCOPED_TRACE(c.name);
        FtpClient client;
        std::vector<std::string> errors;
        client.events.onError = [&](int, const std::string& d) { errors.push_back(d); };
        client.RemoteHost = c.host;
        client.RemotePort = static_cast<uint16_t>(server.port());
        client.User = c.user;
        client.Password = c.password;
        client.Passive = true;
        try {
            client.Logon();
            ADD_FAILURE() << "logged on";
        } catch (const FtpError& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << "the password shows: " << e.what();
        }
        // A failed log-on is its caller's to record, whatever the cause.
        EXPECT_TRUE(errors.empty());
        EXPECT_FALSE(client.Connected());
    }
    EXPECT_EQ(readBytes(log), "") << "something reached the server";

    // Names and folders, on a session that is logged on.
    for (bool sftp : {false, true}) {
        SCOPED_TRACE(sftp ? "SFTP" : "FTP");
        LoggedOn session(site, sftp, {"--log", log});
        RemoteClient& client = session.client;
        int errors = 0;
        client.events.onError = [&](int, const std::string&) { ++errors; };
        client.changeDirectory("www");
        const std::string before = readBytes(log);
        const std::function<void()> refused[] = {
            [&] { client.Upload(site.file, "page.htm" + inject); },
            [&] { client.RenameFile("page.htm", "x\ny"); },
            [&] { client.DeleteFile("victim.txt\r"); },
            [&] { client.changeDirectory("graphs" + inject); },
            [&] { client.MakeDirectory(std::string("new\x01dir")); },
            [&] { client.Upload(site.file, "c1-\xC2\x85.htm"); },
            // Not UTF-8: Latin-1, 0xFF, a character cut short, a surrogate, an overlong form.
            [&] { client.Upload(site.file, "caf\xE9.htm"); },
            [&] { client.RenameFile("page.htm", "\xFF\xF4x.htm"); },
            [&] { client.DeleteFile("cut\xC3"); },
            [&] { client.changeDirectory("\xED\xA0\x80"); },
            [&] { client.MakeDirectory("\xC0\xAF"); },
        };
        for (const auto& call : refused)
            EXPECT_THROW(call(), ClientError);
        EXPECT_EQ(errors, 11);
        try {
            client.Upload(site.file, "caf\xE9.htm");
            ADD_FAILURE() << "sent";
        } catch (const ClientError& e) {
            EXPECT_EQ(std::string(e.what()), "The remote name \"caf\\xE9.htm\" is not UTF-8 text and cannot be sent "
                                             "as it is; refused, nothing was sent");
        }
        EXPECT_EQ(client.remotePath().text(), "www");
        client.Upload(site.file, "after.htm");
        EXPECT_EQ(site.on("www/after.htm"), readBytes(site.file));
        EXPECT_EQ(site.on("victim.txt"), "keep me");
        if (!sftp) { // only the good upload arrived, on the same log-on
            EXPECT_EQ(readBytes(log).substr(before.size()).find("USER"), std::string::npos);
        }
    }
}

// A command longer than the server takes is refused by us: a server that splits it would
// answer twice and leave every later reply out of step.
TEST(FtpClient, NamesLongerThanTheServerTakesAreRefused)
{
    Site site;
    const std::string log = site.local.file("commands.log");
    TestServer server = TestServer::hostileFtp({"--max-line", "512", "--log", log});
    FtpClient client;
    std::vector<std::string> errors;
    client.events.onError = [&](int, const std::string& d) { errors.push_back(d); };
    logOn(client, server);
    const std::string longName = std::string(600, 'n') + ".htm";
    const std::string longFolder = "www/" + std::string(520, 'd');
    EXPECT_THROW(client.Upload(site.file, longName), FtpError);
    EXPECT_THROW(client.RenameFile("a.htm", longName), FtpError);
    EXPECT_THROW(client.changeDirectory(longFolder), FtpError);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_NE(errors[0].find("is too long for the server (a command of 611 bytes, at most 512)"), std::string::npos)
        << errors[0];
    // Just inside the limit: "STOR " + 505 bytes + CR LF.
    client.Upload(site.file, std::string(501, 'k') + ".htm");
    client.Upload(site.file, "next.htm");
    const std::string commands = readBytes(log);
    EXPECT_EQ(commands.find("nnnn"), std::string::npos);
    EXPECT_NE(commands.find("'STOR next.htm'"), std::string::npos);
}

// A remote name with a folder part goes to that folder, and its rename happens there: an
// absolute name is stored and renamed in its own folder, whatever the current one.
TEST(RemoteClients, NamesWithAFolderPartGoToThatFolder)
{
    for (bool sftp : {false, true}) {
        SCOPED_TRACE(sftp ? "SFTP" : "FTP");
        Site site;
        fs::create_directories(site.remote.path + "www/sub");
        LoggedOn session(site, sftp);
        RemoteClient& client = session.client;
        client.changeDirectory("www");
        // The FTP server's root is the site; the SFTP server shows the machine's.
        const std::string abs = (sftp ? site.remote.path : std::string("/")) + "abs.txt";
        for (const std::string& name : {abs, std::string("sub/rel.txt")}) {
            client.Upload(site.file, name + "temp");
            client.RenameFile(name + "temp", name);
        }
        EXPECT_EQ(site.on("abs.txt"), readBytes(site.file));
        EXPECT_EQ(site.on("www/sub/rel.txt"), readBytes(site.file));
        EXPECT_FALSE(fs::exists(site.remote.path + "www/abs.txt"));
        EXPECT_FALSE(fs::exists(site.remote.path + "www/sub/rel.txttemp"));
        EXPECT_EQ(client.remotePath().text(), "www");
    }
}

// Servers that misbehave: a reply without end or of megabytes is cut off (the call fails,
// what reached the events is bounded), and a connection closed after the password, or with a
// "421" reply, fails the log-on with what the server said.
TEST(FtpClient, MisbehavingServersFailTheCallWithinBounds)
{
    struct Case {
        const char* name;
        std::vector<std::string> serverArgs;
        bool logonFails;
        const char* message; // part of the error
    };
    // A server's "421" (it closes the connection) is its own reply, not a time-out.
    const char* const k421 = "421 Sorry, cleartext sessions are not accepted on this server. "
                             "Please reconnect using TLS security mechanisms.";
    const Case cases[] = {
        {"endless reply", {"--endless-reply", "CWD"}, false, "reply was too long"},
        {"huge reply", {"--huge-reply", "CWD", "--huge-size", "20000000"}, false, ""},
        {"closed after PASS", {"--close-after-pass"}, true, ""},
        {"421 in place of the welcome", {"--reply-421", "connect"}, true, k421},
        {"421 to USER", {"--reply-421", "USER"}, true, k421},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        TestServer server = TestServer::hostileFtp(c.serverArgs);
        FtpClient client;
        size_t lines = 0, longest = 0;
        client.events.onPITrail = [&](bool, const std::string& line) {
            ++lines;
            longest = std::max(longest, line.size());
        };
        client.TimeoutSeconds = 20;
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        try {
            logOn(client, server);
            client.changeDirectory("www");
        } catch (const FtpError& e) {
            error = e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "no bound of its own";
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(client.Connected(), !c.logonFails);
        EXPECT_LT(lines, 1100u);
        EXPECT_LE(longest, 1030u);
    }
}

// The run closing during a transfer the server never finishes: the call returns at once, and
// the connection is dropped without a QUIT that the server would not answer.
TEST(FtpClient, ClosingRunStopsAStalledTransferAtOnce)
{
    Site site;
    TestServer server = TestServer::hostileFtp({"--stall-after-150", "stall.htm", "--silent-quit"});
    const auto start = std::chrono::steady_clock::now();
    {
        FtpClient client;
        logOn(client, server);
        // The run closes a moment after the file has gone; the server's reply never comes.
        const auto closes = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        client.events.pump = [&] { return std::chrono::steady_clock::now() < closes; };
        EXPECT_THROW(client.Upload(site.file, "stall.htm"), FtpError);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // An idle session whose server does not answer the QUIT is left after a short wait.
    const auto idle = std::chrono::steady_clock::now();
    {
        FtpClient client;
        logOn(client, server);
        client.Upload(site.file, "fine.htm");
        client.Logoff();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - idle, std::chrono::seconds(5));
}

} // namespace
} // namespace skpush::test
