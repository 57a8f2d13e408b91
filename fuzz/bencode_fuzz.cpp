// Decodes arbitrary bytes as a bencode buffer. Whatever decodes must be canonical: encoding the
// value again has to reproduce the input exactly (the info hash depends on it).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kernel/metainfo/bencode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    vlk::BencodePtr value = vlk::DecodeBytes(input);
    if (value && vlk::EncodeToString(*value) != input) std::abort();
    return 0;
}
