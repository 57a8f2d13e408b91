/*
 * Tests the HTTP client in two layers. The message functions (header end, header fields, URL
 * split, redirect target) are plain calls checked against tables. The client itself runs on an
 * event loop against scripted servers and proxies on this machine, and its outcome comes back
 * through a callback that the test thread waits for. Client methods are called inside RunSync,
 * because the client belongs to the loop thread. Time-outs are driven by a manual clock, so thirty
 * seconds pass in one call.
 */
#include "kernel/net/http_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "kernel/net/event_loop.h"
#include "kernel/net/http_message.h"
#include "kernel/platform/error_text.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/loop_owned.h"
#include "tests/support/loopback.h"
#include "tests/support/proxy_servers.h"

namespace vlk {
namespace {

using test::Completion;
using test::FakeHttpServer;
using test::LoopOwned;
using Reply = FakeHttpServer::Reply;

// The answer of FindHeaderEnd while the blank line has not arrived, which tells the caller to keep
// receiving.
constexpr size_t kNone = std::string::npos;

TEST(HttpMessage, FindHeaderEndStopsAtTheFirstBlankLineOfEitherForm) {
    struct Row {
        const char* received;
        // Offset of the first body byte, just past the blank line: the status line has 15
        // characters, so CRLF CRLF gives 19, two bare newlines 17, and the mixed form 18.
        size_t end;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\n\r\nbody", 19},
        {"HTTP/1.0 200 OK\n\nbody", 17},
        {"HTTP/1.0 200 OK\r\n\nbody", 18},
        {"HTTP/1.1 200 OK\r\nA: b\r\n", kNone},
        {"", kNone},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(FindHeaderEnd(row.received), row.end) << row.received;
    }
}

TEST(HttpMessage, ParseResponseHeader) {
    struct Row {
        const char* header;
        // Set for a status line without a reason phrase, and also for a 301 that has no Location,
        // since there is then nowhere to go.
        bool malformed;
        // Stays at its default of 200 when the status line is malformed, so a caller must look at
        // malformed before it believes the status.
        int status;
        // Expected in lower case, as is the encoding, whatever the server sent; the location keeps
        // its case, because paths are case-sensitive.
        const char* status_text;
        const char* location;
        // Text that is no number and negative values give 0, and a number too large is clamped to
        // INT_MAX instead of wrapping. The 404 row expects 0 although its header says 9.
        uint32_t content_length;
        const char* encoding;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\ncontent-LENGTH: 12\r\nContent-Encoding:  GZip \r\n\r\n", false, 200,
         "ok", "", 12, "gzip"},
        {"HTTP/1.0 200 OK\n\n", false, 200, "ok", "", 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", false, 200, "ok", "", 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", false, 200, "ok", "", 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, 200, "ok", "",
         INT_MAX, ""},
        // No reason phrase: malformed, with the status not taken.
        {"HTTP/1.1 404\r\n\r\n", true, 200, "", "", 0, ""},
        {"HTTP/1.1 404 \r\n\r\n", true, 200, "", "", 0, ""},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n", false, 404, "not found", "", 0, ""},
        {"HTTP/1.1 302 Found\r\nLOCATION:  /Next?A=B \r\n\r\n", false, 302, "found", "/Next?A=B", 0,
         ""},
        {"HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\n\r\n", true, 301,
         "moved permanently", "", 0, ""},
    };
    for (const auto& row : rows) {
        const HttpResponseHeader header = ParseResponseHeader(row.header);
        EXPECT_EQ(header.malformed, row.malformed) << row.header;
        EXPECT_EQ(header.status, row.status) << row.header;
        EXPECT_EQ(header.status_text, row.status_text) << row.header;
        EXPECT_EQ(header.location, row.location) << row.header;
        EXPECT_EQ(header.content_length, row.content_length) << row.header;
        EXPECT_EQ(header.content_encoding, row.encoding) << row.header;
    }
}

TEST(HttpMessage, SplitHttpUrl) {
    struct Row {
        const char* url;
        bool ok;
        // Lower-cased, with any user and password before the @ left out. An empty host or one
        // holding CR or LF rejects the whole URL.
        const char* host;
        // 80 when the URL names none. Only 1 to 65535 in plain digits is accepted, so 0, 65536 and
        // 8x are rejected rather than truncated.
        int port;
        // The text for the request line: path and query without the fragment, with a leading slash
        // added when the path is empty, so h?x=1#frag gives /?x=1.
        const char* object;
    } rows[] = {
        {"http://tracker.example:6969/announce?a=1", true, "tracker.example", 6969,
         "/announce?a=1"},
        {"tracker.example/announce", true, "tracker.example", 80, "/announce"},
        {"HTTP://Tracker.Example", true, "tracker.example", 80, "/"},
        {"http://h?x=1#frag", true, "h", 80, "/?x=1"},
        {"http://user:pw@h:81/p", true, "h", 81, "/p"},
        // Nothing a URL holds may end the request line or add a header.
        {"http://h/a b\r\nX: y", true, "h", 80, "/a%20b%0D%0AX:%20y"},
        {"https://tracker.example/announce", false, "", 0, ""},
        {"udp://tracker.example:80", false, "", 0, ""},
        {"http://", false, "", 0, ""},
        {"http:///announce", false, "", 0, ""},
        {"http://h:0/", false, "", 0, ""},
        {"http://h:65536/", false, "", 0, ""},
        {"http://h:8x/", false, "", 0, ""},
        {"http://h\r\nX: y/", false, "", 0, ""},
    };
    for (const auto& row : rows) {
        const auto url = SplitHttpUrl(row.url);
        ASSERT_EQ(url.has_value(), row.ok) << row.url;
        // A rejected URL has no parts to compare, and reading the empty optional would be
        // undefined.
        if (!url) continue;
        EXPECT_EQ(url->host, row.host) << row.url;
        EXPECT_EQ(url->port, row.port) << row.url;
        EXPECT_EQ(url->object, row.object) << row.url;
    }
}

TEST(HttpMessage, RedirectTarget) {
    struct Row {
        const char* current;
        // A leading slash replaces the path, two slashes replace the host as well, and other text
        // is resolved against the current directory. Steps up stop at the root: from /dir/sub/
        // four of them still give /name. A lone ?a=b swaps the query and keeps the path, while
        // #top is appended behind the old query.
        const char* location;
        const char* target;  // null: none
    } rows[] = {
        {"http://h:6969/dir/sub/file?q=1", "", nullptr},
        {"http://h:6969/dir/sub/file?q=1", "/next", "http://h:6969/next"},
        {"http://h/dir/sub/file", "/next", "http://h/next"},
        {"http://h/dir/sub/file", "../name", "http://h/dir/name"},
        {"http://h/dir/sub/file", "../../name", "http://h/name"},
        {"http://h/dir/sub/file", "../../../../name", "http://h/name"},
        {"http://h:6969/dir/sub/file?q=1", "name", "http://h:6969/dir/sub/name"},
        {"http://h:6969/dir/sub/file?q=1", "?a=b", "http://h:6969/dir/sub/file?a=b"},
        {"http://h:6969/dir/sub/file?q=1", "#top", "http://h:6969/dir/sub/file?q=1#top"},
        {"http://h/a", "//other:81/x", "http://other:81/x"},
        {"http://h/a", "see http://other/x", "see http://other/x"},
        {"http://h/a", "HTTP://other/x", "http://h/HTTP://other/x"},
        // A target's query is data: it is kept whole, and neither it nor the current URL's
        // query takes part in resolving the path.
        {"http://h:6969/announce?passkey=old", "?passkey=abc123&x=1",
         "http://h:6969/announce?passkey=abc123&x=1"},
        {"http://h/t/announce?passkey=a/b", "next?passkey=a/b", "http://h/t/next?passkey=a/b"},
        {"http://h/dir/sub/file?q=../x", "../next", "http://h/dir/next"},
        {"http://h/dir/sub/file", "../next?back=../x", "http://h/dir/next?back=../x"},
        {"http://h/a", "/announce?from=http://h/a", "http://h/announce?from=http://h/a"},
        {"http://h/a", "//other:81/x?passkey=abc123", "http://other:81/x?passkey=abc123"},
    };
    for (const auto& row : rows) {
        // Relative locations need the current URL already split, since host, port and object are
        // combined separately; port 80 is left out of the result, 6969 is kept.
        const auto current = SplitHttpUrl(row.current);
        ASSERT_TRUE(current.has_value()) << row.current;
        const auto target = RedirectTarget(row.location, *current);
        if (row.target == nullptr) {
            EXPECT_FALSE(target.has_value()) << row.location;
        } else {
            ASSERT_TRUE(target.has_value()) << row.location;
            EXPECT_EQ(*target, row.target) << row.location;
        }
    }
}

// One client on its own loop with a manual clock.
struct ClientOnLoop {
    EventLoop loop;
    ManualClock clock;
    // Declared last because it is built from the loop and the clock; members are destroyed in
    // reverse order, so both outlive the client that uses them.
    LoopOwned<HttpClient> client{loop, clock.Source()};

    // Starts a Get on the loop and waits for its outcome.
    HttpOutcome Fetch(const std::string& url) {
        Completion<HttpOutcome> done;
        bool started = false;
        // A URL that cannot be split also counts as started: Get returns true and the failure
        // comes through the callback, which is why the rows with bad URLs can use Fetch too.
        loop.RunSync([&] { started = client->Get(url, done.Callback()); });
        EXPECT_TRUE(started);
        return done.Wait();
    }
};

// The request line of each request the server received.
std::vector<std::string> RequestLines(const FakeHttpServer& server) {
    std::vector<std::string> lines;
    // Cuts at the first CRLF, so the tables compare the method, the object and the version but
    // leave out the headers, which vary with the port.
    for (const auto& request : server.Requests())
        lines.push_back(request.substr(0, request.find("\r\n")));
    return lines;
}

TEST(HttpClient, SendsTheRequestLinesExactly) {
    FakeHttpServer server({FakeHttpServer::Status(200, "OK", "hello")});
    ClientOnLoop on;
    const HttpOutcome outcome = on.Fetch(server.Url("/announce?info_hash=%01"));
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.body, "hello");
    EXPECT_EQ(outcome.content_length, 5u);
    ASSERT_EQ(server.Requests().size(), 1u);
    // Compared as one string, so the order of the headers, the port in Host and the closing blank
    // line are all fixed. The %01 must go out unchanged: escaping its percent sign again would
    // give the tracker a different hash.
    EXPECT_EQ(server.Requests()[0],
              "GET /announce?info_hash=%01 HTTP/1.1\r\n"
              "Accept: */*\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows 2000)\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(server.port()) +
                  "\r\n"
                  "Pragma: no-cache\r\n"
                  "Cache-Control: no-cache\r\n"
                  "Connection: Keep-Alive\r\n"
                  "\r\n");
}

TEST(HttpClient, ResponsesOverTheWire) {
    struct Row {
        const char* name;
        // Replies in the order the connections arrive; a redirect that is followed uses up the
        // next one.
        std::vector<Reply> script;
        const char* path;
        bool ok;
        // The HTTP status when a complete response is not a success, an errno value when the body
        // breaks the protocol, and 0 when the connection merely closed too early. A missing reason
        // phrase therefore fails with 200.
        int error_code;
        std::string error_text;
        // Body bytes received before a failure are still reported: a length of 10 with only abc
        // delivered gives ok false and the body abc. With a length of 2, hello is cut to he.
        const char* body;
        // Shows where the client really went. A refused redirect must leave just the first line,
        // and a followed one adds the resolved path.
        std::vector<std::string> request_lines;
    } rows[] = {
        {"bare newlines, body until close",
         {FakeHttpServer::Answer("HTTP/1.0 200 OK\n\nhello")},
         "/a",
         true,
         0,
         "",
         "hello",
         {"GET /a HTTP/1.1"}},
        {"length not a number, body until close",
         {FakeHttpServer::Answer("HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nhello")},
         "/a",
         true,
         0,
         "",
         "hello",
         {"GET /a HTTP/1.1"}},
        {"bytes after the length are not body",
         {FakeHttpServer::Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello")},
         "/a",
         true,
         0,
         "",
         "he",
         {"GET /a HTTP/1.1"}},
        {"not found",
         {FakeHttpServer::Status(404, "Not Found", "gone")},
         "/a",
         false,
         404,
         "not found",
         "",
         {"GET /a HTTP/1.1"}},
        {"no reason phrase",
         {FakeHttpServer::Answer("HTTP/1.1 200\r\n\r\nhello")},
         "/a",
         false,
         200,
         "",
         "",
         {"GET /a HTTP/1.1"}},
        {"closed before the header",
         {FakeHttpServer::CloseEarly("HTTP/1.1 200 OK\r\n")},
         "/a",
         false,
         0,
         "",
         "",
         {"GET /a HTTP/1.1"}},
        {"closed before the length was reached",
         {FakeHttpServer::CloseEarly("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")},
         "/a",
         false,
         0,
         "",
         "abc",
         {"GET /a HTTP/1.1"}},
        {"302 to an absolute path stays on the port",
         {FakeHttpServer::Redirect(302, "/next?x=1"), FakeHttpServer::Status(200, "OK", "there")},
         "/a",
         true,
         0,
         "",
         "there",
         {"GET /a HTTP/1.1", "GET /next?x=1 HTTP/1.1"}},
        {"301 to ../name",
         {FakeHttpServer::Redirect(301, "../name"), FakeHttpServer::Status(200, "OK", "up")},
         "/dir/sub/file",
         true,
         0,
         "",
         "up",
         {"GET /dir/sub/file HTTP/1.1", "GET /dir/name HTTP/1.1"}},
        {"302 to a URL that does not split leads nowhere",
         {FakeHttpServer::Redirect(302, "http://h:99999/x")},
         "/a",
         false,
         302,
         "moved",
         "",
         {"GET /a HTTP/1.1"}},
        // A privileged port of the host is another service: no request goes there.
        {"302 to a port below 1024 is refused",
         {FakeHttpServer::Redirect(302, "http://127.0.0.1:1/cgi-bin/admin.cgi?action=reset")},
         "/a",
         false,
         302,
         "moved",
         "",
         {"GET /a HTTP/1.1"}},
        {"chunked body with an extension and a trailer",
         {FakeHttpServer::Answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "5\r\nhello\r\n6;x=1\r\n world\r\n0\r\nX-T: 1\r\n\r\n")},
         "/a",
         true,
         0,
         "",
         "hello world",
         {"GET /a HTTP/1.1"}},
        {"chunked wins over a Content-Length",
         {FakeHttpServer::Answer(
             "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"
             "transfer-encoding: gzip, Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")},
         "/a",
         true,
         0,
         "",
         "hello",
         {"GET /a HTTP/1.1"}},
        {"chunked body cut before its last chunk",
         {FakeHttpServer::CloseEarly(
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")},
         "/a",
         false,
         0,
         "",
         "hello",
         {"GET /a HTTP/1.1"}},
        {"chunk size not a number",
         {FakeHttpServer::Answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")},
         "/a",
         false,
         EPROTO,
         ErrorText(EPROTO),
         "",
         {"GET /a HTTP/1.1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new server and client for each row, so no connection, script position or error carries
        // over into the next case.
        FakeHttpServer server(row.script);
        ClientOnLoop on;
        const HttpOutcome outcome = on.Fetch(server.Url(row.path));
        EXPECT_EQ(outcome.ok, row.ok);
        EXPECT_EQ(outcome.error_code, row.error_code);
        EXPECT_EQ(outcome.error_text, row.error_text);
        EXPECT_EQ(outcome.body, row.body);
        EXPECT_EQ(RequestLines(server), row.request_lines);
    }
}

TEST(HttpClient, FollowsARedirectToAnotherPortAndReportsTheFinalUrl) {
    FakeHttpServer second({FakeHttpServer::Status(200, "OK", "moved here")});
    // Built second because its reply contains the other server's URL, whose port is known only
    // once that server exists.
    FakeHttpServer first({FakeHttpServer::Redirect(307, second.Url("/x"))});
    ClientOnLoop on;
    const HttpOutcome outcome = on.Fetch(first.Url("/a"));
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.body, "moved here");
    EXPECT_EQ(outcome.final_url, second.Url("/x"));
    ASSERT_EQ(second.Requests().size(), 1u);
    // The Host header has to follow the redirect; the CRLF on both sides makes the match cover the
    // whole line, so a longer port number would not pass.
    EXPECT_NE(
        second.Requests()[0].find("\r\nHost: 127.0.0.1:" + std::to_string(second.port()) + "\r\n"),
        std::string::npos);
}

TEST(HttpClient, ARedirectLoopEndsAfterTheBound) {
    // A single scripted reply also answers the later connections, so this one redirect points back
    // at itself without end.
    FakeHttpServer server({FakeHttpServer::Redirect(302, "/loop")});
    ClientOnLoop on;
    const HttpOutcome outcome = on.Fetch(server.Url("/loop"));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error_code, 302);
    // The first request plus one for each redirect followed. The redirect that exceeds the bound
    // is not followed, and its 302 becomes the error code.
    EXPECT_EQ(server.ConnectionCount(), size_t{HttpClient::kMaxRedirects} + 1);
}

TEST(HttpClient, BoundsTheHeaderAndTheBody) {
    struct Row {
        const char* name;
        // Each response breaks one limit. The two chunks are 0x40 = 64 bytes each, below the cap
        // of 100 alone but 128 together. The size ffffffffffffffff is the largest 64-bit value, so
        // adding it to a running total would wrap round to a small number and slip under the cap.
        std::string raw;
    } rows[] = {
        {"header line", "HTTP/1.1 200 OK\r\nX: " + std::string(HttpClient::kMaxHeaderLine, 'x')},
        {"header", "HTTP/1.1 200 OK\r\n" +
                       [] {
                           std::string lines;
                           // Lines of 22 bytes are added until the total passes the limit, so it
                           // is the sum and not the length of one line that ends the Get. No blank
                           // line follows, so the header never completes.
                           while (lines.size() <= HttpClient::kMaxHeaderBytes)
                               lines += "X-Filler: 0123456789\r\n";
                           return lines;
                       }()},
        {"announced body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"},
        {"body until close", "HTTP/1.1 200 OK\r\n\r\n" + std::string(1000, 'b')},
        {"chunks adding up", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                 std::string("40\r\n") + std::string(64, 'c') + "\r\n" + "40\r\n" +
                                 std::string(64, 'c') + "\r\n0\r\n\r\n"},
        {"chunk size past the cap",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "ffffffffffffffff\r\nabc"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeHttpServer server({FakeHttpServer::Answer(row.raw)});
        ClientOnLoop on;
        // Set before Get so that the cap of 100 already holds when the header announces 1000
        // bytes.
        on.loop.RunSync([&] { on.client->SetMaxBodyBytes(100); });
        const HttpOutcome outcome = on.Fetch(server.Url("/"));
        EXPECT_FALSE(outcome.ok);
        // The same code for all the limits, and different from the 0 of an early close, which
        // shows that the client stopped by itself.
        EXPECT_EQ(outcome.error_code, EMSGSIZE);
    }
}

TEST(HttpClient, FailuresWithoutAResponse) {
    test::RefusingPort refusing;
    struct Row {
        std::string url;
        // Carries the errno of a failed connect. URLs that are rejected before any socket exists
        // give 0 and an empty text.
        int error_code;
        std::string error_text;
    } rows[] = {
        {"http://127.0.0.1:" + std::to_string(refusing.port()) + "/", ECONNREFUSED,
         "Connection refused"},
        {"https://127.0.0.1/", 0, ""},
        {"http:///nothing", 0, ""},
    };
    for (const auto& row : rows) {
        ClientOnLoop on;
        const HttpOutcome outcome = on.Fetch(row.url);
        EXPECT_FALSE(outcome.ok) << row.url;
        EXPECT_EQ(outcome.error_code, row.error_code) << row.url;
        EXPECT_EQ(outcome.error_text, row.error_text) << row.url;
    }
}

TEST(HttpClient, GoesThroughAnHttpConnectProxy) {
    test::RefusingPort unreachable;
    struct Row {
        const char* name;
        std::vector<Reply> script;
        bool reachable;
        bool ok;
        int error_code;
        // Tells apart the ways a proxy can fail, which error_code does not: both failing rows give
        // ECONNREFUSED, but 1 stands for a proxy that was not reached and 2 for one that refused
        // the tunnel.
        int proxy_error;
        // An open tunnel shows two requests at the proxy, the CONNECT and then the GET sent
        // through it; a refusal ends after the first.
        size_t proxy_requests;
    } rows[] = {
        {"tunnel opened",
         {FakeHttpServer::Tunnel("HTTP/1.1 200 Connection established\r\n\r\n",
                                 FakeHttpServer::Status(200, "OK", "tunnelled"))},
         true,
         true,
         0,
         0,
         2},
        {"tunnel refused",
         {FakeHttpServer::Answer("HTTP/1.1 403 Forbidden\r\n\r\n")},
         true,
         false,
         ECONNREFUSED,
         2,
         1},
        {"proxy not reachable", {}, false, false, ECONNREFUSED, 1, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Created even for the unreachable row, where the settings point to the refusing port
        // instead, so that zero requests can be checked.
        FakeHttpServer proxy(row.script);
        ClientOnLoop on;
        on.loop.RunSync([&] {
            ProxySettings settings;
            settings.type = static_cast<int>(ProxyType::kHttpConnect);
            settings.host = test::kLoopback;
            settings.port = row.reachable ? proxy.port() : unreachable.port();
            on.client->SetProxy(settings);
        });
        // Nothing needs to listen on 6969, because the scripted proxy answers the tunnelled
        // request itself.
        const HttpOutcome outcome = on.Fetch("http://127.0.0.1:6969/a");
        EXPECT_EQ(outcome.ok, row.ok);
        EXPECT_EQ(outcome.error_code, row.error_code);
        on.loop.RunSync([&] { EXPECT_EQ(on.client->proxy_error(), row.proxy_error); });
        const auto requests = proxy.Requests();
        // An assertion that stops the test, since the indexing below relies on two requests being
        // there when the row succeeds.
        ASSERT_EQ(requests.size(), row.proxy_requests);
        if (row.ok) {
            EXPECT_EQ(outcome.body, "tunnelled");
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(requests[0].rfind("CONNECT 127.0.0.1:6969 HTTP/1.1\r\n", 0), 0u);
            EXPECT_EQ(requests[1].rfind("GET /a HTTP/1.1\r\n", 0), 0u);
        }
    }
}

TEST(HttpClient, ASilentServerFailsByTheReceiveTimeoutOnTheClock) {
    FakeHttpServer server({FakeHttpServer::Silent()});
    ClientOnLoop on;
    Completion<HttpOutcome> done;
    on.loop.RunSync([&] {
        // The limits are in milliseconds and the clock advances in seconds: 29.9 is still inside
        // the 30000 of the last argument, and another 0.2 makes 30.1, just past it.
        on.client->SetTimeouts(5000, 5000, 30000);
        on.client->Get(server.Url("/"), done.Callback());
    });
    // Without this wait the clock could move while the client is still connecting, and one of the
    // 5000 limits would end the Get instead.
    ASSERT_TRUE(server.WaitForRequests(1));
    // The request is out once the server has it; the client waits for the header.
    on.loop.RunSync([&] {
        on.clock.Advance(29.9);
        on.client->CheckTimeouts();
        EXPECT_TRUE(on.client->IsBusy());
        on.clock.Advance(0.2);
        on.client->CheckTimeouts();
    });
    const HttpOutcome outcome = done.Wait();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error_code, ETIMEDOUT);
    EXPECT_EQ(outcome.error_text, ErrorText(ETIMEDOUT));
}

// Reads from connection (blocking, hang guard per read) until what came ends with end.
bool ReadUntil(Socket& connection, std::string_view end, std::string& into) {
    // Reads one byte at a time so that nothing after the end marker is taken from the connection;
    // the next read needs those bytes. Text already in the buffer counts towards the match, and
    // 8192 bytes bound a peer that never sends the marker.
    while (!std::string_view(into).ends_with(end) && into.size() < 8192) {
        char byte = 0;
        if (!test::WaitFor(connection.handle(), POLLIN) || connection.Receive(&byte, 1, 0) != 1) {
            return false;
        }
        into.push_back(byte);
    }
    return std::string_view(into).ends_with(end);
}

// A server that sends a byte now and then, each well within the receive time-out, no longer
// holds the Get: the whole Get ends by the longest step time-out, counted from Get.
TEST(HttpClient, ATricklingServerFailsAtTheTotalDeadlineOnTheClock) {
    // A bare listener instead of the scripted server, because the test has to decide when each
    // byte leaves.
    test::Listener listener;
    ClientOnLoop on;
    Completion<HttpOutcome> done;
    on.loop.RunSync([&] {
        on.client->SetTimeouts(5000, 5000, 30000);
        on.client->Get("http://127.0.0.1:" + std::to_string(listener.port()) + "/",
                       done.Callback());
    });
    Socket server;
    ASSERT_TRUE(listener.AcceptInto(server));
    std::string request;
    ASSERT_TRUE(ReadUntil(server, "\r\n\r\n", request));
    const std::string header = "HTTP/1.1 200 OK\r\n";
    // A byte at 0 s, 10 s and 20 s; at 29.9 s the Get still waits, at 30.1 s it is over.
    const double advances[] = {10, 10, 9.9};
    for (size_t i = 0; i < std::size(advances); ++i) {
        // Sends H, T and T, so the header stays incomplete. The gaps on the clock are 10 seconds
        // at most before the final step, so a limit that restarts with each byte would not expire,
        // and only one counted from Get can.
        ASSERT_EQ(server.Send(&header[i], 1, 0), 1);
        on.loop.RunSync([&] {
            EXPECT_EQ(on.client->step(), HttpStep::kHeader);
            on.clock.Advance(advances[i]);
            on.client->CheckTimeouts();
            EXPECT_TRUE(on.client->IsBusy()) << "after byte " << i;
        });
    }
    on.loop.RunSync([&] {
        // Reaches 10 + 10 + 9.9 + 0.2 = 30.1 seconds since Get, but only 10.1 since the last byte
        // was sent.
        on.clock.Advance(0.2);
        on.client->CheckTimeouts();
    });
    const HttpOutcome outcome = done.Wait();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error_code, ETIMEDOUT);
    EXPECT_EQ(outcome.error_text, ErrorText(ETIMEDOUT));
}

// A proxy on its own thread that plays SOCKS4/4a, SOCKS5 (no authentication) or HTTP CONNECT
// for one connection, whichever the first byte says, and records the request that names the
// target; then it answers the tunnelled GET with "by name".
class RecordingProxy {
public:
    RecordingProxy() : thread_([this] { Serve(); }) {}
    ~RecordingProxy() {
        // Skipped when TargetRequest has already joined; destroying a thread that is still
        // joinable would terminate the program.
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return listener_.port(); }
    // The target request, once the exchange is over.
    std::string TargetRequest() {
        // The join makes the string readable without a lock, as the proxy thread has then finished
        // writing it. Call this once: a second join on the same thread throws.
        thread_.join();
        return target_request_;
    }

private:
    // Appends exactly count bytes, or returns false with what came so far when the peer closes or
    // the wait runs out.
    static bool Read(Socket& connection, size_t count, std::string& into) {
        for (; count > 0; --count) {
            char byte = 0;
            if (!test::WaitFor(connection.handle(), POLLIN) ||
                connection.Receive(&byte, 1, 0) != 1) {
                return false;
            }
            into.push_back(byte);
        }
        return true;
    }
    static bool Send(Socket& connection, std::string_view bytes) {
        return connection.SendAll(bytes.data(), static_cast<int>(bytes.size()), 0);
    }

    void Serve() {
        Socket c;
        std::string first;
        if (!listener_.AcceptInto(c) || !Read(c, 1, first)) return;
        std::string& target = target_request_;
        bool opened = false;
        // The greeting is three bytes, the version, a count of 1 and the one method, and 05 00
        // picks no login. The next five bytes end with the first address byte, which for type 3 is
        // the name's length. For localhost, 9 + 2 more bytes complete the name and the port; an
        // IPv4 address needs 3 + 2. The && chain keeps target[3] from being read unless those five
        // bytes arrived.
        if (first[0] == 5) {
            opened = Read(c, 2, first) && Send(c, std::string("\x05\x00", 2)) &&
                     Read(c, 5, target) &&
                     Read(c, target[3] == 3 ? static_cast<uint8_t>(target[4]) + 2 : 5, target) &&
                     Send(c, std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10));
        } else if (first[0] == 4) {
            // Port and address, the user id, and a name when the address is 0.0.0.x.
            const std::string_view nul("\0", 1);
            std::string user, name;
            // The version byte is kept, so with the seven bytes read next the port sits at offset
            // 2 and the address at offset 4, where the check for 0.0.0.x looks.
            target = first;
            opened = Read(c, 7, target) && ReadUntil(c, nul, user) &&
                     (target.substr(4, 3) != std::string(3, '\0') || ReadUntil(c, nul, name)) &&
                     Send(c, std::string("\0\x5a\0\0\0\0\0\0", 8));
            // Both strings still end in their NUL, because ReadUntil keeps the marker, so the
            // record equals the bytes on the wire.
            target += user + name;
        } else {
            // Puts back the C of CONNECT, which was already consumed to recognise the protocol.
            target = first;
            opened = ReadUntil(c, "\r\n\r\n", target) &&
                     Send(c, "HTTP/1.1 200 Connection established\r\n\r\n");
        }
        std::string get;
        // The request inside the tunnel is read to its blank line before the answer goes out. The
        // length 7 is that of the body, by name, so the client need not wait for the close.
        if (opened && ReadUntil(c, "\r\n\r\n", get)) {
            Send(c, "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nby name");
        }
    }

    test::Listener listener_;
    // Written by the proxy thread, so like the listener it has to be constructed before that
    // thread starts.
    std::string target_request_;
    std::thread thread_;  // last: starts once the listener is up
};

// A tracker's name goes to a proxy that takes names, with no lookup on this machine (the name
// would leak to the local resolver); SOCKS4 carries only addresses, so it still resolves here.
TEST(HttpClient, ProxiesThatTakeNamesGetTheNameUnresolved) {
    // 0x1b39 is 27 * 256 + 57 = 6969, high byte first as SOCKS sends it. The explicit lengths in
    // these strings matter because a plain literal would end at its first zero byte.
    const std::string port_bytes("\x1b\x39", 2);  // 6969
    struct Row {
        const char* name;
        ProxyType type;
        std::string target_request;
        bool looked_up;
    } rows[] = {
        {"SOCKS5", ProxyType::kSocks5,
         std::string("\x05\x01\x00\x03\x09", 5) + "localhost" + port_bytes, false},
        {"SOCKS4a", ProxyType::kSocks4a,
         std::string("\x04\x01", 2) + port_bytes + std::string("\0\0\0\x01\0", 5) + "localhost" +
             std::string(1, '\0'),
         false},
        {"HTTP CONNECT", ProxyType::kHttpConnect,
         "CONNECT localhost:6969 HTTP/1.1\r\nHost: localhost:6969\r\n\r\n", false},
        {"SOCKS4", ProxyType::kSocks4,
         std::string("\x04\x01", 2) + port_bytes + std::string("\x7f\0\0\x01\0", 5), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingProxy proxy;
        ClientOnLoop on;
        bool looked_up = false;
        on.loop.RunSync([&] {
            ProxySettings settings;
            settings.type = static_cast<int>(row.type);
            settings.host = test::kLoopback;
            settings.port = proxy.port();
            on.client->SetProxy(settings);
            // The lookup step is the visible sign of a local name resolution, and it should occur
            // only in the SOCKS4 row.
            on.client->SetStepObserver([&](HttpStep step) {
                if (step == HttpStep::kLookup) looked_up = true;
            });
        });
        const HttpOutcome outcome = on.Fetch("http://localhost:6969/announce");
        EXPECT_TRUE(outcome.ok) << outcome.error_code << ":" << outcome.error_text;
        EXPECT_EQ(outcome.body, "by name");
        EXPECT_EQ(proxy.TargetRequest(), row.target_request);
        on.loop.RunSync([&] { EXPECT_EQ(looked_up, row.looked_up); });
    }
}

TEST(HttpClient, AbortInEachStepEndsAtOnceWithoutACallback) {
    const HttpStep steps[] = {HttpStep::kLookup, HttpStep::kConnect, HttpStep::kSend,
                              HttpStep::kHeader};
    for (const HttpStep step : steps) {
        SCOPED_TRACE(static_cast<int>(step));
        // Aborted before its connection is made, a Get leaves no trace at the server.
        const bool connects = step == HttpStep::kSend || step == HttpStep::kHeader;
        std::vector<Reply> script = {FakeHttpServer::Status(200, "OK", "2nd")};
        // A Get aborted after connecting uses up one reply, so a silent one goes in front;
        // otherwise the first connection would take the answer meant for the second Get.
        if (connects) script.insert(script.begin(), FakeHttpServer::Silent());
        FakeHttpServer server(script);
        ClientOnLoop on;
        int calls = 0;
        bool busy_after_abort = true;
        Completion<bool> aborted;
        auto signal = aborted.Callback();
        on.loop.RunSync([&] {
            // Aborts from inside the client's own step notification, the hardest moment: the
            // client must not carry on with the step it was about to take once the observer
            // returns.
            on.client->SetStepObserver([&](HttpStep now) {
                if (now != step) return;
                on.client->Abort();
                // Read before the observer returns, because the client has to be idle as soon as
                // Abort is done, not at some later turn of the loop.
                busy_after_abort = on.client->IsBusy();
                signal(true);
            });
            // The lookup step comes only with a host name.
            on.client->Get("http://localhost:" + std::to_string(server.port()) + "/first",
                           [&](const HttpOutcome&) { ++calls; });
        });
        ASSERT_TRUE(aborted.Wait());
        on.loop.RunSync([&] {
            // The next Get also passes through the connect, send and header steps, and an observer
            // left in place would abort it as well.
            on.client->SetStepObserver(nullptr);
            EXPECT_FALSE(busy_after_abort);
        });
        // The client is free again: the next Get is the only one that reports.
        const HttpOutcome second = on.Fetch(server.Url("/second"));
        EXPECT_EQ(second.body, "2nd");
        // Lets a callback that was wrongly queued for the aborted Get run before the counter is
        // read.
        on.loop.RunSync([] {});
        EXPECT_EQ(calls, 0);
    }
}

TEST(HttpClient, AbortWhileTheConnectIsPendingEndsIt) {
    // A full backlog leaves the connect unanswered, so the client stays in that step for as long
    // as the test needs.
    test::FullBacklogListener listener;
    ClientOnLoop on;
    bool called = false;
    on.loop.RunSync([&] {
        on.client->Get("http://127.0.0.1:" + std::to_string(listener.port()) + "/",
                       [&](const HttpOutcome&) { called = true; });
        // A numeric address skips the lookup, so the connect has begun by the time Get returns,
        // with a single descriptor watched.
        EXPECT_EQ(on.client->step(), HttpStep::kConnect);
        EXPECT_EQ(on.loop.WatchCount(), 1u);
    });
    on.loop.RunSync([&] {
        on.client->Abort();
        EXPECT_FALSE(on.client->IsBusy());
        // Abort must remove the socket's watch and the Get's timers itself; one left behind could
        // fire for a connection that no longer exists.
        EXPECT_EQ(on.loop.WatchCount(), 0u);
        EXPECT_EQ(on.loop.TimerCount(), 0u);
    });
    on.loop.RunSync([] {});
    EXPECT_FALSE(called);
}

TEST(HttpClient, DestroyingTheClientWithALookupInFlightIsClean) {
    FakeHttpServer server({FakeHttpServer::Status(200, "OK", "by name")});
    EventLoop loop;
    loop.RunSync([&] {
        // A local of the job, so it is destroyed on the loop thread when the job ends. That thread
        // is busy until then, so the lookup's result cannot be delivered while the client still
        // exists.
        HttpClient doomed(loop);
        doomed.Get("http://localhost:" + std::to_string(server.port()) + "/",
                   [](const HttpOutcome&) { ADD_FAILURE() << "called after destruction"; });
        EXPECT_EQ(doomed.step(), HttpStep::kLookup);
    });
    // A second lookup of the same name goes through the same lookup threads after the first.
    LoopOwned<HttpClient> client(loop);
    Completion<HttpOutcome> done;
    loop.RunSync([&] {
        client->Get("http://localhost:" + std::to_string(server.port()) + "/", done.Callback());
    });
    const HttpOutcome outcome = done.Wait();
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.body, "by name");
}

// Tracker traffic through the real proxy programs: each opens the tunnel, and a proxy that
// refuses the login or wants one that is not configured gives its proxy error.
TEST(HttpClient, ThroughRealProxies) {
    using Kind = test::ProxyServer::Kind;
    struct Row {
        const char* name;
        Kind kind;
        const char* proxy_user;  // the proxy's own login; empty for none
        // The stored number of the proxy type: 1 is SOCKS4, 2 SOCKS4a, 3 SOCKS5 and 4 HTTP
        // CONNECT.
        int type;
        const char* user;  // what the client offers; null for no credentials
        const char* password;
        // 5 is a login the proxy turned down, 6 a login it demands when the client has none to
        // offer, and 0 an open tunnel.
        int proxy_error;
    } rows[] = {
        {"SOCKS5", Kind::kSocks5, "", 3, nullptr, nullptr, 0},
        {"SOCKS5 with a login", Kind::kSocks5, "velkor", 3, "velkor", "pw", 0},
        {"SOCKS5 with a wrong password", Kind::kSocks5, "velkor", 3, "velkor", "wrong", 5},
        {"SOCKS5 wants a login we lack", Kind::kSocks5, "velkor", 3, nullptr, nullptr, 6},
        {"SOCKS4", Kind::kSocks4, "", 1, nullptr, nullptr, 0},
        {"SOCKS4a by address", Kind::kSocks4, "", 2, nullptr, nullptr, 0},
        {"HTTP CONNECT", Kind::kHttp, "", 4, nullptr, nullptr, 0},
    };
    // Shared by the rows, and its one reply is repeated, so the order and number of the successful
    // rows do not matter.
    FakeHttpServer tracker({FakeHttpServer::Status(200, "OK", "via proxy")});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string proxy_user = row.proxy_user;
        // The proxy's own password is pw whenever it has a user, which makes the row offering
        // wrong fail.
        const auto proxy =
            test::ProxyServer::Start(row.kind, proxy_user, proxy_user.empty() ? "" : "pw");
        ASSERT_NE(proxy, nullptr) << test::ProxyServer::error();
        ProxySettings settings = proxy->Settings(row.type);
        // Replaces whatever the settings held with the row's login. The flag separates offering no
        // login from offering an empty one.
        settings.has_credentials = row.user != nullptr;
        settings.user = row.user != nullptr ? row.user : "";
        settings.password = row.password != nullptr ? row.password : "";
        ClientOnLoop on;
        on.loop.RunSync([&] { on.client->SetProxy(settings); });
        const HttpOutcome outcome = on.Fetch(tracker.Url("/announce"));
        on.loop.RunSync([&] { EXPECT_EQ(on.client->proxy_error(), row.proxy_error); });
        // Ties the two results together: the tracker's answer arrives exactly when the proxy
        // reports no error.
        EXPECT_EQ(outcome.ok, row.proxy_error == 0) << outcome.error_text;
        if (row.proxy_error == 0) {
            EXPECT_EQ(outcome.body, "via proxy");
        }
    }
}

}  // namespace
}  // namespace vlk
