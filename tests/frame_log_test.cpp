// The session log: masking of the log-in, the APRS error hook, the error handler and the
// error counter.
#include "platform/safetext.h"
#include "testutil.h"

#include <gtest/gtest.h>

using namespace skpush;
using namespace skpush::test;

// Only the start of the line counts, and case matters. Any line beginning "PASS", "PASSIVE"
// included, becomes "PASSWORD=****". "USER" is masked only when a blank follows, so "USERNAME" and
// a bare "USER" pass unchanged.
TEST(SessionLog, MasksTheLogInLinesOfTheProtocolTrail)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"PASS secret", "PASSWORD=****"},
        {"PASSIVE mode on", "PASSWORD=****"},
        {"USER station", "USER=****"},
        {"USERNAME station", "USERNAME station"},
        {"USER", "USER"},
        {"331 Password required for USER ", "331 Password required for USER "},
        {"pass lower case", "pass lower case"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(maskLogLine(c.in), c.out) << c.in;

    FormHarness h;
    // Log masks the line before it reaches both the view and the connection log.
    h.form->log().Log("PASS hunter2");
    EXPECT_EQ(h.view.log.back(), "PASSWORD=****");
    EXPECT_EQ(h.form->log().ConnLog().back(), "PASSWORD=****");
}

// Each listed socket error raises the APRS error count, disconnects and arms Timerrotate. The
// timer's tick sends to the next server, first aprsdatasend2 and then aprsdatasend3. At the third
// error the count is 3 and the timer stays off, so no fourth send follows.
TEST(SessionLog, AprsFailuresMoveOnToTheNextServerTwiceThenStop)
{
    FormHarness h;
    SessionLog& log = h.form->log();
    const AprsSender& aprs = *h.subs().aprs;
    log.Log("10061: [10061] Host not found");
    EXPECT_EQ(std::vector<std::string>(h.view.log.end() - 3, h.view.log.end()),
              (std::vector<std::string>{"10061: [10061] Host not found", "Aprs error count= 1", "Trying next server"}));
    EXPECT_TRUE(aprs.rotatingaprs);
    EXPECT_TRUE(aprs.Timerrotate.enabled());
    // 10 ms is enough for the rotation timer to fire; it then disables itself, as the next check
    // shows.
    h.clock.advance(10);
    h.loop.pump();
    EXPECT_FALSE(aprs.Timerrotate.enabled());
    log.Log("11001: [11001] Host not found");
    h.clock.advance(10);
    h.loop.pump();
    log.Log("10057: ");
    EXPECT_EQ(h.view.log.back(), "Trying next server");
    EXPECT_EQ(h.view.log[h.view.log.size() - 2], "Aprs error count= 3");
    EXPECT_FALSE(aprs.Timerrotate.enabled());
    EXPECT_EQ(h.ops.calls, (std::vector<std::string>{"clisocketdisconnect", "aprsdatasend2", "clisocketdisconnect",
                                                      "aprsdatasend3", "clisocketdisconnect"}));
}

TEST(SessionLog, AprsHookComparesWholeLinesAndSleepsDuringUploads)
{
    FormHarness h;
    SessionLog& log = h.form->log();
    const AprsSender& aprs = *h.subs().aprs;
    // Neither line equals a known error line exactly: the first lacks its trailing blank and the
    // second has extra text.
    log.Log("10057:"); // without its trailing blank
    log.Log("10061: [10061] Host not found, retrying");
    EXPECT_EQ(aprs.aprserror, 0);
    // While FTP uploads run, even an exact error line is only logged: the count, the disconnect
    // and the rotation are all skipped.
    h.st().nowdoingftpuploads = true;
    log.Log("10061: [10061] Host not found");
    EXPECT_EQ(aprs.aprserror, 0);
    EXPECT_EQ(h.view.log.back(), "10061: [10061] Host not found");
    EXPECT_TRUE(h.ops.calls.empty());
}

// The run has already ended after its only item. The handler writes one line holding the message,
// the time and the item, and nothing more.
TEST(SessionLog, ErrorHandlerLogsTheItemAndEndsTheRunOnce)
{
    FormHarness h;
    h.add("Agenda email", {"dowunderground"});
    h.run();
    Tuploadform& f = *h.form;
    EXPECT_EQ(f.st.nexttodostr, "dowunderground");
    h.view.log.clear();
    f.MyExceptionHandler("Connection refused");
    ASSERT_FALSE(h.view.log.empty());
    const std::string& line = h.view.log.front();
    EXPECT_EQ(line.rfind("ERROR: Connection refused at time/date ", 0), 0u) << line;
    // 28 is the length of " agenda item: dowunderground": 14 characters of label plus 14 of name.
    EXPECT_TRUE(line.size() > 28 && line.compare(line.size() - 28, 28, " agenda item: dowunderground") == 0) << line;
    // The run had already ended: the handler does not start the end of run again.
    EXPECT_EQ(h.view.log.size(), 1u);
}

TEST(SessionLog, NoAnswerErrorsScheduleARedialInsteadOfEndingTheRun)
{
    // English and German no-answer and busy texts all schedule a redial one minute later instead
    // of starting the abort.
    for (const char* text : {"There was no answer.", "678: There is no answer.", "Keine Antwort.",
                             "Die Telefonleitung besetzt."}) {
        FormHarness h;
        h.set("Cablemodem", "option", "false");
        h.form->FormCreate();
        h.form->MyExceptionHandler(text);
        EXPECT_TRUE(h.logged("Schedule redial")) << text;
        EXPECT_TRUE(h.logged("Will redial in 1 minute"));
        EXPECT_FALSE(h.form->st.doingabortnow2);
        EXPECT_TRUE(h.subs().connection->Timerredial.enabled());
    }
}

// "Redial" 1 allows one redial. The first no-answer schedules it, and it dials at 60000 ms. The
// second no-answer exceeds the limit and ends the run.
TEST(SessionLog, RedialsUpToTheLimitThenTheRunEnds)
{
    FormHarness h;
    h.set("Cablemodem", "option", "false");
    h.set("Connections", "ISP", "My ISP");
    h.set("Redial", "number", "1");
    h.touch("ftplog.txt");
    h.form->FormCreate();
    Tuploadform& f = *h.form;
    f.MyExceptionHandler("There was no answer.");
    EXPECT_FALSE(f.closed());
    h.clock.advance(60000);
    h.loop.pump();
    EXPECT_EQ(h.view.log.back(), "Starting to Dial Connection: My ISP");
    f.MyExceptionHandler("Keine Antwort.");
    EXPECT_TRUE(f.closed());
    EXPECT_EQ(h.get("FTP program running", "yes?"), "no");
    const auto lines = h.lines("ftplog.txt");
    // Each ftplog error entry here takes two lines, a message and an "Error occured at:" stamp, so
    // six lines make three entries.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Scheduled to do a redial");
    EXPECT_EQ(lines[1].rfind("Error occured at:", 0), 0u);
    // "Error occured at:" is 17 characters, and the stamp starts right at index 17 with no blank.
    EXPECT_NE(lines[1].substr(17, 1), " ");
    EXPECT_EQ(lines[4], "Redial count exceeded");
}

// The counter moves only while ftplog.txt exists, and it wraps at 16 bits: 32767 becomes -32768.
TEST(SessionLog, ErrorCounterCountsOnlyWithFtplog)
{
    FormHarness h;
    h.form->FormCreate();
    SessionLog& log = h.form->log();
    log.incrementerrorcount();
    EXPECT_EQ(h.get("FTP error count", "number"), "");
    h.touch("ftplog.txt");
    log.incrementerrorcount();
    EXPECT_EQ(h.get("FTP error count", "number"), "1");
    h.set("FTP error count", "number", "32767");
    log.incrementerrorcount();
    EXPECT_EQ(h.get("FTP error count", "number"), "-32768");
}

// Control characters and bytes that are not UTF-8, from names and server replies, show
// escaped in every line the run writes: a remote name with CR LF cannot put a line of its own
// into "ftplog.txt", an escape sequence cannot reach the terminal, and the files stay UTF-8.
TEST(SessionLog, ControlCharactersAndBytesNotUtf8ShowEscapedInEveryLineWritten)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text, ü and \\ stay", "plain text, ü and \\ stay"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {"esc\x1b[2J", "esc\\x1B[2J"},
        {std::string("nul\0!", 5), "nul\\x00!"},
        {"del\x7f", "del\\x7F"},
        {"next line\xc2\x85", "next line\\u0085"},
        {"\xF0\x9F\x8C\xA7 and \xE2\x82\xAC stay", "\xF0\x9F\x8C\xA7 and \xE2\x82\xAC stay"},
        // Not UTF-8: Latin-1 and 0xFF, a stray continuation byte, a character cut short, an
        // overlong form, a surrogate, past U+10FFFF.
        {"caf\xE9 \xFF\xF4", "caf\\xE9 \\xFF\\xF4"},
        {"\x80 and cut \xE2\x82", "\\x80 and cut \\xE2\\x82"},
        {"\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80", "\\xC0\\xAF \\xED\\xA0\\x80 \\xF4\\x90\\x80\\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapeControlCharacters(c.in), c.out) << c.out;

    FormHarness h;
    h.touch("ftplog.txt");
    h.form->FormCreate();
    SessionLog& log = h.form->log();
    log.Log("550 evil\r\nError occured at: never");
    // The line begins with "PASS", so the whole line is masked, the part after CR LF included.
    log.Log("PASS secret\r\nDELE x");
    log.Log2("item\n");
    log.addfile("Uploading x -> evil\r\nSKPUSH.EXE finished at 00:00:00");
    log.appendftplogerror("Error evil\r\nfake with FTP transfer");
    log.appendftplogerror("Error 553 caf\xE9\xFF.htm with FTP transfer");
    const std::vector<std::string> tail(h.view.log.end() - 2, h.view.log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"550 evil\\r\\nError occured at: never", "PASSWORD=****"}));
    EXPECT_EQ(h.view.agenda.back(), "item\\n");
    EXPECT_EQ(h.view.files.back(), "Uploading x -> evil\\r\\nSKPUSH.EXE finished at 00:00:00");
    const auto lines = h.lines("ftplog.txt");
    // Each appendftplogerror call adds two lines, which puts the two error texts at positions 0
    // and 2.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Error evil\\r\\nfake with FTP transfer");
    EXPECT_EQ(lines[2], "Error 553 caf\\xE9\\xFF.htm with FTP transfer");
    EXPECT_TRUE(isValidUtf8(readBytes(h.dir.file("ftplog.txt"))));
}
