#pragma once
// Client identification: the display name of a remote's client software, derived from the
// leading bytes of its peer id, and whether the remote is of this client family (which allows
// the private peer-exchange messages).
//
// The rules are tested in table order and every rule that matches replaces the whole name, so
// the last match wins; no match gives "N/A". A version is made of single id bytes, each copied
// as one character, with '.' between where the table puts one. The name is cut to 63
// characters, and ends at a zero byte copied from the id (the name is a C string for the
// statistics).

#include <cstddef>
#include <cstdint>
#include <string>

#include "kernel/peer/peer_id.h"

namespace vlk {

struct ClientIdentity {
    std::string name;
    bool own_family = false;
};

inline constexpr size_t kMaxClientNameLength = 63;

// extension_flag is the last reserved handshake byte (0 when the id came from a tracker); it
// decides the leading '*' of this client family's name.
ClientIdentity IdentifyClient(const PeerId& id, uint8_t extension_flag);

}  // namespace vlk
