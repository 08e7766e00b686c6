// The session log and the two other displays it feeds (the agenda display and the
// uploaded-files memo), "ftplog.txt" with its error records, and the error counter.
#pragma once

#include "frame/settings.h"
#include "frame/view.h"
#include "platform/clock.h"

#include <functional>
#include <string>
#include <vector>

namespace skpush {

class SessionLog {
public:
    // location: the program folder, which holds "ftplog.txt".
    SessionLog(View& view, Settings& settings, Clock& clock, std::string location);

    // A line of the session log, masked (the log-in of the protocol trail); the watchers see
    // it after it is added. Like every line this log writes (here, in the agenda display, the
    // uploaded-files memo and "ftplog.txt"), control characters show escaped, so that a name
    // or a server's reply cannot start a line of its own.
    void Log(const std::string& msg);
    // A line of the session log as it is: not masked, not watched.
    void LogDirect(const std::string& msg);
    // A line of the agenda display.
    void Log2(const std::string& msg);
    // A line of the uploaded-files memo.
    void addfile(const std::string& line);
    // Empties the session log (the start of a run).
    void clear();
    // After Kill: nothing more is logged or written, "ftplog.txt" and the error counter
    // included.
    void silence() { silenced_ = true; }
    bool silenced() const { return silenced_; }

    // Something that watches the lines of the session log (the APRS sender's failure
    // detector); returns an id for unwatch.
    using Watcher = std::function<void(const std::string& line)>;
    int watch(Watcher w);
    void unwatch(int id);

    const StringList& ConnLog() const { return ConnLog_; }
    const StringList& Memoagenda() const { return Memoagenda_; }
    const StringList& Memofiles() const { return Memofiles_; }

    // "ftplog.txt" in the program folder: appended to only when it exists.
    std::string ftplogpath() const { return location_ + "ftplog.txt"; }
    bool ftplogexists() const;
    void appendftplog(const std::vector<std::string>& lines);
    // A record of two lines: the text, then "Error occured at:" and the time and date.
    void appendftplogerror(const std::string& text);
    // The error counter in the store, counted only while "ftplog.txt" exists.
    void incrementerrorcount();
    // The long time and short date of now, as the log lines show them.
    std::string timedate();

private:
    View& view_;
    Settings& settings_;
    Clock& clock_;
    std::string location_;
    StringList ConnLog_, Memoagenda_, Memofiles_;
    std::vector<std::pair<int, Watcher>> watchers_;
    int nextWatcher_ = 1;
    bool silenced_ = false;
};

// The session log's form of a line: the log-in lines of the protocol trail are masked.
std::string maskLogLine(const std::string& msg);

} // namespace skpush
