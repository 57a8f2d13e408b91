#include "kernel/net/receive_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vlk {
namespace {

TEST(ReceiveBudget, TakeUpToGrantsTheRoomLeftAndTakeGoesBeyond) {
    struct Row {
        int64_t taken_before;  // by Take, which ignores the limit
        int64_t asked;
        int64_t granted;
        int64_t room_after;
    };
    const Row rows[] = {
        {0, 400, 400, 600}, {600, 400, 400, 0}, {700, 400, 300, 0},
        {1000, 400, 0, 0},  {1500, 1, 0, 0},    {0, 0, 0, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.taken_before);
        ReceiveBudget budget(1000);
        budget.Take(row.taken_before);
        EXPECT_EQ(budget.TakeUpTo(row.asked), row.granted);
        EXPECT_EQ(budget.room(), row.room_after);
        budget.Give(row.taken_before + row.granted);
        EXPECT_EQ(budget.used(), 0);
    }
}

// Sockets on many threads share one budget: what TakeUpTo grants never adds up to more than
// the limit, and everything given back leaves it empty.
TEST(ReceiveBudget, ThreadsNeverTakeMoreThanTheLimitTogether) {
    ReceiveBudget budget(10000);
    std::atomic<bool> over{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                const int64_t taken = budget.TakeUpTo(1500);
                if (budget.used() > budget.limit()) over.store(true);
                budget.Give(taken);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(over.load());
    EXPECT_EQ(budget.used(), 0);
}

}  // namespace
}  // namespace vlk
