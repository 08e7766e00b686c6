// The other servers against real FTP servers on loopback: the second servers of the grouped
// lists, the WAP server, other servers 1 to 3, the anything-weather service and the AWS09
// download. One ProFTPD serves them all, a user (with a home of its own) per server, as they
// share the main server's port; results are checked on the server's disk.
#include "runrecordquery.h"
#include "servers.h"
#include "testutil.h"
#include "upload/mainserver.h"
#include "upload/otherservers.h"
#include "transfer/pieces.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <unistd.h>

namespace skpush::test {
namespace {

namespace fs = std::filesystem;

using Strings = std::vector<std::string>;

// The users of the server: the main server's, then one per other server. Every password is
// distinct, so that the logs can be searched for each.
struct User {
    const char* name;
    const char* password;
};
const User kUsers[] = {{"station", "pw-main"},   {"second", "pw-second"}, {"second2", "pw-second2"},
                       {"wap", "pw-wap"},         {"other1", "pw-other1"}, {"other2", "pw-other2"},
                       {"other3", "pw-other3"},   {"ftpuser", "m4rb@ze"},  {"aws", "pw-aws"}};

// A run of the real operations against one server with a home per user under `sites`; the
// main server is "station" with the web directory "www".
struct OthersRun {
    FormHarness h{FormHarness::Real};
    TempDir sites;
    std::optional<TestServer> server;

    enum Kind { Proftpd, Pyftpdlib };
    explicit OthersRun(std::vector<std::string> serverArgs = {}, Kind kind = Proftpd)
    {
        std::vector<std::string> args{"--root", home("station"), "--user", "station", "--password", "pw-main"};
        for (const User& u : kUsers) {
            fs::create_directories(home(u.name));
            if (std::string(u.name) != "station")
                args.insert(args.end(), {"--account", u.name, u.password, home(u.name)});
        }
        fs::create_directories(home("station") + "www");
        fs::create_directories(h.dir.path + "web");
        fs::create_directories(h.dir.path + "logs");
        args.insert(args.end(), serverArgs.begin(), serverArgs.end());
        server.emplace(kind == Proftpd ? TestServer::proftpd(args) : TestServer::ftp(args));
        h.set("Connections", "FTPHost", "127.0.0.1");
        h.set("Connections", "FTP Port", std::to_string(server->port()));
        h.set("Connections", "FTPUsername", "station");
        h.set("Connections", "FTPPassword", "pw-main");
        h.set("Connections", "RemoteDir", "www");
        h.set("Connections", "use passive", "yes");
        h.set("New webfiles location", "location", web(""));
        h.set("New logfiles location", "location", h.dir.path + "logs");
        h.set("FTP", "Log file", "yes");
        h.touch("ftplog.txt");
    }
    std::string home(const std::string& user) const { return sites.path + user + "/"; }
    std::string web(const std::string& name) const { return h.dir.path + "web/" + name; }
    // A file of the host with the given bytes (by default some of its own).
    std::string file(const std::string& name, std::optional<std::string> bytes = std::nullopt)
    {
        writeBytes(web(name), bytes ? *bytes : std::string(1000 + 37 * name.size(), name[0]));
        return web(name);
    }
    void list(const std::string& localSection, const std::string& remoteSection, const Strings& names)
    {
        for (const auto& n : names) {
            h.add(localSection, {file(n)});
            h.add(remoteSection, {n});
        }
    }
    Strings on(const std::string& user) const { return filesUnder(home(user)); }
    bool arrived(const std::string& user, const std::string& rel, const std::string& localName) const
    {
        return readBytes(home(user) + rel) == readBytes(web(localName));
    }
    bool noLocalTemps() const
    {
        for (const auto& f : filesUnder(h.dir.path + "web"))
            if (f.size() > 4 && f.compare(f.size() - 4, 4, "temp") == 0)
                return false;
        return true;
    }
    // No password of any server in the session log, "ftplog.txt" or "ftplogfull.txt".
    void expectNoPasswordWritten() const
    {
        const std::string logs = readBytes(h.dir.file("ftplog.txt")) + readBytes(h.dir.file("ftplogfull.txt"));
        EXPECT_FALSE(logs.empty());
        for (const User& u : kUsers) {
            EXPECT_EQ(logs.find(u.password), std::string::npos) << u.password;
            for (const auto& line : h.view.log)
                EXPECT_EQ(line.find(u.password), std::string::npos) << line;
        }
    }
    long count(const std::string& line) const { return std::count(h.view.log.begin(), h.view.log.end(), line); }
};

const char* const kGrouped = "Use 2nd ftp server for grouped";

void secondServer(OthersRun& r, int set, const std::string& user, const std::string& dir = "")
{
    const std::string n = set == 1 ? "" : "2";
    r.h.set(kGrouped, "ftp server name" + n, "127.0.0.1");
    r.h.set(kGrouped, "username" + n, user);
    r.h.set(kGrouped, "password" + n, std::string("pw-") + user);
    r.h.set(kGrouped, "remote directory" + n, dir);
}

// Server #1 sends the files whose list position has its flag exactly "yes" (a missing file
// keeps its position; "Yes" is not "yes"); a local path without a remote name is left out
// with a line; only what went up is counted and listed as uploaded.
TEST(SecondServer, FilesChosenByPosition)
{
    OthersRun r;
    secondServer(r, 1, "second");
    r.list("Grouped local filenames", "Grouped remote filenames", {"f1.htm", "f2.htm", "f3.htm", "f4.htm", "f5.htm"});
    fs::remove(r.web("f2.htm"));
    r.h.add("Grouped local filenames", {r.file("f6.htm")}); // no remote name
    r.h.set(kGrouped, "upload #1", "yes");
    r.h.set(kGrouped, "upload #3", "yes");
    r.h.set(kGrouped, "upload #4", "Yes");
    r.h.add("Agenda email", {"do2ndserverupload"});
    r.h.run();

    EXPECT_EQ(r.on("second"), (Strings{"f1.htm", "f3.htm"}));
    EXPECT_TRUE(r.arrived("second", "f1.htm", "f1.htm"));
    EXPECT_TRUE(r.h.logged("File not found " + r.web("f2.htm")));
    EXPECT_TRUE(r.h.logged("No remote file name for " + r.web("f6.htm") + ", file not sent"));
    EXPECT_EQ(r.h.st().totalbytes, fs::file_size(r.web("f1.htm")) + fs::file_size(r.web("f3.htm")));
    EXPECT_EQ(r.h.view.files, (Strings{r.web("f1.htm"), r.web("f3.htm")}));
    for (const char* line : {"Starting FTP transfer Now to 2nd server", "Logging onto :127.0.0.1",
                             "Logging onto FTP server....127.0.0.1", "Logging off from 2nd server grouped"})
        EXPECT_TRUE(r.h.logged(line)) << line;
    EXPECT_TRUE(r.h.logged("PASSWORD=****"));
    r.expectNoPasswordWritten();
}

// Server #1 in text mode: every line goes with one CR LF (the server keeps its own line
// ends), also across the client's read buffer; server #2 after it sends the same bytes in
// binary mode, and its "all2" sends the files beyond the fourth too.
TEST(SecondServer, TextModeThenBinaryWithAllFiles)
{
    TempDir logs;
    OthersRun r({"--log", logs.file("commands.log")});
    secondServer(r, 1, "second");
    secondServer(r, 2, "second2", "incoming");
    fs::create_directories(r.home("second2") + "incoming");
    r.h.set(kGrouped, "text format", "yes");
    r.h.set(kGrouped, "all", "yes");
    r.h.set(kGrouped, "all2", "yes");
    r.file("report.txt", "line 1\r\nline 2\nline 3\r\n");
    // A CR LF across the 64 KiB boundary of the client's reads, and a lone CR kept as it is.
    r.file("long.txt", std::string(65535, 'x') + "\r\ny\rz\r\n");
    r.h.add("Grouped local filenames", {r.web("report.txt"), r.web("long.txt")});
    r.h.add("Grouped remote filenames", {"report.txt", "long.txt"});
    const Strings six = {"g1.gif", "g2.gif", "g3.gif", "g4.gif", "g5.gif", "g6.gif"};
    r.list("Grouped local filenames2", "Grouped remote filenames2", six);
    r.h.add("Grouped local filenames2", {r.web("report.txt")});
    r.h.add("Grouped remote filenames2", {"report.txt"});
    r.h.add("Agenda email", {"do2ndserverupload", "do2ndserverupload2"});
    r.h.run();

    EXPECT_EQ(readBytes(r.home("second") + "report.txt"), "line 1\nline 2\nline 3\n");
    const std::string longOnServer = readBytes(r.home("second") + "long.txt");
    EXPECT_TRUE(longOnServer == std::string(65535, 'x') + "\ny\rz\n") << "its last bytes: " << longOnServer.substr(65530);
    EXPECT_TRUE(r.arrived("second2", "incoming/report.txt", "report.txt"));
    for (const auto& n : six)
        EXPECT_TRUE(r.arrived("second2", "incoming/" + n, n)) << n;
    EXPECT_EQ(r.on("second2").size(), 7u);
    EXPECT_TRUE(r.h.subs().otherservers->ftpclient.Binary);
    EXPECT_TRUE(r.h.logged("Remote DIR FTP server #2....incoming"));
    EXPECT_TRUE(r.h.logged("Logging onto FTP server #2....127.0.0.1"));
    const std::string commands = readBytes(logs.file("commands.log"));
    const size_t ascii = commands.find("TYPE A");
    ASSERT_NE(ascii, std::string::npos);
    EXPECT_NE(commands.find("TYPE I", ascii), std::string::npos);
}

// A failed log-on is recorded like the main server's, and the agenda goes on; a server with
// a certificate that does not verify is pinned on first use, as the main server's is.
TEST(SecondServer, LogOnFailureRecordedAndCertificatePinned)
{
    {
        OthersRun r;
        secondServer(r, 1, "second");
        r.h.set(kGrouped, "password", "wrong");
        r.h.set(kGrouped, "all", "yes");
        r.list("Grouped local filenames", "Grouped remote filenames", {"a.gif"});
        secondServer(r, 2, "second2");
        r.h.set(kGrouped, "all2", "yes");
        r.list("Grouped local filenames2", "Grouped remote filenames2", {"b.gif"});
        r.h.add("Agenda email", {"do2ndserverupload", "do2ndserverupload2"});
        r.h.run();
        EXPECT_EQ(r.on("second"), Strings{});
        EXPECT_EQ(r.on("second2"), Strings{"b.gif"});
        EXPECT_TRUE(r.h.logged("Not logged on to the server"));
        EXPECT_EQ(r.h.get("FTP error count", "number"), "1");
        const auto log = r.h.lines("ftplog.txt");
        ASSERT_GE(log.size(), 1u);
        EXPECT_EQ(log[0].rfind("Error 530 ", 0), 0u) << log[0];
        EXPECT_EQ(log[0].substr(log[0].size() - 16), " with FTP log on") << log[0];
    }
    {
        OthersRun r({"--tls", "explicit"});
        r.h.set("Connections", "use FTPS", "yes");
        r.h.set("Connections", "use FTPS explicit", "yes");
        secondServer(r, 1, "second");
        r.h.set(kGrouped, "all", "yes");
        r.list("Grouped local filenames", "Grouped remote filenames", {"a.gif"});
        r.h.add("Agenda email", {"do2ndserverupload"});
        r.h.run();
        EXPECT_EQ(r.on("second"), Strings{"a.gif"});
        const std::string pins = readBytes(r.h.dir.file("trusted-certificates.txt"));
        EXPECT_NE(pins.find("\n127.0.0.1 " + std::to_string(r.server->port()) + " "), std::string::npos) << pins;
        EXPECT_TRUE(r.h.loggedStartingWith("SSL connection using TLSv1.2 / "));
    }
}

// The WAP pages go to the WAP server's "wap" folder (under its directory, or at its root when
// the directory is empty); without a WAP host nothing goes anywhere. Either way the web files
// of the next item still reach the main server's web directory.
TEST(WapServer, PagesThenTheMainSessionGoesOn)
{
    struct Case {
        const char* name;
        const char* host;
        const char* dir;
        Strings expected; // on the WAP server
    };
    const Case cases[] = {
        {"directory", "127.0.0.1", "site", {"site/wap/index.wml", "site/wap/index2.wml"}},
        // "/wap": the server's root is the user's home only where ProFTPD can confine users.
        {"no directory", "127.0.0.1", "", {"wap/index.wml", "wap/index2.wml"}},
        {"no host", "", "site", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.dir).empty() && ::geteuid() != 0) {
            std::cout << "skipped \"" << c.name << "\": ProFTPD confines users to their homes only as root\n";
            continue;
        }
        OthersRun r;
        r.h.set("WAP uploads", "2nd server?", "yes");
        r.h.set("Use 2nd ftp server for wap", "ftp server name", c.host);
        r.h.set("Use 2nd ftp server for wap", "username", "wap");
        r.h.set("Use 2nd ftp server for wap", "password", "pw-wap");
        r.h.set("Use 2nd ftp server for wap", "remote directory", c.dir);
        fs::create_directories(r.home("wap") + (std::string(c.dir).empty() ? "wap" : std::string(c.dir) + "/wap"));
        r.file("index.wml");
        r.file("index2.wml");
        r.list("Files", "Remote Files", {"index.htm"});
        r.h.add("Agenda", {"dowapupload", "doupload"});
        r.h.run();
        EXPECT_EQ(r.on("wap"), c.expected);
        EXPECT_EQ(r.on("station"), Strings{"www/index.htm"});
        EXPECT_EQ(r.h.logged("No wap other ftp server allocated"), std::string(c.host).empty());
        if (!std::string(c.host).empty()) {
            EXPECT_TRUE(r.h.logged(std::string("Logging onto Wap other FTP server....") + c.host));
        }
        EXPECT_TRUE(r.h.logged("Doing abort procedure/program close..."));
        r.expectNoPasswordWritten();
    }
}

void otherServer(OthersRun& r, int n, const std::string& host, const std::string& dir, const Strings& names)
{
    const std::string k = std::to_string(n);
    r.h.set("new ftp setup", "ftpserver name " + k, host);
    r.h.set("new ftp setup", "ftpusername name " + k, "other" + k);
    r.h.set("new ftp setup", "ftppassword name " + k, "pw-other" + k);
    r.h.set("new ftp setup", "ftpremotedir name " + k, dir);
    for (const auto& name : names) {
        r.h.add("Other ftp servers " + k, {r.file(name)});
        r.h.add("Other ftp servers r" + k, {name});
    }
}

// The chain of other servers: one with no files is passed over, an empty host ends the
// chain; the files go under temporary names that are renamed; then the FTP agenda's next
// item runs on the main session, in its web directory.
TEST(OtherServers, ChainThenTheMainSession)
{
    struct Case {
        const char* name;
        const char* host2;
        Strings expected2, expected3;
    };
    const Case cases[] = {
        {"1 empty, 2 and 3 served", "127.0.0.1", {"copies/a.gif", "copies/b.htm"}, {"c.txt"}},
        {"2 without a host", "", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OthersRun r;
        r.h.set("Connections", "use rename", "yes");
        fs::create_directories(r.home("other2") + "copies");
        otherServer(r, 1, "127.0.0.1", "", {});
        otherServer(r, 2, c.host2, "copies", {"a.gif", "b.htm"});
        otherServer(r, 3, "127.0.0.1", "", {"c.txt"});
        r.list("Files", "Remote Files", {"index.htm"});
        r.h.add("Agenda", {"dootherftpsevers", "doupload"});
        r.h.run();
        EXPECT_EQ(r.on("other1"), Strings{});
        EXPECT_EQ(r.on("other2"), c.expected2);
        EXPECT_EQ(r.on("other3"), c.expected3);
        EXPECT_EQ(r.on("station"), Strings{"www/index.htm"});
        EXPECT_TRUE(r.noLocalTemps());
        EXPECT_TRUE(r.h.subs().mainserver->renameit);
        EXPECT_TRUE(r.h.logged("Uploading to other FTP servers 2"));
        EXPECT_EQ(r.h.logged("Uploading to other FTP servers 3"), std::string(c.host2).size() > 0);
        EXPECT_TRUE(r.h.logged("Logging onto FTP server...." + std::string(c.host2)));
        EXPECT_EQ(r.count("Checking for next FTP agenda...."), 1);
        EXPECT_EQ(r.count("FTP logoff"), 1);
        if (!c.expected2.empty()) {
            EXPECT_TRUE(r.h.logged("Dir to change to =copies"));
            EXPECT_TRUE(r.h.logged("local file " + r.web("a.gif")));
            EXPECT_TRUE(r.h.logged("remote file a.gif"));
            EXPECT_TRUE(r.arrived("other2", "copies/b.htm", "b.htm"));
        }
        r.expectNoPasswordWritten();
    }
}

// A file the server refuses is not renamed (renaming stays on for the run); a directory
// that cannot be entered keeps the home page off the server; no temporary copy is left. A
// refused rename fails the file as a refused upload does (logged, counted, recorded in
// "ftplog.txt" and in the run's record with the server's reply, not listed, not in the
// totals); its temporary file is removed from the server, and renaming is off for the rest
// of the run.
TEST(OtherServers, RefusedFileAndMissingDirectory)
{
    struct Case {
        const char* name;
        const char* dir;
        Strings expected;
    };
    const Case cases[] = {
        {"refused file", "", {"a.gif", "c.gif", "index.htm"}},
        {"missing directory", "nothere", {"a.gif", "c.gif"}},
    };
    {
        OthersRun r({"--refuse-rename", "b.gif"}, OthersRun::Pyftpdlib);
        r.h.set("Connections", "use rename", "yes");
        otherServer(r, 1, "127.0.0.1", "", {"a.gif", "b.gif", "c.gif"});
        r.h.add("Agenda", {"dootherftpsevers"});
        r.h.run();
        EXPECT_EQ(r.on("other1"), (Strings{"a.gif", "c.gif"}));
        EXPECT_FALSE(r.h.subs().mainserver->renameit);
        EXPECT_TRUE(r.h.logged("STOR c.gif")) << "renaming stays off after a refused rename";
        EXPECT_TRUE(r.h.logged("DELE b.giftemp"));
        EXPECT_EQ(r.h.view.files, (Strings{r.web("a.gif"), r.web("c.gif")}));
        EXPECT_EQ(r.h.form->st.totalbytes, fs::file_size(r.web("a.gif")) + fs::file_size(r.web("c.gif")));
        EXPECT_EQ(r.h.get("FTP error count", "number"), "1");
        const auto log = r.h.lines("ftplog.txt");
        ASSERT_GE(log.size(), 1u);
        EXPECT_EQ(log[0].substr(0, 10), "Error 553 ");
        EXPECT_EQ(log[0].substr(log[0].size() - 18), " with FTP transfer");
        r.h.form->FormDestroy();
        EXPECT_EQ(recordValues(r.h.dir.file(kRunRecordFile),
                               {"[(t['remote'], t['result'], t.get('error', '')[:3]) for t in d['transfers']]",
                                "d['totals']['failures']"}),
                  (Strings{R"([["a.gif", "ok", ""], ["b.gif", "failed", "553"], ["c.gif", "ok", ""]])", "1"}));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OthersRun r({"--refuse", "b.giftemp"}, OthersRun::Pyftpdlib);
        r.h.set("Connections", "use rename", "yes");
        otherServer(r, 1, "127.0.0.1", c.dir, {"a.gif", "b.gif", "index.htm", "c.gif"});
        r.h.add("Agenda", {"dootherftpsevers"});
        r.h.run();
        EXPECT_EQ(r.on("other1"), c.expected);
        EXPECT_TRUE(r.h.subs().mainserver->renameit);
        EXPECT_FALSE(r.h.loggedStartingWith("RNFR b.giftemp"));
        EXPECT_TRUE(r.noLocalTemps());
        EXPECT_TRUE(r.h.logged("FTP error occured"));
    }
}

// The data file and the webcam picture go to the anything-weather service as the station's
// name; what is missing is left out.
TEST(AnythingWeather, DataFileAndWebcamPicture)
{
    struct Setting {
        const char* section;
        const char* ident;
        std::string value; // "@x": x in the program folder
    };
    struct Case {
        const char* name;
        Strings data;   // data files in the log-files folder
        Strings images; // pictures, in the program folder
        std::vector<Setting> settings;
        Strings expected;
    };
    const Setting webcamOn{"Anything weather url", "web cam", "yes"};
    const Setting picture{"Connections", "WebCamFile", "webcam.png"};
    const Case cases[] = {
        {"csv before txt", {"stn.csv", "stn.txt"}, {}, {}, {"vanebox/stn.csv"}},
        {"txt", {"stn.txt"}, {}, {}, {"vanebox/stn.txt"}},
        {"no data file", {}, {}, {}, {}},
        {"picture named in full", {"stn.txt"}, {"cam/shot.jpg", "cam/webcam.png"},
         {webcamOn, {"Anything weather url", "web cam actual file", "@cam/shot.jpg"},
          {"Web cam directory", "location", "@cam"}, picture},
         {"vanebox/stn-webcam.jpg", "vanebox/stn.txt"}},
        {"picture named in full, missing", {}, {"cam/webcam.png"},
         {webcamOn, {"Anything weather url", "web cam actual file", "@cam/shot.jpg"},
          {"Web cam directory", "location", "@cam"}, picture},
         {}},
        {"webcam folder with its separator", {}, {"cam/webcam.png"},
         {webcamOn, {"Web cam directory", "location", "@cam/"}, picture}, {"vanebox/stn-webcam.png"}},
        {"webcam folder without it", {}, {"cam/webcam.png"},
         {webcamOn, {"Web cam directory", "location", "@cam"}, picture}, {"vanebox/stn-webcam.png"}},
        {"animation folder", {}, {"anim/last.jpg"},
         {webcamOn, {"Web cam directory", "location", "@cam"}, picture,
          {"Webcam animation", "new web cam directory", "@anim/"}, {"Webcam animation", "new web cam file", "last.jpg"}},
         {"vanebox/stn-webcam.jpg"}},
        {"webcam not asked for", {}, {"cam/webcam.png"},
         {{"Anything weather url", "web cam", "Yes"}, {"Web cam directory", "location", "@cam"}, picture}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OthersRun r;
        ScopedEnv host("SKPUSH_ANYTHING_WEATHER_HOST", "127.0.0.1:" + std::to_string(r.server->port()));
        fs::create_directories(r.home("ftpuser") + "vanebox");
        r.h.set("Anything weather url", "directory", "stn");
        for (const auto& f : c.data)
            writeBytes(r.h.dir.path + "logs/" + f, f);
        for (const auto& p : c.images) {
            fs::create_directories(fs::path(r.h.dir.path + p).parent_path());
            writeBytes(r.h.dir.path + p, "picture " + p);
        }
        for (const Setting& s : c.settings)
            r.h.set(s.section, s.ident, s.value.rfind('@', 0) == 0 ? r.h.dir.path + s.value.substr(1) : s.value);
        r.h.add("Agenda email", {"doanythingweather"});
        r.h.run();
        EXPECT_EQ(r.on("ftpuser"), c.expected);
        EXPECT_TRUE(r.h.logged("Starting FTP transfer Now to anything weather server"));
        EXPECT_TRUE(r.h.logged("Logging onto anything weather FTP server....127.0.0.1:" +
                               std::to_string(r.server->port())));
        EXPECT_TRUE(r.h.logged("Remote directory...vanebox"));
        EXPECT_EQ(r.h.view.files.size(), c.expected.size());
        r.expectNoPasswordWritten();
    }
}

// Without the service's folder nothing is sent and the e-mail agenda takes its next item.
TEST(AnythingWeather, MissingFolderEndsTheItem)
{
    OthersRun r;
    ScopedEnv host("SKPUSH_ANYTHING_WEATHER_HOST", "127.0.0.1:" + std::to_string(r.server->port()));
    r.h.set("Anything weather url", "directory", "stn");
    writeBytes(r.h.dir.path + "logs/stn.txt", "data");
    secondServer(r, 1, "second");
    r.h.set(kGrouped, "all", "yes");
    r.list("Grouped local filenames", "Grouped remote filenames", {"a.gif"});
    r.h.add("Agenda email", {"doanythingweather", "do2ndserverupload"});
    r.h.run();
    EXPECT_EQ(r.on("ftpuser"), Strings{});
    EXPECT_TRUE(r.h.loggedStartingWith("550 "));
    EXPECT_EQ(r.on("second"), Strings{"a.gif"});
    EXPECT_EQ(r.count("Finshed email agenda"), 1);
}

// The AWS09 data file is fetched at the end of the run into the program folder; a failed
// download leaves the file of an earlier run as it was.
TEST(AWS09, DownloadAndFailure)
{
    for (bool there : {true, false}) {
        SCOPED_TRACE(there ? "file there" : "file missing");
        OthersRun r;
        fs::create_directories(r.home("aws") + "data");
        if (there)
            writeBytes(r.home("aws") + "data/" + OtherServers::kAWS09RemoteFile, "BUFR data of the station");
        const std::string local = r.h.dir.file(OtherServers::kAWS09LocalFile);
        writeBytes(local, "earlier data");
        r.h.set("RE-AWS09", "server", "127.0.0.1:" + std::to_string(r.server->port()));
        r.h.set("RE-AWS09", "username", "aws");
        r.h.set("RE-AWS09", "password", "pw-aws");
        r.h.set("RE-AWS09", "remotedir", "data");
        r.h.add("Agenda email", {"AWS09download"});
        r.h.run();
        EXPECT_EQ(readBytes(local), there ? "BUFR data of the station" : "earlier data");
        EXPECT_FALSE(fs::exists(local + ".part"));
        EXPECT_TRUE(r.h.logged("changing directory to data"));
        EXPECT_EQ(r.h.loggedStartingWith("550 "), !there);
        // After the agenda, before the end of run.
        EXPECT_LT(r.h.indexOf("changing directory to data"), r.h.indexOf("Doing abort procedure/program close..."));
        r.expectNoPasswordWritten();
    }
}

// A host with a port of its own; anything else is the host, on the default port.
TEST(ServerAddress, HostAndPort)
{
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"ftp.example.net", "ftp.example.net", 21},
        {"ftp.example.net:2121", "ftp.example.net", 2121},
        {"10.0.0.1:65535", "10.0.0.1", 65535},
        {"[2001:db8::1]:990", "2001:db8::1", 990},
        {"[2001:db8::1]", "2001:db8::1", 21},
        {"2001:db8::1", "2001:db8::1", 21},
        {"host:0", "host:0", 21},
        {"host:65536", "host:65536", 21},
        {"host:21x", "host:21x", 21},
        {"host:", "host:", 21},
        {"", "", 21},
    };
    for (const Case& c : cases) {
        const ServerAddress a = serveraddress(c.text, 21);
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
    }
}

} // namespace
} // namespace skpush::test
