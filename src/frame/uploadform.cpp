#include "frame/uploadform.h"

#include "frame/keys.h"
#include "frame/operations.h"
#include "platform/addresses.h"
#include "platform/convert.h"

#include <csignal>

namespace skpush {

namespace {
// The clients the overall time-out stops, in this order.
const char* const kClients[] = {"ftpclient",        "SFTPclient",       "ftpclientnoaa",
                                "httpgetfile",      "httpclocksync",    "httpwunderground",
                                "httphamweather",   "sendmail",         "newsendemail"};
} // namespace

Tuploadform::Tuploadform(EventLoop& l, View& v, Host& h, std::string location)
    : loop(l), view(v), host(h), connection(*this),
      Timer1(l, 1000, [this] { Timer1Timer(); }),
      StartTimer(l, 1000, [this] { StartTimerTimer(); }),
      Timeroverall(l, 60000, [this] { TimeroverallTimer(); }),
      Timerlogin(l, 1000, [this] { TimerloginTimer(); }),
      sharetimer(l, 35000, [this] { connection.sharetimerTimer(); }),
      clocksynctimer(l, 15000, [this] { ops().clocksynctimerTimer(); }),
      Timerrotate(l, 10, [this] { TimerrotateTimer(); }),
      Timerredial(l, 60000, [this] { connection.TimerredialTimer(); }),
      ops_(std::make_unique<Operations>(*this))
{
    st.location = std::move(location);
    bindclientevents();
}

Tuploadform::~Tuploadform() { FormDestroy(); }

void Tuploadform::setOperations(std::unique_ptr<Operations> ops) { ops_ = std::move(ops); }

// ---- the settings store

SettingsStore& Tuploadform::FTPIni()
{
    if (!store_)
        throw StoreError("The settings store is not open");
    return *store_;
}

std::string Tuploadform::setting(const std::string& section, const std::string& ident)
{
    return FTPIni().ReadString(section, ident, "");
}

int32_t Tuploadform::number(const std::string& section, const std::string& ident, int32_t def)
{
    const std::string v = setting(section, ident);
    return v.empty() ? def : StrToInt(v);
}

void Tuploadform::loadList(StringList& list, const std::string& section)
{
    list.clear();
    FTPIni().ReadSection(section, list);
}

// ---- lifecycle

void Tuploadform::FormCreate()
{
    st.checkfilesize = true;
    st.olddial = true;
    st.count = 1;
    // The heartbeat carries the name "SK_MSG" itself; the number stays for the record.
    st.RegMsgHandle = 0xC000;
    st.ConnLog.clear();
    view.logCleared();
    Log("***Start Time/date***:" + timedate());
    // From here on an error anywhere, the rest of the start-up included, goes to the handler.
    loop.setErrorHandler([this](const std::string& message) { MyExceptionHandler(message); });
    loop.watchSignals({SIGTERM, SIGINT, SIGUSR1}, [this](int signo) { onSignal(signo); });
    view.setCaption(kCaption);
    view.setTrayHint(kTrayHint);
    view.setTrayVisible(true);
    Timer1.setEnabled(true);
    loop.dispatch([this] { startupfromstore(); });
}

void Tuploadform::FormDestroy() { store_.reset(); }

void Tuploadform::Close()
{
    if (closed_)
        return;
    closed_ = true;
    view.setWindowState(WindowState::Hidden);
    loop.quit();
}

void Tuploadform::Timer1Timer()
{
    ++st.timetakenseconds;
    view.setTrayImage(0);
}

void Tuploadform::StartTimerTimer()
{
    StartTimer.setEnabled(false);
    if (st.hideinsystemtray && setting(keys::kStartMinimized, "option no icon") == "yes")
        view.setTrayVisible(false);
    handshakestart();
    if (st.donestart)
        return;
    st.donestart = true;
    view.setProgress(0);
    auto shareHost = [this] {
        const std::string h = setting(keys::kConnections, "FTPHost");
        return h.empty() ? addressOf(kShareFtpHost) : h;
    };
    if (st.cablemodemflag) {
        if (!st.activeconnectionflag) {
            Log("Permanent connection, will do ftp now");
            if (setting(keys::kExecuteskpush, keys::kInternetSharing) == "yes") {
                Log("Internet sharing...");
                ops().shareftplogon(shareHost());
                sharetimer.setEnabled(true);
            } else {
                whatnextmail();
            }
        }
    } else if (st.activeconnectionflag || st.alreadystarted) {
        if (setting(keys::kExecuteskpush, keys::kInternetSharing) == "yes" && !st.alreadystarted) {
            Log("Internet sharing...");
            ops().shareftplogon(shareHost());
        } else {
            whatnextmail();
        }
    } else {
        connection.doDialClick();
    }
    view.setProgress(0);
}

void Tuploadform::TimeroverallTimer()
{
    st.overallcount = toInt16(st.overallcount + 1);
    if (st.overallcount <= st.overallcountlimit)
        return;
    try {
        Log("Overall time out");
        handshakeend();
        if (st.hitcancel)
            connection.checkfordisconnection();
        loop.clock().sleep(1000);
        if (ftplogexists()) {
            incrementerrorcount();
            appendftplog({"Program closed after " + std::to_string(st.overallcount) + " minutes time out",
                          "Error occured at: " + timedate()});
            st.killingnow = true;
            for (const char* client : kClients) {
                try {
                    ops().interruptclient(client);
                } catch (const std::exception& e) {
                    Log(e.what());
                }
            }
        }
        if (!st.cablemodemflag && !st.activeconnectionflag)
            st.killingnow = true;
    } catch (...) {
        Close();
        throw;
    }
    Close();
}

void Tuploadform::TimerloginTimer()
{
    Timerlogin.setEnabled(false);
    if (st.usesftp)
        ops().logintomainsftpserver();
    else
        ops().logintomainftpserver();
}

void Tuploadform::TimerrotateTimer()
{
    Timerrotate.setEnabled(false);
    if (st.aprserror < 2)
        ops().aprsdatasend2();
    else
        ops().aprsdatasend3();
}

// ---- buttons

void Tuploadform::Button1Click()
{
    handshakeend();
    Log("Quitting ....please wait 3 seconds....");
    st.killingnow = true;
    if (st.activeconnectionflag || st.cablemodemflag)
        Close();
}

void Tuploadform::Button2Click() { view.setWindowState(WindowState::Hidden); }

void Tuploadform::Button4Click()
{
    st.killingnow = true;
    killed_ = true;
    Close();
}

void Tuploadform::Button5Click() { whatnextmail(); }

void Tuploadform::TrayIcon1Click() { view.setWindowState(WindowState::Shown); }

void Tuploadform::TrayIcon1DblClick() { view.setWindowState(WindowState::Hidden); }

void Tuploadform::onSignal(int signo)
{
    switch (signo) {
    case SIGTERM:
        // A service manager's stop: Abort, and the run closes whatever the connection.
        loop.dispatch([this] { Button1Click(); });
        Close();
        break;
    case SIGINT:
        if (++interrupts_ == 1)
            Button1Click();
        else
            Button4Click();
        break;
    case SIGUSR1:
        Button5Click();
        break;
    default:
        break;
    }
}

} // namespace skpush
