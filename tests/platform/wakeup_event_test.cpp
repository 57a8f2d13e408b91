#include "kernel/platform/wakeup_event.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "kernel/platform/manual_reset_event.h"

namespace vlk {
namespace {

// Longest wait of a threaded step; reached only when the code under test hangs.
constexpr int64_t kHangGuardMs = 60000;

bool Readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(WakeupEvent, ASignalIsKeptUntilAWaitTakesIt) {
    WakeupEvent wakeup;
    ASSERT_TRUE(wakeup.IsValid());
    EXPECT_FALSE(wakeup.Wait(0));
    EXPECT_FALSE(Readable(wakeup.fd()));
    EXPECT_FALSE(wakeup.Wait(1));  // only the time-out ends it

    // Signals given while nobody waits end exactly one wait, and show on the descriptor.
    wakeup.Signal();
    wakeup.Signal();
    EXPECT_TRUE(Readable(wakeup.fd()));
    EXPECT_TRUE(wakeup.Wait(kHangGuardMs));
    EXPECT_FALSE(Readable(wakeup.fd()));
    EXPECT_FALSE(wakeup.Wait(0));

    wakeup.Signal();
    wakeup.Clear();
    EXPECT_FALSE(wakeup.Wait(0));
}

TEST(WakeupEvent, ASignalFromAnotherThreadEndsTheWait) {
    WakeupEvent wakeup;
    ManualResetEvent waiting;
    bool woken = false;
    std::thread waiter([&] {
        waiting.Set();
        // Without a limit: only the signal can end this wait.
        woken = wakeup.Wait(-1);
    });
    ASSERT_TRUE(waiting.Wait(kHangGuardMs));
    wakeup.Signal();
    waiter.join();
    EXPECT_TRUE(woken);
}

// A poller that includes fd() in its own wait sees the signal until it clears it: any number of
// signals leave it pending, and a poll(2) on fd() ends when another thread signals.
TEST(WakeupEvent, StaysPendingForAPollerUntilCleared) {
    WakeupEvent event;
    ASSERT_TRUE(event.IsValid());
    EXPECT_FALSE(event.IsSet());
    event.Signal();
    event.Signal();
    EXPECT_TRUE(event.IsSet());
    EXPECT_TRUE(event.IsSet());
    event.Clear();
    EXPECT_FALSE(event.IsSet());

    std::thread setter([&] { event.Signal(); });
    pollfd entry{event.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, static_cast<int>(kHangGuardMs)), 1);
    setter.join();
    EXPECT_TRUE(event.IsSet());
}

}  // namespace
}  // namespace vlk
