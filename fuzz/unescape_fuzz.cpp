// "%XX" decoding of arbitrary text, as binary settings are read.

#include <cstdint>
#include <string_view>
#include <vector>

#include "kernel/net/encoding.h"

// Decodes the input into a buffer of one byte per three characters, so 7 characters get room for
// 2, and traps when a non-negative result differs from count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    int count = static_cast<int>(size / 3);
    std::vector<uint8_t> out(static_cast<size_t>(count));
    const int result = vlk::UnescapeBytes(text, out.data(), count);
    if (result >= 0 && (result != count || static_cast<size_t>(count) > out.size()))
        __builtin_trap();
    return 0;
}
