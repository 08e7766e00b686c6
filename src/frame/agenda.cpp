// The two agenda steps: each takes the first item of its agenda, runs what the keyword names
// and goes on until the agenda is empty or the run is stopping; the last one ends the run.
#include "frame/keys.h"
#include "frame/operations.h"
#include "frame/uploadform.h"
#include "platform/convert.h"

#include <functional>

namespace skpush {

namespace {

using Action = std::function<void(Tuploadform&)>;

// A row of an agenda table: the keyword, what the agenda display shows for it, whether the
// first display line also goes to the session log, and what the item does once removed.
struct MailRow {
    const char* keyword;
    std::vector<const char*> display;
    bool logged;
    Action action;
};

void setDownloadLists(Tuploadform& f, int set)
{
    const std::string n = set == 1 ? "" : std::to_string(set);
    f.loadList(f.st.FilesList, "Download upload local file new" + n);
    f.loadList(f.st.remotefileslist,
               f.st.usecustomurl ? "Download upload URLnew" + n : "Download upload URL new" + n);
    f.st.httpdownloading = set == 1;
    f.st.httpdownloading2 = set == 2;
    f.st.httpdownloading3 = set == 3;
    f.ops().downloadhttpfiles();
}

void setHttpTimeout(Tuploadform& f) { f.st.httpwundergroundTimeout = f.st.httptimeout; }

void mesodownload(Tuploadform& f, int set)
{
    f.st.httpdownloading = true;
    f.st.mesodownloading = true;
    f.ops().mesodownload(set);
    f.st.mesodownloading = false;
}

bool customEach(Tuploadform& f)
{
    return f.flag("Weather report email send", "custom option") &&
           f.flag("Weather report email send", "custom option each");
}

// The e-mail agenda, in the order its keywords are tried. The warning item is special: it
// may append an item and shows its display line after that.
const std::vector<MailRow>& mailTable()
{
    static const std::vector<MailRow> table = {
        {"donetwork", {"NetWork/Custom HTTP GET Upload"}, true,
         [](Tuploadform& f) {
             f.st.doingnetwork = true;
             f.ops().networkupload();
             f.st.doingnetwork = false;
         }},
        {"clock sync", {"Clock sync"}, false,
         [](Tuploadform& f) {
             f.st.httpdownloading = true;
             f.clocksynctimer.setEnabled(true);
             f.ops().clocksync();
         }},
        {"domesodownload", {"Meso download"}, false, [](Tuploadform& f) { mesodownload(f, 1); }},
        {"domesodownload2", {"Meso download 2"}, false, [](Tuploadform& f) { mesodownload(f, 2); }},
        {"domesodownload3", {"Meso download 3"}, false, [](Tuploadform& f) { mesodownload(f, 3); }},
        {"do aprs data send", {"Aprs data sending now....."}, true,
         [](Tuploadform& f) {
             f.st.doingaprssendingnow = true;
             f.st.doingaprssendingnow2 = true;
             f.ops().aprsdatasend();
         }},
        {"dodownloadupload", {"download/upload, download"}, false, [](Tuploadform& f) { setDownloadLists(f, 1); }},
        {"dodownloadupload2", {"download/upload, download #2"}, false,
         [](Tuploadform& f) { setDownloadLists(f, 2); }},
        {"dodownloadupload3", {"download/upload, download #3"}, false,
         [](Tuploadform& f) { setDownloadLists(f, 3); }},
        {"doftpdown", {"Will do FTP download"}, false, [](Tuploadform& f) { f.st.doftpdownload1 = true; }},
        {"AWS09download", {"Will do AWS09download download"}, false,
         [](Tuploadform& f) { f.st.doAWS09download = true; }},
        {"doftpdown2", {"FTP download #2", "Will do FTP #2 download"}, false,
         [](Tuploadform& f) { f.st.doftpdownload2 = true; }},
        {"doftpdown3", {"FTP download #3", "Will do FTP #3 download"}, false,
         [](Tuploadform& f) { f.st.doftpdownload3 = true; }},
        {"doweatherbug", {"weatherbug data send"}, false,
         [](Tuploadform& f) {
             setHttpTimeout(f);
             f.st.doingweatherbug = true;
             f.ops().weatherbug();
             f.st.doingweatherbug = false;
         }},
        {"dowunderground", {"wunderground data send"}, false,
         [](Tuploadform& f) {
             setHttpTimeout(f);
             f.ops().wunderground();
         }},
        {"dowundergroundweddal", {"wedaal data send"}, false,
         [](Tuploadform& f) {
             setHttpTimeout(f);
             f.st.doingwedal = true;
             f.ops().wundergroundwedal();
             f.st.doingwedal = false;
         }},
        {"dowundergroundawekas", {"awekas data send"}, false,
         [](Tuploadform& f) {
             setHttpTimeout(f);
             f.st.doingawekas = true;
             f.ops().wundergroundawekas();
             f.st.doingawekas = false;
         }},
        {"dohamweather", {"Hamweather data send"}, false,
         [](Tuploadform& f) {
             f.st.httphamweatherTimeout = toInt16(f.number("Hamweather", "timer", 30));
             f.ops().hamweather();
         }},
        {"dowarning", {}, false,
         [](Tuploadform& f) {
             if (f.flag("Send Email", "New subject name yes?"))
                 f.st.ListBoxemailtodo.push_back("email warning subject as well");
             f.Log2("weather warning email");
             f.ops().emailweatherwarningsend();
         }},
        {"email warning subject as well", {"weather warning email subject line as well"}, false,
         [](Tuploadform& f) { f.ops().emailweatherwarningsendsubjectaswell(); }},
        {"doglobe", {"globe report"}, false, [](Tuploadform& f) { f.ops().emailweatherreportsendglobe(); }},
        {"doreport", {"weather report"}, false,
         [](Tuploadform& f) {
             if (customEach(f) && f.setting("Noaa email report", "doing noaa month report").empty())
                 f.ops().emailweatherreportsendcustomeach();
             else
                 f.ops().emailweatherreportsend();
         }},
        {"doreportweek", {"weather report week"}, false,
         [](Tuploadform& f) {
             f.st.sendaweekreport = true;
             f.ops().emailweatherreportsend();
             f.st.sendaweekreport = false;
         }},
        {"doreport2", {"weather report #2"}, false, [](Tuploadform& f) { f.ops().emailweatherreportsend2(); }},
        {"doftpdownmetarstation", {"HTTP download metar station"}, false,
         [](Tuploadform& f) {
             f.loadList(f.st.remotefileslist, "FTP down metar stations new");
             f.st.doingmetardownload = true;
             if (f.st.useftpmetar)
                 f.ops().nextfileftpdownmetarstationftp();
             else
                 f.ops().nextfileftpdownmetarstation();
             f.st.doingmetardownload = false;
         }},
        {"doreportsubject", {"weather report subject"}, false,
         [](Tuploadform& f) {
             if (customEach(f))
                 f.ops().emailweatherreportsendcustomeachsubject();
             else if (!f.setting("Weather report email", "SMTP username").empty() &&
                      f.flag("Weather report", "do auth login"))
                 f.ops().emailweatherreportsendsubjectusername();
             else
                 f.ops().emailweatherreportsendsubject();
         }},
        {"doemailmetar", {"Email Metar"}, false, [](Tuploadform& f) { f.ops().emailmetar(); }},
        {"doemailsynop", {"Email synop"}, false, [](Tuploadform& f) { f.ops().emailsynop(); }},
        {"do formated email send", {"Formated data send"}, false,
         [](Tuploadform& f) {
             if (f.flag("Formated upload", "do email secure"))
                 f.ops().emailformateddatasecure();
             else
                 f.ops().emailformateddata();
         }},
        {"do formated email send2", {"Formated data send2"}, false,
         [](Tuploadform& f) { f.ops().emailformateddata2(); }},
        {"doanythingweather", {"Anything weather data send"}, false,
         [](Tuploadform& f) { f.ops().anythingweather(); }},
        {"do2ndserverupload", {"2nd server grouped upload"}, false,
         [](Tuploadform& f) {
             f.loadList(f.st.FilesList, "Grouped local filenames new");
             f.loadList(f.st.remotefileslist, "Grouped remote filenames new");
             f.ops().DoFTPTransfer2ndserver();
         }},
        {"do2ndserverupload2", {"2nd server grouped upload #2"}, false,
         [](Tuploadform& f) {
             f.loadList(f.st.FilesList, "Grouped local filenames2 new");
             f.loadList(f.st.remotefileslist, "Grouped remote filenames2 new");
             f.ops().DoFTPTransfer2ndserver2();
         }},
        {"do formated mime http get", {"Formated upload Mime http get "}, false,
         [](Tuploadform& f) {
             f.st.mimehttpget = true;
             setHttpTimeout(f);
             f.ops().wunderground();
         }},
    };
    return table;
}

// A row of the FTP agenda: whether the item leaves the agenda before or after its display
// line, the display line (or a log line), and the item's work.
struct FtpRow {
    const char* keyword;
    enum Removal { RemovedFirst, DisplayThenRemoved } removal;
    const char* log;     // logged before the removal, or nullptr
    const char* display; // agenda display, or nullptr
    Action action;
};

const std::vector<FtpRow>& ftpTable()
{
    using R = FtpRow;
    static const std::vector<FtpRow> table = {
        {"dootherftpsevers", R::RemovedFirst, nullptr, nullptr, [](Tuploadform& f) { f.ops().uploadtootherservers(); }},
        {"douploadbat", R::RemovedFirst, nullptr, nullptr, [](Tuploadform&) {}},
        {"createwapdirectory", R::RemovedFirst, nullptr, "Creating WAP directory for first time",
         [](Tuploadform& f) { f.ops().createwapdirectory(); }},
        {"remotecontrol", R::RemovedFirst, nullptr, "Will check for remote control file",
         [](Tuploadform& f) { f.ops().remotecontrol(); }},
        {"dodownloadupload", R::RemovedFirst, nullptr, "download/upload, upload",
         [](Tuploadform& f) { f.ops().dodownloadupload(1); }},
        {"dodownloadupload2", R::RemovedFirst, nullptr, "download/upload, upload #2",
         [](Tuploadform& f) { f.ops().dodownloadupload(2); }},
        {"dodownloadupload3", R::RemovedFirst, nullptr, "download/upload, upload #3",
         [](Tuploadform& f) { f.ops().dodownloadupload(3); }},
        {"dogrouped", R::DisplayThenRemoved, nullptr, "grouped upload", [](Tuploadform& f) { f.ops().dogrouped(1); }},
        {"dogrouped2", R::DisplayThenRemoved, nullptr, "grouped upload #2",
         [](Tuploadform& f) { f.ops().dogrouped(2); }},
        {"dogrouped3", R::DisplayThenRemoved, nullptr, "grouped upload #3",
         [](Tuploadform& f) { f.ops().dogrouped(3); }},
        {"dobackupupload", R::RemovedFirst, nullptr, nullptr,
         [](Tuploadform& f) {
             f.Log("Doing databackup to different directory");
             f.ops().dobackupupload();
         }},
        {"doextreme", R::RemovedFirst, nullptr, nullptr,
         [](Tuploadform& f) {
             f.Log("Doing daily averages/extreme upload");
             f.ops().doextreme();
         }},
        {"doupload", R::RemovedFirst, "Doing ftp upload", "FTP upload of files",
         [](Tuploadform& f) { f.ops().doupload(); }},
        {"domanual", R::DisplayThenRemoved, nullptr, "manual upload", [](Tuploadform& f) { f.ops().domanual(); }},
        {"dowapupload", R::RemovedFirst, nullptr, "Uploading WAP file", [](Tuploadform& f) { f.ops().dowapupload(); }},
    };
    return table;
}

template <typename Row>
const Row* findRow(const std::vector<Row>& table, const std::string& keyword)
{
    for (const Row& r : table)
        if (keyword == r.keyword)
            return &r;
    return nullptr;
}

const char* const kUnknownItem = "Unknown agenda item skipped: ";

} // namespace

void Tuploadform::whatnextmail()
{
    st.alreadystarted = true;
    auto suspended = [this] {
        return st.doingaprssendingnow || st.httpdownloading || st.httpdownloading2 || st.httpdownloading3;
    };
    while (!st.ListBoxemailtodo.empty() && !st.doneemailagenda && !suspended() && !st.killingnow && !closed_) {
        st.doingaprssendingnow2 = false;
        Log("Checking for what else to do...");
        Log("there are " + std::to_string(st.ListBoxemailtodo.size()) + " more things to do ");
        st.nexttodostr = st.ListBoxemailtodo.front();
        Log2(st.nexttodostr);
        Log(st.nexttodostr);
        st.ListBoxemailtodo.pop_front();
        const MailRow* row = findRow(mailTable(), st.nexttodostr);
        if (!row) {
            Log(kUnknownItem + st.nexttodostr);
            continue;
        }
        for (const char* line : row->display)
            Log2(line);
        if (row->logged)
            Log(row->display.front());
        row->action(*this);
    }
    if (suspended())
        return;
    Log("Finshed email agenda");
    if (st.ListBoxftptodo.empty()) {
        Log("Finished email agenda, no ftp items to do...");
        if (!closed_)
            deferreddownloads();
        if (!st.alreadyloggedoff) {
            st.alreadyloggedoff = true;
            if (!st.doingabortnow2)
                abortprogram();
        }
    } else {
        Log("Finshed email agenda, and more Internet agenda items to do....");
        st.doingaprssendingnow = true;
        st.doneemailagenda = true;
        if (!st.alreadydonelogin) {
            st.alreadydonelogin = true;
            Timerlogin.setEnabled(true);
        }
    }
}

void Tuploadform::whatnextftp()
{
    Log("Checking for next FTP agenda....");
    while (!st.ListBoxftptodo.empty() && !st.killingnow && !closed_) {
        st.doingaprssendingnow2 = false;
        Log("there are " + std::to_string(st.ListBoxftptodo.size()) + " more things to do");
        st.nexttodostr = st.ListBoxftptodo.front();
        const FtpRow* row = findRow(ftpTable(), st.nexttodostr);
        if (!row) {
            st.ListBoxftptodo.pop_front();
            Log(kUnknownItem + st.nexttodostr);
            continue;
        }
        if (row->log)
            Log(row->log);
        if (row->removal == FtpRow::DisplayThenRemoved && row->display)
            Log2(row->display);
        st.ListBoxftptodo.pop_front();
        if (row->removal == FtpRow::RemovedFirst && row->display)
            Log2(row->display);
        row->action(*this);
    }
    // With or without FTPS the end of the FTP agenda is the same: log off, then the
    // deferred downloads and the end of run.
    Log("All Agenda complete, doing FTP log off....");
    if (st.alreadyloggedoff)
        return;
    Log("FTP logoff");
    st.alreadyloggedoff = true;
    // A run that is closing (Kill, Abort, the time-out) starts no more transfers.
    if (!closed_) {
        ops().logoffmainserver();
        deferreddownloads();
    }
    if (!st.doingabortnow2)
        abortprogram();
}

void Tuploadform::deferreddownloads()
{
    if (st.doAWS09download) {
        st.doAWS09download = false;
        ops().AWS09download();
    }
    // The three FTP download sets, told apart by the two list selectors.
    struct Pending {
        bool RunState::*flag;
        bool ftpdown2, ftpdown3;
    };
    static const Pending kPending[] = {{&RunState::doftpdownload1, false, false},
                                       {&RunState::doftpdownload2, true, false},
                                       {&RunState::doftpdownload3, false, true}};
    for (const Pending& p : kPending) {
        if (!(st.*(p.flag)))
            continue;
        st.*(p.flag) = false;
        st.ftpdown2 = p.ftpdown2;
        st.ftpdown3 = p.ftpdown3;
        st.doingmetardownload = true;
        ops().ftpdown();
        st.doingmetardownload = false;
    }
}

} // namespace skpush
