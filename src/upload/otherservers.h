// The other servers: grouped files to second servers #1 and #2, the WAP pages to a WAP
// server, copies to up to three other FTP servers, the anything-weather upload and the AWS09
// download. They have FTP clients of their own (by FTP or FTPS as the main server's settings
// say, also when the main server is reached by SFTP), so the main session stays where it
// stands: the FTP agenda's later items run on it, in its web directory.
#pragma once

#include "frame/subsystem.h"
#include "platform/ftpclient.h"
#include "transfer/pieces.h"

#include <cstdint>
#include <string>

namespace skpush {

class MainServer;
class TransferProgress;
struct SecondServer;
struct OtherServer;

class OtherServers : public Subsystem {
public:
    explicit OtherServers(Run& run);

    // ---- the servers as the settings name them, read when they are used
    // Second server #1 or #2 (set 1, 2).
    static FtpServerSetting secondserversetting(Settings& settings, int set);
    // The WAP server, its directory the one the pages go into ("/wap" added); none when the
    // pages do not go to a server of their own ("WAP uploads"/"2nd server?").
    static FtpServerSetting wapserversetting(Settings& settings);
    static bool wapuploadstoserver(Settings& settings);
    // Other server N (1 to 3).
    static FtpServerSetting otherserversetting(Settings& settings, int n);

    // The clients' configuration at start, after the main server's: the same data
    // connections, TLS and time-out; certificates verified or pinned in the program folder.
    void configureclients();
    void stop() override;

    // "do2ndserverupload" (1) and "do2ndserverupload2" (2): the grouped lists of the set go to
    // its second server.
    void do2ndserverupload(int set);
    virtual void DoFTPTransfer2ndserver();
    virtual void DoFTPTransfer2ndserver2();
    // The WAP pages of the working lists to the WAP server, through the main server's upload
    // loop.
    virtual void logintowapftpserver();
    // "dootherftpsevers": the listed files to other servers 1 to 3, then back to the agenda.
    virtual void uploadtootherservers();
    // "doanythingweather": the data file and the webcam picture to the anything-weather
    // service.
    virtual void anythingweather();
    // Deferred to the end of an agenda: the AWS09 station's data file into the program folder.
    virtual void AWS09download();

    // The fixed names of the AWS09 download.
    static constexpr const char* kAWS09RemoteFile = "050289_45134585542784.bfr";
    static constexpr const char* kAWS09LocalFile = "REAWS09data.txt";

    FtpClient ftpclient;     // the second, WAP and other servers and anything-weather
    FtpClient ftpclientnoaa; // the AWS09 download; none of its events are handled

    // ---- the server at hand
    std::string remotedir; // its directory
    bool failedtochangedir = false;
    bool watchcwdfailed = false;
    bool errorflag = false;
    uint16_t port = 0;
    // The second-server loop: the list position of the file at hand (from 1), and whether the
    // loop runs for server #2.
    int count = 0;
    bool number2grouped = false;
    // The other-servers loop's lists: local paths and remote names of the server at hand.
    StringList ListBoxotherftpserver, ListBoxotherftpserverr;

private:
    MainServer& mainserver();
    TransferProgress& progress();
    void secondserver(const SecondServer& s);
    void nextfile2ndserver(const SecondServer& s);
    // Other server N (1 to 3); false when the chain ends there (an empty host).
    bool uploadtootherserver(const OtherServer& s);
    void uploadfiles2();
    // Host, port, user and password of the next log-on of ftpclient.
    void setserver(const FtpServerSetting& server);
    // Into the server's directory; a refusal is logged and sets watchcwdfailed when "check
    // CWD" is on. Returns whether the change went through.
    bool changeintodir(const std::string& dir);
    // A listed file whose remote name is missing (the remote list is shorter): logged and
    // dropped; returns whether that was so.
    bool withoutremotename(StringList& local, const StringList& remote);
    // One file of a list to the server at hand: the displays, the progress, the upload, and,
    // once the file is there, its line in the uploaded-files memo and its bytes in the run's
    // total; sent under a temporary name (`remote` is not R), it is then renamed to R. Returns
    // whether it went up under its name.
    bool sendfile(const std::string& shown, const std::string& local, const std::string& remote,
                  const std::string& R);
};

} // namespace skpush
