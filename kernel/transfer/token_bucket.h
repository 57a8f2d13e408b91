#pragma once
// TokenBucket: a bandwidth limit as an allowance of bytes that refills at the limit's rate.
//
//   tokens += rate x (now - last refill), at most burst      burst = max(rate, kMinBurst)
//   CanTake(n): unlimited, or tokens >= n, or the bucket is full
//   Take(n):    tokens -= n (may go below zero: a debt the next refills pay first)
//
// The burst is about one second of the rate, but at least one 16 KiB block, so one block can
// always go however low the limit is; a block larger than the burst passes once the bucket is
// full and leaves a debt. A rate of 0 or less is unlimited: nothing is ever held back and takes
// are not counted. Changing the rate keeps what was earned at the old rate (capped at the new
// burst); a bucket that was unlimited starts full.
//
// Time comes from the injected clock, so a test drives the refills by hand. Not thread-safe: the
// owner serialises the calls.

#include "kernel/platform/clock_source.h"

namespace vlk {

class TokenBucket {
public:
    // One block of the wire: the least a bucket holds, and what a limited transfer waits for.
    static constexpr double kMinBurst = 16384;

    // clock empty = the monotonic clock. Starts unlimited.
    explicit TokenBucket(ClockSource clock = {});

    // Bytes per second; 0 or less = unlimited.
    void SetRate(double rate);
    double Rate() const { return rate_; }
    bool Unlimited() const { return rate_ <= 0; }
    // Most tokens the bucket holds.
    double Burst() const;

    // Whether bytes may pass now.
    bool CanTake(double bytes);
    // Counts bytes that passed (nothing when unlimited).
    void Take(double bytes);
    // The allowance now; 0 when unlimited.
    double Tokens();

private:
    void Refill();

    ClockSource clock_;
    double rate_ = 0;
    double tokens_ = 0;
    double refilled_at_ = 0;  // clock time the tokens were last brought up to date
};

}  // namespace vlk
