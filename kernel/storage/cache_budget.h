#pragma once
// CacheBudget: shares one byte budget between a download's write cache and read cache, following
// the machine's free memory. The download runs ResizeCaches from a periodic task every 10 s; it
// acts on its first run and then only when at least 120 s have passed since it last acted. The
// download calls Reset when it is released, so a task started again acts on its first run.
//
// Budget rule:
//   available >= 20 MiB                      -> 12 MiB
//   available <  20 MiB, capacities < 5 MiB  ->  6 MiB
//   available <  20 MiB, otherwise           ->  max(6 MiB, write + read capacity - 5 MiB)
// Split: while the selected files are incomplete the write cache gets budget - budget / 2 and the
// read cache budget / 2; once they are complete (seeding) the write cache gets budget / 6 and the
// read cache the rest.
//
// Seams: the clock, and the probe of available physical memory (by default MemAvailable from
// /proc/meminfo, else sysinfo's free and buffer memory). A CacheBudget is used by the download's
// passes only (the event loop) and has no lock of its own; the caches lock themselves.

#include <cstdint>
#include <functional>
#include <optional>

#include "kernel/platform/clock_source.h"
#include "kernel/storage/file_progress.h"
#include "kernel/storage/read_cache.h"
#include "kernel/storage/write_cache.h"

namespace vlk {

constexpr uint64_t kMinimumCacheBudget = 6 * kMiB;
constexpr uint64_t kNormalCacheBudget = 12 * kMiB;
constexpr uint64_t kLowMemoryThreshold = 20 * kMiB;
constexpr double kCacheResizeIntervalSeconds = 120.0;
constexpr int kCacheResizeTaskDelayMs = 10000;

// Available physical memory in bytes; none when it cannot be learnt.
std::optional<uint64_t> AvailablePhysicalMemory();

struct CacheSplit {
    uint64_t write_capacity = 0;
    uint64_t read_capacity = 0;
};

// The budget for the given free memory and current capacities, and its split.
uint64_t CacheBudgetFor(uint64_t available, uint64_t write_capacity, uint64_t read_capacity);
CacheSplit SplitCacheBudget(uint64_t budget, bool selected_complete);

class CacheBudget {
public:
    using MemoryProbe = std::function<std::optional<uint64_t>()>;

    explicit CacheBudget(ClockSource clock = DefaultClock(),
                         MemoryProbe probe = AvailablePhysicalMemory);

    // Applies the rule when due (see above). Returns true when it acted. When the memory probe
    // fails nothing changes and the next run tries again.
    bool ResizeCaches(WriteCache& write_cache, ReadCache& read_cache,
                      const FileProgress& file_progress);
    // Makes the next run act regardless of time.
    void Reset();

private:
    ClockSource clock_;
    MemoryProbe probe_;
    std::optional<double> last_acted_;
};

}  // namespace vlk
