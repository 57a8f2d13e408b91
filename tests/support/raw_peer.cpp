/*
 * Plays the remote end of a BitTorrent connection over a blocking socket. Connect or Adopt comes
 * first; after that Drain moves arrived bytes into in_ and notes a close, NextMessage cuts the
 * handshake and then whole messages off the front of in_, and AnswerRequests combines the two to
 * reply with piece data. Sends may block, while reads take only what is there.
 */
#include "support/raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/platform/byte_order.h"

namespace vlk::test {
namespace {

// How long WaitClosed waits for any byte: a hang guard only, never a measurement.
constexpr int kHangGuardMs = 20000;

}  // namespace

PeerId TestPeerId(uint64_t n) {
    PeerId id;
    // Adding n to 10^11 keeps the number at twelve digits: n = 5 gives -LT1000-100000000005,
    // twenty characters.
    const std::string text = "-LT1000-" + std::to_string(100000000000 + n);
    std::memcpy(id.bytes.data(), text.data(), PeerId::kLength);
    return id;
}

bool RawPeer::Connect(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The size must be set before connect, because the TCP window scale is agreed in the SYN
    // exchange. 0 keeps the system's default.
    if (receive_buffer_ > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

int RawPeer::LocalPort() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

bool RawPeer::Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

bool RawPeer::SendHandshake(const Sha1Hash& info_hash, const PeerId& id) {
    std::string bytes(1, '\x13');
    bytes += "BitTorrent protocol";
    // Built by count, since a plain literal would end at its first zero byte. The whole handshake
    // adds up to kHandshakeBytes: 1 + 19 + 8 + 20 + 20 = 68.
    bytes += std::string(7, '\0') + '\x01';
    bytes.append(reinterpret_cast<const char*>(info_hash.data()), info_hash.size());
    bytes.append(id.view());
    return Send(bytes);
}

void RawPeer::Drain() {
    char block[65536];
    while (true) {
        const ssize_t got = ::recv(fd_, block, sizeof block, MSG_DONTWAIT);
        if (got > 0) {
            in_.append(block, static_cast<size_t>(got));
            continue;
        }
        // 0 is an orderly close; an error other than "nothing there yet", such as a reset, counts
        // as closed too.
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
        return;
    }
}

void RawPeer::Shutdown() {
    ::shutdown(fd_, SHUT_RDWR);
}

int RawPeer::Unsent() const {
    int bytes = 0;
    return ::ioctl(fd_, TIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

void RawPeer::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawPeer::WaitClosed() {
    Drain();
    while (!closed_) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, kHangGuardMs) != 1) return false;
        Drain();
    }
    return true;
}

std::optional<RawPeer::Message> RawPeer::NextMessage() {
    if (!handshake_taken_) {
        if (in_.size() < kHandshakeBytes) return std::nullopt;
        handshake_ = in_.substr(0, kHandshakeBytes);
        in_.erase(0, kHandshakeBytes);
        handshake_taken_ = true;
    }
    if (in_.size() < 4) return std::nullopt;
    const uint32_t length = ReadBigEndian32(reinterpret_cast<const uint8_t*>(in_.data()));
    // The sum is done in size_t: in 32 bits a length of 0xFFFFFFFF would wrap to 3 and pass. An
    // incomplete message stays in in_ for a later call.
    if (in_.size() < 4 + size_t{length}) return std::nullopt;
    Message message{-1, {}};
    if (length > 0) {
        message.id = static_cast<uint8_t>(in_[4]);
        message.payload = in_.substr(5, length - 1);
    }
    in_.erase(0, 4 + size_t{length});
    return message;
}

bool RawPeer::AnswerRequests(const std::string& data, uint32_t piece_length) {
    Drain();
    while (auto message = NextMessage()) {
        if (message->id != 6 || message->payload.size() != 12) continue;
        const auto* fields = reinterpret_cast<const uint8_t*>(message->payload.data());
        const uint32_t index = ReadBigEndian32(fields);
        const uint32_t begin = ReadBigEndian32(fields + 4);
        const uint32_t length = ReadBigEndian32(fields + 8);
        // length prefix, id 7, index, begin, then the block
        std::string piece(13, '\0');
        auto* head = reinterpret_cast<uint8_t*>(piece.data());
        // The prefix counts id, index and begin (1 + 4 + 4) besides the block: a length of 16384
        // gives 16393.
        WriteBigEndian32(head, length + 9);
        head[4] = 7;
        WriteBigEndian32(head + 5, index);
        WriteBigEndian32(head + 9, begin);
        // With pieces of 32768 bytes, index 2 and begin 16384 start at 81920. The request must lie
        // inside data; substr throws when the start is past the end.
        piece += data.substr(size_t{index} * piece_length + begin, length);
        if (!Send(piece)) return false;
    }
    return true;
}

}  // namespace vlk::test
