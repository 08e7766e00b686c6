#include "frame/sessionlog.h"

#include "frame/keys.h"
#include "platform/convert.h"
#include "platform/datetime.h"
#include "platform/files.h"

namespace skpush {

std::string maskLogLine(const std::string& msg)
{
    // The protocol trail must not show the log-in: a line that begins with PASS (the password
    // command, or any word that begins so) or with "USER " is replaced as a whole.
    if (msg.compare(0, 4, "PASS") == 0)
        return "PASSWORD=****";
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
    ConnLog_.push_back(msg);
    view_.logAdded(msg);
}

void SessionLog::Log(const std::string& msg)
{
    const std::string m = maskLogLine(msg);
    LogDirect(m);
    // A watcher may stop watching (or start) while it is told.
    const auto watchers = watchers_;
    for (const auto& w : watchers)
        w.second(m);
}

void SessionLog::Log2(const std::string& msg)
{
    Memoagenda_.push_back(msg);
    view_.agendaAdded(msg);
}

void SessionLog::addfile(const std::string& line)
{
    Memofiles_.push_back(line);
    view_.filesAdded(line);
}

void SessionLog::clear()
{
    ConnLog_.clear();
    view_.logCleared();
}

int SessionLog::watch(Watcher w)
{
    watchers_.emplace_back(nextWatcher_, std::move(w));
    return nextWatcher_++;
}

void SessionLog::unwatch(int id)
{
    std::erase_if(watchers_, [id](const auto& w) { return w.first == id; });
}

bool SessionLog::ftplogexists() const { return fileExists(ftplogpath()); }

void SessionLog::appendftplog(const std::vector<std::string>& lines) { appendTextLines(ftplogpath(), lines); }

void SessionLog::appendftplogerror(const std::string& text)
{
    appendftplog({text, "Error occured at:" + timedate()});
}

void SessionLog::incrementerrorcount()
{
    if (!ftplogexists())
        return;
    const std::string v = settings_.setting(keys::kErrorCount, keys::kErrorCountNumber);
    const int16_t n = toInt16(int64_t{v.empty() ? 0 : StrToInt(v)} + 1);
    settings_.FTPIni().WriteString(keys::kErrorCount, keys::kErrorCountNumber, std::to_string(n));
}

std::string SessionLog::timedate() { return timeDateText(clock_.wallNow()); }

} // namespace skpush
