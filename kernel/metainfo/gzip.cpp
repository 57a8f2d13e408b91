#include "kernel/metainfo/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "kernel/platform/byte_order.h"

namespace vlk {

namespace {

constexpr uint8_t kHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
constexpr size_t kHeaderSize = sizeof(kHeader);
constexpr size_t kTrailerSize = 8;
// Deflate cannot expand data by more than about 1032:1; anything claiming more is a lie.
constexpr uint64_t kMaxInflateRatio = 1040;

// Raw deflate state, ended on every path.
struct DeflateStream {
    z_stream z{};
    bool ok = false;
    DeflateStream() { ok = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, 0) == Z_OK; }
    ~DeflateStream() {
        if (ok) deflateEnd(&z);
    }
};

struct InflateStream {
    z_stream z{};
    bool ok = false;
    explicit InflateStream(int window_bits) { ok = inflateInit2(&z, window_bits) == Z_OK; }
    ~InflateStream() {
        if (ok) inflateEnd(&z);
    }
};

// A zlib stream begins with a method byte (deflate, window at most 32 KiB) and a check byte that
// makes the pair a multiple of 31.
bool LooksLikeZlib(const uint8_t* bytes, size_t n) {
    return n >= 2 && (bytes[0] & 0x0F) == Z_DEFLATED && (bytes[0] >> 4) <= 7 &&
           (bytes[0] << 8 | bytes[1]) % 31 == 0;
}

}  // namespace

bool GzipCompress(const void* data, size_t n, ByteStream& out) {
    out.Reset(true);
    // zlib counts in uInt; larger inputs never reach this point (streams stay below 2 GiB).
    if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()) / 2) return false;
    DeflateStream deflater;
    if (!deflater.ok) return false;
    const uint64_t body = std::max<uint64_t>((n + 999) / 1000 + n + 12,
                                             deflateBound(&deflater.z, static_cast<uLong>(n)));
    const uint64_t total = body + kHeaderSize + kTrailerSize;
    if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    uint8_t* buffer = out.AcquireScratch(static_cast<int32_t>(total));
    if (buffer == nullptr) return false;

    std::memcpy(buffer, kHeader, kHeaderSize);
    deflater.z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    deflater.z.avail_in = static_cast<uInt>(n);
    deflater.z.next_out = buffer + kHeaderSize;
    deflater.z.avail_out = static_cast<uInt>(body);
    if (deflate(&deflater.z, Z_FINISH) != Z_STREAM_END) {
        out.CommitScratch(0);
        return false;
    }
    size_t written = kHeaderSize + deflater.z.total_out;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), static_cast<const Bytef*>(data), static_cast<uInt>(n)));
    WriteLittleEndian32(buffer + written, crc);
    WriteLittleEndian32(buffer + written + 4, static_cast<uint32_t>(n));
    written += kTrailerSize;
    return out.CommitScratch(static_cast<int32_t>(written));
}

bool InflateChunked(const void* data, size_t n, DeflateFraming framing, size_t max_size,
                    const InflateSink& sink) {
    if (data == nullptr && n != 0) return false;
    InflateStream inflater(framing == DeflateFraming::kRaw ? -15 : 15);
    if (!inflater.ok) return false;
    uint8_t chunk[kInflateChunk];
    const auto* next = static_cast<const uint8_t*>(data);
    size_t left = n;
    size_t total = 0;
    for (;;) {
        if (inflater.z.avail_in == 0 && left > 0) {
            const size_t step = std::min<size_t>(left, std::numeric_limits<uInt>::max());
            inflater.z.next_in = const_cast<Bytef*>(next);
            inflater.z.avail_in = static_cast<uInt>(step);
            next += step;
            left -= step;
        }
        inflater.z.next_out = chunk;
        inflater.z.avail_out = static_cast<uInt>(sizeof(chunk));
        const int result = inflate(&inflater.z, Z_NO_FLUSH);
        // Z_BUF_ERROR: no progress with the input left, so the stream ends before its last block.
        if (result != Z_OK && result != Z_STREAM_END) return false;
        const size_t produced = sizeof(chunk) - inflater.z.avail_out;
        if (produced > max_size - total) return false;
        total += produced;
        if (produced > 0 && !sink(chunk, produced)) return false;
        if (result == Z_STREAM_END) return true;
    }
}

bool InflateDeflateBody(const void* data, size_t n, size_t max_size, std::string& out) {
    const auto append = [&out](const uint8_t* bytes, size_t count) {
        out.append(reinterpret_cast<const char*>(bytes), count);
        return true;
    };
    out.clear();
    if (LooksLikeZlib(static_cast<const uint8_t*>(data), n) &&
        InflateChunked(data, n, DeflateFraming::kZlib, max_size, append)) {
        return true;
    }
    // Bare deflate blocks, and the rare raw stream whose first bytes pass for a zlib header.
    out.clear();
    if (InflateChunked(data, n, DeflateFraming::kRaw, max_size, append)) return true;
    out.clear();
    out.shrink_to_fit();
    return false;
}

bool GzipDecompress(const void* data, size_t n, ByteStream& out, size_t max_size) {
    out.Reset(true);
    if (data == nullptr || n <= kHeaderSize + kTrailerSize - 1) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const uint32_t size = ReadLittleEndian32(bytes + n - 4);
    const uint64_t deflate_size = n - kHeaderSize - kTrailerSize;
    if (size == 0 || size > std::min<size_t>(max_size, kMaxGunzipSize)) return false;
    if (size > deflate_size * kMaxInflateRatio + 64) return false;

    // The claimed size bounds the output: more cannot match the trailer, so inflating stops
    // there, and the buffer grows geometrically but never past it.
    const auto append = [&out, size](const uint8_t* chunk, size_t count) {
        const int64_t needed = int64_t{out.length()} + static_cast<int64_t>(count);
        if (needed > out.capacity()) {
            const int64_t grown =
                std::min<int64_t>(std::max<int64_t>(needed, int64_t{out.capacity()} * 2), size);
            if (!out.Reserve(static_cast<int32_t>(grown))) return false;
        }
        return out.Write(chunk, static_cast<int32_t>(count)) == static_cast<int32_t>(count);
    };
    // The unpacked data must fill the claimed size exactly: less would be a cut-off member.
    if (!InflateChunked(bytes + kHeaderSize, static_cast<size_t>(deflate_size),
                        DeflateFraming::kRaw, size, append) ||
        static_cast<uint32_t>(out.length()) != size) {
        out.Reset(true);
        return false;
    }
    return true;
}

}  // namespace vlk
