// ConnectionSocket through proxies: real ones (microsocks, dante, tinyproxy) on loopback, and a
// raw fake for what a real proxy never sends.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/net/connection_socket.h"
#include "kernel/net/proxy_settings.h"
#include "support/loopback.h"
#include "support/proxy_servers.h"
#include "support/test_data.h"

namespace vlk {
namespace {

using test::Append;
using test::Bytes;
using test::CallbackRecorder;
using test::Consume;
using test::kLoopback;
using test::PollUntil;
using test::ProxyServer;
using Events = std::vector<std::string>;

// Gives null when the proxy does not start. EXPECT marks the test as failed but lets it run on, so
// callers must check the pointer before using it.
std::unique_ptr<ProxyServer> StartProxy(ProxyServer::Kind kind, const std::string& user = {},
                                        const std::string& password = {}) {
    std::unique_ptr<ProxyServer> proxy = ProxyServer::Start(kind, user, password);
    EXPECT_TRUE(proxy) << ProxyServer::error();
    return proxy;
}

// A target on loopback that greets every connection at once and then echoes what it gets.
class EchoTarget {
public:
    static constexpr const char* kGreeting = "greeting from the target";

    // The callbacks get this as their context, so the target must stay at its address while its
    // sockets are polled. Port 0 lets the system pick a free port, which port() reads back.
    EchoTarget() {
        listening_.SetCallbacks(&OnAccept, nullptr, nullptr, nullptr, nullptr, this);
        EXPECT_TRUE(listening_.CreateNonBlocking());
        EXPECT_TRUE(listening_.Bind(0, kLoopback));
        EXPECT_TRUE(listening_.Listen(8));
    }
    int port() const { return listening_.LocalPort(); }
    // The sockets to poll with the client.
    std::vector<ConnectionSocket*> Sockets() { return {&listening_, &accepted_}; }

private:
    // There is a single accepted_ socket, so a target serves one connection; tests create a new
    // target for each attempt.
    static void OnAccept(ConnectionSocket& listening, void* context, int) {
        auto& self = *static_cast<EchoTarget*>(context);
        if (!listening.AcceptInto(self.accepted_)) return;
        self.accepted_.SetCallbacks(nullptr, nullptr, nullptr, &OnData, nullptr, &self);
        self.accepted_.set_sendable_when_idle(false);
        // This only queues the greeting. It leaves when accepted_ is polled, which is why a test
        // that expects it must poll Sockets() along with the client.
        Append(self.accepted_.send_buffer(), kGreeting);
    }
    static void OnData(ConnectionSocket& socket, void*, int) {
        Append(socket.send_buffer(), Consume(socket));
    }

    ConnectionSocket listening_;
    // Not open until OnAccept fills it, although Sockets() lists it from the start.
    ConnectionSocket accepted_;
};

// A client ConnectionSocket with its recorder, keeping what it received.
struct Client {
    // The on_data lambda holds this, so a Client must not be copied or moved. Sendable events are
    // left out of the record, which lets tests compare the connect, data and close events exactly.
    Client() {
        recorder.record_sendable = false;
        recorder.InstallOn(socket);
        recorder.on_data = [this](ConnectionSocket& s) { received += Consume(s); };
        socket.set_sendable_when_idle(false);
        EXPECT_TRUE(socket.CreateNonBlocking());
    }
    ConnectionSocket socket;
    CallbackRecorder recorder;
    std::string received;
};

TEST(ConnectionSocketProxy, ExchangesDataThroughEachRealProxy) {
    struct Row {
        const char* what;
        ProxyServer::Kind kind;
        // The protocol the client speaks, while kind picks the server to run: the same kSocks4
        // server is used with type 1 and with type 2.
        int type;
        const char* user;
        const char* password;
    };
    const Row rows[] = {
        {"microsocks SOCKS5", ProxyServer::Kind::kSocks5, 3, "", ""},
        {"microsocks SOCKS5 with user/password", ProxyServer::Kind::kSocks5, 3, "velkor", "s3cret"},
        {"dante SOCKS4", ProxyServer::Kind::kSocks4, 1, "", ""},
        {"dante SOCKS4a (target by address)", ProxyServer::Kind::kSocks4, 2, "", ""},
        {"tinyproxy HTTP CONNECT", ProxyServer::Kind::kHttp, 4, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::unique_ptr<ProxyServer> proxy = StartProxy(row.kind, row.user, row.password);
        // StartProxy has already recorded the failure, so the remaining proxies are still tried
        // and the test fails all the same.
        if (!proxy) continue;
        EchoTarget target;
        Client client;
        client.socket.SetProxy(proxy->Settings(row.type));
        // Connect takes the address of the target; the proxy's own address comes from the settings
        // given to SetProxy before it.
        ASSERT_TRUE(client.socket.Connect(kLoopback, target.port()));
        std::vector<ConnectionSocket*> list = target.Sockets();
        list.push_back(&client.socket);

        // The target speaks first: its greeting arrives right behind the proxy's reply.
        const std::string greeting = EchoTarget::kGreeting;
        // The second condition ends the wait as soon as an attempt has failed, and the checks
        // below then show which event came instead.
        const bool greeted = PollUntil(list, [&] {
            return client.received.size() >= greeting.size() ||
                   (!client.socket.connecting() && !client.socket.connected());
        });
        ASSERT_TRUE(greeted) << proxy->Log();
        ASSERT_FALSE(client.recorder.events.empty());
        // The connect event must come before any data event, even when the greeting arrives
        // together with the proxy's reply.
        EXPECT_EQ(client.recorder.events.front(), "connect 0");
        EXPECT_EQ(client.socket.proxy_error(), 0);
        EXPECT_EQ(client.received, greeting);

        // The echo sends the pattern through the proxy in both directions, so the wait ends at 24
        // + 100000 = 100024 bytes, greeting included.
        const std::string message = test::Pattern(100000);
        Append(client.socket.send_buffer(), message);
        ASSERT_TRUE(PollUntil(
            list, [&] { return client.received.size() >= greeting.size() + message.size(); }));
        EXPECT_TRUE(client.received == greeting + message);
        EXPECT_FALSE(client.recorder.Has("closed -1"));
    }
}

TEST(ConnectionSocketProxy, WrongSocks5CredentialsAreRefused) {
    const std::unique_ptr<ProxyServer> proxy =
        StartProxy(ProxyServer::Kind::kSocks5, "velkor", "s3cret");
    if (!proxy) return;
    EchoTarget target;
    Client client;
    // Starts from the settings that fit this proxy and changes the password alone, so a refusal
    // can be put down to the credentials.
    ProxySettings settings = proxy->Settings(3);
    settings.password = "wrong";
    client.socket.SetProxy(settings);
    ASSERT_TRUE(client.socket.Connect(kLoopback, target.port()));
    // The target is not polled: the attempt has to end at the proxy, before any connection to the
    // target matters.
    ConnectionSocket* list[] = {&client.socket};
    ASSERT_TRUE(PollUntil(list, [&] { return !client.recorder.events.empty(); }));
    // The code is -2 when the proxy was reached but did not open the way, and -1 when the proxy
    // itself could not be reached, as in the next test.
    EXPECT_EQ(client.recorder.events, Events{"connect -2"});
    EXPECT_EQ(client.socket.proxy_error(), 5);
    EXPECT_FALSE(client.socket.connecting());
    EXPECT_FALSE(client.socket.connected());
}

TEST(ConnectionSocketProxy, ProxyThatIsNotListeningFailsTheAttempt) {
    test::RefusingPort nobody;
    Client client;
    ProxySettings settings;
    settings.type = 3;
    settings.host = kLoopback;
    settings.port = nobody.port();
    client.socket.SetProxy(settings);
    // True means only that the attempt has started; the refusal by the proxy's port arrives later
    // as an event.
    ASSERT_TRUE(client.socket.Connect(kLoopback, 6881));
    ConnectionSocket* list[] = {&client.socket};
    ASSERT_TRUE(PollUntil(list, [&] { return !client.recorder.events.empty(); }));
    EXPECT_EQ(client.recorder.events, Events{"connect -1"});
    // No proxy has answered, so there is no proxy error to report beside the failed connect.
    EXPECT_EQ(client.socket.proxy_error(), 0);
}

// A host name in the settings makes Connect itself return false, so there is nothing to poll for
// and the socket is not left connecting.
TEST(ConnectionSocketProxy, ProxyHostThatIsNoAddressIsRefusedAtOnce) {
    Client client;
    ProxySettings settings;
    settings.type = 4;
    settings.host = "proxy.example";
    settings.port = 8080;
    client.socket.SetProxy(settings);
    EXPECT_FALSE(client.socket.Connect(kLoopback, 6881));
    EXPECT_FALSE(client.socket.connecting());
}

// A raw proxy that answers each request of the client with the next reply of its script.
TEST(ConnectionSocketProxy, FakeProxyRepliesDecideTheAttempt) {
    struct Row {
        const char* what;
        int type;
        // Each entry is sent after one request has been read, so a SOCKS5 row that gets as far as
        // its CONNECT needs two.
        std::vector<std::string> replies;
        bool hang_up;  // after the script
        Events events;
        // In these rows 2 goes with a reply that is garbage or cut short, 5 with a refused
        // CONNECT, 6 with no acceptable method, and 0 with an opened connection.
        int error;
        std::string remote;  // what the client holds afterwards
    };
    const Row rows[] = {
        {"HTTP garbage", 4, {"garbage\r\n\r\n"}, false, {"connect -2"}, 2, ""},
        {"SOCKS4 garbage", 1, {"12345678"}, false, {"connect -2"}, 2, ""},
        {"SOCKS5 hangs up after the greeting", 3, {}, true, {"connect -2"}, 2, ""},
        {"SOCKS5 hangs up inside its reply", 3, {Bytes({5})}, true, {"connect -2"}, 2, ""},
        {"SOCKS5 refuses the CONNECT",
         3,
         {Bytes({5, 0}), Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
         false,
         {"connect -2"},
         5,
         ""},
        {"SOCKS5 offers no acceptable method", 3, {Bytes({5, 0xFF})}, false, {"connect -2"}, 6, ""},
        {"HTTP opens with the remote's bytes in the same segment",
         4,
         {"HTTP/1.1 200 Connection established\r\n\r\nREMOTE"},
         false,
         {"connect 0", "data 0"},
         0,
         "REMOTE"},
        {"SOCKS5 opens, remote bytes follow and the remote hangs up",
         3,
         {Bytes({5, 0}), Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}) + "LAST"},
         true,
         {"connect 0", "data 0", "closed -1"},
         0,
         "LAST"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        test::Listener fake;
        Client client;
        // Removes the consumer that Client installed, so the bytes stay in the receive buffer for
        // the last check of the row.
        client.recorder.on_data = nullptr;
        ProxySettings settings;
        settings.type = row.type;
        settings.host = kLoopback;
        settings.port = fake.port();
        client.socket.SetProxy(settings);
        // The fake opens no onward connection, so this target address is just something to put in
        // the request.
        ASSERT_TRUE(client.socket.Connect("10.1.2.3", 6881));
        Socket peer;
        // The kernel completes the loopback handshake for a listening socket, so this can accept
        // before the client has been polled at all.
        ASSERT_TRUE(fake.AcceptInto(peer));
        ConnectionSocket* list[] = {&client.socket};
        const auto request_waits = [&] {
            // The zero timeout keeps this from blocking: PollUntil has to go on polling the
            // client, which is what gets the request sent.
            pollfd entry{peer.handle(), POLLIN, 0};
            return ::poll(&entry, 1, 0) == 1;
        };
        for (const std::string& reply : row.replies) {
            ASSERT_TRUE(PollUntil(list, request_waits));
            char request[4096];
            // The request must be drained though its content is not checked. Left unread, it would
            // satisfy request_waits again, and the next reply would go out before the client had
            // asked for it.
            ASSERT_GT(peer.Receive(request, sizeof request, 0), 0);
            ASSERT_EQ(peer.Send(reply.data(), static_cast<int>(reply.size()), 0),
                      static_cast<int>(reply.size()));
        }
        if (row.hang_up) {
            // Without replies the loop above has not waited for anything, so this wait makes sure
            // the client's greeting was sent before the hang-up.
            if (row.replies.empty()) {
                ASSERT_TRUE(PollUntil(list, request_waits));
            }
            peer.Close();
        }
        // An unexpected extra event also satisfies >=, and the exact comparison below then catches
        // it. The further pass after the wait gives a late event the chance to show up.
        ASSERT_TRUE(
            PollUntil(list, [&] { return client.recorder.events.size() >= row.events.size(); }));
        test::PollOnce(0, client.socket);
        EXPECT_EQ(client.recorder.events, row.events);
        EXPECT_EQ(client.socket.proxy_error(), row.error);
        // The proxy's reply must be stripped and the rest kept: in the last row ten reply bytes
        // and LAST arrive in one send, and four bytes remain.
        EXPECT_EQ(std::string(client.socket.receive_buffer().view()), row.remote);
    }
}

}  // namespace
}  // namespace vlk
