#include "kernel/transfer/rate_measure.h"

#include <utility>

namespace vlk {

RateMeasure::RateMeasure(ClockSource clock) : clock_(clock ? std::move(clock) : DefaultClock()) {}

void RateMeasure::SetClock(ClockSource clock) {
    owner_.Check();
    clock_ = clock ? std::move(clock) : DefaultClock();
}

double RateMeasure::Now() const {
    return clock_();
}

void RateMeasure::Start(double max_rate_period, double fudge) {
    owner_.Check();
    ClearFields();
    max_rate_period_ = max_rate_period;
    fudge_ = fudge;
    rate_since_ = Now() - fudge;
    last_ = rate_since_;
    started_ = true;
}

void RateMeasure::Count(uint64_t bytes) {
    // One writer: a load and a store, no read-modify-write.
    total_.store(total_.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
    const double t = Now();
    const double span = t - rate_since_;
    // A span of zero (no head start and no time passed) would divide by zero: the bytes are
    // held back and counted as soon as time has moved on.
    if (span <= 0) {
        unrated_ += bytes;
        return;
    }
    rate_ = ((last_ - rate_since_) * rate_ + static_cast<double>(bytes + unrated_)) / span;
    unrated_ = 0;
    last_ = t;
    if (rate_since_ < t - max_rate_period_) rate_since_ = t - max_rate_period_;
}

void RateMeasure::Update(uint64_t bytes) {
    owner_.Check();
    if (!started_) return;
    Count(bytes);
}

double RateMeasure::Rate() {
    owner_.Check();
    if (!started_) return 0;
    Count(0);
    return rate_;
}

uint64_t RateMeasure::Total() const {
    return total_.load(std::memory_order_acquire);
}

void RateMeasure::Restart(double start_time) {
    owner_.Check();
    rate_since_ = start_time != 0 ? start_time : Now() - fudge_;
    last_ = rate_since_;
}

void RateMeasure::Clear() {
    owner_.Check();
    ClearFields();
}

void RateMeasure::ClearFields() {
    max_rate_period_ = 0;
    rate_since_ = 0;
    last_ = 0;
    rate_ = 0;
    total_.store(0, std::memory_order_release);
    unrated_ = 0;
    fudge_ = 0;
    started_ = false;
}

bool RateMeasure::IsStarted() const {
    owner_.Check();
    return started_;
}

double RateMeasure::RateSince() const {
    owner_.Check();
    return rate_since_;
}

}  // namespace vlk
