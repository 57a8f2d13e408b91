#pragma once
// ProxyHandshake: the messages and reply checks that open a tunnel through a proxy, as a state
// machine without a socket. The non-blocking peer socket (ConnectionSocket) and the HTTP client
// both drive it once their TCP connection to the proxy is up:
//
//   Start()              -> the first message to send (kFailed: the target cannot be carried)
//   Received(data, out)  -> kNeedMore: wait for more bytes (the machine keeps what it got)
//                           kSend:     send `out`, then wait for the reply
//                           kOpen:     the tunnel is open; bytes that came after the proxy's
//                                      reply are the remote's: TakeRemainder() hands them over
//                           kFailed:   proxy_error() tells why
//
// Messages per type (network order):
//   SOCKS4     4, 1, port, IPv4, 0                              reply 8 bytes: 0, 90, ...
//   SOCKS4a    4, 1, port, 0.0.0.1, 0, host name, 0             (target known only by name)
//   SOCKS5     greeting 5, 1, 0 (or 5, 2, 2, 0 with credentials) -> method reply 5, method
//              [user/password request 1, len, user, len, password -> reply ?, 0]
//              CONNECT 5, 1, 0, 1, IPv4, port (or 5, 1, 0, 3, len, name, port)
//              -> reply 5, 0, 0, atyp, bound address, port
//   HTTP       "CONNECT host:port HTTP/1.1\r\nHost: host:port\r\n[credentials]\r\n"
//              -> "HTTP/x.y 2.. reason\r\n...\r\n\r\n"
//
// proxy_error values: 2 the handshake failed, 4 or 6 SOCKS5 method negotiation failed (6 when
// whether credentials are configured differs from whether the proxy asked for them), 5 SOCKS5
// authentication refused. (1, the proxy was not reachable, is set by the connection's owner.)

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/net/proxy_settings.h"

namespace vlk {

struct ProxyTarget {
    uint32_t ip = 0;    // network order; 0 when only the name is known
    std::string host;   // the target's name, used when ip is 0
    uint16_t port = 0;  // host order
};

class ProxyHandshake {
public:
    enum class Status { kNeedMore, kSend, kOpen, kFailed };

    ProxyHandshake(const ProxySettings& proxy, const ProxyTarget& target);

    // The first message. Empty with proxy_error() 2 when the target cannot be carried (SOCKS4
    // without an address, a SOCKS5 name or credential over 255 bytes, ...).
    std::string Start();

    // Feeds what the proxy sent since the last call; out is filled on kSend.
    Status Received(std::string_view data, std::string& out);
    // After kOpen: the bytes that followed the proxy's reply (the remote's first bytes).
    std::string TakeRemainder();

    int proxy_error() const { return proxy_error_; }
    // 0 before Start; then the reply awaited or last decided on: 1 the first reply (SOCKS4,
    // SOCKS5 method, HTTP), 2 the SOCKS5 authentication reply, 3 the SOCKS5 CONNECT reply.
    int step() const { return step_; }

    // Bounds: names and credentials that a SOCKS5 length byte can carry, the HTTP request and
    // the HTTP reply header.
    static constexpr size_t kMaxField = 255;
    static constexpr size_t kMaxHttpRequest = 4096;
    static constexpr size_t kMaxHttpReply = 640;

private:
    enum class Phase {
        kIdle,
        kSocks4Reply,
        kMethodReply,
        kAuthReply,
        kConnectReply,
        kHttpReply,
        kOpen,
        kFailed
    };

    Status Fail(int error);
    // The reply ended at reply_length: what follows it is the remote's.
    Status Open(size_t reply_length);
    Status Decide(std::string& out);
    Status OnSocks4Reply();
    Status OnMethodReply(std::string& out);
    Status OnAuthReply(std::string& out);
    Status OnConnectReply();
    Status OnHttpReply();
    // Builds every message of the handshake up front, so a target or credential that cannot be
    // carried fails before anything is sent. False when one cannot be built.
    bool BuildSocks4();
    bool BuildSocks5();
    bool BuildHttp();
    // The name the proxy is asked for: the target's name, or its dotted address.
    std::string TargetHostText() const;

    ProxySettings proxy_;
    ProxyTarget target_;
    Phase phase_ = Phase::kIdle;
    int step_ = 0;
    int proxy_error_ = 0;
    std::string first_message_;
    std::string auth_request_;     // SOCKS5 user/password request
    std::string connect_request_;  // SOCKS5 CONNECT
    // The proxy's bytes not yet decided on; after kOpen, the remote's bytes not yet taken.
    std::string pending_;
};

}  // namespace vlk
