// The clock sync: the minutes of the computer's clock set from a web clock page, with a
// time-out of 15 seconds of its own.
//
// The page shows the time of a fixed zone, so only its minutes count, and only when they lie
// within nine minutes of the local clock's as it was before the sync; the hour, the seconds
// and the date stay, and the clock is set once at most. A successful reply without the
// page's time (a server that shows another page) still carries the server's clock in its
// Date header (UTC), whose minutes serve under the same rule when the reply came from the web
// clock's own host. A reply of an error status, or one that broke off, sets nothing.
#pragma once

#include "frame/subsystem.h"
#include "platform/eventloop.h"
#include "platform/httpclient.h"

#include <optional>
#include <string>
#include <vector>

namespace skpush {

// The text on the web clock page that stands right before the time it shows ("HH:MM").
inline constexpr const char* kClockMarker = R"(align="center"><font size="7" color="white"><b>)";

// The minute text after each marker in a line of the page, in order: the two characters that
// start three after the marker's end (fewer at the end of the line).
std::vector<std::string> pageminutes(const std::string& line);
// The minute a minute text gives: one or two digits, 0 to 59; none otherwise.
std::optional<int> minuteof(const std::string& text);
// Whether minute m may set a clock that shows localMin: they differ by 9 minutes at most.
bool withinwindow(int m, int localMin);
// The minute (UTC) of an HTTP Date header; none when it is no date.
std::optional<int> dateheaderminute(const std::string& value);

class ClockSync : public Subsystem {
public:
    explicit ClockSync(Run& run);

    // "clock sync": the agenda waits until the page has come or the time-out has passed. A
    // second item in the run is logged as done and the agenda goes on.
    void doclocksync();
    // Fetches the web clock page.
    virtual void clocksync();
    // The reply is complete: the page is kept in "clocksync.txt" and evaluated, and the
    // e-mail agenda goes on.
    void httpclocksyncDisconnected();
    void httpclocksyncError(int ErrorCode, const std::string& Description);
    // No answer in time: the run stops taking e-mail items.
    virtual void clocksynctimerTimer();

    // Where the time comes from: the page's first line, else the reply's Date header. Sets
    // the clock to the first time found within the window of the clock as it stands now
    // (once in a run at most), and returns the refusal of the system as a log line.
    std::vector<std::string> setclockfrom(const std::string& firstline, const std::string& date);

    void stop() override;

    HttpClient httpclocksync;
    Timer clocksynctimer;

    // The time-out has fired in this run / the page has been evaluated in this run.
    bool clocksyncerror = false;
    bool donesetclock = false;

private:
    // Sets the local clock to the local time now with its minutes replaced; returns the
    // system's refusal as a log line, or "".
    std::string setminutes(WallTime local, int m);
    void handback();
    // Why the reply gives no time at all ("" when it may): an error status, or a reply that
    // broke off.
    std::string unusablereply() const;

    // The status and the Date header of the last reply, and why it failed.
    std::string replystatus_;
    std::string replydate_;
    std::string replyfailure_;
    // The clock has been set (or the system refused it) in this run.
    bool clocktried_ = false;
    // Why the page set no clock, when it showed no time at all.
    std::string notime_;
};

} // namespace skpush
