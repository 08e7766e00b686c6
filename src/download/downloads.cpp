/*
 * Wires the three transfer clients into the run: their blocking calls pump the run's loop, HTTP
 * progress drives the download bar, and the METAR FTP client's dialogue and errors go to the log.
 * The agenda items set the job flags and working lists, then call the download routines. Those
 * routines share the helpers here: an anonymous log-on, an FTP fetch into a part file renamed into
 * place, an HTTP fetch, the window's file display and the refusal of local names that would leave
 * their folder.
 */
#include "download/downloads.h"

#include "download/localfiles.h"
#include "platform/files.h"
#include "transfer/pieces.h"

#include <algorithm>
#include <cstdio>

namespace skpush {

namespace {

// Anonymous FTP asks for an e-mail address as the password: the same for every FTP download.
const char* const kAnonymousUser = "anonymous";
const char* const kAnonymousPassword = "skpush@example.com";
const uint16_t kFtpPort = 21;

} // namespace

Downloads::Downloads(Run& r) : Subsystem(r)
{
    // One pump serves all three clients, so the run's loop keeps going while a transfer blocks.
    auto pump = [this] { return run.loop.pump(); };
    ftpclientnoaa.events.pump = pump;
    metarftp.events.pump = pump;
    metarftp.events.onPITrail = [this](bool, const std::string& line) { metarftpPITrail(line); };
    metarftp.events.onError = [this](int code, const std::string& d) { metarftpError(code, d); };
    // The progress of an FTP download is not known (its size is not asked for): the bar
    // shows the start and the end of each file.
    HttpEvents& h = httpgetfile.events;
    h.pump = pump;
    h.onTransfer = [this](int64_t bytes, int64_t total) {
        // A total of zero or less means the size is unknown and leaves the bar alone; otherwise
        // 1500 of 3000 bytes gives 50, and a count past the total is held at 100.
        if (total > 0)
            run.view.setDownloadProgress(static_cast<int>(std::min<int64_t>(bytes, total) * 100 / total));
    };
    // Certificates of https servers that do not verify are pinned in the program folder.
    h.onSSLStatus = [this](const std::string& m) { run.Log(m); };
    httpgetfile.trust = Trust(run.st.location);
}

void Downloads::startup()
{
    usecustomurl = run.flag("url custom download", "option");
    uniquedownload = run.flag("FTP down", "unique");
    const std::pair<const char*, StringList*> stations[] = {
        {"custom view stations", &ListBoxstations},      {"custom view stations names", &ListBoxstationsnames},
        {"custom view stations2", &ListBoxstations2},    {"custom view stations names2", &ListBoxstationsnames2},
        {"custom view stations3", &listboxstations3},    {"custom view stations names3", &listboxstationsnames3}};
    for (const auto& [section, list] : stations)
        run.loadList(*list, section);
    ftpclientnoaaPassive = run.flag("use ftp metar", "passive option");
    useftpmetar = run.flag("use ftp metar", "option");
}

void Downloads::stop()
{
    ftpclientnoaa.Interrupt();
    metarftp.Interrupt();
    httpgetfile.Interrupt();
}

// ---- metarftp's events

// The FTP dialogue (the log-in masked by the session log).
void Downloads::metarftpPITrail(const std::string& Message) { run.Log(Message); }

// A failed transfer: logged, and counted and recorded when the host keeps "ftplog.txt".
void Downloads::metarftpError(int, const std::string& Description)
{
    run.Log(Description);
    run.Log("Ftp down error");
    // Without the FTP log file the error stays in the session log only.
    if (!run.log.ftplogexists())
        return;
    run.log.incrementerrorcount();
    run.log.appendftplogerror("Error " + Description + " with FTP transfer");
}

// ---- the agenda items

void Downloads::domesodownload(int set)
{
    run.st.httpdownloading = true;
    mesodownloading = true;
    mesodownload(set);
    mesodownloading = false;
}

void Downloads::dodownloadupload(int set)
{
    RunState& st = run.st;
    // Set 1 uses the sections' bare names and sets 2 and 3 append their number, as in "Download
    // upload local file new2"; usecustomurl picks the "URLnew" lists over the "URL new" ones.
    const std::string n = set == 1 ? "" : std::to_string(set);
    run.loadList(st.FilesList, "Download upload local file new" + n);
    run.loadList(st.remotefileslist, usecustomurl ? "Download upload URLnew" + n : "Download upload URL new" + n);
    // Only this set's flag is on; downloadhttpfiles chooses set 2 or 3 by these flags, and set 1
    // otherwise.
    st.httpdownloading = set == 1;
    st.httpdownloading2 = set == 2;
    st.httpdownloading3 = set == 3;
    downloadhttpfiles();
}

void Downloads::doftpdownmetarstation()
{
    run.loadList(run.st.remotefileslist, "FTP down metar stations new");
    doingmetardownload = true;
    if (useftpmetar)
        nextfileftpdownmetarstationftp();
    else
        nextfileftpdownmetarstation();
    doingmetardownload = false;
}

void Downloads::ftpdownload(int set)
{
    // Set 1 leaves both flags off, which makes ftpdown use the first download's settings.
    ftpdown2 = set == 2;
    ftpdown3 = set == 3;
    doingmetardownload = true;
    ftpdown();
    doingmetardownload = false;
}

// ---- what the downloads share

void Downloads::anonymouslogon(FtpClient& client, const std::string& server)
{
    const ServerAddress a = serveraddress(server, kFtpPort);
    client.RemoteHost = a.host;
    client.RemotePort = a.port;
    client.User = kAnonymousUser;
    client.Password = kAnonymousPassword;
    // "use ftp metar"/"passive option" serves both clients of anonymous downloads.
    client.Passive = ftpclientnoaaPassive;
    client.TimeoutSeconds = run.st.ftptimeout;
    // The record gets an empty error when the log-on succeeds, and lastclienterror when it fails.
    const bool on = tryclient([&] { client.Logon(); });
    run.record.request("logon", client.serverAddress(), on ? "" : lastclienterror);
}

bool Downloads::ftpget(FtpClient& client, const std::string& remoteFile, const std::string& localFile)
{
    // The file arrives in a new part file beside its name and is renamed over it only when whole;
    // file errors become FtpError, the client's own failure type, so one failure path covers them
    // all.
    const bool done = tryclient([&] {
        std::string part;
        try {
            part = newFileBeside(localFile);
        } catch (const FileError& e) {
            throw FtpError(e.what());
        }
        try {
            client.Download(remoteFile, part);
        } catch (...) {
            // A cut-short transfer removes its part file, leaving the old copy; putInPlace removes
            // the part itself when the rename fails.
            std::remove(part.c_str());
            throw;
        }
        try {
            putInPlace(part, localFile);
        } catch (const FileError& e) {
            throw FtpError(e.what());
        }
    });
    // The size is recorded only on success, and a negative size from GetFileSize counts as 0.
    run.record.transfer(RunRecord::Fetched, client.serverAddress(), remoteFile, localFile,
                        done ? std::max<int64_t>(GetFileSize(localFile), 0) : 0, done ? "" : lastclienterror);
    if (done) {
        run.view.setDownloadProgress(100);
        return true;
    }
    tryclient([&] { client.Logoff(); });
    return false;
}

bool Downloads::httpget(const std::string& url, const std::string& localFile, const HttpClient::Login& login)
{
    // The client writes into LocalFile, so it is set before each request.
    httpgetfile.LocalFile = localFile;
    const bool done = tryclient([&] { httpgetfile.Get(url, login); });
    run.record.transfer(RunRecord::Fetched, urlServer(httpgetfile.RequestURL), url, localFile,
                        done ? std::max<int64_t>(GetFileSize(localFile), 0) : 0, done ? "" : lastclienterror);
    if (!done)
        return false;
    run.view.setDownloadProgress(100);
    return true;
}

void Downloads::showfile(const std::string& localFile, const std::string& remote)
{
    run.view.setLocalFile(localFile);
    run.view.setRemoteFile(remote);
    run.view.setProgress(0);
    run.view.setDownloadProgress(0);
}

bool Downloads::refusedname(const std::string& folder, const std::string& name, const std::string& server,
                            const std::string& remote)
{
    if (staysInFolder(name))
        return false;
    const std::string refused = "Not downloaded: the local name " + name + " would leave the folder " + folder;
    run.Log(refused);
    run.record.transfer(RunRecord::Fetched, server, remote, joinPath(folder, name), 0, refused);
    return true;
}

} // namespace skpush
