/*
 * Turns byte counts into a smoothed rate; Sample updates the average and its weight, and Rate
 * divides them.
 */
#include "cli/rate_estimator.h"

#include <cmath>

namespace pellago {

void RateEstimator::Sample(double now, uint64_t bytes) {
    if (!started_ || bytes < last_bytes_) {
        started_ = true;
        last_time_ = now;
        last_bytes_ = bytes;
        return;
    }
    const double elapsed = now - last_time_;
    if (!(elapsed > 0)) return;
    const uint64_t moved = bytes - last_bytes_;
    // Moved on even while idle, so the wait is not charged to the first bytes.
    last_time_ = now;
    last_bytes_ = bytes;
    if (!moving_ && moved == 0) return;
    moving_ = true;
    const double rate = static_cast<double>(moved) / elapsed;
    const double alpha = 1.0 - std::exp(-elapsed / time_constant_);
    average_ += alpha * (rate - average_);
    // After one 2 s sample at 1000 B/s, average_ is about 95.2 and weight_ 0.0952, so Rate gives
    // 1000.
    weight_ += alpha * (1.0 - weight_);
}

double RateEstimator::Rate() const {
    return weight_ > 0 ? average_ / weight_ : 0.0;
}

double RateEstimator::SecondsLeft(uint64_t remaining) const {
    if (remaining == 0) return 0.0;
    const double rate = Rate();
    return rate > 0 ? static_cast<double>(remaining) / rate : -1.0;
}

}  // namespace pellago
