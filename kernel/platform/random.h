#pragma once
// The process-wide random source. Rand() keeps the 0..32767 range that the scaling formulas of
// the protocol code expect; RandomBytes() draws from the operating system.
//
// Rand() is a seam for tests: SeedRand() restarts the generator so a run repeats exactly, and
// SetRandomSource() (or ScopedRandomSource) puts any function in its place, so a picker's random
// start or a choker's optimistic unchoke can be steered. Every call is thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace vlk {

inline constexpr int kRandMax = 32767;

// A value in 0..kRandMax: uniformly distributed from one generator, seeded from the operating
// system at first use, or whatever the installed source returns (clamped into the range).
int Rand();
// Restarts the generator from seed: after the same seed, Rand() gives the same sequence (while
// no other source is installed and no other thread draws in between).
void SeedRand(uint32_t seed);

// A replacement for the generator. It runs under the source's lock, so it must not call Rand().
using RandomSource = std::function<int()>;
// Makes source the origin of every Rand() and returns the source it replaces; an empty source
// puts the generator back (its state untouched by the time it was replaced).
RandomSource SetRandomSource(RandomSource source);

// Installs a source for the life of a scope (a test) and puts the previous one back after.
class ScopedRandomSource {
public:
    explicit ScopedRandomSource(RandomSource source)
        : previous_(SetRandomSource(std::move(source))) {}
    ~ScopedRandomSource() { SetRandomSource(std::move(previous_)); }
    ScopedRandomSource(const ScopedRandomSource&) = delete;
    ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

private:
    RandomSource previous_;
};

// Fills out with n bytes from getrandom (unique ids, peer ids). Not affected by the seam above:
// identities must stay unpredictable.
void RandomBytes(uint8_t* out, size_t n);

}  // namespace vlk
