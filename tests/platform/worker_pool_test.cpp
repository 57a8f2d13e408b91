#include "kernel/platform/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kernel/platform/manual_reset_event.h"

namespace vlk {
namespace {

// Hang guard for every wait below; no test expects to come near it.
constexpr int64_t kHangGuardMs = 60000;

// Counts the jobs inside a gate and holds them there until it is opened.
class Gate {
public:
    // The job body: enters, waits for Open, leaves.
    void Pass() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++inside_;
        }
        changed_.notify_all();
        open_.Wait(kHangGuardMs);
    }
    // Waits until count jobs are inside; false when the hang guard ran out.
    bool WaitInside(int count) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::milliseconds(kHangGuardMs),
                                 [&] { return inside_ >= count; });
    }
    void Open() { open_.Set(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    ManualResetEvent open_;
};

TEST(WorkerPool, ReportsHowEachJobEnded) {
    struct Row {
        const char* name;
        std::function<void()> job;
        bool failed;
        const char* error;
    };
    const Row rows[] = {
        {"returns", [] {}, false, ""},
        {"throws a standard exception", [] { throw std::runtime_error("disk gone"); }, true,
         "disk gone"},
        {"throws something else", [] { throw 42; }, true, ""},
        {"is an empty function", nullptr, true, "bad_function_call"},
    };
    WorkerPool pool(2);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const bool on_pool : {true, false}) {
            JobHandle handle;
            JobResult own;
            const JobResult* result = &own;
            if (on_pool) {
                handle = pool.Submit(row.job);
                ASSERT_TRUE(handle.valid());
                result = &handle.Wait();
                EXPECT_TRUE(handle.Done());
            } else {
                own = RunCaught(row.job);
            }
            EXPECT_TRUE(result->ran);
            EXPECT_EQ(result->failed(), row.failed);
            EXPECT_NE(result->error.find(row.error), std::string::npos) << result->error;
        }
    }
    // The exception itself is kept, for a caller that rethrows it on its own thread.
    JobHandle handle = pool.Submit([] { throw std::out_of_range("kept"); });
    EXPECT_THROW(std::rethrow_exception(handle.Wait().exception), std::out_of_range);
}

TEST(WorkerPool, StartsThreadsOnDemandUpToItsSize) {
    WorkerPool pool(2);
    EXPECT_EQ(pool.started_threads(), 0u);
    Gate gate;
    std::vector<JobHandle> busy;
    for (int i = 0; i < 2; ++i) busy.push_back(pool.Submit([&] { gate.Pass(); }));
    ASSERT_TRUE(gate.WaitInside(2));
    EXPECT_EQ(pool.started_threads(), 2u);

    // Every thread is held: a third job waits in the queue and can still be dropped.
    std::atomic<bool> third_ran{false};
    JobHandle third = pool.Submit([&] { third_ran = true; });
    EXPECT_EQ(pool.started_threads(), 2u);
    EXPECT_FALSE(third.Done());
    EXPECT_TRUE(third.Cancel());
    EXPECT_FALSE(third.Wait().ran);

    gate.Open();
    for (JobHandle& job : busy) EXPECT_TRUE(job.Wait().ran);
    // A job queued after the threads are free again runs on one of them.
    JobHandle fourth = pool.Submit([] {});
    EXPECT_TRUE(fourth.Wait().ran);
    EXPECT_FALSE(third_ran);
    EXPECT_EQ(pool.started_threads(), 2u);
}

TEST(WorkerPool, HandleDropsQueuedJobAndWaitsForRunningOne) {
    WorkerPool pool(1);
    Gate gate;
    std::atomic<bool> running_finished{false};
    std::atomic<bool> queued_ran{false};
    std::thread opener;
    {
        JobHandle running = pool.Submit([&] {
            gate.Pass();
            running_finished = true;
        });
        {
            JobHandle queued = pool.Submit([&] { queued_ran = true; });
            ASSERT_TRUE(gate.WaitInside(1));
        }  // dropped while the pool's only thread is held in the gate
        // The gate is opened from another thread while this one goes into the running job's
        // destructor; a destructor that did not wait would leave before the job finished.
        opener = std::thread([&] { gate.Open(); });
    }
    EXPECT_TRUE(running_finished);
    opener.join();
    // The pool's only thread is free again and the dropped job never runs.
    EXPECT_TRUE(pool.Submit([] {}).Wait().ran);
    EXPECT_FALSE(queued_ran);
}

TEST(WorkerPool, DestroyingThePoolDropsQueuedJobsAndJoinsRunningOnes) {
    auto pool = std::make_unique<WorkerPool>(1);
    Gate gate;
    std::atomic<bool> queued_ran{false};
    JobHandle running = pool->Submit([&] { gate.Pass(); });
    JobHandle queued = pool->Submit([&] { queued_ran = true; });
    ASSERT_TRUE(gate.WaitInside(1));
    std::thread destroyer([&] { pool.reset(); });
    // The destructor drops the queue before it joins the thread held in the gate.
    EXPECT_FALSE(queued.Wait().ran);
    gate.Open();
    destroyer.join();
    EXPECT_TRUE(running.Wait().ran);
    EXPECT_FALSE(queued_ran);
}

TEST(WorkerPool, ManyThreadsSubmitAtOnce) {
    WorkerPool pool(3);
    std::atomic<int> done{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
        submitters.emplace_back([&] {
            std::vector<JobHandle> jobs;
            for (int i = 0; i < 200; ++i) jobs.push_back(pool.Submit([&] { ++done; }));
            for (JobHandle& job : jobs) EXPECT_TRUE(job.Wait().ran);
        });
    }
    for (std::thread& t : submitters) t.join();
    EXPECT_EQ(done, 800);
    EXPECT_LE(pool.started_threads(), 3u);
}

}  // namespace
}  // namespace vlk
