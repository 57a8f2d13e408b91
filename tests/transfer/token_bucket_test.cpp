/*
 * Plays scripted steps against a TokenBucket on a manual clock and checks after each one whether a
 * request may pass and how many tokens are left. Each step builds on the state left by the one
 * before, so the order within a row matters. A second, smaller table checks the burst size for
 * several rates.
 */
#include "kernel/transfer/token_bucket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vlk {
namespace {

// NaN marks a step without a rate change, because 0 and negative numbers are real inputs that mean
// unlimited. It never equals itself, hence the isnan test in the loop.
constexpr double kKeep = std::numeric_limits<double>::quiet_NaN();

// One step of a bucket's life: the clock moves, the rate may change, bytes pass; then the bucket
// is asked whether `ask` bytes may pass and how many tokens it holds.
struct Step {
    double advance = 0;
    double rate = kKeep;
    double take = 0;
    double ask = TokenBucket::kMinBurst;
    bool allowed = true;
    double tokens = 0;
};

TEST(TokenBucketTest, RefillsAtTheRateUpToTheBurstFromTheClock) {
    struct Row {
        const char* name;
        double rate;
        std::vector<Step> steps;
    };
    // The debt row in numbers: 16384 - 131072 leaves -114688, seven seconds at 16384 bring it to
    // exactly 0, and one more second allows a block again.
    const Row rows[] = {
        {"starts full, refills at the rate, caps at one second",
         32768,
         {{.ask = 32768, .tokens = 32768},
          {.take = 32768, .allowed = false, .tokens = 0},
          {.advance = 0.25, .allowed = false, .tokens = 8192},
          {.advance = 0.25, .tokens = 16384},
          {.advance = 10, .ask = 32768, .tokens = 32768}}},
        {"a low limit still holds one block",
         1000,
         {{.tokens = 16384},
          {.take = 16384, .allowed = false, .tokens = 0},
          {.advance = 8, .allowed = false, .tokens = 8000},
          {.advance = 100, .tokens = 16384}}},
        {"a block always passes after enough time, however low the limit",
         100,
         {{.take = 16384, .allowed = false, .tokens = 0},
          {.advance = 163, .allowed = false, .tokens = 16300},
          {.advance = 1, .tokens = 16384}}},
        {"a block larger than the burst passes from a full bucket and leaves a debt",
         16384,
         {{.ask = 131072, .tokens = 16384},
          {.take = 131072, .allowed = false, .tokens = -114688},
          {.advance = 7, .allowed = false, .tokens = 0},
          {.advance = 1, .tokens = 16384}}},
        {"a rate change keeps what was earned, capped at the new burst",
         32768,
         {{.take = 32768, .allowed = false, .tokens = 0},
          {.advance = 0.5, .rate = 65536, .tokens = 16384},
          {.advance = 0.5, .tokens = 49152},
          {.rate = 16384, .tokens = 16384},
          {.take = 16384, .allowed = false, .tokens = 0}}},
        {"unlimited never holds and counts nothing",
         0,
         {{.take = 1e12, .ask = 1e12, .tokens = 0},
          {.rate = -5, .take = 1e12, .ask = 1e12, .tokens = 0}}},
        {"a bucket limited after being unlimited starts full",
         0,
         {{.take = 1e9, .ask = 1e9, .tokens = 0},
          {.advance = 3, .rate = 20000, .ask = 20000, .tokens = 20000},
          {.rate = 0, .take = 1e9, .ask = 1e9, .tokens = 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ManualClock clock;
        TokenBucket bucket(clock.Source());
        bucket.SetRate(row.rate);
        for (size_t i = 0; i < row.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = row.steps[i];
            clock.Advance(step.advance);
            // The clock has already moved, so the elapsed time is earned at the old rate: half a
            // second at 32768 gives 16384 tokens although the new rate is 65536.
            if (!std::isnan(step.rate)) bucket.SetRate(step.rate);
            // Bytes are taken without asking first, which is how a step can push the bucket below
            // zero.
            bucket.Take(step.take);
            EXPECT_EQ(step.allowed, bucket.CanTake(step.ask));
            EXPECT_DOUBLE_EQ(step.tokens, bucket.Tokens());
        }
    }
}

TEST(TokenBucketTest, ABurstIsAboutOneSecondButAtLeastOneBlock) {
    struct Row {
        double rate;
        double burst;
    };
    // The burst equals the rate but never falls below 16384, so a rate of 1000 still gets room for
    // a whole block.
    const Row rows[] = {{1048576, 1048576}, {20000, 20000}, {16384, 16384}, {1000, 16384}};
    for (const Row& row : rows) {
        TokenBucket bucket;
        bucket.SetRate(row.rate);
        EXPECT_EQ(row.burst, bucket.Burst()) << row.rate;
        EXPECT_FALSE(bucket.Unlimited());
    }
}

}  // namespace
}  // namespace vlk
