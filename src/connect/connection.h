// The connection of a run: the mode (a permanent connection, the same shared with a probe
// that brings the line up first, or dial-up), the start of the work once the run knows how it
// reaches the internet, the dial step of dial-up mode, the connection check of a dial-up
// log-on, the redial schedule after a no-answer or busy line, and the answer to the system's
// reconnect prompt.
//
// This program does not dial: in dial-up mode it names the connection it would use, and the
// agenda waits (for "Skip agenda", or the overall time-out ends the run).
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

    // ---- the start-up's reads
    // The redial limit, the answer to the reconnect prompt, and the mode ("Cablemodem"),
    // which the session log names.
    void startup();
    // The length of the sharing wait ("Internet Share"/"period", in tens of milliseconds).
    void readsharingperiod();
    void configureclients();

    // The start timer's decision, once the handshake is written: on a permanent connection the
    // e-mail agenda starts (after the sharing probe and its wait when the run shares the line);
    // on dial-up the dial step runs, unless a connection is already up or the agenda has
    // already started.
    void startconnection();

    // ---- internet sharing
    // "Executeskpush"/"internet sharing": the run brings a shared line up first.
    bool internetsharing();
    // The sharing probe, then the wait that starts the e-mail agenda (permanent connection).
    void shareandwait();
    // The sharing probe alone.
    void share();
    // A log-on whose only purpose is to bring the shared line up. Its failure is raised to
    // the caller (and from the start timer to the run's error handler).
    virtual void shareftplogon(const std::string& host);
    // The end of the sharing wait starts the e-mail agenda.
    void sharetimerTimer();

    // ---- dial-up
    // Names the connection it would use; it does not dial.
    void doDialClick();
    // The main server's log-on on a dial-up line: the name of the connection is read and the
    // connection check armed.
    void logonconnectioncheck();
    // The connection check: a reconnect prompt that came up meanwhile is answered.
    void TimercheckconnectionTimer();
    // After a no-answer or busy-line error.
    void ScheduleRedial();
    void TimerredialTimer();

    // ---- the reconnect prompt
    // The overall time-out: the reconnect prompt is answered when the settings ask for it.
    void overalltimeout();
    // Answers an open "Reestablish Connection" prompt with Down and Enter and closes the run.
    void checkfordisconnection();

    // The error texts of a line that did not answer or was busy.
    static bool isRedialError(const std::string& message);

    void stop() override;

    Timer sharetimer;
    Timer Timerredial;
    Timer Timercheckconnection;
    FtpClient shareftp; // the internet-sharing probe

    int16_t redialCount() const { return RedialCount; }
    const std::string& dialupentry() const { return dialupentry_; }

private:
    void announceandprobe();

    int16_t redialnumber = 2;
    int16_t RedialCount = 0;
    // "Cancel reconnect": answer the reconnect prompt at the time-out.
    bool hitcancel = false;
    // The dial-up connection's name, read at the log-on.
    std::string dialupentry_;
};

} // namespace skpush
