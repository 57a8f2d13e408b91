/*
 * Runs CacheBudget against a real write cache and read cache and looks at the capacities it leaves
 * them. The new sizes depend on three inputs: the free memory a probe reports, the sum of the
 * present capacities and whether the download is complete. A ManualClock is shared by the caches
 * and the budget, so the two-minute spacing is tested without sleeping. The last test asks the
 * real machine for its free memory.
 */
#include "kernel/storage/cache_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace vlk {
namespace {

constexpr uint64_t M = 1024 * 1024;

// A download of one 100-byte file, complete or not.
void BuildProgress(FileProgress& progress, bool complete) {
    // A failed ASSERT_ returns from this helper alone; the calling test goes on.
    ASSERT_TRUE(progress.Init(100));
    ASSERT_TRUE(progress.AddFile(100, 0));
    if (complete) {
        ASSERT_TRUE(progress.AddPieceBytes(PieceIndex(0), 100));
    }
}

TEST(CacheBudget, BudgetFollowsFreeMemoryAndIsSplitByDownloadPhase) {
    struct Row {
        uint64_t available;
        uint64_t write_before;
        uint64_t read_before;
        bool seeding;
        uint64_t write_after;
        uint64_t read_after;
    };
    // The odd byte of an even split goes to writing. In the seeding row 7 MiB / 6 is rounded down
    // to 1223338 bytes and reading gets the other 6116694, so the sum stays exact.
    const Row rows[] = {
        {10 * M, 6 * M, 6 * M, false, 7 * M / 2, 7 * M / 2},  // 12 - 5 = 7 MiB
        {10 * M, 6 * M, 6 * M, true, 7 * M / 6, 7 * M - 7 * M / 6},
        {100 * M, 6 * M, 6 * M, false, 6 * M, 6 * M},     // normal budget 12 MiB
        {100 * M, 1 * M, 1 * M, true, 2 * M, 10 * M},     // seeding: 5/6 to reading
        {20 * M, 1 * M, 1 * M, false, 6 * M, 6 * M},      // 20 MiB is not low
        {20 * M - 1, 2 * M, 2 * M, false, 3 * M, 3 * M},  // under 5 MiB: minimum 6
        {0, 6 * M, 5 * M, false, 3 * M, 3 * M},           // 11 - 5 = 6: minimum 6
        {0, 12 * M, 1 * M + 1, false, 4 * M + 1, 4 * M},  // 8 MiB + 1 byte, odd split
    };
    for (const Row& row : rows) {
        ManualClock clock;
        WriteCache write_cache(clock.Source());
        ReadCache read_cache(clock.Source());
        ASSERT_TRUE(write_cache.Open(1 << 20, 16384));
        ASSERT_TRUE(read_cache.Open(1 << 20, 16384));
        write_cache.SetCapacity(row.write_before);
        read_cache.SetCapacity(row.read_before);
        FileProgress progress;
        BuildProgress(progress, row.seeding);
        // A new budget for each row, because a second call within two minutes would be refused.
        CacheBudget budget(clock.Source(), [&] { return std::optional<uint64_t>(row.available); });
        ASSERT_TRUE(budget.ResizeCaches(write_cache, read_cache, progress));
        EXPECT_EQ(write_cache.Capacity(), row.write_after) << row.available << " " << row.seeding;
        EXPECT_EQ(read_cache.Capacity(), row.read_after) << row.available << " " << row.seeding;
    }
}

TEST(CacheBudget, ActsAtFirstThenAtMostEveryTwoMinutes) {
    ManualClock clock;
    WriteCache write_cache(clock.Source());
    ReadCache read_cache(clock.Source());
    ASSERT_TRUE(write_cache.Open(1 << 20, 16384));
    ASSERT_TRUE(read_cache.Open(1 << 20, 16384));
    FileProgress progress;
    BuildProgress(progress, false);
    std::optional<uint64_t> available = 100 * M;
    CacheBudget budget(clock.Source(), [&] { return available; });

    struct Step {
        double advance;
        bool probe_works;
        bool acts;
    };
    // The calls fall at 0, 10, 119, 120, 240, 250 and 369.9 seconds. The failed probe at 240 does
    // not start a new interval, so 250 acts, and 369.9 is 0.1 short of the next turn.
    const Step steps[] = {
        {0, true, true},     {10, true, false}, {109, true, false},   {1, true, true},
        {120, false, false}, {10, true, true},  {119.9, true, false},
    };
    int step_number = 0;
    for (const Step& step : steps) {
        clock.Advance(step.advance);
        available = step.probe_works ? std::optional<uint64_t>(100 * M) : std::nullopt;
        EXPECT_EQ(budget.ResizeCaches(write_cache, read_cache, progress), step.acts)
            << "step " << step_number++;
    }
    budget.Reset();
    EXPECT_TRUE(budget.ResizeCaches(write_cache, read_cache, progress));
}

TEST(CacheBudget, MachineReportsSomeFreeMemory) {
    const std::optional<uint64_t> available = AvailablePhysicalMemory();
    ASSERT_TRUE(available.has_value());
    EXPECT_GT(*available, 0u);
}

}  // namespace
}  // namespace vlk
