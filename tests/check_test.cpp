// skpush --check against real servers on loopback: ProFTPD (FTP and FTPS), OpenSSH's sshd,
// the SMTP server, an HTTPS server and the APRS-IS line server. The settings of a station
// with every kind of server check out, with what was seen for the first time pinned, and the
// store and the servers get nothing; each kind of failure says what went wrong.
#include "app/storetool.h"
#include "check/servercheck.h"
#include "netservers.h"
#include "servers.h"
#include "smtprecords.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sstream>

namespace skpush::test {
namespace {

using Lines = std::vector<std::string>;

const char* const kSentinel = "Sentinel-pw-4711";

Lines lines(const std::string& text)
{
    Lines out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The lines that start so, one each.
::testing::AssertionResult hasLines(const Lines& got, const Lines& starts)
{
    for (const auto& s : starts)
        if (std::none_of(got.begin(), got.end(), [&](const std::string& l) { return l.rfind(s, 0) == 0; })) {
            std::string all;
            for (const auto& l : got)
                all += "  | " + l + "\n";
            return ::testing::AssertionFailure() << "no line starting \"" << s << "\" in:\n" << all;
        }
    return ::testing::AssertionSuccess();
}

void importStore(const std::string& path, const std::string& ini)
{
    std::istringstream in(ini);
    std::ostringstream out, err;
    ASSERT_EQ(runStoreTool({"--store", path, "import", "-"}, in, out, err), 0) << err.str();
}

std::string port(int p) { return std::to_string(p); }

// skpush --check as a user runs it (or the standalone wrapper's --check), with `home` as its
// program and store folder.
struct CheckRun {
    int code = -1;
    std::string out, err;
};
CheckRun runCheck(const std::string& home, const TempDir& scratch, bool wrapper = false)
{
    const std::string outPath = scratch.file("out.txt"), errPath = scratch.file("err.txt");
    detail::Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    detail::Fd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    detail::Fd err(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const std::vector<std::string> env = programEnvironment(home, {std::string("SKPUSH_BIN=") + SKPUSH_BIN});
    const std::string program = wrapper ? std::string(SKPUSH_EXAMPLES_DIR) + "/standalone/skpush-run-once" : SKPUSH_BIN;
    const pid_t pid = detail::spawn({program, "--check"}, in.get(), out.get(), err.get(), false, &env);
    const int status = detail::waitFor(pid);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readBytes(outPath), readBytes(errPath)};
}

// Every kind of server a station has, all answering as they should: a main server by SFTP and
// the others by FTPS (as the main server's settings say), a second station with plain FTP,
// an SMTP server with a log-in, a network by https and APRS-IS. The first check pins what it
// sees for the first time, the second finds it pinned. Nothing reaches the servers but the
// log-ons, no password is shown, and the store and the program folder stay as they were.
TEST(ServerCheck, EveryKindOfServerOkAndNothingChanges)
{
    TempDir home, plainHome, site, certs, scratch, smtpCerts;
    std::filesystem::create_directories(site.file("www"));
    std::filesystem::create_directories(site.file("copies"));
    TestServer sshd = TestServer::sshd({"--root", site.path, "--user", "station", "--password", kSentinel});
    TestServer ftps = TestServer::proftpd(
        {"--root", site.path, "--user", "station", "--password", kSentinel, "--tls", "explicit", "--certdir", certs.path});
    TestServer ftp = TestServer::proftpd({"--root", site.path, "--user", "station", "--password", kSentinel});
    SmtpServer smtp({"--tls", "starttls", "--certdir", smtpCerts.path, "--user", "mailer", "--password", kSentinel});
    HttpRecorder network({"--tls"});
    AprsRecorder aprs;

    const std::string store = home.file("skorvelftp.ini.sqlite");
    importStore(store, "[Connections]\nFTPHost=127.0.0.1\nFTP Port=" + port(sshd.port()) +
                           "\nFTPUsername=station\nFTPPassword=" + kSentinel +
                           "\nRemoteDir=www\nuse FTPS=yes\nuse FTPS explicit=yes\n"
                           "[use sftp]\noption=yes\n"
                           "[Use 2nd ftp server for grouped]\nftp server name=127.0.0.1:" + port(ftps.port()) +
                           "\nusername=station\npassword=" + kSentinel + "\nremote directory=copies\n"
                           "[new ftp setup]\nftpserver name 1=127.0.0.1:" + port(ftps.port()) +
                           "\nftpusername name 1=station\nftppassword name 1=" + kSentinel + "\n"
                           "[Weather report email]\nSMTP server=127.0.0.1\nSMTP Port=" + port(smtp.port()) +
                           "\nSMTP username=mailer\nSMTP password=" + kSentinel + "\n[Weather report]\ndo auth login=yes\n"
                           "[Weather report email send]\nuse ssl=yes\n"
                           "[Weather wunderground url]\nurl=" + network.url("/update?ID=X&PASSWORD=") + kSentinel +
                           "\n[Aprs data send]\nstation id=CW0001\nother hub use=yes\nother hub=127.0.0.1\n"
                           "other hub port=" + port(aprs.port()) + "\n"
                           // The host's work of the next run, which a check leaves alone.
                           "[Agenda]\ndoupload=\n[Agenda email]\ndoreport=\n[Files]\n/tmp/a.htm=\n[Remote Files]\na.htm=\n");
    const std::string before = readBytes(store);

    const std::string a = "127.0.0.1:", s = "station@127.0.0.1:";
    CheckRun first = runCheck(home.path, scratch);
    EXPECT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_TRUE(hasLines(lines(first.out),
                         {"main server (SFTP), " + s + port(sshd.port()) + ": new host key ssh-ed25519 SHA256:",
                          "second server #1 (FTPS), " + s + port(ftps.port()) + ": new certificate SHA-256 ",
                          "other server 1 (FTPS), " + s + port(ftps.port()) + ": ok",
                          "report e-mail SMTP, mailer@" + a + port(smtp.port()) + ": new certificate SHA-256 ",
                          "network Wunderground, " + a + port(network.port()) + ": new certificate SHA-256 ",
                          "APRS-IS server, " + a + port(aprs.port()) + ": ok", "6 servers checked: 6 ok, 0 failed"}));
    EXPECT_NE(first.out.find(" recorded in " + home.file("known_hosts")), std::string::npos) << first.out;
    EXPECT_NE(first.out.find(" pinned in " + home.file("trusted-certificates.txt")), std::string::npos) << first.out;
    EXPECT_EQ(first.err, "");

    CheckRun second = runCheck(home.path, scratch);
    EXPECT_EQ(second.code, 0) << second.out << second.err;
    const Lines all = lines(second.out);
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& l) { return l.size() > 4 && l.substr(l.size() - 4) == ": ok"; }),
              6)
        << second.out;

    // A station with plain FTP, checked through the standalone wrapper.
    importStore(plainHome.file("skorvelftp.ini.sqlite"),
                "[Connections]\nFTPHost=127.0.0.1\nFTP Port=" + port(ftp.port()) + "\nFTPUsername=station\nFTPPassword=" +
                    kSentinel + "\nRemoteDir=www\n");
    const CheckRun plain = runCheck(plainHome.path, scratch, true);
    EXPECT_EQ(plain.code, 0);
    EXPECT_EQ(plain.out, "main server (FTP), " + s + port(ftp.port()) + ": ok\n1 server checked: 1 ok, 0 failed\n");

    // Nothing was sent but the log-ons; the store is as it was, and the program folder has
    // what the trust keeps, and nothing of a run.
    EXPECT_TRUE(smtp.received().empty());
    EXPECT_TRUE(network.requests().empty());
    EXPECT_TRUE(aprs.lines().empty());
    EXPECT_EQ(readBytes(store), before);
    EXPECT_EQ(filesUnder(home.path), (Lines{"known_hosts", "skorvelftp.ini.sqlite", "trusted-certificates.txt"}));
    for (const std::string& text : {first.out, first.err, second.out, second.err, plain.out, plain.err,
                                    readBytes(home.file("known_hosts")), readBytes(home.file("trusted-certificates.txt"))})
        EXPECT_EQ(text.find(kSentinel), std::string::npos) << text;
}

// Each kind of failure, one server a case: the line says what went wrong and how to go on,
// and the check ends with 1.
TEST(ServerCheck, EachFailureSaysWhatWentWrong)
{
    TempDir site, certs, smtpCerts, keys;
    std::filesystem::create_directories(site.file("www"));
    TestServer ftp = TestServer::proftpd({"--root", site.path, "--user", "station", "--password", "secret"});
    TestServer ftps = TestServer::proftpd(
        {"--root", site.path, "--user", "station", "--password", "secret", "--tls", "explicit", "--certdir", certs.path});
    TestServer sshd = TestServer::sshd({"--root", site.path, "--user", "station", "--password", "secret"});
    SmtpServer smtp({"--tls", "starttls", "--certdir", smtpCerts.path, "--user", "mailer", "--password", "secret"});
    HttpRecorder network({"--tls"});
    const KeyPair other = makeKeyPair(keys.path, "other", "ed25519", "");
    const std::string otherKey = readBytes(other.publicKey).substr(0, readBytes(other.publicKey).rfind(' '));
    const std::string wrongPin = "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";

    auto main = [](int p, const std::string& password, const std::string& dir = "www") {
        return "[Connections]\nFTPHost=127.0.0.1\nFTP Port=" + port(p) + "\nFTPUsername=station\nFTPPassword=" + password +
               "\nRemoteDir=" + dir + "\n";
    };
    const std::string s = "station@127.0.0.1:";
    struct Case {
        std::string name;
        std::string settings;
        std::string pins, knownHosts; // in the program folder before the check
        std::string line;             // how the line starts
        std::string more;             // what it also says
    };
    const Case cases[] = {
        {"wrong password", main(ftp.port(), "wrong"), "", "",
         "main server (FTP), " + s + port(ftp.port()) + ": log-on refused: 530 ", ""},
        {"nobody listens", main(closedPort(), "secret"), "", "", "main server (FTP), ", ": unreachable: "},
        {"missing folder", main(ftp.port(), "secret", "nothere"), "", "",
         "main server (FTP), " + s + port(ftp.port()) + ": folder missing: nothere (550 ", ""},
        {"changed certificate",
         "[Connections]\nuse FTPS=yes\nuse FTPS explicit=yes\n[new ftp setup]\nftpserver name 1=127.0.0.1:" +
             port(ftps.port()) + "\nftpusername name 1=station\nftppassword name 1=secret\n",
         "127.0.0.1 " + port(ftps.port()) + " " + wrongPin + "\n", "",
         "other server 1 (FTPS), " + s + port(ftps.port()) + ": certificate changed (SHA-256 ",
         "): refused. To accept the new certificate, replace the line of 127.0.0.1 " + port(ftps.port())},
        {"SFTP wrong password", main(sshd.port(), "wrong") + "[use sftp]\noption=yes\n", "", "",
         "main server (SFTP), " + s + port(sshd.port()) + ": log-on refused: Authentication failure", ""},
        {"changed host key", main(sshd.port(), "secret") + "[use sftp]\noption=yes\n", "",
         "[127.0.0.1]:" + port(sshd.port()) + " " + otherKey + "\n",
         "main server (SFTP), " + s + port(sshd.port()) + ": host key changed (ssh-ed25519 SHA256:",
         "): refused. If the server's key was changed on purpose, remove the old key with: ssh-keygen -R \"[127.0.0.1]:" +
             port(sshd.port()) + "\""},
        {"SMTP wrong password",
         "[Weather report email]\nSMTP server=127.0.0.1\nSMTP Port=" + port(smtp.port()) +
             "\nSMTP username=mailer\nSMTP password=wrong\n[Weather report]\ndo auth login=yes\n",
         "", "", "report e-mail SMTP, mailer@127.0.0.1:" + port(smtp.port()) + ": log-on refused: 535", ""},
        {"changed certificate of a network", "[Weather wunderground url]\nurl=" + network.url("/update?PASSWORD=x") + "\n",
         "127.0.0.1 " + port(network.port()) + " " + wrongPin + "\n", "",
         "network Wunderground, 127.0.0.1:" + port(network.port()) + ": certificate changed (SHA-256 ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const std::string store = home.file("store.sqlite");
        importStore(store, c.settings);
        if (!c.pins.empty())
            writeBytes(home.file("trusted-certificates.txt"), c.pins);
        if (!c.knownHosts.empty())
            writeBytes(home.file("known_hosts"), c.knownHosts);
        std::ostringstream out, err;
        EXPECT_EQ(ServerCheck(home.path, out, err).run(store), ServerCheck::kFailed);
        const Lines got = lines(out.str());
        ASSERT_EQ(got.size(), 2u) << out.str();
        EXPECT_EQ(got[0].rfind(c.line, 0), 0u) << got[0];
        EXPECT_NE(got[0].find(c.more), std::string::npos) << got[0];
        EXPECT_EQ(got[1], "1 server checked: 0 ok, 1 failed");
        EXPECT_EQ(err.str(), "");
    }
    EXPECT_TRUE(smtp.received().empty());
    EXPECT_TRUE(network.requests().empty());

    // A store that is not there: nothing is checked.
    TempDir empty;
    std::ostringstream out, err;
    EXPECT_EQ(ServerCheck(empty.path, out, err).run(empty.file("none.sqlite")), ServerCheck::kNoStore);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find("cannot be read"), std::string::npos);
    EXPECT_EQ(filesUnder(empty.path), Lines{});
}

} // namespace
} // namespace skpush::test
