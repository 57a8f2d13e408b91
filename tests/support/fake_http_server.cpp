/*
 * Serves scripted HTTP replies from one thread that handles connections one after another. The
 * thread waits on the listening socket and the stop eventfd together; for each connection it picks
 * a reply, reads and records the request, then acts by the reply's kind. Script position, requests
 * and held connections are shared with the test thread under lock_. A request is recorded before
 * its answer goes out, so seeing it does not mean the answer was sent.
 */
#include "tests/support/fake_http_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "tests/support/loopback.h"

namespace vlk::test {

namespace {

constexpr size_t kMaxRequestBytes = 64 * 1024;

// Waits for fd or the stop event; false when stopped or the hang guard ran out.
bool WaitReadable(int fd, int stop) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(entries, 2, static_cast<int>(kHangGuardMs)) <= 0) return false;
    return entries[1].revents == 0;
}

}  // namespace

FakeHttpServer::Reply FakeHttpServer::Status(int status, const std::string& reason,
                                             const std::string& body, const std::string& headers) {
    return Answer("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

FakeHttpServer::Reply FakeHttpServer::Redirect(int status, const std::string& location) {
    return Answer("HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
                  "\r\nContent-Length: 0\r\n\r\n");
}

FakeHttpServer::FakeHttpServer(std::vector<Reply> script)
    : stop_(::eventfd(0, EFD_CLOEXEC)), script_(std::move(script)) {
    EXPECT_TRUE(listener_.Create(SOCK_STREAM));
    EXPECT_TRUE(listener_.Bind(0, kLoopback));
    EXPECT_TRUE(listener_.Listen(16));
    port_ = listener_.LocalPort();
    thread_ = std::thread([this] { Run(); });
}

FakeHttpServer::~FakeHttpServer() {
    const uint64_t one = 1;
    // An eventfd takes writes of eight bytes. The count is not read back, so the event stays
    // readable and ends later waits too.
    EXPECT_EQ(::write(stop_.Get(), &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    thread_.join();
}

void FakeHttpServer::Script(std::vector<Reply> script) {
    std::lock_guard guard(lock_);
    script_ = std::move(script);
    next_ = 0;
}

std::string FakeHttpServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> FakeHttpServer::Requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

size_t FakeHttpServer::ConnectionCount() const {
    std::lock_guard guard(lock_);
    // A connection counts once its request is recorded, and a kTunnel connection adds two entries.
    return requests_.size();
}

bool FakeHttpServer::WaitForRequests(size_t count) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(kHangGuardMs),
                             [&] { return requests_.size() >= count; });
}

void FakeHttpServer::Run() {
    while (WaitReadable(listener_.handle(), stop_.Get())) {
        Socket connection;
        if (listener_.Accept(connection)) Serve(std::move(connection));
    }
    std::lock_guard guard(lock_);
    held_.clear();
}

FakeHttpServer::Reply FakeHttpServer::NextReply() {
    std::lock_guard guard(lock_);
    if (script_.empty()) return Status(200, "OK");
    // Holds the index at the last entry: a script of two replies gives entries 0, 1, 1, 1. The
    // copy lets Script replace the vector while this reply is being sent.
    const Reply reply = script_[std::min(next_, script_.size() - 1)];
    ++next_;
    return reply;
}

// The length a request's header announces for its body; 0 when it names none.
static size_t AnnouncedBodyLength(const std::string& header) {
    std::string lower(header);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const size_t found = lower.find("\ncontent-length:");
    if (found == std::string::npos) return 0;
    // 16 is the length of the search text, whose leading newline ties the match to a line start.
    // strtoul gives 0 when no number follows, and the cap keeps the sum in ReadRequest from
    // overflowing.
    return std::min<size_t>(std::strtoul(lower.c_str() + found + 16, nullptr, 10),
                            kMaxRequestBytes);
}

void FakeHttpServer::ReadRequest(Socket& connection) {
    std::string request;
    char buffer[4096];
    const auto complete = [&request] {
        const size_t end = request.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        // The header passed on stops at its last line break, so body text is not searched. For
        // POST / HTTP/1.1 with only Content-Length: 5, the blank line is found at 34 and the
        // request is complete at 34 + 4 + 5 = 43 bytes.
        return request.size() >= end + 4 + AnnouncedBodyLength(request.substr(0, end + 2));
    };
    while (!complete() && request.size() < kMaxRequestBytes &&
           WaitReadable(connection.handle(), stop_.Get())) {
        const int n = connection.Receive(buffer, sizeof(buffer), 0);
        // A close or error still leads to the recording below, so a client that sends nothing adds
        // an empty entry.
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
    }
    {
        std::lock_guard guard(lock_);
        requests_.push_back(request);
    }
    changed_.notify_all();
}

void FakeHttpServer::Serve(Socket connection) {
    // Chosen before reading, so a Script call made while the request is arriving does not change
    // this connection's reply.
    const Reply reply = NextReply();
    if (reply.kind == Reply::Kind::kSilent) {
        ReadRequest(connection);
        std::lock_guard guard(lock_);
        // Moving the socket out keeps it open past this function; Run drops it when its loop ends.
        held_.push_back(std::move(connection));
        return;
    }
    ReadRequest(connection);
    if (reply.kind == Reply::Kind::kSplit) {
        const size_t first = std::min(reply.split_at, reply.raw.size());
        connection.SendAll(reply.raw.data(), static_cast<int>(first), 0);
        // The second segment comes late, as from a slow device; the stop event cuts it short.
        pollfd stop{stop_.Get(), POLLIN, 0};
        ::poll(&stop, 1, reply.pause_ms);
        connection.SendAll(reply.raw.data() + first, static_cast<int>(reply.raw.size() - first), 0);
    } else if (!reply.raw.empty()) {
        connection.SendAll(reply.raw.data(), static_cast<int>(reply.raw.size()), 0);
    }
    if (reply.kind == Reply::Kind::kTunnel) {
        ReadRequest(connection);
        connection.SendAll(reply.tunnelled.data(), static_cast<int>(reply.tunnelled.size()), 0);
    }
    connection.Shutdown(SHUT_WR);
}

}  // namespace vlk::test
