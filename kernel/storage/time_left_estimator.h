#pragma once
// TimeLeftEstimator: the download rate of new data and the time until the selected files are
// complete, from the blocks as they arrive.
//
// The rate is averaged over a window that starts 2 s before the first block and slides: it never
// reaches back further than the time left (so the estimate sharpens near the end) and, once it has
// spanned more than 20 s, is never shorter than 20 s.
//
//   Update(bytes, remaining): called for every new block with the bytes still missing;
//                             remaining <= 0 does nothing.
//     rate      = ((last - window_start) * rate + bytes) / (now - window_start)
//     time_left = remaining / rate
//     window_start = max(window_start, now - time_left); with a full window at most now - 20 s
//   TimeLeft(remaining): the last estimate; when nothing arrived for more than 15 s it is
//                        recomputed with 0 bytes first, so the rate decays while nothing arrives.
//   Elapsed(): seconds from the start of measurement (first block - 2 s) to the latest block.
//
// While the rate is 0 (no byte seen yet) the time left is reported as 0 (unknown), never infinity.
// Times come from a clock seam. One recursive lock.

#include <cstdint>

#include "kernel/platform/clock_source.h"
#include "kernel/platform/lock.h"

namespace vlk {

class TimeLeftEstimator {
public:
    explicit TimeLeftEstimator(ClockSource clock = DefaultClock());
    TimeLeftEstimator(const TimeLeftEstimator&) = delete;
    TimeLeftEstimator& operator=(const TimeLeftEstimator&) = delete;

    void Update(uint64_t bytes, int64_t remaining);
    double TimeLeft(int64_t remaining);
    double Elapsed() const;
    // Bytes per second of the latest computation.
    double Rate() const;
    void Reset();

private:
    void Recompute(double now, uint64_t bytes, int64_t remaining);

    mutable RecursiveLock lock_;
    ClockSource clock_;
    bool started_ = false;
    double first_time_ = 0;
    double last_update_ = 0;
    double window_start_ = 0;
    double last_ = 0;
    double rate_ = 0;
    double time_left_ = 0;
    bool window_full_ = false;
};

}  // namespace vlk
