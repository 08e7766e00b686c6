// Whole FTP agendas on the main server session, against real servers on loopback: the log-on
// and the web directory, the upload loops with temporary names and renames, the agenda items,
// per-file directories, and the recovery from refused files and dropped connections. Results
// are checked on the server's disk.
#include "runrecordquery.h"
#include "servers.h"
#include "testutil.h"
#include "transfer/pieces.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace skpush::test {
namespace {

namespace fs = std::filesystem;

// The servers of the runs: the FTP server on pyftpdlib (with its faults), ProFTPD, pure-ftpd,
// the SFTP server (OpenSSH's sshd), ProFTPD's mod_sftp, OpenSSH's file server behind
// asyncssh (with its faults), and the misbehaving FTP server (it keeps no files and takes any
// log-on).
enum class Server { Ftp, Proftpd, PureFtpd, Sftp, ProftpdSftp, SftpFaults, Hostile };

// STEM0EXT, STEM1EXT, ... (n names).
std::vector<std::string> numbered(const std::string& stem, int n, const std::string& ext)
{
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
        names.push_back(stem + std::to_string(i) + ext);
    return names;
}

// A run of the real operations against a server of its own, with the web directory "www".
struct UploadRun {
    FormHarness h{FormHarness::Real};
    TempDir site;
    std::optional<TestServer> server;
    bool sftp;

    explicit UploadRun(bool sftpMode = false, std::vector<std::string> serverArgs = {})
        : UploadRun(sftpMode ? Server::Sftp : Server::Ftp, std::move(serverArgs))
    {
    }
    UploadRun(Server kind, std::vector<std::string> serverArgs)
        : sftp(kind == Server::Sftp || kind == Server::ProftpdSftp || kind == Server::SftpFaults)
    {
        fs::create_directories(site.path + "www");
        fs::create_directories(h.dir.path + "web");
        std::vector<std::string> args;
        if (kind != Server::Hostile)
            args = {"--root", site.path, "--user", "station", "--password", "secret"};
        args.insert(args.end(), serverArgs.begin(), serverArgs.end());
        if (kind == Server::ProftpdSftp)
            args.push_back("--sftp");
        server.emplace(kind == Server::Sftp                                       ? TestServer::sshd(args)
                       : kind == Server::SftpFaults                             ? TestServer::sftp(args)
                       : kind == Server::Proftpd || kind == Server::ProftpdSftp ? TestServer::proftpd(args)
                       : kind == Server::PureFtpd                               ? TestServer::pureftpd(args)
                       : kind == Server::Hostile                                ? TestServer::hostileFtp(args)
                                                                                  : TestServer::ftp(args));
        h.set("Connections", "FTPHost", "127.0.0.1");
        h.set("Connections", "FTP Port", std::to_string(server->port()));
        h.set("Connections", "FTPUsername", "station");
        h.set("Connections", "FTPPassword", "secret");
        h.set("Connections", "RemoteDir", "www");
        h.set("Connections", "use passive", "yes");
        h.set("New webfiles location", "location", web(""));
        if (sftp)
            h.set("use sftp", "option", "yes");
        h.touch("ftplog.txt");
    }
    std::string web(const std::string& name) const { return h.dir.path + "web/" + name; }
    // A web file of the host, `size` bytes.
    std::string page(const std::string& name, size_t size = 3000)
    {
        writeBytes(web(name), std::string(size, static_cast<char>('a' + name.size() % 26)));
        return web(name);
    }
    void list(const std::string& localSection, const std::string& remoteSection,
              const std::vector<std::string>& names)
    {
        for (const auto& n : names) {
            h.add(localSection, {fs::exists(web(n)) ? web(n) : page(n)});
            h.add(remoteSection, {n});
        }
    }
    void webfiles(const std::vector<std::string>& names) { list("Files", "Remote Files", names); }
    void agenda(const std::vector<std::string>& items) { h.add("Agenda", items); }
    std::string remote(const std::string& rel) const { return site.path + rel; }
    bool arrived(const std::string& rel, const std::string& localName) const
    {
        return fs::exists(remote(rel)) && readBytes(remote(rel)) == readBytes(web(localName));
    }
    std::vector<std::string> onServer() const { return filesUnder(site.path); }
    bool noLocalTemps() const
    {
        for (const auto& f : filesUnder(h.dir.path + "web"))
            if (f.size() > 4 && f.compare(f.size() - 4, 4, "temp") == 0)
                return false;
        return true;
    }
};

// The web files go up by FTP and by SFTP, under temporary names that are renamed, onto
// files of an earlier run; nothing temporary is left on either side.
TEST(MainSession, UploadsTheWebFilesAndReplacesEarlierOnes)
{
    for (bool sftp : {false, true}) {
        SCOPED_TRACE(sftp ? "SFTP" : "FTP");
        UploadRun r(sftp);
        r.h.set("Connections", "use rename", "yes");
        r.page("index.htm", 5000);
        r.page("graph.gif", 40000);
        r.webfiles({"index.htm", "graph.gif", "data.txt"});
        writeBytes(r.remote("www/index.htm"), "the page of the run before");
        r.agenda({"doupload"});
        r.h.run();

        EXPECT_EQ(r.onServer(), (std::vector<std::string>{"www/data.txt", "www/graph.gif", "www/index.htm"}));
        for (const char* f : {"index.htm", "graph.gif", "data.txt"})
            EXPECT_TRUE(r.arrived(std::string("www/") + f, f)) << f;
        EXPECT_TRUE(r.noLocalTemps());
        EXPECT_TRUE(r.h.subs().mainserver->renameit) << "a rename onto an earlier file switched renaming off";
        EXPECT_EQ(r.h.form->st.totalbytes, 5000 + 40000 + 3000);
        EXPECT_TRUE(r.h.logged("Change to remote Dir www"));
        EXPECT_TRUE(r.h.logged(sftp ? "Checking there are files to upload SFTP" : "Checking there are files to upload"));
        EXPECT_TRUE(r.h.logged("No more files to upload"));
        EXPECT_TRUE(r.h.logged("Doing abort procedure/program close..."));
        EXPECT_EQ(r.h.get("Web other remote directory option", "do this upload"), "no");
        EXPECT_EQ(r.h.view.files.size(), 3u);
        if (sftp)
            EXPECT_TRUE(r.h.logged("SFTP Uploading " + r.h.dir.path + "upload-copies/index.htmtemp - >index.htmtemp"));
        else
            EXPECT_TRUE(r.h.logged("STOR index.htmtemp"));
    }
}

// A port on loopback where nothing listens.
int closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A log-on that fails is logged, counted and recorded in "ftplog.txt" with what the server or
// the library said (a server that demands TLS: its own "421" reply, not a time-out); the
// change into the web directory is still tried and its failure logged, and the run closes
// without uploading.
TEST(MainSession, FailedLogOnIsRecordedAndClosesTheRun)
{
    struct Case {
        const char* name;
        Server server;
        std::vector<std::string> serverArgs;
        std::vector<std::pair<std::string, std::string>> settings; // in "Connections"
        std::string failure; // the start of the logged and recorded failure
    };
    const std::string refused = std::to_string(closedPort());
    const Case cases[] = {
        {"FTP wrong password", Server::Ftp, {}, {{"FTPPassword", "wrong"}}, "530 "},
        {"SFTP wrong password", Server::Sftp, {}, {{"FTPPassword", "wrong"}}, "Authentication failure"},
        {"refused connection", Server::Ftp, {}, {{"FTP Port", refused}}, "Failed to connect to 127.0.0.1 port " + refused},
        {"unknown host", Server::Ftp, {}, {{"FTPHost", "nosuchhost.invalid"}}, "Could not resolve host: nosuchhost.invalid"},
        {"pure-ftpd demands TLS", Server::PureFtpd, {"--tls", "explicit"}, {},
         "421 Sorry, cleartext sessions and weak ciphers are not accepted on this server. "
         "Please reconnect using TLS security mechanisms."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploadRun r(c.server, c.serverArgs);
        for (const auto& [key, value] : c.settings)
            r.h.set("Connections", key, value);
        r.webfiles({"index.htm"});
        r.agenda({"doupload"});
        r.h.run();
        const long change = r.h.indexOf("Change to remote Dir www");
        ASSERT_GE(change, 1);
        const std::string failure = r.h.view.log.at(change - 1);
        EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
        EXPECT_EQ(r.h.view.log.at(change + 1), "Not logged on to the server");
        EXPECT_GE(r.h.indexOf("Doing abort procedure/program close..."), change);
        EXPECT_FALSE(r.h.loggedStartingWith("Checking there are files"));
        EXPECT_EQ(r.onServer(), std::vector<std::string>{});
        EXPECT_TRUE(r.h.form->closed());
        EXPECT_EQ(r.h.get("FTP error count", "number"), "1");
        const auto log = r.h.lines("ftplog.txt");
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0], "Error " + failure + " with FTP log on");
        EXPECT_EQ(log[1].rfind("Error occured at:", 0), 0u);
        // The record: the failed log-on, and the FTP agenda left; no password in it.
        r.h.form->FormDestroy();
        const std::string record = r.h.dir.file(kRunRecordFile);
        EXPECT_EQ(recordValues(record, {"(d['ending'], d['ok'])", kLeft,
                                        "[(q['kind'], q['result'], q['error']) for q in d['requests']]"}),
                  (std::vector<std::string>{R"(["error", false])", "ftp:doupload",
                                            R"([["logon", "failed", ")" + failure + R"("]])"}));
        const std::string text = readBytes(record);
        for (const char* password : {"secret", "wrong"})
            EXPECT_EQ(text.find(password), std::string::npos) << password;
    }
}

// A port that is no number, or out of range, goes to the error handler, which ends the run.
TEST(MainSession, BadPortEndsTheRunThroughTheErrorHandler)
{
    for (const char* port : {"21x", "70000"}) {
        SCOPED_TRACE(port);
        UploadRun r;
        r.h.set("Connections", "FTP Port", port);
        r.webfiles({"index.htm"});
        r.agenda({"doupload"});
        r.h.run();
        EXPECT_TRUE(r.h.loggedStartingWith(std::string("ERROR: '") + port + "' is not a valid"));
        EXPECT_TRUE(r.h.logged("Doing abort procedure/program close..."));
        EXPECT_EQ(r.onServer(), std::vector<std::string>{});
    }
}

// "RemoteDir" that is not on the server, with "check CWD" on or off: the web-file item
// uploads nothing and says so for each file, with a record in "ftplog.txt"; the other items
// keep the home page out of the wrong directory, and nothing skipped is listed as uploaded.
TEST(MainSession, MissingWebDirectoryUploadsNoHomePage)
{
    for (bool checkCwd : {false, true}) {
        SCOPED_TRACE(checkCwd ? "check CWD" : "no check CWD");
        UploadRun r;
        r.h.set("Connections", "RemoteDir", "nothere");
        if (checkCwd)
            r.h.set("Connections", "check CWD", "yes");
        r.webfiles({"index.htm", "graph.gif"});
        r.page("index.html");
        r.h.set("Manualupload", "filename", r.web("index.html"));
        r.h.set("Manualupload", "remotefilename", "index.html");
        r.agenda({"doupload", "domanual"});
        r.h.run();
        EXPECT_TRUE(r.h.logged("Change to remote Dir nothere"));
        EXPECT_TRUE(r.h.loggedStartingWith("550 "));
        for (const char* f : {"index.htm", "graph.gif"})
            EXPECT_TRUE(r.h.logged("Not uploaded, the remote directory could not be entered: " + r.web(f) + " -> " + f));
        EXPECT_TRUE(
            r.h.logged("Had failed to change directory, remote filename = index.html, so aborting this upload"));
        EXPECT_EQ(r.onServer(), std::vector<std::string>{});
        EXPECT_TRUE(r.noLocalTemps());
        EXPECT_TRUE(r.h.view.files.empty());
        EXPECT_EQ(r.h.get("FTP error count", "number"), "1");
        const auto log = r.h.lines("ftplog.txt");
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[0].rfind("Error Change to remote Dir nothere failed: 550 ", 0), 0u) << log[0];
        EXPECT_EQ(log[0].substr(log[0].size() - 22), "; 2 files not uploaded");
        EXPECT_EQ(log[2], "*******list of files uploaded********");
        EXPECT_EQ(log[3].rfind("SKPUSH.EXE finished at ", 0), 0u);
    }
}

// ProFTPD's mod_sftp: two runs with renaming, the second replacing every file of the first;
// no temporary name stays and renaming stays on.
TEST(MainSession, ProftpdSftpTwoRunsReplaceEveryFile)
{
    UploadRun r(Server::ProftpdSftp, {});
    r.h.set("Connections", "use rename", "yes");
    const std::vector<std::string> names{"index.htm", "graph.gif", "data.txt", "more.htm"};
    r.webfiles(names);
    r.agenda({"doupload"});
    r.h.run();
    EXPECT_EQ(r.onServer(), (std::vector<std::string>{"www/data.txt", "www/graph.gif", "www/index.htm", "www/more.htm"}));

    // The host writes new pages and starts the next run.
    FormHarness next{FormHarness::Real};
    fs::create_directories(next.dir.path + "web");
    for (const std::string key : {"FTPHost", "FTP Port", "FTPUsername", "FTPPassword", "RemoteDir", "use rename"})
        next.set("Connections", key, r.h.get("Connections", key));
    next.set("use sftp", "option", "yes");
    next.set("New webfiles location", "location", next.dir.path + "web/");
    for (const auto& n : names) {
        writeBytes(next.dir.path + "web/" + n, "second run of " + n);
        next.add("Files", {next.dir.path + "web/" + n});
        next.add("Remote Files", {n});
    }
    next.add("Agenda", {"doupload"});
    next.run();
    EXPECT_EQ(r.onServer(), (std::vector<std::string>{"www/data.txt", "www/graph.gif", "www/index.htm", "www/more.htm"}));
    for (const auto& n : names)
        EXPECT_EQ(readBytes(r.remote("www/" + n)), "second run of " + n) << n;
    EXPECT_TRUE(next.subs().mainserver->renameit);
}

// The loops with renaming let the client start the files to come early (SFTP) or on further
// sessions (FTP on three), except those that must not go where the list goes: the home page
// while the web directory was not entered, and files with a directory of their own, which go
// where they would one by one while the files around them go up. Nothing lands where it would
// not have.
TEST(MainSession, FilesStartedEarlyLandWhereTheyBelong)
{
    std::vector<std::string> names = numbered("g", 24, ".gif");
    names.insert(names.begin() + 10, {"index.htm", "tempdial.gif", "index.html"});
    for (bool sftp : {true, false}) {
        for (bool webdirThere : {true, false}) {
            SCOPED_TRACE(std::string(sftp ? "SFTP, " : "FTP on 3 sessions, ") +
                         (webdirThere ? "web directory there" : "web directory missing"));
            UploadRun r(sftp);
            r.h.set("Connections", "FTP parallel connections", "3");
            r.h.set("Connections", "use rename", "yes");
            if (!webdirThere)
                r.h.set("Connections", "RemoteDir", "nothere");
            fs::create_directories(r.remote("www/dials"));
            fs::create_directories(r.remote("dials"));
            r.h.set("new ftp setup", "remote dir name 7", "dials");
            // The web-file item uploads nothing without its directory; a group goes up all the same.
            r.list("Grouped local filenames", "Grouped remote filenames", names);
            r.agenda({"dogrouped"});
            r.h.run();
            const std::string dir = webdirThere ? "www/" : "";
            std::vector<std::string> expected;
            for (const auto& n : names)
                if (n == "tempdial.gif")
                    expected.push_back(dir + "dials/" + n);
                else if (webdirThere || n.rfind("index", 0) != 0)
                    expected.push_back(dir + n);
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(r.onServer(), expected);
            EXPECT_EQ(r.h.loggedStartingWith("Logged on to 127.0.0.1, FTP session "), !sftp);
            EXPECT_TRUE(r.noLocalTemps());
        }
    }
}

// Thirty web files by SFTP with renaming, many on their way at once, one of them refused in
// the middle (a folder under its temporary name): only that file fails, logged, counted and
// recorded once; the session log, the uploaded-files memo and the record keep the list's
// order, one file after the other; renaming stays on.
TEST(MainSession, SftpManyFilesOneFailingInTheMiddle)
{
    UploadRun r(true);
    r.h.set("Connections", "use rename", "yes");
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i)
        names.push_back("f" + std::to_string(i) + ".gif");
    r.webfiles(names);
    fs::create_directories(r.remote("www/f12.giftemp"));
    r.agenda({"doupload"});
    r.h.run();

    std::vector<std::string> memo, expected;
    long at = -1;
    for (const auto& n : names) {
        const long uploading = r.h.indexOf("SFTP Uploading " + r.h.dir.path + "upload-copies/" + n + "temp - >" + n + "temp");
        EXPECT_GT(uploading, at) << n;
        at = uploading;
        if (n == "f12.gif")
            continue;
        expected.push_back("www/" + n);
        memo.push_back("Uploading " + r.web(n) + " -> " + n);
        EXPECT_TRUE(r.arrived("www/" + n, n)) << n;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(r.onServer(), expected);
    EXPECT_EQ(r.h.view.files, memo);
    EXPECT_TRUE(r.h.loggedStartingWith("Cannot create f12.giftemp: "));
    EXPECT_EQ(r.h.get("FTP error count", "number"), "1");
    EXPECT_EQ(r.h.form->st.totalbytes, 29 * 3000);
    EXPECT_TRUE(r.h.subs().mainserver->renameit);
    r.h.form->FormDestroy();
    EXPECT_EQ(recordValues(r.h.dir.file(kRunRecordFile),
                           {"[t['remote'] for t in d['transfers']] == ['f%d.gif' % i for i in range(30)]",
                            "[t['remote'] for t in d['transfers'] if t['result'] != 'ok']"}),
              (std::vector<std::string>{"true", R"(["f12.gif"])"}));
}

// The connection drops in the middle of a list with many files on their way (the server
// goes when the sixteenth is first opened): the session logs on again once and the list goes
// on. At most the file the loop was at fails; what the run reports is what the server holds:
// every file recorded as sent is there whole, and every other file too.
TEST(MainSession, SftpDroppedConnectionWithManyFilesOnTheirWay)
{
    UploadRun r(Server::SftpFaults, {"--drop-on", "f15.giftemp", "--open-files", "13"});
    r.h.set("Connections", "use rename", "yes");
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i)
        names.push_back("f" + std::to_string(i) + ".gif");
    r.webfiles(names);
    r.agenda({"doupload"});
    r.h.run();

    EXPECT_TRUE(r.h.logged("Connection to 127.0.0.1 was lost, logging on again"));
    EXPECT_TRUE(r.h.logged("Logged on again to 127.0.0.1, back in www"));
    r.h.form->FormDestroy();
    const auto failed = recordValues(r.h.dir.file(kRunRecordFile),
                                     {"' '.join(t['remote'] for t in d['transfers'] if t['result'] != 'ok')",
                                      "len(d['transfers'])"});
    EXPECT_EQ(failed[1], "30");
    EXPECT_EQ(failed[0].find(' '), std::string::npos) << "more than one file failed: " << failed[0];
    if (!failed[0].empty()) {
        EXPECT_EQ(r.h.get("FTP error count", "number"), "1");
    }
    for (const auto& n : names) {
        if (n != failed[0]) {
            EXPECT_TRUE(r.arrived("www/" + n, n)) << n;
        }
    }
}

// Grouped uploads go into their directory and come back up exactly when they got in.
TEST(MainSession, GroupedUploadDirectories)
{
    struct Case {
        const char* name;
        bool dirOnServer;
        bool checkCwd;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // The group's last file is refused: the session still comes back for the next item.
        {"directory there", true, false, {"www/graphs/g1.gif", "www/page.htm"}},
        {"directory missing", false, false, {"www/g1.gif", "www/page.htm"}},
        // With "check CWD" the failed change blocks the uploads that depend on it.
        {"directory missing, check CWD", false, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploadRun r(false, {"--refuse", "g2.gif"});
        if (c.dirOnServer)
            fs::create_directories(r.remote("www/graphs"));
        if (c.checkCwd)
            r.h.set("Connections", "check CWD", "yes");
        r.h.set("Grouped upload", "remote directory", "graphs");
        r.list("Grouped local filenames", "Grouped remote filenames", {"g1.gif", "g2.gif"});
        r.webfiles({"page.htm"});
        r.agenda({"dogrouped", "doupload"});
        r.h.run();
        EXPECT_EQ(r.onServer(), c.expected);
    }
}

// A group two levels down with a file of its own directory among its files: that file comes
// back into the group's directory, and the group back to the web directory.
TEST(MainSession, GroupWithAFileOfItsOwnDirectory)
{
    for (bool sftp : {false, true}) {
        SCOPED_TRACE(sftp ? "SFTP" : "FTP");
        UploadRun r(sftp);
        fs::create_directories(r.remote("www/graphs/daily/dials"));
        r.h.set("Grouped upload", "remote directory", "graphs/daily");
        r.h.set("new ftp setup", "remote dir name 7", "dials");
        r.list("Grouped local filenames", "Grouped remote filenames", {"g1.gif", "tempdial.gif", "g3.gif"});
        r.webfiles({"page.htm"});
        r.agenda({"dogrouped", "doupload"});
        r.h.run();
        EXPECT_EQ(r.onServer(), (std::vector<std::string>{"www/graphs/daily/dials/tempdial.gif",
                                                          "www/graphs/daily/g1.gif", "www/graphs/daily/g3.gif",
                                                          "www/page.htm"}));
    }
}

// A refused file is logged, counted and recorded; the list goes on with its next file, and
// the agenda with its next item once the item is done.
TEST(MainSession, RefusedFileIsRecordedAndTheRunGoesOn)
{
    UploadRun r(false, {"--refuse", "b.gif"});
    r.webfiles({"a.gif", "b.gif", "c.gif"});
    r.h.set("Manualupload", "filename", r.page("manual.txt"));
    r.h.set("Manualupload", "remotefilename", "manual.txt");
    r.agenda({"doupload", "domanual"});
    r.h.run();
    EXPECT_EQ(r.onServer(), (std::vector<std::string>{"www/a.gif", "www/c.gif", "www/manual.txt"}));
    const long error = r.h.indexOf("FTP error occured");
    ASSERT_GT(error, 0);
    EXPECT_EQ(r.h.view.log.at(error - 1).substr(0, 4), "550 ");
    EXPECT_EQ(r.h.view.log.at(error + 1), "FTP error, looking for next agenda item");
    // The list finished before the next item started.
    EXPECT_LT(r.h.indexOf("No more files to upload"), r.h.indexOf("there are 1 more things to do"));
    EXPECT_EQ(r.h.get("FTP error count", "number"), "1");
    const auto log = r.h.lines("ftplog.txt");
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].substr(0, 10), "Error 550 ");
    EXPECT_EQ(log[0].substr(log[0].size() - 18), " with FTP transfer");
    EXPECT_EQ(log[1].substr(0, 17), "Error occured at:");
    EXPECT_TRUE(r.noLocalTemps());
    // Only what went up is listed and counted.
    EXPECT_EQ(r.h.view.files, (std::vector<std::string>{"Uploading " + r.web("a.gif") + " -> a.gif",
                                                         "Uploading " + r.web("c.gif") + " -> c.gif",
                                                         "Uploading " + r.web("manual.txt") + " -> manual.txt"}));
    EXPECT_EQ(r.h.form->st.totalbytes, 3 * 3000);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Uploading " + r.web("b.gif") + " -> b.gif"), 0);
    // The record: the refused file with the server's reply, its item failed, the next done.
    r.h.form->FormDestroy();
    const auto v = recordValues(r.h.dir.file(kRunRecordFile),
                                {kItems, "[(t['item'], t['remote'], t['bytes'], t['result']) for t in d['transfers']]",
                                 "d['transfers'][1]['error'][:4]", "(d['ending'], d['ok'], d['totals']['failures'])"});
    EXPECT_EQ(v[0], "ftp:doupload=failed ftp:domanual=done");
    EXPECT_EQ(v[1], R"([[0, "a.gif", 3000, "ok"], [0, "b.gif", 0, "failed"], [0, "c.gif", 3000, "ok"], )"
                    R"([1, "manual.txt", 3000, "ok"]])");
    EXPECT_EQ(v[2], "550 ");
    EXPECT_EQ(v[3], R"(["done", false, 1])");
}

// A rename the server refuses fails the file, as a refused upload does: logged, counted,
// recorded in "ftplog.txt" and in the run's record, not listed, not in the totals. Our file
// under its temporary name is removed from the server (when the server refuses that too, one
// line says so), the file under the name stays as it was, and renaming is off for the rest of
// the run. pure-ftpd with renames forbidden refuses RNFR; over SFTP, a folder under the name.
TEST(MainSession, RefusedRenameFailsTheFile)
{
    using Strings = std::vector<std::string>;
    struct Case {
        const char* name;
        Server server;
        Strings serverArgs;
        bool folderAtName; // the name is taken by a folder, else by the file of an earlier run
        std::string failure; // the start of the refusal, as logged and recorded
        std::string stays;   // the line that says the temporary file stays, or ""
        Strings onServer;
    };
    const Case cases[] = {
        {"pure-ftpd, renames forbidden", Server::PureFtpd, {"--no-rename"}, false, "550 Rename/move failure", "",
         {"www/a.gif", "www/b.gif", "www/c.gif"}},
        {"pure-ftpd, renames and deletions forbidden", Server::PureFtpd, {"--no-rename", "--keep-all-files"}, false,
         "550 Rename/move failure",
         "The temporary file a.giftemp stays on the server, its removal failed: 550 Could not delete a.giftemp: "
         "Operation not permitted",
         {"www/a.gif", "www/a.giftemp", "www/b.gif", "www/c.gif"}},
        {"SFTP, a folder under the name", Server::Sftp, {}, true, "Cannot rename a.giftemp to a.gif", "",
         {"www/a.gif/keep.txt", "www/b.gif", "www/c.gif"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploadRun r(c.server, c.serverArgs);
        r.h.set("Connections", "use rename", "yes");
        const std::string earlier = c.folderAtName ? "www/a.gif/keep.txt" : "www/a.gif";
        fs::create_directories(fs::path(r.remote(earlier)).parent_path());
        writeBytes(r.remote(earlier), "of the run before");
        r.webfiles({"a.gif", "b.gif", "c.gif"});
        r.agenda({"doupload"});
        r.h.run();

        EXPECT_EQ(r.onServer(), c.onServer);
        EXPECT_EQ(readBytes(r.remote(earlier)), "of the run before");
        EXPECT_TRUE(r.arrived("www/b.gif", "b.gif"));
        EXPECT_TRUE(r.arrived("www/c.gif", "c.gif"));
        EXPECT_FALSE(r.h.subs().mainserver->renameit);
        const long error = r.h.indexOf("FTP error occured");
        ASSERT_GT(error, 0);
        EXPECT_EQ(r.h.view.log.at(error - 1).rfind(c.failure, 0), 0u) << r.h.view.log.at(error - 1);
        if (c.stays.empty())
            EXPECT_FALSE(r.h.loggedStartingWith("The temporary file"));
        else
            EXPECT_TRUE(r.h.logged(c.stays));
        EXPECT_EQ(r.h.get("FTP error count", "number"), "1");
        const auto log = r.h.lines("ftplog.txt");
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0].rfind("Error " + c.failure, 0), 0u) << log[0];
        EXPECT_EQ(log[0].substr(log[0].size() - 18), " with FTP transfer");
        EXPECT_EQ(r.h.view.files, (Strings{"Uploading " + r.web("b.gif") + " -> b.gif",
                                           "Uploading " + r.web("c.gif") + " -> c.gif"}));
        EXPECT_EQ(r.h.form->st.totalbytes, 2 * 3000);
        r.h.form->FormDestroy();
        EXPECT_EQ(recordValues(r.h.dir.file(kRunRecordFile),
                               {"[(t['remote'], t['result']) for t in d['transfers']]",
                                "d['transfers'][0]['error'].startswith(" + std::string("'") + c.failure + "')"}),
                  (Strings{R"([["a.gif", "failed"], ["b.gif", "ok"], ["c.gif", "ok"]])", "true"}));
    }
}

// A value from the store that cannot be sent as it is: with a control character in the
// password it fails the log-on before anything is sent (today's attack: "pw" CR LF "DELE
// victim.txt"); in a remote name, a control character or a byte that is not UTF-8 (0xFF is a
// Telnet command to an FTP server) fails that file only, recorded and counted, and the session
// goes on without logging on again. Every line written shows such bytes escaped: the session
// log, "ftplog.txt", "ftplogfull.txt" and the record stay UTF-8 text with no line breaks of
// their own.
TEST(MainSession, ValuesThatCannotBeSentFailTheLogOnOrTheFileTheyAreIn)
{
    const std::string inject = "\r\nDELE victim.txt";
    struct Case {
        const char* name;
        std::string password, remote;
        std::string refusal; // the line that refuses it
    };
    const Case cases[] = {
        {"password with a line break", "secret" + inject, "evil.htm",
         "The password contains a control character; refused, nothing was sent"},
        {"remote name with a line break", "secret", "evil" + inject,
         "The remote name \"evil\\r\\nDELE victim.txt\" contains a control character; refused, nothing was sent"},
        {"remote name not UTF-8", "secret", "evil\xE9\xFF\xF4.htm",
         "The remote name \"evil\\xE9\\xFF\\xF4.htm\" is not UTF-8 text and cannot be sent as it is; refused, "
         "nothing was sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool logonFails = c.password != "secret";
        TempDir scratch;
        const std::string commands = scratch.file("commands.log");
        UploadRun r(false, {"--log", commands});
        writeBytes(r.remote("www/victim.txt"), "keep me");
        r.h.set("Connections", "FTPPassword", c.password);
        r.page("evil.htm");
        r.h.add("Files", {r.page("a.gif")});
        r.h.add("Remote Files", {"a.gif"});
        r.h.add("Files", {r.web("evil.htm")});
        r.h.add("Remote Files", {c.remote});
        r.webfiles({"c.gif"});
        r.agenda({"doupload"});
        r.h.run();
        EXPECT_EQ(readBytes(r.remote("www/victim.txt")), "keep me");
        const std::string received = readBytes(commands);
        EXPECT_EQ(received.find("DELE"), std::string::npos);
        EXPECT_EQ(received.find("evil"), std::string::npos);
        EXPECT_TRUE(r.h.logged(c.refusal));
        if (logonFails) {
            EXPECT_EQ(received, "") << "something was sent";
            EXPECT_TRUE(r.h.logged("Doing abort procedure/program close..."));
        } else {
            EXPECT_EQ(r.onServer(), (std::vector<std::string>{"www/a.gif", "www/c.gif", "www/victim.txt"}));
            size_t logons = 0;
            for (size_t p = received.find("USER "); p != std::string::npos; p = received.find("USER ", p + 1))
                ++logons;
            EXPECT_EQ(logons, 1u);
        }
        EXPECT_EQ(r.h.get("FTP error count", "number"), "1");
        const auto log = r.h.lines("ftplog.txt");
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0].rfind("Error The ", 0), 0u) << log[0];
        EXPECT_EQ(std::count(log.begin(), log.end(), "DELE victim.txt"), 0);
        for (const auto& line : r.h.view.log) {
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
            EXPECT_TRUE(isValidUtf8(line)) << line;
        }
        r.h.form->FormDestroy();
        for (const char* file : {"ftplog.txt", "ftplogfull.txt", kRunRecordFile})
            EXPECT_TRUE(isValidUtf8(readBytes(r.h.dir.file(file)))) << file;
    }
}

// The temporary copies are made in a folder of their own in the program folder, never
// beside the web files (whatever is there under NAME + "temp", a link included, stays as it
// was). A run that was killed leaves the copy it was sending there; the next run removes it
// (a link too, without following it; a folder there is not ours), and its own copies go with
// their files.
TEST(MainSession, TemporaryCopiesInAFolderOfTheirOwn)
{
    UploadRun r(true); // SFTP: its log line shows the copy that goes up
    TempDir elsewhere;
    const std::string target = elsewhere.file("precious.txt");
    writeBytes(target, "the user's own file");
    r.page("index.htm", 5000);
    fs::create_symlink(target, r.web("index.htmtemp"));
    const std::string copies = r.h.dir.path + kCopyFolder + "/";
    fs::create_directories(copies + "a-folder");
    writeBytes(copies + "graph.giftemp", "left by a killed run");
    fs::create_symlink(target, copies + "index.htmtemp");
    r.webfiles({"index.htm"});
    r.agenda({"doupload"});
    r.h.run();

    EXPECT_TRUE(r.arrived("www/index.htm", "index.htm"));
    EXPECT_EQ(readBytes(target), "the user's own file");
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(r.h.dir.path + "web"))
        beside.push_back(e.path().filename().string());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"index.htm", "index.htmtemp"}));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(copies))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"a-folder"});
    // The copy went up from the folder, and is gone.
    EXPECT_TRUE(r.h.logged("SFTP Uploading " + copies + "index.htmtemp - >index.htm")) << joined(r.h.view.log);
}

// With renaming on, a remote name with a folder of its own, absolute or relative, is stored
// and renamed in that folder; the next file goes to the web directory as usual.
TEST(MainSession, RemoteNameWithItsOwnFolderIsRenamedThere)
{
    for (bool sftp : {false, true}) {
        SCOPED_TRACE(sftp ? "SFTP" : "FTP");
        UploadRun r(sftp);
        fs::create_directories(r.remote("www/sub"));
        r.h.set("Connections", "use rename", "yes");
        const std::string abs = (sftp ? r.site.path : std::string("/")) + "abs.txt";
        r.h.add("Files", {r.page("abs.txt"), r.page("rel.txt")});
        r.h.add("Remote Files", {abs, "sub/rel.txt"});
        r.webfiles({"index.htm"});
        r.agenda({"doupload"});
        r.h.run();
        EXPECT_EQ(r.onServer(), (std::vector<std::string>{"abs.txt", "www/index.htm", "www/sub/rel.txt"}));
        EXPECT_TRUE(r.h.subs().mainserver->renameit);
    }
}

// The overall time-out during a transfer the server never finishes: the transfer is
// abandoned, the time-out is recorded, and the run and its session end at once, although the
// server answers nothing more (not even QUIT). The clock is virtual; the transfer's waits
// move it on.
TEST(MainSession, OverallTimeOutDuringAStalledTransferEndsTheRunAtOnce)
{
    FormHarness h(FormHarness::Real);
    TestServer server = TestServer::hostileFtp({"--stall-after-150", "a.gif", "--silent-quit"});
    writeBytes(h.dir.file("a.gif"), std::string(4000, 'a'));
    h.set("Connections", "FTPHost", "127.0.0.1");
    h.set("Connections", "FTP Port", std::to_string(server.port()));
    h.set("Connections", "use passive", "yes");
    h.set("Overalltimeout", "period", "0");
    h.add("Files", {h.dir.file("a.gif")});
    h.add("Remote Files", {"a.gif"});
    h.add("Agenda", {"doupload"});
    h.touch("ftplog.txt");
    MainServer& main = *h.subs().mainserver;
    main.ftpclient.events.pump = [&] {
        if (h.logged("150 Ok to send data."))
            h.clock.advance(20000);
        return h.loop.pump();
    };
    const auto start = std::chrono::steady_clock::now();
    h.run();
    h.form.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_TRUE(h.logged("Overall time out"));
    EXPECT_TRUE(h.logged("STOR a.gif"));
    EXPECT_FALSE(h.logged("226 Transfer complete."));
    EXPECT_EQ(h.lines("ftplog.txt").at(0), "Program closed after 1 minutes time out");
    EXPECT_EQ(h.get("FTP program running", "yes?"), "no");
}

// The overall time-out while several FTP sessions wait on transfers the server never
// finishes, before its reply to STOR or after the file's data (where the library waits for the
// last reply without returning, on the run's thread for the client's own session): every
// session stops, and the run ends at once.
TEST(MainSession, OverallTimeOutWithFilesOnSeveralFtpSessions)
{
    const std::vector<std::string> names = numbered("page", 30, ".htm");
    for (bool afterData : {false, true}) {
        SCOPED_TRACE(afterData ? "no reply after the data" : "no reply to STOR");
        TempDir logs;
        std::vector<std::string> args{"--log", logs.file("commands")};
        if (afterData) {
            for (const auto& n : names)
                args.insert(args.end(), {"--stall-after-150", n + "temp"});
            args.push_back("--silent-quit");
        } else {
            args.insert(args.end(), {"--stall-on", "page12.htmtemp"});
        }
        UploadRun r(afterData ? Server::Hostile : Server::Ftp, args);
        r.h.set("Connections", "FTP parallel connections", "4");
        r.h.set("Connections", "use rename", "yes");
        r.h.set("Overalltimeout", "period", "0");
        r.webfiles(names);
        r.agenda({"doupload"});
        const std::string stalled = afterData ? "STOR page0.htmtemp" : "STOR page12.htmtemp";
        MainServer& main = *r.h.subs().mainserver;
        main.ftpclient.events.pump = [&] {
            if (readBytes(logs.file("commands")).find(stalled) != std::string::npos)
                r.h.clock.advance(20000);
            return r.h.loop.pump();
        };
        const auto start = std::chrono::steady_clock::now();
        r.h.run();
        r.h.form.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_TRUE(r.h.logged("Overall time out"));
        EXPECT_FALSE(fs::exists(r.remote("www/page12.htm")));
        EXPECT_EQ(r.h.lines("ftplog.txt").at(0), "Program closed after 1 minutes time out");
    }
}

// The server drops the control connection in the middle of a list: the session logs on
// again and the rest of the list still reaches the web directory.
TEST(MainSession, DroppedConnectionInTheMiddleOfAList)
{
    UploadRun r(false, {"--drop-on", "b.giftemp"});
    r.h.set("Connections", "use rename", "yes");
    r.webfiles({"a.gif", "b.gif", "c.gif", "d.gif"});
    r.agenda({"doupload"});
    r.h.run();
    EXPECT_EQ(r.onServer(), (std::vector<std::string>{"www/a.gif", "www/c.gif", "www/d.gif"}));
    EXPECT_TRUE(r.h.logged("Connection to 127.0.0.1 was lost, logging on again"));
    EXPECT_TRUE(r.h.logged("Logged on again to 127.0.0.1, back in www"));
}

// Per-file directories through the loop, with a relative and an absolute web directory: the
// file goes into its own directory and the next one back into the web directory.
TEST(MainSession, PerFileDirectoryAndBackWithRelativeOrAbsoluteWebDirectory)
{
    for (bool sftp : {false, true}) {
        for (bool absolute : {false, true}) {
            SCOPED_TRACE(std::string(sftp ? "SFTP" : "FTP") + (absolute ? " absolute" : " relative"));
            UploadRun r(sftp);
            fs::create_directories(r.remote("www/dials"));
            if (absolute)
                r.h.set("Connections", "RemoteDir", sftp ? r.site.path + "www" : "/www");
            r.h.set("new ftp setup", "remote dir name 7", "dials");
            r.webfiles({"tempdial.gif", "index.htm"});
            r.agenda({"doupload"});
            r.h.run();
            EXPECT_EQ(r.onServer(), (std::vector<std::string>{"www/dials/tempdial.gif", "www/index.htm"}));
            EXPECT_TRUE(r.h.logged("Changing to new remote directory for this file"));
            EXPECT_TRUE(r.h.logged("Changing back to original dir for this file"));
        }
    }
}

// The other items of the FTP agenda on the main server.
TEST(MainSession, AgendaItemsOnTheMainServer)
{
    for (bool sftp : {false, true}) {
        SCOPED_TRACE(sftp ? "SFTP" : "FTP");
        UploadRun r(sftp);
        fs::create_directories(r.remote("www/backup"));
        fs::create_directories(r.remote("www/history"));
        writeBytes(r.remote("www/remotecontrol.txt"), "");
        writeBytes(r.remote("www/index.wml"), "old");
        r.h.set("Send Email", "Option to send", "yes");
        // WAP pages: the main page and the numbered pages that exist.
        for (const char* n : {"index.wml", "index1.wml", "index3.wml"})
            r.page(n);
        // Data backup into its own directory.
        r.h.set("New backup location", "ftp usedir name", "backup");
        r.h.set("New backup location", "ftp usedir local name", r.page("backup.zip"));
        r.h.set("New backup location", "ftp usedir remote name", "backup.zip");
        // Averages/extremes: the graphs into their own directory, the files into the web one.
        r.h.set("Week report", "upload date graphs remotedir", "yes");
        r.h.set("Week report", "upload date graphs remotedir text", "history");
        r.list("Files extreme graph", "Remote Files extreme graph", {"avgraph.gif"});
        r.list("Files extreme", "Remote Files extreme", {"avext.htm"});
        // Files downloaded by the run, from the program folder's "downloads".
        fs::create_directories(r.h.dir.path + "downloads");
        writeBytes(r.h.dir.path + "downloads/radar.gif", "radar");
        r.h.set("Downloadsettings", "do http uploads?", "yes");
        r.h.add("Download upload local file", {"radar.gif"});
        r.h.add("Download upload remote file", {"radar.gif"});
        r.agenda({"remotecontrol", "createwapdirectory", "dowapupload", "dobackupupload", "doextreme",
                  "dodownloadupload", "dodownloadupload2"});
        r.h.run();
        EXPECT_EQ(r.onServer(), (std::vector<std::string>{"www/avext.htm", "www/backup/backup.zip",
                                                          "www/history/avgraph.gif", "www/radar.gif",
                                                          "www/wap/index.wml", "www/wap/index1.wml",
                                                          "www/wap/index3.wml"}));
        EXPECT_TRUE(r.h.form->st.remotecontrolfound);
        EXPECT_TRUE(r.h.form->st.doingavextupload);
        // Only the first remote-control file was there: e-mail sending is back on.
        EXPECT_EQ(r.h.get("Send Email", "Option to send"), "YES");
    }
}

// The progress display: percentage, title and tray hint from the file size, and the speed.
TEST(Progress, PercentTitleHintAndSpeed)
{
    FormHarness h;
    TransferProgress f(h.form->run());
    f.startfile(250000, "graph.gif");
    f.transferstarts();
    h.clock.advance(500);
    f.ftpclientTransfer(125000);
    EXPECT_EQ(h.view.progress.back(), 50);
    EXPECT_EQ(h.view.title, "50% graph.gif");
    EXPECT_EQ(h.view.trayHint, "50% graph.gif");
    EXPECT_EQ(h.view.trayImage, 1);
    EXPECT_EQ(h.view.speed, "2500.0");
    h.clock.advance(500);
    f.ftpclientTransfer(175000);
    EXPECT_EQ(h.view.speed, "1000.0");
    // Same tick: no speed, and the FTP figure goes blank.
    f.ftpclientTransfer(180000);
    EXPECT_EQ(h.view.speed, "");
    // SFTP: the gauge follows the file, the speed the bytes of the whole session over a second
    // or more (a file may have been acknowledged whole before its turn); the figure stays
    // between two figures.
    f.sessionBytes(1000000);
    h.clock.advance(500);
    f.sessionBytes(1100000);
    f.SFTPclientTransfer(230000, "other.gif");
    EXPECT_EQ(h.view.speed, "");
    EXPECT_EQ(h.view.title, "92% other.gif");
    h.clock.advance(700);
    f.sessionBytes(1240000);
    EXPECT_EQ(h.view.speed, "2000.0");
    f.SFTPclientTransfer(240000, "other.gif");
    EXPECT_EQ(h.view.speed, "2000.0");
    // A new session counts from its own start.
    f.sessionBytes(5000);
    h.clock.advance(1000);
    f.sessionBytes(105000);
    EXPECT_EQ(h.view.speed, "1000.0");

    // Sizes past 2 GiB count in full.
    f.startfile(3LL << 30, "big.zip");
    f.ftpclientTransfer(3LL << 29);
    EXPECT_EQ(h.view.progress.back(), 50);
    EXPECT_EQ(h.view.title, "50% big.zip");

    // A size of 101 bytes or less, or none taken (100), never moves the gauge or the title.
    for (int32_t max : {100, 101}) {
        f.startfile(max, "small.gif");
        h.view.progress.clear();
        h.view.title.clear();
        f.ftpclientTransfer(50);
        EXPECT_TRUE(h.view.progress.empty());
        EXPECT_EQ(h.view.title, "");
    }
}

// FTP on several sessions: the speed figure is that of all sessions' bytes, and the figure of
// a single file gives way to it while they come (for two seconds after the last figure).
TEST(Progress, FtpFileSpeedGivesWayToTheSessionsSpeed)
{
    FormHarness h;
    TransferProgress f(h.form->run());
    f.startfile(250000, "graph.gif");
    f.transferstarts();
    f.sessionBytes(0);
    h.clock.advance(1000);
    f.sessionBytes(1234567);
    EXPECT_EQ(h.view.speed, "12345.7");
    h.clock.advance(500);
    f.ftpclientTransfer(125000);
    EXPECT_EQ(h.view.speed, "12345.7");
    EXPECT_EQ(h.view.progress.back(), 50);
    h.clock.advance(2000);
    f.ftpclientTransfer(175000);
    EXPECT_EQ(h.view.speed, "250.0");
}

// The error event: logged and counted; a certificate error does not move the agenda on; the
// data-connection time-out reply closes the run.
TEST(Progress, ErrorEventsAndTheDataConnectionTimeOut)
{
    FormHarness h;
    h.touch("ftplog.txt");
    h.form->FormCreate();
    MainServer& main = *h.subs().mainserver;
    main.progress.ftpclientError("error verifying server certificate: self-signed");
    EXPECT_TRUE(h.logged("FTP error occured"));
    EXPECT_FALSE(h.logged("FTP error, looking for next agenda item"));
    EXPECT_EQ(h.get("FTP error count", "number"), "1");
    main.ftpclientPITrail("425 Can't open data connection.");
    EXPECT_FALSE(h.form->closed());
    main.ftpclientPITrail("425 Can't build data connection: Connection timed out.");
    EXPECT_TRUE(h.form->closed());
}


// The internet-sharing probe logs on to the web server's host on port 21, only to bring a
// shared line up; a probe that fails there goes to the run's error handler, which ends the run
// before the main server's log-on: nothing goes up.
TEST(MainSession, AFailedSharingProbeEndsTheRunBeforeTheLogOn)
{
    UploadRun r;
    r.h.set("Executeskpush", "internet sharing", "yes");
    r.webfiles({"index.htm"});
    r.agenda({"doupload"});
    r.h.run();
    EXPECT_TRUE(r.h.logged("Internet sharing..."));
    EXPECT_TRUE(r.h.loggedStartingWith("ERROR: "));
    EXPECT_FALSE(r.h.loggedStartingWith("Logging onto FTP server"));
    EXPECT_EQ(r.onServer(), std::vector<std::string>{});
}



// "FTP parallel connections": 1 to 8 sessions, 1 when empty; a value that is no number ends
// the run through the error handler, as the other numbers of the settings do.
TEST(MainSession, ParallelConnectionsSetting)
{
    const std::pair<const char*, int> cases[] = {{"", 1}, {"0", 1}, {"3", 3}, {"12", 8}};
    for (const auto& [value, sessions] : cases) {
        FormHarness h;
        h.set("Connections", "FTP parallel connections", value);
        h.form->FormCreate();
        EXPECT_EQ(h.subs().mainserver->ftpclient.ParallelSessions, sessions) << value;
    }
    FormHarness bad;
    bad.set("Connections", "FTP parallel connections", "4x");
    bad.run();
    EXPECT_TRUE(bad.loggedStartingWith("ERROR: '4x' is not a valid integer value"));
    EXPECT_TRUE(bad.form->closed());
}

// The commands of the session log that name a file (STOR, RNFR, RNTO, DELE), in the order
// logged.
std::vector<std::string> fileCommands(const std::vector<std::string>& log)
{
    std::vector<std::string> out;
    for (const auto& l : log)
        for (const char* verb : {"STOR ", "RNFR ", "RNTO ", "DELE "})
            if (l.rfind(verb, 0) == 0)
                out.push_back(l);
    return out;
}

// What fileCommands shows of files stored under temporary names and renamed, one after the
// other.
std::vector<std::string> storedAndRenamed(const std::vector<std::string>& names)
{
    std::vector<std::string> out;
    for (const auto& n : names)
        for (const std::string& c : {"STOR " + n + "temp", "RNFR " + n + "temp", "RNTO " + n})
            out.push_back(c);
    return out;
}

// ProFTPD as Debian ships it, whose TLS module demands by default that every data connection
// resumes the TLS session of its own control connection: plain FTP, explicit FTPS and FTPS
// from the first byte, passive and active, on one session and on four ("FTP parallel
// connections"), each with a list of many files under temporary names. Every file arrives,
// each session logs on once and the data connections of each resume its TLS session, and the
// session log shows each file's commands together, in the order of the list.
TEST(Proftpd, ManyFilesInEveryMode)
{
    struct Case {
        const char* name;
        const char* tls; // the server's
        bool ftps, explicitTls, passive;
        int sessions;
    };
    const Case cases[] = {
        {"FTP passive", "none", false, false, true, 1},
        {"FTP active", "none", false, false, false, 1},
        {"FTPS explicit passive", "explicit", true, true, true, 1},
        // The files go on passive data connections where active ones would be in clear.
        {"FTPS explicit active", "explicit", true, true, false, 1},
        {"FTPS implicit", "implicit", true, false, true, 1},
        {"FTP passive, 4 sessions", "none", false, false, true, 4},
        {"FTP active, 4 sessions", "none", false, false, false, 4},
        {"FTPS explicit passive, 4 sessions", "explicit", true, true, true, 4},
    };
    const std::vector<std::string> names = numbered("page", 40, ".htm");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir logs;
        UploadRun r(Server::Proftpd, {"--tls", c.tls, "--tls-log", logs.file("tls.log"), "--log", logs.file("commands")});
        r.h.set("Connections", "FTP parallel connections", std::to_string(c.sessions));
        r.h.set("Connections", "use passive", c.passive ? "yes" : "no");
        r.h.set("Connections", "use rename", "yes");
        if (c.ftps)
            r.h.set("Connections", "use FTPS", "yes");
        if (c.explicitTls)
            r.h.set("Connections", "use FTPS explicit", "yes");
        int64_t total = 0;
        for (size_t i = 0; i < names.size(); ++i) {
            r.page(names[i], 1000 + 997 * i);
            total += 1000 + 997 * static_cast<int64_t>(i);
        }
        r.webfiles(names);
        r.agenda({"doupload"});
        r.h.run();
        std::vector<std::string> expected;
        for (const auto& n : names) {
            expected.push_back("www/" + n);
            EXPECT_TRUE(r.arrived("www/" + n, n)) << n;
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(r.onServer(), expected);
        EXPECT_FALSE(r.h.logged("FTP error occured"));
        EXPECT_EQ(r.h.get("FTP error count", "number"), "");
        EXPECT_EQ(fileCommands(r.h.view.log), storedAndRenamed(names));
        EXPECT_EQ(r.h.view.files.size(), names.size());
        EXPECT_EQ(r.h.form->st.totalbytes, total);
        const auto commands = readTextLines(logs.file("commands"));
        EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const std::string& l) { return l.rfind("USER ", 0) == 0; }),
                  c.sessions);
        for (int n = 2; n <= c.sessions; ++n)
            EXPECT_TRUE(r.h.logged("Logged on to 127.0.0.1, FTP session " + std::to_string(n) + " of 4"));
        if (c.ftps) {
            EXPECT_TRUE(r.h.loggedStartingWith("SSL connection using TLSv1.2 / "));
            EXPECT_TRUE(r.h.logged("CN = 127.0.0.1 CN = 127.0.0.1 self-signed certificate"));
            const std::string tlsLog = readBytes(logs.file("tls.log"));
            EXPECT_EQ(tlsLog.find("did not reuse"), std::string::npos) << tlsLog;
        }
    }
}

// A server that takes fewer sessions of a user than the setting asks for: the sessions it
// refuses are left out with one log line, which is no error, and the files go up on the
// sessions there are.
TEST(Proftpd, ServerTakesFewerSessionsThanTheSetting)
{
    TempDir logs;
    UploadRun r(Server::Proftpd, {"--max-clients-per-user", "2", "--log", logs.file("commands")});
    r.h.set("Connections", "FTP parallel connections", "4");
    r.h.set("Connections", "use rename", "yes");
    const std::vector<std::string> names = numbered("page", 20, ".htm");
    r.webfiles(names);
    r.agenda({"doupload"});
    r.h.run();
    for (const auto& n : names)
        EXPECT_TRUE(r.arrived("www/" + n, n)) << n;
    EXPECT_EQ(fileCommands(r.h.view.log), storedAndRenamed(names));
    auto count = [&](const std::string& prefix) {
        return std::count_if(r.h.view.log.begin(), r.h.view.log.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("The server refused further FTP sessions (530 Sorry, the maximum number of clients (2) for this "
                    "user are already connected.): going on with 2 of 4"),
              1);
    EXPECT_EQ(count("Logged on to 127.0.0.1, FTP session "), 1);
    EXPECT_FALSE(r.h.logged("FTP error occured"));
    EXPECT_EQ(r.h.get("FTP error count", "number"), "");
    EXPECT_EQ(r.h.lines("ftplog.txt").at(0), "*******list of files uploaded********");
}

// Faults on one of several FTP sessions fail that file alone, as on one session: a refused
// upload, a connection that drops on the file (it goes up once more, then fails), a refused
// rename (renaming is off for the rest of the run, the temporary file goes); a rename that
// the server refuses onto an existing name is made again after a delete. The session log
// shows each file's commands together, in the order of the list.
TEST(MainSession, FaultsOnParallelFtpSessionsFailOnlyTheirFile)
{
    using Strings = std::vector<std::string>;
    struct Case {
        const char* name;
        Strings serverArgs;
        bool fails;           // page30.htm fails
        bool renamingStays;   // renaming is still on at the end
        std::string logged;   // a line of the session log, starting so
        Strings page30;       // its file commands ({}: the order is not checked)
    };
    const Case cases[] = {
        {"refused upload", {"--refuse", "page30.htmtemp"}, true, true, "550 Not enough privileges.",
         {"STOR page30.htmtemp"}},
        {"dropped connection", {"--drop-on", "page30.htmtemp"}, true, true, "The connection of FTP session ",
         {"STOR page30.htmtemp", "STOR page30.htmtemp"}},
        {"refused rename", {"--refuse-rename", "page30.htm"}, true, false, "553 ", {}},
        {"no rename onto an existing name", {"--no-rename-overwrite"}, false, true, "DELE page30.htm",
         {"STOR page30.htmtemp", "RNFR page30.htmtemp", "RNTO page30.htm", "DELE page30.htm", "RNFR page30.htmtemp",
          "RNTO page30.htm"}},
    };
    const std::vector<std::string> names = numbered("page", 40, ".htm");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploadRun r(Server::Ftp, c.serverArgs);
        r.h.set("Connections", "FTP parallel connections", "4");
        r.h.set("Connections", "use rename", "yes");
        if (!c.fails)
            writeBytes(r.remote("www/page30.htm"), "of the run before");
        r.webfiles(names);
        r.agenda({"doupload"});
        r.h.run();
        for (const auto& n : names)
            EXPECT_TRUE((c.fails && n == "page30.htm") || r.arrived("www/" + n, n)) << n;
        EXPECT_EQ(r.onServer().size(), names.size() - (c.fails ? 1 : 0)) << "a temporary file stayed";
        EXPECT_EQ(r.h.subs().mainserver->renameit, c.renamingStays);
        EXPECT_TRUE(r.h.loggedStartingWith(c.logged));
        EXPECT_EQ(r.h.get("FTP error count", "number"), c.fails ? "1" : "");
        EXPECT_EQ(r.h.view.files.size(), names.size() - (c.fails ? 1 : 0));
        if (!c.page30.empty()) {
            Strings expected = storedAndRenamed(names);
            const auto at = std::find(expected.begin(), expected.end(), "STOR page30.htmtemp");
            expected.insert(expected.erase(at, at + 3), c.page30.begin(), c.page30.end());
            EXPECT_EQ(fileCommands(r.h.view.log), expected);
        }
        r.h.form->FormDestroy();
        EXPECT_EQ(recordValues(r.h.dir.file(kRunRecordFile),
                               {"[t['remote'] for t in d['transfers'] if t['result'] == 'failed']"}),
                  Strings{c.fails ? R"(["page30.htm"])" : "[]"});
    }
}


// The run's own settings choose TLS and the SFTP key log-on.
TEST(MainSession, TlsAndKeyFileFromTheSettings)
{
    struct Case {
        const char* name;
        bool sftp;
        std::vector<std::string> serverArgs;
        std::vector<std::pair<std::string, std::string>> settings; // in "Connections" or "use sftp"
    };
    TempDir keys;
    const KeyPair locked = makeRsaKeyPair(keys.path, "pass phrase", "locked");
    const Case cases[] = {
        {"FTPS explicit", false, {"--tls", "explicit"}, {{"use FTPS", "yes"}, {"use FTPS explicit", "yes"}}},
        // Not on port 21: the automatic mode speaks TLS from the first byte.
        {"FTPS automatic", false, {"--tls", "implicit"}, {{"use FTPS", "yes"}}},
        {"SFTP key file", true, {"--authorized-key", locked.publicKey},
         {{"option file", "yes"}, {"option file name", locked.privateKey}, {"option file name pass", "pass phrase"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploadRun r(c.sftp, c.serverArgs);
        for (const auto& [key, value] : c.settings)
            r.h.set(c.sftp ? "use sftp" : "Connections", key, value);
        r.webfiles({"index.htm"});
        r.agenda({"doupload"});
        r.h.run();
        EXPECT_EQ(r.onServer(), std::vector<std::string>{"www/index.htm"});
        if (!c.sftp) {
            EXPECT_TRUE(r.h.loggedStartingWith("SSL connection using TLSv1."));
        }
    }
}

} // namespace
} // namespace skpush::test

namespace skpush::test {
namespace {

// SFTP host keys through a whole run: the first run records the server's key (the session
// log shows its real fingerprints); a run that meets another key for that server uploads
// nothing, says why and how to accept it, and records the failed log-on in "ftplog.txt".
TEST(MainSession, SftpHostKeyRecordedThenAChangedKeyRefusesTheLogOn)
{
    TempDir keys;
    const KeyPair other = makeKeyPair(keys.path, "other", "ed25519", "");
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed" : "first use");
        UploadRun r(true);
        const std::string known = r.h.dir.path + "known_hosts";
        const std::string entry = "[127.0.0.1]:" + std::to_string(r.server->port());
        if (changed) {
            std::istringstream pub(readBytes(other.publicKey));
            std::string type, blob;
            pub >> type >> blob;
            writeBytes(known, entry + " " + type + " " + blob + "\n");
        }
        r.webfiles({"index.htm"});
        r.agenda({"doupload"});
        r.h.run();
        EXPECT_TRUE(r.h.loggedStartingWith("SSH MD5 public key: "));
        EXPECT_TRUE(r.h.loggedStartingWith("SSH SHA256 public key: SHA256:"));
        if (!changed) {
            EXPECT_TRUE(r.h.loggedStartingWith("Host key of 127.0.0.1 port " + std::to_string(r.server->port()) +
                                               " seen for the first time: ssh-ed25519 SHA256:"));
            EXPECT_EQ(readBytes(known).rfind(entry + " ssh-ed25519 ", 0), 0u);
            EXPECT_EQ(r.onServer(), std::vector<std::string>{"www/index.htm"});
            EXPECT_EQ(r.h.get("FTP error count", "number"), "");
            continue;
        }
        EXPECT_EQ(r.onServer(), std::vector<std::string>{});
        const std::string refusal = "Host key of 127.0.0.1 port " + std::to_string(r.server->port()) + " refused: ";
        const long at = std::find_if(r.h.view.log.begin(), r.h.view.log.end(),
                                     [&](const std::string& l) { return l.rfind(refusal, 0) == 0; }) -
                        r.h.view.log.begin();
        ASSERT_LT(at, static_cast<long>(r.h.view.log.size()));
        EXPECT_EQ(r.h.view.log.at(at + 1).rfind("If the server's key was changed on purpose, remove the old key with: "
                                                "ssh-keygen -R \"" + entry + "\" -f " + known,
                                                0),
                  0u);
        EXPECT_FALSE(r.h.logged("Authentication complete"));
        EXPECT_EQ(r.h.get("FTP error count", "number"), "1");
        const auto log = r.h.lines("ftplog.txt");
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[0].rfind("Error " + refusal, 0), 0u) << log[0];
        EXPECT_EQ(log[0].substr(log[0].size() - 16), " with FTP log on");
        EXPECT_EQ(log[1].rfind("Error occured at:", 0), 0u) << log[1];
        EXPECT_EQ(log[2].rfind("If the server's key was changed on purpose", 0), 0u) << log[2];
        EXPECT_TRUE(r.h.form->closed());
        // The file still holds the key it had.
        EXPECT_EQ(readBytes(known).find("\n", readBytes(known).find('\n') + 1), std::string::npos);
    }
}

} // namespace
} // namespace skpush::test
