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

// The deepest request pipeline a remote's client takes. Clients queue a bounded number of block
// requests and drop further ones unanswered (transmission keeps 512, libtorrent 2000, aria2 any
// number, this client 2000), and a dropped request would leave its block waiting for ever. A
// known client gets its queue less a margin for end-game duplicates and cancels in flight; an
// unknown one the depth every client seen takes.
inline constexpr uint32_t kDefaultPipelineLimit = 500;
uint32_t PipelineLimitOf(const PeerId& id);

}  // namespace vlk
