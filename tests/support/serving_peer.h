#pragma once
// ServingPeer: a remote that has every piece of a torrent. After the handshake (the test sends
// it through peer()), Start sends a full bitfield and an unchoke, then answers each request
// with its block on a thread of its own, until the engine closes the connection or the
// ServingPeer goes away.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "kernel/platform/byte_order.h"
#include "support/raw_peer.h"

namespace vlk::test {

class ServingPeer {
public:
    // data: the torrent's bytes, in pieces of piece_length; it must outlive the peer.
    ServingPeer(const std::string& data, uint32_t piece_length)
        : data_(data), piece_length_(piece_length) {}
    ~ServingPeer() {
        stop_ = true;
        peer_.Shutdown();
        if (thread_.joinable()) thread_.join();
    }
    ServingPeer(const ServingPeer&) = delete;
    ServingPeer& operator=(const ServingPeer&) = delete;

    RawPeer& peer() { return peer_; }

    void Start() {
        thread_ = std::thread([this] { Serve(); });
    }

private:
    // A message: length prefix, id, payload.
    static std::string Frame(uint8_t id, const std::string& payload = "") {
        std::string bytes(4, '\0');
        WriteBigEndian32(reinterpret_cast<uint8_t*>(bytes.data()),
                         static_cast<uint32_t>(payload.size() + 1));
        return bytes + static_cast<char>(id) + payload;
    }

    // Every piece: whole bytes of ones, then the high bits of the last byte.
    std::string FullBitfield() const {
        const size_t pieces = (data_.size() + piece_length_ - 1) / piece_length_;
        std::string bits(pieces / 8, '\xff');
        if (pieces % 8 != 0) bits += static_cast<char>(0xff << (8 - pieces % 8));
        return bits;
    }

    void Serve() {
        if (!peer_.Send(Frame(5, FullBitfield())) || !peer_.Send(Frame(1))) return;
        while (!stop_ && !peer_.closed()) {
            if (!peer_.AnswerRequests(data_, piece_length_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    const std::string& data_;
    const uint32_t piece_length_;
    RawPeer peer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace vlk::test
