#pragma once
// The process-wide random source. Rand() keeps the 0..32767 range that the scaling formulas of
// the protocol code expect; RandomBytes() draws from the operating system.

#include <cstddef>
#include <cstdint>

namespace vlk {

inline constexpr int kRandMax = 32767;

// A uniformly distributed value in 0..kRandMax from one seeded, thread-safe generator.
int Rand();
// Fills out with n bytes from getrandom (unique ids, peer ids).
void RandomBytes(uint8_t* out, size_t n);

}  // namespace vlk
