/*
 * Counts requests and real operations under one lock and derives their rates from a shared time
 * span. Both counting methods call Touch, which sets the span's start once and moves its end;
 * Reset clears counts and span together.
 */
#include "kernel/storage/disk_counter.h"

#include <utility>

namespace vlk {

DiskCounter::DiskCounter(ClockSource clock) : clock_(clock ? std::move(clock) : DefaultClock()) {}

void DiskCounter::Touch() {
    const double now = clock_();
    // A separate flag marks the start because 0 could be a valid clock reading.
    if (untouched_) {
        untouched_ = false;
        first_time_ = now;
    }
    last_time_ = now;
}

void DiskCounter::CountRequest() {
    ScopedLock hold(lock_);
    Touch();
    ++requests_;
}

void DiskCounter::CountReal() {
    ScopedLock hold(lock_);
    Touch();
    ++real_;
}

uint64_t DiskCounter::Requests() const {
    ScopedLock hold(lock_);
    return requests_;
}

uint64_t DiskCounter::Real() const {
    ScopedLock hold(lock_);
    return real_;
}

double DiskCounter::Frequency(uint64_t count) const {
    const double span = last_time_ - first_time_;
    // Guards the division; 10 requests between 100 s and 104 s give 2.5 per second.
    if (span <= 0) return 0;
    return static_cast<double>(count) / span;
}

double DiskCounter::RequestFrequency() const {
    ScopedLock hold(lock_);
    return Frequency(requests_);
}

double DiskCounter::RealFrequency() const {
    ScopedLock hold(lock_);
    return Frequency(real_);
}

void DiskCounter::Reset() {
    ScopedLock hold(lock_);
    requests_ = real_ = 0;
    first_time_ = last_time_ = 0;
    untouched_ = true;
}

}  // namespace vlk
