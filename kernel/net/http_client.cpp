#include "kernel/net/http_client.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "kernel/net/chunked_body.h"
#include "kernel/net/event_loop.h"
#include "kernel/net/host_lookup.h"
#include "kernel/net/proxy_handshake.h"
#include "kernel/net/redirect_policy.h"
#include "kernel/net/socket.h"
#include "kernel/platform/error_text.h"

namespace vlk {

namespace {

constexpr int kDefaultTimeoutMs = 120000;
constexpr int kMinLookupTimeoutMs = 1000;
constexpr size_t kReadChunk = 16 * 1024;
// Shortest wait of the deadline timer, so a deadline that is due by a hair never spins the loop.
constexpr double kMinTimerDelay = 0.001;

// Whether the response header (raw, as received) says "Transfer-Encoding: chunked": the last
// coding of a Transfer-Encoding line (names in any case) is chunked.
bool IsChunked(std::string_view header) {
    std::string lower(header);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    static constexpr std::string_view kField = "\ntransfer-encoding:";
    const size_t at = lower.find(kField);
    if (at == std::string::npos) return false;
    const size_t start = at + kField.size();
    const size_t end = lower.find('\n', start);
    std::string_view value = std::string_view(lower).substr(start, end - start);
    if (const size_t comma = value.rfind(','); comma != std::string_view::npos) {
        value = value.substr(comma + 1);
    }
    return TrimBlanks(value) == "chunked";
}

bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// The proxy as the handshake uses it: credentials only when configured and both texts are set.
ProxySettings HandshakeSettings(ProxySettings proxy) {
    if (!proxy.has_credentials || proxy.user.empty() || proxy.password.empty()) {
        proxy.has_credentials = false;
        proxy.user.clear();
        proxy.password.clear();
    }
    return proxy;
}

}  // namespace

// The state machine of one Get. Every member runs on the loop thread. generation_ changes on
// Abort, so a step that called out (the observer) can tell whether it still owns the Get.
struct HttpClient::State {
    State(EventLoop& loop_in, ClockSource clock_in) : loop(loop_in), clock(std::move(clock_in)) {}
    ~State() { Abort(); }

    bool Get(std::string text, Done done_in, std::optional<std::string> request = {});
    void Abort();
    void CheckTimeouts();

    EventLoop& loop;
    ClockSource clock;

    // Settings that survive between requests.
    HttpRequestSettings request_settings;
    int connect_ms = kDefaultTimeoutMs;
    int send_ms = kDefaultTimeoutMs;
    int receive_ms = kDefaultTimeoutMs;
    std::optional<ProxySettings> proxy;
    size_t max_body = kDefaultMaxBodyBytes;
    StepObserver observer;

    // The Get in progress.
    HttpStep step = HttpStep::kIdle;
    uint64_t generation = 0;
    Done done;
    HttpOutcome outcome;
    HttpUrl url;
    int redirects = 0;
    std::optional<std::string> exchange;  // the request of an Exchange, sent as it stands
    uint32_t target_ip = 0;               // network order; 0: connect to the proxy by name
    int proxy_error = 0;
    bool inside_get = false;
    EventLoop::TimerId report_timer = 0;  // delivers a failure found inside Get

    std::unique_ptr<HostLookup> lookup;
    Socket socket;
    EventLoop::WatchId watch = 0;
    std::unique_ptr<ProxyHandshake> handshake;
    std::optional<ChunkedBody> chunked;           // the body's chunked coding, when it has one
    AddressScope origin = AddressScope::kPublic;  // of the first URL's target
    std::string sending;                          // what is left to send
    std::string received;   // header bytes, or the remote's bytes that came with the proxy reply
    size_t line_start = 0;  // start of the header line being received

    double deadline = 0;        // on clock: the earlier of the step's and the total deadline
    double total_deadline = 0;  // on clock: the end of the whole Get
    EventLoop::TimerId deadline_timer = 0;
    double timer_due = 0;

private:
    bool Enter(HttpStep next);
    void StartAttempt();
    void OnLookup(const LookupResult& result);
    void Connect();
    void OnEvent(uint32_t events);
    void OnConnected();
    void StartHandshake();
    void OnHandshakeBytes(std::string_view data);
    void StartRequest();
    bool SendPending();
    void Receive();
    void OnHeaderBytes(std::string_view data);
    void OnHeader(const HttpResponseHeader& header, std::string rest);
    void OnBodyBytes(std::string_view data);
    void EndOfBody(int error);
    void OnTimeout();
    void OnTotalTimeout();

    void SetDeadline(int ms);
    void Interest(uint32_t events);
    void Teardown();
    void Fail(int code, std::string text);
    void FailWithErrno(int error) { Fail(error, ErrorText(error)); }
    void Finish();
    void Deliver();
};

bool HttpClient::State::Get(std::string text, Done done_in, std::optional<std::string> request) {
    if (step != HttpStep::kIdle || report_timer != 0) return false;
    ++generation;
    done = std::move(done_in);
    exchange = std::move(request);
    outcome = HttpOutcome{};
    redirects = 0;
    proxy_error = 0;
    chunked.reset();
    // The whole Get, every redirect included, ends by the longest step time-out: what this
    // client fetches is small (a tracker answer, a device's message), so a server that answers
    // at all answers within the time one step may wait, while a server that trickles a byte now
    // and then restarts every step time-out and would hold the Get for ever. The tracker's
    // time-out grows with each failure, so a slow but honest tracker gets longer next time.
    total_deadline = clock() + std::max({connect_ms, send_ms, receive_ms}) / 1000.0;
    inside_get = true;
    if (auto split = SplitHttpUrl(text)) {
        url = std::move(*split);
        StartAttempt();
    } else {
        step = HttpStep::kLookup;
        Fail(0, {});
    }
    inside_get = false;
    return true;
}

void HttpClient::State::Abort() {
    ++generation;
    Teardown();
    if (report_timer != 0) loop.CancelTimer(report_timer);
    report_timer = 0;
    done = nullptr;
    step = HttpStep::kIdle;
}

bool HttpClient::State::Enter(HttpStep next) {
    step = next;
    if (!observer) return true;
    const uint64_t mine = generation;
    observer(next);
    return generation == mine;
}

// One connection: for the first URL and again for every redirect.
void HttpClient::State::StartAttempt() {
    Teardown();
    outcome.final_url = url.ToString();
    in_addr address{};
    if (ParseIpv4(url.host, address)) {
        target_ip = address.s_addr;
        Connect();
        return;
    }
    // A proxy that takes names (SOCKS4a, SOCKS5, HTTP CONNECT) is handed the name unresolved, so
    // no lookup leaves this machine; SOCKS4 carries only addresses.
    if (proxy && proxy->Type() != ProxyType::kSocks4) {
        target_ip = 0;
        Connect();
        return;
    }
    if (!Enter(HttpStep::kLookup)) return;
    SetDeadline(std::max(connect_ms, kMinLookupTimeoutMs));
    lookup = HostLookup::Start(loop, url.host, [this](const LookupResult& r) { OnLookup(r); });
}

void HttpClient::State::OnLookup(const LookupResult& result) {
    // The handle is not destroyed inside its own callback: it goes after this job.
    std::shared_ptr<HostLookup> spent(std::move(lookup));
    loop.Post([spent] {});
    if (result.ok) {
        target_ip = result.ip;
        Connect();
    } else {
        Fail(result.error, result.error_text);
    }
}

void HttpClient::State::Connect() {
    // The address a redirect leads to is checked here, once it is known, so a name that
    // resolves to an address of the machine or its network is caught too.
    const AddressScope scope = ScopeOfTarget(url.host, target_ip);
    if (redirects == 0) {
        origin = scope;
    } else if (!RedirectScopeAllowed(origin, scope)) {
        Fail(outcome.status, outcome.status_text);
        return;
    }
    if (!Enter(HttpStep::kConnect)) return;
    sockaddr_in address{};
    if (proxy) {
        if (!MakeIpv4Address(proxy->host, proxy->port, address)) {
            proxy_error = 1;
            FailWithErrno(EINVAL);
            return;
        }
    } else {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = target_ip;
        address.sin_port = htons(url.port);
    }
    if (!socket.Create(SOCK_STREAM) || !socket.SetBlocking(false, true)) {
        FailWithErrno(socket.last_error());
        return;
    }
    if (!socket.Connect(address) && socket.last_error() != EINPROGRESS) {
        if (proxy) proxy_error = 1;
        FailWithErrno(socket.last_error());
        return;
    }
    SetDeadline(connect_ms);
    watch = loop.Watch(socket.handle(), EPOLLOUT, [this](uint32_t events) { OnEvent(events); });
}

void HttpClient::State::OnEvent(uint32_t events) {
    if (step == HttpStep::kConnect) {
        OnConnected();
        return;
    }
    if (!sending.empty()) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0 || !SendPending()) return;
        if (!sending.empty()) return;
        Interest(EPOLLIN);
        if (step != HttpStep::kSend) return;
        if (!Enter(HttpStep::kHeader)) return;
        SetDeadline(receive_ms);
        line_start = 0;
        std::string early = std::move(received);
        received.clear();
        if (!early.empty()) OnHeaderBytes(early);
        return;
    }
    Receive();
}

void HttpClient::State::OnConnected() {
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(socket.handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
        if (proxy) proxy_error = 1;
        FailWithErrno(error);
        return;
    }
    if (proxy) {
        StartHandshake();
    } else {
        StartRequest();
    }
}

void HttpClient::State::StartHandshake() {
    if (!Enter(HttpStep::kProxy)) return;
    const ProxySettings settings = HandshakeSettings(*proxy);
    if (settings.Type() == ProxyType::kSocks4 && target_ip == 0) {
        proxy_error = 2;  // SOCKS4 carries only an address
        FailWithErrno(EINVAL);
        return;
    }
    handshake =
        std::make_unique<ProxyHandshake>(settings, ProxyTarget{target_ip, url.host, url.port});
    sending = handshake->Start();
    if (sending.empty()) {
        proxy_error = handshake->proxy_error();
        FailWithErrno(EINVAL);
        return;
    }
    Interest(EPOLLOUT);
}

void HttpClient::State::OnHandshakeBytes(std::string_view data) {
    std::string reply;
    switch (handshake->Received(data, reply)) {
        case ProxyHandshake::Status::kNeedMore:
            return;
        case ProxyHandshake::Status::kSend:
            sending = std::move(reply);
            Interest(EPOLLOUT);
            return;
        case ProxyHandshake::Status::kOpen:
            received = handshake->TakeRemainder();
            StartRequest();
            return;
        case ProxyHandshake::Status::kFailed:
            proxy_error = handshake->proxy_error();
            FailWithErrno(ECONNREFUSED);
            return;
    }
}

void HttpClient::State::StartRequest() {
    if (!Enter(HttpStep::kSend)) return;
    sending = exchange ? *exchange : BuildGetRequest(url, request_settings);
    if (sending.size() > (exchange ? kMaxExchangeRequestBytes : kMaxRequestBytes)) {
        Fail(0, {});
        return;
    }
    SetDeadline(send_ms);
    Interest(EPOLLOUT);
}

// Sends what the socket takes now; false when the Get failed.
bool HttpClient::State::SendPending() {
    const int n = socket.Send(sending.data(), static_cast<int>(sending.size()), 0);
    if (n < 0) {
        if (WouldBlock(socket.last_error())) return true;
        FailWithErrno(socket.last_error());
        return false;
    }
    sending.erase(0, static_cast<size_t>(n));
    // Each step of the request has the send time-out; the handshake stays within the connect one.
    if (step == HttpStep::kSend) SetDeadline(send_ms);
    return true;
}

void HttpClient::State::Receive() {
    char buffer[kReadChunk];
    const int n = socket.Receive(buffer, sizeof(buffer), 0);
    const int error = n < 0 ? socket.last_error() : 0;
    if (n < 0 && WouldBlock(error)) return;
    if (n > 0) {
        const std::string_view data(buffer, static_cast<size_t>(n));
        if (step == HttpStep::kProxy) {
            OnHandshakeBytes(data);
        } else if (step == HttpStep::kHeader) {
            SetDeadline(receive_ms);
            OnHeaderBytes(data);
        } else if (step == HttpStep::kBody) {
            SetDeadline(receive_ms);
            OnBodyBytes(data);
        }
        return;
    }
    // The remote closed (0) or the connection broke.
    if (step == HttpStep::kBody) {
        EndOfBody(error);
    } else if (step == HttpStep::kProxy) {
        proxy_error = 2;
        FailWithErrno(error != 0 ? error : ECONNRESET);
    } else {
        Fail(error, error != 0 ? ErrorText(error) : std::string());
    }
}

void HttpClient::State::OnHeaderBytes(std::string_view data) {
    const size_t old_size = received.size();
    received.append(data);
    // No header end lies before the new bytes; the search starts where one could first end.
    const size_t scan_from = old_size >= 3 ? old_size - 3 : 0;
    size_t end = FindHeaderEnd(std::string_view(received).substr(scan_from));
    if (end != std::string::npos) end += scan_from;
    const size_t checked = std::min(end, received.size());
    for (size_t i = received.find('\n', old_size); i < checked; i = received.find('\n', i + 1)) {
        if (i - line_start > kMaxHeaderLine) break;
        line_start = i + 1;
    }
    if (checked > kMaxHeaderBytes || checked - line_start > kMaxHeaderLine) {
        FailWithErrno(EMSGSIZE);
        return;
    }
    if (end == std::string::npos) return;
    std::string rest = received.substr(end);
    received.resize(end);
    if (IsChunked(received)) chunked.emplace(max_body);
    OnHeader(ParseResponseHeader(received), std::move(rest));
}

void HttpClient::State::OnHeader(const HttpResponseHeader& header, std::string rest) {
    outcome.status = header.status;
    outcome.status_text = header.status_text;
    if (header.malformed || header.status >= 400) {
        Fail(header.status, header.status_text);
        return;
    }
    if (header.status >= 300) {
        const auto target = exchange ? std::nullopt : RedirectTarget(header.location, url);
        auto next = target ? SplitHttpUrl(*target) : std::nullopt;
        if (!next || redirects >= kMaxRedirects || !RedirectPortAllowed(url, *next)) {
            Fail(header.status, header.status_text);
            return;
        }
        ++redirects;
        url = std::move(*next);
        chunked.reset();
        StartAttempt();
        return;
    }
    outcome.content_encoding = header.content_encoding;
    // A chunked body carries its own lengths; a Content-Length beside it is not the body's.
    outcome.content_length = chunked ? 0 : header.content_length;
    if (outcome.content_length > max_body) {
        FailWithErrno(EMSGSIZE);
        return;
    }
    if (!Enter(HttpStep::kBody)) return;
    received.clear();
    OnBodyBytes(rest);
}

void HttpClient::State::OnBodyBytes(std::string_view data) {
    std::string& body = outcome.body;
    if (chunked) {
        switch (chunked->Feed(data, body)) {
            case ChunkedBody::Status::kNeedMore:
                return;
            case ChunkedBody::Status::kDone:
                outcome.ok = true;
                Finish();
                return;
            case ChunkedBody::Status::kFailed:
                FailWithErrno(chunked->failure() == ChunkedBody::Failure::kTooLarge ? EMSGSIZE
                                                                                    : EPROTO);
                return;
        }
    }
    body.append(data);
    const size_t expected = outcome.content_length;
    if (expected > 0 && body.size() >= expected) {
        body.resize(expected);
        outcome.ok = true;
        Finish();
    } else if (body.size() > max_body) {
        FailWithErrno(EMSGSIZE);
    }
}

// The body ended by the remote closing, an error or the receive time-out: complete when no
// length was announced, short otherwise.
void HttpClient::State::EndOfBody(int error) {
    if (outcome.content_length == 0 && !chunked) {
        outcome.ok = true;
        Finish();
        return;
    }
    outcome.body_incomplete = true;
    Fail(error, error != 0 ? ErrorText(error) : std::string());
}

void HttpClient::State::CheckTimeouts() {
    if (step == HttpStep::kIdle || report_timer != 0) return;
    const double now = clock();
    if (now < deadline) {
        SetDeadline(-1);
        return;
    }
    if (now >= total_deadline) {
        OnTotalTimeout();
    } else {
        OnTimeout();
    }
}

// The whole Get ran out of time: whatever step it is in fails with ETIMEDOUT (a body without a
// length included: one that still trickles in is not taken as complete).
void HttpClient::State::OnTotalTimeout() {
    if (step == HttpStep::kConnect && proxy) proxy_error = 1;
    if (step == HttpStep::kProxy) proxy_error = 2;
    FailWithErrno(ETIMEDOUT);
}

void HttpClient::State::OnTimeout() {
    switch (step) {
        case HttpStep::kLookup:
            Fail(0, {});
            return;
        case HttpStep::kConnect:
            if (proxy) proxy_error = 1;
            FailWithErrno(ETIMEDOUT);
            return;
        case HttpStep::kProxy:
            proxy_error = 2;
            FailWithErrno(ETIMEDOUT);
            return;
        case HttpStep::kBody:
            EndOfBody(ETIMEDOUT);
            return;
        default:
            FailWithErrno(ETIMEDOUT);
            return;
    }
}

// Sets the step's deadline ms from now (ms < 0 keeps it), never past the total deadline, and
// makes sure a loop timer comes no later.
void HttpClient::State::SetDeadline(int ms) {
    const double now = clock();
    if (ms >= 0) deadline = std::min(now + ms / 1000.0, total_deadline);
    if (deadline_timer != 0 && timer_due <= deadline) return;
    if (deadline_timer != 0) loop.CancelTimer(deadline_timer);
    timer_due = deadline;
    deadline_timer = loop.AddTimer(std::max(deadline - now, kMinTimerDelay), [this] {
        deadline_timer = 0;
        CheckTimeouts();
    });
}

void HttpClient::State::Interest(uint32_t events) {
    if (watch != 0) loop.Modify(watch, events);
}

void HttpClient::State::Teardown() {
    lookup.reset();
    if (watch != 0) loop.Unwatch(watch);
    watch = 0;
    socket.Close();
    handshake.reset();
    sending.clear();
    received.clear();
    if (deadline_timer != 0) loop.CancelTimer(deadline_timer);
    deadline_timer = 0;
}

void HttpClient::State::Fail(int code, std::string text) {
    outcome.ok = false;
    outcome.error_code = code;
    outcome.error_text = std::move(text);
    Finish();
}

// Ends the Get: from the loop at once, or (inside Get) from a timer, so done never runs
// before Get returned.
void HttpClient::State::Finish() {
    Teardown();
    if (!inside_get) {
        Deliver();
        return;
    }
    report_timer = loop.AddTimer(0, [this] {
        report_timer = 0;
        Deliver();
    });
}

// done runs last: it may start another Get or destroy the client.
void HttpClient::State::Deliver() {
    step = HttpStep::kIdle;
    Done finished = std::move(done);
    done = nullptr;
    HttpOutcome result = std::move(outcome);
    outcome = HttpOutcome{};
    if (finished) finished(result);
}

HttpClient::HttpClient(EventLoop& loop, ClockSource clock)
    : state_(std::make_unique<State>(loop, std::move(clock))) {}

HttpClient::~HttpClient() = default;

void HttpClient::SetHttpVersion(double version) {
    state_->request_settings.http_version = version;
}
void HttpClient::SetUserAgent(std::string agent) {
    state_->request_settings.user_agent = std::move(agent);
}
void HttpClient::SetKeepAlive(bool keep_alive) {
    state_->request_settings.keep_alive = keep_alive;
}
void HttpClient::SetAcceptEncoding(std::string value) {
    state_->request_settings.accept_encoding = std::move(value);
}
void HttpClient::SetTimeouts(int connect_ms, int send_ms, int receive_ms) {
    state_->connect_ms = std::max(connect_ms, 0);
    state_->send_ms = std::max(send_ms, 0);
    state_->receive_ms = std::max(receive_ms, 0);
}
void HttpClient::SetProxy(std::optional<ProxySettings> proxy) {
    if (proxy && proxy->Type() == ProxyType::kNone) proxy.reset();
    state_->proxy = std::move(proxy);
}
void HttpClient::SetMaxBodyBytes(size_t bytes) {
    state_->max_body = bytes;
}
bool HttpClient::Get(std::string url, Done done) {
    return state_->Get(std::move(url), std::move(done));
}
bool HttpClient::Exchange(std::string url, std::string request, Done done) {
    return state_->Get(std::move(url), std::move(done), std::move(request));
}
void HttpClient::Abort() {
    state_->Abort();
}
bool HttpClient::IsBusy() const {
    return state_->step != HttpStep::kIdle || state_->report_timer != 0;
}
void HttpClient::CheckTimeouts() {
    state_->CheckTimeouts();
}
int HttpClient::proxy_error() const {
    return state_->proxy_error;
}
HttpStep HttpClient::step() const {
    return state_->step;
}
void HttpClient::SetStepObserver(StepObserver observer) {
    state_->observer = std::move(observer);
}

}  // namespace vlk
