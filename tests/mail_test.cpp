// Every e-mail of a run against a real SMTP server on loopback: the agenda items run the
// operations, which compose their messages from the host's files and settings and send them
// through the plain or the authenticated mailer. Results are checked on what the server
// received (envelope, decoded headers and parts), in the session log and in "ftplog.txt".
#include "runrecordquery.h"
#include "smtprecords.h"

#include "platform/addresses.h"
#include "platform/datetime.h"
#include "platform/mailformat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

namespace skpush::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The password of the test SMTP accounts. Every log, record and program output is searched for it
// and for its AUTH PLAIN encoding.
const char* const kPassword = "s3cret-Pa55";
// The station's own address: the envelope sender and first recipient of the reports, and the
// address that the subject-line copies go to.
const char* const kOwn = "wx@hill.example";

// A run of the real form whose e-mails go to `server`, with a report account on it.
struct MailRun {
    SmtpServer& server;
    FormHarness h{FormHarness::Real};
    // Number of mails the shared server had received before this run, so run() returns only the
    // mail of this run.
    size_t before;

    // Points every mail section at the loopback server and its port. It creates ftplog.txt and
    // turns the FTP log on, so that send errors are recorded there.
    explicit MailRun(SmtpServer& s) : server(s), before(s.received().size())
    {
        fs::create_directories(h.dir.path + "web");
        h.set("New webfiles location", "location", h.dir.path + "web");
        h.touch("ftplog.txt");
        h.set("FTP", "Log file", "yes");
        const std::string port = std::to_string(server.port());
        h.set("Weather report email", "SMTP server", "127.0.0.1");
        h.set("Weather report email", "SMTP Port", port);
        h.set("Weather report email", "Station name", "Hill");
        h.set("Weather report email", "Your email", kOwn);
        h.set("Send Email", "Server", "127.0.0.1");
        h.set("Send Email", "Port", port);
        h.set("Send Email", "From Name", "Hill Station");
        h.set("Send Email", "From Address", kOwn);
        h.set("Send Email", "Weather station name", "Hill");
        h.set("Send Email", "Subject", "Frost");
        h.set("Metar smtpserver", "name", "127.0.0.1");
        h.set("Metar smtpserver", "Port", port);
    }
    // The report account logs in.
    void login()
    {
        h.set("Weather report email", "SMTP username", "station");
        h.set("Weather report email", "SMTP password", kPassword);
        h.set("Weather report", "do auth login", "yes");
    }
    // Report #2 has an account of its own on the same server.
    void secondaccount(const std::string& password)
    {
        h.set("Weather report email", "SMTP server2", "127.0.0.1");
        h.set("Weather report email", "SMTP Port2", std::to_string(server.port()));
        h.set("Weather report email", "SMTP username2", "station");
        h.set("Weather report email", "SMTP password2", password);
        h.set("Weather report email", "Your email2", "valley@example.net");
    }
    std::string web(const std::string& name) const { return h.dir.path + "web/" + name; }
    void webfile(const std::string& name, const Strings& lines) { writeTextLines(web(name), lines); }
    void set(const std::string& section, const std::string& ident, const std::string& value) { h.set(section, ident, value); }
    void list(const std::string& section, const Strings& names) { h.add(section, names); }

    // Runs the e-mail agenda; returns what arrived during the run.
    std::vector<ReceivedMail> run(const Strings& items)
    {
        h.add("Agenda email", items);
        h.run();
        auto all = server.received();
        // Slices off the mail received before this MailRun existed; the cast fits the iterator's
        // signed difference type.
        return {all.begin() + static_cast<long>(before), all.end()};
    }
    std::string log() const
    {
        std::string out;
        for (const auto& l : h.view.log)
            out += l + "\n";
        return out;
    }
    Strings ftplog() { return h.lines("ftplog.txt"); }
};

// regex_match must match the whole string, so the patterns below pin complete header values.
bool matches(const std::string& s, const char* re) { return std::regex_match(s, std::regex(re)); }

// A case of a table: its settings and files, the agenda, and what must have arrived.
struct Case {
    const char* name;
    // Writes settings and files before the run.
    std::function<void(MailRun&)> setup;
    Strings items;
    // Gets the run and the mail that arrived during it.
    std::function<void(MailRun&, const std::vector<ReceivedMail>&)> check;
};

// Each case gets a fresh MailRun, with its own directory and settings, on the same server.
// SCOPED_TRACE names the case in any failure.
void runCases(SmtpServer& server, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MailRun r(server);
        c.setup(r);
        const auto got = r.run(c.items);
        c.check(r, got);
        // Every run must reach the close procedure, failing sends included.
        EXPECT_TRUE(r.h.logged("Doing abort procedure/program close...")) << r.log();
    }
}

TEST(MailReports, StandardAndWeeklyReport)
{
    SmtpServer server;
    const std::vector<Case> cases = {
        {"report to the list, as the host wrote it",
         [](MailRun& r) {
             r.webfile("report.txt", {"Temperature 21 C", "Humidity 80"});
             r.list("Weather report email list", {"alice@example.net", "bob@example.net"});
         },
         {"doreport"},
         [](MailRun& r, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 1u);
             const ReceivedMail& m = got[0];
             EXPECT_EQ(m.from, kOwn);
             // The own address comes first in the envelope, then the list in order. The list goes
             // only to the envelope, so no Cc or Bcc header appears and "alice" is nowhere in the
             // raw text.
             EXPECT_EQ(m.rcpt, (Strings{kOwn, "alice@example.net", "bob@example.net"}));
             EXPECT_NE(m.raw.find("\r\nFrom: \"Hill\" <wx@hill.example>\r\n"), std::string::npos) << m.raw;
             EXPECT_EQ(m.header("To"), kOwn);
             EXPECT_FALSE(m.hasHeader("Cc"));
             EXPECT_FALSE(m.hasHeader("Bcc"));
             EXPECT_EQ(m.raw.find("alice"), std::string::npos);
             // The subject and the body both end in the time and date of sending.
             EXPECT_TRUE(matches(m.subject, R"(WEATHER REPORT FROM: Hill \d\d:\d\d:\d\d \d\d/\d\d/\d{4})")) << m.subject;
             EXPECT_TRUE(matches(m.body(), "Temperature 21 C\r\nHumidity 80\r\nTime of Weather report: "
                                           R"(\d\d:\d\d:\d\d Date of report: \d\d/\d\d/\d{4}\r\n)")) << m.body();
             // The extra header block as it is.
             EXPECT_TRUE(matches(m.header("Message-ID"), R"(<\d{4}\.\d\d\.\d\d\.(0|[1-9]\d{0,3})01\.sk@127\.0\.0\.1>)"))
                 << m.header("Message-ID");
             EXPECT_EQ(m.header("Content-Type"), "text/plain; charset=\"us-ascii\"");
             EXPECT_EQ(m.header("Content-Transfer-Encoding"), "7bit");
             EXPECT_TRUE(matches(m.header("Date"), R"(\w\w\w, \d\d \w\w\w \d{4} \d\d:\d\d:\d\d [+-]\d{4})"));
             // The send option is set back to "no" after the report has gone.
             EXPECT_EQ(r.h.get("Weather report email send", "option"), "no");
             for (const char* line : {"Sending Weather Report Email", kCaption, "Sending email via server 127.0.0.1"})
                 EXPECT_TRUE(r.h.logged(line)) << line;
             // The protocol trail goes to the session log and the uploaded-files memo.
             EXPECT_TRUE(r.h.loggedStartingWith("MAIL FROM:<wx@hill.example>"));
             EXPECT_TRUE(std::any_of(r.h.view.files.begin(), r.h.view.files.end(),
                                     [](const std::string& l) { return l == "DATA"; }));
         }},
        {"no special characters: cleaned lines and no subject",
         [](MailRun& r) {
             // "No special characters" cleans the lines (percent dropped, degree as a blank
             // because "degree symbol" is on), leaves out the subject and sends only to the own
             // address.
             r.webfile("report.txt", {"25\u00B0C 80%"});
             r.set("Weather report", "No special characters", "yes");
             r.set("Email week summary", "degree symbol", "yes");
             r.set("Weather report email send", "custom option", "yes");
         },
         {"doreport"},
         [](MailRun&, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 1u);
             EXPECT_EQ(got[0].body(), "25 C 80\r\n");
             EXPECT_FALSE(got[0].hasHeader("Subject"));
             EXPECT_EQ(got[0].rcpt, (Strings{kOwn}));
         }},
        {"weekly in German; then with its custom subject",
         [](MailRun& r) {
             // The German weekly subject; after sending, the weekly-report flag of the mail
             // subsystem is cleared.
             r.webfile("reportweek.txt", {"Woche"});
             r.set("Language", "Selected", "German");
         },
         {"doreportweek"},
         [](MailRun& r, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 1u);
             EXPECT_EQ(got[0].subject.rfind("Weekly Wetter-Meldung aus: Hill ", 0), 0u) << got[0].subject;
             EXPECT_NE(got[0].body().find("Woche\r\nZeitpunkt der Wettermeldung: "), std::string::npos);
             EXPECT_FALSE(r.h.subs().mail->sendaweekreport);
         }},
        {"custom subject of the week",
         [](MailRun& r) {
             r.webfile("reportweek.txt", {"Woche"});
             // Only the first line of the custom subject file becomes the subject.
             r.webfile("reportsubjectweek.txt", {"Our week", "second line"});
             r.set("Weather report", "use custom subject", "yes");
         },
         {"doreportweek"},
         [](MailRun&, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 1u);
             EXPECT_EQ(got[0].subject, "Our week");
         }},
        {"each report time: only its entry gets the copy",
         [](MailRun& r) {
             r.webfile("report.txt", {"r"});
             r.list("Weather report email list", {"a@example.net", "b@example.net", "c@example.net"});
             r.set("Weather report email", "Send report each time", "yes");
             r.set("Weather report times each actual", "number", "0");
         },
         {"doreport"},
         [](MailRun&, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 1u);
             EXPECT_EQ(got[0].rcpt, (Strings{kOwn, "a@example.net"}));
         }},
        {"NOAA month report: the month list alone, and the request is used up",
         [](MailRun& r) {
             r.webfile("report.txt", {"month"});
             r.list("Weather report email list", {"a@example.net"});
             r.list("Noaa email report new", {"n1@example.net", "n2@example.net"});
             r.set("Noaa email report", "doing noaa month report", "now");
         },
         {"doreport"},
         [](MailRun& r, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 1u);
             EXPECT_EQ(got[0].rcpt, (Strings{kOwn, "n1@example.net", "n2@example.net"}));
             EXPECT_EQ(r.h.get("Noaa email report", "doing noaa month report"), "");
         }},
        {"copies in Cc; the own address not addressed",
         [](MailRun& r) {
             r.webfile("report.txt", {"r"});
             r.list("Weather report email list", {"a@example.net", "b@example.net"});
             r.set("Email BCC", "use", "no");
             r.set("Weather report", "no email to your email", "yes");
         },
         {"doreport"},
         [](MailRun&, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 1u);
             EXPECT_EQ(got[0].header("To"), "b@example.net");
             EXPECT_EQ(got[0].header("Cc"), "a@example.net, b@example.net");
             EXPECT_EQ(got[0].rcpt, (Strings{"b@example.net", "a@example.net"}));
         }},
        {"missing report file: said, and the report still goes",
         [](MailRun&) {},
         {"doreport"},
         [](MailRun& r, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 1u);
             EXPECT_TRUE(r.h.logged("File not found " + r.web("report.txt")));
             EXPECT_EQ(got[0].body().rfind("Time of Weather report: ", 0), 0u);
         }},
        {"attachments with the HTML option",
         [](MailRun& r) {
             r.webfile("report.txt", {"Gr\u00F6\u00DFe \u00C4pfel 21\u00B0C 5%"});
             writeBytes(r.web("graph.gif"), "GIF89a-bytes");
             r.list("Report attach", {r.web("missing.gif"), r.web("graph.gif")});
             r.set("Weather report email send", "email html option", "yes");
             r.set("Weather report email send", "custom option", "yes");
         },
         {"doreport"},
         [](MailRun& r, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 1u);
             const ReceivedMail& m = got[0];
             ASSERT_EQ(m.parts.size(), 3u) << m.raw;
             EXPECT_EQ(m.parts[0].type, "text/html");
             // The custom option transliterates lowercase letters but keeps capitals; without
             // "degree symbol" the degree sign becomes "o", and the percent sign is dropped.
             EXPECT_EQ(m.parts[0].content, "Groesse \u00C4pfel 21oC 5\r\n");
             EXPECT_EQ(m.parts[1].content, "");
             EXPECT_EQ(m.parts[2].filename, "graph.gif");
             EXPECT_EQ(m.parts[2].content, "GIF89a-bytes");
             EXPECT_TRUE(matches(m.header("Message-ID"), R"(<.*\.sk@127\.0\.0\.1>)"));
             EXPECT_TRUE(r.h.logged("File to attach is: " + r.web("graph.gif")));
             EXPECT_FALSE(r.h.logged("File to attach is: " + r.web("missing.gif")));
         }},
    };
    runCases(server, cases);
}

TEST(MailReports, SecondSubjectLineAndReportTimes)
{
    SmtpServer server;
    const std::vector<Case> cases = {
        {"report #2 with its own list and sender",
         [](MailRun& r) {
             r.webfile("report.txt", {"r"});
             r.set("Weather report email", "Station name2", "Valley");
             r.set("Weather report email", "Your email2", "valley@example.net");
             r.list("Weather report email list 2", {"v1@example.net"});
             r.list("Weather report email list", {"not-this@example.net"});
             r.set("Language", "Selected", "Italian");
         },
         {"doreport2"},
         [](MailRun& r, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 1u);
             EXPECT_EQ(got[0].from, "valley@example.net");
             // The From header of report #2 is the bare address, without a display name.
             EXPECT_EQ(got[0].header("From"), "valley@example.net");
             EXPECT_EQ(got[0].rcpt, (Strings{"valley@example.net", "v1@example.net"}));
             EXPECT_EQ(got[0].subject.rfind("WEATHER REPORT FROM: Valley ", 0), 0u);
             // Report #2 has no Italian time line.
             EXPECT_NE(got[0].body().find("Time of Weather report: "), std::string::npos);
             EXPECT_TRUE(r.h.logged("Sending Weather Report Email #2"));
         }},
        {"report in the subject line",
         [](MailRun& r) {
             r.webfile("reportsubject.txt", {"21 C", "calm"});
             r.set("Weather report email", "email subject only email", "pager@example.net");
         },
         {"doreportsubject"},
         [](MailRun& r, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 1u);
             EXPECT_EQ(got[0].subject, "21 C calm");
             EXPECT_EQ(got[0].body(), "");
             EXPECT_EQ(got[0].rcpt, (Strings{"pager@example.net"}));
             EXPECT_TRUE(r.h.logged("Sending Weather Report Email by subject line"));
         }},
        {"report time 2 of five: one e-mail to the third address",
         [](MailRun& r) {
             r.list("Weather report email list",
                    {"t0@example.net", "t1@example.net", "t2@example.net", "t3@example.net", "t4@example.net"});
             r.set("Weather report email send", "custom option", "yes");
             r.set("Weather report email send", "custom option each", "yes");
             r.set("Weather report times each actual", "number", "2");
             r.webfile("customweatherreporteach2.txt", {"body of time 2"});
             r.webfile("customweatherreporteach1.txt", {"body of time 1"});
             r.webfile("reportsubject2.txt", {"Noon report"});
         },
         {"doreport"},
         [](MailRun& r, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 1u);
             EXPECT_EQ(got[0].rcpt, (Strings{"t2@example.net"}));
             EXPECT_EQ(got[0].header("To"), "t2@example.net");
             EXPECT_EQ(got[0].subject, "Noon report");
             EXPECT_EQ(got[0].body(), "body of time 2\r\n");
             EXPECT_EQ(r.h.subs().mail->filecount, 3);
         }},
        {"report time without its body file: nothing goes",
         [](MailRun& r) {
             r.list("Weather report email list", {"t0@example.net"});
             r.set("Weather report email send", "custom option", "yes");
             r.set("Weather report email send", "custom option each", "yes");
             r.set("Weather report times each actual", "number", "0");
         },
         {"doreport"},
         [](MailRun& r, const std::vector<ReceivedMail>& got) {
             EXPECT_TRUE(got.empty());
             EXPECT_TRUE(r.h.logged("File not found " + r.web("customweatherreporteach0.txt")));
         }},
        {"report time in the subject line",
         [](MailRun& r) {
             r.list("Weather report email list", {"t0@example.net", "t1@example.net"});
             r.set("Weather report email send", "custom option", "yes");
             r.set("Weather report email send", "custom option each", "yes");
             r.set("Weather report times each actual", "number", "1");
             r.webfile("reportsubject1.txt", {"12 C", "rain"});
         },
         {"doreportsubject"},
         [](MailRun&, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 1u);
             EXPECT_EQ(got[0].subject, "12 C rain");
             EXPECT_EQ(got[0].rcpt, (Strings{"t1@example.net"}));
         }},
    };
    runCases(server, cases);
}

TEST(MailWarnings, Forms)
{
    SmtpServer server;
    // Shared setup: the warning list with two entries.
    auto warningList = [](MailRun& r) { r.list("Send Email to list", {"w1@example.net", "w2@example.net"}); };
    const std::vector<Case> cases = {
        {"warning to the list",
         [&](MailRun& r) {
             warningList(r);
             r.webfile("emailmessage.txt", {"Frost tonight", "-3 C"});
         },
         {"dowarning"},
         [](MailRun& r, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 1u);
             // The warning subject is the station name, a blank and the configured subject. From
             // uses "From Name", and only the first list entry goes in To.
             EXPECT_EQ(got[0].subject, "Hill Frost");
             EXPECT_NE(got[0].raw.find("\r\nFrom: \"Hill Station\" <wx@hill.example>\r\n"), std::string::npos);
             EXPECT_EQ(got[0].header("To"), "w1@example.net");
             EXPECT_EQ(got[0].rcpt, (Strings{"w1@example.net", "w2@example.net"}));
             EXPECT_EQ(got[0].body(), "Frost tonight\r\n-3 C\r\n");
             // After the warning, its follow-up item is queued right behind it on the agenda.
             EXPECT_EQ(r.h.view.agenda, (Strings{"dowarning", "weather warning email"}));
         }},
        {"pager form of a four-line file",
         [&](MailRun& r) {
             warningList(r);
             r.set("Send Email", "Email to numeric pager", "yes");
             r.webfile("emailmessage.txt", {"l1", "l2", "l3", "l4"});
         },
         {"dowarning"},
         [](MailRun&, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 1u);
             // The pager form of the four lines, as pagerBody gives it ("l3" and an empty fifth
             // line), with no subject.
             EXPECT_EQ(got[0].body(), "l3\r\n\r\n");
             EXPECT_FALSE(got[0].hasHeader("Subject"));
         }},
        {"subject line only; only the first entry (test switch)",
         [&](MailRun& r) {
             warningList(r);
             r.set("Send Email", "subject line only", "yes");
             r.set("Send Email", "test switch", "yes");
             r.webfile("emailmessage.txt", {"a", "b"});
         },
         {"dowarning"},
         [](MailRun&, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 1u);
             // The subject-line form joins station name and subject without a blank, then the
             // lines. The test switch limits the send to the first list entry.
             EXPECT_EQ(got[0].subject, "HillFrost a b");
             EXPECT_EQ(got[0].body(), "");
             EXPECT_EQ(got[0].rcpt, (Strings{"w1@example.net"}));
         }},
        {"custom text with an attachment; the subject line follows",
         [&](MailRun& r) {
             warningList(r);
             r.set("Send Email", "Use custom?", "yes");
             r.webfile("customemailwarningout.txt", {"St\u00FCrmisch"});
             r.webfile("emailmessage.txt", {"standard"});
             writeBytes(r.web("radar.png"), "PNG-bytes");
             r.set("Send email", "attach a file to warning", "yes");
             r.set("Send Email", "file to attach to warning", r.web("radar.png"));
             r.set("Send Email", "New subject name yes?", "yes");
             r.set("Send Email", "New subject name", "Hilltop");
             r.list("Send Email to list sms", {"sms1@example.net"});
         },
         {"dowarning", "dowunderground"},
         [](MailRun& r, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 2u);
             ASSERT_EQ(got[0].parts.size(), 2u);
             EXPECT_EQ(got[0].subject, "Hilltop Frost");
             EXPECT_EQ(got[0].parts[0].content, "Stuermisch\r\n");
             EXPECT_EQ(got[0].parts[1].content, "PNG-bytes");
             // This mail carries no Message-ID, unlike the reports' extra header block.
             EXPECT_FALSE(got[0].hasHeader("Message-ID"));
             // After the items queued before it.
             EXPECT_LT(r.h.indexOf("dowunderground"), r.h.indexOf("email warning subject as well"));
             EXPECT_EQ(got[1].subject, "Hilltop Frost");
             EXPECT_EQ(got[1].body(), "");
             EXPECT_EQ(got[1].rcpt, (Strings{kOwn, "sms1@example.net"}));
         }},
        {"no warning text: the run's error handler ends the run",
         [](MailRun&) {},
         {"dowarning", "doreport"},
         [](MailRun& r, const std::vector<ReceivedMail>& got) {
             EXPECT_TRUE(got.empty());
             EXPECT_TRUE(r.h.loggedStartingWith("ERROR: Cannot open file " + r.web("emailmessage.txt"))) << r.log();
         }},
    };
    runCases(server, cases);
}

TEST(MailObservations, GlobeSynopMetarAndFormattedData)
{
    SmtpServer server;
    // Sets the GLOBE mailbox in the environment for the length of this test.
    ScopedEnv globe("SKPUSH_GLOBE_MAILBOX", "globe@example.net");
    // Sets METAR addresses 1 and 3 but leaves 2 empty, to show that the gap is skipped.
    auto metarAddresses = [](MailRun& r) {
        r.set("Metar email address1", "email", "a1@example.net");
        r.set("Metar email address3", "email", "a3@example.net");
        r.set("Metar smtpserver", "from email", "synop@hill.example");
        fs::create_directories(r.h.dir.path + "synopmetar");
    };
    const std::vector<Case> cases = {
        {"GLOBE data and soil data",
         [](MailRun& r) {
             r.webfile("globedata.txt", {"air 21"});
             r.webfile("globedatasoil.txt", {"soil 14"});
             r.set("Globe settings", "do it auto soil", "yes");
         },
         {"doglobe"},
         [](MailRun&, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 2u);
             for (const auto& m : got) {
                 EXPECT_EQ(m.rcpt, (Strings{"globe@example.net"}));
                 EXPECT_EQ(m.subject, "data");
             }
             EXPECT_EQ(got[0].body(), "air 21\r\n");
             EXPECT_EQ(got[1].body(), "soil 14\r\n");
         }},
        {"SYNOP to the METAR addresses that are set",
         [&](MailRun& r) {
             metarAddresses(r);
             r.set("Synop file name", "name", "synop.txt");
             writeTextLines(r.h.dir.path + "synopmetar/synop.txt", {"AAXX 12151", "06660 32575"});
             r.set("Synop", "Station name", "Hill");
         },
         {"doemailsynop"},
         [](MailRun& r, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 1u);
             EXPECT_EQ(got[0].subject, "SYNOPTIC FROM: Hill");
             EXPECT_EQ(got[0].from, "synop@hill.example");
             // The SYNOP envelope starts with its from address, then the METAR addresses that are
             // set, in their order.
             EXPECT_EQ(got[0].rcpt, (Strings{"synop@hill.example", "a1@example.net", "a3@example.net"}));
             EXPECT_EQ(got[0].body(), "AAXX 12151\r\n06660 32575\r\n");
             EXPECT_TRUE(r.h.logged("Sending Synoptic"));
         }},
        {"METAR: the first line only",
         [&](MailRun& r) {
             metarAddresses(r);
             r.set("Metar subject", "Subject", "METAR EGLL");
             writeTextLines(r.h.dir.path + "synopmetar/metar.txt", {"EGLL 121450Z", "second", "third"});
         },
         {"doemailmetar"},
         [](MailRun&, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 1u);
             // The plain METAR mail carries only the first line of metar.txt and goes from the own
             // address, not from the METAR from address.
             EXPECT_EQ(got[0].body(), "EGLL 121450Z\r\n");
             EXPECT_EQ(got[0].from, kOwn);
             EXPECT_EQ(got[0].subject, "METAR EGLL");
         }},
        {"observation files missing: said, nothing sent",
         [&](MailRun& r) { metarAddresses(r); },
         {"doemailmetar", "doemailsynop"},
         [](MailRun& r, const std::vector<ReceivedMail>& got) {
             EXPECT_TRUE(got.empty());
             EXPECT_TRUE(r.h.logged("Metar to email file not found"));
             EXPECT_TRUE(r.h.logged("Synop to email not found"));
         }},
        {"formatted data of both channels, channel 1 with the webcam picture",
         [](MailRun& r) {
             for (const char* c : {"Formated uploads", "Formated uploads2"}) {
                 r.set(c, "email server", "127.0.0.1");
                 r.set(c, "port", std::to_string(r.server.port()));
                 r.set(c, "email your email", kOwn);
             }
             r.set("Formated uploads", "email to", "one@example.net");
             r.set("Formated uploads", "email subject", "Data 1");
             r.set("Formated uploads2", "email to", "two@example.net");
             r.set("Formated uploads2", "email subject", "Data 2");
             writeTextLines(r.h.dir.file("formateddata.txt"), {"t=21"});
             r.set("Formated upload", "web cam attach", "yes");
             r.set("Web cam directory", "location", r.h.dir.path + "web");
             r.set("Connections", "WebCamFile", "cam.jpg");
             writeBytes(r.web("cam.jpg"), "JPEG-bytes");
         },
         {"do formated email send", "do formated email send2"},
         [](MailRun& r, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 2u);
             EXPECT_EQ(got[0].rcpt, (Strings{"one@example.net"}));
             ASSERT_EQ(got[0].parts.size(), 2u);
             EXPECT_EQ(got[0].parts[0].content, "t=21\r\n");
             EXPECT_EQ(got[0].parts[1].filename, "cam.jpg");
             EXPECT_EQ(got[1].rcpt, (Strings{"two@example.net"}));
             EXPECT_EQ(got[1].subject, "Data 2");
             // Channel 2 has no data file here, so its mail has an empty body.
             EXPECT_EQ(got[1].body(), "");
             EXPECT_TRUE(r.h.logged("Emailing formated data2"));
         }},
    };
    runCases(server, cases);
}

TEST(MailAuthenticated, AccountsLogInOverTlsAndTheLogShowsNoPassword)
{
    // This server demands STARTTLS before log-in and accepts only this user and password.
    SmtpServer server({"--tls", "starttls", "--user", "station", "--password", kPassword});
    const std::vector<Case> cases = {
        {"report #2, warning with its attachment, GLOBE, subject line",
         [](MailRun& r) {
             r.login();
             r.secondaccount(kPassword);
             r.webfile("report.txt", {"r"});
             r.list("Weather report email list 2", {"v1@example.net"});
             r.list("Send Email to list", {"w1@example.net"});
             r.webfile("emailmessage.txt", {"Frost"});
             writeBytes(r.web("radar.png"), "PNG-bytes");
             r.set("Send email", "attach a file to warning", "yes");
             r.set("Send Email", "file to attach to warning", r.web("radar.png"));
             r.webfile("globedata.txt", {"air"});
             r.webfile("reportsubject.txt", {"21 C"});
             r.set("Weather report email", "email subject only email", "pager@example.net");
         },
         {"doreport2", "dowarning", "doglobe", "doreportsubject"},
         [](MailRun& r, const std::vector<ReceivedMail>& got) {
             // All four mails went over TLS, logged in as "station".
             ASSERT_EQ(got.size(), 4u) << r.log();
             for (const auto& m : got) {
                 EXPECT_TRUE(m.tls);
                 EXPECT_EQ(m.auth, "station");
             }
             EXPECT_EQ(got[0].rcpt, (Strings{"valley@example.net", "v1@example.net"}));
             // The warning account was taken over from the report account at start.
             EXPECT_EQ(r.h.get("Send email", "use auth warning"), "yes");
             ASSERT_EQ(got[1].parts.size(), 2u);
             EXPECT_EQ(got[1].parts[0].content, "Frost\r\n");
             EXPECT_EQ(got[1].parts[1].content, "PNG-bytes");
             EXPECT_EQ(got[2].subject, "data");
             EXPECT_EQ(got[3].subject, "21 C");
             EXPECT_TRUE(r.h.logged("Sending email to server 127.0.0.1"));
             EXPECT_TRUE(r.h.logged("AUTH PLAIN"));
             EXPECT_TRUE(r.h.logged("****"));
             EXPECT_TRUE(r.h.loggedStartingWith("SSL connection using TLS"));
             // The server's self-signed certificate was pinned at the first e-mail.
             EXPECT_TRUE(r.h.loggedStartingWith("Certificate of 127.0.0.1 port")) << r.log();
             EXPECT_TRUE(fs::exists(r.h.dir.file("trusted-certificates.txt")));

             // The AUTH PLAIN credential: NUL, user, NUL, password, in base64. Neither it nor the
             // plain password may appear in the session log, the full log or ftplog.txt.
             const std::string plain = base64(std::string("\0station\0", 9) + kPassword);
             const std::string full = readBytes(r.h.dir.file("ftplogfull.txt"));
             for (const std::string& where : {r.log(), full, readBytes(r.h.dir.file("ftplog.txt"))}) {
                 EXPECT_EQ(where.find(kPassword), std::string::npos);
                 EXPECT_EQ(where.find(plain), std::string::npos);
             }
             // The full log still shows the AUTH command itself; only the secret is masked.
             EXPECT_NE(full.find("AUTH PLAIN"), std::string::npos);
         }},
        {"report #2's month report goes to the month list, each entry with its comma",
         [](MailRun& r) {
             r.login();
             r.secondaccount(kPassword);
             r.webfile("report.txt", {"month"});
             r.list("Weather report email list 2", {"v1@example.net"});
             r.list("Noaa email report new", {"n1@example.net", "n2@example.net"});
             r.set("Noaa email report", "doing noaa month report", "now");
         },
         {"doreport2"},
         [](MailRun& r, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 1u) << r.log();
             EXPECT_EQ(got[0].rcpt, (Strings{"valley@example.net", "n1@example.net", "n2@example.net"}));
             EXPECT_EQ(r.h.get("Noaa email report", "doing noaa month report"), "");
         }},
        {"report time 2 of five; the warning's subject line as well, copies in Cc",
         [](MailRun& r) {
             r.login();
             r.list("Weather report email list",
                    {"t0@example.net", "t1@example.net", "t2@example.net", "t3@example.net", "t4@example.net"});
             r.set("Weather report email send", "custom option", "yes");
             r.set("Weather report email send", "custom option each", "yes");
             r.set("Weather report times each actual", "number", "2");
             r.webfile("customweatherreporteach2.txt", {"body of time 2"});
             r.webfile("reportsubject2.txt", {"Noon report"});
             r.set("Email BCC", "use", "no");
             r.list("Send Email to list", {"w1@example.net"});
             r.webfile("emailmessage.txt", {"Frost"});
             r.set("Send Email", "New subject name yes?", "yes");
             r.set("Send Email", "New subject email as well", "extra@example.net");
             r.list("Send Email to list sms", {"s1@example.net"});
         },
         {"doreport", "dowarning"},
         [](MailRun& r, const std::vector<ReceivedMail>& got) {
             // Three mails: report time 2, the warning, and its subject-line copy.
             ASSERT_EQ(got.size(), 3u) << r.log();
             EXPECT_EQ(got[0].rcpt, (Strings{"t2@example.net"}));
             EXPECT_EQ(got[0].subject, "Noon report");
             EXPECT_EQ(got[0].body(), "body of time 2\r\n");
             EXPECT_EQ(got[1].rcpt, (Strings{"w1@example.net"}));
             EXPECT_EQ(got[2].subject, "Hill Frost");
             // The subject-line copy goes to the own address, the sms list (shown in Cc) and the
             // "as well" address, which appears only in the envelope.
             EXPECT_EQ(got[2].rcpt, (Strings{kOwn, "s1@example.net", "extra@example.net"}));
             EXPECT_EQ(got[2].header("Cc"), "s1@example.net");
             EXPECT_FALSE(got[2].hasHeader("Bcc"));
             for (const auto& m : got)
                 EXPECT_EQ(m.auth, "station");
         }},
        {"the authenticated SYNOP goes once per run; METAR each time with all its lines",
         [](MailRun& r) {
             r.set("Weather report", "do auth login synop", "yes");
             r.set("Weather report email", "SMTP username synop", "station");
             r.set("Weather report email", "SMTP password synop", kPassword);
             r.set("Metar email address2", "email", "m2@example.net");
             r.set("Synop file name", "name", "s.txt");
             fs::create_directories(r.h.dir.path + "synopmetar");
             writeTextLines(r.h.dir.path + "synopmetar/s.txt", {"AAXX"});
             writeTextLines(r.h.dir.path + "synopmetar/metar.txt", {"one", "two", "three"});
         },
         {"doemailsynop", "doemailsynop", "doemailmetar"},
         [](MailRun& r, const std::vector<ReceivedMail>& got) {
             ASSERT_EQ(got.size(), 2u) << r.log();
             EXPECT_EQ(got[0].body(), "AAXX\r\n");
             EXPECT_EQ(got[1].body(), "one\r\ntwo\r\nthree\r\n");
             // Only METAR address 2 is set, so it is the only To entry.
             EXPECT_EQ(got[1].header("To"), "m2@example.net");
             EXPECT_EQ(std::count(r.h.view.log.begin(), r.h.view.log.end(), "Sending Synoptic Auth."), 1);
         }},
    };
    runCases(server, cases);
}

TEST(MailFailures, AFailedSendIsLoggedAndRecordedAndTheAgendaGoesOn)
{
    // Besides log-in over TLS, this server refuses one recipient.
    SmtpServer server({"--tls", "starttls", "--user", "station", "--password", kPassword, "--refuse-rcpt",
                       "gone@example.net"});
    MailRun r(server);
    // The report #2 account has a wrong password; the warning goes to a refused address;
    // the GLOBE data goes.
    r.login();
    // Report #2 fails at log-in, the warning fails at its only recipient, and GLOBE succeeds, so
    // only one mail arrives.
    r.secondaccount("wrong");
    r.webfile("report.txt", {"r"});
    r.list("Send Email to list", {"gone@example.net"});
    r.webfile("emailmessage.txt", {"Frost"});
    r.webfile("globedata.txt", {"air"});
    const auto got = r.run({"doreport2", "dowarning", "doglobe"});
    ASSERT_EQ(got.size(), 1u) << r.log();
    EXPECT_EQ(got[0].subject, "data");
    // The refused log-in appears after the line that announces the send.
    const long refusedLogIn = r.h.indexOf("535 5.7.8 Authentication credentials invalid");
    EXPECT_GT(refusedLogIn, r.h.indexOf("Sending email to server 127.0.0.1")) << r.log();
    const std::string refused = "550 5.1.1 <gone@example.net>: Recipient address rejected: no such user";
    EXPECT_TRUE(r.h.logged(refused)) << r.log();
    const Strings ftplog = r.ftplog();
    // A send error is recorded as "Email send error :" plus the server's reply, followed directly
    // by a line with the time and date.
    auto recorded = [&](const std::string& what) {
        const auto at = std::find(ftplog.begin(), ftplog.end(), "Email send error :" + what);
        return at != ftplog.end() && at + 1 != ftplog.end() && matches(at[1], R"(Error occured at:\d\d:\d\d:\d\d \d\d/\d\d/\d{4})");
    };
    EXPECT_TRUE(recorded("535 5.7.8 Authentication credentials invalid"));
    EXPECT_TRUE(recorded(refused));
    // The record: each e-mail with its server, subject, recipients and result; no password.
    r.h.form->FormDestroy();
    const std::string record = r.h.dir.file(kRunRecordFile);
    const std::string address = "smtp://127.0.0.1:" + std::to_string(server.port());
    // The queries ask for the state of each agenda item, then server, recipients, result and error
    // of each mail, then the subject of the third mail.
    EXPECT_EQ(recordValues(record, {kItems, "[(m['server'], m['to'], m['result'], m.get('error')) for m in d['mails']]",
                                    "d['mails'][2]['subject']"}),
              (Strings{"email:doreport2=failed email:dowarning=failed email:doglobe=done",
                       R"([[")" + address + R"(", ["valley@example.net"], "failed", "535 5.7.8 Authentication credentials invalid"], )"
                       R"([")" + address + R"(", ["gone@example.net"], "failed", ")" + refused + R"("], )"
                       R"([")" + address + R"(", [")" + addressOf(kGlobeMailbox) + R"("], "sent", null]])",
                       "data"}));
    // The password must not appear anywhere in the record.
    EXPECT_EQ(readBytes(record).find(kPassword), std::string::npos);
}

TEST(MailFailures, AChangedCertificateGetsNoPasswordAndTheAgendaGoesOn)
{
    SmtpServer server({"--tls", "starttls", "--user", "station", "--password", kPassword});
    MailRun r(server);
    // The server was pinned with another certificate.
    std::string fingerprint;
    // Pins a fingerprint of 32 colon-separated "AB" groups for this host and port, which cannot be
    // the server's.
    for (int i = 0; i < 32; ++i)
        fingerprint += std::string(i ? ":" : "") + "AB";
    writeTextLines(r.h.dir.file("trusted-certificates.txt"),
                   {"127.0.0.1 " + std::to_string(server.port()) + " " + fingerprint});
    r.login();
    r.webfile("globedata.txt", {"air"});
    r.h.add("Agenda email", {"doglobe", "dowunderground"});
    r.h.run();
    EXPECT_TRUE(server.received().empty());
    // With the certificate refused, no AUTH is sent, so the password never leaves.
    EXPECT_FALSE(r.h.logged("AUTH PLAIN")) << r.log();
    EXPECT_TRUE(r.h.loggedStartingWith("Certificate of 127.0.0.1 port " + std::to_string(server.port()) + " refused"))
        << r.log();
    EXPECT_TRUE(r.h.loggedStartingWith("To accept the new certificate")) << r.log();
    // The next agenda item still runs after the failed send.
    EXPECT_TRUE(r.h.logged("dowunderground"));
    const Strings ftplog = r.ftplog();
    // Both the refusal and the hint on accepting the new certificate land in ftplog.txt.
    EXPECT_TRUE(std::any_of(ftplog.begin(), ftplog.end(), [](const std::string& l) {
        return l.rfind("Email send error :Certificate of 127.0.0.1", 0) == 0;
    }));
    EXPECT_TRUE(std::any_of(ftplog.begin(), ftplog.end(),
                            [](const std::string& l) { return l.rfind("To accept the new certificate", 0) == 0; }));
}

TEST(MailFailures, ServerNotThereAndNoTlsWhereItWasAskedFor)
{
    // This server offers log-in without STARTTLS, which the authenticated warning must refuse.
    SmtpServer server({"--user", "station", "--password", kPassword, "--auth-without-tls"});
    MailRun r(server);
    r.set("Send email", "use auth username", "station");
    r.set("Send email", "use auth password", kPassword);
    r.set("Send email", "use auth warning", "yes");
    r.list("Send Email to list", {"w1@example.net"});
    r.webfile("emailmessage.txt", {"Frost"});
    r.set("Formated uploads", "email server", "127.0.0.1");
    // Port 1 on loopback has no listener here, so the formatted-data mail fails to connect.
    r.set("Formated uploads", "port", "1");
    r.set("Formated uploads", "email to", "one@example.net");
    r.set("Formated uploads", "email your email", kOwn);
    const auto got = r.run({"dowarning", "do formated email send"});
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(r.h.logged("The mail server 127.0.0.1 offers no STARTTLS: nothing was sent, as TLS was asked for"))
        << r.log();
    EXPECT_FALSE(r.h.logged("AUTH PLAIN"));
    EXPECT_TRUE(r.h.logged("Sending email via server 127.0.0.1"));
    EXPECT_TRUE(r.h.logged("Doing abort procedure/program close..."));
    const Strings ftplog = r.ftplog();
    // Exactly two error records: one for the refused TLS, one for the failed connection.
    EXPECT_EQ(std::count_if(ftplog.begin(), ftplog.end(),
                            [](const std::string& l) { return l.rfind("Email send error :", 0) == 0; }),
              2);
}

TEST(MailText, NonAsciiAndWindows1252FilesArriveAsWritten)
{
    SmtpServer server;
    MailRun r(server);
    // The host wrote the old code page: "Größe 21°C" and "Wetter für Hill".
    writeBytes(r.web("report.txt"), "Gr\xF6\xDF" "e 21\xB0" "C\r\n");
    writeBytes(r.web("reportsubject.txt"), "Wetter f\xFCr Hill\r\n");
    r.set("Weather report", "use custom subject", "yes");
    r.set("Weather report email send", "custom option", "yes");
    // A warning in UTF-8 with a long non-ASCII subject.
    r.list("Send Email to list", {"w1@example.net"});
    r.webfile("emailmessage.txt", {"Gl\u00E4tte \u2013 Vorsicht"});
    // A subject longer than one header line, with non-ASCII words after the long ASCII run.
    r.set("Send Email", "Subject", std::string(60, 'x') + " \u00FCberfrierende N\u00E4sse");
    const auto got = r.run({"doreport", "dowarning"});
    ASSERT_EQ(got.size(), 2u);
    // The code-page bytes arrive as the same letters in UTF-8, in the subject and in the body.
    EXPECT_EQ(got[0].subject, "Wetter f\u00FCr Hill");
    EXPECT_EQ(got[0].body(), "Gr\u00F6\u00DF" "e 21\u00B0" "C\r\n");
    EXPECT_EQ(got[0].header("Content-Type"), "text/plain; charset=\"utf-8\"");
    EXPECT_EQ(got[0].header("Content-Transfer-Encoding"), "quoted-printable");
    // Non-ASCII travels only as encoded words and quoted-printable, so the raw message is pure
    // ASCII.
    EXPECT_TRUE(isPlainAscii(got[0].raw));
    // The long subject decodes back whole, with the station name in front.
    EXPECT_EQ(got[1].subject, "Hill " + std::string(60, 'x') + " \u00FCberfrierende N\u00E4sse");
    EXPECT_EQ(got[1].body(), "Gl\u00E4tte \u2013 Vorsicht\r\n");
    EXPECT_TRUE(isPlainAscii(got[1].raw));
}

TEST(TimedReport, AuthenticatedReportsGoThroughTimedreport)
{
    SmtpServer server({"--tls", "starttls", "--user", "station", "--password", kPassword});
    MailRun r(server);
    r.login();
    r.webfile("reportweek.txt", {"the week"});
    r.list("Weather report email list", {"a@example.net"});
    // In the run: the weekly report is handed over, nothing is sent from here.
    EXPECT_TRUE(r.run({"doreportweek"}).empty());
    ASSERT_EQ(r.h.host.executed.size(), 1u);
    // The started program is the one named "/timedreport"; 12 is the length of that suffix.
    EXPECT_EQ(r.h.host.executed[0].substr(r.h.host.executed[0].size() - 12), "/timedreport");
    EXPECT_EQ(r.h.get("Weather report email", "send week report timedemail"), "yes");

    // A start that fails is said and recorded.
    {
        MailRun failed(server);
        failed.login();
        // A start result of 2 must be logged and recorded with "file not found" after the
        // parenthesis.
        failed.h.host.executeResult = 2;
        EXPECT_TRUE(failed.run({"doreport"}).empty());
        EXPECT_TRUE(failed.h.loggedStartingWith("Cannot start timedreport (")) << failed.log();
        const Strings ftplog = failed.ftplog();
        EXPECT_TRUE(std::any_of(ftplog.begin(), ftplog.end(), [](const std::string& l) {
            return l.rfind("Email send error :Cannot start timedreport (", 0) == 0 && l.find("): file not found") != std::string::npos;
        }));
    }

    // timedreport itself, from the same store and files.
    const auto [code, output] = detail::runProgram({SKPUSH_TIMEDREPORT_BIN});
    EXPECT_EQ(code, 0) << output;
    const auto got = server.received();
    ASSERT_EQ(got.size(), 1u) << output;
    EXPECT_TRUE(got[0].tls);
    EXPECT_EQ(got[0].auth, "station");
    EXPECT_EQ(got[0].subject.rfind("WEEKLY WEATHER REPORT FROM: Hill ", 0), 0u);
    EXPECT_EQ(got[0].body().rfind("the week\r\n", 0), 0u);
    EXPECT_EQ(got[0].rcpt, (Strings{kOwn, "a@example.net"}));
    // After sending, timedreport clears the flag that the run set.
    EXPECT_EQ(r.h.get("Weather report email", "send week report timedemail"), "no");
    EXPECT_EQ(output.find(kPassword), std::string::npos);

    // A failure: a wrong password, recorded.
    r.set("Weather report email", "SMTP password", "wrong");
    const auto [failed, failedOutput] = detail::runProgram({SKPUSH_TIMEDREPORT_BIN});
    EXPECT_EQ(failed, 1);
    EXPECT_NE(failedOutput.find("535"), std::string::npos) << failedOutput;
    const Strings ftplog = r.ftplog();
    EXPECT_TRUE(std::any_of(ftplog.begin(), ftplog.end(),
                            [](const std::string& l) { return l.rfind("Email send error :535", 0) == 0; }));
}

TEST(TimedReport, SkpushStartsTheOneBesideItself)
{
    SmtpServer server({"--tls", "starttls", "--user", "station", "--password", kPassword});
    MailRun r(server);
    r.login();
    r.webfile("report.txt", {"today"});
    r.h.add("Agenda email", {"doreport"});
    // Runs the real skpush binary, which starts timedreport beside itself.
    const auto [code, output] = detail::runProgram({SKPUSH_BIN});
    EXPECT_EQ(code, 0) << output;
    // timedreport runs on after skpush has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.received().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto got = server.received();
    ASSERT_EQ(got.size(), 1u) << output;
    EXPECT_EQ(got[0].subject.rfind("WEATHER REPORT FROM: Hill ", 0), 0u);
    EXPECT_EQ(got[0].body().rfind("today\r\n", 0), 0u);
}

} // namespace
} // namespace skpush::test
