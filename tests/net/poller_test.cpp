// The two waits of a thread that services connection sockets, PollSockets (poll(2) over the
// list each pass, the fallback of EpollPoller) and EpollPoller (a registration per socket), run
// through one table of shared behaviour: only ready sockets are dispatched, every connect
// time-out is checked, and a wake from another thread ends the wait. Behaviour of one poller
// alone has a plain test.

#include "kernel/net/poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/net/epoll_poller.h"
#include "kernel/platform/clock_source.h"
#include "kernel/platform/wakeup_event.h"
#include "support/loopback.h"

namespace vlk {
namespace {

using test::CallbackRecorder;
using test::ConnectedSet;
using test::kLoopback;

// PollSockets with a wake event, cleared once the wait has seen it; it reports the positions of
// the ready sockets.
struct PollSocketsAdapter {
    PollResult Poll(int wait_ms, std::span<ConnectionSocket* const> sockets) {
        const PollResult result = PollSockets(wait_ms, sockets, wake.fd(), set);
        if (result.woken) wake.Clear();
        return result;
    }
    void Wake() { wake.Signal(); }
    bool IsValid() const { return true; }
    std::optional<std::vector<size_t>> Ready() const { return set.ready; }
    PollSet set;
    WakeupEvent wake;
};

// EpollPoller with a wake event, as its servicing thread uses it: the poller reports the wake
// descriptor readable, and the thread clears the event once it has seen it.
struct EpollPollerAdapter {
    PollResult Poll(int wait_ms, std::span<ConnectionSocket* const> sockets) {
        const PollResult result = poller.Poll(wait_ms, sockets, wake.fd());
        if (result.woken) wake.Clear();
        return result;
    }
    void Wake() { wake.Signal(); }
    bool IsValid() const { return poller.IsValid(); }
    // The ready positions are not reported, only counted.
    std::optional<std::vector<size_t>> Ready() const { return std::nullopt; }
    EpollPoller poller;
    WakeupEvent wake;
};

template <typename Adapter>
class PollerTest : public ::testing::Test {};

using Pollers = ::testing::Types<PollSocketsAdapter, EpollPollerAdapter>;
TYPED_TEST_SUITE(PollerTest, Pollers);

// One poll over more sockets than the old select limit of 64 reports exactly those that have
// something to do, dispatches them, and checks the connect time-out of every socket.
TYPED_TEST(PollerTest, DispatchesExactlyTheReadySocketsAndChecksEveryTimeOut) {
    ConnectedSet set(70);
    TypeParam poller;
    ASSERT_TRUE(poller.IsValid());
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
    if (const auto ready = poller.Ready()) {
        EXPECT_EQ(*ready, with_data);
    }
    for (size_t i = 0; i < set.sockets.size(); ++i) {
        const bool has_data = std::find(with_data.begin(), with_data.end(), i) != with_data.end();
        EXPECT_EQ(set.recorders[i]->events,
                  has_data ? std::vector<std::string>{"data 0"} : std::vector<std::string>{})
            << "socket " << i;
    }
    EXPECT_EQ(on_attempt.events, std::vector<std::string>{"connect -1"});
}

TYPED_TEST(PollerTest, WakeEndsTheWaitFromAnotherThread) {
    ConnectedSet set(2);
    TypeParam poller;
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

TEST(PollSockets, CallbackMayCloseALaterSocket) {
    ConnectedSet set(2);
    for (Socket& remote : set.remotes) ASSERT_TRUE(remote.SendAll("x", 1, 0));
    for (ConnectionSocket* s : set.list) ASSERT_TRUE(test::WaitFor(s->handle(), POLLIN));
    // Reading the first socket's data closes the second one, which was ready as well.
    set.recorders[0]->on_data = [&](ConnectionSocket&) { set.sockets[1]->Close(); };
    PollSet poll_set;
    const PollResult result = PollSockets(0, set.list, -1, poll_set);
    EXPECT_EQ(result.ready, 1);
    EXPECT_EQ(set.recorders[0]->events, std::vector<std::string>{"data 0"});
    EXPECT_TRUE(set.recorders[1]->events.empty());
}

}  // namespace
}  // namespace vlk
