/*
 * Keeps three line lists in memory (the session log, the agenda display and the uploaded-files
 * memo); each line's control characters are escaped, the line is stored, and the stored copy is
 * passed to the view. Log also masks log-in lines and hands the result to every watcher. The
 * ftplog helpers append escaped records to "ftplog.txt", and the error counter in the settings
 * store goes up only while that file exists. Once silence() is called, every method that adds or
 * writes returns at once; clear() still empties the log.
 */
#include "frame/sessionlog.h"

#include "frame/keys.h"
#include "platform/convert.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/safetext.h"

namespace skpush {

std::string maskLogLine(const std::string& msg)
{
    // The protocol trail must not show the log-in: a line that begins with PASS (the password
    // command, or any word that begins so) or with "USER " is replaced as a whole.
    if (msg.compare(0, 4, "PASS") == 0)
        return "PASSWORD=****";
    // The space is part of the match, so a bare "USER" of four characters is kept as it is.
    if (msg.compare(0, 5, "USER ") == 0)
        return "USER=****";
    return msg;
}

SessionLog::SessionLog(View& view, Settings& settings, Clock& clock, std::string location)
    : view_(view), settings_(settings), clock_(clock), location_(std::move(location))
{
}

void SessionLog::LogDirect(const std::string& msg)
{
    if (silenced_)
        return;
    ConnLog_.push_back(escapeControlCharacters(msg));
    // The view gets the stored element, so it shows exactly the escaped text the list keeps.
    view_.logAdded(ConnLog_.back());
}

void SessionLog::Log(const std::string& msg)
{
    if (silenced_)
        return;
    const std::string m = escapeControlCharacters(maskLogLine(msg));
    // The watchers below receive the same masked, escaped text that is handed to LogDirect here.
    LogDirect(m);
    // A watcher may stop watching (or start) while it is told.
    const auto watchers = watchers_;
    // Because the loop runs over a copy, a watcher that unwatches during the call still receives
    // this line.
    for (const auto& w : watchers)
        w.second(m);
}

void SessionLog::Log2(const std::string& msg)
{
    if (silenced_)
        return;
    Memoagenda_.push_back(escapeControlCharacters(msg));
    view_.agendaAdded(Memoagenda_.back());
}

void SessionLog::addfile(const std::string& line)
{
    if (silenced_)
        return;
    Memofiles_.push_back(escapeControlCharacters(line));
    view_.filesAdded(Memofiles_.back());
}

void SessionLog::clear()
{
    // This ignores silence and empties only the session log; the agenda display and the files memo
    // keep their lines.
    ConnLog_.clear();
    view_.logCleared();
}

int SessionLog::watch(Watcher w)
{
    watchers_.emplace_back(nextWatcher_, std::move(w));
    // Ids start at 1 and only grow, so none is handed out twice; unwatch with an unknown id
    // removes nothing.
    return nextWatcher_++;
}

void SessionLog::unwatch(int id)
{
    std::erase_if(watchers_, [id](const auto& w) { return w.first == id; });
}

bool SessionLog::ftplogexists() const { return fileExists(ftplogpath()); }

void SessionLog::appendftplog(const std::vector<std::string>& lines)
{
    if (silenced_)
        return;
    std::vector<std::string> shown;
    shown.reserve(lines.size());
    for (const auto& l : lines)
        shown.push_back(escapeControlCharacters(l));
    // One record is written whole or not at all.
    appendTextLines(ftplogpath(), shown);
}

void SessionLog::appendftplogerror(const std::string& text)
{
    appendftplog({text, "Error occured at:" + timedate()});
}

void SessionLog::incrementerrorcount()
{
    if (silenced_ || !ftplogexists())
        return;
    const std::string v = settings_.setting(keys::kErrorCount, keys::kErrorCountNumber);
    const int32_t stored = counterValue(v, std::string(keys::kErrorCount) + "/" + keys::kErrorCountNumber,
                                        [this](const std::string& line) { Log(line); });
    // If the stored value is "41", 42 is written back; a value that is not a number is logged and
    // counted as 0, so "1" is written.
    const int16_t n = toInt16(int64_t{stored} + 1);
    settings_.FTPIni().WriteString(keys::kErrorCount, keys::kErrorCountNumber, std::to_string(n));
}

std::string SessionLog::timedate() { return timeDateText(clock_.wallNow()); }

} // namespace skpush
