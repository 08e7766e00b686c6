// The session log, the agenda display, "ftplog.txt" and the handler of uncaught errors.
#include "frame/keys.h"
#include "frame/operations.h"
#include "frame/uploadform.h"
#include "platform/convert.h"
#include "platform/files.h"

namespace skpush {

namespace {
// Texts of connection failures that the APRS sender's client reports; each one moves APRS
// on to its next server.
const char* const kAprsFailures[] = {"11001: [11001] Host not found",
                                     "101: You cannot change the RemoteHost at this time. A connection is in progress.",
                                     "10061: [10061] Host not found", "10057: "};

bool isAprsFailure(const std::string& m)
{
    for (const char* f : kAprsFailures)
        if (m == f)
            return true;
    return false;
}
} // namespace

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

void Tuploadform::LogDirect(const std::string& msg)
{
    st.ConnLog.push_back(msg);
    view.logAdded(msg);
}

void Tuploadform::Log(const std::string& msg)
{
    const std::string m = maskLogLine(msg);
    LogDirect(m);
    if (isAprsFailure(m) && !st.nowdoingftpuploads) {
        st.aprserror = toInt16(st.aprserror + 1);
        st.rotatingaprs = true;
        ops().clisocketdisconnect();
        LogDirect("Aprs error count= " + std::to_string(st.aprserror));
        LogDirect("Trying next server");
        if (st.aprserror == 1 || st.aprserror == 2)
            Timerrotate.setEnabled(true);
    }
}

void Tuploadform::Log2(const std::string& msg)
{
    st.Memoagenda.push_back(msg);
    view.agendaAdded(msg);
}

bool Tuploadform::ftplogexists() const { return fileExists(ftplogpath()); }

void Tuploadform::appendftplog(const std::vector<std::string>& lines) { appendTextLines(ftplogpath(), lines); }

void Tuploadform::appendftplogerror(const std::string& text)
{
    appendftplog({text, "Error occured at:" + timedate()});
}

void Tuploadform::incrementerrorcount()
{
    if (!ftplogexists())
        return;
    const std::string v = setting(keys::kErrorCount, keys::kErrorCountNumber);
    const int16_t n = toInt16(int64_t{v.empty() ? 0 : StrToInt(v)} + 1);
    FTPIni().WriteString(keys::kErrorCount, keys::kErrorCountNumber, std::to_string(n));
}

void Tuploadform::MyExceptionHandler(const std::string& message)
{
    // Must not fail itself: whatever goes wrong here is only logged.
    try {
        Log("ERROR: " + message + " at time/date " + timedate() + " agenda item: " + st.nexttodostr);
        if (Connection::isRedialError(message))
            connection.ScheduleRedial();
        else if (!st.doingabortnow2)
            abortprogram();
    } catch (const std::exception& e) {
        LogDirect(e.what());
    } catch (...) {
        LogDirect("Unknown error");
    }
}

} // namespace skpush
