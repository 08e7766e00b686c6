// The FTP downloads 1 to 3: lists of files by anonymous FTP into local folders, at the end of
// the run.
#include "download/downloads.h"

#include "platform/files.h"

namespace skpush {

namespace {

const char* const kFtpDown = "FTP down";

// What tells the three downloads apart: their settings and the words of their log-on.
struct FtpDownload {
    const char* serverKey;
    const char* dirKey;
    const char* localSection; // its "local directory"
    const char* list;         // the remote file names
    const char* logon;        // the log-on line of downloads 2 and 3
    const char* uniquePrefix; // put before local names when "unique" is "yes"
};

const FtpDownload kFtpDownloads[] = {
    {"server", "remote directory", "FTP down", "FTP down remote files new", nullptr, ""},
    {"server2", "remote directory2", "FTP down 2", "FTP down remote files2 new", "Logging onto NOAA FTP server # 2 setup....", "2#"},
    {"server3", "remote directory3", "FTP down 3", "FTP down remote files3 new", "Logging onto NOAA FTP server # 3 setup....", "3#"},
};

} // namespace

void Downloads::ftpdown()
{
    const FtpDownload& d = kFtpDownloads[ftpdown2 ? 1 : ftpdown3 ? 2 : 0];
    run.loadList(run.st.remotefileslist, d.list);
    const std::string server = run.setting(kFtpDown, d.serverKey);
    if (!d.logon) {
        run.Log("Logging onto  FTP server...." + server);
        remotedir = run.setting(kFtpDown, d.dirKey);
        anonymouslogon(ftpclientnoaa, server);
        run.Log("changing directory to " + remotedir);
    } else {
        remotedir = run.setting(kFtpDown, d.dirKey);
        run.Log(d.logon);
        anonymouslogon(ftpclientnoaa, server);
        run.Log("changing directory..");
        remotedir = run.setting(kFtpDown, d.dirKey);
    }
    // No directory: the files are in the log-on folder.
    if (!remotedir.empty())
        tryclient([&] { ftpclientnoaa.changeDirectory(remotedir); });
    nextfileftpdown();
}

std::pair<std::string, std::string> Downloads::ftpdownlocalfile(const std::string& remoteFile)
{
    const FtpDownload& d = kFtpDownloads[ftpdown2 ? 1 : ftpdown3 ? 2 : 0];
    const std::string folder = run.setting(d.localSection, "local directory");
    run.Log("Local directory for Noaa download is " + folder);
    if (!folderExists(folder))
        return {run.st.location, remoteFile};
    return {withSeparator(folder), (uniquedownload ? d.uniquePrefix : "") + remoteFile};
}

void Downloads::nextfileftpdown()
{
    RunState& st = run.st;
    run.Log("Next file ftp down");
    while (!st.remotefileslist.empty() && !run.closed()) {
        const std::string remoteFile = st.remotefileslist.front();
        st.remotefileslist.erase(st.remotefileslist.begin());
        const auto [folder, name] = ftpdownlocalfile(remoteFile);
        // The remote names come from the store: one that would land outside the folder is
        // not fetched.
        if (refusedname(folder, name, ftpclientnoaa.serverAddress(), remoteFile))
            continue;
        const std::string localFile = folder + name;
        const std::string path = ftpclientnoaa.remotePath().text();
        showfile(localFile, path.empty() || path.back() == '/' ? path + remoteFile : path + "/" + remoteFile);
        run.log.addfile(localFile);
        run.Log("Retrieving the NOAA file " + remoteFile + " now");
        run.Log("Saving the  NOAA file to " + localFile + " now");
        // A failed download logs off; the later files are still tried, and fail.
        ftpget(ftpclientnoaa, remoteFile, localFile);
        ++ftpdowncount;
    }
    run.Log("Finished ftp download, loggin off from server");
    tryclient([&] { ftpclientnoaa.Logoff(); });
}

} // namespace skpush
