#include "kernel/net/connection_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "kernel/net/receive_budget.h"
#include "kernel/platform/clock_source.h"
#include "support/loopback.h"

namespace vlk {
namespace {

using test::Append;
using test::CallbackRecorder;
using test::Consume;
using test::kLoopback;
using test::Listener;
using test::PollUntil;

using Events = std::vector<std::string>;

// A ConnectionSocket connected to a plain socket (the remote) on loopback.
struct RawPeerPair {
    explicit RawPeerPair(ClockSource clock = DefaultClock()) : socket(std::move(clock)) {
        recorder.record_sendable = false;
        recorder.InstallOn(socket);
    }
    // Connects; options (buffer sizes ...) are applied before the attempt.
    void Connect() {
        ASSERT_TRUE(socket.CreateNonBlocking());
        ASSERT_TRUE(socket.Connect(kLoopback, listener.port()));
        ASSERT_TRUE(listener.AcceptInto(remote));
        ConnectionSocket* list[] = {&socket};
        ASSERT_TRUE(PollUntil(list, [&] { return socket.connected(); }));
        ASSERT_EQ(recorder.events, Events{"connect 0"});
        recorder.events.clear();
    }
    Listener listener;
    ConnectionSocket socket;
    CallbackRecorder recorder;
    Socket remote;
};

TEST(ConnectionSocket, ConnectsAcceptsAndExchangesData) {
    ConnectionSocket listening;
    ConnectionSocket server;
    ConnectionSocket client;
    CallbackRecorder on_listening, on_server, on_client;
    for (CallbackRecorder* r : {&on_listening, &on_server, &on_client}) r->record_sendable = false;
    on_listening.InstallOn(listening);
    on_server.InstallOn(server);
    on_client.InstallOn(client);
    on_listening.on_accept = [&](ConnectionSocket& s) { EXPECT_TRUE(s.AcceptInto(server)); };
    std::string at_server, at_client;
    on_server.on_data = [&](ConnectionSocket& s) { at_server += Consume(s); };
    on_client.on_data = [&](ConnectionSocket& s) { at_client += Consume(s); };

    ASSERT_TRUE(listening.CreateNonBlocking());
    ASSERT_TRUE(listening.Bind(0, kLoopback));
    ASSERT_TRUE(listening.Listen(8));
    EXPECT_TRUE(listening.listening());

    ASSERT_TRUE(client.CreateNonBlocking());
    ASSERT_TRUE(client.Connect(kLoopback, listening.LocalPort()));
    EXPECT_TRUE(client.connecting());
    Append(client.send_buffer(), "hello");  // queued before the connection is made

    ConnectionSocket* list[] = {&listening, &client, &server};
    ASSERT_TRUE(PollUntil(list, [&] { return at_server == "hello"; }));
    EXPECT_EQ(on_listening.events, Events{"accept 0"});
    EXPECT_EQ(on_client.events, Events{"connect 0"});
    EXPECT_TRUE(client.connected());
    EXPECT_FALSE(client.connecting());
    EXPECT_TRUE(server.connected());
    EXPECT_FALSE(server.listening());
    EXPECT_FALSE(server.blocking());
    EXPECT_EQ(server.PeerAddress(), "127.0.0.1");
    EXPECT_EQ(server.PeerPort(), client.LocalPort());

    Append(server.send_buffer(), "world");
    ASSERT_TRUE(PollUntil(list, [&] { return at_client == "world"; }));
    EXPECT_EQ(server.send_buffer().length(), 0);
    EXPECT_FALSE(on_client.Has("closed -1"));
    EXPECT_FALSE(on_server.Has("closed -1"));
}

// Bytes that arrive together with the close are reported first, so the owner parses the last
// messages of a peer that hangs up; the close follows in the same pass.
TEST(ConnectionSocket, RemoteCloseIsReportedOnceAfterTheDataOfThatPass) {
    struct Row {
        const char* name;
        std::string last_bytes;  // sent just before closing
        bool reset;              // close with RST instead of FIN
        int error;
        Events events;
    };
    const Row rows[] = {
        {"graceful close", "", false, 0, {"closed -1"}},
        {"data and close in one pass", "tail", false, 0, {"data 0", "closed -1"}},
        {"reset", "", true, ECONNRESET, {"closed -1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawPeerPair pair;
        pair.Connect();
        std::string received;
        pair.recorder.on_data = [&](ConnectionSocket& s) { received += Consume(s); };
        if (!row.last_bytes.empty()) {
            ASSERT_TRUE(pair.remote.SendAll(row.last_bytes.data(), row.last_bytes.size(), 0));
        }
        if (row.reset) {
            const linger abort_on_close{1, 0};
            ::setsockopt(pair.remote.handle(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                         sizeof abort_on_close);
        }
        pair.remote.Close();
        // Both the bytes and the close are in before the poll.
        ASSERT_TRUE(test::WaitFor(pair.socket.handle(), POLLRDHUP));
        test::PollOnce(0, pair.socket);
        EXPECT_EQ(pair.recorder.events, row.events);
        EXPECT_EQ(received, row.last_bytes);
        EXPECT_EQ(pair.socket.last_error(), row.error);
        EXPECT_FALSE(pair.socket.connected());
        test::PollOnce(0, pair.socket);
        EXPECT_EQ(pair.recorder.events, row.events);
    }
}

TEST(ConnectionSocket, FailedAttemptIsReportedOnce) {
    struct Row {
        const char* name;
        int set_timeout_ms;  // 0: keep the default of 5000
        int limit_ms;
    };
    const Row rows[] = {{"default limit", 0, 5000}, {"limit set before Connect", 2000, 2000}};
    test::FullBacklogListener never_completes;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ManualClock clock;
        ConnectionSocket socket(clock.Source());
        CallbackRecorder recorder;
        recorder.InstallOn(socket);
        ASSERT_TRUE(socket.CreateNonBlocking());
        if (row.set_timeout_ms != 0) socket.set_connect_timeout_ms(row.set_timeout_ms);
        ASSERT_TRUE(socket.Connect(kLoopback, never_completes.port()));
        EXPECT_EQ(socket.state_clock(), 1000000);

        test::PollOnce(0, socket);
        clock.Advance((row.limit_ms - 1) / 1000.0);
        test::PollOnce(0, socket);
        EXPECT_TRUE(recorder.events.empty());
        EXPECT_TRUE(socket.connecting());

        clock.Advance(0.001);
        test::PollOnce(0, socket);
        EXPECT_EQ(recorder.events, Events{"connect -1"});
        EXPECT_EQ(socket.last_error(), ETIMEDOUT);
        EXPECT_FALSE(socket.connecting());
        clock.Advance(60);
        test::PollOnce(0, socket);
        EXPECT_EQ(recorder.events.size(), 1u);
    }

    // A refused attempt ends at the next poll, without waiting for the limit.
    test::RefusingPort refusing;
    ConnectionSocket socket;
    CallbackRecorder recorder;
    recorder.InstallOn(socket);
    ASSERT_TRUE(socket.CreateNonBlocking());
    ASSERT_TRUE(socket.Connect(kLoopback, refusing.port()));
    ConnectionSocket* list[] = {&socket};
    ASSERT_TRUE(PollUntil(list, [&] { return !recorder.events.empty(); }));
    EXPECT_EQ(recorder.events, Events{"connect -1"});
    EXPECT_EQ(socket.last_error(), ECONNREFUSED);
    test::PollOnce(0, socket);
    EXPECT_EQ(recorder.events.size(), 1u);
}

TEST(ConnectionSocket, PartialSendsAreFlushedLater) {
    RawPeerPair pair;
    const int small = 16 * 1024;
    ::setsockopt(pair.listener.socket().handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    pair.Connect();
    ::setsockopt(pair.socket.handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    pair.recorder.record_sendable = true;

    const std::string message = test::Pattern(4 << 20);
    Append(pair.socket.send_buffer(), message);
    test::PollOnce(0, pair.socket);
    const int32_t left = pair.socket.send_buffer().length();
    EXPECT_GT(left, 0);
    EXPECT_LT(left, static_cast<int32_t>(message.size()));

    // The kernel buffer is full now: a send gives EWOULDBLOCK, which keeps the buffer and the
    // connection.
    pair.socket.Dispatch(false, true);
    EXPECT_GT(pair.socket.send_buffer().length(), 0);
    EXPECT_TRUE(pair.socket.connected());
    EXPECT_TRUE(pair.recorder.events.empty());

    std::string received(message.size(), '\0');
    std::thread reader(
        [&] { EXPECT_TRUE(pair.remote.ReceiveAll(received.data(), received.size(), 0)); });
    ConnectionSocket* list[] = {&pair.socket};
    const bool flushed = PollUntil(list, [&] { return pair.socket.send_buffer().length() == 0; });
    reader.join();
    ASSERT_TRUE(flushed);
    EXPECT_TRUE(received == message);
    // The owner hears once that the buffer ran empty; no loss is reported.
    ASSERT_FALSE(pair.recorder.events.empty());
    EXPECT_EQ(pair.recorder.events.front(), "sendable 0");
    EXPECT_FALSE(pair.recorder.Has("closed -1"));
}

// The owner consumes nothing: reading stops at the receive limit, or, when other sockets hold
// the budget, at the room the budget has left but never below the floor; the rest waits in the
// kernel and the socket stops asking for reads. Once the owner consumes, reading goes on (with
// the budget full, a floor at a time) and every byte arrives in order. The budget is charged
// exactly what the buffer holds.
TEST(ConnectionSocket, ReceiveBufferStopsAtItsLimitOrFloorUntilConsumed) {
    struct Row {
        const char* name;
        int64_t budget_room;  // left by the other sockets
        int32_t stops_at;
    };
    const int32_t limit = 10000;
    const int32_t floor = 1000;
    const Row rows[] = {
        {"budget with room", 1 << 20, limit},
        {"budget held by others", 0, floor},
        {"budget nearly held by others", 3000, 3000},
        {"budget held by others but less than a floor", 500, floor},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReceiveBudget budget(1 << 20);
        const int64_t others = budget.limit() - row.budget_room;
        budget.Take(others);
        RawPeerPair pair;
        pair.socket.set_receive_budget(budget);
        pair.Connect();
        pair.socket.set_receive_limit(limit);
        pair.socket.set_receive_floor(floor);
        const std::string message = test::Pattern(300000);
        std::thread sender(
            [&] { EXPECT_TRUE(pair.remote.SendAll(message.data(), message.size(), 0)); });

        int32_t largest = 0;
        pair.recorder.on_data = [&](ConnectionSocket& s) {
            largest = std::max(largest, s.receive_buffer().length());
        };
        ConnectionSocket* list[] = {&pair.socket};
        const bool stopped = PollUntil(list, [&] { return largest >= row.stops_at; });
        test::PollOnce(0, pair.socket);
        test::PollOnce(0, pair.socket);
        EXPECT_EQ(pair.socket.receive_buffer().length(), row.stops_at);
        EXPECT_EQ(pair.socket.PollEvents() & POLLIN, 0);
        EXPECT_EQ(budget.used(), others + row.stops_at);

        std::string received = Consume(pair.socket);
        pair.recorder.on_data = [&](ConnectionSocket& s) {
            largest = std::max(largest, s.receive_buffer().length());
            received += Consume(s);
        };
        const bool all =
            stopped && PollUntil(list, [&] { return received.size() >= message.size(); });
        if (!all) pair.remote.Shutdown(SHUT_RDWR);  // lets the sender end
        sender.join();
        ASSERT_TRUE(all);
        EXPECT_TRUE(received == message);
        EXPECT_EQ(largest, row.stops_at);
        EXPECT_FALSE(pair.recorder.Has("closed -1"));
        EXPECT_EQ(pair.socket.receive_charge(), 0);
        EXPECT_EQ(budget.used(), others);
    }
}

// Sockets whose owners consume only whole 3000-byte messages share a budget smaller than their
// floors together: each can still finish the message it is in, so every message arrives, and
// the budget never holds more than its limit and their floors.
TEST(ConnectionSocket, SocketsSharingAFullBudgetAllFinishTheirMessages) {
    constexpr size_t kSockets = 6;
    constexpr int32_t kMessage = 3000;
    constexpr size_t kMessages = 30;
    ReceiveBudget budget(4000);
    test::ConnectedSet set(kSockets);
    std::vector<size_t> received(kSockets, 0);
    int64_t most_used = 0;
    for (size_t i = 0; i < kSockets; ++i) {
        ConnectionSocket& socket = *set.sockets[i];
        socket.set_receive_budget(budget);
        socket.set_receive_floor(kMessage);
        socket.set_receive_limit(64 * 1024);
        set.recorders[i]->on_data = [&, i](ConnectionSocket& s) {
            most_used = std::max(most_used, budget.used());
            const int32_t whole = s.receive_buffer().length() / kMessage;
            s.receive_buffer().Discard(whole * kMessage, true);
            received[i] += static_cast<size_t>(whole);
        };
    }
    const std::string messages = test::Pattern(kMessage * kMessages);
    std::thread sender([&] {
        for (Socket& remote : set.remotes) {
            EXPECT_TRUE(remote.SendAll(messages.data(), static_cast<int>(messages.size()), 0));
        }
    });
    const bool all = PollUntil(set.list, [&] {
        return std::all_of(received.begin(), received.end(),
                           [](size_t n) { return n == kMessages; });
    });
    if (!all) {
        for (Socket& remote : set.remotes) remote.Shutdown(SHUT_RDWR);
    }
    sender.join();
    ASSERT_TRUE(all);
    EXPECT_LE(most_used, budget.limit() + static_cast<int64_t>(kSockets) * kMessage);
    EXPECT_EQ(budget.used(), 0);
}

// What a socket holds is charged to its budget and comes back when its owner consumes it or
// the socket goes away, whether the owner keeps nothing, part or all of what arrived.
TEST(ConnectionSocket, ReceiveChargeFollowsWhatTheOwnerKeeps) {
    struct Row {
        size_t kept;
    };
    for (const Row& row : {Row{0}, Row{4}, Row{10}}) {
        SCOPED_TRACE(row.kept);
        ReceiveBudget budget;
        {
            RawPeerPair pair;
            pair.socket.set_receive_budget(budget);
            pair.Connect();
            pair.recorder.on_data = [&](ConnectionSocket& s) {
                s.receive_buffer().Discard(
                    s.receive_buffer().length() - static_cast<int32_t>(row.kept), true);
            };
            ASSERT_TRUE(pair.remote.SendAll("0123456789", 10, 0));
            ConnectionSocket* list[] = {&pair.socket};
            ASSERT_TRUE(PollUntil(list, [&] { return pair.recorder.Has("data 0"); }));
            EXPECT_EQ(pair.socket.receive_buffer().capacity(), static_cast<int32_t>(row.kept));
            EXPECT_EQ(budget.used(), static_cast<int64_t>(row.kept));
        }
        EXPECT_EQ(budget.used(), 0);
    }
}

// A send that fails ends the connection through on_closed(-1), with the error kept, and never
// raises SIGPIPE.
TEST(ConnectionSocket, SendOnBrokenConnectionReportsClosed) {
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    ASSERT_EQ(current.sa_handler, SIG_DFL);
    struct Row {
        const char* name;
        bool reset_by_remote;  // else: our own side shut down for writing
    };
    for (const Row& row : {Row{"shut down locally", false}, Row{"reset by remote", true}}) {
        SCOPED_TRACE(row.name);
        RawPeerPair pair;
        pair.Connect();
        if (row.reset_by_remote) {
            const linger abort_on_close{1, 0};
            ::setsockopt(pair.remote.handle(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                         sizeof abort_on_close);
            pair.remote.Close();
            ASSERT_TRUE(test::WaitFor(pair.socket.handle(), POLLRDHUP));
        } else {
            pair.socket.Shutdown(SHUT_WR);
        }
        Append(pair.socket.send_buffer(), "data");
        ConnectionSocket* list[] = {&pair.socket};
        ASSERT_TRUE(PollUntil(list, [&] { return !pair.recorder.events.empty(); }));
        EXPECT_EQ(pair.recorder.events, Events{"closed -1"});
        EXPECT_TRUE(pair.socket.last_error() == EPIPE || pair.socket.last_error() == ECONNRESET)
            << pair.socket.last_error();
    }
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_FALSE(::sigismember(&pending, SIGPIPE));
}

TEST(ConnectionSocket, IdleSocketAsksItsOwnerForDataOnlyWhenWanted) {
    struct Row {
        bool sendable_when_idle;
        Events events;
    };
    const Row rows[] = {{true, {"sendable 0", "sendable 0"}}, {false, {}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sendable_when_idle);
        RawPeerPair pair;
        pair.Connect();
        pair.socket.set_sendable_when_idle(row.sendable_when_idle);
        pair.recorder.record_sendable = true;
        // Asked with an empty buffer, the owner queues one message; it goes out in the same
        // poll, and the owner hears again when it left.
        bool queued = false;
        pair.recorder.on_sendable = [&](ConnectionSocket& s) {
            if (!queued) Append(s.send_buffer(), "more");
            queued = true;
        };
        test::PollOnce(0, pair.socket);
        EXPECT_EQ(pair.recorder.events, row.events);
        char bytes[4];
        if (row.sendable_when_idle) {
            ASSERT_TRUE(pair.remote.ReceiveAll(bytes, 4, 0));
            EXPECT_EQ(std::string(bytes, 4), "more");
        }
    }
}

TEST(ConnectionSocket, CloseResetsTheStateAndKeepsTheCallbacks) {
    Listener listener;
    ManualClock clock;
    ConnectionSocket socket(clock.Source());
    CallbackRecorder recorder;
    recorder.record_sendable = false;
    recorder.InstallOn(socket);

    ASSERT_TRUE(socket.CreateNonBlocking());
    socket.set_connect_timeout_ms(3000);
    ASSERT_TRUE(socket.Connect(kLoopback, listener.port()));
    EXPECT_TRUE(socket.connecting());
    EXPECT_EQ(socket.connect_timeout_ms(), 3000);

    socket.Close();
    EXPECT_FALSE(socket.is_open());
    EXPECT_FALSE(socket.connecting());
    EXPECT_FALSE(socket.connected());
    EXPECT_FALSE(socket.listening());
    EXPECT_EQ(socket.state_clock(), 0);
    EXPECT_EQ(socket.connect_timeout_ms(), ConnectionSocket::kDefaultConnectTimeoutMs);

    ASSERT_TRUE(socket.CreateNonBlocking());
    ASSERT_TRUE(socket.Connect(kLoopback, listener.port()));
    ConnectionSocket* list[] = {&socket};
    ASSERT_TRUE(PollUntil(list, [&] { return socket.connected(); }));
    EXPECT_EQ(recorder.events, Events{"connect 0"});

    // Detach hands the descriptor out and leaves the socket closed; Attach takes one in as a
    // connected socket.
    clock.Advance(7);
    FileHandle handed_over(socket.Detach());
    EXPECT_TRUE(handed_over.IsOpen());
    EXPECT_FALSE(socket.is_open());
    EXPECT_FALSE(socket.connected());
    ConnectionSocket adopter(clock.Source());
    ASSERT_TRUE(adopter.Attach(handed_over.Release()));
    EXPECT_TRUE(adopter.connected());
    EXPECT_EQ(adopter.state_clock(), 1007000);
    EXPECT_EQ(adopter.PeerPort(), listener.port());
}

}  // namespace
}  // namespace vlk
