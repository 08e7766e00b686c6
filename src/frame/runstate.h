// The state that several parts of a run share. Each subsystem keeps its own state; what is
// here is read or written by more than one of them, and each field says who sets and clears it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace skpush {

using StringList = std::vector<std::string>;

struct RunState {
    // ---- Folders, each with a trailing separator, and the store of this installation: set
    // at start-up, read everywhere.
    std::string location;
    std::string webfileslocation;
    std::string logfileslocation;
    std::string storename;

    // ---- Settings read at start that several subsystems use.
    // Permanent connection ("Cablemodem"): the start timer, Abort, the time-out, the end of
    // run and the connection subsystem read it.
    bool cablemodemflag = false;
    // The HTTP time-out in seconds ("Wunderground"/"timer"): the network uploads and the
    // HTTP downloads.
    int16_t httptimeout = 30;
    // The FTP time-out in seconds ("FTP timeout"/"period" x 10): every FTP and SFTP client.
    int64_t ftptimeout = 300;

    // ---- The agendas and the working lists. The start-up loads the agendas; the agenda steps
    // take their items; the warning e-mail may append one. The working lists, paired by
    // position, are filled just before an operation runs and consumed by it.
    std::deque<std::string> ListBoxemailtodo;
    std::deque<std::string> ListBoxftptodo;
    StringList FilesList;       // local paths
    StringList remotefileslist; // remote names or URLs
    // The item being worked on, set by both agenda steps; the error handler quotes it.
    std::string nexttodostr;

    // ---- Closing. Set by Kill, Abort, the time-outs and the end of run; never cleared. Both
    // agenda steps stop taking items, and nothing starts a further transfer.
    bool killingnow = false;
    // The end of run has started: set by the end of run, read by every path that would start
    // it again.
    bool doingabortnow2 = false;
    // A connection is up and is to stay up: set by the end of run ("stay connected"), read by
    // the start timer, Abort, the time-out and the connection subsystem.
    bool activeconnectionflag = false;
    // The e-mail agenda step has run: set by it; the start timer and the redial read it.
    bool alreadystarted = false;

    // ---- Suspension flags: while one is set the e-mail agenda step takes no items. Each is
    // set by the job that starts (clock sync, the mesonet and HTTP downloads, APRS) and
    // cleared by its completion, which calls the step again. The end of the e-mail agenda sets
    // doingaprssendingnow for good.
    bool httpdownloading = false, httpdownloading2 = false, httpdownloading3 = false;
    bool doingaprssendingnow = false;
    // APRS sending was started from the agenda: set by "do aprs data send", cleared by both
    // agenda steps before each item, read by the APRS sender.
    bool doingaprssendingnow2 = false;

    // ---- Deferred downloads: marked by the e-mail agenda items, run and cleared at the end of
    // an agenda (or by the log-on when there is no main server).
    bool doftpdownload1 = false, doftpdownload2 = false, doftpdownload3 = false;
    bool doAWS09download = false;

    // ---- What the uploads leave for others.
    // Bytes uploaded in the run: added by every upload loop, written by the end of run.
    int64_t totalbytes = 0;
    // An FTP or SFTP upload loop has run: set by the upload loops, never cleared; the APRS
    // failure detector sleeps from then on.
    bool nowdoingftpuploads = false;
    // The averages/extremes upload ran: set by its item; the end of run writes
    // "ftpavextlog.txt".
    bool doingavextupload = false;
    // The remote-control file was found on the server: set by its item; the end of run keeps
    // a dial-up line open.
    bool remotecontrolfound = false;
};

} // namespace skpush
