// The epoll wait of a task's connections: the registration follows each socket's state and the
// list it is given, and descriptors reused after a close reach the right socket. What it shares
// with PollSockets (only ready sockets are dispatched, the wake) is tested over both pollers in
// poller_test.cpp.

#include "kernel/net/epoll_poller.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kernel/platform/clock_source.h"
#include "kernel/platform/wakeup_event.h"
#include "support/loopback.h"

namespace vlk {
namespace {

using test::CallbackRecorder;
using test::ConnectedSet;
using test::kLoopback;
using test::Listener;

TEST(EpollPoller, FollowsTheListAndReusedDescriptors) {
    ConnectedSet set(3);
    EpollPoller poller;
    WakeupEvent wake;
    poller.Poll(0, set.list, wake.fd());

    // Left out of the list: not dispatched though ready; listed again: dispatched.
    ASSERT_TRUE(set.remotes[1].SendAll("x", 1, 0));
    ASSERT_TRUE(test::WaitFor(set.list[1]->handle(), POLLIN));
    std::vector<ConnectionSocket*> without = {set.list[0], set.list[2]};
    EXPECT_EQ(0, poller.Poll(0, without, wake.fd()).ready);
    EXPECT_TRUE(set.recorders[1]->events.empty());
    EXPECT_EQ(1, poller.Poll(0, set.list, wake.fd()).ready);
    EXPECT_EQ(set.recorders[1]->events, std::vector<std::string>{"data 0"});

    // Socket 0 closes and a new socket takes its descriptor number.
    Listener other;
    const int old_fd = set.sockets[0]->handle();
    set.sockets[0]->Close();
    ConnectionSocket reused;
    CallbackRecorder on_reused;
    on_reused.InstallOn(reused);
    reused.set_sendable_when_idle(false);
    ASSERT_TRUE(reused.CreateNonBlocking());
    ASSERT_EQ(old_fd, reused.handle());
    ASSERT_TRUE(reused.Connect(kLoopback, other.port()));
    Socket remote;
    ASSERT_TRUE(other.AcceptInto(remote));
    std::vector<ConnectionSocket*> list = {set.list[1], set.list[2], &reused};
    ASSERT_TRUE(test::PollUntil(list, [&] { return reused.connected(); }));
    on_reused.events.clear();
    ASSERT_TRUE(remote.SendAll("y", 1, 0));
    ASSERT_TRUE(test::WaitFor(reused.handle(), POLLIN));
    EXPECT_EQ(1, poller.Poll(0, list, wake.fd()).ready);
    EXPECT_EQ(on_reused.events, std::vector<std::string>{"data 0"});

    // The wake descriptor ends the wait without dispatching anything.
    wake.Signal();
    const PollResult woken = poller.Poll(600000, list, wake.fd());
    EXPECT_TRUE(woken.woken);
    EXPECT_EQ(0, woken.ready);
}

// A socket's attempt fails; in the same pass its descriptor number is given to a new attempt,
// made by a new socket built in the same storage or by the same socket: the new attempt is
// watched all the same.
TEST(EpollPoller, WatchesANewAttemptThatReusesAnAddressAndADescriptor) {
    struct Row {
        const char* name;
        bool new_object;  // else the same socket closes and creates a new descriptor
    };
    for (const Row& row :
         {Row{"new socket in the same storage", true}, Row{"same socket, new descriptor", false}}) {
        SCOPED_TRACE(row.name);
        test::RefusingPort refusing;
        Listener listener;
        EpollPoller poller;
        ManualClock clock;  // no attempt times out meanwhile
        std::optional<ConnectionSocket> slot(std::in_place, clock.Source());
        CallbackRecorder recorder;
        recorder.record_sendable = false;
        recorder.InstallOn(*slot);
        ASSERT_TRUE(slot->CreateNonBlocking());
        ASSERT_TRUE(slot->Connect(kLoopback, refusing.port()));
        ConnectionSocket* const old_address = &*slot;
        const int old_fd = slot->handle();
        const std::vector<ConnectionSocket*> list = {old_address};
        ASSERT_TRUE(test::WaitFor(old_fd, POLLOUT));
        poller.Poll(0, list, -1);
        ASSERT_EQ(recorder.events, std::vector<std::string>{"connect -1"});
        recorder.events.clear();

        if (row.new_object) {
            slot.reset();
            slot.emplace(clock.Source());
            recorder.InstallOn(*slot);
        } else {
            slot->Close();
        }
        ASSERT_TRUE(slot->CreateNonBlocking());
        ASSERT_EQ(&*slot, old_address);
        ASSERT_EQ(slot->handle(), old_fd);
        ASSERT_TRUE(slot->Connect(kLoopback, listener.port()));
        Socket remote;
        ASSERT_TRUE(listener.AcceptInto(remote));
        ASSERT_TRUE(test::WaitFor(slot->handle(), POLLOUT));
        EXPECT_EQ(1, poller.Poll(0, list, -1).ready);
        EXPECT_EQ(recorder.events, std::vector<std::string>{"connect 0"});
    }
}

}  // namespace
}  // namespace vlk
