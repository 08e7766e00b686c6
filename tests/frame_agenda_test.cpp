// The agenda engine: the keyword tables, the order of the steps, the suspension flags, the
// deferred downloads and the guards against running the end twice.
#include "testutil.h"

#include <gtest/gtest.h>

using namespace skpush;
using namespace skpush::test;

namespace {

using Strings = std::vector<std::string>;

// A single store entry that is applied before the run.
struct Setting {
    const char* section;
    const char* ident;
    const char* value;
};

// One e-mail agenda keyword, the settings applied before it, and what the run must show and call.
struct MailCase {
    const char* keyword;
    std::vector<Setting> settings;
    Strings display; // agenda display after the keyword itself
    // These must equal h.ops.calls exactly, in order and in count.
    Strings calls;
};

// Applies the settings in vector order, before the agenda entries are added.
void applySettings(FormHarness& h, const std::vector<Setting>& settings)
{
    for (const Setting& s : settings)
        h.set(s.section, s.ident, s.value);
}

} // namespace

TEST(Agenda, EmailKeywords)
{
    const std::vector<MailCase> cases = {
        {"donetwork", {}, {"NetWork/Custom HTTP GET Upload"}, {"networkupload doingnetwork"}},
        {"clock sync", {}, {"Clock sync"}, {"clocksync"}},
        {"domesodownload", {}, {"Meso download"}, {"mesodownload1 mesodownloading"}},
        {"domesodownload2", {}, {"Meso download 2"}, {"mesodownload2 mesodownloading"}},
        {"domesodownload3", {}, {"Meso download 3"}, {"mesodownload3 mesodownloading"}},
        {"do aprs data send", {}, {"Aprs data sending now....."}, {"aprsdatasend"}},
        {"dodownloadupload", {}, {"download/upload, download"}, {"downloadhttpfiles a.txt | http://h/a?x=1 1"}},
        {"dodownloadupload2", {}, {"download/upload, download #2"}, {"downloadhttpfiles b.txt | http://h/b 2"}},
        {"dodownloadupload3",
         {{"url custom download", "option", "yes"}},
         {"download/upload, download #3"},
         {"downloadhttpfiles c.txt | http://custom/c 3"}},
        {"doftpdown", {}, {"Will do FTP download"}, {"ftpdown"}},
        {"AWS09download", {}, {"Will do AWS09download download"}, {"AWS09download"}},
        {"doftpdown2", {}, {"FTP download #2", "Will do FTP #2 download"}, {"ftpdown 2"}},
        {"doftpdown3", {}, {"FTP download #3", "Will do FTP #3 download"}, {"ftpdown 3"}},
        {"doweatherbug", {}, {"weatherbug data send"}, {"weatherbug doingweatherbug"}},
        {"dowunderground", {}, {"wunderground data send"}, {"wunderground"}},
        {"dowundergroundweddal", {}, {"wedaal data send"}, {"wundergroundwedal doingwedal"}},
        {"dowundergroundawekas", {}, {"awekas data send"}, {"wundergroundawekas doingawekas"}},
        {"dohamweather", {{"Hamweather", "timer", "45"}}, {"Hamweather data send"}, {"hamweather 45"}},
        {"dohamweather", {}, {"Hamweather data send"}, {"hamweather 30"}},
        {"dowarning", {}, {"weather warning email"}, {"emailweatherwarningsend"}},
        {"dowarning",
         {{"Send Email", "New subject name yes?", "yes"}},
         {"weather warning email", "email warning subject as well", "weather warning email subject line as well"},
         {"emailweatherwarningsend", "emailweatherwarningsendsubjectaswell"}},
        {"doglobe", {}, {"globe report"}, {"emailweatherreportsendglobe"}},
        {"doreport", {}, {"weather report"}, {"emailweatherreportsend"}},
        {"doreport",
         {{"Weather report email send", "custom option", "yes"},
          {"Weather report email send", "custom option each", "yes"}},
         {"weather report"},
         {"emailweatherreportsendcustomeach"}},
        {"doreport",
         {{"Weather report email send", "custom option", "yes"},
          {"Weather report email send", "custom option each", "yes"},
          {"Noaa email report", "doing noaa month report", "yes"}},
         {"weather report"},
         {"emailweatherreportsend"}},
        {"doreportweek", {}, {"weather report week"}, {"emailweatherreportsend sendaweekreport"}},
        {"doreport2", {}, {"weather report #2"}, {"emailweatherreportsend2"}},
        {"doftpdownmetarstation",
         {},
         {"HTTP download metar station"},
         {"nextfileftpdownmetarstation EGLL,EDDF doingmetardownload"}},
        {"doftpdownmetarstation",
         {{"use ftp metar", "option", "yes"}},
         {"HTTP download metar station"},
         {"nextfileftpdownmetarstationftp"}},
        {"doreportsubject", {}, {"weather report subject"}, {"emailweatherreportsendsubject"}},
        {"doreportsubject",
         {{"Weather report email send", "custom option", "yes"},
          {"Weather report email send", "custom option each", "yes"}},
         {"weather report subject"},
         {"emailweatherreportsendcustomeachsubject"}},
        {"doreportsubject",
         {{"Weather report", "do auth login", "yes"}, {"Weather report email", "SMTP username", "wx"}},
         {"weather report subject"},
         {"emailweatherreportsendsubjectusername"}},
        {"doreportsubject",
         {{"Weather report", "do auth login", "yes"}},
         {"weather report subject"},
         {"emailweatherreportsendsubject"}},
        {"doemailmetar", {}, {"Email Metar"}, {"emailmetar"}},
        {"doemailsynop", {}, {"Email synop"}, {"emailsynop"}},
        {"do formated email send", {}, {"Formated data send"}, {"emailformateddata"}},
        {"do formated email send",
         {{"Formated upload", "do email secure", "yes"}},
         {"Formated data send"},
         {"emailformateddatasecure"}},
        {"do formated email send2", {}, {"Formated data send2"}, {"emailformateddata2"}},
        {"doanythingweather", {}, {"Anything weather data send"}, {"anythingweather"}},
        {"do2ndserverupload", {}, {"2nd server grouped upload"}, {"DoFTPTransfer2ndserver g1.htm | r1.htm"}},
        {"do2ndserverupload2", {}, {"2nd server grouped upload #2"}, {"DoFTPTransfer2ndserver2 g2.htm | r2.htm"}},
        {"do formated mime http get", {}, {"Formated upload Mime http get "}, {"wunderground mimehttpget"}},
    };
    // A fresh harness per case, so no flag, setting or call carries over from one keyword to the
    // next.
    for (const MailCase& c : cases) {
        SCOPED_TRACE(c.keyword);
        FormHarness h;
        // Every list is filled in every case, so each download or grouped keyword finds its files
        // whichever case runs.
        h.add("Download upload local file", {"a.txt"});
        h.add("Download upload URL", {"http://h/a?x=1"});
        h.add("Download upload local file2", {"b.txt"});
        h.add("Download upload URL2", {"http://h/b"});
        h.add("Download upload local file3", {"c.txt"});
        h.add("Download upload URL3", {"http://h/c"});
        h.add("Download upload URLnew3", {"http://custom/c"});
        // Two stations, which the metar fake joins as "EGLL,EDDF".
        h.add("FTP down metar stations", {"EGLL", "EDDF"});
        h.add("Grouped local filenames", {"g1.htm"});
        h.add("Grouped remote filenames", {"r1.htm"});
        h.add("Grouped local filenames2", {"g2.htm"});
        h.add("Grouped remote filenames2", {"r2.htm"});
        applySettings(h, c.settings);
        // The e-mail agenda holds only the keyword under test, so the calls and the display belong
        // to it alone.
        h.add("Agenda email", {c.keyword});
        h.run();
        // The display always starts with the keyword itself, followed by the case's own lines.
        Strings display{c.keyword};
        display.insert(display.end(), c.display.begin(), c.display.end());
        EXPECT_EQ(h.view.agenda, display);
        EXPECT_EQ(h.ops.calls, c.calls);
        // Every keyword, run alone, lets the run reach its end.
        EXPECT_TRUE(h.form->closed());
        // The flags around an operation are down again once it has returned.
        const StationNetworks& n = *h.subs().networks;
        const Downloads& d = *h.subs().downloads;
        EXPECT_FALSE(n.doingnetwork || d.mesodownloading || n.doingweatherbug || n.doingwedal || n.doingawekas ||
                     h.subs().mail->sendaweekreport || d.doingmetardownload);
    }
}

// Two items whose display lines are also written to the session log.
TEST(Agenda, EmailItemsThatAlsoLogTheirDisplayLine)
{
    FormHarness h;
    h.add("Agenda email", {"donetwork", "do aprs data send"});
    h.run();
    const long network = h.indexOf("donetwork");
    ASSERT_GE(network, 0);
    // The display line must come directly after the keyword in the log, not just somewhere later.
    EXPECT_EQ(h.view.log[network + 1], "NetWork/Custom HTTP GET Upload");
    EXPECT_TRUE(h.logged("Aprs data sending now....."));
}

TEST(Agenda, FtpKeywords)
{
    // logLine is nullptr where no particular log line is expected.
    struct FtpCase {
        const char* keyword;
        Strings display;
        const char* logLine;
        Strings calls;
    };
    // "douploadbat" calls no operation, yet the run still logs on and off. "dootherftpsevers"
    // re-enters the FTP step from inside its call, and that step then finds the agenda empty.
    const std::vector<FtpCase> cases = {
        {"dootherftpsevers", {}, nullptr, {"uploadtootherservers"}},
        {"douploadbat", {}, nullptr, {}},
        {"createwapdirectory", {"Creating WAP directory for first time"}, nullptr, {"createwapdirectory"}},
        {"remotecontrol", {"Will check for remote control file"}, nullptr, {"remotecontrol"}},
        {"dodownloadupload", {"download/upload, upload"}, nullptr, {"dodownloadupload1"}},
        {"dodownloadupload2", {"download/upload, upload #2"}, nullptr, {"dodownloadupload2"}},
        {"dodownloadupload3", {"download/upload, upload #3"}, nullptr, {"dodownloadupload3"}},
        {"dogrouped", {"grouped upload"}, nullptr, {"dogrouped1"}},
        {"dogrouped2", {"grouped upload #2"}, nullptr, {"dogrouped2"}},
        {"dogrouped3", {"grouped upload #3"}, nullptr, {"dogrouped3"}},
        {"dobackupupload", {}, "Doing databackup to different directory", {"dobackupupload"}},
        {"doextreme", {}, "Doing daily averages/extreme upload", {"doextreme"}},
        {"doupload", {"FTP upload of files"}, "Doing ftp upload", {"doupload"}},
        {"domanual", {"manual upload"}, nullptr, {"domanual"}},
        {"dowapupload", {"Uploading WAP file"}, nullptr, {"dowapupload"}},
    };
    for (const FtpCase& c : cases) {
        SCOPED_TRACE(c.keyword);
        FormHarness h;
        h.add("Agenda", {c.keyword});
        h.run();
        // The FTP step neither shows nor logs the keyword itself.
        EXPECT_EQ(h.view.agenda, c.display);
        EXPECT_FALSE(h.logged(c.keyword));
        if (c.logLine) {
            EXPECT_TRUE(h.logged(c.logLine));
        }
        // Each FTP run is framed by the log-on and the log-off around its single item.
        Strings calls{"logintomainftpserver"};
        calls.insert(calls.end(), c.calls.begin(), c.calls.end());
        calls.push_back("logoffmainserver");
        EXPECT_EQ(h.ops.calls, calls);
        // The end of the run must happen exactly once, even when the other-servers fake re-enters
        // the step.
        EXPECT_EQ(std::count(h.view.log.begin(), h.view.log.end(), "Doing abort procedure/program close..."), 1);
    }
}

TEST(Agenda, OrderCountsAndTheEndOfBothAgendas)
{
    FormHarness h;
    // With "use sftp" set, the SFTP log-on is used instead of the FTP one.
    h.set("use sftp", "option", "yes");
    h.add("Agenda email", {"dowunderground", "doreport", "doglobe"});
    h.add("Agenda", {"doupload", "dogrouped"});
    h.run();
    EXPECT_EQ(h.ops.calls,
              (Strings{"wunderground", "emailweatherreportsend", "emailweatherreportsendglobe",
                       "logintomainsftpserver", "doupload", "dogrouped1", "logoffmainserver"}));
    // The e-mail agenda's count lines end with a space and the FTP agenda's do not. So 3, 2, 1
    // come from the three e-mail items and 2, 1 from the two FTP items.
    for (const char* line : {"there are 3 more things to do ", "there are 2 more things to do ",
                             "there are 1 more things to do ", "there are 2 more things to do",
                             "there are 1 more things to do"})
        EXPECT_TRUE(h.logged(line)) << line;
    // The last three log lines must be exactly the end sequence.
    const Strings tail(h.view.log.end() - 3, h.view.log.end());
    EXPECT_EQ(tail, (Strings{"All Agenda complete, doing FTP log off....", "FTP logoff",
                             "Doing abort procedure/program close..."}));
    EXPECT_LT(h.indexOf("Finshed email agenda, and more Internet agenda items to do...."),
              h.indexOf("Checking for next FTP agenda...."));
    EXPECT_LT(h.indexOf("All Agenda complete, doing FTP log off...."), h.indexOf("FTP logoff"));
    // The log-on waits one second after the e-mail agenda.
    EXPECT_EQ(h.clock.ticks(), 2000);
}

// With no agenda at all, the run goes from the end of the e-mail agenda straight to the close.
TEST(Agenda, EmptyAgendasGoStraightToTheEnd)
{
    FormHarness h;
    h.run();
    const long finished = h.indexOf("Finshed email agenda");
    ASSERT_GE(finished, 0);
    // Both lines must follow directly, with nothing between them.
    EXPECT_EQ(h.view.log[finished + 1], "Finished email agenda, no ftp items to do...");
    EXPECT_EQ(h.view.log[finished + 2], "Doing abort procedure/program close...");
    EXPECT_TRUE(h.ops.calls.empty());
}

// Deferred downloads run only after the FTP log-off, in the fixed order AWS09download, ftpdown,
// ftpdown 2, ftpdown 3. That order holds even though the agenda lists doftpdown3 before
// doftpdown2.
TEST(Agenda, FtpDownloadsWaitForTheEndOfTheAgendas)
{
    FormHarness h;
    h.add("Agenda email", {"doftpdown", "AWS09download", "doftpdown3", "doftpdown2", "dowunderground"});
    h.add("Agenda", {"doupload"});
    h.run();
    EXPECT_EQ(h.ops.calls, (Strings{"wunderground", "logintomainftpserver", "doupload", "logoffmainserver",
                                     "AWS09download", "ftpdown", "ftpdown 2", "ftpdown 3"}));

    // Without an FTP agenda the deferred download still runs after the e-mail items, and the "no
    // ftp items" line comes before the close.
    FormHarness e;
    e.add("Agenda email", {"doftpdown", "dowunderground"});
    e.run();
    EXPECT_EQ(e.ops.calls, (Strings{"wunderground", "ftpdown"}));
    EXPECT_LT(e.indexOf("Finished email agenda, no ftp items to do..."),
              e.indexOf("Doing abort procedure/program close..."));
}

// A misspelled e-mail keyword and a non-FTP keyword are each logged and skipped, and the items
// after them still run.
TEST(Agenda, UnknownItemsAreSkippedWithALogLine)
{
    FormHarness h;
    h.add("Agenda email", {"dowundergound", "doreport"});
    h.add("Agenda", {"upload", "doupload"});
    h.run();
    EXPECT_TRUE(h.logged("Unknown agenda item skipped: dowundergound"));
    EXPECT_TRUE(h.logged("Unknown agenda item skipped: upload"));
    EXPECT_EQ(h.ops.calls,
              (Strings{"emailweatherreportsend", "logintomainftpserver", "doupload", "logoffmainserver"}));
}

TEST(Agenda, ASuspendedJobHoldsTheAgendaUntilItsCompletionCallsTheStepAgain)
{
    // These three jobs suspend the agenda. Each one leaves its flag set once finishSuspendedJobs
    // is false.
    for (const char* job : {"clock sync", "do aprs data send", "dodownloadupload"}) {
        SCOPED_TRACE(job);
        FormHarness h;
        h.ops.finishSuspendedJobs = false;
        h.add("Agenda email", {job, "doreport"});
        // Driving the loop by hand up to the first step leaves the run suspended, so its state can
        // be inspected before completion.
        h.form->FormCreate();
        h.clock.advance(1000);
        h.loop.pump();
        // Only the suspended job has been called; "doreport" is still waiting.
        EXPECT_EQ(h.ops.calls.size(), 1u);
        EXPECT_FALSE(h.logged("Finshed email agenda"));
        // Skip agenda while the job runs takes nothing.
        h.form->Button5Click();
        EXPECT_EQ(h.ops.calls.size(), 1u);
        // The job's completion.
        RunState& st = h.st();
        // Clears every flag any of the three jobs could leave up, including httpdownloading, which
        // the clock sync holds.
        st.httpdownloading = st.httpdownloading2 = st.httpdownloading3 = st.doingaprssendingnow = false;
        // Calling the e-mail step directly stands for the job's completion. It goes on to
        // "doreport" and then to the end of the run.
        h.form->whatnextmail();
        EXPECT_EQ(h.ops.calls.back(), "emailweatherreportsend");
        EXPECT_TRUE(h.form->closed());
    }
}

TEST(Agenda, NestedStepsEndTheRunOnce)
{
    // The subclass keeps the recording of all other operations and changes only anythingweather.
    struct Nesting : RecordingOtherServers {
        using RecordingOtherServers::RecordingOtherServers;
        // The anything-weather upload calls the e-mail step again at its end.
        void anythingweather() override
        {
            record("anythingweather");
            // The e-mail step is entered again while the outer step is still inside this call.
            run.whatnextmail();
        }
    };
    // A nested e-mail step finishes the agenda; the outer pass logs its end again but the
    // run ends once.
    FormHarness m;
    // Replaces the harness's other-servers fake with the nesting one before the run.
    m.install<Nesting>(m.subs().otherservers);
    m.add("Agenda email", {"doanythingweather", "doreport"});
    m.run();
    EXPECT_EQ(m.ops.calls, (Strings{"anythingweather", "emailweatherreportsend"}));
    // Both the nested pass and the outer pass log the end of the e-mail agenda, but the close
    // happens only once.
    EXPECT_EQ(std::count(m.view.log.begin(), m.view.log.end(), "Finshed email agenda"), 2);
    EXPECT_EQ(std::count(m.view.log.begin(), m.view.log.end(), "Doing abort procedure/program close..."), 1);

    // With FTP items left, the nested pass enables the log-on and the outer pass stays quiet.
    FormHarness h;
    h.install<Nesting>(h.subs().otherservers);
    h.add("Agenda email", {"doanythingweather", "doreport"});
    h.add("Agenda", {"dootherftpsevers", "doupload"});
    h.run();
    // uploadtootherservers re-enters the FTP step, because otherServersReenter defaults to true.
    // The nested step runs "doupload" and the log-off, so "All Agenda complete" is logged by both
    // passes while "FTP logoff" appears once.
    EXPECT_EQ(h.ops.calls, (Strings{"anythingweather", "emailweatherreportsend", "logintomainftpserver",
                                   "uploadtootherservers", "doupload", "logoffmainserver"}));
    EXPECT_EQ(std::count(h.view.log.begin(), h.view.log.end(), "Finshed email agenda"), 1);
    EXPECT_EQ(std::count(h.view.log.begin(), h.view.log.end(), "All Agenda complete, doing FTP log off...."), 2);
    EXPECT_EQ(std::count(h.view.log.begin(), h.view.log.end(), "FTP logoff"), 1);
    EXPECT_EQ(std::count(h.view.log.begin(), h.view.log.end(), "Doing abort procedure/program close..."), 1);

    // Once the e-mail agenda is done, Skip agenda finds nothing more to do.
    FormHarness s;
    s.add("Agenda", {"doupload"});
    s.form->FormCreate();
    s.clock.advance(1000);
    s.loop.pump();
    // After the first step the empty e-mail agenda has already enabled the log-on timer.
    EXPECT_TRUE(s.form->agenda().Timerlogin.enabled());
    s.form->Button5Click();
    s.loop.run();
    // Skip agenda neither repeats nor drops the FTP item.
    EXPECT_EQ(s.ops.calls, (Strings{"logintomainftpserver", "doupload", "logoffmainserver"}));
}

// The program's own operations with nothing set up for them: each says what it found, and the
// run goes on to its end (the deferred downloads included, without a main server).
TEST(Agenda, UnconfiguredOperationsLetTheRunGoOn)
{
    FormHarness h(FormHarness::Real);
    Strings mail;
    for (const char* k : {"domesodownload2", "dodownloadupload", "doftpdown"})
        mail.push_back(k);
    h.add("Agenda email", mail);
    // Without a main server the FTP agenda is not run; the deferred downloads still are.
    h.add("Agenda", {"doupload"});
    h.run();
    // Each line is one operation's report of what it found, and none of them stops the run.
    for (const char* line :
         {"no files to download in setup", "No FTP server specified", "Next file ftp down",
          "Finished ftp download, loggin off from server"})
        EXPECT_TRUE(h.logged(line)) << line;
    EXPECT_TRUE(h.logged("Doing abort procedure/program close..."));
    // The clock ends at 2000 ms, the same as in the run with both agendas in
    // OrderCountsAndTheEndOfBothAgendas.
    EXPECT_EQ(h.clock.ticks(), 2000);
}
