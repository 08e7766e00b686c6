/*
 * The real clock, built on the standard steady and system clocks, and the virtual clock's
 * constructor.
 */
#include "platform/clock.h"

#include <thread>

namespace skpush {

int64_t SystemClock::ticks()
{
    using namespace std::chrono;
    // The steady clock is used so that ticks never go back when the wall clock is set.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

WallTime SystemClock::wallNow() { return std::chrono::system_clock::now(); }

void SystemClock::sleep(int64_t ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds{ms});
}

VirtualClock::VirtualClock(WallTime start) : start_(start) {}

} // namespace skpush
