/*
 * Converts between a bencoded torrent and its passphrase-protected container, and recognises such
 * a container by its first bytes. Wrap encrypts the torrent, writes the result as hex text and
 * gzips that; WrapContainer puts the magic in front. Unwrap checks the magic and undoes the same
 * steps in reverse order. The functions share no state.
 */
#include "kernel/metainfo/protected_container.h"

#include <cryptopp/default.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <exception>

#include "kernel/metainfo/gzip.h"
#include "kernel/platform/file_handle.h"
#include "kernel/platform/file_io.h"

namespace vlk {

namespace {

const CryptoPP::byte* PassBytes(std::string_view passphrase) {
    return reinterpret_cast<const CryptoPP::byte*>(passphrase.data());
}

}  // namespace

bool IsProtectedTorrentFile(const std::string& path) {
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.IsOpen()) return false;
    // These checks use the open descriptor, so they describe the very file read below even if path
    // is replaced meanwhile.
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) <= kProtectedMagic.size() ||
        static_cast<uint64_t>(st.st_size) > kMaxTorrentFileSize) {
        return false;
    }
    uint8_t head[kProtectedMagic.size()] = {};
    // A few bytes: no hole probe (UINT64_MAX never reaches it).
    const int64_t got = ReadAtPosition(file.Get(), head, sizeof(head), 0, UINT64_MAX);
    return got == static_cast<int64_t>(sizeof(head)) &&
           std::string_view(reinterpret_cast<const char*>(head), sizeof(head)) == kProtectedMagic;
}

bool Unwrap(std::string_view bytes, std::string_view passphrase, std::string& plain_out) {
    if (bytes.size() <= kProtectedMagic.size() ||
        bytes.substr(0, kProtectedMagic.size()) != kProtectedMagic) {
        return false;
    }
    ByteStream hex;
    const std::string_view body = bytes.substr(kProtectedMagic.size());
    if (!GzipDecompress(body.data(), body.size(), hex)) return false;
    try {
        std::string plain;
        // With true as its third argument the source pumps all data through the chain inside its
        // constructor, so errors surface here. Each filter owns the one attached to it, which
        // frees the objects made with new.
        CryptoPP::StringSource source(
            hex.data(), static_cast<size_t>(hex.length()), true,
            new CryptoPP::HexDecoder(new CryptoPP::DefaultDecryptorWithMAC(
                PassBytes(passphrase), passphrase.size(), new CryptoPP::StringSink(plain))));
        // Reached only once the whole chain has finished, so plain_out never receives bytes from a
        // run that failed halfway.
        plain_out = std::move(plain);
        return true;
    } catch (...) {
        return false;
    }
}

bool Wrap(std::string_view bencoded, std::string_view passphrase, ByteStream& out) {
    std::string hex;
    try {
        CryptoPP::StringSource source(
            reinterpret_cast<const CryptoPP::byte*>(bencoded.data()), bencoded.size(), true,
            new CryptoPP::DefaultEncryptorWithMAC(
                PassBytes(passphrase), passphrase.size(),
                new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true)));
    } catch (...) {
        // GzipCompress would reset out itself, but this path never gets there.
        out.Reset(true);
        return false;
    }
    return GzipCompress(hex.data(), hex.size(), out);
}

bool WrapContainer(std::string_view bencoded, std::string_view passphrase,
                   std::string& container_out) {
    ByteStream member;
    if (!Wrap(bencoded, passphrase, member)) return false;
    // Assigned only after Wrap succeeds, so container_out keeps its old content on failure.
    container_out.assign(kProtectedMagic);
    container_out.append(member.view());
    return true;
}

}  // namespace vlk
