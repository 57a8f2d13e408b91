#pragma once
// WorkerPool runs jobs on a fixed number of threads. The process-wide HashingPool() is shared by
// the work that reads and hashes data in bulk (the torrent maker, the checking pass), so however
// many makes and checks run at once, no more threads hash than the pool holds.
//
//   Submit(job) --> queue (first in, first out) --> free pool thread --> job()
//       |                                                                 |
//   JobHandle  <------------ JobResult: ran, exception, error <-----------+
//
// - Threads start lazily: a job that finds no idle thread starts one, up to size(); a pool that
//   is never used has none. They wait for work until the pool is destroyed, which drops the jobs
//   still queued (they report ran = false) and joins the threads once their running jobs end.
// - Nothing a job throws leaves its thread: the pool catches it and hands it to the job's handle
//   as a value (the exception and its text). RunCaught gives the same result for a share of the
//   work the submitter runs on its own thread.
// - A JobHandle is the one owner of its job's outcome. Wait() blocks until the job ended;
//   Cancel() drops a job that has not started. Its destructor does both (a queued job is dropped,
//   a running one is waited for), so a job may use what lives on its submitter's stack. Detach()
//   gives the job up instead, for one that owns all it uses and reports on its own.
// - Jobs must not wait for other jobs of the same pool: with every thread busy, the awaited job
//   would never start. A submitter that waits for results should be able to do the work itself
//   when its jobs have not started (the torrent maker hashes on its own thread beside its jobs),
//   so a pool busy with another make or check slows it down but never stalls it.
//
// Usage, a loop that several threads share through a claim counter:
//   std::vector<JobHandle> jobs;
//   for (unsigned i = 1; i < threads; ++i) jobs.push_back(HashingPool().Submit(loop));
//   JobResult own = RunCaught(loop);           // the submitter takes its share
//   for (JobHandle& job : jobs) job.Cancel();  // not started: nothing left to claim
//   for (JobHandle& job : jobs) Report(job.Wait());

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlk {

// How a job ended.
struct JobResult {
    bool ran = false;              // false: dropped before it started, or never queued
    std::exception_ptr exception;  // what the job threw; null when it returned
    std::string error;             // what() of a std::exception; empty for anything else
    bool failed() const { return exception != nullptr; }
};

// Runs job on the calling thread and catches whatever it throws.
JobResult RunCaught(const std::function<void()>& job) noexcept;

namespace worker_pool_detail {

// One submitted job, shared by the queue, the thread running it and its handle.
struct JobState {
    enum class Stage { kQueued, kRunning, kEnded };
    std::function<void()> job;
    std::mutex mutex;  // guards stage and result
    std::condition_variable ended;
    Stage stage = Stage::kQueued;
    JobResult result;
};

}  // namespace worker_pool_detail

// The outcome of one submitted job; move-only. An empty handle (the pool refused the job) is
// not valid(): it never ran and Wait() returns at once.
class JobHandle {
public:
    JobHandle() = default;
    explicit JobHandle(std::shared_ptr<worker_pool_detail::JobState> state)
        : state_(std::move(state)) {}
    JobHandle(JobHandle&&) noexcept = default;
    JobHandle& operator=(JobHandle&& other) noexcept;
    JobHandle(const JobHandle&) = delete;
    JobHandle& operator=(const JobHandle&) = delete;
    // Drops the job when it has not started, otherwise waits until it ends.
    ~JobHandle();

    bool valid() const { return state_ != nullptr; }
    // True when the job has ended (or was dropped, or is no job at all).
    bool Done() const noexcept;
    // Drops the job unless it has started; true when it will now never run.
    bool Cancel() noexcept;
    // Waits until the job has ended or was dropped. The result lives as long as the handle.
    const JobResult& Wait() noexcept;
    // Lets go of the job without waiting: it still runs (or is dropped with the pool), and
    // nobody hears how it ended. For jobs that report through their own channel.
    void Detach() noexcept { state_.reset(); }

private:
    void Release() noexcept;

    std::shared_ptr<worker_pool_detail::JobState> state_;
};

class WorkerPool {
public:
    // A pool of at most size threads (at least one).
    explicit WorkerPool(unsigned size);
    // Drops the queued jobs, lets the running ones end and joins every thread.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues job for the next free thread. Returns an empty handle when the job cannot be taken:
    // the pool is being destroyed, memory is short, or no thread can be started at all.
    JobHandle Submit(std::function<void()> job) noexcept;

    unsigned size() const { return size_; }
    // Threads started so far (they stay until the pool is destroyed).
    unsigned started_threads() const;

private:
    using JobState = worker_pool_detail::JobState;

    void ThreadMain();

    const unsigned size_;
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable work_ready_;
    std::deque<std::shared_ptr<JobState>> queue_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;  // threads waiting for a job
    bool stopping_ = false;
};

// The process-wide pool for reading and hashing: as many threads as cores, at least 2 (so reading
// one block overlaps hashing another) and at most kHashingPoolMaxThreads. Destroyed, and so
// joined, when the process exits or the library holding it is unloaded.
inline constexpr unsigned kHashingPoolMaxThreads = 4;
WorkerPool& HashingPool();

// The process-wide pool for the disk work of running downloads (verifying the pieces they
// complete, reading pieces to upload): apart from the hashing pool, so a checking pass or a make
// that keeps that one busy never holds a download back. Its threads start on first use.
inline constexpr unsigned kDiskPoolThreads = 2;
WorkerPool& DiskPool();

}  // namespace vlk
