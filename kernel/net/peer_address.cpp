/*
 * Holds an IPv4 or IPv6 address with its port and converts it from and to text, sockaddr
 * structures and a host-order number. The address bytes stay in network order and the port in host
 * order, so byte order is converted at the sockaddr and integer edges. IPv4 fills just the first
 * four bytes; the others keep their constructed value, and SameHost and the hash read them too.
 */
#include "kernel/net/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "kernel/net/socket.h"

namespace vlk {

PeerAddress PeerAddress::FromIpv4(uint32_t host_order, uint16_t port) {
    PeerAddress address;
    address.family_ = Family::kIpv4;
    address.bytes_[0] = static_cast<uint8_t>(host_order >> 24);
    address.bytes_[1] = static_cast<uint8_t>(host_order >> 16);
    address.bytes_[2] = static_cast<uint8_t>(host_order >> 8);
    address.bytes_[3] = static_cast<uint8_t>(host_order);
    address.port_ = port;
    return address;
}

std::optional<PeerAddress> PeerAddress::Parse(std::string_view text, int port) {
    // Checked while still an int, since the cast to uint16_t would turn 65536 into 0.
    if (port < 0 || port > 65535) return std::nullopt;
    in_addr v4{};
    if (ParseIpv4(text, v4)) return FromIpv4(ntohl(v4.s_addr), static_cast<uint16_t>(port));
    // inet_pton needs a terminated string; the longest IPv6 text is 45 characters.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find(':') == text.npos)
        return std::nullopt;
    // The size check above leaves at least one zero byte after the copy, which ends the string.
    char terminated[INET6_ADDRSTRLEN] = {};
    std::memcpy(terminated, text.data(), text.size());
    in6_addr v6{};
    if (::inet_pton(AF_INET6, terminated, &v6) != 1) return std::nullopt;
    PeerAddress address;
    address.family_ = Family::kIpv6;
    std::memcpy(address.bytes_.data(), &v6, sizeof v6);
    address.port_ = static_cast<uint16_t>(port);
    return address;
}

std::optional<PeerAddress> PeerAddress::FromSockaddr(const sockaddr* address, socklen_t length) {
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in v4{};
        // Copied rather than cast, as the caller's buffer need not be aligned for sockaddr_in.
        std::memcpy(&v4, address, sizeof v4);
        return FromIpv4(ntohl(v4.sin_addr.s_addr), ntohs(v4.sin_port));
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6{};
        // Flow label and scope id are not kept, so ToSockaddr writes them as 0.
        std::memcpy(&v6, address, sizeof v6);
        PeerAddress result;
        result.family_ = Family::kIpv6;
        std::memcpy(result.bytes_.data(), &v6.sin6_addr, sizeof v6.sin6_addr);
        result.port_ = ntohs(v6.sin6_port);
        return result;
    }
    return std::nullopt;
}

uint32_t PeerAddress::Ipv4HostOrder() const {
    if (family_ != Family::kIpv4) return 0;
    // Widened before shifting: a plain uint8_t becomes an int, and 192 << 24 does not fit one.
    return uint32_t{bytes_[0]} << 24 | uint32_t{bytes_[1]} << 16 | uint32_t{bytes_[2]} << 8 |
           uint32_t{bytes_[3]};
}

std::string PeerAddress::IpText() const {
    char text[INET6_ADDRSTRLEN] = {};
    const int family = family_ == Family::kIpv4 ? AF_INET : AF_INET6;
    if (::inet_ntop(family, bytes_.data(), text, sizeof text) == nullptr) return {};
    return text;
}

socklen_t PeerAddress::ToSockaddr(sockaddr_storage& out) const {
    std::memset(&out, 0, sizeof out);
    if (family_ == Family::kIpv4) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port_);
        std::memcpy(&v4.sin_addr, bytes_.data(), sizeof v4.sin_addr);
        std::memcpy(&out, &v4, sizeof v4);
        // The size of the structure used, not of out, is what socket calls expect as length.
        return sizeof v4;
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port_);
    std::memcpy(&v6.sin6_addr, bytes_.data(), sizeof v6.sin6_addr);
    std::memcpy(&out, &v6, sizeof v6);
    return sizeof v6;
}

bool PeerAddress::SameHost(const PeerAddress& other) const {
    // Ports are ignored. An IPv4 address and its IPv4-mapped IPv6 form differ, because their
    // families do.
    return family_ == other.family_ && bytes_ == other.bytes_;
}

size_t PeerAddressHash::operator()(const PeerAddress& address) const {
    // FNV-1a over the family, the bytes and the port.
    uint64_t hash = 14695981039346656037ull;
    const auto mix = [&hash](uint8_t byte) {
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    mix(static_cast<uint8_t>(address.family()));
    for (const uint8_t byte : address.bytes()) mix(byte);
    // mix takes one byte, so port 6881 (0x1AE1) goes in as 0x1A, then 0xE1.
    mix(static_cast<uint8_t>(address.port() >> 8));
    mix(static_cast<uint8_t>(address.port()));
    return static_cast<size_t>(hash);
}

}  // namespace vlk
