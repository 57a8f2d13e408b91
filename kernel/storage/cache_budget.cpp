/*
 * Picks a byte budget from free memory and the two caches' current capacities, then splits it by
 * whether the selected files are complete. ResizeCaches ties the steps together: time check,
 * memory probe, budget, split, and finally the new capacities, which feed the next low-memory
 * budget.
 */
#include "kernel/storage/cache_budget.h"

#include <sys/sysinfo.h>

#include <cstdio>
#include <cstring>

namespace vlk {

std::optional<uint64_t> AvailablePhysicalMemory() {
    if (FILE* file = std::fopen("/proc/meminfo", "re")) {
        char line[256];
        std::optional<uint64_t> found;
        while (std::fgets(line, sizeof line, file)) {
            unsigned long long kib = 0;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
                found = static_cast<uint64_t>(kib) * 1024;
                break;
            }
        }
        std::fclose(file);
        // Without a value, because no line matched, sysinfo is asked instead.
        if (found) return found;
    }
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return std::nullopt;
    const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    return (static_cast<uint64_t>(info.freeram) + info.bufferram) * unit;
}

uint64_t CacheBudgetFor(uint64_t available, uint64_t write_capacity, uint64_t read_capacity) {
    if (available >= kLowMemoryThreshold) return kNormalCacheBudget;
    const uint64_t current = write_capacity + read_capacity;
    // Also keeps the unsigned subtraction below from wrapping.
    if (current < 5 * kMiB) return kMinimumCacheBudget;
    // With 12 MiB of capacity and 10 MiB available the budget is 7 MiB; the next pass would give 2
    // MiB and is raised to 6.
    const uint64_t budget = current - 5 * kMiB;
    return budget <= kMinimumCacheBudget ? kMinimumCacheBudget : budget;
}

CacheSplit SplitCacheBudget(uint64_t budget, bool selected_complete) {
    CacheSplit split;
    if (selected_complete) {
        split.write_capacity = budget / 6;
        // The rounding remainder goes to the read cache, so both parts add up to the budget: 12
        // MiB gives 2 and 10.
        split.read_capacity = budget - budget / 6;
    } else {
        split.write_capacity = budget - budget / 2;
        split.read_capacity = budget / 2;
    }
    return split;
}

CacheBudget::CacheBudget(ClockSource clock, MemoryProbe probe)
    : clock_(clock ? std::move(clock) : DefaultClock()),
      probe_(probe ? std::move(probe) : MemoryProbe(AvailablePhysicalMemory)) {}

void CacheBudget::Reset() {
    last_acted_.reset();
}

bool CacheBudget::ResizeCaches(WriteCache& write_cache, ReadCache& read_cache,
                               const FileProgress& file_progress) {
    const double now = clock_();
    if (last_acted_ && now - *last_acted_ < kCacheResizeIntervalSeconds) return false;
    const std::optional<uint64_t> available = probe_();
    // last_acted_ is still unchanged here, so a failed probe does not start a new 120 s interval.
    if (!available) return false;
    last_acted_ = now;
    const uint64_t budget =
        CacheBudgetFor(*available, write_cache.Capacity(), read_cache.Capacity());
    const CacheSplit split = SplitCacheBudget(budget, file_progress.SelectedComplete());
    write_cache.SetCapacity(split.write_capacity);
    read_cache.SetCapacity(split.read_capacity);
    return true;
}

}  // namespace vlk
