/*
 * Runs a run's two agendas, each a queue of keyword strings. whatnextmail works the e-mail queue
 * and whatnextftp works the FTP queue: each pops the front keyword, finds its row in a static
 * table, runs the bound subsystem call, and opens and closes an item for it in the run record. The
 * e-mail step pauses while an APRS send or any of the three HTTP downloads is under way. The item
 * stays open in itemunderway_ until a later call closes it. When the e-mail queue drains with FTP
 * items left, the step enables the one-second log-on timer. Either agenda's end runs the deferred
 * downloads and calls abortprogram at most once, guarded by alreadyloggedoff.
 */
#include "frame/agenda.h"

#include "connect/clocksync.h"
#include "download/downloads.h"
#include "frame/subsystem.h"
#include "mail/mail.h"
#include "networks/aprs.h"
#include "networks/networks.h"
#include "upload/mainserver.h"
#include "upload/otherservers.h"

#include <functional>
#include <vector>

namespace skpush {

namespace {

using Action = void (*)(Run&);

// A row of the e-mail agenda: the keyword, what the agenda display shows for it, whether the
// first display line also goes to the session log, what the item does once removed, and
// whether that is only to mark a download for the end of the agenda. The warning item shows
// its display line itself, after it may have appended an item.
struct MailRow {
    // Matched by whole-string, case-sensitive equality against the popped entry. The keywords in
    // the table are all distinct, so row order never changes which row a keyword finds.
    const char* keyword;
    // Each line goes to Log2 in order. When logged is set, the first line is also sent to Log
    // through front(), so a logged row needs at least one line.
    std::vector<const char*> display;
    bool logged;
    Action action;
    // Only changes the outcome recorded for the item, Deferred instead of Done. The action just
    // sets a RunState flag that deferreddownloads reads later.
    bool deferred = false;
};

// The e-mail agenda, in the order its keywords are tried.
const std::vector<MailRow>& mailTable()
{
    // A function-local static, built once on the first call and shared by every later call.
    static const std::vector<MailRow> table = {
        {"donetwork", {"NetWork/Custom HTTP GET Upload"}, true, [](Run& r) { r.subs.networks->donetwork(); }},
        {"clock sync", {"Clock sync"}, false, [](Run& r) { r.subs.clocksync->doclocksync(); }},
        {"domesodownload", {"Meso download"}, false, [](Run& r) { r.subs.downloads->domesodownload(1); }},
        {"domesodownload2", {"Meso download 2"}, false, [](Run& r) { r.subs.downloads->domesodownload(2); }},
        {"domesodownload3", {"Meso download 3"}, false, [](Run& r) { r.subs.downloads->domesodownload(3); }},
        {"do aprs data send", {"Aprs data sending now....."}, true, [](Run& r) { r.subs.aprs->doaprsdatasend(); }},
        {"dodownloadupload", {"download/upload, download"}, false,
         [](Run& r) { r.subs.downloads->dodownloadupload(1); }},
        {"dodownloadupload2", {"download/upload, download #2"}, false,
         [](Run& r) { r.subs.downloads->dodownloadupload(2); }},
        {"dodownloadupload3", {"download/upload, download #3"}, false,
         [](Run& r) { r.subs.downloads->dodownloadupload(3); }},
        {"doftpdown", {"Will do FTP download"}, false, [](Run& r) { r.st.doftpdownload1 = true; }, true},
        {"AWS09download", {"Will do AWS09download download"}, false, [](Run& r) { r.st.doAWS09download = true; }, true},
        {"doftpdown2", {"FTP download #2", "Will do FTP #2 download"}, false, [](Run& r) { r.st.doftpdownload2 = true; }, true},
        {"doftpdown3", {"FTP download #3", "Will do FTP #3 download"}, false, [](Run& r) { r.st.doftpdownload3 = true; }, true},
        {"doweatherbug", {"weatherbug data send"}, false, [](Run& r) { r.subs.networks->doweatherbug(); }},
        {"dowunderground", {"wunderground data send"}, false, [](Run& r) { r.subs.networks->dowunderground(); }},
        {"dowundergroundweddal", {"wedaal data send"}, false,
         [](Run& r) { r.subs.networks->dowundergroundweddal(); }},
        {"dowundergroundawekas", {"awekas data send"}, false,
         [](Run& r) { r.subs.networks->dowundergroundawekas(); }},
        {"dohamweather", {"Hamweather data send"}, false, [](Run& r) { r.subs.networks->dohamweather(); }},
        {"dowarning", {}, false, [](Run& r) { r.subs.mail->dowarning(); }},
        {"email warning subject as well", {"weather warning email subject line as well"}, false,
         [](Run& r) { r.subs.mail->emailweatherwarningsendsubjectaswell(); }},
        {"doglobe", {"globe report"}, false, [](Run& r) { r.subs.mail->emailweatherreportsendglobe(); }},
        {"doreport", {"weather report"}, false, [](Run& r) { r.subs.mail->doreport(); }},
        {"doreportweek", {"weather report week"}, false, [](Run& r) { r.subs.mail->doreportweek(); }},
        {"doreport2", {"weather report #2"}, false, [](Run& r) { r.subs.mail->emailweatherreportsend2(); }},
        {"doftpdownmetarstation", {"HTTP download metar station"}, false,
         [](Run& r) { r.subs.downloads->doftpdownmetarstation(); }},
        {"doreportsubject", {"weather report subject"}, false, [](Run& r) { r.subs.mail->doreportsubject(); }},
        {"doemailmetar", {"Email Metar"}, false, [](Run& r) { r.subs.mail->emailmetar(); }},
        {"doemailsynop", {"Email synop"}, false, [](Run& r) { r.subs.mail->emailsynop(); }},
        {"do formated email send", {"Formated data send"}, false,
         [](Run& r) { r.subs.mail->doformatedemailsend(); }},
        {"do formated email send2", {"Formated data send2"}, false,
         [](Run& r) { r.subs.mail->emailformateddata2(); }},
        {"doanythingweather", {"Anything weather data send"}, false,
         [](Run& r) { r.subs.otherservers->anythingweather(); }},
        {"do2ndserverupload", {"2nd server grouped upload"}, false,
         [](Run& r) { r.subs.otherservers->do2ndserverupload(1); }},
        {"do2ndserverupload2", {"2nd server grouped upload #2"}, false,
         [](Run& r) { r.subs.otherservers->do2ndserverupload(2); }},
        {"do formated mime http get", {"Formated upload Mime http get "}, false,
         [](Run& r) { r.subs.networks->doformatedmimehttpget(); }},
    };
    return table;
}

// A row of the FTP agenda: whether the item leaves the agenda before or after its display
// line, a log line before the removal, the display line, a log line after it, and the item's
// work.
struct FtpRow {
    const char* keyword;
    // Only decides whether the display line is logged before or after pop_front. The action always
    // runs after both.
    enum Removal { RemovedFirst, DisplayThenRemoved } removal;
    const char* log;
    const char* display;
    Action action;
    // Left null except for dobackupupload and doextreme, whose only line is logged after the pop
    // and just before the action.
    const char* logAfter = nullptr;
};

const std::vector<FtpRow>& ftpTable()
{
    using R = FtpRow;
    // A row with no display line and an empty action, such as douploadbat, is still popped and
    // recorded as taken and ended.
    static const std::vector<FtpRow> table = {
        {"dootherftpsevers", R::RemovedFirst, nullptr, nullptr,
         [](Run& r) { r.subs.otherservers->uploadtootherservers(); }},
        {"douploadbat", R::RemovedFirst, nullptr, nullptr, [](Run&) {}},
        {"createwapdirectory", R::RemovedFirst, nullptr, "Creating WAP directory for first time",
         [](Run& r) { r.subs.mainserver->createwapdirectory(); }},
        {"remotecontrol", R::RemovedFirst, nullptr, "Will check for remote control file",
         [](Run& r) { r.subs.mainserver->remotecontrol(); }},
        {"dodownloadupload", R::RemovedFirst, nullptr, "download/upload, upload",
         [](Run& r) { r.subs.mainserver->dodownloadupload(1); }},
        {"dodownloadupload2", R::RemovedFirst, nullptr, "download/upload, upload #2",
         [](Run& r) { r.subs.mainserver->dodownloadupload(2); }},
        {"dodownloadupload3", R::RemovedFirst, nullptr, "download/upload, upload #3",
         [](Run& r) { r.subs.mainserver->dodownloadupload(3); }},
        {"dogrouped", R::DisplayThenRemoved, nullptr, "grouped upload", [](Run& r) { r.subs.mainserver->dogrouped(1); }},
        {"dogrouped2", R::DisplayThenRemoved, nullptr, "grouped upload #2",
         [](Run& r) { r.subs.mainserver->dogrouped(2); }},
        {"dogrouped3", R::DisplayThenRemoved, nullptr, "grouped upload #3",
         [](Run& r) { r.subs.mainserver->dogrouped(3); }},
        {"dobackupupload", R::RemovedFirst, nullptr, nullptr, [](Run& r) { r.subs.mainserver->dobackupupload(); },
         "Doing databackup to different directory"},
        {"doextreme", R::RemovedFirst, nullptr, nullptr, [](Run& r) { r.subs.mainserver->doextreme(); },
         "Doing daily averages/extreme upload"},
        {"doupload", R::RemovedFirst, "Doing ftp upload", "FTP upload of files",
         [](Run& r) { r.subs.mainserver->doupload(); }},
        {"domanual", R::DisplayThenRemoved, nullptr, "manual upload", [](Run& r) { r.subs.mainserver->domanual(); }},
        {"dowapupload", R::RemovedFirst, nullptr, "Uploading WAP file", [](Run& r) { r.subs.mainserver->dowapupload(); }},
    };
    return table;
}

// Linear scan that compares the std::string with each row's C string. It returns a pointer into
// the static table, which lives as long as the program, or null when no keyword matches. For
// example, "DoUpload" matches nothing, so it is skipped as unknown.
template <typename Row>
const Row* findRow(const std::vector<Row>& table, const std::string& keyword)
{
    for (const Row& r : table)
        if (keyword == r.keyword)
            return &r;
    return nullptr;
}

// The keyword is appended to this prefix in the log line for a skipped item.
const char* const kUnknownItem = "Unknown agenda item skipped: ";

} // namespace

// The timer's callback captures this, so each firing calls TimerloginTimer on this Agenda.
Agenda::Agenda(Run& r) : Timerlogin(r.loop, 1000, [this] { TimerloginTimer(); }), run(r) {}

// Also true after the e-mail agenda ends with FTP items left, because that path sets
// doingaprssendingnow. From then on, later calls of whatnextmail return before the end-of-agenda
// code.
bool Agenda::suspended() const
{
    const RunState& st = run.st;
    return st.doingaprssendingnow || st.httpdownloading || st.httpdownloading2 || st.httpdownloading3;
}

// Can be entered again while an action is running: an action that goes on with the agenda calls
// back in. It also runs again when a suspending job hands back, so every guard below has to hold
// under nesting.
void Agenda::whatnextmail()
{
    RunState& st = run.st;
    // Set on every call, including a nested one or a call while suspended.
    st.alreadystarted = true;
    // The item under way has handed back (a job that suspended the agenda, or one that goes on
    // with the agenda itself when it is done): it is over.
    if (itemunderway_ && !suspended()) {
        // Closed without an outcome argument, so it gets the record's default outcome rather than
        // Done or Deferred.
        run.record.itemended(*itemunderway_);
        itemunderway_.reset();
    }
    // Rechecked before every item, so an action that suspends the agenda, kills the run or closes
    // it stops the loop at once. doneemailagenda stops any nested call once the end has been
    // reached.
    while (!st.ListBoxemailtodo.empty() && !doneemailagenda && !suspended() && !st.killingnow && !run.closed()) {
        // Cleared before each item's action runs.
        st.doingaprssendingnow2 = false;
        run.Log("Checking for what else to do...");
        run.Log("there are " + std::to_string(st.ListBoxemailtodo.size()) + " more things to do ");
        // The keyword stays in the shared run state while its action runs.
        st.nexttodostr = st.ListBoxemailtodo.front();
        run.Log2(st.nexttodostr);
        run.Log(st.nexttodostr);
        // Popped before the action runs, so a nested whatnextmail takes the next keyword and never
        // this one again.
        st.ListBoxemailtodo.pop_front();
        // The record entry is opened before the lookup, so an unknown keyword also appears in the
        // record, ended as Skipped.
        const size_t item = run.record.itemtaken(RunRecord::Agenda::Email, st.nexttodostr);
        const MailRow* row = findRow(mailTable(), st.nexttodostr);
        if (!row) {
            run.Log(kUnknownItem + st.nexttodostr);
            run.record.itemended(item, RunRecord::Outcome::Skipped);
            continue;
        }
        for (const char* line : row->display)
            run.Log2(line);
        if (row->logged)
            run.Log(row->display.front());
        // Set before the action so that a nested call, or a later call after a hand-back, can find
        // and close this item at the top of whatnextmail.
        itemunderway_ = item;
        row->action(run);
        // A job that finishes later (APRS, the clock sync, the HTTP downloads) ends its item
        // when it hands back; so has one that went on with the agenda before it returned.
        if (itemunderway_ == item && !suspended()) {
            itemunderway_.reset();
            run.record.itemended(item, row->deferred ? RunRecord::Outcome::Deferred : RunRecord::Outcome::Done);
        }
    }
    // The end of the agenda waits for the call that comes after the hand-back.
    if (suspended())
        return;
    run.Log("Finshed email agenda");
    // With no FTP work left, the run ends here. Otherwise the end is handed to the log-on and the
    // FTP agenda.
    if (st.ListBoxftptodo.empty()) {
        run.Log("Finished email agenda, no ftp items to do...");
        // A closing run skips the deferred downloads but still goes on to abortprogram.
        if (!run.closed())
            deferreddownloads();
        // Shared with whatnextftp, so only one of the two agenda ends calls abortprogram.
        if (!alreadyloggedoff) {
            alreadyloggedoff = true;
            // Skipped when an abort is already under way.
            if (!st.doingabortnow2)
                run.abortprogram();
        }
    } else {
        run.Log("Finshed email agenda, and more Internet agenda items to do....");
        // Makes suspended() true, so later calls take no items and never reach this end again.
        st.doingaprssendingnow = true;
        doneemailagenda = true;
        // However often this branch is reached, the timer is enabled once.
        if (!alreadydonelogin) {
            alreadydonelogin = true;
            Timerlogin.setEnabled(true);
        }
    }
}

void Agenda::TimerloginTimer()
{
    // Disabled before log-on, so each enabling gives exactly one logon call.
    Timerlogin.setEnabled(false);
    run.subs.mainserver->logon();
}

// Has no suspended() check: every item's action runs to completion before the next item is taken.
void Agenda::whatnextftp()
{
    RunState& st = run.st;
    run.Log("Checking for next FTP agenda....");
    while (!st.ListBoxftptodo.empty() && !st.killingnow && !run.closed()) {
        st.doingaprssendingnow2 = false;
        run.Log("there are " + std::to_string(st.ListBoxftptodo.size()) + " more things to do");
        st.nexttodostr = st.ListBoxftptodo.front();
        // Looked up before the record entry is opened; an unknown keyword is still recorded, then
        // ended as Skipped.
        const FtpRow* row = findRow(ftpTable(), st.nexttodostr);
        const size_t item = run.record.itemtaken(RunRecord::Agenda::Ftp, st.nexttodostr);
        if (!row) {
            // An unknown keyword must be popped here too, or the loop would keep finding it at the
            // front.
            st.ListBoxftptodo.pop_front();
            run.Log(kUnknownItem + st.nexttodostr);
            run.record.itemended(item, RunRecord::Outcome::Skipped);
            continue;
        }
        if (row->log)
            run.Log(row->log);
        // Trace: for dogrouped the display line is logged and then the keyword is popped. For
        // doupload, "Doing ftp upload" is logged, the keyword is popped, then the display line is
        // logged. For dobackupupload the keyword is popped, then only logAfter is logged.
        if (row->removal == FtpRow::DisplayThenRemoved && row->display)
            run.Log2(row->display);
        st.ListBoxftptodo.pop_front();
        if (row->removal == FtpRow::RemovedFirst && row->display)
            run.Log2(row->display);
        if (row->logAfter)
            run.Log(row->logAfter);
        row->action(run);
        // Ended with the default outcome once the action has returned.
        run.record.itemended(item);
    }
    // With or without FTPS the end of the FTP agenda is the same: log off, then the
    // deferred downloads and the end of run.
    run.Log("All Agenda complete, doing FTP log off....");
    // The completion line is logged on every call, but only the first end of either agenda logs
    // off.
    if (alreadyloggedoff)
        return;
    run.Log("FTP logoff");
    alreadyloggedoff = true;
    // A run that is closing (Kill, Abort, the time-out) starts no more transfers.
    if (!run.closed()) {
        run.subs.mainserver->logoffmainserver();
        deferreddownloads();
    }
    if (!st.doingabortnow2)
        run.abortprogram();
}

// Runs the AWS09 download first, then FTP download sets 1 to 3 in order. Each flag is cleared
// before its download starts, so a second call, or a call made during a download, does not run the
// same download again.
void Agenda::deferreddownloads()
{
    RunState& st = run.st;
    // Each download is an item of its own in the run's record, under the keyword that marked it.
    const auto recorded = [this](const char* keyword, const std::function<void()>& download) {
        // Recorded under the Deferred agenda with the keyword that marked it, and ended when the
        // download call returns.
        const size_t item = run.record.itemtaken(RunRecord::Agenda::Deferred, keyword);
        download();
        run.record.itemended(item);
    };
    if (st.doAWS09download) {
        st.doAWS09download = false;
        recorded("AWS09download", [this] { run.subs.otherservers->AWS09download(); });
    }
    // Indexed by set - 1. For example, set 2 reads doftpdownload2, is recorded as "doftpdown2" and
    // calls ftpdownload(2).
    bool RunState::* const pending[] = {&RunState::doftpdownload1, &RunState::doftpdownload2,
                                        &RunState::doftpdownload3};
    const char* const keywords[] = {"doftpdown", "doftpdown2", "doftpdown3"};
    for (int set = 1; set <= 3; ++set) {
        if (!(st.*pending[set - 1]))
            continue;
        st.*pending[set - 1] = false;
        recorded(keywords[set - 1], [this, set] { run.subs.downloads->ftpdownload(set); });
    }
}

} // namespace skpush
