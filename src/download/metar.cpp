// The METAR station downloads (each listed station's decoded report into its own file, with
// the station log of earlier reports) and the mesonet views (each listed URL into a numbered
// file of the web-files folder).
#include "download/downloads.h"

#include "download/localfiles.h"
#include "platform/addresses.h"
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace skpush {

namespace {

const char* const kFtpDown = "FTP down";
const char* const kTcpSettings = "TCP settings";
// The NWS server's folder of decoded METAR reports.
const char* const kNwsMetarDir = "/data/observations/metar/decoded/";
// The paths of the Wunderground addresses that the mesonet views rewrite.
const char* const kDailyHistoryPath = "/weatherstation/WXDailyHistory.asp?ID=";
const char* const kCurrentObPath = "/weatherstation/WXCurrentObXML.asp?ID=";
// How many characters of a daily-history address's station ID the rewrite keeps.
const size_t kStationIdLength = 10;
// The file of the custom METAR address, in the METAR folder.
const char* const kUrlMetarFile = "urldownmetar.txt";

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The station part of a METAR entry ("EGLL" of "EGLL.TXT"), which names its local files.
std::string stationOf(const std::string& entry) { return entry.substr(0, 4); }

// The first line of a report, read from its first few kilobytes whatever its size (a line
// that long is cut there). The text is UTF-8, or read as Windows-1252 when it is not.
const size_t kFirstLineLimit = 4096;
std::string firstLine(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw FileError("Cannot read file " + path + ": " + std::strerror(errno));
    std::string head(kFirstLineLimit, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    if (head.compare(0, 3, "\xEF\xBB\xBF") == 0)
        head.erase(0, 3);
    head.resize(std::min(head.size(), head.find_first_of("\r\n")));
    return isValidUtf8(head) ? head : windows1252ToUtf8(head);
}

// The numbered files of the mesonet views, in the web-files folder.
const char* const kMesoFiles[] = {"stationlisttemp", "s2tationlisttemp", "s3tationlisttemp"};

} // namespace

// ---- METAR

std::string Downloads::metarfolder()
{
    std::string folder = run.setting("METAR down", "local directory");
    if (folder.empty())
        folder = run.setting(kFtpDown, "local directory");
    // No folder at all: the program folder (not the root of the file system).
    if (folder.empty())
        return run.st.location;
    return withSeparator(folder);
}

void Downloads::metarlogstep(const std::string& F, const std::string& S)
{
    const std::string logging = run.setting(kFtpDown, "metar logging?");
    if (!logging.empty() && logging != "yes")
        return;
    const std::string met = F + S + ".met";
    if (!fileExists(met))
        return;
    // A station log that cannot be kept is said in the log; the report is still fetched.
    try {
        metarstr = firstLine(met);
        const std::string log = F + S + "log.met";
        if (fileExists(log))
            appendTextLines(log, {"", metarstr});
        else
            writeTextLines(log, {metarstr});
    } catch (const FileError& e) {
        run.Log(e.what());
    }
}

void Downloads::saveastxt(const std::string& localFile, const std::string& F, const std::string& S)
{
    if (!run.flag(kFtpDown, "save as txt file") || !fileExists(localFile))
        return;
    try {
        copyReplacing(localFile, F + S + ".txt");
    } catch (const FileError& e) {
        run.Log(e.what());
    }
}

void Downloads::nwsftplogon()
{
    remotedir = kNwsMetarDir;
    anonymouslogon(metarftp, addressOf(kNwsFtpHost));
    run.Log("changing directory to " + remotedir);
    tryclient([&] { metarftp.changeDirectory(remotedir); });
}

void Downloads::nextfileftpdownmetarstationftp()
{
    StringList& list = run.st.remotefileslist;
    metarftp.Interrupt();
    nwsftplogon();
    while (!list.empty() && !run.closed()) {
        metarlogfilename = list.front();
        const std::string F = metarfolder();
        const std::string S = stationOf(metarlogfilename);
        run.Log("Next file FTP metar station download");
        list.erase(list.begin());
        if (refusedname(F, S + ".met", metarftp.serverAddress(), metarlogfilename))
            continue;
        metarlogstep(F, S);
        const std::string localFile = F + S + ".met";
        run.Log("Downloadding to " + localFile);
        showfile(localFile, remotedir + metarlogfilename);
        ftpget(metarftp, metarlogfilename, localFile);
        saveastxt(localFile, F, S);
    }
    run.Log("Finished ftp metar download");
    tryclient([&] { metarftp.Logoff(); });
}

void Downloads::nextfileftpdownmetarstation()
{
    StringList& list = run.st.remotefileslist;
    while (!list.empty() && !run.closed()) {
        metarlogfilename = list.front();
        run.Log("Next file HTTP metar station download");
        const std::string F = metarfolder();
        const std::string S = stationOf(metarlogfilename);
        const bool custom = run.flag(kFtpDown, "use this url") && !doneurlmetar;
        const std::string url =
            custom ? run.setting(kFtpDown, "use this url instead") + S
                   : (run.flag(kFtpDown, "use hamweather server") ? addressOf(kHamweatherMetarUrl)
                                                                   : addressOf(kMetarHttpUrl)) +
                         metarlogfilename;
        // The station's files are named by the entry: one that would leave the folder is
        // dropped. Otherwise the standard pass takes the entry, and the custom one leaves it
        // for the next pass.
        const bool refused = refusedname(F, S + ".met", urlServer(url), url);
        if (!custom || refused)
            list.erase(list.begin());
        if (refused)
            continue;
        // The station log takes the report that this pass replaces (the custom pass replaces
        // none: logging there would record the same report twice).
        if (!custom)
            metarlogstep(F, S);
        if (run.flag(kTcpSettings, "data from internet proxy server use2")) {
            httpgetfile.ProxyServer = run.setting(kTcpSettings, "data from internet proxy server2");
            httpgetfile.ProxyPort = httpgetfile.FirewallPort = run.number(kTcpSettings, "data from internet proxy2", 80);
        }
        httpgetfile.Timeout = static_cast<int64_t>(run.st.httptimeout) * 10;
        std::string localFile;
        if (custom) {
            doneurlmetar = true;
            run.Log("Using URL metar");
            run.Log(maskUrlSecrets(url));
            localFile = F + kUrlMetarFile;
            run.Log("Downloading to :" + localFile);
            run.Log("Doing metar download now");
            showfile(localFile, maskUrlSecrets(url));
            httpget(url, localFile);
        } else {
            run.Log(maskUrlSecrets(url));
            localFile = F + S + ".met";
            run.Log("Downloading to :" + localFile);
        }
        run.view.setProgress(0);
        run.Log("final download setting=" + localFile);
        // Station file names are the ID and ".TXT" (with a letter more for a few stations).
        if (!custom && (metarlogfilename.size() == 8 || metarlogfilename.size() == 9)) {
            run.Log("Doing metar download now");
            showfile(localFile, maskUrlSecrets(url));
            httpget(url, localFile);
        }
        saveastxt(localFile, F, S);
    }
    run.Log("Finished downloading metars");
    run.st.httpdownloading = false;
}

// ---- the mesonet views

void Downloads::mesodownload(int set)
{
    StringList& list = set == 1 ? ListBoxstations : set == 2 ? ListBoxstations2 : listboxstations3;
    const std::string nwsPrefix = addressOf(kMetarHttpPrefix);
    const std::string wuWeb = "http://" + addressOf(kWuWebHost);
    const size_t historyLength = wuWeb.size() + std::string(kDailyHistoryPath).size();
    const std::string currentOb = "http://" + addressOf(kWuApiHost) + kCurrentObPath;
    for (size_t k = 0; k < list.size() && !run.closed(); ++k) {
        const std::string U = list[k];
        // View 1 takes the NWS reports by FTP when METAR goes by FTP.
        const bool byFtp = set == 1 && useftpmetar && startsWith(U, nwsPrefix);
        if (byFtp)
            run.Log("Will do FTP meso metar download");
        // A Wunderground daily-history page becomes the station's current observation (for
        // the rest of the run).
        if (startsWith(U, wuWeb))
            list[k] = currentOb + (U.size() > historyLength ? U.substr(historyLength, kStationIdLength) : "");
        const std::string localFile = run.st.webfileslocation + kMesoFiles[set - 1] + std::to_string(k) + ".txt";
        if (byFtp) {
            nwsftplogon();
            const std::string remoteFile = U.substr(nwsPrefix.size(), 8);
            run.Log("Downloadding to " + localFile);
            showfile(localFile, remotedir + remoteFile);
            ftpget(metarftp, remoteFile, localFile);
        } else {
            showfile(localFile, maskUrlSecrets(list[k]));
            httpget(list[k], localFile);
            httpgetfile.ResetHeaders();
        }
    }
    run.st.httpdownloading = false;
}

} // namespace skpush
