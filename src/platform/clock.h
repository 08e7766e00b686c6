// Time as the run sees it: monotonic ticks for timers and elapsed times, wall time for the
// texts. Tests swap in a virtual clock that the event loop moves forward when it is idle.
#pragma once

#include <chrono>
#include <cstdint>

namespace skpush {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start; never goes back.
    virtual int64_t ticks() = 0;
    virtual WallTime wallNow() = 0;
    // A blocking wait that handles no events.
    virtual void sleep(int64_t ms) = 0;
    // A virtual clock has no real time to wait for: the loop jumps it to the next timer.
    virtual bool isVirtual() const { return false; }
    virtual void advanceTo(int64_t) {}
};

class SystemClock final : public Clock {
public:
    int64_t ticks() override;
    WallTime wallNow() override;
    void sleep(int64_t ms) override;
};

class VirtualClock final : public Clock {
public:
    // The wall time that tick 0 stands for.
    explicit VirtualClock(WallTime start = WallTime{std::chrono::seconds{1781274905}});
    int64_t ticks() override { return now_; }
    WallTime wallNow() override { return start_ + std::chrono::milliseconds{now_}; }
    void sleep(int64_t ms) override { if (ms > 0) now_ += ms; }
    bool isVirtual() const override { return true; }
    void advanceTo(int64_t t) override { if (t > now_) now_ = t; }
    void advance(int64_t ms) { sleep(ms); }

private:
    WallTime start_;
    int64_t now_ = 0;
};

} // namespace skpush
