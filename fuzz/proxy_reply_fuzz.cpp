// Arbitrary proxy replies, split into arbitrary pieces, fed to the handshake of every proxy type.
//
// Input: byte 0 picks the type (1-4), credentials (bit 2) and a target by name (bit 3); byte 1
// bounds the piece length; the rest is what the proxy sends. Checked: a failure gives one of the
// designed codes and stays; an opened tunnel hands over exactly a suffix of what came, after a
// bounded reply.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/net/proxy_handshake.h"

namespace {

// The longest reply sequence any type consumes: SOCKS5 method and authentication replies and a
// CONNECT reply bound to a 255-byte name; HTTP replies are bounded by kMaxHttpReply.
constexpr size_t kLongestReplies = 2 + 2 + 4 + 1 + 255 + 2;

void Check(bool holds) {
    if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    vlk::ProxySettings proxy;
    proxy.type = 1 + (data[0] & 3);
    proxy.host = "127.0.0.1";
    proxy.port = 1080;
    if (data[0] & 4) {
        proxy.user = "user";
        proxy.password = "password";
        proxy.has_credentials = true;
    }
    vlk::ProxyTarget target{0x0100007f, "", 6881};
    if (data[0] & 8) target = {0, "tracker.example", 80};
    const size_t max_piece = 1 + data[1] % 64;
    const std::string_view replies(reinterpret_cast<const char*>(data) + 2, size - 2);

    vlk::ProxyHandshake handshake(proxy, target);
    if (handshake.Start().empty()) return 0;
    size_t fed = 0;
    bool open = false;
    while (fed < replies.size()) {
        // Piece lengths come from the bytes themselves, so each input has its own splitting.
        const size_t length =
            std::min(replies.size() - fed, 1 + static_cast<uint8_t>(replies[fed]) % max_piece);
        std::string out;
        const auto status = handshake.Received(replies.substr(fed, length), out);
        fed += length;
        if (status == vlk::ProxyHandshake::Status::kFailed) {
            const int error = handshake.proxy_error();
            Check(error == 2 || error == 4 || error == 5 || error == 6);
            Check(handshake.Received("x", out) == vlk::ProxyHandshake::Status::kFailed);
            return 0;
        }
        Check(status != vlk::ProxyHandshake::Status::kSend || !out.empty());
        if (status == vlk::ProxyHandshake::Status::kOpen) {
            open = true;
            break;
        }
    }
    if (!open) return 0;
    const std::string remainder = handshake.TakeRemainder();
    const std::string_view came = replies.substr(0, fed);
    Check(came.ends_with(remainder));
    Check(came.size() - remainder.size() <=
          std::max(kLongestReplies, vlk::ProxyHandshake::kMaxHttpReply));
    return 0;
}
