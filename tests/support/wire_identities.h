// Info hashes and peer ids for the wire tests, made from 20 readable characters.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernel/net/sha1.h"
#include "kernel/peer/peer_id.h"

namespace vlk::test {

inline Sha1Hash HashOf(const char* text20) {
    Sha1Hash hash{};
    std::memcpy(hash.data(), text20, hash.size());
    return hash;
}

inline PeerId IdOf(const char* text20) {
    return PeerId::FromBytes(reinterpret_cast<const uint8_t*>(text20));
}

}  // namespace vlk::test
