// Downloads: the FTP downloads run at the end of the run (the "NOAA files" of up to three
// anonymous FTP servers), the METAR station downloads with their station log, the mesonet
// views, and the HTTP download sets whose files may go up again on the FTP agenda.
//
// Every download arrives in a new file beside its local name and takes that name only when it
// is complete: a failed or cut-short transfer leaves the host's copy as it was (or no file).
#pragma once

#include "frame/subsystem.h"
#include "platform/ftpclient.h"
#include "platform/httpclient.h"

#include <cstdint>
#include <string>
#include <utility>

namespace skpush {

class Downloads : public Subsystem {
public:
    explicit Downloads(Run& run);

    // The settings the downloads take at start.
    void startup();
    void stop() override;

    // "domesodownload" 1 to 3: the agenda waits while the view downloads.
    void domesodownload(int set);
    // "dodownloadupload" 1 to 3 (the download part): the set's local names and URLs become
    // the working lists, and the agenda waits while the set downloads.
    void dodownloadupload(int set);
    // "doftpdownmetarstation": the listed stations, by FTP or by HTTP as the settings say.
    void doftpdownmetarstation();
    // A pending FTP download (1 to 3), at the end of an agenda.
    void ftpdownload(int set);

    // Mesonet view 1 to 3: each URL of the view's list into a numbered file of the web-files
    // folder.
    virtual void mesodownload(int set);
    // The HTTP download set that the suspension flag names; then back to the e-mail agenda.
    virtual void downloadhttpfiles();
    // The stations of the working list, by FTP from the NWS server.
    virtual void nextfileftpdownmetarstationftp();
    // The stations of the working list, by HTTP (the NWS, HamWeather or a custom address).
    virtual void nextfileftpdownmetarstation();
    // The FTP download that ftpdown2 and ftpdown3 select: both off for download 1.
    virtual void ftpdown();

    // ---- metarftp's events
    void metarftpPITrail(const std::string& Message);
    void metarftpError(int ErrorCode, const std::string& Description);

    FtpClient ftpclientnoaa; // the FTP downloads 1 to 3; none of its events are logged
    FtpClient metarftp;      // METAR by FTP, and mesonet view 1's NWS entries
    HttpClient httpgetfile;  // METAR by HTTP, the mesonet views, the HTTP download sets

    // Which job runs, for its events.
    bool mesodownloading = false;
    bool doingmetardownload = false;
    bool ftpdown2 = false, ftpdown3 = false;

    // Files the FTP downloads attempted in this run.
    int32_t ftpdowncount = 0;
    // The custom METAR address has been used in this run (it is used once).
    bool doneurlmetar = false;
    // The METAR entry at hand, and the first line of its station's previous report.
    std::string metarlogfilename;
    std::string metarstr;
    // The remote directory of the download at hand.
    std::string remotedir;

    // Settings taken at start.
    bool usecustomurl = false; // the HTTP sets take their URLs from the custom lists
    bool uniquedownload = false;
    bool useftpmetar = false;
    bool ftpclientnoaaPassive = false;
    StringList ListBoxstations, ListBoxstationsnames;
    StringList ListBoxstations2, ListBoxstationsnames2;
    StringList listboxstations3, listboxstationsnames3;

private:
    // ---- the FTP downloads
    void nextfileftpdown();
    // The folder of the FTP download at hand (with its separator), and the name in it of the
    // remote file's local copy.
    std::pair<std::string, std::string> ftpdownlocalfile(const std::string& remoteFile);
    // An anonymous log-on of the client to the server ("host" or "host:port"; port 21).
    void anonymouslogon(FtpClient& client, const std::string& server);
    // The remote file into its local name; a failure is logged, the session logged off, and
    // false returned.
    bool ftpget(FtpClient& client, const std::string& remoteFile, const std::string& localFile);

    // ---- METAR
    // The METAR folder F, with its separator.
    std::string metarfolder();
    // The station log of the entry's station, before the entry is fetched.
    void metarlogstep(const std::string& F, const std::string& S);
    // The ".txt" copy of a fetched report, when "save as txt file" is "yes".
    void saveastxt(const std::string& localFile, const std::string& F, const std::string& S);
    // metarftp on the NWS FTP server, in its decoded-METAR directory.
    void nwsftplogon();

    // ---- HTTP
    // The URL into the local file, with the credentials given for it (and for no other
    // request); a failure is logged. Returns whether the file came.
    bool httpget(const std::string& url, const std::string& localFile, const HttpClient::Login& login = {});
    // The file at hand on the window: its local and remote names, progress at 0.
    void showfile(const std::string& localFile, const std::string& remote);
    // A local name from the store or a server that would put its file outside its folder
    // (staysInFolder): the file is not fetched, and the log and the run's record (as the
    // file's failure) say so. Returns whether the name was refused.
    bool refusedname(const std::string& folder, const std::string& name, const std::string& server,
                     const std::string& remote);
};

} // namespace skpush
