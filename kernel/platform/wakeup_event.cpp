#include "kernel/platform/wakeup_event.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "kernel/platform/clock.h"

namespace vlk {

WakeupEvent::WakeupEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void WakeupEvent::Signal() {
    if (!IsValid()) return;
    const uint64_t one = 1;
    // Fails only when the counter would overflow, and then a signal is pending anyway.
    while (::write(fd_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WakeupEvent::Clear() {
    if (!IsValid()) return;
    uint64_t count = 0;
    // Non-blocking: EAGAIN when nothing is pending.
    while (::read(fd_.Get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
}

bool WakeupEvent::IsSet() const {
    if (!IsValid()) return false;
    pollfd entry{fd_.Get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

bool WakeupEvent::Wait(int64_t timeout_ms) {
    const int64_t deadline = timeout_ms < 0 ? -1 : MonotonicMs() + timeout_ms;
    for (;;) {
        int wait_ms = -1;
        if (deadline >= 0) {
            const int64_t left = std::max<int64_t>(0, deadline - MonotonicMs());
            wait_ms = static_cast<int>(std::min<int64_t>(left, INT_MAX));
        }
        if (!IsValid()) {
            // Without a descriptor there is nothing to be woken by; only the time passes.
            if (wait_ms < 0) wait_ms = INT_MAX;
            ::poll(nullptr, 0, wait_ms);
            return false;
        }
        pollfd entry{fd_.Get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        uint64_t count = 0;
        // Another waiter may have taken the signal between poll and read: wait on.
        if (::read(fd_.Get(), &count, sizeof count) == sizeof count) return true;
        if (errno != EAGAIN && errno != EINTR) return false;
        if (deadline >= 0 && MonotonicMs() >= deadline) return false;
    }
}

}  // namespace vlk
