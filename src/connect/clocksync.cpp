#include "connect/clocksync.h"

#include "platform/addresses.h"
#include "platform/datetime.h"
#include "platform/files.h"

#include <cstdlib>
#include <ctime>
#include <curl/curl.h>
#include <strings.h>

namespace skpush {

namespace {

const char* const kClockFile = "clocksync.txt";
const char* const kTimeOut = "Clock sync time out";
// The kind of the clock sync's request in the run's record.
const char* const kRecordKind = "clock sync";
// The minutes stand three characters after the marker: two hour digits and a colon first.
const size_t kMinuteOffset = 3;
const int kWindowMinutes = 9;

std::tm localFields(WallTime t)
{
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm fields{};
    localtime_r(&s, &fields);
    return fields;
}

std::string twoDigits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

} // namespace

std::vector<std::string> pageminutes(const std::string& line)
{
    const std::string marker = kClockMarker;
    std::vector<std::string> out;
    for (size_t at = line.find(marker); at != std::string::npos; at = line.find(marker, at + 1)) {
        const size_t m = at + marker.size() + kMinuteOffset;
        out.push_back(m < line.size() ? line.substr(m, 2) : std::string());
    }
    return out;
}

std::optional<int> minuteof(const std::string& text)
{
    if (text.empty() || text.size() > 2)
        return std::nullopt;
    int m = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        m = m * 10 + (c - '0');
    }
    if (m > 59)
        return std::nullopt;
    return m;
}

bool withinwindow(int m, int localMin) { return std::abs(m - localMin) <= kWindowMinutes; }

std::optional<int> dateheaderminute(const std::string& value)
{
    if (value.empty())
        return std::nullopt;
    const std::time_t t = curl_getdate(value.c_str(), nullptr);
    if (t == -1)
        return std::nullopt;
    std::tm utc{};
    gmtime_r(&t, &utc);
    return utc.tm_min;
}

ClockSync::ClockSync(Run& r) : Subsystem(r), clocksynctimer(r.loop, 15000, [this] { clocksynctimerTimer(); })
{
    httpclocksync.FirewallPort = 80;
    httpclocksync.Timeout = 1000;
    httpclocksync.TransferredDataLimit = 65536;
    HttpEvents& e = httpclocksync.events;
    e.pump = [this] { return run.loop.pump(); };
    e.onError = [this](int c, const std::string& d) { httpclocksyncError(c, d); };
    // Each reply of a redirect chain has a status and a Date of its own; the last one counts.
    e.onStatus = [this](const std::string&, int code, const std::string& reason) {
        replystatus_ = std::to_string(code) + " " + reason;
        replydate_.clear();
    };
    e.onHeader = [this](const std::string& name, const std::string& value) {
        if (strcasecmp(name.c_str(), "Date") == 0)
            replydate_ = value;
    };
    // A web clock served over https: its certificate is verified, or pinned in the program folder.
    e.onSSLStatus = [this](const std::string& m) { run.Log(m); };
    httpclocksync.trust = Trust(run.st.location);
}

void ClockSync::stop() { httpclocksync.Interrupt(); }

void ClockSync::doclocksync()
{
    // The clock is set once a run: a second item has nothing to wait for.
    if (donesetclock) {
        run.Log("Clock sync already done in this run");
        return;
    }
    run.st.httpdownloading = true;
    clocksynctimer.setEnabled(true);
    clocksync();
}

void ClockSync::clocksync()
{
    replystatus_.clear();
    replydate_.clear();
    replyfailure_.clear();
    try {
        httpclocksync.Get(addressOf(kClockUrl));
    } catch (const HttpError& e) {
        // The time-out has reported already, or the run is closing.
        if (clocksyncerror || run.closed())
            return;
        // No reply at all goes to the run's error handler. A reply with an error status, or
        // one that broke off (past its size or time limit), is a reply all the same: it sets
        // no clock, and the agenda goes on.
        if (httpclocksync.StatusCode == 0) {
            clocksynctimer.setEnabled(false);
            run.st.httpdownloading = false;
            run.record.request(kRecordKind, httpclocksync.RequestURL, e.what());
            throw;
        }
        replyfailure_ = e.what();
    }
    if (run.closed())
        return;
    httpclocksyncDisconnected();
}

void ClockSync::httpclocksyncDisconnected()
{
    clocksynctimer.setEnabled(false);
    if (clocksyncerror || donesetclock)
        return;
    donesetclock = true;
    const std::vector<std::string> lines = splitTextLines(httpclocksync.TransferredData);
    // The host may read the page (an error page too); a reply that broke off is not kept.
    if (replyfailure_.empty() || httpclocksync.StatusCode >= 400) {
        try {
            replaceTextLines(run.st.location + kClockFile, lines);
        } catch (const FileError& e) {
            run.Log(e.what());
        }
    }
    std::vector<std::string> refusals;
    if (std::string unusable = unusablereply(); !unusable.empty()) {
        notime_ = std::move(unusable);
        run.Log(notime_);
    } else {
        // After a redirect to another host, the Date is that host's clock, not the web clock's.
        std::string date = replydate_;
        if (!date.empty() && urlHost(httpclocksync.ReplyURL) != urlHost(httpclocksync.RequestURL)) {
            run.Log("Clock sync: the reply came from another host (" + urlHost(httpclocksync.ReplyURL) +
                    "): its Date header is not taken");
            date.clear();
        }
        refusals = setclockfrom(lines.empty() ? std::string() : lines.front(), date);
    }
    run.Log("Clock set done...");
    for (const std::string& r : refusals)
        run.Log(r);
    run.record.request(kRecordKind, httpclocksync.RequestURL, refusals.empty() ? notime_ : refusals.front());
    handback();
}

std::string ClockSync::unusablereply() const
{
    const int code = httpclocksync.StatusCode;
    if (code < 200 || code > 299)
        return "Clock sync: the web clock replied " + (replystatus_.empty() ? std::to_string(code) : replystatus_) +
               ", not the page; the clock is left alone";
    if (!replyfailure_.empty())
        return "Clock sync: the web clock's reply broke off (" + replyfailure_ + "); the clock is left alone";
    return {};
}

void ClockSync::httpclocksyncError(int, const std::string& Description) { run.Log(Description); }

void ClockSync::clocksynctimerTimer()
{
    clocksynctimer.setEnabled(false);
    clocksyncerror = true;
    run.Log(kTimeOut);
    run.record.request(kRecordKind, httpclocksync.RequestURL, kTimeOut);
    run.st.killingnow = true;
    httpclocksync.Interrupt();
    handback();
}

// The agenda goes on from the loop, once the item's call has returned.
void ClockSync::handback()
{
    run.loop.post([this] {
        run.st.httpdownloading = false;
        run.whatnextmail();
    });
}

std::vector<std::string> ClockSync::setclockfrom(const std::string& firstline, const std::string& date)
{
    std::vector<std::string> refusals;
    notime_.clear();
    // Every time is weighed against the clock as it was before the sync, and the first one
    // within the window sets it: later ones cannot walk the clock on.
    const WallTime before = run.now();
    const int localMin = localFields(before).tm_min;
    auto trySet = [&](int m) {
        if (clocktried_ || !withinwindow(m, localMin))
            return;
        clocktried_ = true;
        if (std::string refusal = setminutes(before, m); !refusal.empty())
            refusals.push_back(std::move(refusal));
    };
    bool onPage = false;
    for (const std::string& text : pageminutes(firstline)) {
        const std::optional<int> m = minuteof(text);
        if (!m)
            continue;
        if (!onPage)
            run.Log("Clock sync: the time comes from the web clock page");
        onPage = true;
        trySet(*m);
    }
    if (onPage)
        return refusals;
    if (const std::optional<int> m = dateheaderminute(date)) {
        run.Log("Clock sync: the web clock page shows no time; the minutes come from the server's Date header (minute " +
                twoDigits(*m) + " UTC)");
        trySet(*m);
        return refusals;
    }
    notime_ = "Clock sync: no time found, neither on the web clock page nor in a Date header; the clock is left alone";
    run.Log(notime_);
    return refusals;
}

std::string ClockSync::setminutes(WallTime local, int m)
{
    std::tm fields = localFields(local);
    fields.tm_min = m;
    const WallTime target = std::chrono::system_clock::from_time_t(std::mktime(&fields));
    const std::string refusal = run.host.setClock(target);
    if (!refusal.empty())
        return "The clock could not be set to " + longTimeText(target) + ": " + refusal;
    return {};
}

} // namespace skpush
