/*
 * Turns block arrivals into a smoothed download rate and a time left, kept as state that the
 * getters read under the lock. Update stamps the arrival and passes it to Recompute, which folds
 * the bytes into the running average and then moves the window. TimeLeft runs the same step with
 * no bytes after a silence, and Reset returns to the unmeasured state.
 */
#include "kernel/storage/time_left_estimator.h"

#include <utility>

namespace vlk {

namespace {

constexpr double kHeadStartSeconds = 2.0;
constexpr double kFullWindowSeconds = 20.0;
constexpr double kStaleSeconds = 15.0;

}  // namespace

TimeLeftEstimator::TimeLeftEstimator(ClockSource clock)
    : clock_(clock ? std::move(clock) : DefaultClock()) {}

void TimeLeftEstimator::Update(uint64_t bytes, int64_t remaining) {
    ScopedLock hold(lock_);
    if (remaining <= 0) return;
    const double now = clock_();
    if (!started_) {
        started_ = true;
        window_start_ = now - kHeadStartSeconds;
        // With last_ at the window start the old rate gets weight 0, so a first block of 16384
        // bytes gives 16384 / 2 = 8192 bytes per second.
        first_time_ = last_update_ = last_ = window_start_;
    }
    last_update_ = now;
    Recompute(now, bytes, remaining);
}

void TimeLeftEstimator::Recompute(double now, uint64_t bytes, int64_t remaining) {
    if (remaining < 0) remaining = 0;
    const double span = now - window_start_;
    if (span > 0) {
        // The old average stands in for the bytes since window_start_, so no history of blocks is
        // kept.
        rate_ = ((last_ - window_start_) * rate_ + static_cast<double>(bytes)) / span;
    }
    last_ = now;
    if (rate_ <= 0) {
        time_left_ = 0;  // nothing measured yet: unknown, not infinite
        return;
    }
    time_left_ = static_cast<double>(remaining) / rate_;
    if (now - time_left_ > window_start_) window_start_ = now - time_left_;
    if (window_full_ && now - window_start_ < kFullWindowSeconds) {
        window_start_ = now - kFullWindowSeconds;
    }
    if (now - window_start_ > kFullWindowSeconds) window_full_ = true;
}

double TimeLeftEstimator::TimeLeft(int64_t remaining) {
    ScopedLock hold(lock_);
    if (!started_ || remaining <= 0) return 0;
    const double now = clock_();
    // Moves last_ but not last_update_: the next decay step waits another 15 s, and Elapsed stays
    // at the latest block.
    if (now - last_ > kStaleSeconds) Recompute(now, 0, remaining);
    return time_left_;
}

double TimeLeftEstimator::Elapsed() const {
    ScopedLock hold(lock_);
    return last_update_ - first_time_;
}

double TimeLeftEstimator::Rate() const {
    ScopedLock hold(lock_);
    return rate_;
}

void TimeLeftEstimator::Reset() {
    ScopedLock hold(lock_);
    started_ = window_full_ = false;
    first_time_ = last_update_ = window_start_ = last_ = rate_ = time_left_ = 0;
}

}  // namespace vlk
