// The run's shared state: the flags, counters, lists and texts that every subsystem reads
// and writes, under the names the rest of the program uses for them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace skpush {

using StringList = std::vector<std::string>;

enum class SSLStartMode { None, Explicit, Automatic };

// The key-file log-on prepared for the SFTP client at start.
struct SftpKeyLogon {
    bool use = false;
    std::string certStore;         // the PEM key file
    std::string certStorePassword; // its pass phrase, when one is set
    std::string acceptedFingerprint;
};

struct RunState {
    // Folders, each with a trailing separator, and the store of this installation.
    std::string location;
    std::string webfileslocation;
    std::string logfileslocation;
    std::string storename;

    // Settings read at start.
    bool sendheartbeat = false;
    bool changewebcamdirthistime = false;
    bool watchcwd = false;
    bool usecustomurl = false;
    int64_t newtotalbytes = 0;
    int64_t newtotalbytesday = 0;
    bool counterstaken = false; // both byte counters were read, so the end of run may add to them
    bool checkfornewremotedir = false;
    bool uniquedownload = false;
    bool usingoverride = false;
    StringList ListBoxstations, ListBoxstationsnames;
    StringList ListBoxstations2, ListBoxstationsnames2;
    StringList listboxstations3, listboxstationsnames3;
    StringList ListBoxlocal;
    bool changedegree = false;
    bool usesftp = false;
    bool usebcc = false;
    int16_t httptimeout = 30;
    bool renameit = false;
    bool useftpmetar = false;
    int16_t overallcountlimit = 5;
    int16_t redialnumber = 2;
    bool hitcancel = false;
    bool cablemodemflag = false;
    bool hideinsystemtray = false;

    // Settings of the clients, taken at start; the clients apply them.
    bool ftpclientPassive = false; // also the sharing probe's client
    bool ftpclientnoaaPassive = false;
    SSLStartMode ftpclientSSLStartMode = SSLStartMode::None;
    int64_t ftpclientTimeout = 300; // seconds
    bool newsendemailStartTLS = false;
    int64_t sendmailTimeout = -1; // seconds; -1 keeps the mailer's own
    SftpKeyLogon sftpKeyLogon;
    int64_t httpwundergroundTimeout = 30; // set by the agenda before each network upload
    int64_t httphamweatherTimeout = 30;

    // Lifecycle.
    bool checkfilesize = true;
    bool olddial = true;
    int count = 1;
    bool killingnow = false;
    bool doingabortnow2 = false;
    bool alreadyloggedoff = false;
    bool alreadystarted = false;
    bool alreadydonelogin = false;
    bool doneemailagenda = false;
    bool doingaprssendingnow = false;
    bool doingaprssendingnow2 = false;
    bool donestart = false;
    bool activeconnectionflag = false;
    int16_t overallcount = 0;
    int32_t timetakenseconds = 0;
    int64_t totalbytes = 0;
    int16_t aprserror = 0;
    bool rotatingaprs = false;
    bool nowdoingftpuploads = false;
    std::string nexttodostr;

    // The main server session (also used by the WAP, second and other servers).
    std::string remotedir;          // directory of the current server operation
    std::string remotediruniversal; // the main web directory, set at the main log-on
    bool failedtochangedir = false;
    bool watchcwdfailed = false;
    bool watchcwdfailed2 = false;
    bool errorflag = false;
    uint16_t port = 0;

    // The upload loops and their per-file directories.
    std::string oldremotefile;
    std::string localfile;  // the local path the window shows
    std::string remotefile; // the remote name the window shows
    bool uploadinggroupedfiles = false;
    bool doinguploadtodiffavextgraph = false;
    StringList ListBoxwebcamfiles;

    // Transfer progress.
    int64_t oldbytestime = 0;
    int64_t newbytestime = 0;
    double changeinbytes = 0;
    int32_t oldBytesTransferred = 0;
    int32_t ProgressGaugeMax = 100; // size of the file being uploaded; 100 when not taken
    std::string sftpspeedtext;      // the SFTP handler's last speed figure

    // The agendas and the working lists of the operations.
    std::deque<std::string> ListBoxemailtodo;
    std::deque<std::string> ListBoxftptodo;
    StringList FilesList;
    StringList remotefileslist;
    StringList ListBoxfilestoupload;

    // Agenda flags.
    bool httpdownloading = false, httpdownloading2 = false, httpdownloading3 = false;
    bool doftpdownload1 = false, doftpdownload2 = false, doftpdownload3 = false, doAWS09download = false;
    bool mesodownloading = false, doingmetardownload = false, doingnetwork = false;
    bool doingweatherbug = false, doingwedal = false, doingawekas = false;
    bool sendaweekreport = false, mimehttpget = false, ftpdown2 = false, ftpdown3 = false;

    // End of run and connection.
    bool doingavextupload = false;
    bool donedisconnect = false;
    bool remotecontrolfound = false;
    int16_t RedialCount = 0;
    std::string ISP;

    // Host interplay.
    std::string tempstrdate;
    uint16_t RegMsgHandle = 0;

    // What the window shows: session log, agenda display, uploaded files.
    StringList ConnLog;
    StringList Memoagenda;
    StringList Memofiles;
};

} // namespace skpush
