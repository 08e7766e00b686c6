#include "upload/otherservers.h"

#include "frame/keys.h"
#include "platform/addresses.h"
#include "platform/files.h"
#include "upload/mainserver.h"
#include "transfer/manifest.h"
#include "transfer/pieces.h"

#include <algorithm>
#include <climits>
#include <filesystem>

namespace skpush {

namespace {

const char* const kReuseTlsSession = "ReusePISSLSessionInDI=true";
const char* const kGrouped = "Use 2nd ftp server for grouped";
const char* const kWap = "Use 2nd ftp server for wap";
const char* const kAnythingWeather = "Anything weather url";
const char* const kAWS09 = "RE-AWS09";

// The anything-weather service's account and folder, the same for every station.
const char* const kAnythingWeatherUser = "ftpuser";
const char* const kAnythingWeatherPassword = "m4rb@ze";
const char* const kAnythingWeatherDir = "vanebox";

// The last four characters of a file name (its extension, such as ".jpg"); the whole name
// when it is shorter.
std::string lastfour(const std::string& path)
{
    const size_t slash = path.rfind(kSeparator);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.size() <= 4 ? name : name.substr(name.size() - 4);
}

} // namespace

// The log-on keys of a server in its section.
struct LogonKeys {
    const char* host;
    const char* user;
    const char* password;
    const char* dir;
};

// A second server: its settings, its log lines, and which files of its list it sends.
struct SecondServer {
    const char* startLine;
    const char* hostLine; // the host on a line of its own (server #1), or none
    LogonKeys logon;
    const char* localList;
    const char* remoteList;
    const char* logonLine;
    const char* dirLine; // the directory on a line of its own (server #2), or none
    const char* uploadKeys[4]; // "yes": the 1st to 4th file of the list is sent
    const char* allKey;        // "yes": every file is sent
    bool textOption;           // "text format" chooses text transfers
};

namespace {

const SecondServer kSecondServers[] = {
    {"Starting FTP transfer Now to 2nd server", "Logging onto :",
     {"ftp server name", "username", "password", "remote directory"}, "Grouped local filenames new",
     "Grouped remote filenames new", "Logging onto FTP server....", nullptr,
     {"upload #1", "upload #2", "upload #3", "upload #4"}, "all", true},
    {"Starting FTP transfer Now to 2nd server #2", nullptr,
     {"ftp server name2", "username2", "password2", "remote directory2"}, "Grouped local filenames2 new",
     "Grouped remote filenames2 new", "Logging onto FTP server #2....", "Remote DIR FTP server #2....",
     {"upload #12", "upload #22", "upload #32", "upload #42"}, "all2", false},
};

const LogonKeys kWapLogon{"ftp server name", "username", "password", "remote directory"};

} // namespace

// An other server: its lists and its settings in "new ftp setup".
struct OtherServer {
    const char* startLine;
    const char* localList;
    const char* remoteList;
    LogonKeys logon;
};

namespace {

const OtherServer kOtherServers[] = {
    {"Uploading to other FTP servers", "Other ftp servers 1 new", "Other ftp servers r1 new",
     {"ftpserver name 1", "ftpusername name 1", "ftppassword name 1", "ftpremotedir name 1"}},
    {"Uploading to other FTP servers 2", "Other ftp servers 2 new", "Other ftp servers r2 new",
     {"ftpserver name 2", "ftpusername name 2", "ftppassword name 2", "ftpremotedir name 2"}},
    {"Uploading to other FTP servers 3", "Other ftp servers 3 new", "Other ftp servers r3 new",
     {"ftpserver name 3", "ftpusername name 3", "ftppassword name 3", "ftpremotedir name 3"}},
};

// A server of a section; every FTP server of the run has the main server's port, unless its
// host names one of its own. No port is read without a host.
FtpServerSetting logonsetting(Settings& settings, const char* section, const LogonKeys& k)
{
    FtpServerSetting s;
    s.name = settings.setting(section, k.host);
    if (!s.name.empty())
        s.address = serveraddress(s.name, ftpportsetting(settings));
    s.user = settings.setting(section, k.user);
    s.password = settings.setting(section, k.password);
    s.dir = settings.setting(section, k.dir);
    return s;
}

} // namespace

FtpServerSetting OtherServers::secondserversetting(Settings& settings, int set)
{
    return logonsetting(settings, kGrouped, kSecondServers[set - 1].logon);
}

FtpServerSetting OtherServers::wapserversetting(Settings& settings)
{
    FtpServerSetting s = logonsetting(settings, kWap, kWapLogon);
    s.dir += "/wap";
    return s;
}

bool OtherServers::wapuploadstoserver(Settings& settings) { return settings.setting("WAP uploads", "2nd server?") == "yes"; }

FtpServerSetting OtherServers::otherserversetting(Settings& settings, int n)
{
    return logonsetting(settings, keys::kNewFtpSetup, kOtherServers[n - 1].logon);
}

OtherServers::OtherServers(Run& r) : Subsystem(r)
{
    // The main server is looked up at each event: a test may have put another in its place.
    handleftpevents(
        run, ftpclient, [this]() -> TransferProgress& { return mainserver().progress; },
        [this](const std::string& line) { mainserver().ftpclientPITrail(line); });
    ftpclientnoaa.events.pump = [this] { return run.loop.pump(); };
}

MainServer& OtherServers::mainserver() { return *run.subs.mainserver; }

TransferProgress& OtherServers::progress() { return mainserver().progress; }

void OtherServers::configureclients()
{
    const FtpClient& main = mainserver().ftpclient;
    ftpclient.Passive = main.Passive;
    ftpclient.SSLStartMode = main.SSLStartMode;
    ftpclient.TimeoutSeconds = run.st.ftptimeout;
    ftpclient.Binary = true;
    ftpclient.trust = Trust(run.st.location);
    ftpclientnoaa.Passive = run.flag("use ftp metar", "passive option");
    ftpclientnoaa.TimeoutSeconds = run.st.ftptimeout;
}

void OtherServers::stop()
{
    ftpclient.Interrupt();
    ftpclientnoaa.Interrupt();
}

void OtherServers::setserver(const FtpServerSetting& s)
{
    ftpclient.RemoteHost = s.address.host;
    ftpclient.RemotePort = port = s.address.port;
    ftpclient.User = s.user;
    ftpclient.Password = s.password;
}

bool OtherServers::changeintodir(const std::string& dir)
{
    if (tryclient([&] { ftpclient.changeDirectory(dir); }))
        return true;
    if (mainserver().watchcwd)
        watchcwdfailed = true;
    return false;
}

bool OtherServers::withoutremotename(StringList& local, const StringList& remote)
{
    if (!remote.empty())
        return false;
    const std::string message = "No remote file name for " + local.front() + ", file not sent";
    run.Log(message);
    run.record.transfer(RunRecord::Sent, ftpclient.serverAddress(), "", local.front(), 0, message);
    local.erase(local.begin());
    return true;
}

bool OtherServers::sendfile(const std::string& shown, const std::string& local, const std::string& remote,
                            const std::string& R)
{
    run.view.setLocalFile(shown);
    const int64_t size = std::max<int64_t>(GetFileSize(local), 0);
    progress().startfile(static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX)), R);
    progress().transferstarts();
    // What goes up here may not be what the manifest would record (the host's own file, text
    // mode): the place's entry goes; a loop that keeps entries confirms its own.
    mainserver().manifest.forget(UploadManifest::placeOf(ftpclient, R));
    const bool sent = tryclient([&] { ftpclient.Upload(local, remote); });
    std::string failure = sent ? "" : lastclienterror;
    const bool named = sent && (remote == R || mainserver().renameuploaded(ftpclient, remote, R, &failure));
    // Only a file that is there under its name is listed as uploaded and counted.
    if (named) {
        run.st.totalbytes += size;
        run.log.addfile(shown);
    }
    run.record.transfer(RunRecord::Sent, ftpclient.serverAddress(), R, shown, sent ? size : 0, failure);
    return named;
}

// ---- second servers

void OtherServers::do2ndserverupload(int set)
{
    const SecondServer& s = kSecondServers[set - 1];
    run.loadList(run.st.FilesList, s.localList);
    run.loadList(run.st.remotefileslist, s.remoteList);
    if (set == 1)
        DoFTPTransfer2ndserver();
    else
        DoFTPTransfer2ndserver2();
}

void OtherServers::DoFTPTransfer2ndserver() { secondserver(kSecondServers[0]); }

void OtherServers::DoFTPTransfer2ndserver2() { secondserver(kSecondServers[1]); }

void OtherServers::secondserver(const SecondServer& s)
{
    RunState& st = run.st;
    tryclient([this] { ftpclient.Config(kReuseTlsSession); });
    run.Log(s.startLine);
    const FtpServerSetting server = logonsetting(run.settings, kGrouped, s.logon);
    const std::string& host = server.name;
    if (s.hostLine)
        run.Log(s.hostLine + host);
    setserver(server);
    remotedir = server.dir;
    count = 0;
    run.loadList(st.FilesList, s.localList);
    run.loadList(st.remotefileslist, s.remoteList);
    run.Log(s.logonLine + host);
    mainserver().trylogon(ftpclient);
    watchcwdfailed = false;
    if (s.dirLine)
        run.Log(s.dirLine + remotedir);
    if (!remotedir.empty())
        changeintodir(remotedir);
    if (s.textOption)
        ftpclient.Binary = run.setting(kGrouped, "text format") != "yes";
    if (!watchcwdfailed) {
        number2grouped = &s != &kSecondServers[0];
        nextfile2ndserver(s);
        number2grouped = false;
    }
    ftpclient.Binary = true;
    // Also when the directory kept the loop from running.
    ftpclient.Logoff();
}

// The list's files by position: the flags of the first four positions choose (a missing file
// keeps its position), or the flag for all.
void OtherServers::nextfile2ndserver(const SecondServer& s)
{
    RunState& st = run.st;
    while (!st.FilesList.empty() && !run.closed()) {
        ++count;
        std::string U = "no";
        if (count >= 1 && count <= 4)
            U = run.setting(kGrouped, s.uploadKeys[count - 1]);
        if (run.flag(kGrouped, s.allKey))
            U = "yes";
        const std::string L = st.FilesList.front();
        if (withoutremotename(st.FilesList, st.remotefileslist))
            continue;
        const std::string R = st.remotefileslist.front();
        if (!fileExists(L)) {
            const std::string missing = "File not found " + L;
            run.Log(missing);
            run.record.transfer(RunRecord::Sent, ftpclient.serverAddress(), R, L, 0, missing);
            dropHeads(st);
            continue;
        }
        dropHeads(st);
        if (U == "yes")
            sendfile(L, L, R, R);
    }
    run.Log("Logging off from 2nd server grouped");
    ftpclient.Logoff();
}

// ---- the WAP server

void OtherServers::logintowapftpserver()
{
    tryclient([this] { ftpclient.Config(kReuseTlsSession); });
    run.Log("Starting FTP transfer Now to 2nd server for wap upload");
    const FtpServerSetting server = wapserversetting(run.settings);
    if (server.name.empty()) {
        run.Log("No wap other ftp server allocated");
        return;
    }
    setserver(server);
    remotedir = server.dir;
    run.Log("Logging onto Wap other FTP server...." + server.name);
    mainserver().trylogon(ftpclient);
    watchcwdfailed = false;
    changeintodir(remotedir);
    if (!watchcwdfailed)
        mainserver().uploadfiles(ftpclient);
    ftpclient.Logoff();
}

// ---- other servers 1 to 3

void OtherServers::uploadtootherservers()
{
    for (const OtherServer& s : kOtherServers)
        if (run.closed() || !uploadtootherserver(s))
            break;
    ftpclient.Logoff();
    // The FTP agenda goes on with its next item when this one returns, on the main session.
}

bool OtherServers::uploadtootherserver(const OtherServer& s)
{
    ftpclient.Logoff();
    tryclient([this] { ftpclient.Config(kReuseTlsSession); });
    run.Log(s.startLine);
    run.loadList(ListBoxotherftpserver, s.localList);
    run.loadList(ListBoxotherftpserverr, s.remoteList);
    if (ListBoxotherftpserver.empty())
        return true;
    const FtpServerSetting server = logonsetting(run.settings, keys::kNewFtpSetup, s.logon);
    run.Log("***Time/date***:" + run.timedate());
    run.Log("Logging onto FTP server...." + server.name);
    // An empty host ends the chain: the servers after it are not tried.
    if (server.name.empty())
        return false;
    setserver(server);
    remotedir = server.dir;
    mainserver().trylogon(ftpclient);
    failedtochangedir = watchcwdfailed = false;
    run.Log("Dir to change to =" + remotedir);
    if (!remotedir.empty() && !changeintodir(remotedir))
        failedtochangedir = true;
    uploadfiles2();
    return true;
}

// The files of the server at hand, each from a temporary copy, under a temporary name that
// is renamed once the file is there when renaming is on.
void OtherServers::uploadfiles2()
{
    run.st.nowdoingftpuploads = true;
    StringList& local = ListBoxotherftpserver;
    StringList& remote = ListBoxotherftpserverr;
    MainServer& main = mainserver();
    while (!local.empty() && !run.closed()) {
        const std::string L = local.front();
        run.Log("local file " + L);
        if (withoutremotename(local, remote))
            continue;
        const std::string R = remote.front();
        run.Log("remote file " + R);
        if (!fileExists(L)) {
            dropHeads(local, remote);
            continue;
        }
        const std::string to = main.renameit ? R + kTempSuffix : R;
        dropHeads(local, remote);
        if (failedtochangedir && ishomepage(to))
            continue;
        UploadManifest::Turn turn;
        if (main.manifest.unchanged(UploadManifest::placeOf(ftpclient, R), L, turn)) {
            reportskipped(run, ftpclient.serverAddress(), R, L);
            continue;
        }
        const TempCopy temp(L, mainserver().copies);
        const std::string from = temp.made ? temp.path : L;
        if (sendfile(L, from, to, R))
            main.manifest.confirmed(turn, from, temp.made);
        else
            errorflag = true;
    }
    main.manifest.flush();
}

// ---- the anything-weather service

void OtherServers::anythingweather()
{
    RunState& st = run.st;
    st.FilesList.clear();
    st.remotefileslist.clear();
    auto add = [&st](const std::string& path, const std::string& name) {
        st.FilesList.push_back(path);
        st.remotefileslist.push_back(name);
    };
    const std::string D = run.setting(kAnythingWeather, "directory");
    // The data file: the ".csv" one when it is there, else the ".txt" one (dropped below
    // when it is not there either).
    if (const std::string csv = st.logfileslocation + D + ".csv"; fileExists(csv))
        add(csv, D + ".csv");
    else
        add(st.logfileslocation + D + ".txt", D + ".txt");
    if (run.flag(kAnythingWeather, "web cam")) {
        const std::string webcam = D + "-webcam";
        const std::string actual = run.setting(kAnythingWeather, "web cam actual file");
        if (!actual.empty()) {
            if (fileExists(actual))
                add(actual, webcam + lastfour(actual));
        } else {
            const std::string W = run.setting(keys::kConnections, "WebCamFile");
            const std::string N = run.setting("Webcam animation", "new web cam file");
            if (const std::string p = joinPath(run.setting("Web cam directory", "location"), W); fileExists(p))
                add(p, webcam + lastfour(W));
            else if (const std::string q = joinPath(run.setting("Webcam animation", "new web cam directory"), N);
                     fileExists(q))
                add(q, webcam + lastfour(N));
        }
    }
    run.Log("Starting FTP transfer Now to anything weather server");
    const std::string host = addressOf(kAnythingWeatherHost);
    setserver({host, serveraddress(host, 21), kAnythingWeatherUser, kAnythingWeatherPassword, kAnythingWeatherDir});
    remotedir = kAnythingWeatherDir;
    run.Log("Logging onto anything weather FTP server...." + host);
    mainserver().trylogon(ftpclient);
    run.Log("Remote directory..." + remotedir);
    // Without the service's folder nothing is sent; the e-mail agenda takes its next item
    // when this one returns.
    if (tryclient([this] { ftpclient.changeDirectory(remotedir); })) {
        while (!st.FilesList.empty() && !st.remotefileslist.empty() && !run.closed()) {
            const std::string L = st.FilesList.front();
            const std::string R = st.remotefileslist.front();
            dropHeads(st);
            if (fileExists(L))
                sendfile(L, L, R, R);
        }
    }
    ftpclient.Logoff();
    st.FilesList.clear();
    st.remotefileslist.clear();
}

// ---- the AWS09 download

void OtherServers::AWS09download()
{
    const ServerAddress a = serveraddress(run.setting(kAWS09, "server"), 21);
    ftpclientnoaa.RemoteHost = a.host;
    ftpclientnoaa.RemotePort = a.port;
    ftpclientnoaa.User = run.setting(kAWS09, "username");
    ftpclientnoaa.Password = run.setting(kAWS09, "password");
    mainserver().trylogon(ftpclientnoaa);
    const std::string dir = run.setting(kAWS09, "remotedir");
    run.Log("changing directory to " + dir);
    if (!dir.empty())
        tryclient([&] { ftpclientnoaa.changeDirectory(dir); });
    // The file arrives beside its place and takes it only when whole: a failed download
    // leaves the last one the host has.
    const std::string target = run.st.location + kAWS09LocalFile;
    const std::string part = target + ".part";
    std::string failure;
    int64_t bytes = 0;
    if (tryclient([&] { ftpclientnoaa.Download(kAWS09RemoteFile, part); })) {
        bytes = std::max<int64_t>(GetFileSize(part), 0);
        std::error_code ec;
        std::filesystem::rename(part, target, ec);
        if (ec) {
            failure = "Cannot replace " + target + ": " + ec.message();
            run.Log(failure);
            std::filesystem::remove(part, ec);
        }
    } else {
        failure = lastclienterror;
    }
    run.record.transfer(RunRecord::Fetched, ftpclientnoaa.serverAddress(), kAWS09RemoteFile, target, bytes, failure);
    ftpclientnoaa.Logoff();
}

} // namespace skpush
