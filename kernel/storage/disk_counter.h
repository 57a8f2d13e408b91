#pragma once
// DiskCounter: counts disk operations of a download and how often they happen. The piece store
// keeps one for writes and one for reads: `requests` counts blocks asked of the store (logical
// operations), `real` counts piece flushes to disk or piece reads from disk actually made.
//
// Both counts share one time span: the first increment of either count starts it, every increment
// extends it. A frequency is count / (last - first) per second, and 0 while the span is empty (so
// a counter incremented once reports 0).
//
// Times come from a clock seam (seconds, millisecond resolution). One recursive lock.

#include <cstdint>

#include "kernel/platform/clock_source.h"
#include "kernel/platform/lock.h"

namespace vlk {

class DiskCounter {
public:
    explicit DiskCounter(ClockSource clock = DefaultClock());
    DiskCounter(const DiskCounter&) = delete;
    DiskCounter& operator=(const DiskCounter&) = delete;

    void CountRequest();
    void CountReal();
    uint64_t Requests() const;
    uint64_t Real() const;
    double RequestFrequency() const;
    double RealFrequency() const;
    // Back to the untouched state.
    void Reset();

private:
    void Touch();
    double Frequency(uint64_t count) const;

    mutable RecursiveLock lock_;
    ClockSource clock_;
    uint64_t requests_ = 0;
    uint64_t real_ = 0;
    double first_time_ = 0;
    double last_time_ = 0;
    bool untouched_ = true;
};

}  // namespace vlk
