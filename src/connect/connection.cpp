#include "connect/connection.h"

#include "frame/hostinterplay.h"
#include "frame/keys.h"
#include "platform/addresses.h"
#include "platform/convert.h"
#include "transfer/pieces.h"

namespace skpush {

namespace {
const char* const kRedialErrors[] = {"There was no answer.", "678: There is no answer.", "Keine Antwort.",
                                     "Die Telefonleitung besetzt."};
const char* const kReconnectTitle = "Reestablish Connection";
// How often a dial-up session looks for the reconnect prompt.
const int64_t kConnectionCheckMs = 10000;
} // namespace

Connection::Connection(Run& r)
    : Subsystem(r), sharetimer(r.loop, 35000, [this] { sharetimerTimer(); }),
      Timerredial(r.loop, 60000, [this] { TimerredialTimer(); }),
      Timercheckconnection(r.loop, kConnectionCheckMs, [this] { TimercheckconnectionTimer(); })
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

void Connection::startup()
{
    redialnumber = toInt16(run.number("Redial", "number", 2));
    hitcancel = onWhenTrueOrEmpty(run.setting("Cancel reconnect", keys::kOption));
    run.st.cablemodemflag = onWhenTrueOrEmpty(run.setting("Cablemodem", keys::kOption));
    run.Log(run.st.cablemodemflag ? "Permanent connection selected" : "Dial-up connection selected");
}

void Connection::readsharingperiod()
{
    if (const std::string share = run.setting("Internet Share", "period"); !share.empty())
        sharetimer.setInterval(int64_t{StrToInt(share)} * 10);
}

void Connection::configureclients()
{
    shareftp.Passive = run.flag(keys::kConnections, "use passive");
    shareftp.TimeoutSeconds = run.st.ftptimeout;
}

void Connection::stop() { shareftp.Interrupt(); }

void Connection::startconnection()
{
    RunState& st = run.st;
    if (st.cablemodemflag) {
        if (st.activeconnectionflag)
            return;
        run.Log("Permanent connection, will do ftp now");
        if (internetsharing())
            shareandwait();
        else
            run.whatnextmail();
    } else if (st.activeconnectionflag || st.alreadystarted) {
        // A line that is up already: no wait follows the probe.
        if (internetsharing() && !st.alreadystarted)
            share();
        else
            run.whatnextmail();
    } else {
        doDialClick();
    }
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

// A probe whose log-on fails is not caught here: its error reaches the run's error handler,
// which logs it and ends the run, so neither the wait nor the agenda follows. The host may
// name a port of its own ("host:2121"), else 21.
void Connection::shareftplogon(const std::string& host)
{
    const ServerAddress server = serveraddress(host, 21);
    shareftp.RemoteHost = server.host;
    shareftp.RemotePort = server.port;
    shareftp.User = "anonymous";
    shareftp.Password = "anonymous@";
    shareftp.Logon();
    // The line is up: the session itself is of no use.
    tryclient([this] { shareftp.Logoff(); });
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

void Connection::logonconnectioncheck()
{
    dialupentry_ = run.setting(keys::kConnections, "ISP");
    Timercheckconnection.setEnabled(true);
}

void Connection::TimercheckconnectionTimer()
{
    if (hitcancel)
        checkfordisconnection();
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
        run.Log(std::string("Answering the ") + kReconnectTitle + " prompt" +
                (dialupentry_.empty() ? "" : " of " + dialupentry_) + "; the run closes");
        ws.bringToTop(h);
        SendKeyTo(ws, kReconnectTitle, u"\u00F3"); // Down
        ws.bringToTop(h);
        SendKeyTo(ws, kReconnectTitle, u"\r");
        run.Close();
    }
}

} // namespace skpush
