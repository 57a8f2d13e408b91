#pragma once
// BusyPool holds every thread of the shared hashing pool with jobs that wait, so a test can show
// that work submitted meanwhile never waits for a pool thread. Release() (or the destructor)
// lets the jobs end; held_too_long() tells that a job waited for its whole hang guard, which
// means the code under test waited for the pool.

#include <atomic>
#include <cstdint>
#include <vector>

#include "kernel/platform/manual_reset_event.h"
#include "kernel/platform/worker_pool.h"

namespace vlk::test {

class BusyPool {
public:
    explicit BusyPool(int64_t hang_guard_ms) {
        WorkerPool& pool = HashingPool();
        const unsigned size = pool.size();
        for (unsigned i = 0; i < size; ++i) {
            jobs_.push_back(pool.Submit([this, size, hang_guard_ms] {
                if (++inside_ == size) all_inside_.Set();
                if (!release_.Wait(hang_guard_ms)) held_too_long_ = true;
            }));
        }
        held_ = all_inside_.Wait(hang_guard_ms);
    }
    ~BusyPool() { Release(); }
    BusyPool(const BusyPool&) = delete;
    BusyPool& operator=(const BusyPool&) = delete;

    // Every pool thread runs one of the holding jobs.
    bool held() const { return held_; }
    void Release() {
        release_.Set();
        jobs_.clear();
    }
    bool held_too_long() const { return held_too_long_.load(); }

private:
    std::atomic<unsigned> inside_{0};
    ManualResetEvent all_inside_;
    ManualResetEvent release_;
    std::atomic<bool> held_too_long_{false};
    bool held_ = false;
    std::vector<JobHandle> jobs_;  // last: its destructor waits for the jobs using the above
};

}  // namespace vlk::test
