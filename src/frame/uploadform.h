// The main form of a run: it owns the settings store, the timers, the run state and the
// session log, and carries the run from start-up through both agendas to its end.
#pragma once

#include "connect/connection.h"
#include "frame/runstate.h"
#include "frame/view.h"
#include "platform/datetime.h"
#include "platform/eventloop.h"
#include "platform/ftpclient.h"
#include "platform/host.h"
#include "platform/sftpclient.h"
#include "platform/store.h"

#include <memory>
#include <string>

namespace skpush {

class Operations;

// The window's caption and the tray icon's hint.
inline constexpr const char* kCaption = "Skorvel FTP/Internet vers 9.29";
inline constexpr const char* kTrayHint = "Skorvel FTP Upload";

class Tuploadform {
public:
    // location: the program folder, with a trailing separator.
    Tuploadform(EventLoop& loop, View& view, Host& host, std::string location);
    ~Tuploadform();
    Tuploadform(const Tuploadform&) = delete;
    Tuploadform& operator=(const Tuploadform&) = delete;

    // The operations the agendas reach by name; the program's own unless a test sets others.
    void setOperations(std::unique_ptr<Operations> ops);
    Operations& ops() { return *ops_; }

    // ---- lifecycle
    void FormCreate();
    void FormDestroy();
    // Closing the main form ends the loop, and with it the process.
    void Close();
    bool closed() const { return closed_; }
    // Ends the application at once (the redial limit).
    void Terminate() { Close(); }

    void Timer1Timer();
    void StartTimerTimer();
    void TimeroverallTimer();
    void TimerloginTimer();
    void TimerrotateTimer();

    // The buttons and the tray icon; headless, signals press them.
    void Button1Click(); // Abort
    void Button2Click(); // Hide
    void Button4Click(); // Kill
    void Button5Click(); // Skip agenda
    void TrayIcon1Click();
    void TrayIcon1DblClick();
    void onSignal(int signo);

    // ---- session log and errors
    void Log(const std::string& msg);
    void Log2(const std::string& msg);
    // Adds a line to the session log as it is, without masking or the APRS error hook.
    void LogDirect(const std::string& msg);
    void MyExceptionHandler(const std::string& message);
    std::string ftplogpath() const { return st.location + "ftplog.txt"; }
    bool ftplogexists() const;
    void appendftplog(const std::vector<std::string>& lines);
    // A record of two lines: the text, then "Error occured at:" and the time and date.
    void appendftplogerror(const std::string& text);
    // The error counter in the store, counted only while "ftplog.txt" exists.
    void incrementerrorcount();

    // ---- agendas (an item that matches no keyword is skipped with a log line)
    void whatnextmail();
    void whatnextftp();
    void deferreddownloads();

    // ---- end of run
    void abortprogram();

    // ---- host interplay
    void handshakestart();
    void handshakeend();
    void getthedate();
    void SendDataMessage(uint16_t lparam, const std::string& s);
    int ExecuteFile(const std::string& fileName, const std::string& params, const std::string& defaultDir,
                    int showCmd);
    WallTime now() { return loop.clock().wallNow(); }
    // The current time as a UTC time point (the clock's wall time carries no zone).
    WallTime NowUTC() { return loop.clock().wallNow(); }
    std::string timedate() { return timeDateText(now()); }

    // ---- the settings store
    SettingsStore& FTPIni();
    std::string setting(const std::string& section, const std::string& ident);
    bool flag(const std::string& section, const std::string& ident) { return setting(section, ident) == "yes"; }
    // A decimal number; `def` when the value is empty; a conversion error otherwise.
    int32_t number(const std::string& section, const std::string& ident, int32_t def);
    // Replaces the list with the value names of the section (empty when there is none).
    void loadList(StringList& list, const std::string& section);

    // ---- the transfer clients of the main server session and their events
    // Start-up configuration of the clients from the run's settings.
    void configureclients();
    // The client of the main server session: SFTPclient in SFTP mode, else ftpclient.
    RemoteClient& mainclient();
    // Uploads the working lists on the main session (the SFTP loop in SFTP mode).
    void upload();
    void uploadfiles();
    void uploadfilessftp();
    // Back into the web directory, where the main log-on put the session.
    void returntowebdir(RemoteClient& client);

    void ftpclientTransfer(int64_t bytesTransferred);
    void SFTPclientTransfer(int64_t bytesTransferred, const std::string& remoteFile);
    void ftpclientPITrail(const std::string& message);
    void ftpclientError(const std::string& description);
    void sftpclientError(const std::string& description);
    void ftpclientSSLServerAuthentication(const std::string& subject, const std::string& issuer,
                                          const std::string& status);
    void ftpclientSSLStatus(const std::string& message);
    void ftpclientConnectionStatus(const std::string& description);
    void SFTPclientConnected(const std::string& description);
    void sftpclientConnectionStatus(const std::string& description);
    void sftpclientSSHStatus(const std::string& message);

    RunState st;
    EventLoop& loop;
    View& view;
    Host& host;
    Connection connection;

    Timer Timer1;
    Timer StartTimer;
    Timer Timeroverall;
    Timer Timerlogin;
    Timer sharetimer;
    Timer clocksynctimer;
    Timer Timerrotate;
    Timer Timerredial;

    FtpClient ftpclient;
    SftpClient SFTPclient;
    FtpClient shareftp; // the internet-sharing probe
    // Where the main log-on left the session: the web directory when the change into it
    // succeeded, else the log-on folder.
    RemotePath webdirpath;

private:
    void bindclientevents();
    void uploadloop(bool sftp);
    void startupfromstore();
    bool openstore();
    void readcounters();
    void readfolders();
    void snapshotandagendas();
    void applystartmode();

    std::unique_ptr<SettingsStore> store_;
    std::unique_ptr<Operations> ops_;
    bool closed_ = false;
    bool killed_ = false;
    int interrupts_ = 0;
};

// The session log's form of a line: the log-in lines of the protocol trail are masked.
std::string maskLogLine(const std::string& msg);

// The summary that the end of run appends to "ftplog.txt": the uploaded files, the finish
// time, the minutes taken and the kilobytes of the run; then the day and month counters.
StringList summaryLines(const StringList& files, const std::string& finishedAt, int32_t seconds, int64_t totalbytes);
StringList counterLines(int64_t day, int64_t month);

// The web-files folder from its stored value: a separator appended, then one pass that
// removes the first of two separators standing together.
std::string webFilesFolder(const std::string& stored, const std::string& location);
// The log-files folder from its stored value: a separator appended, nothing removed.
std::string logFilesFolder(const std::string& stored, const std::string& location);

} // namespace skpush
