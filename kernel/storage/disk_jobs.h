#pragma once
// DiskJobs: the disk work a running download hands to the disk workers (DiskPool()), and what
// comes back from it. Submit runs `work` on a worker; the completion it returns is queued and
// the owner's wake function is called, so the owner's next pass runs it (RunCompleted) on the
// owner's own thread. The hashes and reads stay off that thread, and the completions touch the
// download only where everything else does.
//
//   owner thread: Submit(work) ---> worker: work() returns done ---> queue, wake()
//   owner thread: RunCompleted() runs every queued done, in the order they ended
//
// Finish waits for every job (each must run: a verification handed out by the store is awaited
// by its Close) and drops the completions not run yet, so nothing reaches an owner that stopped.
// A job the pool refuses never runs: the owner reports it as failed and never waits for it.
// The queue is the one thing the workers and the owner share, under its own lock.

#include <functional>
#include <mutex>
#include <vector>

#include "kernel/platform/worker_pool.h"

namespace vlk {

class DiskJobs {
public:
    using Done = std::function<void()>;
    using Work = std::function<Done()>;

    // wake is called on a worker thread once a completion is queued.
    explicit DiskJobs(std::function<void()> wake);
    ~DiskJobs();
    DiskJobs(const DiskJobs&) = delete;
    DiskJobs& operator=(const DiskJobs&) = delete;

    // Hands work to a disk worker. False when the pool took no job (it is going away, memory
    // is short or no thread could be started): the work never runs, and the caller gives it up
    // as failed rather than doing disk work on its own thread.
    bool Submit(Work work);
    // Owner thread: runs the queued completions.
    void RunCompleted();
    // Waits for every job and drops the completions not run yet.
    void Finish();

private:
    std::function<void()> wake_;
    std::vector<JobHandle> jobs_;  // owner thread only
    std::mutex done_mutex_;        // guards done_
    std::vector<Done> done_;
};

}  // namespace vlk
