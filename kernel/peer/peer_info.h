#pragma once
// PeerInfo: what a connection knows about the remote's identity: its peer id, the display name
// of its client software and whether it is of this client family.
//
// Written on the thread that services the connection, read by the connection list's duplicate
// test and by the statistics; every member takes the lock. Until an id is set the id is twenty
// zero bytes, the name empty and the family flag clear.

#include <cstdint>
#include <string>

#include "kernel/peer/peer_id.h"
#include "kernel/platform/lock.h"

namespace vlk {

class PeerInfo {
public:
    PeerInfo() = default;
    PeerInfo(const PeerInfo&) = delete;
    PeerInfo& operator=(const PeerInfo&) = delete;

    // Stores the id and identifies the client. extension_flag is the last reserved handshake
    // byte, or 0 when a tracker supplied the id.
    void SetPeerId(const PeerId& id, uint8_t extension_flag);
    PeerId peer_id() const;
    // Whether the stored id equals id (the connection list's duplicate test).
    bool HasPeerId(const PeerId& id) const;
    std::string ClientName() const;
    bool IsOwnFamily() const;
    // Back to the state before any id was set.
    void Clear();

private:
    mutable RecursiveLock lock_;
    PeerId peer_id_;
    std::string client_name_;
    bool own_family_ = false;
};

}  // namespace vlk
