#pragma once
// The remote side of a peer connection written with a plain socket on 127.0.0.1, for tests and
// benchmarks that play a peer by hand: they send the handshake and crafted messages themselves
// (including violations no real client sends) and read what the engine answers. The socket is
// blocking; reads never block (Drain takes what has arrived).
//
// No test framework here, so the benchmarks link it too: a failed send is a false result the
// caller checks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kernel/net/sha1.h"
#include "kernel/peer/peer_id.h"

namespace vlk::test {

// Peer id n of a test: "-LT1000-" and twelve digits, distinct for every n below 9 * 10^11.
PeerId TestPeerId(uint64_t n);

class RawPeer {
public:
    // Bytes of the handshake, before the first message.
    static constexpr size_t kHandshakeBytes = 68;

    RawPeer() = default;
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer() { Close(); }

    // A blocking connect to 127.0.0.1:port.
    bool Connect(int port);
    // Takes over an accepted descriptor.
    void Adopt(int fd) { fd_ = fd; }
    // A small receive buffer (set before Connect) makes a peer that never reads stall soon.
    void SetReceiveBuffer(int bytes) { receive_buffer_ = bytes; }
    int LocalPort() const;
    // Sends all of bytes; false when the socket took less.
    [[nodiscard]] bool Send(const std::string& bytes);
    // The 68-byte handshake with the extension bits the engine's own peers set.
    [[nodiscard]] bool SendHandshake(const Sha1Hash& info_hash, const PeerId& id);
    // Reads what has arrived; notes a close by the remote.
    void Drain();
    bool closed() const { return closed_; }
    // Ends both directions; a send blocked on another thread returns.
    void Shutdown();
    // Bytes sent that the remote's kernel has not acknowledged yet.
    int Unsent() const;
    // Ends the connection from this side (FIN).
    void Close();
    // Reads until the remote closes; false when the hang guard ran out first.
    bool WaitClosed();
    std::string& in() { return in_; }

    // After the handshake bytes: the next whole message, or nullopt.
    struct Message {
        int id;  // -1 for a keep-alive
        std::string payload;
    };
    std::optional<Message> NextMessage();
    // Reads what has arrived and answers each request among it with its block of data (the
    // torrent's bytes, in pieces of piece_length); other messages are passed over. False when a
    // send failed.
    [[nodiscard]] bool AnswerRequests(const std::string& data, uint32_t piece_length);
    const std::string& handshake() const { return handshake_; }

private:
    int fd_ = -1;
    int receive_buffer_ = 0;
    std::string in_;
    bool closed_ = false;
    bool handshake_taken_ = false;
    std::string handshake_;
};

}  // namespace vlk::test
