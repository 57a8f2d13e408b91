/*
 * Runs TimedSocket over real loopback sockets and checks how its timed calls end: with data, by
 * time-out, by cancellation, by a connect error or by the remote closing. The return value alone
 * does not tell these apart, so the tests read timed_out() and last_error() after a call; both
 * describe the latest operation, not the socket's whole past. The stream tests need a connected
 * pair, built by TimedPair or by hand, while the datagram test binds two sockets. Where a send or
 * a wait would block the only thread, a second thread sends or cancels and is joined before the
 * results are compared.
 */
#include "kernel/net/timed_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "support/loopback.h"

namespace vlk {
namespace {

using test::kLoopback;
using test::Listener;

// A connected pair on loopback: client is the timed socket under test.
struct TimedPair {
    // The connect can finish before the accept because the system queues the connection on the
    // listening socket, so one thread can do both in this order. The checks are EXPECT because
    // gtest's ASSERT macros cannot be used in a constructor.
    TimedPair() {
        EXPECT_TRUE(client.Create(SOCK_STREAM));
        EXPECT_TRUE(client.ConnectTimed(kLoopback, listener.port(), 5000));
        EXPECT_TRUE(listener.AcceptInto(server));
    }
    Listener listener;
    TimedSocket client;
    Socket server;
};

TEST(TimedSocket, TimeOutEndsAfterTheFirstEmptySliceReachingIt) {
    struct Row {
        int timeout_ms;
        // Counts the first slice too. For 61 ms, one slice after the first gives 60, which is too
        // little, and the second gives 120, so 3 in all; for 1000 ms, 16 give 960 and 17 give
        // 1020, so 18.
        int empty_slices;
    };
    // 60k >= T at the k-th slice after the first: T = 0 takes one slice, 1000 ms takes 18.
    const Row rows[] = {{0, 1}, {60, 2}, {61, 3}, {1000, 18}};
    // One pair serves all the rows, so a slice count carried over from the row before would show.
    TimedPair pair;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.timeout_ms);
        char byte;
        EXPECT_EQ(pair.client.ReceiveTimed(&byte, 1, row.timeout_ms, 0), -1);
        EXPECT_TRUE(pair.client.timed_out());
        EXPECT_EQ(pair.client.last_error(), ETIMEDOUT);
        EXPECT_EQ(pair.client.empty_slices(), row.empty_slices);
    }
    // The next operation starts clean.
    ASSERT_TRUE(pair.server.SendAll("x", 1, 0));
    // The time-out is again 0, which still allows one slice, enough to pick up the byte.
    char byte;
    EXPECT_EQ(pair.client.ReceiveTimed(&byte, 1, 0, 0), 1);
    EXPECT_FALSE(pair.client.timed_out());
    EXPECT_EQ(pair.client.last_error(), 0);
}

TEST(TimedSocket, CancelFromAnotherThreadEndsTheWait) {
    struct Row {
        const char* name;
        bool receive_all;  // the looping form, cancelled after its first step got bytes
    };
    for (const Row& row : {Row{"ReceiveTimed", false}, Row{"ReceiveAllTimed", true}}) {
        SCOPED_TRACE(row.name);
        TimedPair pair;
        std::atomic<bool> done{false};
        // A Cancel that lands before the call starts is cleared by it, so the canceller repeats
        // until the call has returned.
        std::thread canceller([&] {
            while (!done.load()) {
                pair.client.Cancel();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        char buffer[8];
        if (row.receive_all) {
            // Three bytes of the eight asked for leave ReceiveAllTimed waiting for the rest. The
            // time-out is ten minutes, so only the cancel can end the call in reasonable time.
            ASSERT_TRUE(pair.server.SendAll("abc", 3, 0));
            EXPECT_FALSE(pair.client.ReceiveAllTimed(buffer, sizeof buffer, 600000, 0));
        } else {
            EXPECT_EQ(pair.client.ReceiveTimed(buffer, sizeof buffer, 600000, 0), -1);
        }
        // Must come before the join: the canceller loops until it sees this flag.
        done.store(true);
        canceller.join();
        // A cancelled call fails like a timed-out one, but with no error and no time-out flag, and
        // that is how a caller tells the two apart.
        EXPECT_EQ(pair.client.last_error(), 0);
        EXPECT_FALSE(pair.client.timed_out());
    }
}

TEST(TimedSocket, CancelBeforeTheCallIsIgnored) {
    TimedPair pair;
    pair.client.Cancel();
    char byte;
    EXPECT_EQ(pair.client.ReceiveTimed(&byte, 1, 0, 0), -1);
    EXPECT_TRUE(pair.client.timed_out());  // it timed out: the earlier Cancel had no effect

    pair.client.Cancel();
    ASSERT_TRUE(pair.server.SendAll("y", 1, 0));
    EXPECT_EQ(pair.client.ReceiveTimed(&byte, 1, 5000, 0), 1);
    EXPECT_EQ(byte, 'y');
}

TEST(TimedSocket, ConnectTimedOutcomes) {
    Listener listening;
    test::FullBacklogListener full;
    test::RefusingPort refusing;
    struct Row {
        const char* name;
        int port;
        bool connected;
        bool timed_out;
        int error;
    };
    const Row rows[] = {
        {"listening", listening.port(), true, false, 0},
        {"accept queue full: never completes", full.port(), false, true, ETIMEDOUT},
        {"nobody listens: refused at once", refusing.port(), false, false, ECONNREFUSED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TimedSocket socket;
        ASSERT_TRUE(socket.Create(SOCK_STREAM));
        // The row that must time out gets a short wait to keep the test quick; the others get a
        // minute, so a slow machine does not turn them into time-outs.
        EXPECT_EQ(socket.ConnectTimed(kLoopback, row.port, row.timed_out ? 120 : 60000),
                  row.connected);
        EXPECT_EQ(socket.timed_out(), row.timed_out);
        EXPECT_EQ(socket.last_error(), row.error);
        // The socket must be in blocking mode again after every outcome, failures included.
        EXPECT_TRUE(socket.blocking());
        EXPECT_EQ(socket.PeerPort(), row.connected ? row.port : 0);
    }
}

TEST(TimedSocket, ExchangesDataLargerThanTheSocketBuffers) {
    Listener listener;
    TimedSocket server;
    // Nothing is pending yet: the accept times out, then takes the connection once it is there.
    TimedSocket listening;
    // The listening handle moves into a TimedSocket so that AcceptTimed can run on it; from here
    // the port is read from listening.
    listening.Attach(listener.socket().Detach());
    EXPECT_FALSE(listening.AcceptTimed(server, 0));
    EXPECT_TRUE(listening.timed_out());

    TimedSocket client;
    ASSERT_TRUE(client.Create(SOCK_STREAM));
    ASSERT_TRUE(client.ConnectTimed(kLoopback, listening.LocalPort(), 60000));
    ASSERT_TRUE(listening.AcceptTimed(server, 60000));

    const std::string message = test::Pattern(1 << 20);
    // A megabyte does not fit in the socket buffers, so the send cannot finish until the other end
    // reads. Sending and receiving on one thread would stall.
    std::thread sender([&] {
        EXPECT_TRUE(client.SendAllTimed(message.data(), message.size(), 60000, 0));
        EXPECT_TRUE(client.SendByteTimed(0x5a, 60000, 0));
    });
    std::string received(message.size(), '\0');
    EXPECT_TRUE(server.ReceiveAllTimed(received.data(), received.size(), 60000, 0));
    uint8_t byte = 0;
    EXPECT_TRUE(server.ReceiveByteTimed(&byte, 60000, 0));
    sender.join();
    EXPECT_EQ(received, message);
    EXPECT_EQ(byte, 0x5a);

    // The remote closes: the receive returns 0 with no error and no time-out.
    client.Close();
    EXPECT_EQ(server.ReceiveTimed(&byte, 1, 60000, 0), 0);
    EXPECT_EQ(server.last_error(), 0);
    EXPECT_FALSE(server.timed_out());
}

TEST(TimedSocket, DatagramExchange) {
    TimedSocket a;
    TimedSocket b;
    ASSERT_TRUE(a.Create(SOCK_DGRAM));
    ASSERT_TRUE(b.Create(SOCK_DGRAM));
    // Port 0 lets the system pick a free port, which LocalPort() then reports.
    ASSERT_TRUE(a.Bind(0, kLoopback));
    ASSERT_TRUE(b.Bind(0, kLoopback));
    char buffer[32];
    sockaddr_in from{};
    EXPECT_EQ(b.ReceiveFromTimed(buffer, sizeof buffer, &from, 0, 0), -1);
    EXPECT_TRUE(b.timed_out());

    sockaddr_in to{};
    ASSERT_TRUE(MakeIpv4Address(kLoopback, b.LocalPort(), to));
    EXPECT_EQ(a.SendToTimed("announce", 8, to, 5000, 0), 8);
    EXPECT_EQ(b.ReceiveFromTimed(buffer, sizeof buffer, &from, 60000, 0), 8);
    EXPECT_EQ(std::string(buffer, 8), "announce");
    // The address holds the port in network byte order, while LocalPort() gives it in host order.
    EXPECT_EQ(ntohs(from.sin_port), a.LocalPort());
}

}  // namespace
}  // namespace vlk
