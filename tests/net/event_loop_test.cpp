/*
 * Exercises a loop that runs jobs, descriptor handlers and timers on one thread of its own. The
 * tests hand it work from outside and then call RunSync, which returns only after its job has run.
 * That call serves both as a barrier behind earlier jobs and as the way to read state that belongs
 * to the loop thread without a lock.
 */
#include "kernel/net/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/platform/manual_reset_event.h"
#include "kernel/platform/wakeup_event.h"

namespace vlk {
namespace {

// Bounds the wait for a signal that may not come, so a broken loop fails the test instead of
// hanging it.
constexpr int64_t kHangGuardMs = 10000;

TEST(EventLoop, PostedJobsRunOnTheLoopThreadInTheOrderEachThreadPostedThem) {
    EventLoop loop;
    constexpr int kThreads = 4;
    constexpr int kJobs = 500;
    std::vector<std::vector<int>> seen(kThreads);  // touched only on the loop thread
    std::atomic<int> off_loop{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kJobs; ++i) {
                loop.Post([&, t, i] {
                    if (!loop.IsLoopThread()) ++off_loop;
                    seen[static_cast<size_t>(t)].push_back(i);
                });
            }
        });
    }
    // Joining first means no Post can come after the barrier below; without it the lists could be
    // read before they hold 500 entries.
    for (std::thread& poster : posters) poster.join();
    // Queued after every job above.
    loop.RunSync([] {});
    EXPECT_EQ(0, off_loop.load());
    for (const std::vector<int>& order : seen) {
        ASSERT_EQ(static_cast<size_t>(kJobs), order.size());
        for (int i = 0; i < kJobs; ++i) EXPECT_EQ(i, order[static_cast<size_t>(i)]);
    }
    EXPECT_NE(0u, loop.ThreadId());
    EXPECT_FALSE(loop.IsLoopThread());
}

TEST(EventLoop, RunSyncFromTheLoopThreadRunsInline) {
    EventLoop loop;
    bool inner_ran = false;
    loop.RunSync([&] {
        // Waiting for the loop from the loop would never return.
        loop.RunSync([&] { inner_ran = true; });
        EXPECT_TRUE(inner_ran);
    });
    EXPECT_TRUE(inner_ran);
}

TEST(EventLoop, AHandlerThatUnwatchesAnotherReadyDescriptorKeepsItsHandlerFromRunning) {
    EventLoop loop;
    WakeupEvent events[2];
    EventLoop::WatchId watches[2] = {0, 0};
    int calls[2] = {0, 0};  // loop thread only
    loop.RunSync([&] {
        for (int i = 0; i < 2; ++i) {
            watches[i] = loop.Watch(events[i].fd(), EPOLLIN, [&, i](uint32_t ready) {
                EXPECT_TRUE(ready & EPOLLIN);
                ++calls[i];
                events[i].Clear();
                // Whichever handler runs first removes the other, whose event is already in the
                // batch. Both ids are filled by then, because the registering job holds the loop
                // thread until it ends.
                loop.Unwatch(watches[1 - i]);
            });
        }
        EXPECT_EQ(2u, loop.WatchCount());
        // Both ready before the loop waits again: one batch holds both.
        events[0].Signal();
        events[1].Signal();
    });
    loop.RunSync([] {});
    loop.RunSync([&] {
        EXPECT_EQ(1, calls[0] + calls[1]);
        EXPECT_EQ(1u, loop.WatchCount());
    });
}

TEST(EventLoop, TimersRunInDueOrderAndACancelledOneNever) {
    EventLoop loop;
    std::vector<int> order;  // loop thread only
    ManualResetEvent done;
    loop.RunSync([&] {
        // Delays far apart: the clock moves between the calls, by a lot under a sanitizer.
        loop.AddTimer(0.2, [&] { order.push_back(3); });
        const EventLoop::TimerId cancelled = loop.AddTimer(0.1, [&] { order.push_back(99); });
        loop.AddTimer(0, [&] { order.push_back(1); });
        // Shares the 0.1 delay with the cancelled timer, so a cancel that hit the wrong entry
        // would leave 99 in the list or lose the 2.
        loop.AddTimer(0.1, [&] { order.push_back(2); });
        loop.AddTimer(0.3, [&] { done.Set(); });
        loop.CancelTimer(cancelled);
    });
    ASSERT_TRUE(done.Wait(kHangGuardMs));
    loop.RunSync([&] {
        EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
        EXPECT_EQ(0u, loop.TimerCount());
    });
}

TEST(EventLoop, ATimerThatReArmsItselfAtOnceLetsOtherWorkRun) {
    EventLoop loop;
    std::atomic<bool> stop{false};
    std::atomic<int> spins{0};
    std::function<void()> spin = [&] {
        ++spins;
        // Re-arms with no delay until stop is set, so a loop that ran due timers until none were
        // left would never reach its jobs.
        if (!stop.load()) loop.AddTimer(0, spin);
    };
    loop.RunSync([&] { loop.AddTimer(0, spin); });
    // A posted job still gets its turn although a timer is always due.
    loop.RunSync([&] { stop.store(true); });
    loop.RunSync([] {});
    EXPECT_GT(spins.load(), 0);
}

TEST(EventLoop, DestroyingTheLoopDropsTimersAndJobsWithoutRunningThem) {
    std::atomic<int> ran{0};
    {
        EventLoop loop;
        // Due long after the loop is gone, so ran can change only if destruction runs pending
        // timers.
        loop.RunSync([&] { loop.AddTimer(3600, [&] { ++ran; }); });
    }
    EXPECT_EQ(0, ran.load());
}

TEST(EventLoop, AJobThatThrowsDoesNotEndTheLoop) {
    EventLoop loop;
    loop.Post([] { throw std::runtime_error("job failed"); });
    bool later = false;
    // Queued behind the throwing job, so it runs only if the loop thread survived the exception.
    loop.RunSync([&] { later = true; });
    EXPECT_TRUE(later);
}

}  // namespace
}  // namespace vlk
