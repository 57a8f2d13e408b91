#include "kernel/storage/disk_counter.h"

#include <gtest/gtest.h>

#include <string>

namespace vlk {
namespace {

TEST(DiskCounter, FrequencyIsCountOverTheSpanOfIncrements) {
    struct Row {
        const char* script;  // r: request, R: real, digits: seconds to wait
        uint64_t requests;
        uint64_t real;
        double request_frequency;
        double real_frequency;
    };
    const Row rows[] = {
        {"", 0, 0, 0, 0},         {"r", 1, 0, 0, 0},  // one increment: no span yet
        {"r5", 1, 0, 0, 0},                           // waiting alone does not extend the span
        {"r2r2r", 3, 0, 0.75, 0}, {"R4r", 1, 1, 0.25, 0.25},  // both counts share one span
        {"rrrr2R", 4, 1, 2, 0.5}, {"9r1r", 2, 0, 2, 0},  // the span starts at the first increment
    };
    for (const Row& row : rows) {
        ManualClock clock;
        DiskCounter counter(clock.Source());
        for (const char c : std::string(row.script)) {
            if (c == 'r')
                counter.CountRequest();
            else if (c == 'R')
                counter.CountReal();
            else
                clock.Advance(c - '0');
        }
        EXPECT_EQ(counter.Requests(), row.requests) << row.script;
        EXPECT_EQ(counter.Real(), row.real) << row.script;
        EXPECT_DOUBLE_EQ(counter.RequestFrequency(), row.request_frequency) << row.script;
        EXPECT_DOUBLE_EQ(counter.RealFrequency(), row.real_frequency) << row.script;
    }
}

TEST(DiskCounter, ResetStartsANewSpan) {
    ManualClock clock;
    DiskCounter counter(clock.Source());
    counter.CountRequest();
    clock.Advance(100);
    counter.Reset();
    counter.CountRequest();
    clock.Advance(2);
    counter.CountRequest();
    EXPECT_EQ(counter.Requests(), 2u);
    EXPECT_DOUBLE_EQ(counter.RequestFrequency(), 1.0);
}

}  // namespace
}  // namespace vlk
