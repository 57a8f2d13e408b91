#pragma once
// RateMeasure estimates a transfer rate in bytes per second over a sliding span of at most
// max_rate_period seconds. A fresh measure gets a head start of `fudge` seconds so the first
// bytes do not produce an absurd rate (10000 bytes at once with fudge 5 read as about 2000 B/s,
// not 10000/0). Reading the rate counts zero bytes first, so the rate decays while nothing
// arrives.
//
// Invariants: rate_since <= last once started; total counts every byte since Start.
// Every operation takes the measure's own lock: the loop updates it while the host's statistics
// read it. Time comes from the owner's clock (a task's measures and its connections' all read the
// task's), so a test with a manual clock controls every rate without sleeping. Reading the clock
// is one call through a ClockSource that holds a small capture: nothing is allocated per update.

#include <atomic>
#include <cstdint>

#include "kernel/platform/clock_source.h"
#include "kernel/platform/lock.h"

namespace vlk {

class RateMeasure {
public:
    // clock empty = the monotonic clock. Only differences of its readings are used.
    explicit RateMeasure(ClockSource clock = {});
    RateMeasure(const RateMeasure&) = delete;
    RateMeasure& operator=(const RateMeasure&) = delete;

    // Clears everything, then starts measuring with a head start of fudge seconds.
    void Start(double max_rate_period, double fudge);
    // Counts n bytes now.
    void Update(uint64_t bytes);
    // The current rate in bytes per second (counts zero bytes first). 0 before Start.
    double Rate();
    // Bytes counted since Start.
    uint64_t Total() const;
    // Moves the start of the span to start_time, or to now - fudge when start_time is 0;
    // rate and total are kept.
    void Restart(double start_time);
    // All fields back to zero (not started).
    void Clear();
    // Reads time from clock from now on (empty: the monotonic clock). Set before Start: spans
    // already measured were read from the previous clock.
    void SetClock(ClockSource clock);

    bool IsStarted() const;
    double RateSince() const;

private:
    void UpdateLocked(uint64_t bytes);
    double Now() const;

    mutable RecursiveLock lock_;
    ClockSource clock_;
    double max_rate_period_ = 0;
    double rate_since_ = 0;
    double last_ = 0;
    double rate_ = 0;
    std::atomic<uint64_t> total_{0};
    uint64_t unrated_ = 0;  // bytes counted while no time had passed since rate_since_
    double fudge_ = 0;
    bool started_ = false;
};

}  // namespace vlk
