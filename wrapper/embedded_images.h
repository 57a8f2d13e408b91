#pragma once
// The kernel library and the default configuration built into the wrapper (embedded_images.S).

#include <cstdint>
#include <span>

extern "C" {
extern const uint8_t pellago_kernel_image_begin[];
extern const uint8_t pellago_kernel_image_end[];
extern const uint8_t pellago_config_image_begin[];
extern const uint8_t pellago_config_image_end[];
}

namespace pellago {

inline std::span<const uint8_t> EmbeddedKernel() {
    return {pellago_kernel_image_begin, pellago_kernel_image_end};
}
inline std::span<const uint8_t> EmbeddedConfig() {
    return {pellago_config_image_begin, pellago_config_image_end};
}

}  // namespace pellago
