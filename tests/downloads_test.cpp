// The downloads in whole runs against servers on loopback: an anonymous, read-only FTP server
// (pyftpdlib) in the place of the NOAA and NWS servers, and recording HTTP and HTTPS servers
// (with Basic authentication, 404s and replies cut short) in the place of the METAR, mesonet
// and users' web servers. Results are checked on the local disk and in the servers' records.
#include "download/downloads.h"
#include "download/localfiles.h"
#include "netservers.h"
#include "runrecordquery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace skpush::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The files of a folder (names, sorted; not recursive).
Strings filesIn(const std::string& folder)
{
    Strings out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.is_regular_file())
            out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The files of a folder whose names hold the text.
Strings named(const std::string& folder, const std::string& text)
{
    Strings out;
    for (const auto& f : filesIn(folder))
        if (f.find(text) != std::string::npos)
            out.push_back(f);
    return out;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    writeBytes(path, bytes);
}

// An anonymous FTP server whose "/" is `root`, read-only, recording the commands it receives.
// Its other user ("station") has a writable home of its own, for the main server.
struct AnonymousFtp {
    TempDir root, home, logdir;
    std::string log = logdir.file("commands.log");
    TestServer server = TestServer::ftp(
        {"--root", home.path, "--user", "station", "--password", "pw-station", "--anonymous", root.path, "--log", log});
    std::string address() const { return "127.0.0.1:" + std::to_string(server.port()); }
    void file(const std::string& path, const std::string& bytes) { writeFile(root.path + path, bytes); }
    Strings commands() const { return recordedLines(log); }
    // The server as the run's main server too, with the web directory "www".
    void mainServerOf(FormHarness& h) const
    {
        fs::create_directories(home.path + "www");
        h.set("Connections", "FTPHost", "127.0.0.1");
        h.set("Connections", "FTP Port", std::to_string(server.port()));
        h.set("Connections", "FTPUsername", "station");
        h.set("Connections", "FTPPassword", "pw-station");
        h.set("Connections", "RemoteDir", "www");
        h.set("Connections", "use passive", "yes");
    }
};

// A run of the real downloads; the program folder keeps "ftplog.txt" and the web-files folder
// is "web/".
struct DownloadRun {
    FormHarness h{FormHarness::Real};
    DownloadRun()
    {
        h.touch("ftplog.txt");
        h.set("FTP", "Log file", "yes");
        fs::create_directories(web());
        h.set("New webfiles location", "location", web());
    }
    std::string web() const { return h.dir.path + "web/"; }
    void mailAgenda(const Strings& items) { h.add("Agenda email", items); }
    // Whether the text shows up in the session log or in a log file of the run.
    bool anywhere(const std::string& text) const
    {
        for (const auto& l : h.view.log)
            if (l.find(text) != std::string::npos)
                return true;
        return readBytes(h.dir.file("ftplog.txt")).find(text) != std::string::npos ||
               readBytes(h.dir.file("ftplogfull.txt")).find(text) != std::string::npos;
    }
    long count(const std::string& line) const { return std::count(h.view.log.begin(), h.view.log.end(), line); }
    // The session log, for the message of a failed check.
    std::string logText() const
    {
        std::string out = "session log:\n";
        for (const auto& l : h.view.log)
            out += "  " + l + "\n";
        return out;
    }
};

// ---- the FTP downloads

// The local name of each download by its folder setting: the program folder when the folder
// is empty or missing; the folder (with or without its separator) otherwise, where downloads 2
// and 3 put "2#" and "3#" before the name when "unique" is "yes". Nothing else is written: no
// numbered copy, no temporary file.
TEST(FtpDownloads, LocalNamesByDownloadAndFolder)
{
    AnonymousFtp ftp;
    ftp.file("noaa/a.txt", "the NOAA file\r\n");
    TempDir local;
    const std::string folder = local.path + "down";
    fs::create_directories(folder);
    enum Folder { Empty, Missing, NoSeparator, WithSeparator };
    struct Case {
        int set;
        Folder folder;
        const char* unique;
        const char* name; // "" for the program folder's a.txt, else in the folder
    } cases[] = {
        {1, Empty, "yes", ""},           {1, Missing, "", ""},           {1, NoSeparator, "", "a.txt"},
        {1, WithSeparator, "yes", "a.txt"}, {2, NoSeparator, "yes", "2#a.txt"}, {2, WithSeparator, "", "a.txt"},
        {2, Missing, "yes", ""},         {3, WithSeparator, "yes", "3#a.txt"}, {3, Empty, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("download " + std::to_string(c.set) + ", folder kind " + std::to_string(c.folder) +
                     ", unique '" + c.unique + "'");
        fs::remove_all(folder);
        fs::create_directories(folder);
        DownloadRun r;
        const std::string n = c.set == 1 ? "" : std::to_string(c.set);
        const std::string value = c.folder == Empty           ? ""
                                  : c.folder == Missing       ? local.path + "nosuch"
                                  : c.folder == NoSeparator   ? folder
                                                              : folder + "/";
        r.h.set("FTP down", "server" + n, ftp.address());
        r.h.set("FTP down", "remote directory" + n, "noaa");
        r.h.set(c.set == 1 ? "FTP down" : "FTP down " + n, "local directory", value);
        r.h.set("FTP down", "unique", c.unique);
        r.h.add("FTP down remote files" + n, {"a.txt"});
        r.mailAgenda({"doftpdown" + n});
        r.h.run();
        const std::string expected = *c.name ? folder + "/" + c.name : r.h.dir.file("a.txt");
        EXPECT_EQ(readBytes(expected), "the NOAA file\r\n");
        EXPECT_TRUE(loggedInOrder(r.h, {"Next file ftp down", "Local directory for Noaa download is " + value,
                                        "Retrieving the NOAA file a.txt now",
                                        "Saving the  NOAA file to " + expected + " now",
                                        "Finished ftp download, loggin off from server"})) << r.logText();
        EXPECT_EQ(filesIn(folder), *c.name ? Strings{c.name} : Strings{});
        EXPECT_EQ(named(r.h.dir.path, "a.txt"), *c.name ? Strings{} : Strings{"a.txt"});
    }
}

// The pending downloads wait for the FTP agenda's log-off and then run in the order 1, 2, 3
// (whatever the order of their items), each logging on and off anonymously; the end of run
// follows.
TEST(FtpDownloads, RunAfterTheLogOffInTheOrderOneTwoThree)
{
    AnonymousFtp ftp;
    for (const char* f : {"d1/one.txt", "d2/two.txt", "d3/three.txt"})
        ftp.file(f, f);
    DownloadRun r;
    ftp.mainServerOf(r.h);
    writeBytes(r.web() + "index.htm", "<html></html>");
    r.h.add("Files", {r.web() + "index.htm"});
    r.h.add("Remote Files", {"index.htm"});
    r.h.add("Agenda", {"doupload"});
    for (const char* n : {"", "2", "3"}) {
        r.h.set("FTP down", std::string("server") + n, ftp.address());
        r.h.set("FTP down", std::string("remote directory") + n, std::string("d") + (*n ? n : "1"));
    }
    r.h.add("FTP down remote files", {"one.txt"});
    r.h.add("FTP down remote files2", {"two.txt"});
    r.h.add("FTP down remote files3", {"three.txt"});
    r.mailAgenda({"doftpdown3", "doftpdown", "doftpdown2"});
    r.h.run();
    EXPECT_TRUE(loggedInOrder(r.h, {"FTP logoff", "Logging onto  FTP server...." + ftp.address(),
                                    "changing directory to d1", "Retrieving the NOAA file one.txt now",
                                    "Finished ftp download, loggin off from server",
                                    "Logging onto NOAA FTP server # 2 setup....", "changing directory..",
                                    "Retrieving the NOAA file two.txt now",
                                    "Finished ftp download, loggin off from server",
                                    "Logging onto NOAA FTP server # 3 setup....",
                                    "Retrieving the NOAA file three.txt now",
                                    "Finished ftp download, loggin off from server",
                                    "Doing abort procedure/program close..."})) << r.logText();
    EXPECT_EQ(readBytes(r.h.dir.file("one.txt")), "d1/one.txt");
    EXPECT_EQ(readBytes(r.h.dir.file("two.txt")), "d2/two.txt");
    EXPECT_EQ(readBytes(r.h.dir.file("three.txt")), "d3/three.txt");
    EXPECT_EQ(readBytes(ftp.home.path + "www/index.htm"), "<html></html>");
    // The server saw the station's session end before the three anonymous ones began.
    Strings sessions;
    for (const auto& c : ftp.commands())
        if (c.rfind("USER ", 0) == 0 || c == "QUIT")
            sessions.push_back(c);
    EXPECT_EQ(sessions, (Strings{"USER station", "QUIT", "USER anonymous", "QUIT", "USER anonymous", "QUIT",
                                 "USER anonymous", "QUIT"}));
}

// A failed download leaves the local copy the host has (and nothing beside it) and logs off:
// the later files of the list are still tried and fail, not logged on. A server that cannot be reached fails every
// file the same way; an empty list only logs on and off.
TEST(FtpDownloads, FailuresKeepTheLocalCopies)
{
    AnonymousFtp ftp;
    ftp.file("b.txt", "new b");
    TempDir local;
    {
        DownloadRun r;
        writeBytes(local.file("missing.txt"), "old missing");
        writeBytes(local.file("b.txt"), "old b");
        r.h.set("FTP down", "server", ftp.address());
        r.h.set("FTP down", "local directory", local.path);
        // A name the client refuses to send (a line break would start a command of its own).
        r.h.add("FTP down remote files", {"missing.txt", "b.txt", "bad\r\nDELE b.txt"});
        r.mailAgenda({"doftpdown"});
        r.h.run();
        EXPECT_EQ(readBytes(local.file("missing.txt")), "old missing");
        EXPECT_EQ(readBytes(local.file("b.txt")), "old b");
        EXPECT_EQ(filesIn(local.path), (Strings{"b.txt", "missing.txt"}));
        EXPECT_TRUE(loggedInOrder(r.h, {"Retrieving the NOAA file missing.txt now",
                                        "Retrieving the NOAA file b.txt now",
                                        "Finished ftp download, loggin off from server"})) << r.logText();
        EXPECT_TRUE(r.anywhere("550"));
        EXPECT_TRUE(r.anywhere("Not logged on"));
        EXPECT_TRUE(r.h.logged("Retrieving the NOAA file bad\\r\\nDELE b.txt now"));
        EXPECT_TRUE(r.h.logged("Doing abort procedure/program close..."));
        // The record: the deferred download failed, each file with its failure.
        r.h.form->FormDestroy();
        EXPECT_EQ(recordValues(r.h.dir.file(kRunRecordFile),
                               {kItems, "[(t['direction'], t['server'], t['remote'], t['result']) for t in d['transfers']]",
                                "d['transfers'][0]['error'][:4]"}),
                  (Strings{"email:doftpdown=deferred deferred:doftpdown=failed",
                           "[[\"fetched\", \"ftp://" + ftp.address() + "\", \"missing.txt\", \"failed\"], "
                           "[\"fetched\", \"ftp://" + ftp.address() + "\", \"b.txt\", \"failed\"], "
                           "[\"fetched\", \"ftp://" + ftp.address() + "\", \"bad\\r\\nDELE b.txt\", \"failed\"]]",
                           "550 "}));
    }
    {
        DownloadRun r;
        r.h.set("FTP down 2", "local directory", local.path);
        r.h.set("FTP down", "server2", "127.0.0.1:" + std::to_string(closedPort()));
        r.h.add("FTP down remote files2", {"b.txt"});
        r.mailAgenda({"doftpdown2"});
        r.h.run();
        EXPECT_EQ(readBytes(local.file("b.txt")), "old b");
        EXPECT_TRUE(r.h.loggedStartingWith("Failed to connect to 127.0.0.1 port"));
        EXPECT_TRUE(r.h.logged("Retrieving the NOAA file b.txt now"));
        EXPECT_TRUE(r.h.logged("Doing abort procedure/program close..."));
    }
    {
        DownloadRun r;
        r.h.set("FTP down", "server", ftp.address());
        r.mailAgenda({"doftpdown"});
        r.h.run();
        const long next = r.h.indexOf("Next file ftp down");
        ASSERT_GE(next, 0);
        EXPECT_EQ(r.h.view.log[next + 1], "Finished ftp download, loggin off from server");
    }
}

// ---- METAR

// A station's decoded report as the NWS serves it.
std::string report(const std::string& station, const std::string& time)
{
    return "STATION " + station + " " + time + "\r\n" + time + " UTC\r\nTemperature: 54 F (12 C)\r\n";
}

// The METAR server: decoded reports by HTTPS under /metar/, from its root folder.
struct MetarServer {
    TempDir root;
    HttpRecorder server;
    explicit MetarServer(Strings args = {}) : server(withRoot(root, std::move(args))) {}
    static Strings withRoot(const TempDir& root, Strings args)
    {
        args.insert(args.end(), {"--root", root.path});
        return args;
    }
    void file(const std::string& path, const std::string& bytes) { writeFile(root.path + path, bytes); }
};

// Three fetches of a station: the first leaves no station log, the second starts it with the
// first line of the first report, the third adds an empty line and the first line of the
// second. The report is fetched by HTTPS (the certificate pinned on first use) into the METAR
// folder (its own setting, or the FTP downloads' folder), with its ".txt" copy.
TEST(MetarStations, TheStationLogKeepsTheFirstLinesOfEarlierReports)
{
    MetarServer m({"--tls"});
    ScopedEnv url("SKPUSH_METAR_HTTP_URL", m.server.url("/metar/"));
    for (const char* key : {"METAR down", "FTP down"}) {
        SCOPED_TRACE(key);
        TempDir metar;
        for (int fetch = 1; fetch <= 3; ++fetch) {
            m.file("metar/EGLL.TXT", report("EGLL", std::to_string(fetch)));
            DownloadRun r;
            r.h.set(key, "local directory", fetch == 2 ? metar.path : metar.path.substr(0, metar.path.size() - 1));
            r.h.set("FTP down", "save as txt file", "yes");
            r.h.add("FTP down metar stations", {"EGLL.TXT"});
            r.mailAgenda({"doftpdownmetarstation"});
            r.h.run();
            const std::string met = metar.file("EGLL.met");
            EXPECT_EQ(readBytes(met), report("EGLL", std::to_string(fetch)));
            EXPECT_EQ(readBytes(metar.file("EGLL.txt")), readBytes(met));
            EXPECT_TRUE(loggedInOrder(r.h, {"Next file HTTP metar station download",
                                            m.server.url("/metar/EGLL.TXT"), "Downloading to :" + met,
                                            "final download setting=" + met, "Doing metar download now",
                                            "Finished downloading metars"})) << r.logText();
            const std::string log = metar.file("EGLLlog.met");
            const char* const logs[] = {nullptr, "STATION EGLL 1\r\n", "STATION EGLL 1\r\n\r\nSTATION EGLL 2\r\n"};
            EXPECT_EQ(fs::exists(log), fetch > 1);
            if (fetch > 1) {
                EXPECT_EQ(readBytes(log), logs[fetch - 1]);
            }
            EXPECT_EQ(filesIn(metar.path), fetch == 1 ? Strings({"EGLL.met", "EGLL.txt"})
                                                      : Strings({"EGLL.met", "EGLL.txt", "EGLLlog.met"}));
        }
    }
}

// The station log is kept when "metar logging?" is empty or exactly "yes", by FTP and by HTTP;
// one that cannot be written does not stop the fetch.
TEST(MetarStations, TheStationLogOnlyWhenLoggingIsEmptyOrYes)
{
    MetarServer m;
    m.file("metar/EGLL.TXT", report("EGLL", "new"));
    AnonymousFtp ftp;
    ftp.file("data/observations/metar/decoded/EGLL.TXT", report("EGLL", "new"));
    ScopedEnv url("SKPUSH_METAR_HTTP_URL", m.server.url("/metar/"));
    ScopedEnv nws("SKPUSH_NWS_FTP_HOST", ftp.address());
    struct Case {
        const char* logging;
        bool byFtp;
        bool logged;
    } cases[] = {{"", false, true},  {"yes", false, true}, {"no", false, false},
                 {"Yes", false, false}, {"", true, true},     {"no", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.logging + "'" + (c.byFtp ? " by FTP" : " by HTTP"));
        TempDir metar;
        writeBytes(metar.file("EGLL.met"), report("EGLL", "old"));
        DownloadRun r;
        r.h.set("METAR down", "local directory", metar.path);
        r.h.set("FTP down", "metar logging?", c.logging);
        r.h.set("use ftp metar", "option", c.byFtp ? "yes" : "no");
        r.h.add("FTP down metar stations", {"EGLL.TXT"});
        r.mailAgenda({"doftpdownmetarstation"});
        r.h.run();
        EXPECT_EQ(readBytes(metar.file("EGLL.met")), report("EGLL", "new"));
        EXPECT_EQ(fs::exists(metar.file("EGLLlog.met")), c.logged);
        if (c.logged) {
            EXPECT_EQ(readBytes(metar.file("EGLLlog.met")), "STATION EGLL old\r\n");
        }
    }

    // A station log that cannot be written is said in the log; the report still comes.
    TempDir metar;
    writeBytes(metar.file("EGLL.met"), report("EGLL", "old"));
    fs::create_directories(metar.file("EGLLlog.met"));
    DownloadRun r;
    r.h.set("METAR down", "local directory", metar.path);
    r.h.add("FTP down metar stations", {"EGLL.TXT"});
    r.mailAgenda({"doftpdownmetarstation"});
    r.h.run();
    EXPECT_TRUE(r.h.logged("Cannot write file " + metar.file("EGLLlog.met") + ": Is a directory")) << r.logText();
    EXPECT_EQ(readBytes(metar.file("EGLL.met")), report("EGLL", "new"));
    EXPECT_TRUE(r.h.logged("Finished downloading metars"));
}

// "use this url": the first station once from the custom address (its first four characters
// appended) into "urldownmetar.txt", then every station the standard way. The custom fetch's
// ".txt" copy is the station's, and the station log takes the earlier report once.
TEST(MetarStations, TheCustomAddressOncePerRun)
{
    MetarServer m;
    m.file("custom/KAAA", "the custom report\r\n");
    m.file("metar/KBBB.TXT", report("KBBB", "new"));
    ScopedEnv url("SKPUSH_METAR_HTTP_URL", m.server.url("/metar/"));
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "with an earlier report" : "first report");
        TempDir metar;
        if (earlier)
            writeBytes(metar.file("KAAA.met"), report("KAAA", "old"));
        const size_t before = m.server.targets().size();
        DownloadRun r;
        r.h.set("METAR down", "local directory", metar.path);
        r.h.set("FTP down", "use this url", "yes");
        r.h.set("FTP down", "use this url instead", m.server.url("/custom/"));
        r.h.set("FTP down", "save as txt file", "yes");
        r.h.add("FTP down metar stations", {"KAAA.TXT", "KBBB.TXT"});
        r.mailAgenda({"doftpdownmetarstation"});
        r.h.run();
        const Strings targets = m.server.targets();
        EXPECT_EQ(Strings(targets.begin() + static_cast<long>(before), targets.end()),
                  (Strings{"/custom/KAAA", "/metar/KAAA.TXT", "/metar/KBBB.TXT"}));
        EXPECT_EQ(r.count("Using URL metar"), 1);
        EXPECT_TRUE(loggedInOrder(r.h, {"Using URL metar", m.server.url("/custom/KAAA"),
                                        "Downloading to :" + metar.file("urldownmetar.txt"),
                                        "Doing metar download now",
                                        "final download setting=" + metar.file("urldownmetar.txt")})) << r.logText();
        EXPECT_EQ(readBytes(metar.file("urldownmetar.txt")), "the custom report\r\n");
        EXPECT_EQ(readBytes(metar.file("KBBB.met")), report("KBBB", "new"));
        // KAAA.TXT is not on the server: the station keeps what it had.
        if (earlier) {
            EXPECT_EQ(readBytes(metar.file("KAAA.txt")), report("KAAA", "old"));
            EXPECT_EQ(readBytes(metar.file("KAAAlog.met")), "STATION KAAA old\r\n");
        } else {
            EXPECT_EQ(readBytes(metar.file("KAAA.txt")), "the custom report\r\n");
            EXPECT_FALSE(fs::exists(metar.file("KAAA.met")));
        }
        EXPECT_FALSE(fs::exists(metar.file("yes.txt")));
    }
}

// Only entries of 8 or 9 characters are fetched (the others are still logged), and none whose
// files would leave the METAR folder; "use hamweather server" takes the HamWeather address. Without
// any METAR folder the reports go to the program folder.
TEST(MetarStations, EntryLengthsTheHamWeatherAddressAndTheDefaultFolder)
{
    MetarServer m;
    ScopedEnv url("SKPUSH_METAR_HTTP_URL", m.server.url("/nws/"));
    ScopedEnv ham("SKPUSH_HAMWEATHER_METAR_URL", m.server.url("/ham/"));
    for (const char* hamweather : {"", "yes"}) {
        SCOPED_TRACE(hamweather);
        const std::string prefix = *hamweather ? "ham" : "nws";
        m.file(prefix + "/KBBB.TXT", "B");
        m.file(prefix + "/KCCCX.TXT", "C");
        TempDir metar;
        const size_t before = m.server.targets().size();
        DownloadRun r;
        // The HamWeather run has no METAR folder.
        const std::string F = *hamweather ? r.h.dir.path : metar.path;
        if (!*hamweather)
            r.h.set("FTP down", "local directory", metar.path);
        r.h.set("FTP down", "use hamweather server", hamweather);
        r.h.add("FTP down metar stations", {"KAAA", "KBBB.TXT", "KCCCX.TXT", "KDDDDD.TXT", "../KX.TXT"});
        r.mailAgenda({"doftpdownmetarstation"});
        r.h.run();
        const Strings targets = m.server.targets();
        EXPECT_EQ(Strings(targets.begin() + static_cast<long>(before), targets.end()),
                  (Strings{"/" + prefix + "/KBBB.TXT", "/" + prefix + "/KCCCX.TXT"}));
        EXPECT_TRUE(r.h.logged("final download setting=" + F + "KAAA.met"));
        EXPECT_TRUE(r.h.logged("final download setting=" + F + "KDDD.met"));
        EXPECT_EQ(readBytes(F + "KBBB.met"), "B");
        EXPECT_EQ(readBytes(F + "KCCC.met"), "C");
        EXPECT_EQ(r.count("Doing metar download now"), 2);
        // A station whose files would leave the METAR folder is not fetched.
        EXPECT_TRUE(r.h.logged("Not downloaded: the local name ../K.met would leave the folder " + F));
        EXPECT_EQ(named(F, ".met"), (Strings{"KBBB.met", "KCCC.met"}));
    }
}

// A report that does not come whole (a 404, a reply cut short, a reply that is not a success)
// leaves the station's earlier report and nothing beside it; the next station still comes.
TEST(MetarStations, AFailedOrCutShortFetchKeepsTheEarlierReport)
{
    MetarServer m({"--cut", "/metar/KBBB.TXT", "--status", "/metar/KCCC.TXT", "300"});
    m.file("metar/KDDD.TXT", report("KDDD", "new"));
    ScopedEnv url("SKPUSH_METAR_HTTP_URL", m.server.url("/metar/"));
    TempDir metar;
    for (const char* s : {"KAAA", "KBBB", "KCCC", "KDDD"})
        writeBytes(metar.file(std::string(s) + ".met"), report(s, "old"));
    DownloadRun r;
    r.h.set("METAR down", "local directory", metar.path);
    r.h.set("FTP down", "metar logging?", "no");
    r.h.add("FTP down metar stations", {"KAAA.TXT", "KBBB.TXT", "KCCC.TXT", "KDDD.TXT"});
    r.mailAgenda({"doftpdownmetarstation"});
    r.h.run();
    for (const char* s : {"KAAA", "KBBB", "KCCC"})
        EXPECT_EQ(readBytes(metar.file(std::string(s) + ".met")), report(s, "old")) << s;
    EXPECT_EQ(readBytes(metar.file("KDDD.met")), report("KDDD", "new"));
    EXPECT_EQ(filesIn(metar.path), (Strings{"KAAA.met", "KBBB.met", "KCCC.met", "KDDD.met"}));
    EXPECT_TRUE(r.h.logged("404 Not Found"));
    EXPECT_TRUE(r.h.loggedStartingWith("300 "));
    EXPECT_TRUE(r.h.logged("Finished downloading metars"));
}

// Through the proxy of "TCP settings" when "data from internet proxy server use2" is "yes";
// the client keeps it for the mesonet views after it.
TEST(MetarStations, ThroughTheProxyWhenItIsSet)
{
    MetarServer m;
    m.file("metar/EGLL.TXT", "E");
    TestServer proxy = TestServer::proxy();
    ScopedEnv url("SKPUSH_METAR_HTTP_URL", m.server.url("/metar/"));
    for (const char* use : {"yes", "Yes"}) {
        SCOPED_TRACE(use);
        TempDir metar;
        const size_t before = m.server.requests().size();
        DownloadRun r;
        r.h.set("METAR down", "local directory", metar.path);
        r.h.set("TCP settings", "data from internet proxy server use2", use);
        r.h.set("TCP settings", "data from internet proxy server2", "127.0.0.1");
        r.h.set("TCP settings", "data from internet proxy2", std::to_string(proxy.port()));
        r.h.add("FTP down metar stations", {"EGLL.TXT"});
        r.h.add("custom view stations", {m.server.url("/metar/EGLL.TXT")});
        r.mailAgenda({"doftpdownmetarstation", "domesodownload"});
        r.h.run();
        const auto requests = m.server.requests();
        ASSERT_EQ(requests.size(), before + 2);
        for (size_t i = before; i < requests.size(); ++i)
            EXPECT_EQ(requests[i].header("Via").find("skpush-test-proxy") != std::string::npos,
                      std::string(use) == "yes");
        EXPECT_EQ(readBytes(metar.file("EGLL.met")), "E");
    }
}

// METAR by FTP from the NWS server: its decoded-METAR folder, each station into its ".met"
// file; the protocol dialogue in the log; a failed download is logged, counted and recorded
// in "ftplog.txt", and the station keeps its earlier report.
TEST(MetarStations, ByFtpFromTheNwsServer)
{
    AnonymousFtp ftp;
    ftp.file("data/observations/metar/decoded/EGLL.TXT", report("EGLL", "new"));
    ScopedEnv nws("SKPUSH_NWS_FTP_HOST", ftp.address());
    TempDir metar;
    writeBytes(metar.file("KZZZ.met"), report("KZZZ", "old"));
    DownloadRun r;
    r.h.set("use ftp metar", "option", "yes");
    r.h.set("use ftp metar", "passive option", "yes");
    r.h.set("FTP down", "local directory", metar.path);
    r.h.set("FTP down", "save as txt file", "yes");
    r.h.add("FTP down metar stations", {"KZZZ.TXT", "EGLL.TXT"});
    r.mailAgenda({"doftpdownmetarstation"});
    r.h.run();
    EXPECT_EQ(readBytes(metar.file("KZZZ.met")), report("KZZZ", "old"));
    EXPECT_EQ(readBytes(metar.file("KZZZ.txt")), report("KZZZ", "old"));
    // After the failure the session is logged off: EGLL is tried and fails as well.
    EXPECT_FALSE(fs::exists(metar.file("EGLL.met")));
    EXPECT_TRUE(loggedInOrder(r.h, {"changing directory to /data/observations/metar/decoded/",
                                    "Next file FTP metar station download", "Downloadding to " + metar.file("KZZZ.met"),
                                    "SIZE KZZZ.TXT", "Ftp down error", "Next file FTP metar station download",
                                    "Downloadding to " + metar.file("EGLL.met"), "Finished ftp metar download"})) << r.logText();
    EXPECT_TRUE(r.h.logged("USER=****"));
    EXPECT_EQ(r.h.get("FTP error count", "number"), "1");
    const Strings ftplog = r.h.lines("ftplog.txt");
    ASSERT_GE(ftplog.size(), 2u);
    EXPECT_EQ(ftplog[0].rfind("Error 550", 0), 0u) << ftplog[0];
    EXPECT_EQ(ftplog[0].substr(ftplog[0].size() - 18), " with FTP transfer");
    EXPECT_EQ(ftplog[1].rfind("Error occured at:", 0), 0u);

    // All is well: EGLL arrives, with its copy.
    DownloadRun ok;
    ok.h.set("use ftp metar", "option", "yes");
    ok.h.set("FTP down", "local directory", metar.path);
    ok.h.set("FTP down", "save as txt file", "yes");
    ok.h.add("FTP down metar stations", {"EGLL.TXT"});
    ok.mailAgenda({"doftpdownmetarstation"});
    ok.h.run();
    EXPECT_EQ(readBytes(metar.file("EGLL.met")), report("EGLL", "new"));
    EXPECT_EQ(readBytes(metar.file("EGLL.txt")), report("EGLL", "new"));
    EXPECT_FALSE(ok.h.logged("Ftp down error"));
}

// ---- the mesonet views

// Each view's URLs land in the web-files folder numbered from 0 in list order; an http
// daily-history page of Wunderground becomes its API's current observation of the station (the
// first ten characters of its ID), the https form is fetched as it is.
TEST(Mesonet, NumberedFilesAndTheDailyHistoryRewrite)
{
    MetarServer plain;
    HttpRecorder secure({"--tls"});
    plain.file("a", "A");
    plain.file("b", "B");
    plain.file("c", "C");
    plain.file("weatherstation/WXCurrentObXML.asp", "<current_observation/>");
    ScopedEnv web("SKPUSH_WU_WEB_HOST", "127.0.0.1:" + std::to_string(secure.port()));
    ScopedEnv api("SKPUSH_WU_API_HOST", "127.0.0.1:" + std::to_string(plain.server.port()));
    const std::string history = "127.0.0.1:" + std::to_string(secure.port()) + "/weatherstation/WXDailyHistory.asp?ID=";
    DownloadRun r;
    r.h.add("custom view stations", {"http://" + history + "IABCDEFGH123&month=1", "https://" + history + "IHTTPS"});
    r.h.add("custom view stations2", {plain.server.url("/a"), plain.server.url("/b"), plain.server.url("/c")});
    r.h.add("custom view stations3", {plain.server.url("/missing")});
    r.mailAgenda({"domesodownload", "domesodownload2", "domesodownload3"});
    r.h.run();
    EXPECT_EQ(plain.server.targets(), (Strings{"/weatherstation/WXCurrentObXML.asp?ID=IABCDEFGH1", "/a", "/b", "/c",
                                               "/missing"}));
    EXPECT_EQ(secure.targets(), (Strings{"/weatherstation/WXDailyHistory.asp?ID=IHTTPS"}));
    EXPECT_EQ(readBytes(r.web() + "stationlisttemp0.txt"), "<current_observation/>");
    EXPECT_EQ(readBytes(r.web() + "stationlisttemp1.txt"), "success\n");
    EXPECT_EQ(readBytes(r.web() + "s2tationlisttemp0.txt"), "A");
    EXPECT_EQ(readBytes(r.web() + "s2tationlisttemp1.txt"), "B");
    EXPECT_EQ(readBytes(r.web() + "s2tationlisttemp2.txt"), "C");
    EXPECT_EQ(filesIn(r.web()), (Strings{"s2tationlisttemp0.txt", "s2tationlisttemp1.txt", "s2tationlisttemp2.txt",
                                         "stationlisttemp0.txt", "stationlisttemp1.txt"}));
    EXPECT_TRUE(r.h.logged("404 Not Found"));
    EXPECT_TRUE(r.h.logged("Finshed email agenda"));
}

// With METAR by FTP, view 1 fetches the NWS decoded reports from the NWS FTP server (the
// eight characters after the address's prefix); other views and other URLs go by HTTP.
TEST(Mesonet, ViewOneTakesNwsReportsByFtp)
{
    AnonymousFtp ftp;
    ftp.file("data/observations/metar/decoded/EGLL.TXT", report("EGLL", "ftp"));
    MetarServer m;
    m.file("other", "O");
    const std::string prefix = "http://127.0.0.1:" + std::to_string(closedPort()) + "/pub/data/observations/metar/decoded/";
    ScopedEnv nws("SKPUSH_NWS_FTP_HOST", ftp.address());
    ScopedEnv nwsHttp("SKPUSH_METAR_HTTP_PREFIX", prefix);
    DownloadRun r;
    r.h.set("use ftp metar", "option", "yes");
    r.h.set("use ftp metar", "passive option", "yes");
    r.h.add("custom view stations", {prefix + "EGLL.TXT", m.server.url("/other")});
    r.h.add("custom view stations2", {prefix + "EGLL.TXT"});
    r.mailAgenda({"domesodownload", "domesodownload2"});
    r.h.run();
    EXPECT_EQ(readBytes(r.web() + "stationlisttemp0.txt"), report("EGLL", "ftp"));
    EXPECT_EQ(readBytes(r.web() + "stationlisttemp1.txt"), "O");
    EXPECT_FALSE(fs::exists(r.web() + "s2tationlisttemp0.txt"));
    EXPECT_EQ(r.count("Will do FTP meso metar download"), 1);
    EXPECT_TRUE(loggedInOrder(r.h, {"Will do FTP meso metar download",
                                    "changing directory to /data/observations/metar/decoded/",
                                    "Downloadding to " + r.web() + "stationlisttemp0.txt", "Finshed email agenda"})) << r.logText();
    EXPECT_TRUE(r.h.loggedStartingWith("Failed to connect to 127.0.0.1 port"));
}

// ---- the HTTP download sets

const char* const kDownloadUser = "webcam";
const char* const kDownloadPassword = "pw-SECRET-download";

// The sets download with the shared credentials (Basic): set 1 into the program folder's
// "downloads" folder, set 2 into its own folder (with or without the separator). The logs show
// each URL with its secrets masked, never the password; the agenda goes on after each set.
TEST(HttpDownloadSets, TheFilesArriveWithTheSharedCredentials)
{
    MetarServer m({"--auth", kDownloadUser, kDownloadPassword});
    m.file("cam/one.jpg", "one");
    m.file("cam/two.jpg", "two");
    m.file("data/three.txt", "three");
    TempDir other;
    for (const char* folder : {"nosep", "sep"}) {
        SCOPED_TRACE(folder);
        DownloadRun r;
        fs::create_directories(r.h.dir.path + "downloads");
        fs::create_directories(other.path + folder);
        r.h.set("Download upload", "username", kDownloadUser);
        r.h.set("Download upload", "password", kDownloadPassword);
        r.h.add("Download upload URL", {m.server.url("/cam/one.jpg?key=SECRET1"), m.server.url("/cam/two.jpg")});
        r.h.add("Download upload local file", {"one.jpg", "two.jpg"});
        r.h.set("Downloadsettings2", "other directory use?", "yes");
        r.h.set("Downloadsettings2", "other download directory",
                other.path + folder + (std::string(folder) == "sep" ? "/" : ""));
        r.h.add("Download upload URL2", {m.server.url("/data/three.txt")});
        r.h.add("Download upload local file2", {"three.txt"});
        r.mailAgenda({"dodownloadupload", "dodownloadupload2", "doftpdown"});
        r.h.run();
        EXPECT_EQ(readBytes(r.h.dir.file("downloads/one.jpg")), "one");
        EXPECT_EQ(readBytes(r.h.dir.file("downloads/two.jpg")), "two");
        EXPECT_EQ(readBytes(other.path + folder + "/three.txt"), "three");
        EXPECT_TRUE(loggedInOrder(
            r.h, {"Downloading " + m.server.url("/cam/one.jpg?key=****"), "To local file " + r.h.dir.file("downloads/one.jpg"),
                  "Downloading " + m.server.url("/cam/two.jpg"), "To local file " + r.h.dir.file("downloads/two.jpg"),
                  "Downloading " + m.server.url("/data/three.txt"), "To local file " + other.path + folder + "/three.txt",
                  "Finished ftp download, loggin off from server"})) << r.logText();
        EXPECT_FALSE(r.anywhere("SECRET"));
        EXPECT_FALSE(r.h.logged("no files to download in setup"));
        // The download bar: from 0 to 100 for each file.
        const std::vector<int>& bar = r.h.view.downloadProgress;
        EXPECT_EQ(std::count(bar.begin(), bar.end(), 0), 3);
        EXPECT_EQ(bar.back(), 100);
        EXPECT_TRUE(std::all_of(bar.begin(), bar.end(), [](int p) { return p >= 0 && p <= 100; }));
    }
    const std::string basic = "Basic " + std::string("d2ViY2FtOnB3LVNFQ1JFVC1kb3dubG9hZA==");
    for (const auto& q : m.server.requests())
        EXPECT_EQ(q.header("Authorization"), basic) << q.target;
}

// A set keeps the local copies whose download fails (wrong credentials, 404, a reply cut
// short); names left without a URL end the set with one line; a set without files says so;
// each time the agenda goes on.
TEST(HttpDownloadSets, FailuresKeepTheLocalCopiesAndTheAgendaGoesOn)
{
    MetarServer m({"--cut", "/cut.txt"});
    m.file("good.txt", "good");
    MetarServer locked({"--auth", kDownloadUser, kDownloadPassword});
    locked.file("locked.txt", "locked");
    DownloadRun r;
    const std::string down = r.h.dir.path + "downloads/";
    fs::create_directories(down);
    for (const char* f : {"locked.txt", "missing.txt", "cut.txt", "left1.txt", "left2.txt"})
        writeBytes(down + f, std::string("old ") + f);
    r.h.set("Download upload", "username", kDownloadUser);
    r.h.set("Download upload", "password", "wrong");
    r.h.add("Download upload URL", {locked.server.url("/locked.txt"), m.server.url("/missing.txt"),
                                    m.server.url("/cut.txt"), m.server.url("/good.txt")});
    r.h.add("Download upload local file", {"locked.txt", "missing.txt", "cut.txt", "good.txt", "left1.txt", "left2.txt"});
    r.h.add("Download upload local file3", {"nothing.txt"});
    r.mailAgenda({"dodownloadupload", "dodownloadupload3", "domesodownload"});
    r.h.run();
    for (const char* f : {"locked.txt", "missing.txt", "cut.txt", "left1.txt", "left2.txt"})
        EXPECT_EQ(readBytes(down + f), std::string("old ") + f) << f;
    EXPECT_EQ(readBytes(down + "good.txt"), "good");
    EXPECT_EQ(filesIn(down), (Strings{"cut.txt", "good.txt", "left1.txt", "left2.txt", "locked.txt", "missing.txt"}));
    EXPECT_TRUE(r.h.logged("401 Unauthorized"));
    EXPECT_TRUE(r.h.logged("404 Not Found"));
    EXPECT_EQ(r.count("No URL for the local files left1.txt, left2.txt: not downloaded"), 1);
    EXPECT_TRUE(loggedInOrder(r.h, {"To local file " + down + "good.txt",
                                    "No URL for the local files left1.txt, left2.txt: not downloaded",
                                    "no files to download in setup", "Finished email agenda, no ftp items to do..."})) << r.logText();
    EXPECT_FALSE(r.anywhere(kDownloadPassword));
    // The record: each file with its result, and the names left without a URL as an error.
    r.h.form->FormDestroy();
    const std::string record = r.h.dir.file(kRunRecordFile);
    EXPECT_EQ(recordValues(record, {kItems, "[(t['remote'].split('/')[-1], t['local'].split('/')[-1], t['bytes'], t['result'], "
                                            "t.get('error', '')[:3]) for t in d['transfers']]",
                                    "[e['message'] for e in d['errors']]", "d['transfers'][3]['server'] + '/good.txt'"}),
              (Strings{"email:dodownloadupload=failed email:dodownloadupload3=done email:domesodownload=done",
                       R"([["locked.txt", "locked.txt", 0, "failed", "401"], ["missing.txt", "missing.txt", 0, "failed", "404"], )"
                       R"(["cut.txt", "cut.txt", 0, "failed", "tra"], ["good.txt", "good.txt", 4, "ok", ""]])",
                       R"(["No URL for the local files left1.txt, left2.txt: not downloaded"])", m.server.url("/good.txt")}));
    EXPECT_EQ(readBytes(record).find(kDownloadPassword), std::string::npos);
}

// The sets' credentials go only with the sets' own requests: not to a server a set's URL
// redirects to, nor to the METAR addresses (custom and standard) or a mesonet view after them.
TEST(HttpDownloadSets, TheCredentialsGoOnlyWithTheSetsRequests)
{
    MetarServer other;
    other.file("custom/EGLL", "custom");
    other.file("metar/EGLL.TXT", report("EGLL", "new"));
    other.file("view", "view");
    other.file("moved.jpg", "moved");
    MetarServer own({"--auth", kDownloadUser, kDownloadPassword, "--redirect", "/cam/old.jpg",
                     other.server.url("/moved.jpg")});
    own.file("cam/one.jpg", "one");
    ScopedEnv url("SKPUSH_METAR_HTTP_URL", other.server.url("/metar/"));
    DownloadRun r;
    fs::create_directories(r.h.dir.path + "downloads");
    r.h.set("Download upload", "username", kDownloadUser);
    r.h.set("Download upload", "password", kDownloadPassword);
    r.h.add("Download upload URL", {own.server.url("/cam/one.jpg"), own.server.url("/cam/old.jpg")});
    r.h.add("Download upload local file", {"one.jpg", "old.jpg"});
    r.h.set("FTP down", "use this url", "yes");
    r.h.set("FTP down", "use this url instead", other.server.url("/custom/"));
    r.h.set("METAR down", "local directory", r.h.dir.path);
    r.h.add("FTP down metar stations", {"EGLL.TXT"});
    r.h.add("custom view stations", {other.server.url("/view")});
    r.mailAgenda({"dodownloadupload", "doftpdownmetarstation", "domesodownload"});
    r.h.run();
    EXPECT_EQ(readBytes(r.h.dir.file("downloads/one.jpg")), "one");
    EXPECT_EQ(readBytes(r.h.dir.file("downloads/old.jpg")), "moved");
    EXPECT_EQ(readBytes(r.web() + "stationlisttemp0.txt"), "view");
    EXPECT_EQ(own.server.targets(), (Strings{"/cam/one.jpg", "/cam/old.jpg"}));
    for (const auto& q : own.server.requests())
        EXPECT_NE(q.header("Authorization"), "") << q.target;
    EXPECT_EQ(other.server.targets(), (Strings{"/moved.jpg", "/custom/EGLL", "/metar/EGLL.TXT", "/view"}));
    for (const auto& q : other.server.requests())
        EXPECT_EQ(q.header("Authorization"), "") << q.target;
}

// A download stops at the download limit of the environment (by HTTP, announced or not, and
// by FTP), and a success without a body (204, an empty 200) is no file: each time the earlier
// copy stays, nothing is left beside it, the record says why, and the run goes on.
TEST(HttpDownloadSets, OversizedOrEmptyDownloadsKeepTheEarlierCopy)
{
    ScopedEnv limit("SKPUSH_DOWNLOAD_LIMIT_MB", "1");
    MetarServer m({"--endless", "/endless.jpg", "--big", "/big.jpg", "1500000", "--status", "/nothing.jpg", "204"});
    m.file("empty.jpg", "");
    m.file("good.jpg", "good");
    AnonymousFtp ftp;
    ftp.file("data/observations/metar/decoded/EGLL.TXT", std::string(1500000, 'M'));
    ScopedEnv nws("SKPUSH_NWS_FTP_HOST", ftp.address());
    DownloadRun r;
    const std::string down = r.h.dir.path + "downloads/";
    fs::create_directories(down);
    const Strings names{"endless.jpg", "big.jpg", "nothing.jpg", "empty.jpg"};
    for (const auto& f : names)
        writeBytes(down + f, "old " + f);
    writeBytes(r.h.dir.file("EGLL.met"), report("EGLL", "old"));
    Strings urls;
    for (const auto& f : names)
        urls.push_back(m.server.url("/" + f));
    urls.push_back(m.server.url("/good.jpg"));
    r.h.add("Download upload URL", urls);
    r.h.add("Download upload local file", {"endless.jpg", "big.jpg", "nothing.jpg", "empty.jpg", "good.jpg"});
    r.h.set("use ftp metar", "option", "yes");
    r.h.set("use ftp metar", "passive option", "yes");
    r.h.set("FTP down", "metar logging?", "no");
    r.h.add("FTP down metar stations", {"EGLL.TXT"});
    r.mailAgenda({"dodownloadupload", "doftpdownmetarstation"});
    r.h.run();
    for (const auto& f : names)
        EXPECT_EQ(readBytes(down + f), "old " + f) << f;
    EXPECT_EQ(readBytes(down + "good.jpg"), "good");
    EXPECT_EQ(filesIn(down), (Strings{"big.jpg", "empty.jpg", "endless.jpg", "good.jpg", "nothing.jpg"}));
    EXPECT_EQ(readBytes(r.h.dir.file("EGLL.met")), report("EGLL", "old"));
    EXPECT_EQ(named(r.h.dir.path, "EGLL"), Strings{"EGLL.met"});
    EXPECT_TRUE(r.h.logged("Finished ftp metar download")) << r.logText();
    r.h.form->FormDestroy();
    const std::string tooLarge = "The download is larger than the limit of 1 MB (SKPUSH_DOWNLOAD_LIMIT_MB): stopped";
    EXPECT_EQ(recordValue(r.h.dir.file(kRunRecordFile),
                          "[(t['remote'].split('/')[-1], t['result'], t.get('error', '')) for t in d['transfers']]"),
              R"([["endless.jpg", "failed", ")" + tooLarge + R"("], ["big.jpg", "failed", ")" + tooLarge +
                  R"("], ["nothing.jpg", "failed", "204 No Content: the reply brought no file"], )"
                  R"(["empty.jpg", "failed", "200 OK: the reply brought no file"], ["good.jpg", "ok", ""], )"
                  R"(["EGLL.TXT", "failed", ")" + tooLarge + R"("]])");
}

// "do http uploads?": the downloaded files go up to the main server on the FTP agenda (one
// upload of the set), under the names of "Download upload remote file".
TEST(HttpDownloadSets, TheDownloadedFilesGoUpOnTheFtpAgenda)
{
    MetarServer m;
    m.file("cam/one.jpg", std::string(5000, '1'));
    m.file("cam/two.jpg", std::string(7000, '2'));
    AnonymousFtp ftp;
    DownloadRun r;
    fs::create_directories(r.h.dir.path + "downloads");
    ftp.mainServerOf(r.h);
    r.h.set("Downloadsettings", "do http uploads?", "yes");
    r.h.add("Download upload URL", {m.server.url("/cam/one.jpg"), m.server.url("/cam/two.jpg")});
    r.h.add("Download upload local file", {"one.jpg", "two.jpg"});
    r.h.add("Download upload remote file", {"webcam1.jpg", "webcam2.jpg"});
    r.mailAgenda({"dodownloadupload"});
    r.h.run();
    EXPECT_EQ(readBytes(ftp.home.path + "www/webcam1.jpg"), std::string(5000, '1'));
    EXPECT_EQ(readBytes(ftp.home.path + "www/webcam2.jpg"), std::string(7000, '2'));
    EXPECT_EQ(r.count("Will do upload of these files..."), 1);
    EXPECT_EQ(std::count(r.h.form->run().log.Memoagenda().begin(), r.h.form->run().log.Memoagenda().end(),
                         "download/upload, upload"),
              1);
    EXPECT_TRUE(loggedInOrder(r.h, {"Will do upload of these files...",
                                    "Finshed email agenda, and more Internet agenda items to do....",
                                    "Logging onto FTP server....127.0.0.1", "All Agenda complete, doing FTP log off...."})) << r.logText();
    // The set goes on with the agenda itself when it is done: in the record its item ends
    // there, and the log-on that follows belongs to no item.
    r.h.form->FormDestroy();
    EXPECT_EQ(recordValues(r.h.dir.file(kRunRecordFile),
                           {kItems, "[(t['item'], t['direction'], t['remote'][-10:]) for t in d['transfers']]",
                            "[(q['item'], q['kind']) for q in d['requests']]", "d['ok']"}),
              (Strings{"email:dodownloadupload=done ftp:dodownloadupload=done",
                       R"([[0, "fetched", "am/one.jpg"], [0, "fetched", "am/two.jpg"], [1, "sent", "ebcam1.jpg"], [1, "sent", "ebcam2.jpg"]])",
                       R"([[null, "logon"]])", "true"}));
}

// ---- local names and the files memo

// A name from the store or a server stays in its folder when it is a relative path with no
// ".." step that names a file, in the folder or in a subfolder of it.
TEST(LocalNames, StayInTheirFolder)
{
    struct Case {
        const char* name;
        bool stays;
    } cases[] = {
        {"a.txt", true},   {"sub/a.txt", true}, {"./a.txt", true},  {"sub//a.txt", true},
        {"...met", true},  {"..\\x", true},    // a backslash is part of a name here
        {"2#../x", true},  // "2#.." names a subfolder
        {"", false},       {".", false},        {"..", false},      {"../x", false},
        {"sub/../../x", false}, {"sub/..", false}, {"sub/.", false}, {"/etc/x", false}, {"sub/", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(staysInFolder(c.name), c.stays) << c.name;
}

// The FTP downloads' remote names and the HTTP sets' local names that would put a file outside
// its folder are refused with a line and recorded as that file's failure, and the server is
// not asked for them; the other files come, one named in a subfolder into the subfolder.
TEST(LocalNames, NamesThatWouldLeaveTheFolderAreRefused)
{
    AnonymousFtp ftp;
    ftp.file("pub/x.txt", "outside");
    ftp.file("pub/in/sub/y.txt", "y");
    ftp.file("pub/in/z.txt", "z");
    MetarServer web;
    web.file("escape.jpg", "escape");
    web.file("cam.jpg", "cam");
    TempDir local;
    const std::string down = local.path + "down/";
    fs::create_directories(down + "sub");
    DownloadRun r;
    const std::string downloads = r.h.dir.path + "downloads/";
    fs::create_directories(downloads);
    r.h.set("FTP down", "server", ftp.address());
    r.h.set("FTP down", "remote directory", "pub/in");
    r.h.set("FTP down", "local directory", down);
    r.h.add("FTP down remote files", {"../x.txt", "sub/../../x.txt", "sub/y.txt", "/pub/x.txt", "z.txt"});
    r.h.add("Download upload URL", {web.server.url("/escape.jpg"), web.server.url("/cam.jpg")});
    r.h.add("Download upload local file", {"../escape.jpg", "cam.jpg"});
    r.mailAgenda({"dodownloadupload", "doftpdown"});
    r.h.run();
    EXPECT_EQ(readBytes(down + "sub/y.txt"), "y");
    EXPECT_EQ(readBytes(down + "z.txt"), "z");
    EXPECT_EQ(readBytes(downloads + "cam.jpg"), "cam");
    EXPECT_EQ(filesIn(local.path), Strings{});
    EXPECT_EQ(named(r.h.dir.path, "escape"), Strings{});
    for (const char* name : {"../x.txt", "sub/../../x.txt", "/pub/x.txt"})
        EXPECT_TRUE(r.h.logged(std::string("Not downloaded: the local name ") + name + " would leave the folder " + down))
            << name << "\n" << r.logText();
    EXPECT_TRUE(r.h.logged("Not downloaded: the local name ../escape.jpg would leave the folder " + downloads));
    EXPECT_EQ(web.server.targets(), Strings{"/cam.jpg"});
    for (const auto& c : ftp.commands())
        EXPECT_EQ(c.find("x.txt"), std::string::npos) << c;
    r.h.form->FormDestroy();
    EXPECT_EQ(recordValue(r.h.dir.file(kRunRecordFile),
                          "[(t['remote'].split('/')[-1], t['result'], t.get('error', '')[:30]) for t in d['transfers']]"),
              R"([["escape.jpg", "failed", "Not downloaded: the local name"], ["cam.jpg", "ok", ""], )"
              R"(["x.txt", "failed", "Not downloaded: the local name"], ["x.txt", "failed", "Not downloaded: the local name"], )"
              R"(["y.txt", "ok", ""], ["x.txt", "failed", "Not downloaded: the local name"], ["z.txt", "ok", ""]])");
}

// The upload half of a set takes its local names from the store too: one that would leave the
// folder sends nothing (a file of that name outside stays where it is), the others go up.
TEST(LocalNames, TheUploadOfASetSendsNothingFromOutsideItsFolder)
{
    MetarServer m;
    m.file("cam.jpg", "cam");
    AnonymousFtp ftp;
    DownloadRun r;
    const std::string downloads = r.h.dir.path + "downloads/";
    fs::create_directories(downloads);
    writeBytes(r.h.dir.path + "secret.txt", "not for the web");
    ftp.mainServerOf(r.h);
    r.h.set("Downloadsettings", "do http uploads?", "yes");
    r.h.add("Download upload URL", {m.server.url("/secret.txt"), m.server.url("/cam.jpg")});
    r.h.add("Download upload local file", {"../secret.txt", "cam.jpg"});
    r.h.add("Download upload remote file", {"secret.txt", "webcam.jpg"});
    r.mailAgenda({"dodownloadupload"});
    r.h.run();
    EXPECT_EQ(readBytes(ftp.home.path + "www/webcam.jpg"), "cam");
    EXPECT_FALSE(fs::exists(ftp.home.path + "www/secret.txt"));
    EXPECT_TRUE(r.h.logged("Not uploaded: the local name ../secret.txt would leave the folder " + r.h.dir.path +
                           "downloads"))
        << r.logText();
    r.h.form->FormDestroy();
    EXPECT_EQ(recordValue(r.h.dir.file(kRunRecordFile),
                          "[(t['direction'], t['remote'].split('/')[-1], t['result']) for t in d['transfers']]"),
              R"([["fetched", "secret.txt", "failed"], ["fetched", "cam.jpg", "ok"], )"
              R"(["sent", "secret.txt", "failed"], ["sent", "webcam.jpg", "ok"]])");
}

// The local names of the FTP downloads and the HTTP sets go into the files memo as each file
// starts, whether it then comes or not, and so into "ftplogfull.txt" and the summary in
// "ftplog.txt"; the METAR and mesonet files and the refused names do not.
TEST(LocalNames, TheFilesMemoListsTheDownloads)
{
    AnonymousFtp ftp;
    ftp.file("a.txt", "a");
    MetarServer web;
    web.file("cam.jpg", "cam");
    web.file("metar/EGLL.TXT", report("EGLL", "1"));
    ScopedEnv url("SKPUSH_METAR_HTTP_URL", web.server.url("/metar/"));
    TempDir local;
    DownloadRun r;
    const std::string downloads = r.h.dir.path + "downloads/";
    fs::create_directories(downloads);
    r.h.set("FTP down", "server", ftp.address());
    r.h.set("FTP down", "local directory", local.path);
    r.h.add("FTP down remote files", {"a.txt", "missing.txt", "../b.txt"});
    r.h.add("Download upload URL", {web.server.url("/cam.jpg"), web.server.url("/missing.jpg")});
    r.h.add("Download upload local file", {"cam.jpg", "missing.jpg"});
    r.h.add("FTP down metar stations", {"EGLL.TXT"});
    r.h.add("custom view stations", {web.server.url("/cam.jpg")});
    r.mailAgenda({"dodownloadupload", "doftpdownmetarstation", "domesodownload", "doftpdown"});
    r.h.run();
    ASSERT_EQ(readBytes(local.file("a.txt")), "a");
    ASSERT_EQ(readBytes(downloads + "cam.jpg"), "cam");
    const Strings memo{downloads + "cam.jpg", downloads + "missing.jpg", local.file("a.txt"), local.file("missing.txt")};
    EXPECT_EQ(r.h.form->run().log.Memofiles(), memo);
    // Each log file lists them under the files' header.
    for (const char* file : {"ftplogfull.txt", "ftplog.txt"}) {
        const Strings lines = r.h.lines(file);
        const auto header = std::find(lines.begin(), lines.end(), "*******list of files uploaded********");
        ASSERT_LT(header + static_cast<long>(memo.size()) + 1, lines.end()) << file;
        EXPECT_EQ(Strings(header + 1, header + 1 + static_cast<long>(memo.size())), memo) << file;
        const std::string& next = header[memo.size() + 1];
        EXPECT_TRUE(next == "*******actual messages from upload session********" ||
                    next.rfind("SKPUSH.EXE finished at", 0) == 0)
            << file << ": " << next;
    }
}

} // namespace
} // namespace skpush::test
