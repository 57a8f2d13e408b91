#pragma once
// FakeHttpServer: a loopback HTTP server on its own thread that answers each connection with the
// next scripted reply, byte for byte, so a test can send what a real server never sends (no
// reason phrase, a bare "\n\n", a body shorter than its Content-Length, a redirect loop).
//
// Each connection: accept, read the request up to its blank line and the body its Content-Length
// announces (recorded), then act on the reply: send its bytes and close, send them in two
// segments with a pause between, close without a word, hold the connection open and silent
// until the server is destroyed, or play an HTTP CONNECT proxy (send the proxy's answer, read
// and record the tunnelled request, send the remote's answer and close). When the script runs
// out its last reply repeats.
// Only 127.0.0.1 is used.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/net/socket.h"
#include "kernel/platform/file_handle.h"

namespace vlk::test {

class FakeHttpServer {
public:
    struct Reply {
        enum class Kind { kAnswer, kClose, kSilent, kTunnel, kSplit };
        Kind kind = Kind::kAnswer;
        std::string raw;  // sent as it stands (kAnswer, kSplit), before closing (kClose), or the
                          // proxy's answer (kTunnel)
        std::string tunnelled;  // kTunnel: the answer to the request that comes through
        size_t split_at = 0;    // kSplit: the first segment's length
        int pause_ms = 0;       // kSplit: the pause before the second segment
    };

    static Reply Answer(std::string raw) { return {Reply::Kind::kAnswer, std::move(raw), {}}; }
    static Reply CloseEarly(std::string partial = {}) {
        return {Reply::Kind::kClose, std::move(partial), {}};
    }
    static Reply Silent() { return {Reply::Kind::kSilent, {}, {}}; }
    static Reply Tunnel(std::string proxy_answer, Reply remote) {
        return {Reply::Kind::kTunnel, std::move(proxy_answer), std::move(remote.raw)};
    }
    // reply's bytes in two segments: split_at bytes, a pause of pause_ms, the rest.
    static Reply Split(Reply reply, size_t split_at, int pause_ms) {
        return {Reply::Kind::kSplit, std::move(reply.raw), {}, split_at, pause_ms};
    }
    // "HTTP/1.1 <status> <reason>", extra header lines, Content-Length of body, the body.
    static Reply Status(int status, const std::string& reason, const std::string& body = {},
                        const std::string& headers = {});
    static Reply Redirect(int status, const std::string& location);

    explicit FakeHttpServer(std::vector<Reply> script = {});
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // Replaces the script (for connections not yet accepted).
    void Script(std::vector<Reply> script);
    int port() const { return port_; }
    std::string Url(const std::string& path) const;

    // The requests received so far, each up to and with its blank line and then its body ("" when
    // the client closed before sending one).
    std::vector<std::string> Requests() const;
    size_t ConnectionCount() const;
    // Waits (hang guard only) until count connections have been read; false when the guard ran out.
    bool WaitForRequests(size_t count) const;

private:
    void Run();
    void Serve(Socket connection);
    // Reads one request up to its blank line and records it.
    void ReadRequest(Socket& connection);
    Reply NextReply();

    Socket listener_;
    FileHandle stop_;  // eventfd: the destructor ends the thread through it
    int port_ = 0;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<Reply> script_;
    size_t next_ = 0;
    std::vector<std::string> requests_;
    std::vector<Socket> held_;  // silent connections, open until the end
    std::thread thread_;
};

}  // namespace vlk::test
