// Unpacks arbitrary bytes as a gzip member (hostile tracker answers, protected torrents). What
// unpacks must pack and unpack again to the same bytes.

#include <cstdint>
#include <cstdlib>

#include "kernel/metainfo/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vlk::ByteStream out;
    if (!vlk::GzipDecompress(data, size, out)) {
        if (out.length() != 0) std::abort();
        return 0;
    }
    vlk::ByteStream packed;
    vlk::ByteStream again;
    if (!vlk::GzipCompress(out.data(), static_cast<size_t>(out.length()), packed) ||
        !vlk::GzipDecompress(packed.data(), static_cast<size_t>(packed.length()), again) ||
        again.view() != out.view()) {
        std::abort();
    }
    return 0;
}
