#pragma once
// A minimal gzip framing around raw deflate (zlib), used by the protected torrent container and
// for gzip-encoded tracker answers.
//
//   +----------------------------+-------------------+----------+-------------------+
//   | 1F 8B 08 00 00000000 00 03 | raw deflate data  | CRC-32   | input length      |
//   | 10-byte header             |                   | 4 LE     | 4 LE (mod 2^32)   |
//   +----------------------------+-------------------+----------+-------------------+
//
// The decompressor takes the header to be exactly 10 bytes (its flags are not interpreted) and
// does not verify the CRC. It trusts the trailer's length only within bounds: a claimed size
// above kMaxGunzipSize, or above what the deflate data could possibly expand to, fails before
// any allocation, and inflating never writes past the claimed size.

#include <cstddef>
#include <cstdint>

#include "kernel/platform/byte_stream.h"

namespace vlk {

// Largest unpacked size GzipDecompress accepts.
inline constexpr uint32_t kMaxGunzipSize = 64u << 20;

// Resets out (releasing its buffer) and fills it with one gzip member of data. Fails only when
// the result would not fit a stream (2 GiB) or memory runs out.
bool GzipCompress(const void* data, size_t n, ByteStream& out);

// Resets out (releasing its buffer) and unpacks one gzip member into it. On failure out is empty.
bool GzipDecompress(const void* data, size_t n, ByteStream& out);

}  // namespace vlk
