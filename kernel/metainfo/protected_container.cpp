#include "kernel/metainfo/protected_container.h"

#include <cryptopp/default.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "kernel/metainfo/gzip.h"

namespace vlk {

namespace {

const CryptoPP::byte* PassBytes(std::string_view passphrase) {
    return reinterpret_cast<const CryptoPP::byte*>(passphrase.data());
}

}  // namespace

bool IsProtectedTorrentFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool result = false;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) > kProtectedMagic.size() &&
        static_cast<uint64_t>(st.st_size) <= kMaxTorrentFileSize) {
        char head[5] = {};
        result = ::pread(fd, head, sizeof(head), 0) == static_cast<ssize_t>(sizeof(head)) &&
                 std::string_view(head, sizeof(head)) == kProtectedMagic;
    }
    ::close(fd);
    return result;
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
        CryptoPP::StringSource source(
            hex.data(), static_cast<size_t>(hex.length()), true,
            new CryptoPP::HexDecoder(new CryptoPP::DefaultDecryptorWithMAC(
                PassBytes(passphrase), passphrase.size(), new CryptoPP::StringSink(plain))));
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
        out.Reset(true);
        return false;
    }
    return GzipCompress(hex.data(), hex.size(), out);
}

bool WrapContainer(std::string_view bencoded, std::string_view passphrase,
                   std::string& container_out) {
    ByteStream member;
    if (!Wrap(bencoded, passphrase, member)) return false;
    container_out.assign(kProtectedMagic);
    container_out.append(member.view());
    return true;
}

}  // namespace vlk
