// The connection of a run: the mode in the log, the sharing probe against a real FTP server
// and its wait, the redial schedule and its limit, the reconnect prompt and the connection
// check, and SIGTERM on a dial-up run.
#include "connect/connection.h"
#include "servers.h"
#include "testutil.h"
#include "upload/mainserver.h"

#include <gtest/gtest.h>

#include <csignal>

namespace skpush::test {
namespace {

using Strings = std::vector<std::string>;

// The session log names the mode: "true" or empty is a permanent connection, anything else
// dial-up.
TEST(Connection, TheLogNamesTheMode)
{
    struct Case {
        const char* option;
        bool permanent;
    } cases[] = {{nullptr, true}, {"", true}, {"true", true}, {"false", false}, {"yes", false}, {"True", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option ? c.option : "(absent)");
        FormHarness h;
        if (c.option)
            h.set("Cablemodem", "option", c.option);
        h.form->FormCreate();
        EXPECT_EQ(h.st().cablemodemflag, c.permanent);
        EXPECT_TRUE(h.logged(c.permanent ? "Permanent connection selected" : "Dial-up connection selected"));
        EXPECT_FALSE(h.logged(c.permanent ? "Dial-up connection selected" : "Permanent connection selected"));
    }
}

// A dial-up run with a line that does not answer redials each minute, up to "Redial"/"number"
// times; the redial after that ends the program. "ftplog.txt" records each schedule.
TEST(Connection, RedialsUpToTheLimit)
{
    for (const char* number : {"0", "", "2"}) {
        SCOPED_TRACE(std::string("Redial/number = ") + number);
        const int limit = *number ? std::atoi(number) : 2;
        FormHarness h;
        h.touch("ftplog.txt");
        h.set("Cablemodem", "option", "false");
        h.set("Connections", "ISP", "My ISP");
        h.set("Redial", "number", number);
        h.form->FormCreate();
        h.clock.advance(1000);
        h.loop.pump();
        for (int schedule = 1; schedule <= limit + 1; ++schedule) {
            h.form->MyExceptionHandler("There was no answer.");
            if (schedule > limit)
                break;
            ASSERT_TRUE(h.subs().connection->Timerredial.enabled());
            ASSERT_FALSE(h.form->closed());
            h.clock.advance(60000);
            h.loop.pump();
        }
        EXPECT_TRUE(h.form->closed());
        EXPECT_TRUE(h.st().killingnow);
        EXPECT_EQ(h.subs().connection->redialCount(), limit + 1);
        EXPECT_EQ(std::count(h.view.log.begin(), h.view.log.end(), "Starting to Dial Connection: My ISP"), limit + 1);
        EXPECT_EQ(std::count(h.view.log.begin(), h.view.log.end(), "Schedule redial"), limit + 1);
        EXPECT_EQ(h.get("FTP program running", "yes?"), "no");
        EXPECT_EQ(h.get("FTP program running", "count"), "0");
        Strings records;
        for (const auto& l : h.lines("ftplog.txt"))
            if (l.rfind("Error occured at:", 0) != 0)
                records.push_back(l);
        Strings expected(limit + 1, "Scheduled to do a redial");
        expected.push_back("Redial count exceeded");
        EXPECT_EQ(records, expected);
        EXPECT_EQ(h.lines("ftplog.txt").size(), 2 * expected.size());
        // Terminated, not ended through the end of run.
        EXPECT_FALSE(h.logged("Doing abort procedure/program close..."));
    }
}

// The sharing probe logs on to the FTP host (anonymously), then the run waits "Internet
// Share"/"period" tens of milliseconds before the agenda starts. A probe whose log-on fails
// goes to the run's error handler: the error is logged with the agenda item, the run ends as
// after an error, and neither the wait nor the agenda follows.
TEST(Connection, TheSharingProbeLogsOnAndTheAgendaWaits)
{
    TempDir site;
    const std::string ftplog = site.file("commands.log");
    TestServer ftp = TestServer::ftp({"--root", site.path, "--user", "anonymous", "--password", "anonymous@", "--log", ftplog});
    struct Case {
        const char* name;
        std::string host;
        const char* period;
        int64_t agendaAt; // 0: the agenda does not run
    } cases[] = {
        {"period 500", "127.0.0.1:" + std::to_string(ftp.port()), "500", 6000},
        {"no period", "127.0.0.1:" + std::to_string(ftp.port()), "", 36000},
        {"a probe that is refused", "127.0.0.1:" + std::to_string(closedPort()), "500", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormHarness h;
        h.subs().connection = std::make_unique<Connection>(h.form->run());
        ScopedEnv share("SKPUSH_SHARE_FTP_HOST", c.host);
        h.set("Executeskpush", "internet sharing", "yes");
        h.set("Internet Share", "period", c.period);
        h.add("Agenda email", {"doreport"});
        h.run();
        EXPECT_TRUE(h.logged("Internet sharing..."));
        EXPECT_EQ(h.ops.calls, c.agendaAt ? Strings{"emailweatherreportsend"} : Strings{});
        EXPECT_TRUE(h.form->closed());
        if (c.agendaAt) {
            // The run ends right after its one item.
            EXPECT_EQ(h.clock.ticks(), c.agendaAt);
            EXPECT_FALSE(h.loggedStartingWith("ERROR: "));
            continue;
        }
        const auto error = std::find_if(h.view.log.begin(), h.view.log.end(),
                                        [](const std::string& l) { return l.rfind("ERROR: ", 0) == 0; });
        ASSERT_NE(error, h.view.log.end());
        EXPECT_EQ(error->rfind("ERROR: Failed to connect to 127.0.0.1 port", 0), 0u) << *error;
        EXPECT_EQ(error->substr(error->size() - 14), " agenda item: ") << *error;
        EXPECT_TRUE(h.logged("Doing abort procedure/program close..."));
        EXPECT_FALSE(h.subs().connection->sharetimer.enabled());
    }
    const Strings commands = recordedLines(ftplog, 4);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "USER anonymous"), 2) << joined(commands);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "QUIT"), 2) << joined(commands);
}

// At the overall time-out, and while a dial-up session runs (the connection check armed at
// its log-on), an open "Reestablish Connection" prompt is answered with Down and Enter and the
// run closes, unless "Cancel reconnect" says "false". This platform's window system finds no
// prompt; a fake one has it.
TEST(Connection, TheReconnectPrompt)
{
    const std::vector<KeyEvent> answer{{0x28, false}, {0x28, true}, {13, false}, {13, true}};
    struct Case {
        const char* cancelReconnect;
        bool answered;
    } cases[] = {{"", true}, {"true", true}, {"false", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("Cancel reconnect = ") + c.cancelReconnect);
        // At the overall time-out.
        FormHarness t;
        t.set("Cablemodem", "option", "false");
        t.set("Cancel reconnect", "option", c.cancelReconnect);
        t.host.fakeWindows.windows = {{7, "Untitled - Notepad"}, {9, "Reestablish Connection"}};
        t.run();
        EXPECT_TRUE(t.logged("Overall time out"));
        EXPECT_EQ(t.host.fakeWindows.keys, c.answered ? answer : std::vector<KeyEvent>{});
        EXPECT_EQ(t.logged("Answering the Reestablish Connection prompt; the run closes"), c.answered);

        // During a dial-up session, found by the connection check.
        FormHarness s;
        s.set("Cablemodem", "option", "false");
        s.set("Connections", "ISP", "My ISP");
        s.set("Cancel reconnect", "option", c.cancelReconnect);
        s.form->FormCreate();
        s.subs().connection->logonconnectioncheck();
        s.clock.advance(10000);
        s.loop.pump();
        EXPECT_TRUE(s.host.fakeWindows.keys.empty()); // no prompt yet
        s.host.fakeWindows.windows = {{9, "Reestablish Connection"}};
        s.clock.advance(10000);
        s.loop.pump();
        EXPECT_EQ(s.host.fakeWindows.keys, c.answered ? answer : std::vector<KeyEvent>{});
        EXPECT_EQ(s.form->closed(), c.answered);
        EXPECT_EQ(s.logged("Answering the Reestablish Connection prompt of My ISP; the run closes"), c.answered);
    }
}

// The main server's log-on arms the connection check on a dial-up line only.
TEST(Connection, TheLogOnArmsTheConnectionCheckOnDialUp)
{
    for (bool dialUp : {true, false}) {
        SCOPED_TRACE(dialUp ? "dial-up" : "permanent");
        FormHarness h;
        h.subs().mainserver = std::make_unique<MainServer>(h.form->run());
        h.set("Cablemodem", "option", dialUp ? "false" : "true");
        h.set("Connections", "ISP", "My ISP");
        h.add("Agenda", {"doupload"});
        h.form->FormCreate();
        // Dial-up waits for a connection: "Skip agenda" starts the agenda all the same.
        h.clock.advance(1000);
        h.loop.pump();
        h.form->Button5Click();
        h.loop.run();
        EXPECT_TRUE(h.logged("No FTP server specified"));
        EXPECT_EQ(h.subs().connection->Timercheckconnection.enabled(), dialUp);
        EXPECT_EQ(h.subs().connection->dialupentry(), dialUp ? "My ISP" : "");
    }
}

// SIGTERM ends a dial-up run at once, also while a redial is pending.
TEST(Connection, SigtermEndsADialUpRunWithARedialPending)
{
    FormHarness h;
    h.set("Cablemodem", "option", "false");
    h.set("Connections", "ISP", "My ISP");
    h.form->FormCreate();
    h.clock.advance(2000);
    h.loop.pump();
    h.form->MyExceptionHandler("Die Telefonleitung besetzt.");
    ASSERT_TRUE(h.subs().connection->Timerredial.enabled());
    h.form->onSignal(SIGTERM);
    h.loop.run();
    EXPECT_TRUE(h.form->closed());
    EXPECT_EQ(h.clock.ticks(), 2000);
    EXPECT_TRUE(h.logged("Quitting ....please wait 3 seconds...."));
    EXPECT_EQ(h.get("FTP program running", "yes?"), "no");
    EXPECT_EQ(std::count(h.view.log.begin(), h.view.log.end(), "Starting to Dial Connection: My ISP"), 1);
}

} // namespace
} // namespace skpush::test
