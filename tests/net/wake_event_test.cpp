#include "kernel/net/wake_event.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace vlk {
namespace {

// Manual reset: any number of Sets leave it set until one Reset, and a poll(2) wait on it ends
// when another thread sets it.
TEST(WakeEvent, StaysSetUntilReset) {
    WakeEvent event;
    ASSERT_TRUE(event.valid());
    EXPECT_FALSE(event.IsSet());
    event.Set();
    event.Set();
    EXPECT_TRUE(event.IsSet());
    EXPECT_TRUE(event.IsSet());
    event.Reset();
    EXPECT_FALSE(event.IsSet());

    std::thread setter([&] { event.Set(); });
    pollfd entry{event.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 600000), 1);
    setter.join();
    EXPECT_TRUE(event.IsSet());
}

}  // namespace
}  // namespace vlk
