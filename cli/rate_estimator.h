#pragma once
// RateEstimator: the recent transfer rate from samples of a growing byte count, for the time
// left that pellago download shows. The rate is smoothed exponentially (each sample weighs
// 1 - e^(-dt / time constant)), so it follows the last ~20 s rather than the whole run; the
// smoothing is corrected for its short history, so the first figures are the mean rate so far
// rather than figures pulled towards zero. Samples before the first byte moved (waiting for
// peers) are not counted. The clock is the caller's: times are seconds on any monotonic scale.

#include <cstdint>

namespace pellago {

class RateEstimator {
public:
    static constexpr double kDefaultTimeConstant = 20.0;
    explicit RateEstimator(double time_constant = kDefaultTimeConstant)
        : time_constant_(time_constant) {}

    // bytes: the count at time now (seconds); a count that shrinks starts again from it.
    void Sample(double now, uint64_t bytes);
    // Bytes per second; 0 until the count has moved.
    double Rate() const;
    // Seconds until remaining more bytes are done at the current rate; -1 when unknown.
    double SecondsLeft(uint64_t remaining) const;

private:
    double time_constant_;
    bool started_ = false;
    bool moving_ = false;
    double last_time_ = 0;
    uint64_t last_bytes_ = 0;
    double average_ = 0;
    // The weight the smoothed average has gathered (1 once its history is long).
    double weight_ = 0;
};

}  // namespace pellago
