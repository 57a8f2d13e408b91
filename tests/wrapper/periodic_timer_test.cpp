#include "wrapper/periodic_timer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "wrapper_test_support.h"

namespace {

using pellago::test::SharedClock;
using pellago::test::TickAfter;

TEST(PeriodicTimer, TicksOnceForEachPeriodOfItsClock) {
    SharedClock clock;
    std::atomic<int> ticks{0};
    pellago::PeriodicTimer timer(clock.Source(), 1.0, [&] { ++ticks; });
    EXPECT_FALSE(timer.IsStarted());
    timer.Start();
    for (int second = 1; second <= 3; ++second) {
        ASSERT_TRUE(TickAfter(clock, timer, 1.0));
        EXPECT_EQ(ticks.load(), second);
    }
    // Three periods at once are one tick: missed ticks are not made up.
    ASSERT_TRUE(TickAfter(clock, timer, 3.0));
    EXPECT_EQ(ticks.load(), 4);
    EXPECT_EQ(timer.TickCount(), 4u);
}

// The watchdog stops and starts its timer from inside the tick.
TEST(PeriodicTimer, TickMayStopAndStartItsOwnTimer) {
    SharedClock clock;
    pellago::PeriodicTimer* self = nullptr;
    std::atomic<int> ticks{0};
    pellago::PeriodicTimer timer(clock.Source(), 1.0, [&] {
        self->Stop();
        if (++ticks == 1) self->Start();
    });
    self = &timer;
    timer.Start();
    ASSERT_TRUE(TickAfter(clock, timer, 1.0));
    EXPECT_TRUE(timer.IsStarted());
    ASSERT_TRUE(TickAfter(clock, timer, 1.0));
    EXPECT_FALSE(timer.IsStarted());
    EXPECT_EQ(ticks.load(), 2);
}

// Destroying a started timer joins its thread; the tick it is running ends first.
TEST(PeriodicTimer, DestroyedWhileStarted) {
    SharedClock clock;
    std::atomic<int> ticks{0};
    {
        pellago::PeriodicTimer timer(clock.Source(), 1.0, [&] { ++ticks; });
        timer.Start();
        ASSERT_TRUE(TickAfter(clock, timer, 1.0));
        clock.Advance(1.0);
        timer.Wake();
    }
    const int seen = ticks.load();
    EXPECT_GE(seen, 1);
    EXPECT_LE(seen, 2);
}

}  // namespace
