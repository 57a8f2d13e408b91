/*
 * Judges an HTTP redirect by its port and by how far the target's address reaches. ScopeOfTarget
 * sorts a host into loopback, private or public, and RedirectScopeAllowed compares the scopes of
 * origin and target; RedirectPortAllowed is a separate test.
 */
#include "kernel/net/redirect_policy.h"

#include <arpa/inet.h>

#include "kernel/net/socket.h"

namespace vlk {

namespace {

constexpr uint16_t kFirstUnprivilegedPort = 1024;
constexpr uint16_t kHttpPort = 80;

// Whether ip (host order) lies in prefix/bits.
bool InRange(uint32_t ip, uint32_t prefix, int bits) {
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (ip & mask) == (prefix & mask);
}

}  // namespace

AddressScope ScopeOfIpv4(uint32_t ip) {
    const uint32_t host = ntohl(ip);
    if (InRange(host, 0x7F000000, 8) || InRange(host, 0x00000000, 8)) {
        return AddressScope::kLoopback;
    }
    if (InRange(host, 0x0A000000, 8) || InRange(host, 0xAC100000, 12) ||
        InRange(host, 0xC0A80000, 16) || InRange(host, 0xA9FE0000, 16) ||
        InRange(host, 0x64400000, 10)) {
        return AddressScope::kPrivate;
    }
    return AddressScope::kPublic;
}

AddressScope ScopeOfTarget(std::string_view host, uint32_t ip) {
    if (ip != 0) return ScopeOfIpv4(ip);
    // 0.0.0.0 is an address too (one that reaches the machine), not a name.
    if (in_addr address{}; ParseIpv4(host, address)) return ScopeOfIpv4(address.s_addr);
    if (host == "localhost" || host.ends_with(".localhost")) return AddressScope::kLoopback;
    return AddressScope::kPublic;
}

bool RedirectPortAllowed(const HttpUrl& current, const HttpUrl& next) {
    if (next.host == current.host && next.port == current.port) return true;
    // A redirect from port 8080 to 81 is refused, while 80 or 8081 is allowed.
    return next.port >= kFirstUnprivilegedPort || next.port == kHttpPort;
}

bool RedirectScopeAllowed(AddressScope origin, AddressScope target) {
    switch (target) {
        case AddressScope::kLoopback:
            return origin == AddressScope::kLoopback;
        case AddressScope::kPrivate:
            // A loopback or private origin may go on to a private target; a public one may not.
            return origin != AddressScope::kPublic;
        case AddressScope::kPublic:
            return true;
    }
    return false;
}

}  // namespace vlk
