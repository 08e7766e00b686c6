#include "frame/uploadform.h"

#include "connect/clocksync.h"
#include "connect/connection.h"
#include "download/downloads.h"
#include "frame/hostinterplay.h"
#include "frame/keys.h"
#include "mail/mail.h"
#include "networks/aprs.h"
#include "networks/networks.h"
#include "platform/convert.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "upload/mainserver.h"
#include "upload/otherservers.h"

#include <csignal>
#include <unistd.h>

namespace skpush {

Tuploadform::Tuploadform(EventLoop& l, View& v, Host& h, std::string location)
    : Timer1(l, 1000, [this] { Timer1Timer(); }),
      StartTimer(l, 1000, [this] { StartTimerTimer(); }),
      Timeroverall(l, 60000, [this] { TimeroverallTimer(); }),
      loop_(l), view_(v), host_(h), log_(v, settings_, l.clock(), location), record_(l.clock()),
      run_(st, settings_, log_, record_, l, v, h, subs_, *this), agenda_(run_)
{
    st.location = std::move(location);
    subs_.mainserver = std::make_unique<MainServer>(run_);
    subs_.otherservers = std::make_unique<OtherServers>(run_);
    subs_.networks = std::make_unique<StationNetworks>(run_);
    subs_.aprs = std::make_unique<AprsSender>(run_);
    subs_.mail = std::make_unique<Mail>(run_);
    subs_.downloads = std::make_unique<Downloads>(run_);
    subs_.connection = std::make_unique<Connection>(run_);
    subs_.clocksync = std::make_unique<ClockSync>(run_);
}

Tuploadform::~Tuploadform() { FormDestroy(); }

void Tuploadform::FormCreate()
{
    log_.clear();
    run_.Log("***Start Time/date***:" + run_.timedate());
    if (!takerunlock())
        return;
    record_.started();
    // From here on an error anywhere, the rest of the start-up included, goes to the handler.
    loop_.setErrorHandler([this](const std::string& message) { MyExceptionHandler(message); });
    loop_.watchSignals({SIGTERM, SIGINT, SIGUSR1}, [this](int signo) { onSignal(signo); });
    view_.setCaption(kCaption);
    view_.setTrayHint(kTrayHint);
    view_.setTrayVisible(true);
    Timer1.setEnabled(true);
    loop_.dispatch([this] { startupfromstore(); });
    // A run that ends without a chance to say so (a power cut, SIGKILL) leaves a record that
    // says it was running, with its agendas still to do, rather than the record of the run
    // before.
    writerecord(true);
}

void Tuploadform::FormDestroy()
{
    if (recording_ == RecordState::Running) {
        recording_ = RecordState::Written;
        writerecord(false);
    }
    settings_.close();
}

void Tuploadform::writerecord(bool running)
{
    if (running)
        recording_ = RecordState::Running;
    RunRecord::Context c;
    c.program = "skpush";
    c.version = SKPUSH_VERSION;
    c.store = st.storename;
    c.pid = static_cast<long>(::getpid());
    c.leftEmail.assign(st.ListBoxemailtodo.begin(), st.ListBoxemailtodo.end());
    c.leftFtp.assign(st.ListBoxftptodo.begin(), st.ListBoxftptodo.end());
    c.running = running;
    try {
        replaceFile(st.location + kRunRecordFile, record_.document(c));
    } catch (const std::exception& e) {
        // After Kill the session log is silent: nothing shows then.
        log_.LogDirect(e.what());
    }
}

void Tuploadform::Close()
{
    if (closed_)
        return;
    closed_ = true;
    view_.setWindowState(WindowState::Hidden);
    loop_.quit();
}

void Tuploadform::Timer1Timer()
{
    ++timetakenseconds_;
    view_.setTrayImage(0);
}

void Tuploadform::StartTimerTimer()
{
    StartTimer.setEnabled(false);
    if (hideinsystemtray_ && settings_.setting(keys::kStartMinimized, "option no icon") == "yes")
        view_.setTrayVisible(false);
    recordingstorefailure([this] { handshakestart(settings_, [this](const std::string& l) { run_.Log(l); }); });
    if (donestart_)
        return;
    donestart_ = true;
    view_.setProgress(0);
    subs_.connection->startconnection();
    view_.setProgress(0);
}

void Tuploadform::TimeroverallTimer()
{
    overallcount_ = toInt16(overallcount_ + 1);
    if (overallcount_ <= overallcountlimit_)
        return;
    record_.ended(RunRecord::Ending::TimeOut);
    try {
        run_.Log("Overall time out");
        // A store that another program keeps locked must not keep the time-out from closing
        // the run; the end of run tries again.
        try {
            handshakeend(settings_);
        } catch (const StoreError& e) {
            run_.Log(e.what());
        }
        subs_.connection->overalltimeout();
        loop_.clock().sleep(1000);
        if (log_.ftplogexists()) {
            log_.incrementerrorcount();
            log_.appendftplog({"Program closed after " + std::to_string(overallcount_) + " minutes time out",
                               "Error occured at: " + run_.timedate()});
            st.killingnow = true;
            for (Subsystem* s : subs_.all()) {
                try {
                    s->stop();
                } catch (const std::exception& e) {
                    run_.Log(e.what());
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

// ---- buttons

void Tuploadform::Button1Click()
{
    record_.ended(RunRecord::Ending::Abort);
    // A locked store does not keep Abort from stopping the run; the end of run tries again.
    try {
        handshakeend(settings_);
    } catch (const StoreError& e) {
        run_.Log(e.what());
    }
    run_.Log("Quitting ....please wait 3 seconds....");
    st.killingnow = true;
    if (st.activeconnectionflag || st.cablemodemflag)
        Close();
}

void Tuploadform::Button2Click() { view_.setWindowState(WindowState::Hidden); }

void Tuploadform::Button4Click()
{
    st.killingnow = true;
    killed_ = true;
    // The record keeps the run as it stands now; FormDestroy writes it, the one write after
    // Kill.
    record_.ended(RunRecord::Ending::Kill);
    // Nothing more is written: no log line, no file, no value in the store.
    log_.silence();
    if (settings_.isOpen())
        settings_.FTPIni().freeze();
    Close();
}

void Tuploadform::Button5Click() { whatnextmail(); }

void Tuploadform::TrayIcon1Click() { view_.setWindowState(WindowState::Shown); }

void Tuploadform::TrayIcon1DblClick() { view_.setWindowState(WindowState::Hidden); }

void Tuploadform::onSignal(int signo)
{
    switch (signo) {
    case SIGTERM:
        // A service manager's stop: Abort, and the run closes whatever the connection.
        loop_.dispatch([this] { Button1Click(); });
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

// ---- errors

void Tuploadform::MyExceptionHandler(const std::string& message)
{
    // Must not fail itself: whatever goes wrong here is only logged.
    try {
        run_.Log("ERROR: " + message + " at time/date " + run_.timedate() + " agenda item: " + st.nexttodostr);
        record_.uncaughterror(message);
        if (Connection::isRedialError(message)) {
            subs_.connection->ScheduleRedial();
        } else if (!st.doingabortnow2) {
            record_.ended(RunRecord::Ending::Error);
            abortprogram();
        }
    } catch (const std::exception& e) {
        log_.LogDirect(e.what());
    } catch (...) {
        log_.LogDirect("Unknown error");
    }
}

} // namespace skpush
