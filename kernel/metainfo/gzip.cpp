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
    InflateStream() { ok = inflateInit2(&z, -15) == Z_OK; }
    ~InflateStream() {
        if (ok) inflateEnd(&z);
    }
};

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

bool GzipDecompress(const void* data, size_t n, ByteStream& out) {
    out.Reset(true);
    if (data == nullptr || n <= kHeaderSize + kTrailerSize - 1) return false;
    if (n > static_cast<size_t>(std::numeric_limits<uInt>::max())) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const uint32_t size = ReadLittleEndian32(bytes + n - 4);
    const uint64_t deflate_size = n - kHeaderSize - kTrailerSize;
    if (size == 0 || size > kMaxGunzipSize) return false;
    if (size > deflate_size * kMaxInflateRatio + 64) return false;
    uint8_t* buffer = out.AcquireScratch(static_cast<int32_t>(size));
    if (buffer == nullptr) return false;

    InflateStream inflater;
    bool ok = inflater.ok;
    if (ok) {
        inflater.z.next_in = const_cast<Bytef*>(bytes + kHeaderSize);
        inflater.z.avail_in = static_cast<uInt>(deflate_size);
        inflater.z.next_out = buffer;
        inflater.z.avail_out = size;
        // The unpacked data must fill the claimed size exactly: more does not fit the buffer
        // (inflate stops at its end), less would hand out bytes that were never unpacked.
        ok = inflate(&inflater.z, Z_FINISH) == Z_STREAM_END && inflater.z.total_out == size;
    }
    if (!ok) {
        out.CommitScratch(0);
        out.Reset(true);
        return false;
    }
    return out.CommitScratch(static_cast<int32_t>(size));
}

}  // namespace vlk
