// The clock sync: the computer's clock set from a web clock page, with a 15-second time-out.
// This build does not have it yet: it says so in the session log and the agenda goes on.
#pragma once

#include "frame/subsystem.h"
#include "platform/eventloop.h"

namespace skpush {

class ClockSync : public Subsystem {
public:
    explicit ClockSync(Run& run);

    // "clock sync": the agenda waits until the page has come or the time-out has passed.
    void doclocksync();
    virtual void clocksync();
    // No answer in time.
    virtual void clocksynctimerTimer();

    Timer clocksynctimer;
};

} // namespace skpush
