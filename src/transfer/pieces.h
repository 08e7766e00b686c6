// What the subsystems' transfers share, below them: the working lists' pairs, the temporary
// copy a file goes up from, the home-page guard, the port and the address of a server, and
// the events of an FTP client.
#pragma once

#include "frame/run.h"
#include "platform/ftpclient.h"

#include <cstdint>
#include <functional>
#include <string>

namespace skpush {

// A file goes up from NAME + this, and under NAME + this when renaming is on.
inline constexpr const char* kTempSuffix = "temp";

// The first pair of two lists paired by position (local paths, remote names) is done with.
void dropHeads(StringList& local, StringList& remote);
inline void dropHeads(RunState& st) { dropHeads(st.FilesList, st.remotefileslist); }

// Whether the remote name is one of the home page's (also under its temporary name), which
// the upload loops keep out of a directory that the session failed to enter.
bool ishomepage(const std::string& remoteName);

// The folder of the temporary copies, in the program folder.
inline constexpr const char* kCopyFolder = "upload-copies";

// Where a run makes the temporary copies of the files it sends: kCopyFolder in the program
// folder, never beside the host's files. One run at a time works in a program folder (the
// run's lock), so the copies the folder holds when a run starts were left by a run that was
// killed: they go (files and links, nothing followed; nothing else).
class CopyFolder {
public:
    CopyFolder() = default;
    ~CopyFolder();
    CopyFolder(const CopyFolder&) = delete;
    CopyFolder& operator=(const CopyFolder&) = delete;

    // At start: the copies are made in `folder`; what a killed run left there goes.
    void open(const std::string& folder);
    // The folder, with a trailing separator, made at the first call; empty when it cannot be
    // made (the files then go up themselves).
    const std::string& path();

private:
    std::string folder_, path_;
};

// The temporary copy of a file in the run's copy folder, made new (NAME + "temp", or a name
// of our own when that is taken), readable by its owner only, and removed when the file's
// turn ends whatever the outcome.
struct TempCopy {
    std::string path;
    bool made = false;
    TempCopy(const std::string& from, CopyFolder& folder);
    ~TempCopy();
    TempCopy(const TempCopy&) = delete;
    TempCopy& operator=(const TempCopy&) = delete;
};

// "Connections"/"FTP Port", the port of every FTP server of the run unless a host names its
// own (21 when empty). One that is not a number, or out of range, raises ConvertError: the
// run's error handler ends the run.
uint16_t ftpportsetting(Settings& settings);
inline uint16_t ftpportsetting(Run& run) { return ftpportsetting(run.settings); }
// "FTP timeout"/"period", the time-out of every FTP and SFTP client of the run, in seconds:
// the setting is in tens of seconds, 300 s when it is empty.
int64_t ftptimeoutsetting(Settings& settings);

// A server as the settings name it: a host, or a host with a port of its own after a colon
// ("ftp.example.net:2121", "[2001:db8::1]:2121"). Without a port (or with one that is no
// port number) the text is the host and the port is `defaultPort`; an IPv6 address without
// brackets is a host.
struct ServerAddress {
    std::string host;
    uint16_t port = 21;
};
ServerAddress serveraddress(const std::string& text, uint16_t defaultPort);

// An FTP or SFTP server of the uploads as the settings name it.
struct FtpServerSetting {
    std::string name; // the host as stored, for the log; empty: no server
    ServerAddress address;
    std::string user, password;
    std::string dir; // the remote directory; empty: the log-on folder
};

class TransferProgress;

// The events of an FTP client of the uploads: progress and transfer errors go to the
// transfer progress that `progress` gives at the time of each event, the protocol trail to
// `trail` (which logs it), the certificate and the status lines to the session log, and the
// call pumps the event loop.
void handleftpevents(Run& run, FtpClient& client, const std::function<TransferProgress&()>& progress,
                     const std::function<void(const std::string&)>& trail);

} // namespace skpush
