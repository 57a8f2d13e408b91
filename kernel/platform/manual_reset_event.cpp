/*
 * Guards one flag with a mutex and wakes waiters through a condition variable.
 */
#include "kernel/platform/manual_reset_event.h"

#include <chrono>

namespace vlk {

void ManualResetEvent::Set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    // Notifying after the unlock lets woken threads take the mutex at once.
    cv_.notify_all();
}

void ManualResetEvent::Reset() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool ManualResetEvent::IsSet() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool ManualResetEvent::Wait(int64_t timeout_ms) const {
    std::unique_lock lock(mutex_);
    if (timeout_ms < 0) {
        cv_.wait(lock, [this] { return set_; });
        return true;
    }
    // The predicate absorbs spurious wake-ups and returns at once if the flag is already set; a
    // time-out of 0 just polls.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return set_; });
}

}  // namespace vlk
