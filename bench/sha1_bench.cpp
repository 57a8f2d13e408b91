// SHA-1 throughput of the kernel's digest over 1 GiB in memory, against OpenSSL's SHA-1 over the
// same buffer in the same run. Hashing is done in 1 MiB pieces, as when making or checking a
// torrent. Prints both rates and their ratio (kernel / OpenSSL).

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel/net/sha1.h"

namespace {

constexpr size_t kTotal = size_t{1} << 30;
constexpr size_t kPiece = size_t{1} << 20;

template <typename HashPiece>
double RateMBps(const std::vector<unsigned char>& data, HashPiece&& hash_piece) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t off = 0; off < data.size(); off += kPiece) hash_piece(data.data() + off);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(data.size()) / seconds / 1e6;
}

}  // namespace

int main() {
    std::vector<unsigned char> data(kTotal);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 2654435761u >> 24);

    unsigned char sink = 0;
    const auto ours_piece = [&](const unsigned char* p) {
        uint8_t out[20];
        vlk::Sha1Digest(p, kPiece, out);
        sink ^= out[0];
    };
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const auto openssl_piece = [&](const unsigned char* p) {
        unsigned char out[20];
        unsigned int len = 0;
        EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
        EVP_DigestUpdate(ctx, p, kPiece);
        EVP_DigestFinal_ex(ctx, out, &len);
        sink ^= out[0];
    };
    // Rounds alternate between the two so that frequency changes and other load hit both alike;
    // each side keeps its best round.
    double ours = 0;
    double openssl = 0;
    for (int round = 0; round < 5; ++round) {
        ours = std::max(ours, RateMBps(data, ours_piece));
        openssl = std::max(openssl, RateMBps(data, openssl_piece));
    }
    EVP_MD_CTX_free(ctx);
    // The check byte keeps the digests from being optimised away.
    std::printf("sha1: kernel %.0f MB/s, OpenSSL %.0f MB/s, ratio %.3f (check byte %u)\n", ours,
                openssl, ours / openssl, sink);
    return 0;
}
