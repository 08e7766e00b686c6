/*
 * Drives a single-threaded loop in passes: each pass runs posted tasks, gives the event source a
 * turn, computes a wait from the earliest enabled timer, polls the watched descriptors (through
 * the source when one is set) and then fires the timers that are due. Signals arrive through a
 * non-blocking pipe: the async handler writes one byte per signal and the pipe's read end is an
 * ordinary watch. Timers add themselves to timers_ on construction and remove themselves on
 * destruction, so the loop only holds raw pointers whose lifetime the Timer owns. Every handler
 * runs through dispatch, so exceptions go to the error handler instead of unwinding the loop, and
 * quit_ is checked between steps so a quit takes effect before the next handler runs.
 */
#include "platform/eventloop.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace skpush {

namespace {
// The write end is at file scope because a signal handler cannot reach the loop; -1 means no pipe,
// so the handler writes nothing.
int g_signalWriteFd = -1;

extern "C" void onSignalWrite(int signo)
{
    // A write inside the handler may change errno, and the interrupted code may be in the middle
    // of reading it, so it is restored.
    const int saved = errno;
    // The signal number travels as one byte; because the pipe is non-blocking, a full pipe drops
    // the byte instead of blocking inside the handler.
    const unsigned char b = static_cast<unsigned char>(signo);
    if (g_signalWriteFd >= 0)
        [[maybe_unused]] auto n = ::write(g_signalWriteFd, &b, 1);
    errno = saved;
}
} // namespace

Timer::Timer(EventLoop& loop, int64_t intervalMs, std::function<void()> onTimer)
    : loop_(loop), interval_(intervalMs), onTimer_(std::move(onTimer))
{
    // The loop is held by reference, so it must outlive the timer; the destructor removes the
    // pointer again.
    loop_.timers_.push_back(this);
}

Timer::~Timer()
{
    auto& v = loop_.timers_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

void Timer::setEnabled(bool on)
{
    // Enabling an already enabled timer does not restart its count. Enabling sets due to now plus
    // the interval, and a negative interval counts as 0, so the timer is due at once.
    if (on == enabled_)
        return;
    enabled_ = on;
    if (on)
        due_ = loop_.clock_.ticks() + std::max<int64_t>(interval_, 0);
}

void Timer::setInterval(int64_t ms)
{
    if (ms == interval_)
        return;
    interval_ = ms;
    // Changing the interval of a running timer counts from now: at tick 1000, an interval of 500
    // makes it due at 1500.
    if (enabled_)
        due_ = loop_.clock_.ticks() + std::max<int64_t>(interval_, 0);
}

EventLoop::EventLoop(Clock& clock) : clock_(clock) {}

EventLoop::~EventLoop()
{
    // The signals go back to what they did before this loop took them.
    for (const auto& [signo, action] : savedActions_)
        ::sigaction(signo, &action, nullptr);
    // The signal actions were restored just above, so the handler no longer runs; the global is
    // cleared before the pipe is closed.
    if (signalPipe_[0] >= 0) {
        g_signalWriteFd = -1;
        ::close(signalPipe_[0]);
        ::close(signalPipe_[1]);
    }
}

void EventLoop::dispatch(const std::function<void()>& f)
{
    // Every exception is caught; without an error handler it is simply dropped.
    try {
        f();
    } catch (const std::exception& e) {
        if (onError_)
            onError_(e.what());
    } catch (...) {
        if (onError_)
            onError_("Unknown error");
    }
}

void EventLoop::post(std::function<void()> task) { tasks_.push_back(std::move(task)); }

int EventLoop::watch(int fd, short events, std::function<void(short)> onReady)
{
    // Ids start at 1 and only grow, so an id from an earlier, removed watch matches nothing in
    // unwatch.
    const int id = nextWatchId_++;
    watches_.push_back({id, fd, events, std::move(onReady)});
    return id;
}

void EventLoop::unwatch(int id)
{
    watches_.erase(std::remove_if(watches_.begin(), watches_.end(), [id](const Watch& w) { return w.id == id; }),
                   watches_.end());
}

void EventLoop::watchSignals(const std::vector<int>& signals, std::function<void(int)> onSignal)
{
    // The pipe is made on the first call only; later calls replace the callback and install
    // further signals. If pipe2 fails, no handler is installed at all.
    if (signalPipe_[0] < 0) {
        if (::pipe2(signalPipe_, O_NONBLOCK | O_CLOEXEC) != 0)
            return;
        g_signalWriteFd = signalPipe_[1];
        watch(signalPipe_[0], POLLIN, [this](short) {
            unsigned char buf[16];
            ssize_t n;
            // The loop reads until the non-blocking read stops returning data, so several signals
            // that arrived behind one readiness are all delivered. onSignal_ is looked up at call
            // time, so a later watchSignals replaces it.
            while ((n = ::read(signalPipe_[0], buf, sizeof buf)) > 0)
                for (ssize_t i = 0; i < n; ++i)
                    if (onSignal_)
                        onSignal_(buf[i]);
        });
    }
    onSignal_ = std::move(onSignal);
    struct sigaction sa {};
    sa.sa_handler = onSignalWrite;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets interrupted system calls elsewhere resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    for (int s : signals) {
        struct sigaction old {};
        // Only the first old action for a signal is kept, so the destructor restores what was
        // there before the loop, not the loop's own handler from an earlier call.
        if (::sigaction(s, &sa, &old) == 0 &&
            std::none_of(savedActions_.begin(), savedActions_.end(), [s](const auto& p) { return p.first == s; }))
            savedActions_.emplace_back(s, old);
    }
}

void EventLoop::run()
{
    // iterate returns false when nothing could ever wake the loop, and run then ends even without
    // quit.
    while (!quit_)
        if (!iterate(true))
            return;
}

bool EventLoop::pump()
{
    if (!quit_)
        iterate(false);
    return !quit_;
}

bool EventLoop::pumpWaiting(int fd, short events, int maxWaitMs)
{
    if (quit_)
        return false;
    // When posted tasks ran, the pass ends without waiting, so newly posted work is not held back
    // by the wait.
    if (runPostedTasks() || quit_)
        return !quit_;
    int timeout = std::max(maxWaitMs, 0);
    const int64_t next = nextDue();
    // The wait is cut to the next timer: with maxWaitMs 5000 and a timer due in 1200 ticks it
    // waits 1200; an overdue timer clamps it to 0.
    if (next >= 0)
        timeout = static_cast<int>(std::clamp<int64_t>(next - clock_.ticks(), 0, timeout));
    // The socket's readiness is the caller's to act on; here it only ends the wait.
    const int id = watch(fd, events, [](short) {});
    // The temporary watch exists only for this poll and is removed right after, whatever woke the
    // wait.
    pollWatches(timeout);
    unwatch(id);
    if (!quit_)
        fireDueTimers();
    return !quit_;
}

bool EventLoop::waitFor(int64_t ms)
{
    bool elapsed = false;
    // The stack timer registers itself and is removed by its destructor on return; the loop keeps
    // waiting passes until it fires or quit is called.
    Timer deadline(*this, ms, [&elapsed] { elapsed = true; });
    deadline.setEnabled(true);
    while (!elapsed && !quit_)
        iterate(true);
    return !quit_;
}

int64_t EventLoop::nextDue() const
{
    // -1 means no enabled timer. A timer whose handler is running is left out, so a nested pump
    // does not wait on it.
    int64_t next = -1;
    for (const Timer* t : timers_)
        if (t->enabled_ && !t->firing_ && (next < 0 || t->due_ < next))
            next = t->due_;
    return next;
}

bool EventLoop::runPostedTasks()
{
    if (tasks_.empty())
        return false;
    // Swapping takes the current batch; tasks posted while it runs land in tasks_ and run on a
    // later pass. After a quit, the tasks still in `now` are dropped with it.
    std::deque<std::function<void()>> now;
    now.swap(tasks_);
    for (auto& task : now) {
        if (quit_)
            break;
        dispatch(task);
    }
    return true;
}

bool EventLoop::pollWatches(int timeoutMs)
{
    // With nothing to poll, a positive timeout becomes a plain sleep on the clock; false reports
    // that no event was handled.
    if (watches_.empty() && !source_) {
        if (timeoutMs > 0)
            clock_.sleep(timeoutMs);
        return false;
    }
    std::vector<pollfd> fds;
    fds.reserve(watches_.size());
    for (const Watch& w : watches_)
        fds.push_back({w.fd, w.events, 0});
    // The snapshot keeps index i matched with fds[i] even when handlers add or remove watches
    // during the loop below.
    const std::vector<Watch> snapshot = watches_;
    // With a source and a non-zero timeout, the source does the waiting, and the poll below runs
    // with timeout 0 only to collect revents.
    if (source_ && timeoutMs != 0) {
        // The source waits for both sides; what is ready on ours is then read without waiting.
        source_->waitFor(fds, timeoutMs);
        if (quit_)
            return true;
        timeoutMs = 0;
    }
    // With a source and no watches, the source's wait was the whole job.
    if (fds.empty())
        return false;
    const int n = ::poll(fds.data(), fds.size(), timeoutMs);
    if (n <= 0)
        return false;
    for (size_t i = 0; i < fds.size() && !quit_; ++i) {
        if (fds[i].revents == 0)
            continue;
        const int id = snapshot[i].id;
        // A handler may have removed the watch meanwhile.
        auto it = std::find_if(watches_.begin(), watches_.end(), [id](const Watch& w) { return w.id == id; });
        if (it == watches_.end())
            continue;
        // The handler is copied so it stays alive even if it unwatches itself while running.
        auto onReady = it->onReady;
        const short revents = fds[i].revents;
        dispatch([&] { onReady(revents); });
    }
    return true;
}

bool EventLoop::fireDueTimers()
{
    // now is read once, so a timer that only comes due during this pass waits for the next one.
    const int64_t now = clock_.ticks();
    std::vector<Timer*> due;
    for (Timer* t : timers_)
        if (t->enabled_ && !t->firing_ && t->due_ <= now)
            due.push_back(t);
    // Earliest due fires first; timers due at the same tick keep their registration order.
    std::stable_sort(due.begin(), due.end(), [](const Timer* a, const Timer* b) { return a->due_ < b->due_; });
    for (Timer* t : due) {
        if (quit_)
            break;
        // An earlier handler may have disabled, restarted or destroyed this one.
        if (std::find(timers_.begin(), timers_.end(), t) == timers_.end())
            continue;
        if (!t->enabled_ || t->firing_ || t->due_ > now)
            continue;
        // Re-arming before the call counts from when the timer fires, not from its old due time,
        // so late firings do not pile up: an interval of 100 due at 1000 but fired at 1037 is next
        // due at 1137.
        t->due_ = clock_.ticks() + std::max<int64_t>(t->interval_, 0);
        // firing_ keeps a nested pump inside the handler from firing this timer again or waiting
        // on it.
        t->firing_ = true;
        auto onTimer = t->onTimer_;
        dispatch([&] {
            if (onTimer)
                onTimer();
        });
        // A handler may destroy its own timer, so the flag is cleared only on a timer that is
        // still registered.
        if (std::find(timers_.begin(), timers_.end(), t) != timers_.end())
            t->firing_ = false;
    }
    // This is true when any timer was due at the start of the pass, even if every one was skipped.
    return !due.empty();
}

bool EventLoop::iterate(bool mayWait)
{
    bool busy = runPostedTasks();
    if (quit_)
        return true;
    if (source_) {
        source_->processPending();
        if (quit_)
            return true;
    }
    const int64_t now = clock_.ticks();
    const int64_t next = nextDue();
    int timeout = 0;
    // The loop waits only when no work is pending; a virtual clock never waits in poll, and its
    // time moves through advanceTo below. With no timer the timeout is -1 (no limit); otherwise it
    // is the milliseconds to the next due time, capped at INT_MAX.
    if (mayWait && !busy && tasks_.empty() && !(next >= 0 && next <= now) && !clock_.isVirtual())
        timeout = next < 0 ? -1 : static_cast<int>(std::min<int64_t>(next - now, INT_MAX));
    if (timeout < 0 && watches_.empty() && !source_)
        return false; // nothing could ever wake us
    busy = pollWatches(timeout) || busy;
    if (quit_)
        return true;
    // With a virtual clock and nothing else to do, time jumps straight to the next due timer, so
    // timers fire without any real delay.
    if (mayWait && clock_.isVirtual() && !busy && tasks_.empty()) {
        if (next < 0)
            return false; // idle for ever
        clock_.advanceTo(next);
    }
    fireDueTimers();
    return true;
}

} // namespace skpush
