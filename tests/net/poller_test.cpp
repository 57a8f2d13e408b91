#include "kernel/net/poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/platform/clock_source.h"
#include "support/loopback.h"

namespace vlk {
namespace {

using test::CallbackRecorder;
using test::ConnectedSet;
using test::kLoopback;
using test::Listener;

// One poll over more sockets than the old select limit of 64 reports exactly those that have
// something to do, dispatches them, and checks the connect time-out of every socket.
TEST(SocketPoller, ReportsExactlyTheReadySockets) {
    ConnectedSet set(70);
    SocketPoller poller;
    PollResult result = poller.Poll(0, set.list);
    EXPECT_EQ(result.ready, 0);
    EXPECT_FALSE(result.woken);

    // One more socket whose attempt never completes, on a clock the test drives.
    test::FullBacklogListener never_completes;
    ManualClock clock;
    ConnectionSocket attempt(clock.Source());
    CallbackRecorder on_attempt;
    on_attempt.InstallOn(attempt);
    ASSERT_TRUE(attempt.CreateNonBlocking());
    ASSERT_TRUE(attempt.Connect(kLoopback, never_completes.port()));
    set.list.push_back(&attempt);

    const std::vector<size_t> with_data = {3, 63, 64, 69};
    for (size_t i : with_data) {
        ASSERT_TRUE(set.remotes[i].SendAll("x", 1, 0));
        ASSERT_TRUE(test::WaitFor(set.list[i]->handle(), POLLIN));
    }
    clock.Advance(5);
    result = poller.Poll(60000, set.list);
    EXPECT_EQ(result.ready, static_cast<int>(with_data.size()));
    EXPECT_EQ(std::vector<size_t>(poller.ready().begin(), poller.ready().end()), with_data);
    for (size_t i = 0; i < set.sockets.size(); ++i) {
        const bool has_data = std::find(with_data.begin(), with_data.end(), i) != with_data.end();
        EXPECT_EQ(set.recorders[i]->events,
                  has_data ? std::vector<std::string>{"data 0"} : std::vector<std::string>{})
            << "socket " << i;
    }
    EXPECT_EQ(on_attempt.events, std::vector<std::string>{"connect -1"});
}

TEST(SocketPoller, WakeEndsTheWaitFromAnotherThread) {
    ConnectedSet set(2);
    SocketPoller poller;
    std::thread waker([&] { poller.Wake(); });
    PollResult result = poller.Poll(600000, set.list);
    waker.join();
    EXPECT_TRUE(result.woken);
    EXPECT_EQ(result.ready, 0);

    // The wake was consumed; a Wake that comes before the wait is kept for it.
    EXPECT_FALSE(poller.Poll(0, set.list).woken);
    poller.Wake();
    EXPECT_TRUE(poller.Poll(600000, {}).woken);
}

TEST(SocketPoller, CallbackMayCloseALaterSocket) {
    ConnectedSet set(2);
    for (Socket& remote : set.remotes) ASSERT_TRUE(remote.SendAll("x", 1, 0));
    for (ConnectionSocket* s : set.list) ASSERT_TRUE(test::WaitFor(s->handle(), POLLIN));
    // Reading the first socket's data closes the second one, which was ready as well.
    set.recorders[0]->on_data = [&](ConnectionSocket&) { set.sockets[1]->Close(); };
    SocketPoller poller;
    const PollResult result = poller.Poll(0, set.list);
    EXPECT_EQ(result.ready, 1);
    EXPECT_EQ(set.recorders[0]->events, std::vector<std::string>{"data 0"});
    EXPECT_TRUE(set.recorders[1]->events.empty());
}

}  // namespace
}  // namespace vlk
