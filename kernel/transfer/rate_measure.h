#pragma once
// RateMeasure estimates a transfer rate in bytes per second over a sliding span of at most
// max_rate_period seconds. A fresh measure gets a head start of `fudge` seconds so the first
// bytes do not produce an absurd rate (10000 bytes at once with fudge 5 read as about 2000 B/s,
// not 10000/0). Reading the rate counts zero bytes first, so the rate decays while nothing
// arrives.
//
// Invariants: rate_since <= last once started; total counts every byte since Start.
// Only its owner (the loop while the task is on it; hosts read the published snapshot) touches
// it: no lock, and the owner check at every entry point. Time comes from the owner's clock (a
// task's measures and its connections' all read the task's), so a test with a manual clock controls
// every rate without sleeping. Reading the clock is one call through a ClockSource that holds a
// small capture: nothing is allocated per update.

#include <atomic>
#include <cstdint>
#include <thread>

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
    // Bytes counted since Start. Any thread may read it (the hosts' byte totals are exact the
    // moment a transfer ends, not at the next snapshot).
    uint64_t Total() const;
    // Moves the start of the span to start_time, or to now - fudge when start_time is 0;
    // rate and total are kept.
    void Restart(double start_time);
    // All fields back to zero (not started).
    void Clear();
    // Reads time from clock from now on (empty: the monotonic clock). Set before Start: spans
    // already measured were read from the previous clock.
    void SetClock(ClockSource clock);
    // The thread that owns the measure from now on (default id: none).
    void BindOwner(std::thread::id owner) { owner_.Bind(owner); }

    bool IsStarted() const;
    double RateSince() const;

private:
    void Count(uint64_t bytes);
    void ClearFields();
    double Now() const;

    OwnerThread owner_;
    ClockSource clock_;
    double max_rate_period_ = 0;
    double rate_since_ = 0;
    double last_ = 0;
    double rate_ = 0;
    // Written by the owner only; an atomic so that Total() may be read from any thread.
    std::atomic<uint64_t> total_{0};
    uint64_t unrated_ = 0;  // bytes counted while no time had passed since rate_since_
    double fudge_ = 0;
    bool started_ = false;
};

}  // namespace vlk
