/*
 * Exercises the event loop with timers, descriptor watches, posted tasks and an external event
 * source, mostly on a virtual clock so firing times can be checked exactly. A loop is built over a
 * clock, and timers and watches register with it. `run`, `pump` and `waitFor` drive the loop, and
 * `quit` ends `run` and makes `pump` and `waitFor` report false. Exceptions thrown by handlers go
 * to the loop's error handler while the loop keeps going. Each test builds its own clock and loop,
 * so nothing is shared between tests.
 */
#include "platform/clock.h"
#include "platform/eventloop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

using namespace skpush;

TEST(EventLoop, TimersFireOncePerElapseInDeadlineOrderAndRearm)
{
    VirtualClock clock;
    EventLoop loop(clock);
    std::vector<std::string> fired;
    // On the virtual clock the loop moves time to the next deadline, so fast fires at 300, 600 and
    // 900 before slow's firing at 1000 quits the loop.
    Timer fast(loop, 300, [&] { fired.push_back("fast@" + std::to_string(clock.ticks())); });
    Timer slow(loop, 1000, [&] {
        fired.push_back("slow@" + std::to_string(clock.ticks()));
        loop.quit();
    });
    // Timers start disabled, and `off` is never enabled, so "off" must not appear.
    Timer off(loop, 100, [&] { fired.push_back("off"); });
    fast.setEnabled(true);
    slow.setEnabled(true);
    loop.run();
    EXPECT_EQ(fired, (std::vector<std::string>{"fast@300", "fast@600", "fast@900", "slow@1000"}));
}

TEST(EventLoop, EnablingAgainKeepsTheCountButANewIntervalRestartsIt)
{
    // Returns when the timer first fires, after `change` is applied 600 ms in.
    auto firstFiring = [](const std::function<void(Timer&)>& change) {
        VirtualClock clock;
        EventLoop loop(clock);
        int64_t firedAt = -1;
        Timer t(loop, 1000, [&] {
            firedAt = clock.ticks();
            loop.quit();
        });
        t.setEnabled(true);
        clock.advance(600);
        change(t);
        loop.run();
        return firedAt;
    };
    // Enabling an already enabled timer keeps its original deadline of 1000.
    EXPECT_EQ(firstFiring([](Timer& t) { t.setEnabled(true); }), 1000);
    // Setting the interval it already has also keeps the deadline.
    EXPECT_EQ(firstFiring([](Timer& t) { t.setInterval(1000); }), 1000);
    // A different interval restarts the count from the current time: 600 + 500 = 1100.
    EXPECT_EQ(firstFiring([](Timer& t) { t.setInterval(500); }), 1100);
    // Disabling and enabling again restarts the full interval: 600 + 1000 = 1600.
    EXPECT_EQ(firstFiring([](Timer& t) {
                  t.setEnabled(false);
                  t.setEnabled(true);
              }),
              1600);
}

TEST(EventLoop, AHandlerThatPumpsIsNotReenteredByItsOwnTimerButOthersRun)
{
    VirtualClock clock;
    EventLoop loop(clock);
    int outer = 0, other = 0;
    // The ticker has the same interval as `blocking`, so both come due at every step of the nested
    // pumps below.
    Timer ticker(loop, 100, [&] { ++other; });
    Timer blocking(loop, 100, [&] {
        ++outer;
        // A blocking call: pumps the loop while "waiting" two seconds.
        for (int i = 0; i < 20; ++i) {
            clock.advance(100);
            loop.pump();
        }
        loop.quit();
    });
    ticker.setEnabled(true);
    blocking.setEnabled(true);
    loop.run();
    EXPECT_EQ(outer, 1);
    // Twenty pumps, each 100 ms apart, give the ticker at least 19 firings, while `blocking` is
    // held back from re-entering itself, so `outer` stays 1.
    EXPECT_GE(other, 19);
}

TEST(EventLoop, ErrorsOfHandlersGoToTheErrorHandlerAndTheLoopGoesOn)
{
    VirtualClock clock;
    EventLoop loop(clock);
    std::vector<std::string> errors;
    loop.setErrorHandler([&](const std::string& m) { errors.push_back(m); });
    int after = 0;
    // The bad timer fires at 10 and 20 before the good one at 25, which gives two "boom" entries.
    Timer bad(loop, 10, [&] { throw std::runtime_error("boom"); });
    Timer good(loop, 25, [&] {
        ++after;
        loop.quit();
    });
    bad.setEnabled(true);
    good.setEnabled(true);
    // A thrown value that is not a `std::exception` is reported as "Unknown error". The posted
    // task runs before either timer is due, so its error comes first.
    loop.post([] { throw 42; });
    loop.run();
    EXPECT_EQ(errors, (std::vector<std::string>{"Unknown error", "boom", "boom"}));
    EXPECT_EQ(after, 1);
}

TEST(EventLoop, PumpRunsPostedTasksAndReadyWatchesAndReportsQuit)
{
    VirtualClock clock;
    EventLoop loop(clock);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string got;
    // The returned id is what `unwatch` takes later.
    const int id = loop.watch(fds[0], POLLIN, [&](short) {
        char buf[8];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        got.append(buf, static_cast<size_t>(n));
    });
    bool ran = false;
    loop.post([&] { ran = true; });
    ASSERT_EQ(::write(fds[1], "ab", 2), 2);
    // A single pump both runs the posted task and serves the readable pipe, and it returns true
    // while the loop is not quitting.
    EXPECT_TRUE(loop.pump());
    EXPECT_TRUE(ran);
    EXPECT_EQ(got, "ab");
    loop.unwatch(id);
    ASSERT_EQ(::write(fds[1], "c", 1), 1);
    // After `unwatch`, the "c" stays unread in the pipe.
    loop.pump();
    EXPECT_EQ(got, "ab");
    loop.quit();
    EXPECT_FALSE(loop.pump());
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(EventLoop, RunReturnsWhenNothingCanHappenOnTheVirtualClock)
{
    VirtualClock clock;
    EventLoop loop(clock);
    // The timer is built with an empty callback, which is replaced before it is enabled.
    Timer once(loop, 5000, {});
    once.setOnTimer([&] { once.setEnabled(false); });
    once.setEnabled(true);
    // With its only timer disabled and no watches, `run` returns on its own once the clock reaches
    // 5000, without `quit`.
    loop.run();
    EXPECT_EQ(clock.ticks(), 5000);
    EXPECT_FALSE(loop.quitting());
}

// A handler that waits lets the other timers fire meanwhile, and gives up when the loop quits.
TEST(EventLoop, WaitForRunsTheLoopUntilItsTimeOrTheQuit)
{
    VirtualClock clock;
    EventLoop loop(clock);
    std::vector<std::string> fired;
    Timer other(loop, 300, [&] { fired.push_back("other@" + std::to_string(clock.ticks())); });
    Timer waiting(loop, 100, [&] {
        waiting.setEnabled(false);
        // The nested `waitFor` returns true when its 700 ms have passed (100 + 700 = 800), and
        // `other` fires at 300 and 600 meanwhile.
        fired.push_back(loop.waitFor(700) ? "waited" : "gave up");
        fired.push_back("back@" + std::to_string(clock.ticks()));
    });
    other.setEnabled(true);
    waiting.setEnabled(true);
    // The outer wait ends at 1000, so `other` also fires at 900 after the nested wait returns.
    EXPECT_TRUE(loop.waitFor(1000));
    EXPECT_EQ(fired, (std::vector<std::string>{"other@300", "other@600", "waited", "back@800", "other@900"}));

    Timer quit(loop, 50, [&] { loop.quit(); });
    quit.setEnabled(true);
    // The quit at 50 makes `waitFor` return false before its time is up.
    EXPECT_FALSE(loop.waitFor(1000));
}

// A window system shares the thread: every pass (a pump too) gives it a turn, and an idle
// loop waits through it, handing it the watched descriptors and the time to the next timer.
TEST(EventLoop, AnEventSourceGetsATurnOnEveryPassAndTheLoopWaitsThroughIt)
{
    struct Source : EventSource {
        void processPending() override { ++turns; }
        void waitFor(const std::vector<pollfd>& fds, int timeoutMs) override
        {
            waits.emplace_back(fds, timeoutMs);
            onWait();
        }
        int turns = 0;
        std::vector<std::pair<std::vector<pollfd>, int>> waits;
        std::function<void()> onWait;
    };
    // A real clock is used here, so the timeout is checked only by range.
    SystemClock clock;
    EventLoop loop(clock);
    Source source;
    loop.setEventSource(&source);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string got;
    loop.watch(fds[0], POLLIN, [&](short) {
        char buf[8];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        got.append(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
        loop.quit();
    });
    Timer minute(loop, 60000, {});
    minute.setEnabled(true);

    // A pump never waits.
    EXPECT_TRUE(loop.pump());
    // The pump gave the source one turn through `processPending` and never called its `waitFor`.
    EXPECT_EQ(source.turns, 1);
    EXPECT_TRUE(source.waits.empty());

    // Idle: the source waits, and the descriptor it saw become ready is served at once.
    source.onWait = [&] { ASSERT_EQ(::write(fds[1], "x", 1), 1); };
    // The write inside `onWait` makes the pipe readable, so the watch reads "x" and quits the
    // loop.
    loop.run();
    EXPECT_EQ(got, "x");
    ASSERT_EQ(source.waits.size(), 1u);
    const auto& [waitedFds, timeout] = source.waits[0];
    ASSERT_EQ(waitedFds.size(), 1u);
    EXPECT_EQ(waitedFds[0].fd, fds[0]);
    EXPECT_EQ(waitedFds[0].events, POLLIN);
    // The timeout handed to the source is bounded by the minute timer's remaining time.
    EXPECT_GT(timeout, 0);
    EXPECT_LE(timeout, 60000);
    ::close(fds[0]);
    ::close(fds[1]);
}

// With a source, a loop without timers or descriptors is not idle for ever: the source can
// still wake it (a click on the window).
TEST(EventLoop, ALoopWithASourceWaitsThroughItWithoutALimit)
{
    struct Source : EventSource {
        explicit Source(EventLoop& l) : loop(l) {}
        void processPending() override {}
        void waitFor(const std::vector<pollfd>& fds, int timeoutMs) override
        {
            seen = {fds.size(), timeoutMs};
            // Posting `quit` from inside the wait is the only thing that ends this loop, and the
            // task runs on the next pass.
            loop.post([this] { loop.quit(); });
        }
        EventLoop& loop;
        std::pair<size_t, int> seen{99, 0};
    };
    SystemClock clock;
    EventLoop loop(clock);
    Source source(loop);
    loop.setEventSource(&source);
    loop.run();
    EXPECT_TRUE(loop.quitting());
    // No descriptors and a timeout of -1, which in `poll` terms means waiting without a limit.
    EXPECT_EQ(source.seen, (std::pair<size_t, int>{0, -1}));
}
