#pragma once
#include <cstdint>

namespace vlk {

// The kernel's id of the calling thread (gettid), as hosts see it in process listings.
uint32_t CurrentThreadId();

}  // namespace vlk
