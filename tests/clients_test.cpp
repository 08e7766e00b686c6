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

// SFTP by password and by key file, with and without a pass phrase, into the real OpenSSH
// file server: relative and absolute folders, and a rename onto an existing name, which
// that server refuses by itself.
TEST(SftpClient, LogOnUploadAndRenameOntoAnExistingName)
{
    TempDir keys;
    const KeyPair plain = makeRsaKeyPair(keys.path, "", "plain");
    const KeyPair locked = makeRsaKeyPair(keys.path, "pass phrase", "locked");
    struct Case {
        const char* name;
        const KeyPair* key;
        const char* passphrase;
    };
    const Case cases[] = {{"password", nullptr, ""}, {"key", &plain, ""}, {"key with pass phrase", &locked, "pass phrase"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        std::vector<std::string> args{"--root", site.remote.path, "--user", "station"};
        if (c.key) {
            args.insert(args.end(), {"--authorized-key", c.key->publicKey});
        } else {
            args.insert(args.end(), {"--password", "secret"});
        }
        TestServer server = TestServer::sftp(args);
        SftpClient client;
        address(client, server, c.key ? "" : "secret");
        if (c.key) {
            client.usePublicKey = true;
            client.SSHCertStore = c.key->privateKey;
            client.SSHCertStorePassword = c.passphrase;
        }
        client.Logon();
        client.changeDirectory("www");
        writeBytes(site.remote.path + "www/page.htm", "old");
        client.Upload(site.file, "page.htmtemp");
        client.RenameFile("page.htmtemp", "page.htm");
        EXPECT_EQ(site.on("www/page.htm"), readBytes(site.file));
        EXPECT_FALSE(site.has("www/page.htmtemp"));
        writeBytes(site.remote.path + "www/live.htm", "live");
        EXPECT_THROW(client.RenameFile("missing.htmtemp", "live.htm"), SftpError);
        EXPECT_EQ(site.on("www/live.htm"), "live");
        EXPECT_THROW(client.changeDirectory("missing"), SftpError);
        client.changeDirectory("graphs");
        client.Upload(site.file, "g.gif");
        EXPECT_TRUE(site.has("www/graphs/g.gif"));
        client.changeDirectory(site.remote.path + "www");
        client.Upload(site.file, "abs.gif");
        EXPECT_TRUE(site.has("www/abs.gif"));
        client.DeleteFile("abs.gif");
        EXPECT_FALSE(site.has("www/abs.gif"));
        client.Logoff();
    }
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
        std::vector<std::string> args{"--root", site.remote.path, "--user", "station", "--password", "secret"};
        TestServer server = sftp ? TestServer::sftp(args) : TestServer::ftp(args);
        FtpClient ftp;
        SftpClient sftpClient;
        RemoteClient& client = sftp ? static_cast<RemoteClient&>(sftpClient) : ftp;
        if (sftp) {
            address(sftpClient, server);
            sftpClient.Logon();
        } else {
            logOn(ftp, server);
        }
        client.changeDirectory("www/my dir");
        for (const auto& name : names) {
            client.Upload(site.file, name + "temp");
            client.RenameFile(name + "temp", name);
            EXPECT_EQ(site.on("www/my dir/" + name), readBytes(site.file)) << name;
        }
        EXPECT_EQ(filesUnderFolder(site.remote.path + "www/my dir").size(), names.size());
    }
}

// A server that stops answering: the call gives up after the time-out, the next one tries
// to log on again once, and after that calls fail at once.
TEST(SftpClient, StalledServerTimesOutThenFailsFast)
{
    Site site;
    TestServer server = TestServer::sftp({"--root", site.remote.path, "--user", "station", "--password", "secret"});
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
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client.Upload(site.file, "later.htm"), SftpError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ::kill(-server.pid(), SIGCONT);
}

TEST(SftpClient, WrongPasswordIsRefused)
{
    Site site;
    TestServer server = TestServer::sftp({"--root", site.remote.path, "--user", "station", "--password", "secret"});
    SftpClient client;
    address(client, server, "wrong");
    EXPECT_THROW(client.Logon(), SftpError);
    EXPECT_FALSE(client.Connected());
}

} // namespace
} // namespace skpush::test
