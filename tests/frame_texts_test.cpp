// Texts and numbers the run writes: dates and times, the summary figures, folders, integer
// conversion, and the key events of the keyboard helper.
#include "frame/hostinterplay.h"
#include "platform/convert.h"
#include "platform/datetime.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace skpush;
using namespace skpush::test;

namespace {

WallTime utc(int y, int mo, int d, int h, int mi, int s)
{
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

} // namespace

TEST(Texts, MessageDateInSeveralZones)
{
    struct Case {
        const char* tz;
        WallTime at;
        const char* expected;
    } cases[] = {
        {"UTC0", utc(2021, 7, 15, 12, 3, 5), " Thu, 15 Jul 2021 12:03:05 +0000"},
        {"CEST-2", utc(2021, 7, 15, 12, 3, 5), " Thu, 15 Jul 2021 14:03:05 +0200"},
        // 20:00 local on 14 March is 01:00 UTC on 15 March.
        {"EST5", utc(2021, 3, 15, 1, 0, 0), " Sun, 14 Mar 2021 20:00:00 -0500"},
        // Half-hour zones keep their minutes; the turn of a month does not confuse the sign.
        {"IST-5:30", utc(2021, 1, 31, 20, 0, 0), " Mon, 01 Feb 2021 01:30:00 +0530"},
        {"NST3:30", utc(2021, 2, 1, 2, 0, 0), " Sun, 31 Jan 2021 22:30:00 -0330"},
        {"America/New_York", utc(2021, 7, 1, 16, 0, 0), " Thu, 01 Jul 2021 12:00:00 -0400"},
    };
    for (const Case& c : cases) {
        ScopedTZ tz(c.tz);
        EXPECT_EQ(messageDateText(c.at), c.expected) << c.tz;
    }
}

TEST(Texts, LogStampsAndHeartbeat)
{
    ScopedTZ tz("UTC0");
    const WallTime t = utc(2026, 3, 4, 5, 6, 7);
    EXPECT_EQ(timeDateText(t), "05:06:07 03/04/2026");
    EXPECT_EQ(heartbeatText(t), "03/04/2026 05:06:07");
    EXPECT_EQ(heartbeatText(utc(2026, 3, 4, 0, 0, 0)), "03/04/2026");
    EXPECT_EQ(heartbeatText(utc(2026, 3, 4, 0, 0, 1)), "03/04/2026 00:00:01");
}

TEST(Texts, GetthedateSetsTheMessageDateOfTheRun)
{
    ScopedTZ tz("CEST-2");
    FormHarness h(FormHarness::Real);
    Mail& mail = *h.subs().mail;
    mail.getthedate();
    EXPECT_EQ(mail.tempstrdate, " Fri, 12 Jun 2026 16:35:05 +0200");
    h.clock.advance(3 * 3600 * 1000);
    mail.getthedate();
    EXPECT_EQ(mail.tempstrdate, " Fri, 12 Jun 2026 19:35:05 +0200");
}

TEST(Texts, SummaryNumberFormats)
{
    struct Case {
        int64_t num, den;
        const char* fixed;
    } cases[] = {{90, 60, "1.50"},         {30, 60, "0.50"},        {720, 60, "12.00"},      {1, 60, "0.02"},
                 {0, 60, "0.00"},          {1123456, 1000000, "1.12"}, {5125000, 1000000, "5.13"},
                 {-250000, 1000000, "-0.25"}, {9223372036854775807LL, 1000000, "9223372036854.78"}};
    for (const Case& c : cases)
        EXPECT_EQ(fixed2(c.num, c.den), c.fixed) << c.num << "/" << c.den;

    EXPECT_EQ(roundedPadded(4400, 1000, 2), " 4");
    EXPECT_EQ(roundedPadded(0, 1000, 2), " 0");
    EXPECT_EQ(roundedPadded(123456, 1000, 2), "123");
    EXPECT_EQ(roundedPadded(5500, 1000, 2), " 6");
    // Past 2 GiB in one run: the total is 64-bit and does not wrap.
    EXPECT_EQ(roundedPadded(5000000000LL, 1000, 2), "5000000");
}

TEST(Texts, SummaryBlockOfTheExampleRun)
{
    const StringList lines = summaryLines({"index.htm", "graph.gif"}, "10:00:00 01/02/2026", 90, 123456);
    EXPECT_EQ(lines, (StringList{"*******list of files uploaded********", "index.htm", "graph.gif",
                                 "SKPUSH.EXE finished at 10:00:00 01/02/2026", "Time taken = 1.50 minutes",
                                 "Total bytes uploaded = 123 K"}));
    EXPECT_EQ(counterLines(1123456, 5123456),
              (StringList{"Total bytes uploaded for the day = 1.12 Mb",
                          "Total bytes uploaded for the month = 5.12 Mb"}));
}

TEST(Texts, StrToInt)
{
    EXPECT_EQ(StrToInt("42"), 42);
    EXPECT_EQ(StrToInt("  -7"), -7);
    EXPECT_EQ(StrToInt("+2147483647"), 2147483647);
    EXPECT_EQ(StrToInt("-2147483648"), -2147483647 - 1);
    for (const char* bad : {"abc", "", "12x", "1 ", "2147483648", "-2147483649", "99999999999999999999", "-", "0x10"}) {
        try {
            StrToInt(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const ConvertError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("'") + bad + "' is not a valid integer value");
        }
    }
    EXPECT_EQ(toInt16(70000), 4464);
    EXPECT_EQ(toInt16(32768), -32768);
}

TEST(Texts, Folders)
{
    struct Case {
        const char* stored;
        const char* web;
        const char* log;
    } cases[] = {
        {"", "/opt/sk/webfiles/", "/opt/sk/logfiles/"},
        {"/data/web", "/data/web/", "/data/web/"},
        {"/data/web/", "/data/web/", "/data/web//"},
        {"/data//web", "/data/web/", "/data//web/"},
        // One pass: a run of three separators comes out as two.
        {"/data///web", "/data//web/", "/data///web/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(webFilesFolder(c.stored, "/opt/sk/"), c.web) << c.stored;
        EXPECT_EQ(logFilesFolder(c.stored, "/opt/sk/"), c.log) << c.stored;
    }
}

TEST(Texts, KeyEvents)
{
    FakeWindows ws;
    using K = KeyEvent;
    const uint8_t shift = 0x10;
    EXPECT_EQ(keyEventsFor(ws, u"A"), (std::vector<K>{{shift, false}, {'A', false}, {'A', true}, {shift, true}}));
    EXPECT_EQ(keyEventsFor(ws, u"a"), (std::vector<K>{{'A', false}, {'A', true}}));
    EXPECT_EQ(keyEventsFor(ws, u"!"), (std::vector<K>{{shift, false}, {'1', false}, {'1', true}, {shift, true}}));
    // Down arrow and Enter: the answer to the reconnect prompt.
    EXPECT_EQ(keyEventsFor(ws, u"\u00F3\r"), (std::vector<K>{{0x28, false}, {0x28, true}, {13, false}, {13, true}}));
    EXPECT_EQ(keyEventsFor(ws, u"\u00E4\u00EF"), (std::vector<K>{{0x70, false}, {0x70, true}, {0x7B, false}, {0x7B, true}}));
    // A held modifier is not pressed again; Ctrl down, c, Ctrl up.
    EXPECT_EQ(keyEventsFor(ws, u"\u00FA:\u00FB"), (std::vector<K>{{shift, false}, {0xBA, false}, {0xBA, true}, {shift, true}}));
    EXPECT_EQ(keyEventsFor(ws, u"\u00FCc\u00FD"), (std::vector<K>{{0x11, false}, {'C', false}, {'C', true}, {0x11, true}}));
    // Nothing for characters the layout has no key for, or above 255.
    EXPECT_TRUE(keyEventsFor(ws, u"\u00B5\u20AC").empty());
}
