#pragma once
// A minimal gzip framing around raw deflate (zlib), used by the protected torrent container and
// for gzip-encoded tracker answers, and the bounded inflater behind it that also undoes the
// "deflate" content encoding.
//
//   +----------------------------+-------------------+----------+-------------------+
//   | 1F 8B 08 00 00000000 00 03 | raw deflate data  | CRC-32   | input length      |
//   | 10-byte header             |                   | 4 LE     | 4 LE (mod 2^32)   |
//   +----------------------------+-------------------+----------+-------------------+
//
// The decompressor takes the header to be exactly 10 bytes (its flags are not interpreted) and
// does not verify the CRC. The trailer's length is only checked, never trusted for memory: a
// claimed size above the caller's bound, or above what the deflate data could possibly expand
// to, fails at once, and the data is inflated in chunks of kInflateChunk bytes into output that
// never grows past the bound, so a bomb (a few KiB that unpack to gigabytes) costs at most the
// bound in memory before it is refused.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "kernel/platform/byte_stream.h"

namespace vlk {

// Largest unpacked size GzipDecompress accepts unless the caller bounds it lower.
inline constexpr uint32_t kMaxGunzipSize = 64u << 20;
// Output bytes one inflate step produces at most.
inline constexpr size_t kInflateChunk = 16 * 1024;

enum class DeflateFraming {
    kRaw,   // bare deflate blocks (inside gzip)
    kZlib,  // a 2-byte zlib header, deflate blocks, an Adler-32 trailer
};

// Takes one chunk of unpacked bytes, in order; false stops inflating and fails it.
using InflateSink = std::function<bool(const uint8_t* bytes, size_t n)>;

// Resets out (releasing its buffer) and fills it with one gzip member of data. Fails only when
// the result would not fit a stream (2 GiB) or memory runs out.
bool GzipCompress(const void* data, size_t n, ByteStream& out);

// Resets out (releasing its buffer) and unpacks one gzip member into it, failing when it would
// unpack to more than max_size bytes (at most kMaxGunzipSize). out's buffer never grows past
// max_size. On failure out is empty.
bool GzipDecompress(const void* data, size_t n, ByteStream& out, size_t max_size = kMaxGunzipSize);

// Inflates one deflate stream of data in steps of at most kInflateChunk output bytes and hands
// each step to sink. Fails when the stream is damaged or ends before its last block, when it
// unpacks to more than max_size bytes (sink has then seen no more than max_size in all), or
// when sink refuses a chunk. Bytes after the end of the stream are ignored.
bool InflateChunked(const void* data, size_t n, DeflateFraming framing, size_t max_size,
                    const InflateSink& sink);

// Unpacks a "deflate" content encoding of at most max_size bytes into out: a zlib stream, or
// bare deflate blocks as some servers send. On failure out is empty.
bool InflateDeflateBody(const void* data, size_t n, size_t max_size, std::string& out);

}  // namespace vlk
