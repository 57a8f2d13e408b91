#include "kernel/peer/peer_info.h"

#include <utility>

#include "kernel/peer/client_id.h"

namespace vlk {

void PeerInfo::SetPeerId(const PeerId& id, uint8_t extension_flag) {
    ClientIdentity identity = IdentifyClient(id, extension_flag);
    ScopedLock hold(lock_);
    peer_id_ = id;
    client_name_ = std::move(identity.name);
    own_family_ = identity.own_family;
}

PeerId PeerInfo::peer_id() const {
    ScopedLock hold(lock_);
    return peer_id_;
}

bool PeerInfo::HasPeerId(const PeerId& id) const {
    ScopedLock hold(lock_);
    return peer_id_ == id;
}

std::string PeerInfo::ClientName() const {
    ScopedLock hold(lock_);
    return client_name_;
}

bool PeerInfo::IsOwnFamily() const {
    ScopedLock hold(lock_);
    return own_family_;
}

void PeerInfo::Clear() {
    ScopedLock hold(lock_);
    peer_id_ = PeerId{};
    client_name_.clear();
    own_family_ = false;
}

}  // namespace vlk
