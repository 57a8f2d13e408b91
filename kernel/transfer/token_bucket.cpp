/*
 * Works without a timer: under a limit, each call that reads or spends tokens_ first has Refill
 * credit the time passed since the last one.
 */
#include "kernel/transfer/token_bucket.h"

#include <algorithm>
#include <utility>

namespace vlk {

TokenBucket::TokenBucket(ClockSource clock) : clock_(clock ? std::move(clock) : DefaultClock()) {}

double TokenBucket::Burst() const {
    return std::max(rate_, kMinBurst);
}

void TokenBucket::Refill() {
    const double now = clock_();
    // A clock set back earns nothing; the refill starts over from its new reading.
    const double elapsed = std::max(now - refilled_at_, 0.0);
    refilled_at_ = now;
    if (Unlimited()) return;
    tokens_ = std::min(tokens_ + rate_ * elapsed, Burst());
}

void TokenBucket::SetRate(double rate) {
    const bool was_unlimited = Unlimited();
    // Must run before rate_ changes, so that the time passed earns at the old rate; while
    // unlimited it only moves refilled_at_.
    Refill();
    rate_ = rate;
    if (Unlimited()) {
        tokens_ = 0;
        return;
    }
    tokens_ = was_unlimited ? Burst() : std::min(tokens_, Burst());
}

bool TokenBucket::CanTake(double bytes) {
    if (Unlimited()) return true;
    Refill();
    return tokens_ >= bytes || tokens_ >= Burst();
}

void TokenBucket::Take(double bytes) {
    if (Unlimited()) return;
    Refill();
    // At rate 10000 the burst is 16384: a block of 40000 passes a full bucket, leaves -23616, and
    // the bucket is full again after 4 seconds.
    tokens_ -= bytes;
}

double TokenBucket::Tokens() {
    if (Unlimited()) return 0;
    Refill();
    return tokens_;
}

}  // namespace vlk
