#include "connect/connection.h"

#include "frame/hostinterplay.h"
#include "frame/keys.h"
#include "frame/operations.h"
#include "frame/uploadform.h"
#include "platform/convert.h"

namespace skpush {

namespace {
const char* const kRedialErrors[] = {"There was no answer.", "678: There is no answer.", "Keine Antwort.",
                                     "Die Telefonleitung besetzt."};
const char* const kReconnectTitle = "Reestablish Connection";
} // namespace

bool Connection::isRedialError(const std::string& message)
{
    for (const char* e : kRedialErrors)
        if (message == e)
            return true;
    return false;
}

void Connection::doDialClick()
{
    const std::string isp = f_.setting("Connections", "ISP");
    if (!isp.empty())
        f_.LogDirect("Starting to Dial Connection: " + isp);
}

void Connection::ScheduleRedial()
{
    f_.Log("Schedule redial");
    f_.st.RedialCount = toInt16(f_.st.RedialCount + 1);
    f_.Log("Will redial in 1 minute");
    if (f_.ftplogexists())
        f_.appendftplogerror("Scheduled to do a redial");
    if (f_.st.RedialCount > f_.st.redialnumber) {
        if (f_.ftplogexists())
            f_.appendftplogerror("Redial count exceeded");
        f_.handshakeend();
        f_.loop.clock().sleep(1000);
        f_.st.killingnow = true;
        f_.Terminate();
        return;
    }
    f_.Timerredial.setEnabled(true);
}

void Connection::TimerredialTimer()
{
    f_.Timerredial.setEnabled(false);
    if (f_.st.activeconnectionflag || f_.st.cablemodemflag || f_.st.alreadystarted)
        return;
    doDialClick();
}

void Connection::sharetimerTimer()
{
    f_.sharetimer.setEnabled(false);
    f_.whatnextmail();
}

void Connection::checkfordisconnection()
{
    WindowSystem& ws = f_.host.windows();
    for (WindowHandle h : ws.topLevelWindows()) {
        if (ws.windowTitle(h, 80) != kReconnectTitle)
            continue;
        ws.bringToTop(h);
        SendKeyTo(ws, kReconnectTitle, u"\u00F3"); // Down
        ws.bringToTop(h);
        SendKeyTo(ws, kReconnectTitle, u"\r");
        f_.Close();
    }
}

} // namespace skpush
