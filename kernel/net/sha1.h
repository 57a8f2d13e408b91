#pragma once
// SHA-1 (FIPS 180-1) for info hashes, piece and resume checks and peer ids. Backed by Crypto++,
// which uses the processor's SHA extensions when present: piece hashing speed decides how fast
// torrents are made and checked.

#include <cryptopp/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace vlk {

using Sha1Hash = std::array<uint8_t, 20>;

class Sha1 {
public:
    Sha1() { Init(); }
    // Starts a new digest.
    void Init();
    // Adds data; may be called any number of times with any lengths.
    void Update(const void* data, size_t length);
    // Pads, finishes the digest and wipes the working state.
    void Final();
    // The digest of the last Final().
    void Digest(uint8_t out[20]) const;
    const Sha1Hash& digest() const { return digest_; }

private:
    CryptoPP::SHA1 state_;
    Sha1Hash digest_{};
};

// Digest of one buffer.
void Sha1Digest(const void* data, size_t length, uint8_t out[20]);
Sha1Hash Sha1Of(const void* data, size_t length);

}  // namespace vlk
