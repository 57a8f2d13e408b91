// The recent rate behind the time left that pellago download shows, on a synthetic clock.

#include "cli/rate_estimator.h"

#include <gtest/gtest.h>

#include <vector>

namespace pellago {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// A stretch of the synthetic run: seconds long at a rate (bytes per second).
struct Stretch {
    double seconds;
    double rate;
};

// Samples every step seconds (as pellago's loop does) through the stretches.
RateEstimator Simulate(const std::vector<Stretch>& stretches, double step = 0.5) {
    RateEstimator estimator;
    double now = 1000.0;
    double bytes = 0;
    estimator.Sample(now, 0);
    for (const Stretch& stretch : stretches) {
        for (double t = 0; t < stretch.seconds - 1e-9; t += step) {
            now += step;
            bytes += stretch.rate * step;
            estimator.Sample(now, static_cast<uint64_t>(bytes));
        }
    }
    return estimator;
}

TEST(RateEstimatorTest, FollowsTheRecentRate) {
    struct Case {
        const char* name;
        std::vector<Stretch> run;
        double low;
        double high;
    } cases[] = {
        {"steady", {{60, 1 * kMiB}}, 0.99 * kMiB, 1.01 * kMiB},
        // A long wait for peers counts for nothing: the first figure is the rate itself, so
        // the time left is not inflated by the wait.
        {"after waiting for peers", {{120, 0}, {2, 1 * kMiB}}, 0.99 * kMiB, 1.01 * kMiB},
        // Within a few time constants the old rate has faded.
        {"speeds up", {{60, 100 * 1024}, {80, 2 * kMiB}}, 1.9 * kMiB, 2.0 * kMiB},
        {"slows down", {{60, 2 * kMiB}, {80, 100 * 1024}}, 100 * 1024, 0.2 * kMiB},
        // A stall pulls the rate down at once, not only after the whole run's mean.
        {"stalls", {{60, 1 * kMiB}, {20, 0}}, 0.3 * kMiB, 0.45 * kMiB},
        {"nothing moved", {{30, 0}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double rate = Simulate(c.run).Rate();
        EXPECT_GE(rate, c.low);
        EXPECT_LE(rate, c.high);
    }
}

TEST(RateEstimatorTest, SecondsLeft) {
    const RateEstimator steady = Simulate({{30, 1 * kMiB}});
    EXPECT_NEAR(steady.SecondsLeft(static_cast<uint64_t>(90 * kMiB)), 90, 1);
    EXPECT_EQ(steady.SecondsLeft(0), 0);
    EXPECT_EQ(Simulate({{30, 0}}).SecondsLeft(1000), -1);  // unknown before anything moved
    EXPECT_EQ(RateEstimator().SecondsLeft(1000), -1);
}

TEST(RateEstimatorTest, IgnoresSamplesThatDoNotMoveTheClockAndRestartsOnAShrinkingCount) {
    RateEstimator estimator;
    estimator.Sample(10, 0);
    estimator.Sample(11, 1000);
    estimator.Sample(11, 5000);  // same instant: not a rate
    EXPECT_DOUBLE_EQ(estimator.Rate(), 1000);
    estimator.Sample(12, 10);  // the count went back: a new baseline, not a negative rate
    estimator.Sample(13, 1010);
    EXPECT_NEAR(estimator.Rate(), 1000, 1e-6);
}

}  // namespace
}  // namespace pellago
