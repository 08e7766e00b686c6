// The connection of a run: the internet-sharing probe and its wait, the dial step of dial-up
// mode, the redial schedule after a no-answer or busy line, and the answer to the system's
// reconnect prompt at the overall time-out.
#pragma once

#include "frame/subsystem.h"
#include "platform/eventloop.h"
#include "platform/ftpclient.h"

#include <cstdint>
#include <string>

namespace skpush {

class Connection : public Subsystem {
public:
    explicit Connection(Run& run);

    // The start-up's reads: the sharing wait, then the redial settings.
    void readsharingperiod();
    void readredialsettings();
    void configureclients();

    // "Executeskpush"/"internet sharing": the run brings a shared line up first.
    bool internetsharing();
    // The sharing probe, then the wait that starts the e-mail agenda (permanent connection).
    void shareandwait();
    // The sharing probe alone.
    void share();
    // A log-on whose only purpose is to bring the shared line up.
    virtual void shareftplogon(const std::string& host);
    // The end of the sharing wait starts the e-mail agenda.
    void sharetimerTimer();

    // Dial-up mode names the connection it would use; it does not dial.
    void doDialClick();
    // After a no-answer or busy-line error.
    void ScheduleRedial();
    void TimerredialTimer();

    // The overall time-out: the reconnect prompt is answered when the settings ask for it.
    void overalltimeout();
    // Answers an open "Reestablish Connection" prompt with Down and Enter and closes the run.
    void checkfordisconnection();

    // The error texts of a line that did not answer or was busy.
    static bool isRedialError(const std::string& message);

    Timer sharetimer;
    Timer Timerredial;
    FtpClient shareftp; // the internet-sharing probe

private:
    void announceandprobe();

    int16_t redialnumber = 2;
    int16_t RedialCount = 0;
    // "Cancel reconnect": answer the reconnect prompt at the time-out.
    bool hitcancel = false;
};

} // namespace skpush
