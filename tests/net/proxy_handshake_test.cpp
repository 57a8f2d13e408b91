/*
 * Exercises the proxy client at two levels: the handshake as a state machine over byte strings,
 * and the shared settings that decide who goes through a proxy. No socket is opened; the tests
 * play the proxy by passing reply bytes in. A run begins with Start, whose result is the first
 * message, and goes on with Received, which takes reply bytes, may fill in the next message and
 * returns a status. Once the tunnel is open, surplus bytes wait for TakeRemainder. The settings
 * tests work on one singleton, so they clear it after each test.
 */
#include "kernel/net/proxy_handshake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/net/proxy_settings.h"
#include "support/test_data.h"

namespace vlk {
namespace {

using test::Bytes;

// The type number picks the protocol: 1 is SOCKS4, 2 SOCKS4a, 3 SOCKS5 and 4 HTTP CONNECT. The
// proxy's own host and port appear in no expected message, because a handshake names the target
// and not the proxy.
ProxySettings Proxy(int type, bool credentials = false) {
    ProxySettings proxy;
    proxy.type = type;
    proxy.host = "127.0.0.1";
    proxy.port = 1080;
    if (credentials) {
        proxy.user = "user";
        proxy.password = "pass";
        proxy.has_credentials = true;
    }
    return proxy;
}

// 10.1.2.3:6881, or tracker.example:6881 by name.
ProxyTarget ByAddress() {
    // inet_addr returns network byte order, so the value already lies in memory as 10, 1, 2, 3,
    // the order in which the requests carry it.
    return {inet_addr("10.1.2.3"), "", 6881};
}
// Address 0 together with a name means the target was not resolved here, so the name itself has to
// travel to the proxy.
ProxyTarget ByName(std::string name = "tracker.example") {
    return {0, std::move(name), 6881};
}

// The target port 6881 in network byte order: 0x1A * 256 + 0xE1 = 26 * 256 + 225.
const std::string kPort = Bytes({0x1A, 0xE1});
const std::string kAddress = Bytes({10, 1, 2, 3});
// A SOCKS4 reply is eight bytes long and begins with 0, not with the 4 of the request; 90 is the
// code for granted.
const std::string kSocks4Granted = Bytes({0, 90, 0, 0, 0, 0, 0, 0});
const std::string kSocks5Opened = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});
const std::string kHttpOpened = "HTTP/1.1 200 Connection established\r\n\r\n";

TEST(ProxyHandshake, FirstMessagePerType) {
    struct Row {
        const char* what;
        ProxySettings proxy;
        ProxyTarget target;
        std::string message;
    };
    const Row rows[] = {
        {"SOCKS4 by address", Proxy(1), ByAddress(), Bytes({4, 1}) + kPort + kAddress + Bytes({0})},
        {"SOCKS4a by address", Proxy(2), ByAddress(),
         Bytes({4, 1}) + kPort + kAddress + Bytes({0})},
        {"SOCKS4a by name", Proxy(2), ByName(),
         Bytes({4, 1}) + kPort + Bytes({0, 0, 0, 1, 0}) + "tracker.example" + Bytes({0})},
        {"SOCKS5 greeting", Proxy(3), ByAddress(), Bytes({5, 1, 0})},
        {"SOCKS5 greeting offering user/password", Proxy(3, true), ByAddress(),
         Bytes({5, 2, 2, 0})},
        {"HTTP by address", Proxy(4), ByAddress(),
         "CONNECT 10.1.2.3:6881 HTTP/1.1\r\nHost: 10.1.2.3:6881\r\n\r\n"},
        {"HTTP by name with credentials", Proxy(4, true), ByName(),
         "CONNECT tracker.example:6881 HTTP/1.1\r\nHost: tracker.example:6881\r\n"
         "Authorization: Basic dXNlcjpwYXNz\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
    };
    for (const Row& row : rows) {
        ProxyHandshake handshake(row.proxy, row.target);
        EXPECT_EQ(handshake.Start(), row.message) << row.what;
        EXPECT_EQ(handshake.proxy_error(), 0) << row.what;
        EXPECT_EQ(handshake.step(), 1) << row.what;
    }
}

// The proxy's choice of method, not the configured credentials, decides whether the user/password
// exchange takes place: the last row has credentials but goes straight to CONNECT after 5, 0. A
// name is sent as type 3 with a length byte, here 15 for tracker.example.
TEST(ProxyHandshake, Socks5SendsAuthenticationThenConnect) {
    struct Row {
        const char* what;
        bool credentials;
        ProxyTarget target;
        std::vector<std::string> replies;  // each answered by the next message
        std::vector<std::string> messages;
    };
    const Row rows[] = {
        {"no authentication, by address",
         false,
         ByAddress(),
         {Bytes({5, 0})},
         {Bytes({5, 1, 0, 1}) + kAddress + kPort}},
        {"no authentication, by name",
         false,
         ByName(),
         {Bytes({5, 0})},
         {Bytes({5, 1, 0, 3, 15}) + "tracker.example" + kPort}},
        {"user/password",
         true,
         ByAddress(),
         {Bytes({5, 2}), Bytes({1, 0})},
         {Bytes({1, 4}) + "user" + Bytes({4}) + "pass", Bytes({5, 1, 0, 1}) + kAddress + kPort}},
        {"credentials configured, none asked",
         true,
         ByAddress(),
         {Bytes({5, 0})},
         {Bytes({5, 1, 0, 1}) + kAddress + kPort}},
    };
    for (const Row& row : rows) {
        ProxyHandshake handshake(Proxy(3, row.credentials), row.target);
        handshake.Start();
        // replies[i] must produce messages[i], so the two lists of a row need the same length. The
        // ASSERT ends the whole test on a wrong status, and later rows do not run.
        for (size_t i = 0; i < row.replies.size(); ++i) {
            std::string out;
            ASSERT_EQ(handshake.Received(row.replies[i], out), ProxyHandshake::Status::kSend)
                << row.what;
            EXPECT_EQ(out, row.messages[i]) << row.what << " message " << i;
        }
        // Waiting for the CONNECT reply is step 3 whether or not authentication came before, so
        // the step is not a count of messages sent.
        EXPECT_EQ(handshake.step(), 3) << row.what;
        std::string out;
        EXPECT_EQ(handshake.Received(kSocks5Opened, out), ProxyHandshake::Status::kOpen)
            << row.what;
    }
}

// Statuses of a run, one letter per piece fed: m need more, s send, o open, f failed.
char Letter(ProxyHandshake::Status status) {
    switch (status) {
        case ProxyHandshake::Status::kNeedMore:
            return 'm';
        case ProxyHandshake::Status::kSend:
            return 's';
        case ProxyHandshake::Status::kOpen:
            return 'o';
        case ProxyHandshake::Status::kFailed:
            return 'f';
    }
    // Reached only by a value outside the enumerators. Without a default label the compiler can
    // warn when a new status has no case.
    return '?';
}

// Each row feeds its pieces one by one and compares the string of statuses, so it fixes when a
// decision falls as well as what it is. A refusal need not wait for the full reply: 5, 5, 0, 1
// fails a CONNECT after four bytes. Error 2 is the general failure; 4, 5 and 6 occur only in
// SOCKS5 method and authentication rows.
TEST(ProxyHandshake, RepliesDecideAsTheyArrive) {
    struct Row {
        const char* what;
        ProxySettings proxy;
        std::vector<std::string> pieces;
        const char* statuses;
        int error;
    };
    // A successful reply header of exactly length bytes.
    const auto header = [](size_t length) {
        const std::string head = "HTTP/1.1 200 OK\r\nX: ";
        // The 20 bytes of head and the 4 closing bytes are taken off: length 640 gives 616 filler
        // bytes. The length must be at least 24, or the unsigned subtraction wraps around.
        return head + std::string(length - head.size() - 4, 'a') + "\r\n\r\n";
    };
    // Pieces are cut inside fields on purpose, such as between the two port bytes or within the
    // closing CR LF CR LF. The last three rows pin the HTTP limit: a header that ends at byte 640
    // opens, while 640 bytes without an end fail at once, though 639 still ask for more.
    const Row rows[] = {
        {"SOCKS4 granted", Proxy(1), {kSocks4Granted}, "o", 0},
        {"SOCKS4 granted in pieces",
         Proxy(1),
         {Bytes({0, 90, 0}), Bytes({0, 0, 0, 0, 0})},
         "mo",
         0},
        {"SOCKS4 rejected", Proxy(1), {Bytes({0, 91, 0, 0, 0, 0, 0, 0})}, "f", 2},
        {"SOCKS4 wrong version byte", Proxy(2), {Bytes({4, 90, 0, 0, 0, 0, 0, 0})}, "f", 2},
        {"SOCKS5 method 0xFF with credentials", Proxy(3, true), {Bytes({5, 0xFF})}, "f", 4},
        {"SOCKS5 method 0xFF without credentials", Proxy(3), {Bytes({5, 0xFF})}, "f", 6},
        {"SOCKS5 method 2 without credentials", Proxy(3), {Bytes({5, 2})}, "f", 6},
        {"SOCKS5 version 4 in the method reply", Proxy(3), {Bytes({4, 0})}, "f", 4},
        {"SOCKS5 method reply in 1-byte pieces",
         Proxy(3),
         {Bytes({5}), Bytes({0}), kSocks5Opened},
         "mso",
         0},
        {"SOCKS5 method reply with bytes after it", Proxy(3), {Bytes({5, 0, 0})}, "f", 2},
        {"SOCKS5 authentication refused", Proxy(3, true), {Bytes({5, 2}), Bytes({1, 1})}, "sf", 5},
        {"SOCKS5 CONNECT refused", Proxy(3), {Bytes({5, 0}), Bytes({5, 5, 0, 1})}, "sf", 2},
        {"SOCKS5 CONNECT reply in pieces",
         Proxy(3),
         {Bytes({5, 0}), Bytes({5, 0, 0}), Bytes({1, 127, 0}), Bytes({0, 1, 0}), Bytes({0x38})},
         "smmmo",
         0},
        {"SOCKS5 CONNECT reply bound to a name",
         Proxy(3),
         {Bytes({5, 0}), Bytes({5, 0, 0, 3, 4}) + "host", Bytes({0, 80})},
         "smo",
         0},
        {"SOCKS5 CONNECT reply bound to IPv6",
         Proxy(3),
         {Bytes({5, 0}), Bytes({5, 0, 0, 4}) + std::string(16, '\0'), Bytes({0, 80})},
         "smo",
         0},
        {"SOCKS5 CONNECT reply of unknown address type",
         Proxy(3),
         {Bytes({5, 0}), Bytes({5, 0, 0, 7, 0})},
         "sf",
         2},
        {"HTTP 200 with a reason", Proxy(4), {kHttpOpened}, "o", 0},
        {"HTTP 200 with headers, in pieces",
         Proxy(4),
         {"HTTP/1.0 200 OK\r\nProxy-agent: x\r", "\n", "\r\n"},
         "mmo",
         0},
        {"HTTP 407",
         Proxy(4),
         {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"},
         "f",
         2},
        {"HTTP bare line feeds", Proxy(4), {"HTTP/1.1 200 OK\n\n"}, "f", 2},
        {"HTTP no status", Proxy(4), {"HTTP/1.1\r\n\r\n"}, "f", 2},
        {"not HTTP", Proxy(4), {"SSH-2.0-x 200\r\n\r\n"}, "f", 2},
        {"HTTP header of 640 bytes", Proxy(4), {header(640)}, "o", 0},
        {"HTTP header over 640 bytes", Proxy(4), {header(641)}, "f", 2},
        {"HTTP header never ends", Proxy(4), {std::string(639, 'H'), "H"}, "mf", 2},
    };
    for (const Row& row : rows) {
        ProxyHandshake handshake(row.proxy, ByAddress());
        // An empty first message would mean Start had already failed, and the statuses below would
        // say nothing about the replies.
        ASSERT_FALSE(handshake.Start().empty()) << row.what;
        std::string statuses;
        for (const std::string& piece : row.pieces) {
            std::string out;
            statuses += Letter(handshake.Received(piece, out));
        }
        EXPECT_EQ(statuses, row.statuses) << row.what;
        EXPECT_EQ(handshake.proxy_error(), row.error) << row.what;
    }
}

// A proxy may deliver the end of its reply and the remote's first bytes in one read. The handshake
// must stop exactly at the reply's end, whose place depends on the name length for a SOCKS5 reply
// bound to a name.
TEST(ProxyHandshake, RemoteBytesAfterTheReplyAreHandedOver) {
    struct Row {
        const char* what;
        ProxySettings proxy;
        std::vector<std::string> replies;  // the last one carries the remote's first bytes
    };
    const Row rows[] = {
        {"SOCKS4", Proxy(1), {kSocks4Granted}},
        {"SOCKS5", Proxy(3), {Bytes({5, 0}), kSocks5Opened}},
        {"SOCKS5 bound to a name", Proxy(3), {Bytes({5, 0}), Bytes({5, 0, 0, 3, 1}) + "h" + kPort}},
        {"HTTP", Proxy(4), {kHttpOpened}},
    };
    // The zero, 0xFF and line ends show that the remainder is kept as raw bytes, neither cut at a
    // zero nor read as header text.
    const std::string remote =
        Bytes({19}) + "BitTorrent protocol" + Bytes({0, 0xFF, '\r', '\n', '\n'});
    for (const Row& row : rows) {
        ProxyHandshake handshake(row.proxy, ByAddress());
        handshake.Start();
        std::string out;
        // Feeds all replies but the last; writing i + 1 < size avoids subtracting from an unsigned
        // size.
        for (size_t i = 0; i + 1 < row.replies.size(); ++i) handshake.Received(row.replies[i], out);
        ASSERT_EQ(handshake.Received(row.replies.back() + remote, out),
                  ProxyHandshake::Status::kOpen)
            << row.what;
        // Bytes received after opening join the remainder instead of being parsed, and taking it
        // empties it.
        EXPECT_EQ(handshake.Received("more", out), ProxyHandshake::Status::kOpen) << row.what;
        EXPECT_EQ(handshake.TakeRemainder(), remote + "more") << row.what;
        EXPECT_EQ(handshake.TakeRemainder(), "") << row.what;
    }
}

// SOCKS5 lengths are single bytes, hence the limit of 255. The HTTP rows depend on both
// authorization headers carrying the same Base64 text: a 1600-byte user gives 2 * 2136 = 4272
// characters, over 4096 by themselves, while 1400 gives 2 * 1872 = 3744 plus 107 for the rest,
// 3851.
TEST(ProxyHandshake, TargetsAndCredentialsThatCannotBeCarriedFail) {
    struct Row {
        const char* what;
        int type;
        std::string user;
        std::string password;
        ProxyTarget target;
        bool carried;
    };
    const std::string max(255, 'u');
    const std::string over(256, 'u');
    const Row rows[] = {
        {"SOCKS5 user of 255 bytes", 3, max, "p", ByAddress(), true},
        {"SOCKS5 user over 255 bytes", 3, over, "p", ByAddress(), false},
        {"SOCKS5 password over 255 bytes", 3, "u", over, ByAddress(), false},
        {"SOCKS5 name of 255 bytes", 3, "", "", ByName(max), true},
        {"SOCKS5 name over 255 bytes", 3, "", "", ByName(over), false},
        {"SOCKS5 empty name", 3, "", "", ByName(""), false},
        {"SOCKS4 by name", 1, "", "", ByName(), false},
        {"SOCKS4a name over 255 bytes", 2, "", "", ByName(over), false},
        {"SOCKS4a name with a zero byte", 2, "", "", ByName(std::string("a\0b", 3)), false},
        {"HTTP name with a line break", 4, "", "", ByName("a\r\nX-Injected: 1"), false},
        {"HTTP request over 4096 bytes", 4, std::string(1600, 'u'), "p", ByAddress(), false},
        {"HTTP request within 4096 bytes", 4, std::string(1400, 'u'), "p", ByAddress(), true},
        {"no proxy type", 0, "", "", ByAddress(), false},
    };
    for (const Row& row : rows) {
        ProxySettings proxy = Proxy(row.type);
        proxy.user = row.user;
        proxy.password = row.password;
        // Only the user decides, so the rows with an empty user run without credentials.
        proxy.has_credentials = !row.user.empty();
        ProxyHandshake handshake(proxy, row.target);
        std::string first = handshake.Start();
        std::string out;
        if (row.carried) {
            EXPECT_FALSE(first.empty()) << row.what;
            EXPECT_EQ(handshake.proxy_error(), 0) << row.what;
            if (row.type == 3 && proxy.has_credentials) {
                // The user and password leave only after the proxy picks method 2. That message
                // adds three bytes, the version and two lengths: 255 + 1 + 3 = 259 for the longest
                // user.
                ASSERT_EQ(handshake.Received(Bytes({5, 2}), out), ProxyHandshake::Status::kSend);
                EXPECT_EQ(out.size(), 3 + row.user.size() + row.password.size()) << row.what;
            }
        } else {
            EXPECT_EQ(first, "") << row.what;
            EXPECT_EQ(handshake.proxy_error(), 2) << row.what;
            // Failure is final: even a valid SOCKS5 method reply cannot revive a handshake that
            // failed in Start.
            EXPECT_EQ(handshake.Received(Bytes({5, 0}), out), ProxyHandshake::Status::kFailed)
                << row.what;
        }
    }
}

class ProxyConfigTest : public ::testing::Test {
protected:
    // The singleton outlives each test, so settings left behind would leak into the next one.
    void TearDown() override { ProxyConfig::Instance().Clear(); }
    ProxyConfig& config = ProxyConfig::Instance();
};

TEST_F(ProxyConfigTest, SetTypeKeepsHostPortAndCredentials) {
    config.SetAuthProxy(2, "10.0.0.1", 1080, "user", "secret");
    config.SetType(3);
    const std::optional<ProxySettings> proxy = config.ForTrackers();
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->type, 3);
    EXPECT_EQ(proxy->host, "10.0.0.1");
    EXPECT_EQ(proxy->port, 1080);
    EXPECT_EQ(proxy->user, "user");
    EXPECT_EQ(proxy->password, "secret");
    EXPECT_TRUE(proxy->has_credentials);
    EXPECT_EQ(config.Type(), 3);

    config.SetProxy(4, nullptr, 8080);  // replaces everything, credentials too
    const std::optional<ProxySettings> plain = config.ForTrackers();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host, "");
    EXPECT_EQ(plain->user, "");
    EXPECT_FALSE(plain->has_credentials);

    // Null credentials still count as configured, with empty text; calling SetAuthProxy is what
    // sets the flag, not the contents.
    config.SetAuthProxy(3, "10.0.0.2", 1, nullptr, nullptr);
    EXPECT_TRUE(config.ForTrackers()->has_credentials);
    EXPECT_EQ(config.ForTrackers()->user, "");
}

// Types 1 to 4 give a proxy; 0, 5 and -1 give none. The only-tracker flag withholds it from peers
// alone and cannot enable a proxy of type 0.
TEST_F(ProxyConfigTest, UsersByTypeAndOnlyTracker) {
    struct Row {
        int type;
        int only_tracker;
        bool trackers;
        bool peers;
    };
    const Row rows[] = {
        {0, 0, false, false},  {1, 0, true, true},  {2, 0, true, true},
        {3, 0, true, true},    {4, 0, true, true},  {5, 0, false, false},
        {-1, 0, false, false}, {3, 1, true, false}, {0, 1, false, false},
    };
    for (const Row& row : rows) {
        config.SetProxy(row.type, "10.0.0.1", 1080);
        config.SetOnlyTracker(row.only_tracker);
        EXPECT_EQ(config.ForTrackers().has_value(), row.trackers) << row.type;
        EXPECT_EQ(config.ForPeers().has_value(), row.peers) << row.type << " " << row.only_tracker;
        EXPECT_EQ(config.OnlyTracker(), row.only_tracker != 0);
    }
    // The last row left the only-tracker flag set, so this shows that Clear resets it along with
    // the type.
    config.Clear();
    EXPECT_EQ(config.Type(), 0);
    EXPECT_FALSE(config.OnlyTracker());
}

}  // namespace
}  // namespace vlk
