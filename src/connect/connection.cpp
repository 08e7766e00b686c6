#include "connect/connection.h"

#include "frame/hostinterplay.h"
#include "frame/keys.h"
#include "platform/addresses.h"
#include "platform/convert.h"

namespace skpush {

namespace {
const char* const kRedialErrors[] = {"There was no answer.", "678: There is no answer.", "Keine Antwort.",
                                     "Die Telefonleitung besetzt."};
const char* const kReconnectTitle = "Reestablish Connection";
} // namespace

Connection::Connection(Run& r)
    : Subsystem(r), sharetimer(r.loop, 35000, [this] { sharetimerTimer(); }),
      Timerredial(r.loop, 60000, [this] { TimerredialTimer(); })
{
    // The probe only brings the line up; the loop runs while it waits.
    shareftp.events.pump = [this] { return run.loop.pump(); };
}

bool Connection::isRedialError(const std::string& message)
{
    for (const char* e : kRedialErrors)
        if (message == e)
            return true;
    return false;
}

void Connection::readsharingperiod()
{
    if (const std::string share = run.setting("Internet Share", "period"); !share.empty())
        sharetimer.setInterval(int64_t{StrToInt(share)} * 10);
}

void Connection::readredialsettings()
{
    redialnumber = toInt16(run.number("Redial", "number", 2));
    hitcancel = onWhenTrueOrEmpty(run.setting("Cancel reconnect", keys::kOption));
}

void Connection::configureclients()
{
    shareftp.Passive = run.flag(keys::kConnections, "use passive");
    shareftp.TimeoutSeconds = run.st.ftptimeout;
}

// ---- internet sharing

bool Connection::internetsharing() { return run.setting(keys::kExecuteskpush, keys::kInternetSharing) == "yes"; }

void Connection::announceandprobe()
{
    run.Log("Internet sharing...");
    const std::string host = run.setting(keys::kConnections, "FTPHost");
    shareftplogon(host.empty() ? addressOf(kShareFtpHost) : host);
}

void Connection::shareandwait()
{
    announceandprobe();
    sharetimer.setEnabled(true);
}

void Connection::share() { announceandprobe(); }

void Connection::shareftplogon(const std::string& host)
{
    shareftp.RemoteHost = host;
    shareftp.RemotePort = 21;
    shareftp.User = "anonymous";
    shareftp.Password = "anonymous@";
    tryclient([this] {
        shareftp.Logon();
        shareftp.Logoff();
    });
}

void Connection::sharetimerTimer()
{
    sharetimer.setEnabled(false);
    run.whatnextmail();
}

// ---- dial-up

void Connection::doDialClick()
{
    const std::string isp = run.setting(keys::kConnections, "ISP");
    if (!isp.empty())
        run.log.LogDirect("Starting to Dial Connection: " + isp);
}

void Connection::ScheduleRedial()
{
    run.Log("Schedule redial");
    RedialCount = toInt16(RedialCount + 1);
    run.Log("Will redial in 1 minute");
    if (run.log.ftplogexists())
        run.log.appendftplogerror("Scheduled to do a redial");
    if (RedialCount > redialnumber) {
        if (run.log.ftplogexists())
            run.log.appendftplogerror("Redial count exceeded");
        run.handshakeend();
        run.loop.clock().sleep(1000);
        run.st.killingnow = true;
        // The application ends at once.
        run.Close();
        return;
    }
    Timerredial.setEnabled(true);
}

void Connection::TimerredialTimer()
{
    Timerredial.setEnabled(false);
    if (run.st.activeconnectionflag || run.st.cablemodemflag || run.st.alreadystarted)
        return;
    doDialClick();
}

// ---- the reconnect prompt

void Connection::overalltimeout()
{
    if (hitcancel)
        checkfordisconnection();
}

void Connection::checkfordisconnection()
{
    WindowSystem& ws = run.host.windows();
    for (WindowHandle h : ws.topLevelWindows()) {
        if (ws.windowTitle(h, 80) != kReconnectTitle)
            continue;
        ws.bringToTop(h);
        SendKeyTo(ws, kReconnectTitle, u"\u00F3"); // Down
        ws.bringToTop(h);
        SendKeyTo(ws, kReconnectTitle, u"\r");
        run.Close();
    }
}

} // namespace skpush
