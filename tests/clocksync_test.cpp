// The clock sync: the minute window, and whole runs against a web clock on loopback (a
// recording HTTP server) with a clock setter that never touches the machine's clock; one run
// of the program itself without the privilege to set it.
#include "connect/clocksync.h"
#include "netservers.h"
#include "platform/addresses.h"
#include "platform/datetime.h"
#include "runrecordquery.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>

namespace skpush::test {
namespace {

using Strings = std::vector<std::string>;

// Moves the virtual clock forward to the next local HH:MM:SS (before the run starts).
void atLocal(FormHarness& h, int hour, int minute, int second)
{
    const std::time_t now = std::chrono::system_clock::to_time_t(h.clock.wallNow());
    std::tm lt{};
    localtime_r(&now, &lt);
    const int64_t from = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
    const int64_t to = hour * 3600 + minute * 60 + second;
    h.clock.advance(((to - from + 86400) % 86400) * 1000);
}

std::string timeDate(WallTime t) { return longTimeText(t) + " " + shortDateText(t); }

Strings settingsOf(const FakeHost& host)
{
    Strings out;
    for (WallTime t : host.clockSettings)
        out.push_back(timeDate(t));
    return out;
}

// One line of a page in the web clock's layout, showing each of the times.
std::string clockLine(const Strings& times)
{
    std::string line = "<html><head><title>Pacific</title></head><body bgcolor=\"black\"><table>";
    for (const auto& t : times)
        line += std::string("<tr><td ") + kClockMarker + t + "<br></b></font></td></tr>";
    return line + "</table></body></html>";
}

// A run with the program's own clock sync (and connection), the other subsystems recorded.
struct ClockRun {
    explicit ClockRun(const std::string& zone = "UTC") : zone(zone)
    {
        h.subs().clocksync = std::make_unique<ClockSync>(h.form->run());
    }
    ClockSync& cs() { return *h.subs().clocksync; }
    ScopedTZ zone;
    FormHarness h;
};

// The clock sync in the run's record: its item, and its request with the result.
std::string recorded(FormHarness& h)
{
    h.form->FormDestroy();
    return recordValue(h.dir.file(kRunRecordFile),
                       "[(i['keyword'], i['outcome']) for i in d['items'] if i['keyword'] == 'clock sync'] + "
                       "[(q['kind'], q['target'], q['result'], q.get('error')) for q in d['requests']]");
}

const char* const kFromPage = "Clock sync: the time comes from the web clock page";
const char* const kNoTime =
    "Clock sync: no time found, neither on the web clock page nor in a Date header; the clock is left alone";
std::string fromDate(const char* minute)
{
    return std::string("Clock sync: the web clock page shows no time; the minutes come from the server's Date header "
                       "(minute ") +
           minute + " UTC)";
}

// ---- the minutes

// Only the minutes change, and only within nine minutes of the clock's; the date stays. The
// page's minutes come first; a reply without them gives its Date header's (UTC).
TEST(ClockSync, MinuteWindow)
{
    struct Case {
        const char* name;
        const char* zone;
        int h, m, s; // local time
        std::string line;
        const char* date;
        Strings set; // local times the clock is set to
        std::string source;
    } cases[] = {
        {"16", "UTC", 10, 14, 37, clockLine({"02:16:05"}), "", {"10:16:37 06/13/2026"}, kFromPage},
        {"24 is ten away", "UTC", 10, 14, 37, clockLine({"02:24:05"}), "", {}, kFromPage},
        {"23 is nine away", "UTC", 10, 14, 37, clockLine({"02:23:05"}), "", {"10:23:37 06/13/2026"}, kFromPage},
        {"05 is nine back", "UTC", 10, 14, 37, clockLine({"02:05:05"}), "", {"10:05:37 06/13/2026"}, kFromPage},
        {"02 after 10:58 is -56", "UTC", 10, 58, 0, clockLine({"03:02:59"}), "", {}, kFromPage},
        {"half-hour zone, page", "<+0530>-5:30", 15, 44, 37, clockLine({"03:14:37"}), "", {}, kFromPage},
        {"half-hour zone, Date header", "<+0530>-5:30", 15, 44, 37, "<html>gone</html>",
         "Sat, 13 Jun 2026 10:14:40 GMT", {}, fromDate("14")},
        {"no marker, Date header", "UTC", 10, 14, 37, "<html>Not Found</html>", "Sat, 13 Jun 2026 10:16:02 GMT",
         {"10:16:37 06/13/2026"}, fromDate("16")},
        {"no marker, no Date header", "UTC", 10, 14, 37, "<html>Not Found</html>", "", {}, kNoTime},
        {"no marker, a Date that is none", "UTC", 10, 14, 37, "", "yesterday-ish", {}, kNoTime},
        {"a minute that is no number", "UTC", 10, 14, 37, clockLine({"02:1x:05"}), "", {}, kNoTime},
        {"a minute past 59", "UTC", 10, 58, 37, clockLine({"02:61:05"}), "Sat, 13 Jun 2026 10:59:00 GMT",
         {"10:59:37 06/13/2026"}, fromDate("59")},
        {"the line ends after one digit", "UTC", 10, 5, 0,
         std::string("<td ") + kClockMarker + "02:1", "", {"10:01:00 06/13/2026"}, kFromPage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClockRun r(c.zone);
        atLocal(r.h, c.h, c.m, c.s);
        EXPECT_TRUE(r.cs().setclockfrom(c.line, c.date).empty());
        EXPECT_EQ(settingsOf(r.h.host), c.set);
        EXPECT_EQ(r.h.view.log, Strings{c.source});
    }
}

// Several times on the line cannot walk the clock: each is weighed against the clock as it
// was before the sync, and the first one within the window sets it, once in a run (also when
// the system refused it).
TEST(ClockSync, SeveralTimesOnOneLineSetTheClockOnce)
{
    struct Case {
        const char* name;
        Strings times;
        const char* refusal;
        Strings set;
    } cases[] = {
        {"steps of eight", {"02:16:00", "02:24:00", "02:32:00"}, "", {"10:16:37 06/13/2026"}},
        {"the first within the window", {"02:40:00", "02:20:00", "02:16:00"}, "", {"10:20:37 06/13/2026"}},
        {"refused", {"02:16:00", "02:18:00"}, "Operation not permitted", {"10:16:37 06/13/2026"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClockRun r;
        r.h.host.clockRefusal = c.refusal;
        atLocal(r.h, 10, 14, 37);
        EXPECT_EQ(r.cs().setclockfrom(clockLine(c.times), ""),
                  *c.refusal ? Strings{std::string("The clock could not be set to 10:16:37: ") + c.refusal} : Strings{});
        EXPECT_EQ(settingsOf(r.h.host), c.set);
        // Nothing sets it again in this run.
        r.cs().setclockfrom(clockLine({"02:15:00"}), "Sat, 13 Jun 2026 10:15:00 GMT");
        EXPECT_EQ(settingsOf(r.h.host), c.set);
    }
}

// ---- whole runs against the web clock

const char* const kClockPath = "/timezone.cgi";
const char* const kClockQuery = "/timezone.cgi?Pacific/d/-8";

// The web clock on loopback, with its page (when given) and the Date header of its replies.
struct WebClock {
    explicit WebClock(const std::string& page, Strings args = {}) : server(start(page, std::move(args))),
          url("SKPUSH_CLOCK_URL", server.url(kClockQuery))
    {
    }
    HttpRecorder start(const std::string& page, Strings args)
    {
        writeBytes(dir.file(kClockPath + 1), page);
        if (!page.empty())
            args.insert(args.end(), {"--root", dir.path});
        return HttpRecorder(args);
    }
    TempDir dir;
    HttpRecorder server;
    ScopedEnv url;
};

// The clock's minutes are set from the page, the page is kept for the host, and the agenda
// goes on; a refusal of the system is logged right after "Clock set done...".
TEST(ClockSync, SetsTheMinutesFromTheWebClockPage)
{
    const std::string page = clockLine({"02:16:00"}) + "\r\n<p>second line</p>\r\n";
    for (const char* refusal : {"", "Operation not permitted (setting the clock needs the CAP_SYS_TIME privilege)"}) {
        SCOPED_TRACE(refusal);
        WebClock clock(page, {"--date", "Sat, 13 Jun 2026 11:40:00 GMT"});
        ClockRun r;
        r.h.host.clockRefusal = refusal;
        atLocal(r.h, 10, 14, 36); // the start timer fires a second later
        r.h.add("Agenda email", {"clock sync", "doreport"});
        r.h.run();

        EXPECT_EQ(clock.server.targets(), Strings{kClockQuery});
        EXPECT_EQ(settingsOf(r.h.host), Strings{"10:16:37 06/13/2026"});
        EXPECT_EQ(r.h.lines("clocksync.txt"), (Strings{clockLine({"02:16:00"}), "<p>second line</p>"}));
        const long done = r.h.indexOf("Clock set done...");
        ASSERT_GT(done, 0);
        EXPECT_EQ(r.h.view.log[done - 1], kFromPage);
        if (*refusal)
            EXPECT_EQ(r.h.view.log.at(done + 1), std::string("The clock could not be set to 10:16:37: ") + refusal);
        else
            EXPECT_EQ(r.h.view.log.at(done + 1), "Checking for what else to do...");
        EXPECT_EQ(r.h.ops.calls, Strings{"emailweatherreportsend"});
        EXPECT_FALSE(r.h.st().httpdownloading);
        EXPECT_TRUE(r.h.form->closed());
        EXPECT_EQ(std::count(r.h.view.log.begin(), r.h.view.log.end(), "Finshed email agenda"), 1);
        const std::string target = addressOf(kClockUrl);
        EXPECT_EQ(recorded(r.h), *refusal ? R"([["clock sync", "failed"], ["clock sync", ")" + target +
                                                R"(", "failed", "The clock could not be set to 10:16:37: )" + refusal + R"("]])"
                                          : R"([["clock sync", "done"], ["clock sync", ")" + target + R"(", "ok", null]])");
    }
}

// A successful reply without the page's time still has the server's clock in its Date header,
// when it came from the web clock's own host; an error reply or one past its size limit sets
// nothing, and neither does a Date after a redirect to another host. Each way the agenda goes
// on.
TEST(ClockSync, AReplyWithoutThePagesTimeFallsBackOnItsDateHeader)
{
    const char* const date = "Sat, 13 Jun 2026 10:16:05 GMT";
    HttpRecorder elsewhere({"--date", date});
    struct Case {
        const char* name;
        Strings server;
        Strings set;
        Strings lines; // in order, ending with "Clock set done..."
    } cases[] = {
        {"another page", {"--date", date}, {"10:16:37 06/13/2026"}, {fromDate("16"), "Clock set done..."}},
        {"another page, no Date header", {"--date", "none"}, {}, {kNoTime, "Clock set done..."}},
        {"the page is gone",
         {"--fail", kClockPath, "--date", date},
         {},
         {"500 Internal Server Error",
          "Clock sync: the web clock replied 500 Internal Server Error, not the page; the clock is left alone",
          "Clock set done..."}},
        {"a page without end",
         {"--endless", kClockPath, "--date", date},
         {},
         {"The reply is longer than 65536 bytes, more than a reply of its kind holds: stopped",
          "Clock sync: the web clock's reply broke off (The reply is longer than 65536 bytes, more than a reply of its "
          "kind holds: stopped); the clock is left alone",
          "Clock set done..."}},
        {"redirected to another host",
         {"--redirect", kClockPath, "http://localhost:" + std::to_string(elsewhere.port()) + "/page", "--date", date},
         {},
         {"Clock sync: the reply came from another host (localhost): its Date header is not taken", kNoTime,
          "Clock set done..."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebClock clock("", c.server);
        ClockRun r;
        atLocal(r.h, 10, 14, 36);
        r.h.add("Agenda email", {"clock sync", "doreport"});
        r.h.run();
        EXPECT_EQ(settingsOf(r.h.host), c.set);
        const long first = r.h.indexOf(c.lines.front());
        ASSERT_GE(first, 0) << joined(r.h.view.log);
        EXPECT_EQ(Strings(r.h.view.log.begin() + first, r.h.view.log.begin() + first + c.lines.size()), c.lines);
        EXPECT_EQ(r.h.ops.calls, Strings{"emailweatherreportsend"});
        EXPECT_TRUE(r.h.form->closed());
    }
}

// No answer within 15 seconds: the time-out is logged, the e-mail agenda takes no more items,
// the run ends, and the clock stays as it was.
TEST(ClockSync, NoAnswerWithinFifteenSecondsStopsTheEmailAgenda)
{
    WebClock clock("", {"--stall", kClockPath});
    ClockRun r;
    // The request blocks in real time; each pump moves the run's clock on half a second.
    r.cs().httpclocksync.events.pump = [&r] {
        r.h.clock.advance(500);
        return r.h.loop.pump();
    };
    r.h.add("Agenda email", {"clock sync", "doreport", "doglobe"});
    r.h.run();
    EXPECT_TRUE(r.h.logged("Clock sync time out"));
    EXPECT_TRUE(r.h.ops.calls.empty());
    EXPECT_TRUE(r.h.host.clockSettings.empty());
    EXPECT_FALSE(r.h.logged("Clock set done..."));
    EXPECT_FALSE(fileExists(r.h.dir.file("clocksync.txt")));
    EXPECT_TRUE(r.h.st().killingnow);
    EXPECT_EQ(std::count(r.h.view.log.begin(), r.h.view.log.end(), "Finshed email agenda"), 1);
    EXPECT_TRUE(r.h.logged("Doing abort procedure/program close..."));
    EXPECT_TRUE(r.h.form->closed());
    EXPECT_EQ(recorded(r.h), R"([["clock sync", "failed"], ["clock sync", ")" + addressOf(kClockUrl) +
                                 R"(", "failed", "Clock sync time out"]])");
}

// The clock is set once a run: a second item is logged as done and the agenda goes on. (The
// store keeps a keyword once in a list; the agenda itself may hold it twice.)
TEST(ClockSync, ASecondItemIsLoggedAsDoneAndTheAgendaGoesOn)
{
    WebClock clock(clockLine({"02:16:00"}));
    ClockRun r;
    atLocal(r.h, 10, 14, 36);
    r.h.form->FormCreate();
    r.h.st().ListBoxemailtodo = {"clock sync", "doreport", "clock sync", "doglobe"};
    r.h.loop.run();
    EXPECT_EQ(clock.server.targets().size(), 1u);
    EXPECT_EQ(r.h.host.clockSettings.size(), 1u);
    EXPECT_TRUE(r.h.logged("Clock sync already done in this run"));
    EXPECT_EQ(r.h.ops.calls, (Strings{"emailweatherreportsend", "emailweatherreportsendglobe"}));
    EXPECT_TRUE(r.h.form->closed());
    // Ended by the agenda, not by the overall time-out.
    EXPECT_FALSE(r.h.logged("Overall time out"));
}

// A web clock that cannot be reached at all: the client's error event logs it, and the error
// reaches the run's error handler, which ends the run.
TEST(ClockSync, AnUnreachableWebClockEndsTheRunThroughTheErrorHandler)
{
    ScopedEnv url("SKPUSH_CLOCK_URL", "http://127.0.0.1:" + std::to_string(closedPort()) + kClockQuery);
    ClockRun r;
    r.h.add("Agenda email", {"clock sync", "doreport"});
    r.h.run();
    const long error = r.h.indexOf("Clock set done...");
    EXPECT_LT(error, 0);
    ASSERT_TRUE(r.h.loggedStartingWith("ERROR: ")) << joined(r.h.view.log);
    const auto handled = std::find_if(r.h.view.log.begin(), r.h.view.log.end(),
                                      [](const std::string& l) { return l.rfind("ERROR: ", 0) == 0; });
    const std::string message = handled->substr(7, handled->find(" at time/date ") - 7);
    // The error event's line comes first, with the same text.
    EXPECT_TRUE(r.h.logged(message));
    EXPECT_LT(r.h.indexOf(message), handled - r.h.view.log.begin());
    EXPECT_NE(handled->find(" agenda item: clock sync"), std::string::npos) << *handled;
    EXPECT_TRUE(r.h.ops.calls.empty());
    EXPECT_TRUE(r.h.host.clockSettings.empty());
    EXPECT_TRUE(r.h.logged("Doing abort procedure/program close..."));
    EXPECT_FALSE(r.h.subs().clocksync->clocksynctimer.enabled());
}

// The program itself, started as a host starts it but without the privilege to set the
// clock: the system's refusal is logged right after "Clock set done...", and the run ends in
// order. (Run as root, the program is started with CAP_SYS_TIME taken away; the test does not
// run where that cannot be made sure.)
TEST(ClockSync, WithoutThePrivilegeTheProgramLogsTheRefusal)
{
    Strings wrapper;
    if (::geteuid() == 0)
        wrapper = {"/usr/bin/setpriv", "--bounding-set=-sys_time", "--"};
    {
        Strings probe = wrapper;
        probe.insert(probe.end(), {"/usr/bin/grep", "CapEff", "/proc/self/status"});
        const auto [code, out] = detail::runProgram(probe);
        const size_t tab = out.find_first_of("\t ");
        const unsigned long long caps = code == 0 && tab != std::string::npos ? std::stoull(out.substr(tab), nullptr, 16) : ~0ull;
        if (caps & (1ull << 25))
            GTEST_SKIP() << "a program started here could set the clock: " << out;
    }
    TempDir home;
    HttpRecorder server; // its replies carry the machine's time in their Date header
    {
        ScopedEnv storeDir("SKPUSH_STORE_DIR", home.path);
        auto store = SettingsStore::open(storePath(storeNameFor(home.path)));
        store->WriteString("Agenda email", "clock sync", "");
    }
    // The run's environment only, and an end to a run that would hang.
    Strings args{"/usr/bin/env", "-i"};
    for (const auto& v : programEnvironment(home.path, {"SKPUSH_CLOCK_URL=" + server.url(kClockQuery), "TZ=UTC"}))
        args.push_back(v);
    args.insert(args.end(), {"/usr/bin/timeout", "-s", "KILL", "30"});
    args.insert(args.end(), wrapper.begin(), wrapper.end());
    args.push_back(SKPUSH_BIN);
    const auto [code, output] = detail::runProgram(args);
    EXPECT_EQ(code, 0) << output;
    Strings log;
    std::istringstream text(output);
    for (std::string l; std::getline(text, l);)
        log.push_back(l);
    const auto done = std::find(log.begin(), log.end(), "Clock set done...");
    ASSERT_NE(done, log.end()) << joined(log);
    ASSERT_NE(done + 1, log.end());
    EXPECT_EQ((done + 1)->rfind("The clock could not be set to ", 0), 0u) << *(done + 1);
    EXPECT_NE((done + 1)->find(": Operation not permitted (setting the clock needs the CAP_SYS_TIME privilege)"),
              std::string::npos)
        << *(done + 1);
    EXPECT_EQ(log.back(), "Doing abort procedure/program close...");
    EXPECT_EQ(server.targets(), Strings{kClockQuery});
}

} // namespace
} // namespace skpush::test
