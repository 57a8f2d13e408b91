#pragma once
// Where an HTTP redirect may lead. A server's Location is hostile: without limits a tracker can
// steer every announce at any service of the machine or of its network (a router's admin page,
// a printer's port). The HTTP client refuses a redirect that
//
//   - leads to a port below 1024 other than 80, unless it stays on the same host and port (the
//     same server, which could have answered itself): privileged ports are other services;
//   - leads from a host outside the machine to the machine itself (loopback), or from a host
//     outside the local networks into them (private, link-local and shared address ranges).
//     A server on the machine may redirect anywhere; a local-network one anywhere but the
//     machine.
//
// The port is checked on the URL, the address on what the connection actually goes to (after
// the lookup), so a name that resolves to a local address is caught as well. A host known only
// by name (handed to a proxy unresolved) counts as outside unless it is "localhost".

#include <cstdint>
#include <string_view>

#include "kernel/net/http_message.h"

namespace vlk {

enum class AddressScope { kLoopback, kPrivate, kPublic };

// The scope of an IPv4 address (network order): 127/8 and 0/8 loopback (0.0.0.0 reaches the
// machine itself); 10/8, 172.16/12, 192.168/16, 169.254/16 and 100.64/10 private; the rest public.
AddressScope ScopeOfIpv4(uint32_t ip);
// The scope of a connection's target: its address when known (ip not 0, or host dotted), else
// its name.
AddressScope ScopeOfTarget(std::string_view host, uint32_t ip);

// Whether a redirect from the current URL may go to next by its port.
bool RedirectPortAllowed(const HttpUrl& current, const HttpUrl& next);
// Whether a redirect chain that began at a host of scope origin may connect to scope target.
bool RedirectScopeAllowed(AddressScope origin, AddressScope target);

}  // namespace vlk
