// The start-up steps that read and write the settings store.
#include "frame/keys.h"
#include "frame/uploadform.h"
#include "platform/convert.h"
#include "platform/files.h"

namespace skpush {

namespace {

// The host-key fingerprint the SFTP client is told to accept with a key-file log-on. Every
// host key is accepted in the end; the value only completes the client's configuration.
const char* const kSftpFingerprint = "5e:1c:a0:37:9b:42:d6:81:f3:0e:7a:c5:28:64:bd:19";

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

struct StationList {
    const char* section;
    StringList RunState::*list;
};

const StationList kStationLists[] = {
    {"custom view stations", &RunState::ListBoxstations},
    {"custom view stations names", &RunState::ListBoxstationsnames},
    {"custom view stations2", &RunState::ListBoxstations2},
    {"custom view stations names2", &RunState::ListBoxstationsnames2},
    {"custom view stations3", &RunState::listboxstations3},
    {"custom view stations names3", &RunState::listboxstationsnames3}};

// A byte counter: empty or longer than 9 characters reads as 0 (the count starts again).
int64_t counterValue(const std::string& v)
{
    size_t characters = 0;
    for (char c : v)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++characters;
    if (v.empty() || characters > 9)
        return 0;
    return StrToInt(v);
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

bool onWhenTrueOrEmpty(const std::string& v) { return v == "true" || v.empty(); }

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

bool Tuploadform::openstore()
{
    st.storename = storeNameFor(st.location);
    const std::string path = storePath(st.storename);
    try {
        store_ = SettingsStore::open(path);
        return true;
    } catch (const std::exception& e) {
        // Without its store a run has nothing to do and nowhere to report: one line, a record
        // in "ftplog.txt" when the user keeps one, and the run ends. The file stays as it is.
        Log(e.what());
        if (ftplogexists())
            appendftplogerror(std::string("Error ") + e.what());
        Close();
        return false;
    }
}

void Tuploadform::startupfromstore()
{
    if (!openstore())
        return;

    // Rows 1-16.
    st.sendheartbeat = flag("DDE send", "send heartbeat");
    st.changewebcamdirthistime = flag(keys::kWebOtherRemoteDir, keys::kDoThisUpload);
    st.watchcwd = flag(keys::kConnections, "check CWD");
    st.usecustomurl = flag("url custom download", keys::kOption);
    readcounters();
    if (flag("Weather report", "do auth login") && setting("Send email", "use auth warning").empty()) {
        FTPIni().WriteString("Send email", "use auth warning", "yes");
        FTPIni().WriteString("Send email", "use auth username", setting("Weather report email", "SMTP username"));
        FTPIni().WriteString("Send email", "use auth password", setting("Weather report email", "SMTP password"));
    }
    st.checkfornewremotedir = flag("new ftp setup", "use different remote");
    st.uniquedownload = flag("FTP down", "unique");
    st.usingoverride = flag("new ftp setup", "do it");
    for (const StationList& s : kStationLists)
        loadList(st.*(s.list), s.section);
    loadList(st.ListBoxlocal, "Files");
    view.setLocalFiles(st.ListBoxlocal);
    st.changedegree = flag("Email week summary", "degree symbol");
    st.usesftp = flag("use sftp", keys::kOption);
    if (st.usesftp && flag("use sftp", "option file")) {
        const std::string keyFile = setting("use sftp", "option file name");
        if (!keyFile.empty() && fileExists(keyFile)) {
            st.sftpKeyLogon.use = true;
            st.sftpKeyLogon.certStore = keyFile;
            st.sftpKeyLogon.certStorePassword = setting("use sftp", "option file name pass");
            st.sftpKeyLogon.acceptedFingerprint = kSftpFingerprint;
        }
    }
    const std::string bcc = setting("Email BCC", "use");
    st.usebcc = bcc == "yes" || bcc.empty();

    // Rows 17-20: the folders ("Program location" is not used) and the HTTP time-out.
    readfolders();
    st.httptimeout = toInt16(number("Wunderground", "timer", 30));

    // Rows 21-22.
    snapshotandagendas();

    // Rows 23-30.
    st.renameit = flag(keys::kConnections, "use rename");
    st.ftpclientnoaaPassive = flag("use ftp metar", "passive option");
    st.ftpclientPassive = flag(keys::kConnections, "use passive");
    st.useftpmetar = flag("use ftp metar", keys::kOption);
    if (!flag(keys::kConnections, "use FTPS"))
        st.ftpclientSSLStartMode = SSLStartMode::None;
    else if (flag(keys::kConnections, "use FTPS explicit"))
        st.ftpclientSSLStartMode = SSLStartMode::Explicit;
    else
        st.ftpclientSSLStartMode = SSLStartMode::Automatic;
    st.newsendemailStartTLS = flag("Weather report email send", "use ssl");
    if (flag("Remote control check for file", keys::kOption))
        st.ListBoxftptodo.push_back("remotecontrol");
    if (setting("Manualupload", "doupload") == "true") {
        st.ListBoxftptodo.clear();
        st.ListBoxftptodo.push_back("domanual");
        FTPIni().WriteString("Manualupload", "doupload", "false");
    }

    // Rows 31-32, then the overall time-out runs.
    applystartmode();
    Timeroverall.setEnabled(true);

    // Rows 33-40.
    st.overallcountlimit = toInt16(number("Overalltimeout", "period", 5));
    if (const std::string share = setting("Internet Share", "period"); !share.empty())
        sharetimer.setInterval(int64_t{StrToInt(share)} * 10);
    st.ftpclientTimeout = int64_t{number("FTP timeout", "period", 30)} * 10;
    if (const std::string mail = setting("Mail timeout", "period"); !mail.empty())
        st.sendmailTimeout = int64_t{StrToInt(mail)} * 10;
    if (setting("Downloadupload", "doupload") == "true")
        FTPIni().WriteString("Downloadupload", "doupload", "false");
    st.redialnumber = toInt16(number("Redial", "number", 2));
    st.hitcancel = onWhenTrueOrEmpty(setting("Cancel reconnect", keys::kOption));
    st.cablemodemflag = onWhenTrueOrEmpty(setting("Cablemodem", keys::kOption));
    if (st.cablemodemflag)
        Log("Permanent connection selected");
    configureclients();

    StartTimer.setEnabled(true);
}

void Tuploadform::readcounters()
{
    st.newtotalbytes = counterValue(setting(keys::kTotalBytes, keys::kValue));
    st.newtotalbytesday = counterValue(setting(keys::kTotalBytesDay, keys::kValue));
    st.counterstaken = true;
}

void Tuploadform::readfolders()
{
    st.webfileslocation = webFilesFolder(setting("New webfiles location", "location"), st.location);
    st.logfileslocation = logFilesFolder(setting("New logfiles location", "location"), st.location);
}

void Tuploadform::snapshotandagendas()
{
    // One transaction: a host writing at the same moment sees the store before or after,
    // and no list item it adds can fall between the copy and the erase.
    SettingsStore& ini = FTPIni();
    SettingsStore::Transaction tx(ini);
    for (const char* s : kSnapshotsErased)
        ini.EraseSection(s);
    StringList names;
    for (const Copy& c : kDownloadCopies) {
        ini.CopySectionNames(c.from, c.to);
        if (c.logged) {
            loadList(names, c.from);
            for (const auto& n : names)
                Log(n);
        }
    }
    for (const char* s : kOtherServersErased)
        ini.EraseSection(s);
    for (const Copy& c : kListCopies)
        ini.CopySectionNames(c.from, c.to);

    StringList agenda;
    loadList(agenda, "Agenda");
    st.ListBoxftptodo.assign(agenda.begin(), agenda.end());
    loadList(agenda, "Agenda email");
    st.ListBoxemailtodo.assign(agenda.begin(), agenda.end());
    for (const char* s : kConsumedSections)
        ini.EraseSection(s);
    tx.commit();
}

void Tuploadform::applystartmode()
{
    st.hideinsystemtray = false;
    if (setting("Start minimized in task bar", keys::kOption) == "yes") {
        FTPIni().WriteString(keys::kStartMinimized, keys::kOption, "no");
        view.setWindowState(WindowState::Minimized);
        return;
    }
    const std::string v = setting(keys::kStartMinimized, keys::kOption);
    if (v == "yes" || v.empty()) {
        st.hideinsystemtray = true;
        view.setWindowState(WindowState::Hidden);
    } else {
        view.setWindowState(WindowState::Shown);
    }
}

} // namespace skpush
