#pragma once
// The passphrase-protected torrent container.
//
//   offset 0, 5 bytes : magic "!QLN:"
//   offset 5, rest    : one gzip member (see gzip.h) whose content is text: the output of
//                       Crypto++ DefaultEncryptorWithMAC for the passphrase over the bencoded
//                       torrent, as uppercase hexadecimal without separators.
//
// Only success or failure leaves these functions: every exception of the cipher chain (wrong
// passphrase, failed MAC, bad hex) is caught here and becomes a false result.

#include <string>
#include <string_view>

#include "kernel/platform/byte_stream.h"

namespace vlk {

inline constexpr std::string_view kProtectedMagic = "!QLN:";
// Longest file accepted as a torrent, protected or not.
inline constexpr uint64_t kMaxTorrentFileSize = 20971520;

// True when path can be read, is longer than the magic and at most kMaxTorrentFileSize bytes,
// and begins with the magic.
bool IsProtectedTorrentFile(const std::string& path);

// Unpacks a whole container (magic included) into the plain bencoded torrent. False when the
// bytes lack the magic, the gzip member does not unpack, or decryption or the MAC check fails;
// plain_out is then untouched.
bool Unwrap(std::string_view bytes, std::string_view passphrase, std::string& plain_out);

// Encrypts the bencoded torrent and packs the hex text as a gzip member into out (without the
// magic, which the caller writes first).
bool Wrap(std::string_view bencoded, std::string_view passphrase, ByteStream& out);

// The whole container file: magic followed by the gzip member of Wrap.
bool WrapContainer(std::string_view bencoded, std::string_view passphrase,
                   std::string& container_out);

}  // namespace vlk
