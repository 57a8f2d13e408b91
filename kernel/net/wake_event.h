#pragma once
// WakeEvent: a manual-reset event that poll(2) can wait on together with sockets. It is an
// eventfd: readable while set, drained by Reset. A socket wait that also watches this event ends
// at once when another thread sets it, which is how a timed socket operation is cancelled and
// how a thread's idle wait on its sockets is cut short.
//
// Set, Reset and IsSet may be called from any thread. A Set before the wait starts is kept
// (the next wait ends at once) until somebody resets the event.

#include "kernel/platform/file_handle.h"

namespace vlk {

class WakeEvent {
public:
    WakeEvent();
    WakeEvent(WakeEvent&&) noexcept = default;
    WakeEvent& operator=(WakeEvent&&) noexcept = default;
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // False when the eventfd could not be created (descriptor limit); the event then never
    // becomes set and waits on it end only by their own time-out.
    bool valid() const { return fd_.IsOpen(); }
    void Set();
    void Reset();
    bool IsSet() const;
    // The descriptor to watch for POLLIN; -1 when not valid.
    int fd() const { return fd_.Get(); }

private:
    FileHandle fd_;
};

}  // namespace vlk
