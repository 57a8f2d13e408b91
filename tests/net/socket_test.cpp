#include "kernel/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "kernel/net/connection_socket.h"
#include "support/loopback.h"

namespace vlk {
namespace {

using test::kLoopback;
using test::Listener;

bool CloseOnExec(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(ParseIpv4, TakesOnlyDottedQuads) {
    struct Row {
        std::string_view text;
        const char* parsed;  // dotted form of the result, or null when refused
    };
    const Row rows[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"localhost", nullptr},
        {"1.2.3", nullptr},  // inet_addr would read 1.2.0.3
        {"127.1", nullptr},
        {"::1", nullptr},
        {"256.0.0.1", nullptr},
        {"1.2.3.4.5", nullptr},
        {"0x7f.0.0.1", nullptr},
        {"010.0.0.1", nullptr},  // inet_addr would read octal 8.0.0.1
        {" 1.2.3.4", nullptr},
        {"1.2.3.4 ", nullptr},
        {"1.2.3.-4", nullptr},
        {"", nullptr},
        {"255.255.255.2555", nullptr},
        {std::string_view("1.2.3.4\0junk", 12), nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.text));
        in_addr ip{};
        const bool ok = ParseIpv4(row.text, ip);
        ASSERT_EQ(ok, row.parsed != nullptr);
        if (!ok) continue;
        char text[INET_ADDRSTRLEN];
        EXPECT_STREQ(::inet_ntop(AF_INET, &ip, text, sizeof text), row.parsed);
    }
}

// Every operation that takes an address text refuses a bad one with EINVAL before any system
// call; the connection socket neither starts an attempt nor calls back.
TEST(BadAddress, RefusedByEveryOperationWithEinval) {
    struct Row {
        std::string_view text;
        int port;
    };
    const Row rows[] = {
        {"localhost", 80}, {"1.2.3", 80},       {"::1", 80},       {"256.0.0.1", 80},
        {"", 80},          {"example.org", 80}, {"127.0.0.1", -1}, {"127.0.0.1", 65536},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.text) + ":" + std::to_string(row.port));
        Socket plain;
        ASSERT_TRUE(plain.Create(SOCK_STREAM));
        EXPECT_FALSE(plain.Connect(row.text, row.port));
        EXPECT_EQ(plain.last_error(), EINVAL);
        if (!row.text.empty()) {  // an empty text binds to every address
            EXPECT_FALSE(plain.Bind(row.port, row.text));
            EXPECT_EQ(plain.last_error(), EINVAL);
        }

        test::CallbackRecorder recorder;
        ConnectionSocket connection;
        recorder.InstallOn(connection);
        ASSERT_TRUE(connection.CreateNonBlocking());
        EXPECT_FALSE(connection.Connect(row.text, row.port));
        EXPECT_EQ(connection.last_error(), EINVAL);
        EXPECT_FALSE(connection.connecting());
        test::PollOnce(0, connection);
        EXPECT_TRUE(recorder.events.empty());
    }
    // The broadcast address is no peer: the connection socket refuses it too.
    ConnectionSocket connection;
    ASSERT_TRUE(connection.CreateNonBlocking());
    EXPECT_FALSE(connection.Connect("255.255.255.255", 6881));
    EXPECT_EQ(connection.last_error(), EINVAL);
    EXPECT_FALSE(connection.connecting());
}

TEST(Socket, TcpRoundTripOnLoopback) {
    Listener listener;
    Socket client;
    ASSERT_TRUE(client.Create(SOCK_STREAM));
    ASSERT_TRUE(client.Connect(kLoopback, listener.port()));
    Socket server;
    ASSERT_TRUE(listener.AcceptInto(server));
    for (const Socket* s : {&listener.socket(), &client, &server}) {
        EXPECT_TRUE(CloseOnExec(s->handle()));
    }
    EXPECT_EQ(server.PeerAddress(), "127.0.0.1");
    EXPECT_EQ(server.PeerPort(), client.LocalPort());
    EXPECT_EQ(client.PeerPort(), listener.port());

    const std::string message = test::Pattern(300000);  // more than the socket buffers hold
    std::thread sender([&] { EXPECT_TRUE(client.SendAll(message.data(), message.size(), 0)); });
    std::string received(message.size(), '\0');
    EXPECT_TRUE(server.ReceiveAll(received.data(), received.size(), 0));
    sender.join();
    EXPECT_EQ(received, message);

    ASSERT_TRUE(client.SendByte(0x42, 0));
    uint8_t byte = 0;
    ASSERT_TRUE(server.ReceiveByte(&byte, 0));
    EXPECT_EQ(byte, 0x42);

    // The remote closes before all bytes came: ReceiveAll fails, a close is no error.
    ASSERT_TRUE(client.SendAll("abc", 3, 0));
    client.Close();
    char four[4];
    EXPECT_FALSE(server.ReceiveAll(four, 4, 0));
    EXPECT_EQ(server.last_error(), 0);

    // Close forgets the descriptor and resets the fields.
    ASSERT_TRUE(server.SetBlocking(false, true));
    EXPECT_FALSE(server.blocking());
    EXPECT_EQ(server.Receive(four, 4, 0), 0);
    server.Close();
    EXPECT_FALSE(server.is_open());
    EXPECT_TRUE(server.blocking());
    EXPECT_EQ(server.last_error(), 0);
    EXPECT_EQ(server.PeerAddress(), "0.0.0.0");
    EXPECT_EQ(server.PeerPort(), 0);
    EXPECT_EQ(server.Receive(four, 4, 0), -1);
    EXPECT_EQ(server.last_error(), EBADF);
}

TEST(Socket, UdpDatagramsCarryTheirSender) {
    Socket a;
    Socket b;
    ASSERT_TRUE(a.Create(SOCK_DGRAM));
    ASSERT_TRUE(b.Create(SOCK_DGRAM));
    ASSERT_TRUE(a.Bind(0, kLoopback));
    ASSERT_TRUE(b.Bind(0, kLoopback));
    sockaddr_in to{};
    ASSERT_TRUE(MakeIpv4Address(kLoopback, b.LocalPort(), to));
    EXPECT_EQ(a.SendTo("ping", 4, to, 0), 4);

    char buffer[16];
    sockaddr_in from{};
    EXPECT_EQ(b.ReceiveFrom(buffer, sizeof buffer, &from, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(ntohs(from.sin_port), a.LocalPort());
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(Socket, TakenPortIsRefusedAndReleasedPortRebinds) {
    Listener first;
    const int port = first.port();
    Socket second;
    ASSERT_TRUE(second.Create(SOCK_STREAM));
    EXPECT_FALSE(second.Bind(port, kLoopback));
    EXPECT_EQ(second.last_error(), EADDRINUSE);

    // A listener that had a connection leaves it in TIME_WAIT; the port can be bound again.
    {
        Socket client;
        ASSERT_TRUE(client.Create(SOCK_STREAM));
        ASSERT_TRUE(client.Connect(kLoopback, port));
        Socket accepted;
        ASSERT_TRUE(first.AcceptInto(accepted));
        accepted.Close();  // the listener's side closes first: its port holds the TIME_WAIT
        char byte;
        EXPECT_EQ(client.Receive(&byte, 1, 0), 0);
    }
    first.socket().Close();
    Socket again;
    ASSERT_TRUE(again.Create(SOCK_STREAM));
    EXPECT_TRUE(again.Bind(port, kLoopback));
    EXPECT_TRUE(again.Listen(4));
}

// A send on a connection that can no longer carry data fails with an error value; the process
// gets no SIGPIPE (whose default action would end this test program).
TEST(Socket, SendOnBrokenConnectionRaisesNoSigpipe) {
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    ASSERT_EQ(current.sa_handler, SIG_DFL);

    struct Row {
        const char* name;
        bool reset_by_remote;  // else: our own side shut down for writing
    };
    for (const Row& row : {Row{"shut down locally", false}, Row{"reset by remote", true}}) {
        SCOPED_TRACE(row.name);
        Listener listener;
        Socket client;
        ASSERT_TRUE(client.Create(SOCK_STREAM));
        ASSERT_TRUE(client.Connect(kLoopback, listener.port()));
        Socket server;
        ASSERT_TRUE(listener.AcceptInto(server));
        if (row.reset_by_remote) {
            const linger abort_on_close{1, 0};
            ::setsockopt(server.handle(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                         sizeof abort_on_close);
            server.Close();
            ASSERT_TRUE(test::WaitFor(client.handle(), POLLIN));
        } else {
            client.Shutdown(SHUT_WR);
        }
        int result = 0;
        for (int i = 0; i < 3 && result >= 0; ++i) result = client.Send("data", 4, 0);
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(client.last_error() == EPIPE || client.last_error() == ECONNRESET)
            << client.last_error();
    }
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_FALSE(::sigismember(&pending, SIGPIPE));
}

}  // namespace
}  // namespace vlk
