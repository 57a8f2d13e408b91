#pragma once
// A replaceable source of the current time, in seconds with millisecond resolution. Classes that
// measure intervals (disk counters, the time-left estimate, cache ageing, the cache budget) take
// one, so tests drive time by hand instead of sleeping. The default is the monotonic clock: only
// differences of these values are ever used, and a change of the wall clock must not distort them.

#include <functional>

#include "kernel/platform/clock.h"

namespace vlk {

using ClockSource = std::function<double()>;

inline ClockSource DefaultClock() {
    return [] { return MonotonicSeconds(); };
}

// A clock that only moves when told to; for tests and simulations.
class ManualClock {
public:
    explicit ManualClock(double start = 1000.0) : now_(start) {}
    void Advance(double seconds) { now_ += seconds; }
    void Set(double seconds) { now_ = seconds; }
    double Now() const { return now_; }
    // A source reading this clock; the clock must outlive it.
    ClockSource Source() {
        return [this] { return now_; };
    }

private:
    double now_;
};

}  // namespace vlk
