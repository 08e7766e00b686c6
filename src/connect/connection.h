// The connection of a run: the dial step of dial-up mode, the redial schedule after a
// no-answer or busy line, and the answer to the system's reconnect prompt at the time-out.
#pragma once

#include <string>

namespace skpush {

class Tuploadform;

class Connection {
public:
    explicit Connection(Tuploadform& form) : f_(form) {}

    // Dial-up mode names the connection it would use; it does not dial.
    void doDialClick();
    // After a no-answer or busy-line error.
    void ScheduleRedial();
    void TimerredialTimer();
    // The end of the internet-sharing wait starts the agenda.
    void sharetimerTimer();
    // Answers an open "Reestablish Connection" prompt with Down and Enter and closes the run.
    void checkfordisconnection();

    // The error texts of a line that did not answer or was busy.
    static bool isRedialError(const std::string& message);

private:
    Tuploadform& f_;
};

} // namespace skpush
