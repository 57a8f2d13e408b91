#include "kernel/platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace vlk {
namespace {

std::vector<int> Draw(size_t n) {
    std::vector<int> values(n);
    for (int& v : values) v = Rand();
    return values;
}

TEST(Random, SeedingRepeatsTheSequence) {
    SeedRand(12345);
    const std::vector<int> first = Draw(64);
    SeedRand(12345);
    EXPECT_EQ(Draw(64), first);
    SeedRand(54321);
    EXPECT_NE(Draw(64), first);
    for (const int v : first) {
        EXPECT_GE(v, 0);
        EXPECT_LE(v, kRandMax);
    }
}

TEST(Random, ReplacedSourceIsClampedAndTheGeneratorComesBack) {
    SeedRand(99);
    const std::vector<int> generated = Draw(3);
    SeedRand(99);
    EXPECT_EQ(Rand(), generated[0]);
    {
        const std::vector<int> script = {0, 7, kRandMax, -5, kRandMax + 1000};
        size_t next = 0;
        ScopedRandomSource scripted([&] { return script[next++ % script.size()]; });
        EXPECT_EQ(Draw(5), (std::vector<int>{0, 7, kRandMax, 0, kRandMax}));
        {
            ScopedRandomSource inner([] { return 42; });
            EXPECT_EQ(Rand(), 42);
        }
        EXPECT_EQ(Rand(), 0);  // the outer script again, from where it was
    }
    // The generator was left alone while replaced: it continues its seeded sequence.
    EXPECT_EQ(Draw(2), (std::vector<int>{generated[1], generated[2]}));

    // SetRandomSource hands back what it replaced; empty restores the generator.
    SetRandomSource([] { return 1; });
    RandomSource previous = SetRandomSource({});
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous(), 1);
    SeedRand(99);
    EXPECT_EQ(Rand(), generated[0]);
}

// Threads drawing at once share one sequence: each value of it is handed out exactly once.
TEST(Random, ConcurrentDrawsShareOneSequence) {
    constexpr size_t kPerThread = 2000;
    SeedRand(7);
    std::vector<int> expected = Draw(2 * kPerThread);
    SeedRand(7);
    std::vector<int> a, b;
    std::thread other([&] { a = Draw(kPerThread); });
    b = Draw(kPerThread);
    other.join();
    std::vector<int> together = a;
    together.insert(together.end(), b.begin(), b.end());
    std::sort(together.begin(), together.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(together, expected);
}

}  // namespace
}  // namespace vlk
