/*
 * Serves small random integers from one mutex-guarded generator, or from a function installed in
 * its place, and raw bytes straight from the system. The generator takes its first seed from those
 * raw bytes.
 */
#include "kernel/platform/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <random>
#include <utility>

namespace vlk {

namespace {

struct Generator {
    std::mutex mutex;
    std::mt19937 engine;
    RandomSource replacement;  // empty: draw from engine
    Generator() {
        uint32_t seed = 0;
        RandomBytes(reinterpret_cast<uint8_t*>(&seed), sizeof seed);
        engine.seed(seed);
    }
};

Generator& ProcessGenerator() {
    // Built on the first call; C++ makes this initialisation safe when several threads arrive
    // together.
    static Generator generator;
    return generator;
}

}  // namespace

int Rand() {
    Generator& g = ProcessGenerator();
    std::lock_guard lock(g.mutex);
    // Out-of-range values are pulled to the nearest end: -5 becomes 0 and 40000 becomes 32767.
    if (g.replacement) return std::clamp(g.replacement(), 0, kRandMax);
    // 32768 divides the engine's 2^32 values evenly, so the remainder favours no number.
    return static_cast<int>(g.engine() % (kRandMax + 1));
}

void SeedRand(uint32_t seed) {
    Generator& g = ProcessGenerator();
    std::lock_guard lock(g.mutex);
    // Seeds the engine only; an installed replacement stays in force.
    g.engine.seed(seed);
}

RandomSource SetRandomSource(RandomSource source) {
    Generator& g = ProcessGenerator();
    std::lock_guard lock(g.mutex);
    return std::exchange(g.replacement, std::move(source));
}

void RandomBytes(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = getrandom(out + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // getrandom cannot fail on a kernel that has it; fall back to the seeded engine.
            for (; done < n; ++done) out[done] = static_cast<uint8_t>(std::random_device{}());
            return;
        }
        // getrandom may deliver fewer bytes than asked, so the loop goes on from where it stopped.
        done += static_cast<size_t>(got);
    }
}

}  // namespace vlk
