/*
 * Maps info hashes to the tasks that take their incoming connections. Keys given as text are
 * decoded to bytes and printed again by the routine lookups use, so both sides spell a hash alike.
 * One lock covers the map and the peer id, but not the use of a pointer a lookup returned: for
 * that the caller holds the routing lock.
 */
#include "kernel/core/global_var.h"

#include <algorithm>

#include "kernel/net/encoding.h"
#include "kernel/platform/random.h"

namespace vlk {

GlobalVar::GlobalVar() : local_peer_id_(GeneratePeerId()) {}

bool GlobalVar::AddTorrent(std::string_view key, IncomingConnectionSink* task) {
    std::string normal = NormalizeKey(key);
    if (normal.empty()) return false;
    std::lock_guard guard(map_lock_);
    // The map stores the bare pointer and never deletes the task; a null task would read as absent
    // in Find.
    tasks_[std::move(normal)] = task;
    return true;
}

bool GlobalVar::RemoveTorrent(std::string_view key) {
    const std::string normal = NormalizeKey(key);
    if (normal.empty()) return false;
    std::lock_guard guard(map_lock_);
    // Erasing an absent key does nothing, so true means only that the key was well formed.
    tasks_.erase(normal);
    return true;
}

std::string GlobalVar::NormalizeKey(std::string_view key) {
    constexpr size_t kBytes = Sha1Hash().size();
    // The two digits of each byte: at 2i in the hexadecimal form, after the '%' in the escaped.
    size_t stride = 0;
    size_t first = 0;
    if (key.size() == 2 * kBytes) {
        stride = 2;
    } else if (key.size() == 3 * kBytes) {
        stride = 3;
        first = 1;
    } else {
        return {};
    }
    Sha1Hash hash{};
    for (size_t i = 0; i < kBytes; ++i) {
        // Escaped example: for i = 2, at is 6, '%' is at 6 and the digits at 7 and 8; "1F" gives 1
        // << 4 | 15 = 31.
        const size_t at = i * stride;
        if (stride == 3 && key[at] != '%') return {};
        const int high = HexDigitValue(key[at + first]);
        const int low = HexDigitValue(key[at + first + 1]);
        if (high < 0 || low < 0) return {};
        hash[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return KeyOf(hash);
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
    // Must follow the copy of the digest, whose first bytes it overwrites; the remaining bytes
    // keep the id random.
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
    // Built on the first call; C++ makes that initialisation happen once even when threads race
    // here.
    static GlobalVar global_var;
    return global_var;
}

}  // namespace vlk
