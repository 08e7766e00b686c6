/*
 * Formats a wall-clock instant as local-time text in several fixed layouts. Each public function
 * first breaks the instant into local calendar parts with localtime_r, so the TZ setting decides
 * every field. The e-mail and ISO forms add the zone offset taken from those same parts, so the
 * offset always matches the date shown.
 */
#include "platform/datetime.h"

#include <cstdio>
#include <ctime>

namespace skpush {

namespace {

std::tm localParts(WallTime t)
{
    // Only whole seconds reach the text; anything finer in the instant is dropped here.
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The zone is the true offset of local time from UTC, minutes included, so zones such as
// +0530 and dates at the turn of a month come out right.
struct ZoneOffset {
    char sign;
    long hours, minutes;
};

ZoneOffset zoneOffset(const std::tm& tm)
{
    // tm_gmtoff is seconds east of UTC, so dividing by 60 gives minutes: +19800 s gives 330
    // minutes, which is 5 h 30 min, shown as +0530; -12600 s gives -210, then sign '-', 3 h 30
    // min.
    const long offset = tm.tm_gmtoff / 60;
    const long absOffset = offset < 0 ? -offset : offset;
    return {offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60};
}

} // namespace

std::string longTimeText(WallTime t)
{
    const std::tm tm = localParts(t);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string shortDateText(WallTime t)
{
    const std::tm tm = localParts(t);
    char buf[48];
    // tm_mon counts from 0 and tm_year from 1900, so 15 July 2021 arrives as tm_mon 6 and tm_year
    // 121 and prints "07/15/2021".
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
    return buf;
}

std::string timeDateText(WallTime t) { return longTimeText(t) + " " + shortDateText(t); }

std::string messageDateText(WallTime t)
{
    const std::tm tm = localParts(t);
    const ZoneOffset z = zoneOffset(tm);
    char buf[64];
    // kDays is indexed by tm_wday (0 is Sunday) and kMonths by tm_mon (0 to 11); both ranges are
    // guaranteed by localtime_r.
    std::snprintf(buf, sizeof buf, " %s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, z.sign, z.hours,
                  z.minutes);
    return buf;
}

std::string isoTimeText(WallTime t)
{
    const std::tm tm = localParts(t);
    const ZoneOffset z = zoneOffset(tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, z.sign, z.hours, z.minutes);
    return buf;
}

std::string heartbeatText(WallTime t)
{
    const std::tm tm = localParts(t);
    // Only exactly 00:00:00 local time drops the time: "07/15/2021" at midnight, but "07/15/2021
    // 00:00:01" one second later.
    if (tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0)
        return shortDateText(t);
    return shortDateText(t) + " " + longTimeText(t);
}

} // namespace skpush
