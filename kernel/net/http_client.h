#pragma once
// HttpClient: one HTTP GET on the event loop, directly or through a proxy (SOCKS4, SOCKS4a,
// SOCKS5, HTTP CONNECT), as a non-blocking state machine. The HTTP tracker client is its user.
//
//   Get(url, done)
//     -> resolve the host (HostLookup; not with a proxy that takes names: SOCKS4a, SOCKS5 and
//        HTTP CONNECT get the name itself, so no lookup leaves the machine; SOCKS4 needs one)
//     -> connect (to the server, or to the proxy and then the ProxyHandshake)
//     -> send the request -> read the header -> redirect (back to resolve, bounded, and only
//        where redirect_policy.h allows) | error
//     -> read the body (chunked, Content-Length, or until the server closes) -> done(outcome)
//
// Request lines: "GET <object> HTTP/<version %.1f>", "Accept: */*", "User-Agent: ...",
// "Host: host[:port]", "Pragma: no-cache", "Cache-Control: no-cache", "Connection: Keep-Alive" or
// "close", "Accept-Encoding: ..." when set, then an empty line.
//
// Time-outs: connect, send and receive each bound one step (the receive time-out each wait for
// bytes), the lookup max(connect time-out, 1000 ms). The whole Get, redirects included, also ends
// by the longest of the three counted from Get, whatever bytes keep coming: a server trickling
// its answer fails with ETIMEDOUT then. They are measured on the clock given at construction: the
// client arms a loop timer for the next deadline and CheckTimeouts() re-reads the clock, so a test
// with a ManualClock advances the clock and calls CheckTimeouts() instead of waiting.
//
// Threads: every operation on the loop thread. done runs there, once per Get, and never after
// Abort() or the destructor.
//
// Bounds: the header (kMaxHeaderBytes, kMaxHeaderLine), the body (SetMaxBodyBytes), redirects
// (kMaxRedirects) and the request (kMaxRequestBytes) are bounded; going over fails the Get
// (EMSGSIZE for the header and the body, no code for the request; the redirect after the last
// one allowed, or one the redirect policy refuses, fails with its status). A chunked body is
// bounded as chunked_body.h says; a malformed one fails with EPROTO.
//
// Failures all arrive through done, never inside Get: a URL that does not split, a refused
// connect or a lookup error is reported from the loop after Get returned.
//
// The URL, request and header texts are made and read by the functions of http_message.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kernel/net/http_message.h"
#include "kernel/net/proxy_settings.h"
#include "kernel/platform/clock_source.h"

namespace vlk {

class EventLoop;

struct HttpOutcome {
    bool ok = false;  // a response below 300 and its whole body
    // Failure: a socket or lookup errno with its system text, or the HTTP status (400 and up, a
    // redirect leading nowhere, past kMaxRedirects or where it may not, a malformed header) with
    // its lower-cased reason phrase; a status line without a reason phrase leaves the status at 200
    // and the text empty. 0 with an empty text: the URL is no http URL, the request could not be
    // made, the lookup ran out of time, or the server closed before the header (or the body's
    // announced length) was complete. A time-out is ETIMEDOUT; a failed proxy handshake
    // ECONNREFUSED with proxy_error() telling why.
    int error_code = 0;
    std::string error_text;
    bool body_incomplete = false;  // the connection ended before Content-Length bytes came

    int status = 0;
    std::string status_text;       // lower case
    std::string content_encoding;  // lower case, trimmed; empty when absent
    uint32_t content_length = 0;   // 0 when absent
    std::string body;
    std::string final_url;  // after redirects
};

// The step a Get is in; each begins where the one before ended.
enum class HttpStep { kIdle, kLookup, kConnect, kProxy, kSend, kHeader, kBody };

class HttpClient {
public:
    using Done = std::function<void(const HttpOutcome&)>;
    // Sees each step as it begins (loop thread); it may call Abort, not destroy the client.
    using StepObserver = std::function<void(HttpStep)>;

    static constexpr int kMaxRedirects = 5;
    static constexpr size_t kMaxHeaderBytes = 16 * 1024;
    static constexpr size_t kMaxHeaderLine = 4096;
    static constexpr size_t kMaxRequestBytes = 2048;
    static constexpr size_t kMaxExchangeRequestBytes = 10240;
    static constexpr size_t kDefaultMaxBodyBytes = 2 * 1024 * 1024;

    explicit HttpClient(EventLoop& loop, ClockSource clock = DefaultClock());
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Settings that survive between requests.
    void SetHttpVersion(double version);  // 1.1 at construction
    void SetUserAgent(
        std::string agent);  // empty: "Mozilla/4.0 (compatible; MSIE 6.0; Windows 2000)"
    void SetKeepAlive(bool keep_alive);  // true at construction
    void SetAcceptEncoding(std::string value);
    void SetTimeouts(int connect_ms, int send_ms, int receive_ms);  // 120000 each at construction
    void SetProxy(std::optional<ProxySettings> proxy);
    void SetMaxBodyBytes(size_t bytes);

    // Starts fetching url. False (done not called) while a Get is in progress.
    bool Get(std::string url, Done done);
    // Sends request as it stands (at most kMaxExchangeRequestBytes) to the host and port of url
    // and reads the response as a Get does, but follows no redirect: a 3xx fails with its
    // status. For devices that want their own request lines (the UPnP gateway).
    bool Exchange(std::string url, std::string request, Done done);
    // Ends the Get in progress at once; done is not called. Loop thread.
    void Abort();
    bool IsBusy() const;
    // Re-reads the clock and fails the step whose deadline passed.
    void CheckTimeouts();
    // The proxy error of the last Get (see proxy_handshake.h; 1: proxy not reachable).
    int proxy_error() const;
    HttpStep step() const;
    void SetStepObserver(StepObserver observer);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vlk
