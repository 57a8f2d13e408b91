// Unpacks arbitrary bytes as a gzip member (hostile tracker answers, protected torrents) and as
// a "deflate" body. What unpacks as gzip must pack and unpack again to the same bytes; nothing
// unpacks past its bound, and a failure leaves no output.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "kernel/metainfo/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kBound = 1u << 20;
    std::string inflated = "previous";
    if (vlk::InflateDeflateBody(data, size, kBound, inflated)) {
        if (inflated.size() > kBound) std::abort();
    } else if (!inflated.empty()) {
        std::abort();
    }

    vlk::ByteStream out;
    if (!vlk::GzipDecompress(data, size, out, kBound)) {
        if (out.length() != 0) std::abort();
        return 0;
    }
    if (static_cast<size_t>(out.capacity()) > kBound) std::abort();
    vlk::ByteStream packed;
    vlk::ByteStream again;
    if (!vlk::GzipCompress(out.data(), static_cast<size_t>(out.length()), packed) ||
        !vlk::GzipDecompress(packed.data(), static_cast<size_t>(packed.length()), again) ||
        again.view() != out.view()) {
        std::abort();
    }
    return 0;
}
