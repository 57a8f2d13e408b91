#pragma once
// A manual-reset event: once set it stays set, waking every waiter, until it is reset.
// Used for stop signals that several threads poll or wait on with a bounded time-out.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vlk {

class ManualResetEvent {
public:
    explicit ManualResetEvent(bool initially_set = false) : set_(initially_set) {}
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // Waits at most timeout_ms (negative: without limit); returns true when the event is set.
    bool Wait(int64_t timeout_ms) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_;
};

}  // namespace vlk
