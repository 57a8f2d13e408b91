#include "kernel/core/global_var.h"

#include <algorithm>

#include "kernel/platform/random.h"

namespace vlk {

GlobalVar::GlobalVar() : local_peer_id_(GeneratePeerId()) {}

void GlobalVar::AddTorrent(std::string_view key, IncomingConnectionSink* task) {
    std::lock_guard guard(map_lock_);
    tasks_[std::string(key)] = task;
}

void GlobalVar::RemoveTorrent(std::string_view key) {
    std::lock_guard guard(map_lock_);
    tasks_.erase(std::string(key));
}

IncomingConnectionSink* GlobalVar::Find(const Sha1Hash& info_hash) const {
    const std::string key = KeyOf(info_hash);
    std::lock_guard guard(map_lock_);
    auto found = tasks_.find(key);
    return found == tasks_.end() ? nullptr : found->second;
}

PeerId GlobalVar::LocalPeerId() const {
    std::lock_guard guard(map_lock_);
    return local_peer_id_;
}

void GlobalVar::SetLocalPeerId(const PeerId& id) {
    std::lock_guard guard(map_lock_);
    local_peer_id_ = id;
}

PeerId GlobalVar::GeneratePeerId() {
    uint8_t seed[16];
    RandomBytes(seed, sizeof(seed));
    const Sha1Hash digest = Sha1Of(seed, sizeof(seed));
    PeerId id = PeerId::FromBytes(digest.data());
    std::copy(kOwnPeerIdPrefix.begin(), kOwnPeerIdPrefix.end(), id.bytes.begin());
    return id;
}

std::string GlobalVar::KeyOf(const Sha1Hash& info_hash) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string key;
    key.reserve(info_hash.size() * 2);
    for (uint8_t byte : info_hash) {
        key.push_back(kDigits[byte >> 4]);
        key.push_back(kDigits[byte & 0x0f]);
    }
    return key;
}

GlobalVar& TheGlobalVar() {
    static GlobalVar global_var;
    return global_var;
}

}  // namespace vlk
