// Start-up from the store, the start timer's branches, the overall time-out, the buttons.
#include "platform/addresses.h"
#include "platform/runlock.h"
#include "runrecordquery.h"
#include "testutil.h"

#include <csignal>

#include <gtest/gtest.h>

using namespace skpush;
using namespace skpush::test;

namespace {
// Presses a button (or does anything) on the form `ms` after the start of the run.
class At {
public:
    // Runs `f` once, `ms` of harness clock time after the At is built, on the same loop that
    // drives the form. The test action therefore lands between the run's own timer events in
    // simulated time. The callback captures `this`, so an At must stay where it was declared and
    // stay alive until the loop has run.
    At(FormHarness& h, int64_t ms, std::function<void()> f) : timer_(h.loop, ms)
    {
        timer_.setOnTimer([this, f] {
            // Disabling before calling `f` makes the action one-shot even when `f` pumps the loop
            // again or ends the run.
            timer_.setEnabled(false);
            f();
        });
        // Armed in the constructor, so the delay counts from where the At is declared; in the
        // tests below that is after FormCreate.
        timer_.setEnabled(true);
    }

private:
    Timer timer_;
};
} // namespace

// FormCreate alone, without running the loop: lists are copied into "new" sections, consumed
// sections are deleted from the store, and stored periods are scaled.
TEST(Startup, ReadsTheSettingsAndSnapshotsTheLists)
{
    FormHarness h;
    h.add("Files", {"/web/a.htm", "/web/b.gif"});
    h.add("Remote Files", {"a.htm", "b.gif"});
    h.add("FTP down remote files", {"metar/EGLL.TXT", "metar/EDDF.TXT"});
    h.add("Download upload URL2", {"http://example.com/x?y=1"});
    h.add("Other ftp servers 4", {"ignored"});
    h.add("Files new", {"left over"});
    h.add("Agenda", {"doupload"});
    h.add("Agenda email", {"dowunderground", "doreport"});
    // The doubled slash is collapsed and a trailing slash is added, giving "/srv/web/" below.
    h.set("New webfiles location", "location", "/srv//web");
    // 70000 does not fit in 16 bits: 70000 - 65536 = 4464, which is what httptimeout ends up
    // holding.
    h.set("Wunderground", "timer", "70000");
    h.set("Connections", "use FTPS", "yes");
    h.set("Email BCC", "use", "");
    // Capital "Yes" on purpose: the sftp flag only turns on for exactly "yes".
    h.set("use sftp", "option", "Yes");
    // Stored in tens of seconds: 6 becomes 60 seconds, both in the run state and on the FTP
    // client.
    h.set("FTP timeout", "period", "6");
    // The same factor of ten: 500 becomes a 5000 ms interval on the share timer.
    h.set("Internet Share", "period", "500");
    // A one-shot flag: FormCreate reads it as true and writes "false" back, as checked below.
    h.set("Downloadupload", "doupload", "true");
    // Auth settings from the "Weather report" sections are copied under "Send email" keys during
    // start-up.
    h.set("Weather report", "do auth login", "yes");
    h.set("Weather report email", "SMTP username", "wx");
    h.set("Weather report email", "SMTP password", "pw");
    h.form->FormCreate();
    const RunState& st = h.form->st;

    EXPECT_EQ(h.view.log.front().rfind("***Start Time/date***:", 0), 0u);
    std::vector<std::string> names;
    // The names of "Files" are copied into "Files new" with empty values, so the snapshot keeps
    // the list but not its contents.
    h.store().ReadSection("Files new", names);
    EXPECT_EQ(names, (std::vector<std::string>{"/web/a.htm", "/web/b.gif"}));
    EXPECT_EQ(h.get("Files new", "/web/a.htm"), "");
    h.store().ReadSection("Download upload URL new2", names);
    EXPECT_EQ(names, (std::vector<std::string>{"http://example.com/x?y=1"}));
    // The "untouched" marker shows that ReadSection found nothing; this run creates no "new" copy
    // for "Other ftp servers 4".
    names = {"untouched"};
    h.store().ReadSection("Other ftp servers 4 new", names);
    EXPECT_EQ(names, (std::vector<std::string>{"untouched"}));
    // These sections are consumed by start-up and removed from the store; their entries now live
    // in the run state and the view.
    for (const char* gone : {"Agenda", "Agenda email", "Files", "Remote Files"}) {
        names = {"untouched"};
        h.store().ReadSection(gone, names);
        EXPECT_EQ(names, (std::vector<std::string>{"untouched"})) << gone;
    }
    // The names of the first FTP download list also go to the session log.
    EXPECT_TRUE(h.logged("metar/EGLL.TXT"));
    EXPECT_TRUE(h.logged("metar/EDDF.TXT"));

    EXPECT_EQ(h.view.localFiles, (StringList{"/web/a.htm", "/web/b.gif"}));
    EXPECT_EQ(st.ListBoxftptodo, (std::deque<std::string>{"doupload"}));
    EXPECT_EQ(st.ListBoxemailtodo, (std::deque<std::string>{"dowunderground", "doreport"}));
    EXPECT_EQ(st.webfileslocation, "/srv/web/");
    // The log folder is derived from the program folder, not read from a setting.
    EXPECT_EQ(st.logfileslocation, h.dir.path + "logfiles/");
    // With no "Cablemodem" option stored, the run is treated as a permanent connection, as the
    // next checks show.
    EXPECT_EQ(st.httptimeout, 4464); // the low 16 bits
    EXPECT_EQ(h.subs().mainserver->ftpclient.SSLStartMode, FtpTls::Automatic);
    EXPECT_TRUE(h.subs().mail->usebcc);
    EXPECT_FALSE(h.subs().mainserver->usesftp); // "Yes" is not "yes"
    EXPECT_EQ(st.ftptimeout, 60);
    EXPECT_EQ(h.subs().mainserver->ftpclient.TimeoutSeconds, 60);
    EXPECT_EQ(h.subs().connection->sharetimer.interval(), 5000);
    EXPECT_TRUE(st.cablemodemflag);
    EXPECT_TRUE(h.logged("Permanent connection selected"));
    EXPECT_EQ(h.get("Downloadupload", "doupload"), "false");
    EXPECT_EQ(h.get("Send email", "use auth warning"), "yes");
    EXPECT_EQ(h.get("Send email", "use auth username"), "wx");
    EXPECT_EQ(h.get("Send email", "use auth password"), "pw");
    // Both timers are armed but have not fired, since the loop is never pumped in this test.
    EXPECT_TRUE(h.form->StartTimer.enabled());
    EXPECT_TRUE(h.form->Timeroverall.enabled());
}

TEST(Startup, ByteCountersRestartPastNineCharacters)
{
    // A stored value is read only if it has at most nine characters. "1234567890" has ten and
    // restarts at 0. "-12345678" is nine characters counting the sign and is kept. An empty value
    // reads 0.
    struct Case {
        const char* stored;
        int64_t read;
    } cases[] = {{"", 0}, {"123456789", 123456789}, {"1234567890", 0}, {"-12345678", -12345678}};
    for (const Case& c : cases) {
        FormHarness h;
        h.set("Total bytes uploaded", "value", c.stored);
        h.set("Total bytes uploaded day", "value", c.stored);
        h.form->FormCreate();
        EXPECT_EQ(h.form->counters().newtotalbytes, c.read) << c.stored;
        EXPECT_EQ(h.form->counters().newtotalbytesday, c.read) << c.stored;
    }
}

// The remote-control option appends "remotecontrol" to the FTP agenda. A pending manual upload
// instead replaces the whole agenda, that item included, with "domanual" and resets its own flag
// to "false".
TEST(Startup, ManualUploadReplacesTheWholeFtpAgenda)
{
    FormHarness h;
    h.add("Agenda", {"doupload", "dogrouped", "dobackupupload"});
    h.set("Remote control check for file", "option", "yes");
    h.form->FormCreate();
    EXPECT_EQ(h.form->st.ListBoxftptodo,
              (std::deque<std::string>{"doupload", "dogrouped", "dobackupupload", "remotecontrol"}));

    FormHarness m;
    m.add("Agenda", {"doupload", "dogrouped", "dobackupupload"});
    m.set("Remote control check for file", "option", "yes");
    m.set("Manualupload", "doupload", "true");
    m.form->FormCreate();
    EXPECT_EQ(m.form->st.ListBoxftptodo, (std::deque<std::string>{"domanual"}));
    EXPECT_EQ(m.get("Manualupload", "doupload"), "false");
}

TEST(Startup, StartMode)
{
    // Each row holds three stored options, where nullptr leaves the option unset, followed by the
    // expected first window state, tray hiding and tray icon. "no icon" only removes the icon
    // while the run starts hidden, as rows two and four show. The task bar option wins over the
    // others.
    struct Case {
        const char* taskbar;
        const char* minimized;
        const char* noIcon;
        WindowState state;
        bool hidden;
        bool icon;
    } cases[] = {
        {nullptr, nullptr, nullptr, WindowState::Hidden, true, true},
        {nullptr, nullptr, "yes", WindowState::Hidden, true, false},
        {nullptr, "yes", nullptr, WindowState::Hidden, true, true},
        {nullptr, "no", "yes", WindowState::Shown, false, true},
        {"yes", "yes", "yes", WindowState::Minimized, false, true},
    };
    for (const Case& c : cases) {
        FormHarness h;
        if (c.taskbar)
            h.set("Start minimized in task bar", "option", c.taskbar);
        if (c.minimized)
            h.set("Start minimized", "option", c.minimized);
        if (c.noIcon)
            h.set("Start minimized", "option no icon", c.noIcon);
        // run() drives the whole loop, so states.front() is the first window state set at
        // start-up.
        h.run();
        ASSERT_FALSE(h.view.states.empty());
        EXPECT_EQ(h.view.states.front(), c.state);
        EXPECT_EQ(h.form->hideinsystemtray(), c.hidden);
        EXPECT_EQ(h.view.trayVisible, c.icon);
        // Starting minimized in the task bar also rewrites "Start minimized" to "no" in the store.
        if (c.taskbar) {
            EXPECT_EQ(h.get("Start minimized", "option"), "no");
        }
    }
}

// An unparseable period ends the run inside start-up: the bad text is named and the abort path
// runs. No agenda item is called and the clock never moves. The handshake becomes "no", while the
// byte counter keeps its stored 500 rather than being written back.
TEST(Startup, ConversionErrorEndsTheRunInOrderWithoutWaiting)
{
    FormHarness h;
    h.touch("ftplog.txt");
    h.add("Agenda email", {"dowunderground"});
    h.set("Overalltimeout", "period", "abc");
    h.set("Total bytes uploaded", "value", "500");
    h.run();
    EXPECT_TRUE(h.form->closed());
    EXPECT_TRUE(h.loggedStartingWith("ERROR: 'abc' is not a valid integer value at time/date "));
    EXPECT_TRUE(h.logged("Doing abort procedure/program close..."));
    EXPECT_TRUE(h.ops.calls.empty());
    EXPECT_EQ(h.clock.ticks(), 0);
    EXPECT_EQ(h.get("FTP program running", "yes?"), "no");
    EXPECT_EQ(h.get("Total bytes uploaded", "value"), "500");
}

TEST(Startup, AStoreThatCannotBeOpenedEndsTheRunWithOneLineAndIsLeftAlone)
{
    // The store file holds plain text instead of a database. The run must close after its start
    // line and one error line, leaving that file exactly as it was.
    FormHarness h;
    const std::string junk = "this is not a database, but the user's file\n";
    writeTextLines(h.dir.file("skorvelftp.ini.sqlite"), {junk});
    const auto before = readTextLines(h.dir.file("skorvelftp.ini.sqlite"));
    h.touch("ftplog.txt");
    h.run();
    EXPECT_TRUE(h.form->closed());
    EXPECT_EQ(h.view.log.size(), 2u);
    EXPECT_NE(h.view.log[1].find("skorvelftp.ini.sqlite cannot be opened"), std::string::npos) << h.view.log[1];
    EXPECT_EQ(readTextLines(h.dir.file("skorvelftp.ini.sqlite")), before);
    const auto ftplog = h.lines("ftplog.txt");
    // ftplog gets two lines for the failure, the first starting with "Error Settings store ".
    ASSERT_EQ(ftplog.size(), 2u);
    EXPECT_EQ(ftplog[0].rfind("Error Settings store ", 0), 0u);
    // The record says why the run ended.
    h.form->FormDestroy();
    // FormDestroy writes the run record, read back here as its ending and ok fields and its first
    // error message.
    const auto v = recordValues(h.dir.file(kRunRecordFile), {"(d['ending'], d['ok'])", "d['errors'][0]['message']"});
    EXPECT_EQ(v[0], R"(["error", false])");
    EXPECT_NE(v[1].find("skorvelftp.ini.sqlite cannot be opened"), std::string::npos) << v[1];
}

// A run that finds another run of its store, or another run in its program folder, takes
// nothing: the host's lists and agendas stay for the next run, no snapshot is taken, the
// handshake, the log files and the record of the other run are left alone; one line says
// why, on the session log and as an error record in "ftplog.txt".
TEST(Startup, AnotherRunOfTheStoreOrTheFolderMeansThisOneTakesNothing)
{
    // One RunLock is taken on the same store from another folder, the other on another store in
    // the same folder; either one must block this run.
    struct Case {
        const char* name;
        bool sameStore, sameFolder;
        const char* says;
    };
    const Case cases[] = {
        {"the same store from another folder", true, false, "Another run of the settings store "},
        {"another store in the same folder", false, true, "Another run in the program folder "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormHarness h;
        h.touch("ftplog.txt");
        writeTextLines(h.dir.file(kRunRecordFile), {"the other run's record"});
        h.add("Agenda", {"doupload"});
        h.add("Files", {"/web/a.htm"});
        TempDir otherFolder;
        RunLock other;
        std::string why;
        // This is the same store path the form derives from its folder, so the sameStore case
        // contends for exactly that store.
        const std::string store = storePath(storeNameFor(h.dir.path));
        // The competing lock is taken in this test's own process, which is why the message carries
        // this process's id below.
        ASSERT_EQ(other.take(c.sameFolder ? h.dir.path : otherFolder.path,
                             c.sameStore ? store : otherFolder.file("other.sqlite"), why),
                  RunLock::Result::Taken)
            << why;
        h.run();
        EXPECT_TRUE(h.form->closed());
        EXPECT_EQ(h.form->notrun(), Tuploadform::NotRun::AnotherRun);
        EXPECT_TRUE(h.ops.calls.empty());
        // Only two lines: the start line and the one line giving the reason.
        ASSERT_EQ(h.view.log.size(), 2u) << joined(h.view.log);
        EXPECT_EQ(h.view.log[1].rfind(c.says, 0), 0u) << h.view.log[1];
        const std::string tail = ": this run takes nothing and ends";
        EXPECT_EQ(h.view.log[1].substr(h.view.log[1].size() - tail.size()), tail);
        if (c.sameStore)
            EXPECT_NE(h.view.log[1].find("(process " + std::to_string(::getpid()) + ")"), std::string::npos);
        const auto ftplog = h.lines("ftplog.txt");
        ASSERT_EQ(ftplog.size(), 2u);
        // The ftplog error line is the session line with "Error " in front.
        EXPECT_EQ(ftplog[0], "Error " + h.view.log[1]);
        h.form->FormDestroy();
        // The agenda entry is still in the store, with its empty value, so the blocked run
        // consumed nothing; the handshake key was never written either.
        EXPECT_EQ(h.get("Agenda", "doupload"), "");
        std::vector<std::string> names;
        h.store().ReadSection("Agenda", names);
        EXPECT_EQ(names, std::vector<std::string>{"doupload"});
        names.clear();
        h.store().ReadSection("Files new", names);
        EXPECT_TRUE(names.empty());
        EXPECT_EQ(h.get("FTP program running", "yes?"), "");
        EXPECT_EQ(h.lines(kRunRecordFile), std::vector<std::string>{"the other run's record"});
        // The run that ended holds nothing: once the other run is over, the next one goes.
        other.release();
        RunLock mine;
        EXPECT_EQ(mine.take(h.dir.path, store, why), RunLock::Result::Taken) << why;
    }
}

// On a permanent connection the start timer fires at 1000 ms and the agenda runs at once; the
// handshake count is reset to 0.
TEST(StartTimer, PermanentConnectionStartsTheAgendaAfterOneSecond)
{
    FormHarness h;
    h.set("FTP program running", "count", "5");
    h.add("Agenda email", {"doreport"});
    h.run();
    EXPECT_EQ(h.ops.calls, (std::vector<std::string>{"emailweatherreportsend"}));
    EXPECT_EQ(h.clock.ticks(), 1000);
    EXPECT_TRUE(h.logged("Permanent connection, will do ftp now"));
    EXPECT_EQ(h.get("FTP program running", "count"), "0");
    EXPECT_TRUE(h.form->donestart());
}

TEST(StartTimer, HandshakeCount)
{
    struct Case {
        const char* stored;
        const char* after;
    } cases[] = {{nullptr, ""}, {"", ""}, {"5", "6"}, {"32767", "-32768"}};
    for (const Case& c : cases) {
        FormHarness h;
        h.set("Cablemodem", "option", "false"); // dial-up: the run waits, so the start values stay
        if (c.stored)
            h.set("FTP program running", "count", c.stored);
        h.form->FormCreate();
        // Exactly one second and a single pump fire only the start timer.
        h.clock.advance(1000);
        h.loop.pump();
        EXPECT_EQ(h.get("FTP program running", "yes?"), "yes");
        EXPECT_EQ(h.get("FTP program running", "count"), c.after);
    }
}

// Sharing first logs on to the share host by FTP, then waits the share period before the agenda:
// 500 scales to 5000 ms, and 1000 + 5000 = 6000.
TEST(StartTimer, InternetSharingProbesThenWaits)
{
    FormHarness h;
    h.set("Executeskpush", "internet sharing", "yes");
    h.set("Internet Share", "period", "500");
    h.add("Agenda email", {"doreport"});
    h.run();
    EXPECT_EQ(h.ops.calls,
              (std::vector<std::string>{"shareftplogon " + addressOf(kShareFtpHost), "emailweatherreportsend"}));
    EXPECT_TRUE(h.logged("Internet sharing..."));
    // Start timer at 1 s, then the 5 s sharing wait.
    EXPECT_EQ(h.clock.ticks(), 6000);

    // With an FTPHost stored, the probe goes to that host instead. Without a share period stored,
    // the clock ends at 36000 ms, 35 s after the start timer.
    FormHarness g;
    g.set("Executeskpush", "internet sharing", "yes");
    g.set("Connections", "FTPHost", "ftp.example.net");
    g.run();
    EXPECT_EQ(g.ops.calls.front(), "shareftplogon ftp.example.net");
    EXPECT_EQ(g.clock.ticks(), 36000);
}

// On dial-up no agenda item starts by itself. With no period stored, the run idles until the
// overall time-out at 6 * 60000 + 1000 ms.
TEST(StartTimer, DialUpNamesTheConnectionAndWaitsForTheTimeOut)
{
    FormHarness h;
    h.set("Cablemodem", "option", "false");
    h.set("Connections", "ISP", "My ISP");
    h.add("Agenda email", {"doreport"});
    h.run();
    EXPECT_TRUE(h.logged("Starting to Dial Connection: My ISP"));
    EXPECT_FALSE(h.logged("Permanent connection selected"));
    EXPECT_TRUE(h.ops.calls.empty());
    EXPECT_TRUE(h.logged("Overall time out"));
    EXPECT_EQ(h.clock.ticks(), 6 * 60000 + 1000);
}

// Period 2 closes the run 3 minutes after the 1 s start timer. ftplog gets the close line and an
// error stamp, and the error count becomes 1. Every subsystem is stopped in the order listed.
TEST(OverallTimeOut, ActsAfterTheLimitAndRecordsItWithFtplog)
{
    FormHarness h;
    h.touch("ftplog.txt");
    h.set("Overalltimeout", "period", "2");
    h.set("Cablemodem", "option", "false");
    h.set("Cancel reconnect", "option", "false");
    h.run();
    EXPECT_TRUE(h.form->closed());
    EXPECT_EQ(h.clock.ticks(), 3 * 60000 + 1000);
    EXPECT_EQ(h.get("FTP program running", "yes?"), "no");
    EXPECT_EQ(h.get("FTP error count", "number"), "1");
    const auto lines = h.lines("ftplog.txt");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Program closed after 3 minutes time out");
    EXPECT_EQ(lines[1].rfind("Error occured at: ", 0), 0u);
    EXPECT_TRUE(h.form->st.killingnow);
    EXPECT_EQ(h.ops.calls,
              (std::vector<std::string>{"stop mainserver", "stop downloads", "stop clocksync", "stop networks",
                                        "stop mail", "stop otherservers", "stop aprs", "stop connection"}));
}

// Without ftplog.txt the same time-out only closes: no error is counted, nothing is stopped, and
// ftplog.txt is not created.
TEST(OverallTimeOut, WithoutFtplogItOnlyCloses)
{
    FormHarness h;
    h.set("Cablemodem", "option", "false");
    h.run();
    EXPECT_TRUE(h.form->closed());
    EXPECT_EQ(h.clock.ticks(), 6 * 60000 + 1000);
    EXPECT_EQ(h.get("FTP error count", "number"), "");
    EXPECT_TRUE(h.ops.calls.empty());
    EXPECT_FALSE(fileExists(h.dir.file("ftplog.txt")));
}

TEST(OverallTimeOut, AnswersTheReconnectPrompt)
{
    FormHarness h;
    h.set("Cablemodem", "option", "false");
    // Only window 9 carries the reconnect title. It is brought to the top before each of the four
    // key events, and window 7 is never touched.
    h.host.fakeWindows.windows = {{7, "Untitled - Notepad"}, {9, "Reestablish Connection"}};
    h.run();
    EXPECT_TRUE(h.form->closed());
    EXPECT_EQ(h.host.fakeWindows.keys,
              (std::vector<KeyEvent>{{0x28, false}, {0x28, true}, {13, false}, {13, true}}));
    EXPECT_EQ(h.host.fakeWindows.actions, (std::vector<std::string>{"top 9", "top 9", "top 9", "top 9"}));
}

// Abort writes "no" to the handshake. Suspended jobs are kept from finishing, so no agenda item is
// called before the form closes.
TEST(Buttons, AbortResetsTheHandshakeAndStopsTheAgenda)
{
    FormHarness h;
    h.add("Agenda email", {"doreport", "doglobe"});
    h.ops.finishSuspendedJobs = false;
    h.form->FormCreate();
    h.form->Button1Click();
    EXPECT_EQ(h.view.log.back(), "Quitting ....please wait 3 seconds....");
    EXPECT_EQ(h.get("FTP program running", "yes?"), "no");
    EXPECT_TRUE(h.form->closed()); // permanent connection: closes at once
    EXPECT_TRUE(h.ops.calls.empty());

    // On dial-up the window stays until the end of run or the time-out.
    FormHarness d;
    d.set("Cablemodem", "option", "false");
    d.form->FormCreate();
    At abort(d, 2000, [&] { d.form->Button1Click(); });
    d.loop.run();
    EXPECT_TRUE(d.form->closed());
    EXPECT_EQ(d.clock.ticks(), 6 * 60000 + 1000);
}

// Kill is pressed from inside the wunderground call, the first operation the agenda reaches. Every
// later write, whether to the view, the logs, the error count or the store, must then be dropped.
TEST(Buttons, KillDuringTheFirstOfThreeItemsWritesNothingMore)
{
    FormHarness h;
    h.set("FTP", "Log file", "yes");
    h.touch("ftplog.txt");
    h.add("Agenda email", {"doftpdown", "dowunderground", "doreport", "doglobe"});
    h.form->FormCreate();
    // The first item "blocks" and the user presses Kill meanwhile.
    struct Killing : RecordingNetworks {
        using RecordingNetworks::RecordingNetworks;
        void wunderground() override
        {
            record("wunderground");
            form->Button4Click();
            // What the interrupted operation still does on its way out writes nothing.
            run.Log("after Kill");
            run.log.addfile("after Kill");
            run.log.appendftplogerror("Error after Kill");
            run.log.incrementerrorcount();
            run.FTPIni().WriteString("After Kill", "written", "yes");
        }
        Tuploadform* form = nullptr;
    };
    // install puts Killing in place of the networks subsystem and returns it, so the form pointer
    // is set before the loop runs.
    h.install<Killing>(h.subs().networks).form = h.form.get();
    h.loop.run();
    // Neither the remaining items nor the pending FTP download start after Kill.
    EXPECT_EQ(h.ops.calls, (std::vector<std::string>{"wunderground"}));
    // Unlike Abort, Kill leaves the handshake at the "yes" written at start.
    EXPECT_EQ(h.get("FTP program running", "yes?"), "yes");
    // The FTP "Log file" option would otherwise produce ftplogfull.txt.
    EXPECT_FALSE(fileExists(h.dir.file("ftplogfull.txt")));
    EXPECT_TRUE(h.lines("ftplog.txt").empty());
    EXPECT_FALSE(h.logged("after Kill"));
    EXPECT_TRUE(h.view.files.empty());
    EXPECT_EQ(h.get("After Kill", "written"), "");
    EXPECT_EQ(h.get("FTP error count", "number"), "");
}

TEST(Buttons, SignalsPressTheButtons)
{
    // Skip agenda starts the agenda even while a dial-up run waits; it runs to its end.
    FormHarness h;
    h.set("Cablemodem", "option", "false");
    h.add("Agenda email", {"doreport"});
    h.form->FormCreate();
    // SIGUSR1 at 5 s starts the agenda at once. The run then ends at that same instant, so the
    // clock stops at 5000.
    At skip(h, 5000, [&] { h.form->onSignal(SIGUSR1); });
    h.loop.run();
    EXPECT_EQ(h.ops.calls, (std::vector<std::string>{"emailweatherreportsend"}));
    EXPECT_EQ(h.clock.ticks(), 5000);
    EXPECT_TRUE(h.logged("Doing abort procedure/program close..."));

    // A stop by the service manager: Abort, and the run closes even on dial-up.
    FormHarness t;
    t.set("Cablemodem", "option", "false");
    t.form->FormCreate();
    // SIGTERM at 8 s aborts and closes immediately, even though this is dial-up.
    At term(t, 8000, [&] { t.form->onSignal(SIGTERM); });
    t.loop.run();
    EXPECT_EQ(t.clock.ticks(), 8000);
    EXPECT_TRUE(t.form->closed());
    EXPECT_TRUE(t.logged("Quitting ....please wait 3 seconds...."));
    EXPECT_EQ(t.get("FTP program running", "yes?"), "no");

    // Interrupt once: Abort (a dial-up run goes on waiting); twice: Kill.
    FormHarness i;
    i.set("Cablemodem", "option", "false");
    i.form->FormCreate();
    At first(i, 2000, [&] { i.form->onSignal(SIGINT); });
    // The second SIGINT, at 3 s, acts as Kill and closes the run at 3000 ms.
    At second(i, 3000, [&] {
        EXPECT_FALSE(i.form->closed());
        i.form->onSignal(SIGINT);
    });
    i.loop.run();
    EXPECT_EQ(i.clock.ticks(), 3000);
    EXPECT_TRUE(i.form->closed());
}
