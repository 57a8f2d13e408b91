#pragma once
// PeerInfo: what a connection knows about the remote's identity: its peer id, the display name
// of its client software and whether it is of this client family.
//
// Only the task's owner (the loop while the task is on it) touches it: written when the
// handshake arrives, read by the connection list's duplicate test and by the snapshot the loop
// publishes. No lock; the owner check at every entry point. Until an id is set the id is twenty
// zero bytes, the name empty and the family flag clear.

#include <cstdint>
#include <string>
#include <thread>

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
    // The thread that owns it from now on (default id: none). Binding is no change of value.
    void BindOwner(std::thread::id owner) const { owner_.Bind(owner); }

private:
    mutable OwnerThread owner_;
    PeerId peer_id_;
    std::string client_name_;
    bool own_family_ = false;
};

}  // namespace vlk
