#pragma once
// Every export body runs inside GuardedCall: a failure inside the kernel becomes the export's
// failure value instead of an exception crossing the C boundary.

#include <utility>

namespace vlk {

template <typename Result, typename Body>
Result GuardedCall(Result failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return failure;
    }
}

template <typename Body>
void GuardedCall(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
    }
}

}  // namespace vlk
