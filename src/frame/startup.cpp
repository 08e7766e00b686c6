// The start-up steps that read and write the settings store, in the order a run takes them.
#include "connect/connection.h"
#include "download/downloads.h"
#include "frame/keys.h"
#include "frame/uploadform.h"
#include "mail/mail.h"
#include "platform/convert.h"
#include "platform/files.h"
#include "transfer/pieces.h"
#include "upload/mainserver.h"
#include "upload/otherservers.h"

namespace skpush {

namespace {

// Snapshot sections erased before the copies, in this order.
const char* const kSnapshotsErased[] = {
    "FTP down remote files new",        "FTP down remote files2 new",       "FTP down remote files3 new",
    "Grouped local filenames new",      "Grouped remote filenames new",     "Grouped local filenames2 new",
    "Grouped remote filenames2 new",    "Grouped local filenames3 new",     "Grouped remote filenames3 new",
    "Download upload URL new",          "Download upload URL new2",         "Download upload URL new3",
    "FTP down metar stations new",      "Download upload local file new",   "Download upload remote file new",
    "Download upload local file new2",  "Download upload remote file new2", "Download upload local file new3",
    "Download upload remote file new3", "Remote Files extreme new",         "Files extreme new",
    "Remote Files new",                 "Files new"};

struct Copy {
    const char* from;
    const char* to;
    bool logged; // the copied names also go to the session log
};

const Copy kDownloadCopies[] = {{"FTP down remote files", "FTP down remote files new", true},
                                {"FTP down remote files2", "FTP down remote files2 new", true},
                                {"FTP down remote files3", "FTP down remote files3 new", false}};

// How long a read or write of the run waits for a store that another program keeps locked,
// the pause between its tries (each try itself waits up to the store's busy time-out), and
// how long the run waits in all (a start and an end that both find the store locked).
const int64_t kStoreLockWaitMs = 60000;
const int64_t kStoreLockRetryMs = 1000;
const int64_t kStoreLockBudgetMs = 120000;

// A fourth other server's copies are erased and stay empty.
const char* const kOtherServersErased[] = {"Other ftp servers 1 new", "Other ftp servers r1 new",
                                           "Other ftp servers 2 new", "Other ftp servers r2 new",
                                           "Other ftp servers 3 new", "Other ftp servers r3 new",
                                           "Other ftp servers 4 new", "Other ftp servers r4 new"};

const Copy kListCopies[] = {
    {"Other ftp servers 1", "Other ftp servers 1 new", false},
    {"Other ftp servers 2", "Other ftp servers 2 new", false},
    {"Other ftp servers 3", "Other ftp servers 3 new", false},
    {"Other ftp servers r1", "Other ftp servers r1 new", false},
    {"Other ftp servers r2", "Other ftp servers r2 new", false},
    {"Other ftp servers r3", "Other ftp servers r3 new", false},
    {"Grouped local filenames", "Grouped local filenames new", false},
    {"Grouped remote filenames", "Grouped remote filenames new", false},
    {"Grouped local filenames2", "Grouped local filenames2 new", false},
    {"Grouped remote filenames2", "Grouped remote filenames2 new", false},
    {"Grouped local filenames3", "Grouped local filenames3 new", false},
    {"Grouped remote filenames3", "Grouped remote filenames3 new", false},
    {"Download upload URL", "Download upload URL new", false},
    {"Download upload URL2", "Download upload URL new2", false},
    {"Download upload URL3", "Download upload URL new3", false},
    {"FTP down metar stations", "FTP down metar stations new", false},
    {"Download upload local file", "Download upload local file new", false},
    {"Download upload remote file", "Download upload remote file new", false},
    {"Download upload local file2", "Download upload local file new2", false},
    {"Download upload remote file2", "Download upload remote file new2", false},
    {"Download upload local file3", "Download upload local file new3", false},
    {"Download upload remote file3", "Download upload remote file new3", false},
    {"Remote Files extreme", "Remote Files extreme new", false},
    {"Files extreme", "Files extreme new", false},
    {"Remote Files", "Remote Files new", false},
    {"Files", "Files new", false}};

// The host writes these afresh for every run.
const char* const kConsumedSections[] = {"Agenda", "Agenda email", "Files", "Remote Files"};

// A byte counter: empty or longer than 9 characters reads as 0 (the count starts again).
int64_t byteCounter(const std::string& v, const std::string& where, const std::function<void(const std::string&)>& bad)
{
    size_t characters = 0;
    for (char c : v)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++characters;
    if (characters > 9)
        return 0;
    return counterValue(v, where, bad);
}

// One pass over the text: wherever two separators stand together, the first goes.
std::string removeDoubledSeparators(std::string s)
{
    const size_t n = s.size();
    size_t i = 0;
    for (size_t step = 0; step < n; ++step) {
        if (i + 1 < s.size() && s[i] == kSeparator && s[i + 1] == kSeparator)
            s.erase(i, 1);
        ++i;
    }
    return s;
}

} // namespace

std::string webFilesFolder(const std::string& stored, const std::string& location)
{
    const std::string folder = stored.empty() ? location + "webfiles" + kSeparator : stored + kSeparator;
    return removeDoubledSeparators(folder);
}

std::string logFilesFolder(const std::string& stored, const std::string& location)
{
    return stored.empty() ? location + "logfiles" + kSeparator : stored + kSeparator;
}

// Before anything is read or written: a second run of the same store (or in the same program
// folder) would take the lists the first has just erased and write over its log files and
// its record. The run that finds the lock held takes nothing, says so, and ends; what the
// host writes meanwhile stays for the next run.
bool Tuploadform::takerunlock()
{
    st.storename = storeNameFor(st.location);
    std::string why;
    const RunLock::Result taken = runlock_.take(st.location, storePath(st.storename), why);
    if (taken == RunLock::Result::Taken) {
        if (!runlock_.warning().empty())
            run_.Log(runlock_.warning());
        return true;
    }
    notrun_ = taken == RunLock::Result::Held ? NotRun::AnotherRun : NotRun::NoLock;
    const std::string line = why + ": this run takes nothing and ends";
    run_.Log(line);
    try {
        if (log_.ftplogexists())
            log_.appendftplogerror("Error " + line);
    } catch (const std::exception& e) {
        run_.Log(e.what());
    }
    Close();
    return false;
}

bool Tuploadform::openstore()
{
    try {
        settings_.open(storePath(st.storename));
        // A host that keeps the store locked (a long write of its own, an SQLite client left
        // open) is waited for by every read and write of the run, up to a minute each and two
        // in all: the run's work is not lost to a lock of a few seconds, and a store locked
        // for good does not hold the run for ever.
        settings_.FTPIni().setLockWait(loop_.clock(), kStoreLockWaitMs, kStoreLockRetryMs, kStoreLockBudgetMs);
        return true;
    } catch (const std::exception& e) {
        // Without its store a run has nothing to do and nowhere to report: one line, a record
        // in "ftplog.txt" when the user keeps one, and the run ends. The file stays as it is.
        run_.Log(e.what());
        if (log_.ftplogexists())
            log_.appendftplogerror(std::string("Error ") + e.what());
        record_.error(e.what());
        record_.ended(RunRecord::Ending::Error);
        Close();
        return false;
    }
}

// The steps that can fail on a value that is not a number come in a fixed order: a failure
// ends the start-up where it happens, and the error handler ends the run.
void Tuploadform::startupfromstore()
{
    if (!openstore())
        return;
    recordingstorefailure([this] { startupsteps(); });
}

void Tuploadform::recordingstorefailure(const std::function<void()>& f)
{
    try {
        f();
    } catch (const StoreError& e) {
        if (log_.ftplogexists())
            log_.appendftplogerror(std::string("Error ") + e.what());
        throw;
    }
}

void Tuploadform::startupsteps()
{
    // The settings each part of the run takes at start.
    subs_.mainserver->startup();
    subs_.downloads->startup();
    subs_.mail->startup();
    readcounters();
    Mail::copyauthwarning(settings_);
    StringList local;
    settings_.loadList(local, "Files");
    view_.setLocalFiles(local);
    readfolders();
    st.httptimeout = toInt16(settings_.number("Wunderground", "timer", 30));
    snapshotandagendas();
    readagendaoptions();
    applystartmode();
    Timeroverall.setEnabled(true);
    readtimeouts();
    if (settings_.setting("Downloadupload", "doupload") == "true")
        settings_.FTPIni().WriteString("Downloadupload", "doupload", "false");
    subs_.connection->startup();
    subs_.mainserver->configureclients();
    subs_.otherservers->configureclients();
    subs_.connection->configureclients();
    StartTimer.setEnabled(true);
}

void Tuploadform::readcounters()
{
    auto log = [this](const std::string& line) { run_.Log(line); };
    counters_.newtotalbytes = byteCounter(settings_.setting(keys::kTotalBytes, keys::kValue),
                                          std::string(keys::kTotalBytes) + "/" + keys::kValue, log);
    counters_.newtotalbytesday = byteCounter(settings_.setting(keys::kTotalBytesDay, keys::kValue),
                                             std::string(keys::kTotalBytesDay) + "/" + keys::kValue, log);
    counters_.counterstaken = true;
}

// "Program location" is not used.
void Tuploadform::readfolders()
{
    st.webfileslocation = webFilesFolder(settings_.setting("New webfiles location", "location"), st.location);
    st.logfileslocation = logFilesFolder(settings_.setting("New logfiles location", "location"), st.location);
}

void Tuploadform::snapshotandagendas()
{
    // One transaction: a host writing at the same moment sees the store before or after,
    // and no list item it adds can fall between the copy and the erase.
    SettingsStore& ini = settings_.FTPIni();
    SettingsStore::Transaction tx(ini);
    for (const char* s : kSnapshotsErased)
        ini.EraseSection(s);
    StringList names;
    for (const Copy& c : kDownloadCopies) {
        ini.CopySectionNames(c.from, c.to);
        if (c.logged) {
            settings_.loadList(names, c.from);
            for (const auto& n : names)
                run_.Log(n);
        }
    }
    for (const char* s : kOtherServersErased)
        ini.EraseSection(s);
    for (const Copy& c : kListCopies)
        ini.CopySectionNames(c.from, c.to);

    StringList agenda;
    settings_.loadList(agenda, "Agenda");
    st.ListBoxftptodo.assign(agenda.begin(), agenda.end());
    settings_.loadList(agenda, "Agenda email");
    st.ListBoxemailtodo.assign(agenda.begin(), agenda.end());
    for (const char* s : kConsumedSections)
        ini.EraseSection(s);
    tx.commit();
}

// The remote-control check joins the FTP agenda; a manual upload replaces it.
void Tuploadform::readagendaoptions()
{
    if (settings_.flag("Remote control check for file", keys::kOption))
        st.ListBoxftptodo.push_back("remotecontrol");
    if (settings_.setting("Manualupload", "doupload") == "true") {
        st.ListBoxftptodo.clear();
        st.ListBoxftptodo.push_back("domanual");
        settings_.FTPIni().WriteString("Manualupload", "doupload", "false");
    }
}

void Tuploadform::applystartmode()
{
    hideinsystemtray_ = false;
    if (settings_.setting("Start minimized in task bar", keys::kOption) == "yes") {
        settings_.FTPIni().WriteString(keys::kStartMinimized, keys::kOption, "no");
        view_.setWindowState(WindowState::Minimized);
        return;
    }
    const std::string v = settings_.setting(keys::kStartMinimized, keys::kOption);
    if (v == "yes" || v.empty()) {
        hideinsystemtray_ = true;
        view_.setWindowState(WindowState::Hidden);
    } else {
        view_.setWindowState(WindowState::Shown);
    }
}

// The time-outs, each stored in tens of milliseconds but the overall one (in minutes).
void Tuploadform::readtimeouts()
{
    overallcountlimit_ = toInt16(settings_.number("Overalltimeout", "period", 5));
    subs_.connection->readsharingperiod();
    st.ftptimeout = ftptimeoutsetting(settings_);
    subs_.mail->readtimeout();
}

} // namespace skpush
