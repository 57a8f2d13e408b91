#include "kernel/storage/time_left_estimator.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vlk {
namespace {

TEST(TimeLeftEstimator, TenSecondsAtOneHundredKilobytesAndDecayWhenIdle) {
    ManualClock clock;
    TimeLeftEstimator estimator(clock.Source());
    // The first block counts over a 2 s head start: 200000 bytes -> 100000 bytes/s.
    estimator.Update(200000, 1000000);
    EXPECT_DOUBLE_EQ(estimator.Rate(), 100000);
    EXPECT_DOUBLE_EQ(estimator.TimeLeft(1000000), 10);
    EXPECT_DOUBLE_EQ(estimator.Elapsed(), 2);

    clock.Advance(15);
    EXPECT_DOUBLE_EQ(estimator.TimeLeft(1000000), 10) << "15 s of silence is not stale yet";
    clock.Advance(1);
    // 200000 bytes over the 18 s since the window started.
    EXPECT_NEAR(estimator.TimeLeft(1000000), 90, 1e-9);
    EXPECT_NEAR(estimator.Rate(), 200000.0 / 18, 1e-9);
    EXPECT_DOUBLE_EQ(estimator.Elapsed(), 2) << "queries are not blocks";
}

TEST(TimeLeftEstimator, SteadyRateGivesRemainingOverRate) {
    ManualClock clock;
    TimeLeftEstimator estimator(clock.Source());
    int64_t remaining = 20'000'000;
    for (int second = 0; second < 100; ++second) {
        remaining -= 100000;
        estimator.Update(100000, remaining);
        clock.Advance(1);
    }
    EXPECT_NEAR(estimator.Rate(), 100000, 3000);
    EXPECT_NEAR(estimator.TimeLeft(remaining), remaining / 100000.0, 3);
    EXPECT_DOUBLE_EQ(estimator.Elapsed(), 99 + 2);
}

TEST(TimeLeftEstimator, AveragesOverTheTimeLeftButNeverLessThanTwentySeconds) {
    ManualClock clock;
    TimeLeftEstimator estimator(clock.Source());
    // A long way to go: the window reaches back to the start and grows past 20 s.
    for (int second = 0; second < 100; ++second) {
        estimator.Update(100000, 1'000'000'000);
        clock.Advance(1);
    }
    EXPECT_NEAR(estimator.Rate(), 100000, 2000);
    // Close to the end at twice the speed: the window shrinks to 20 s, not to the few seconds
    // left. An average since the start would stay near 117000; a window of the time left alone
    // would jump to about 194000; 20 s of window give about 160000.
    for (int second = 0; second < 20; ++second) {
        estimator.Update(200000, 1'000'000);
        clock.Advance(1);
    }
    EXPECT_GT(estimator.Rate(), 150000);
    EXPECT_LT(estimator.Rate(), 170000);
}

TEST(TimeLeftEstimator, NothingToEstimateGivesZeroNeverInfinity) {
    struct Row {
        const char* why;
        uint64_t bytes;
        int64_t update_remaining;
        int64_t query_remaining;
    };
    const Row rows[] = {
        {"nothing left at the update", 5000, 0, 1000},
        {"negative remaining", 5000, -10, 1000},
        {"nothing left at the query", 5000, 1000, 0},
        {"no byte measured yet", 0, 1000, 1000},
    };
    for (const Row& row : rows) {
        ManualClock clock;
        TimeLeftEstimator estimator(clock.Source());
        estimator.Update(row.bytes, row.update_remaining);
        clock.Advance(30);
        const double left = estimator.TimeLeft(row.query_remaining);
        EXPECT_TRUE(std::isfinite(left)) << row.why;
        EXPECT_EQ(left, 0) << row.why;
    }
    ManualClock clock;
    TimeLeftEstimator estimator(clock.Source());
    EXPECT_EQ(estimator.TimeLeft(1000), 0) << "before any block";
    EXPECT_EQ(estimator.Elapsed(), 0);
}

}  // namespace
}  // namespace vlk
