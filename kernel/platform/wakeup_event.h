#pragma once
// WakeupEvent: a wait that another thread can end early. It is an eventfd: Signal() adds to its
// counter from any thread, and Wait() sleeps in poll() until the counter is non-zero or the time
// runs out, then empties it. A signal given while nobody waits is kept, so the next wait returns
// at once; several signals before a wait end only that one wait.
//
// The descriptor is readable exactly while a signal is pending, so a poller that watches sockets
// (epoll) can include fd() in its set: one wait then ends on whichever comes first, a ready
// socket, a wake-up or the time-out.

#include <cstdint>

#include "kernel/platform/file_handle.h"

namespace vlk {

class WakeupEvent {
public:
    // Creates the eventfd; on failure (descriptor limit) IsValid() is false, Signal() does
    // nothing and Wait() only sleeps for its time-out.
    WakeupEvent();
    WakeupEvent(WakeupEvent&&) noexcept = default;
    WakeupEvent& operator=(WakeupEvent&&) noexcept = default;
    WakeupEvent(const WakeupEvent&) = delete;
    WakeupEvent& operator=(const WakeupEvent&) = delete;

    bool IsValid() const { return fd_.IsOpen(); }
    // Ends the current or the next Wait. Thread-safe; never blocks.
    void Signal();
    // Waits up to timeout_ms milliseconds (0: only looks; negative: without limit) for a signal
    // and consumes every pending signal. True when it was signalled.
    bool Wait(int64_t timeout_ms);
    // Drops a pending signal without waiting.
    void Clear();
    // Whether a signal is pending; it stays pending (a manual-reset view for pollers that
    // include fd() in their own wait and clear it themselves).
    bool IsSet() const;
    // The descriptor to include in a poll set: readable while a signal is pending.
    int fd() const { return fd_.Get(); }

private:
    FileHandle fd_;
};

}  // namespace vlk
