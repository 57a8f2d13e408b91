/*
 * Runs Crypto++'s SHA-1 over bytes fed in pieces or in one call. Final copies the result into a
 * separate array, which stays readable until Init zeroes it or the next Final overwrites it.
 */
#include "kernel/net/sha1.h"

#include <cstring>

namespace vlk {

void Sha1::Init() {
    state_.Restart();
    digest_.fill(0);
}

void Sha1::Update(const void* data, size_t length) {
    state_.Update(static_cast<const CryptoPP::byte*>(data), length);
}

void Sha1::Final() {
    state_.Final(digest_.data());
}

void Sha1::Digest(uint8_t out[20]) const {
    std::memcpy(out, digest_.data(), digest_.size());
}

void Sha1Digest(const void* data, size_t length, uint8_t out[20]) {
    CryptoPP::SHA1().CalculateDigest(out, static_cast<const CryptoPP::byte*>(data), length);
}

Sha1Hash Sha1Of(const void* data, size_t length) {
    Sha1Hash hash{};
    Sha1Digest(data, length, hash.data());
    return hash;
}

}  // namespace vlk
