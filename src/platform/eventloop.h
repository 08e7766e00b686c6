// The one-thread event loop of a run: timers, file-descriptor watches, posted tasks and
// signals. Blocking calls pump it, so timers and signals are handled while they wait.
#pragma once

#include "platform/clock.h"

#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <poll.h>

namespace skpush {

class EventLoop;

// A timer of the main form: an interval, an enabled flag, and a handler that fires on the
// loop once per elapse and re-arms. A handler is never re-entered by its own timer.
class Timer {
public:
    Timer(EventLoop& loop, int64_t intervalMs, std::function<void()> onTimer = {});
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void setEnabled(bool on);
    bool enabled() const { return enabled_; }
    // A new interval restarts the count when the timer is enabled.
    void setInterval(int64_t ms);
    int64_t interval() const { return interval_; }
    void setOnTimer(std::function<void()> f) { onTimer_ = std::move(f); }

private:
    friend class EventLoop;
    EventLoop& loop_;
    int64_t interval_;
    bool enabled_ = false;
    bool firing_ = false;
    int64_t due_ = 0;
    std::function<void()> onTimer_;
};

// Another source of events on this thread, such as a window system. The loop gives it a turn
// on every pass (so also on every pump of a blocking call), and when it has nothing to do it
// waits through the source, so that the source's events and the loop's own wake the thread
// alike.
class EventSource {
public:
    virtual ~EventSource() = default;
    // Handles what the source has now, without waiting.
    virtual void processPending() = 0;
    // Waits until the source has an event (and handles it), one of `fds` is ready for its
    // events, or timeoutMs has passed (-1: no limit).
    virtual void waitFor(const std::vector<pollfd>& fds, int timeoutMs) = 0;
};

class EventLoop {
public:
    explicit EventLoop(Clock& clock);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    Clock& clock() { return clock_; }

    // Errors that escape a handler go here (the application-wide error handler).
    void setErrorHandler(std::function<void(const std::string&)> handler) { onError_ = std::move(handler); }
    // Runs f; an error escaping it goes to the error handler.
    void dispatch(const std::function<void()>& f);

    void post(std::function<void()> task);

    // Calls onReady with the poll events when fd is ready for `events` (POLLIN, POLLOUT).
    int watch(int fd, short events, std::function<void(short)> onReady);
    void unwatch(int id);

    // Turns the signals into calls of onSignal on the loop (also during a pump).
    void watchSignals(const std::vector<int>& signals, std::function<void(int)> onSignal);

    // The source shares the loop from now on (null: none). It must outlive the loop's use of it.
    void setEventSource(EventSource* source) { source_ = source; }

    // Runs until quit(); also returns when nothing can happen any more (virtual clock idle).
    void run();
    // One pass over what is due now, without waiting. Returns false once quit() was called,
    // which tells a blocking call to give up.
    bool pump();
    // One pass like pump(), except that it may wait up to maxWaitMs (real time; a virtual
    // clock does not move here) for fd to become ready for `events`, for another watch or
    // signal, or for a timer falling due. For a blocking call that waits on a socket.
    bool pumpWaiting(int fd, short events, int maxWaitMs);
    // Runs the loop (timers, watches, posted tasks, signals) until ms have passed on its
    // clock. Returns false when quit() was called meanwhile: the waiting caller gives up.
    bool waitFor(int64_t ms);
    void quit() { quit_ = true; }
    bool quitting() const { return quit_; }

private:
    friend class Timer;
    struct Watch {
        int id;
        int fd;
        short events;
        std::function<void(short)> onReady;
    };

    bool iterate(bool mayWait);
    bool runPostedTasks();
    bool pollWatches(int timeoutMs);
    bool fireDueTimers();
    int64_t nextDue() const;

    Clock& clock_;
    EventSource* source_ = nullptr;
    std::function<void(const std::string&)> onError_;
    std::vector<Timer*> timers_;
    std::deque<std::function<void()>> tasks_;
    std::vector<Watch> watches_;
    int nextWatchId_ = 1;
    bool quit_ = false;
    int signalPipe_[2] = {-1, -1};
    std::function<void(int)> onSignal_;
    std::vector<std::pair<int, struct sigaction>> savedActions_;
};

} // namespace skpush
