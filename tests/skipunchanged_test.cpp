// "skip unchanged": the manifest of what went where (its file, its places, what it forgets
// and when), and the upload loops that leave out what a server has already, run after run
// against real servers on loopback.
#include "runrecordquery.h"
#include "servers.h"
#include "testutil.h"
#include "platform/ftpclient.h"
#include "platform/sftpclient.h"
#include "transfer/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace skpush::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Place = UploadManifest::Place;

const char* const kHeader = "skpush upload manifest 1\n";

// The manifest of a program folder of its own, run after run; its log lines are kept.
struct Manifest {
    TempDir dir;
    std::string file = dir.file(kManifestFile);
    Strings log;
    UploadManifest m;

    explicit Manifest(bool on = true) { open(on); }
    void open(bool on = true)
    {
        m.open(file, on, [this](const std::string& l) { log.push_back(l); });
    }
    // The next run: what this one confirmed is on disk, and the next reads it afresh.
    void nextRun(bool on = true)
    {
        m.flush();
        open(on);
    }
    std::string local(const std::string& name, const std::string& bytes)
    {
        writeBytes(dir.file(name), bytes);
        return dir.file(name);
    }
    // The host's file with these bytes comes to its turn: whether it is skipped; when not,
    // `turn` is for confirmed().
    bool skips(const Place& p, const std::string& bytes, UploadManifest::Turn& turn)
    {
        return m.unchanged(p, local("page", bytes), turn);
    }
    bool skips(const Place& p, const std::string& bytes)
    {
        UploadManifest::Turn turn;
        return skips(p, bytes, turn);
    }
    // An upload of the bytes to the place that went through, from a copy of the run's own (or
    // from the host's file).
    void uploaded(const Place& p, const std::string& bytes, bool ownCopy = true)
    {
        UploadManifest::Turn turn;
        EXPECT_FALSE(skips(p, bytes, turn));
        m.confirmed(turn, local("copy", bytes), ownCopy);
    }
    std::string onDisk() const { return fs::exists(file) ? readBytes(file) : "(none)"; }
};

const Place kPage{"ftp://station@127.0.0.1:21", "www/index.htm"};
// A name with every kind of byte a line could not keep as it is.
const Place kOdd{"sftp://st%40tion@[::1]:22",
                 "www/tab\there back\\slash new\nline cr\r \xFF caf\xC3\xA9 nel\xC2\x85 \x01.htm"};

// A file is skipped only where the same bytes went before: the same server (with the same
// log-on) and the same path. Entries outlive the run in a file of their own, one line each,
// UTF-8 text whatever the names hold.
TEST(Manifest, AFileIsSkippedOnlyWhereTheSameBytesWentBefore)
{
    struct Case {
        const char* name;
        Place place;
        std::string bytes;
        bool skipped;
    } cases[] = {
        {"unchanged", kPage, "<html>1</html>", true},
        {"unchanged, a name with every kind of byte", kOdd, "odd", true},
        {"changed, the same size", kPage, "<html>2</html>", false},
        {"changed, longer", kPage, "<html>1</html>\n", false},
        {"another port", {"ftp://station@127.0.0.1:2121", kPage.path}, "<html>1</html>", false},
        {"another log-on", {"ftp://other@127.0.0.1:21", kPage.path}, "<html>1</html>", false},
        {"another protocol", {"ftps://station@127.0.0.1:21", kPage.path}, "<html>1</html>", false},
        {"another folder", {kPage.server, "index.htm"}, "<html>1</html>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Manifest m;
        m.uploaded(kPage, "<html>1</html>");
        m.uploaded(kOdd, "odd");
        m.nextRun();
        const std::string text = m.onDisk();
        EXPECT_TRUE(isValidUtf8(text));
        EXPECT_EQ(text.rfind(kHeader, 0), 0u) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
        EXPECT_EQ(m.skips(c.place, c.bytes), c.skipped);
        EXPECT_EQ(m.log, Strings{});
    }
}

// The entry of a file that goes up again leaves the disk before the upload starts, and only
// a confirmed upload writes one, with the bytes of the copy that went: after a failed,
// uncertain or killed upload (or one from the host's own file, whose bytes may change under
// way) the next run sends the file again, even with the bytes of the entry that went. A
// deletion forgets its file the same way.
TEST(Manifest, OnlyAConfirmedUploadLeavesAnEntry)
{
    Manifest m;
    const Place other{kPage.server, "www/other.htm"};
    m.uploaded(kPage, "v1");
    m.uploaded(other, "o1");
    m.nextRun();
    UploadManifest::Turn turn;
    EXPECT_FALSE(m.skips(kPage, "v2", turn));
    // The upload would start now: the disk no longer claims v1 there, and still knows the other.
    EXPECT_EQ(m.onDisk().find("www/index.htm"), std::string::npos) << m.onDisk();
    EXPECT_NE(m.onDisk().find("www/other.htm"), std::string::npos) << m.onDisk();
    m.nextRun(); // not confirmed
    EXPECT_FALSE(m.skips(kPage, "v1"));

    m.uploaded(kPage, "v3", false);
    m.nextRun();
    EXPECT_FALSE(m.skips(kPage, "v3"));

    // The host rewrites its file while the copy goes up.
    EXPECT_FALSE(m.skips(kPage, "v4", turn));
    const std::string copy = m.local("copy", "v4");
    m.local("page", "v5");
    m.m.confirmed(turn, copy, true);
    m.nextRun();
    EXPECT_TRUE(m.skips(kPage, "v4"));
    EXPECT_FALSE(m.skips(kPage, "v5"));

    m.m.forget(other);
    EXPECT_EQ(m.onDisk().find("www/other.htm"), std::string::npos) << m.onDisk();
    m.nextRun();
    EXPECT_FALSE(m.skips(other, "o1"));
}

// A file that is not a manifest this program wrote (another program's, a damaged line, one
// past the bound) counts as empty: nothing is skipped, one line says so, and the next write
// replaces it with a manifest of the run's own. A link in its place is not followed; a
// folder there cannot be replaced: nothing is skipped and the run goes on.
TEST(Manifest, ABadOrForeignFileCountsAsEmptyAndIsReplaced)
{
    const std::string hash(64, 'a');
    const std::string good = hash + "\t2\tftp://station@127.0.0.1:21\twww/index.htm\n";
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"another program's", "index.htm 2 2024-01-01\n"},
        {"a later format", "skpush upload manifest 2\n" + good},
        {"a short hash", std::string(kHeader) + hash.substr(1) + "\t2\tftp://s@h:21\tx\n"},
        {"a capital hash", std::string(kHeader) + std::string(64, 'A') + "\t2\tftp://s@h:21\tx\n"},
        {"a negative size", std::string(kHeader) + hash + "\t-2\tftp://s@h:21\tx\n"},
        {"a field missing", std::string(kHeader) + hash + "\t2\tftp://s@h:21\n"},
        {"a field too many", std::string(kHeader) + hash + "\t2\tftp://s@h:21\tx\ty\n"},
        {"an unknown escape", std::string(kHeader) + hash + "\t2\tftp://s@h:21\tx\\q\n"},
        {"an escape cut short", std::string(kHeader) + hash + "\t2\tftp://s@h:21\tx\\x4\n"},
        {"not UTF-8", std::string(kHeader) + hash + "\t2\tftp://s@h:21\tcaf\xE9\n"},
        {"an empty line", std::string(kHeader) + "\n" + good},
        {"binary", std::string("\x00\xFF\x7F\x01\x02", 5)},
        {"past the bound", std::string(kHeader) + good + std::string(UploadManifest::kMaxBytes, '#')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Manifest m;
        writeBytes(m.file, c.text);
        m.open();
        m.uploaded(kPage, "<html>1</html>");
        EXPECT_EQ(m.log.size(), 1u);
        m.nextRun();
        const std::string text = m.onDisk();
        EXPECT_EQ(text.rfind(kHeader, 0), 0u);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
        EXPECT_TRUE(m.skips(kPage, "<html>1</html>"));
    }
    {
        SCOPED_TRACE("a link in its place");
        Manifest m;
        const std::string target = m.dir.file("elsewhere.txt");
        writeBytes(target, std::string(kHeader) + good);
        fs::create_symlink(target, m.file);
        m.open();
        EXPECT_FALSE(m.skips(kPage, "?"));
        m.uploaded(kPage, "<html>1</html>");
        m.nextRun();
        EXPECT_EQ(readBytes(target), std::string(kHeader) + good);
        EXPECT_FALSE(fs::is_symlink(m.file));
        EXPECT_TRUE(m.skips(kPage, "<html>1</html>"));
    }
    {
        SCOPED_TRACE("a folder in its place");
        Manifest m;
        fs::create_directory(m.file);
        m.open();
        m.uploaded(kPage, "<html>1</html>");
        m.nextRun();
        EXPECT_FALSE(m.skips(kPage, "<html>1</html>"));
        EXPECT_TRUE(fs::is_directory(m.file));
        ASSERT_GE(m.log.size(), 2u);
        EXPECT_NE(m.log[1].find("files are not skipped in this run"), std::string::npos) << m.log[1];
    }
}

// Off, nothing is read or written, and the first upload removes the manifest of an earlier
// run: what goes up now is not recorded, so none of it may be claimed later.
TEST(Manifest, OffTheFirstUploadRemovesTheManifest)
{
    Manifest m;
    m.uploaded(kPage, "v1");
    m.nextRun(false);
    ASSERT_TRUE(fs::exists(m.file));
    EXPECT_FALSE(m.m.likelyunchanged(kPage, m.local("page", "v1")));
    EXPECT_TRUE(fs::exists(m.file));
    m.uploaded(kPage, "v1");
    EXPECT_FALSE(fs::exists(m.file));
    m.nextRun();
    EXPECT_FALSE(m.skips(kPage, "v1"));
    EXPECT_EQ(m.log, Strings{});
}

// The manifest stays within its bound: past it, the entries confirmed longest ago go (one
// more upload each), and what is kept is read back whole.
TEST(Manifest, TheEntriesConfirmedLongestAgoGoPastTheBound)
{
    Manifest m;
    const auto place = [](size_t i) { return Place{kPage.server, "www/" + std::to_string(i) + ".htm"}; };
    const std::string copy = m.local("copy", "same");
    for (size_t i = 0; i < UploadManifest::kMaxEntries + 2; ++i) {
        UploadManifest::Turn turn;
        m.m.unchanged(place(i), copy, turn);
        m.m.confirmed(turn, copy, true);
    }
    m.nextRun();
    EXPECT_FALSE(m.skips(place(0), "same"));
    EXPECT_FALSE(m.skips(place(1), "same"));
    EXPECT_TRUE(m.skips(place(2), "same"));
    EXPECT_TRUE(m.skips(place(UploadManifest::kMaxEntries + 1), "same"));
    EXPECT_EQ(m.log, Strings{});
}

// The place of a file: the server with its scheme, log-on (percent-encoded), host and port,
// and the path from where the client stands, with the folder part of the name.
TEST(Manifest, ThePlaceOfAFile)
{
    FtpClient ftp;
    ftp.RemoteHost = "ftp.example.net";
    ftp.User = "st@tion 1";
    FtpClient ftps;
    ftps.RemoteHost = "::1";
    ftps.RemotePort = 990;
    ftps.User = "station";
    ftps.SSLStartMode = FtpTls::Automatic;
    SftpClient sftp;
    sftp.SSHHost = "sftp.example.net";
    sftp.SSHUser = "station";
    struct Case {
        const RemoteClient& client;
        std::string name;
        Place place;
    } cases[] = {
        {ftp, "index.htm", {"ftp://st%40tion%201@ftp.example.net:21", "index.htm"}},
        {ftps, "sub/c.gif", {"ftps://station@[::1]:990", "sub/c.gif"}},
        {sftp, "/var/www/x.txt", {"sftp://station@sftp.example.net:22", "/var/www/x.txt"}},
        {sftp, "a/../b.txt", {"sftp://station@sftp.example.net:22", "b.txt"}},
        {sftp, "../up.txt", {"sftp://station@sftp.example.net:22", "../up.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Place p = UploadManifest::placeOf(c.client, c.name);
        EXPECT_EQ(p.server, c.place.server);
        EXPECT_EQ(p.path, c.place.path);
    }
}

// ---- the upload loops, run after run

// The runs of a station, one after the other. Each is a program folder of its own that starts
// with the manifest the run before left (as the next run in the same folder does); the web
// files stay in one folder, where the host rewrites them between runs.
struct Runs {
    TempDir web;
    std::string manifest; // what the last run left; empty: none
    std::unique_ptr<FormHarness> h;

    std::string page(const std::string& name, const std::string& bytes)
    {
        writeBytes(web.file(name), bytes);
        return web.file(name);
    }
    // One run: `setup` writes the store; "skip unchanged" is `skip`.
    void run(const std::string& skip, const std::function<void(FormHarness&)>& setup)
    {
        h.reset();
        h = std::make_unique<FormHarness>(FormHarness::Real);
        if (!manifest.empty())
            writeBytes(h->dir.file(kManifestFile), manifest);
        h->set("Connections", "skip unchanged", skip);
        h->set("Connections", "use passive", "yes");
        h->touch("ftplog.txt");
        setup(*h);
        h->run();
        h->form->FormDestroy();
        manifest = fs::exists(h->dir.file(kManifestFile)) ? readBytes(h->dir.file(kManifestFile)) : "";
    }
    // The main server and the web files of "doupload" (local names: the last part of each).
    void mainserver(FormHarness& f, const TestServer& server, bool sftp, const Strings& names) const
    {
        f.set("Connections", "FTPHost", "127.0.0.1");
        f.set("Connections", "FTP Port", std::to_string(server.port()));
        f.set("Connections", "FTPUsername", "station");
        f.set("Connections", "FTPPassword", "secret");
        f.set("Connections", "RemoteDir", "www");
        if (sftp)
            f.set("use sftp", "option", "yes");
        for (const auto& n : names) {
            f.add("Files", {web.file(fs::path(n).filename().string())});
            f.add("Remote Files", {n});
        }
        f.add("Agenda", {"doupload"});
    }
    // remote=result for each file of the last run, in order.
    std::string transfers() const
    {
        return recordValue(h->dir.file(kRunRecordFile), "' '.join(t['remote'] + '=' + t['result'] for t in d['transfers'])");
    }
    std::string totals() const
    {
        return recordValue(h->dir.file(kRunRecordFile),
                           "(d['totals']['files_sent'], d['totals']['files_skipped'], d['ok'])");
    }
};

// By FTP (on one session and on four) and by SFTP, with renaming: the second run sends only
// the file whose bytes changed (the others written again as they were are left out with a
// line each, listed as skipped in the record, not as uploaded, not counted, and never sent
// early); another server gets everything, and the first keeps its entries; a run with the
// setting off sends everything and drops the manifest, so the run after it sends everything
// again.
TEST(SkipUnchanged, OnlyWhatChangedGoesUpAgainToTheSamePlace)
{
    const struct {
        const char* name;
        bool sftp;
        const char* sessions; // "FTP parallel connections"
    } modes[] = {{"FTP", false, "1"}, {"FTP on 4 sessions", false, "4"}, {"SFTP", true, "1"}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        const bool sftp = mode.sftp;
        TempDir site, site2;
        for (const TempDir* s : {&site, &site2})
            fs::create_directories(s->path + "www/sub");
        const auto start = [sftp](const TempDir& root) {
            const Strings args{"--root", root.path, "--user", "station", "--password", "secret"};
            return sftp ? TestServer::sshd(args) : TestServer::ftp(args);
        };
        const TestServer server = start(site), other = start(site2);
        Runs r;
        const Strings names{"index.htm", "a.gif", "b.gif", "sub/c.gif"};
        const auto pages = [&r](const std::string& b) {
            r.page("index.htm", "<html>1</html>");
            r.page("a.gif", std::string(5000, 'a'));
            r.page("b.gif", b);
            r.page("c.gif", "c");
        };
        const auto upload = [&](const TestServer& s, const std::string& skip) {
            r.run(skip, [&](FormHarness& f) {
                f.set("Connections", "use rename", "yes");
                f.set("Connections", "FTP parallel connections", mode.sessions);
                r.mainserver(f, s, sftp, names);
            });
        };
        const std::string all = "index.htm=ok a.gif=ok b.gif=ok sub/c.gif=ok";
        pages("b-1");
        upload(server, "yes");
        EXPECT_EQ(r.transfers(), all);
        EXPECT_EQ(r.h->loggedStartingWith("Logged on to 127.0.0.1, FTP session "), std::string(mode.sessions) == "4");

        pages("b-2");
        upload(server, "yes");
        EXPECT_EQ(r.transfers(), "index.htm=skipped a.gif=skipped b.gif=ok sub/c.gif=skipped");
        EXPECT_EQ(r.totals(), "[1, 3, true]");
        EXPECT_EQ(readBytes(site.path + "www/b.gif"), "b-2");
        EXPECT_EQ(filesUnder(site.path), (Strings{"www/a.gif", "www/b.gif", "www/index.htm", "www/sub/c.gif"}));
        EXPECT_TRUE(r.h->logged("Not uploaded, unchanged since its last upload: " + r.web.file("c.gif") + " -> sub/c.gif"));
        EXPECT_EQ(r.h->view.files, Strings{"Uploading " + r.web.file("b.gif") + " -> b.gif"});
        EXPECT_EQ(r.h->logged("STOR b.giftemp"), !sftp);
        EXPECT_FALSE(r.h->logged("STOR a.giftemp"));
        EXPECT_EQ(r.h->st().totalbytes, 3);

        upload(other, "yes");
        EXPECT_EQ(r.transfers(), all);
        upload(server, "yes");
        EXPECT_EQ(r.transfers(), "index.htm=skipped a.gif=skipped b.gif=skipped sub/c.gif=skipped");

        upload(server, "no");
        EXPECT_EQ(r.transfers(), all);
        EXPECT_EQ(r.manifest, "");
        upload(server, "yes");
        EXPECT_EQ(r.transfers(), all);
    }
}

// A file whose upload failed (refused) or whose outcome is not known (the connection dropped
// during the transfer) keeps no entry: when its bytes go back to those of its last confirmed
// upload, it goes up again. The server takes the files under their names and refuses, or drops
// the connection on, their temporary names.
TEST(SkipUnchanged, AFailedOrUncertainUploadIsSentAgain)
{
    TempDir site;
    fs::create_directories(site.path + "www");
    const TestServer server = TestServer::ftp(
        {"--root", site.path, "--user", "station", "--password", "secret", "--drop-on", "b.giftemp", "--refuse", "c.giftemp"});
    Runs r;
    const auto upload = [&](const std::string& rename) {
        r.run("yes", [&](FormHarness& f) {
            f.set("Connections", "use rename", rename);
            r.mainserver(f, server, false, {"a.gif", "b.gif", "c.gif"});
        });
    };
    for (const char* n : {"a.gif", "b.gif", "c.gif"})
        r.page(n, std::string(n) + "-1");
    upload("no");
    EXPECT_EQ(r.transfers(), "a.gif=ok b.gif=ok c.gif=ok");

    r.page("b.gif", "b.gif-2");
    r.page("c.gif", "c.gif-2");
    upload("yes");
    EXPECT_EQ(r.transfers(), "a.gif=skipped b.gif=failed c.gif=failed");
    EXPECT_TRUE(r.h->logged("Connection to 127.0.0.1 was lost, logging on again"));

    r.page("b.gif", "b.gif-1");
    r.page("c.gif", "c.gif-1");
    upload("no");
    EXPECT_EQ(r.transfers(), "a.gif=skipped b.gif=ok c.gif=ok");
}

// Other servers 1 to 3 skip what they have; an upload that keeps no entry (the grouped list's
// second server, which sends the host's own file) forgets the place it writes, so the other
// server's next upload there is not skipped.
TEST(SkipUnchanged, OtherServersSkipTooAndOtherUploadsForgetTheirPlace)
{
    TempDir site;
    for (const char* d : {"station/www", "other1"})
        fs::create_directories(site.path + d);
    const TestServer server = TestServer::ftp({"--root", site.path + "station", "--user", "station", "--password",
                                               "secret", "--account", "other1", "pw-other1", site.path + "other1"});
    Runs r;
    r.page("a.gif", "a-1");
    r.page("b.gif", "b-1");
    r.page("group-a.gif", "a-from-the-group");
    const auto upload = [&](bool grouped) {
        r.run("yes", [&](FormHarness& f) {
            r.mainserver(f, server, false, {});
            f.set("Connections", "use rename", "yes");
            f.set("new ftp setup", "ftpserver name 1", "127.0.0.1");
            f.set("new ftp setup", "ftpusername name 1", "other1");
            f.set("new ftp setup", "ftppassword name 1", "pw-other1");
            for (const char* n : {"a.gif", "b.gif"}) {
                f.add("Other ftp servers 1", {r.web.file(n)});
                f.add("Other ftp servers r1", {n});
            }
            f.add("Agenda", {"dootherftpsevers"});
            if (!grouped)
                return;
            const char* const g = "Use 2nd ftp server for grouped";
            f.set(g, "ftp server name", "127.0.0.1");
            f.set(g, "username", "other1");
            f.set(g, "password", "pw-other1");
            f.set(g, "upload #1", "yes");
            f.add("Grouped local filenames", {r.web.file("group-a.gif")});
            f.add("Grouped remote filenames", {"a.gif"});
            f.add("Agenda email", {"do2ndserverupload"});
        });
    };
    upload(false);
    EXPECT_EQ(r.transfers(), "a.gif=ok b.gif=ok");
    upload(false);
    EXPECT_EQ(r.transfers(), "a.gif=skipped b.gif=skipped");
    upload(true);
    EXPECT_EQ(r.transfers(), "a.gif=ok a.gif=ok b.gif=skipped");
    EXPECT_EQ(readBytes(site.path + "other1/a.gif"), "a-1");
}

} // namespace
} // namespace skpush::test
