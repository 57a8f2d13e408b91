/*
 * Keeps id, client name and family flag consistent by setting and clearing them together, with the
 * owner check ahead of every access to them.
 */
#include "kernel/peer/peer_info.h"

#include <utility>

#include "kernel/peer/client_id.h"

namespace vlk {

void PeerInfo::SetPeerId(const PeerId& id, uint8_t extension_flag) {
    // Works on the arguments alone, so it can run before the owner check; members change only
    // after it.
    ClientIdentity identity = IdentifyClient(id, extension_flag);
    owner_.Check();
    peer_id_ = id;
    client_name_ = std::move(identity.name);
    own_family_ = identity.own_family;
}

PeerId PeerInfo::peer_id() const {
    owner_.Check();
    return peer_id_;
}

bool PeerInfo::HasPeerId(const PeerId& id) const {
    owner_.Check();
    return peer_id_ == id;
}

std::string PeerInfo::ClientName() const {
    owner_.Check();
    return client_name_;
}

bool PeerInfo::IsOwnFamily() const {
    owner_.Check();
    return own_family_;
}

void PeerInfo::Clear() {
    owner_.Check();
    peer_id_ = PeerId{};
    client_name_.clear();
    own_family_ = false;
}

}  // namespace vlk
