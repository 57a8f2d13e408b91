/*
 * Checks a transfer rate measure against a clock that the tests move by hand, so that each
 * expected rate is an exact quotient of bytes and seconds. Start comes first, as updates before it
 * are not counted; the second argument of Start is a head start in seconds added to the elapsed
 * time.
 */
#include "kernel/transfer/rate_measure.h"

#include <gtest/gtest.h>

namespace vlk {
namespace {

// The measure takes a plain function as its clock; tests move this value by hand.
double g_now = 1000.0;
double FakeNow() {
    return g_now;
}

class RateMeasureTest : public ::testing::Test {
protected:
    void SetUp() override { g_now = 1000.0; }
    RateMeasure measure_{&FakeNow};
};

TEST_F(RateMeasureTest, HeadStartKeepsTheFirstBytesFromLookingInfinite) {
    measure_.Start(20.0, 5.0);
    measure_.Update(10000);
    EXPECT_DOUBLE_EQ(2000.0, measure_.Rate());
    EXPECT_EQ(10000u, measure_.Total());
}

TEST_F(RateMeasureTest, RateDecaysWhileNothingArrives) {
    measure_.Start(20.0, 1.0);
    g_now += 19.0;
    measure_.Update(1000000);  // 1 MB over 20 s
    const double first = measure_.Rate();
    EXPECT_DOUBLE_EQ(50000.0, first);
    double previous = first;
    for (int step = 0; step < 5; ++step) {
        g_now += 10.0;
        const double rate = measure_.Rate();
        EXPECT_LT(rate, previous);
        previous = rate;
    }
    // Fifty more seconds would leave a plain average of 1000000 / 70, about 14286, which is above
    // the limit of 12500. The measure has to forget old bytes faster than that.
    EXPECT_LT(previous, first / 4);
}

TEST_F(RateMeasureTest, ClearStopsAndRestartKeepsTotals) {
    EXPECT_EQ(0.0, measure_.Rate());  // not started
    measure_.Update(500);
    EXPECT_EQ(0u, measure_.Total());

    measure_.Start(20.0, 5.0);
    measure_.Update(500);
    measure_.Restart(0);
    EXPECT_DOUBLE_EQ(g_now - 5.0, measure_.RateSince());
    EXPECT_EQ(500u, measure_.Total());
    measure_.Restart(990.5);
    EXPECT_DOUBLE_EQ(990.5, measure_.RateSince());

    measure_.Clear();
    EXPECT_FALSE(measure_.IsStarted());
    EXPECT_EQ(0u, measure_.Total());
    EXPECT_EQ(0.0, measure_.Rate());
}

TEST_F(RateMeasureTest, ZeroFudgeAndNoElapsedTimeDoNotDivideByZero) {
    measure_.Start(20.0, 0.0);
    measure_.Update(4096);
    // No time has passed, so the rate is 0, but the bytes are kept: two seconds later they give
    // 4096 / 2.
    EXPECT_EQ(0.0, measure_.Rate());
    g_now += 2.0;
    EXPECT_DOUBLE_EQ(2048.0, measure_.Rate());
}

}  // namespace
}  // namespace vlk
