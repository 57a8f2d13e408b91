#pragma once
// PeerAddress: the address of a peer as a value: its family, 16 address bytes and a TCP port.
// An IPv4 address fills the first 4 bytes (network order) and leaves the rest zero, so that
// equal addresses have equal bytes and compare, order and hash by them alone. Text is for logs
// and the host's records; inside the kernel addresses are compared and stored as this value.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlk {

class PeerAddress {
public:
    enum class Family : uint8_t { kIpv4, kIpv6 };

    // 0.0.0.0, port 0.
    PeerAddress() = default;
    // a.b.c.d as a << 24 | b << 16 | c << 8 | d, as the compact peer lists carry it.
    static PeerAddress FromIpv4(uint32_t host_order, uint16_t port);
    // From dotted IPv4 text ("1.2.3.4", four decimal parts 0-255) or IPv6 text ("::1",
    // "2001:db8::7"); nullopt for anything else (host names, short forms, a port outside
    // 0-65535).
    static std::optional<PeerAddress> Parse(std::string_view text, int port);
    // From an AF_INET or AF_INET6 address; nullopt for another family or a length too short.
    static std::optional<PeerAddress> FromSockaddr(const sockaddr* address, socklen_t length);

    Family family() const { return family_; }
    bool IsIpv4() const { return family_ == Family::kIpv4; }
    uint16_t port() const { return port_; }
    // The address bytes in network order; an IPv4 address uses the first 4.
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }
    // IPv4 only: the address as a << 24 | ... | d; 0 for another family.
    uint32_t Ipv4HostOrder() const;
    // "a.b.c.d" or the shortest IPv6 text, without the port.
    std::string IpText() const;
    // The address as a socket address of its family; the length used is returned.
    socklen_t ToSockaddr(sockaddr_storage& out) const;

    // Whether the family and address bytes (not the port) are those of other.
    bool SameHost(const PeerAddress& other) const;

    friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
    friend auto operator<=>(const PeerAddress&, const PeerAddress&) = default;

private:
    Family family_ = Family::kIpv4;
    std::array<uint8_t, 16> bytes_{};
    uint16_t port_ = 0;
};

struct PeerAddressHash {
    size_t operator()(const PeerAddress& address) const;
};

}  // namespace vlk
