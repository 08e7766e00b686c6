#include "connect/clocksync.h"

namespace skpush {

ClockSync::ClockSync(Run& r) : Subsystem(r), clocksynctimer(r.loop, 15000, [this] { clocksynctimerTimer(); }) {}

void ClockSync::doclocksync()
{
    run.st.httpdownloading = true;
    clocksynctimer.setEnabled(true);
    clocksync();
}

void ClockSync::clocksync()
{
    notAvailable("clocksync");
    clocksynctimer.setEnabled(false);
    run.st.httpdownloading = false;
}

void ClockSync::clocksynctimerTimer() { clocksynctimer.setEnabled(false); }

} // namespace skpush
