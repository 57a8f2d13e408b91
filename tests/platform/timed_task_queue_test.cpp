#include "kernel/platform/timed_task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/platform/manual_reset_event.h"

namespace vlk {
namespace {

// A clock the test moves by hand, in seconds.
struct FakeClock {
    double now = 1000.0;
    TimedTaskQueue::Clock AsClock() {
        return [this] { return now; };
    }
};

// Records which task ran, as one letter per run.
struct Recorder {
    std::string ran;
};
struct Tag {
    Recorder* recorder;
    char letter;
};
void RecordTag(void* context) {
    Tag* tag = static_cast<Tag*>(context);
    tag->recorder->ran += tag->letter;
}
void DoNothing(void*) {}

TEST(TimedTaskQueue, DueTimesFollowTheTruncatedDelay) {
    FakeClock clock;
    struct Row {
        double delay_ms;
        double due_offset;
    };
    const Row rows[] = {
        {1500.9, 1.5},
        {0.0, 0.0},
        {-250.0, -0.25},
        {10000.0, 10.0},
        {999.99, 0.999},
        {-0.9, 0.0},
        {std::numeric_limits<double>::quiet_NaN(), 0.0},
    };
    for (const Row& row : rows) {
        TimedTaskQueue queue(clock.AsClock());
        EXPECT_EQ(queue.NextDueTime(), 0.0);  // empty
        queue.AddTask(RecordTag, nullptr, row.delay_ms);
        EXPECT_NEAR(queue.NextDueTime(), clock.now + row.due_offset, 1e-9) << row.delay_ms;
    }
    TimedTaskQueue queue(clock.AsClock());
    queue.AddTask(RecordTag, nullptr, std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isfinite(queue.NextDueTime()));
    queue.AddTask(nullptr, nullptr, 0);  // ignored
    EXPECT_EQ(queue.Count(), 1u);
}

TEST(TimedTaskQueue, RunsByDueTimeThenByInsertion) {
    FakeClock clock;
    TimedTaskQueue queue(clock.AsClock());
    Recorder recorder;
    Tag a{&recorder, 'a'}, b{&recorder, 'b'}, c{&recorder, 'c'}, d{&recorder, 'd'},
        e{&recorder, 'e'};
    queue.AddTask(RecordTag, &a, 200);
    queue.AddTask(RecordTag, &b, 100);
    queue.AddTask(RecordTag, &c, 200);  // same due time as a: after a
    queue.AddTask(RecordTag, &d, -5);   // in the past: first
    queue.AddTask(RecordTag, &e, 100);  // same as b: after b
    EXPECT_EQ(queue.Count(), 5u);

    // Nothing due yet except d; a poll runs at most one task.
    EXPECT_TRUE(queue.Poll());
    EXPECT_FALSE(queue.Poll());
    EXPECT_EQ(recorder.ran, "d");

    // With everything due, each poll runs exactly one task.
    clock.now += 1.0;
    for (int poll = 1; poll <= 4; ++poll) {
        EXPECT_TRUE(queue.Poll());
        EXPECT_EQ(queue.Count(), 4u - poll);
    }
    EXPECT_FALSE(queue.Poll());
    EXPECT_EQ(recorder.ran, "dbeac");
    queue.RunNextTask();  // empty: nothing happens
}

TEST(TimedTaskQueue, DueExactlyNowRuns) {
    FakeClock clock;
    TimedTaskQueue queue(clock.AsClock());
    Recorder recorder;
    Tag a{&recorder, 'a'};
    queue.AddTask(RecordTag, &a, 300);
    clock.now += 0.299;
    EXPECT_FALSE(queue.Poll());
    clock.now = queue.NextDueTime();
    EXPECT_TRUE(queue.Poll());
    EXPECT_EQ(recorder.ran, "a");

    // A pass that read the clock once polls at that reading, not at the clock's present value.
    Tag b{&recorder, 'b'};
    queue.AddTask(RecordTag, &b, 300);
    const double due = queue.NextDueTime();
    clock.now = due + 5;
    EXPECT_FALSE(queue.Poll(due - 0.001));
    EXPECT_TRUE(queue.Poll(due));
    EXPECT_EQ(recorder.ran, "ab");
}

// A periodic job: re-adds itself at the start of each run, as periodic work does.
struct Periodic {
    TimedTaskQueue* queue;
    FakeClock* clock;
    std::vector<double> runs;
    static void Run(void* context) {
        Periodic* self = static_cast<Periodic*>(context);
        self->queue->AddTask(&Periodic::Run, self, 10000);
        self->runs.push_back(self->clock->now);
    }
};

TEST(TimedTaskQueue, SelfReaddingCallbackRepeats) {
    FakeClock clock;
    TimedTaskQueue queue(clock.AsClock());
    Periodic job{&queue, &clock, {}};
    queue.AddTask(&Periodic::Run, &job, 10000);
    const double start = clock.now;
    // Poll every 10 ms for 35 s of fake time.
    for (int step = 0; step < 3500; ++step) {
        clock.now = start + step * 0.010;
        queue.Poll();
    }
    ASSERT_EQ(job.runs.size(), 3u);
    for (size_t i = 0; i < job.runs.size(); ++i) {
        const double ideal = start + 10.0 * static_cast<double>(i + 1);
        EXPECT_GE(job.runs[i], ideal - 1e-9);
        // Each run is at most one poll late relative to the previous run's re-add time.
        EXPECT_LE(job.runs[i] - (i == 0 ? start : job.runs[i - 1]), 10.0 + 0.010 + 1e-9);
    }
    EXPECT_EQ(queue.Count(), 1u);
}

TEST(TimedTaskQueue, RemovingAnOwnersTasks) {
    FakeClock clock;
    Recorder recorder;
    Tag a{&recorder, 'a'}, b{&recorder, 'b'}, c{&recorder, 'c'}, d{&recorder, 'd'};
    int connection = 0;  // an owner whose parts queue tasks with contexts of their own
    {
        TimedTaskQueue queue(clock.AsClock());
        queue.AddTask(RecordTag, &a, 0);
        queue.AddTask(RecordTag, &b, 0);
        queue.AddTask(RecordTag, &a, 0);
        queue.AddTask(RecordTag, &c, 0, &connection);
        queue.AddTask(RecordTag, &d, 0, &connection);
        EXPECT_EQ(queue.RemoveTasksFor(&a), 2u);           // no owner given: the context owns
        EXPECT_EQ(queue.RemoveTasksFor(&c), 0u);           // c's task belongs to the connection
        EXPECT_EQ(queue.RemoveTasksFor(&connection), 2u);  // both parts' tasks at once
        EXPECT_TRUE(queue.Poll());
        EXPECT_EQ(recorder.ran, "b");
        EXPECT_EQ(queue.Count(), 0u);
        queue.AddTask(RecordTag, &a, 0);
    }  // destroyed with a queued task: it never runs
    EXPECT_EQ(recorder.ran, "b");
}

TEST(TimedTaskQueue, SecondsUntilNextDue) {
    FakeClock clock;
    TimedTaskQueue queue(clock.AsClock());
    EXPECT_EQ(queue.SecondsUntilNextDue(), std::numeric_limits<double>::infinity());
    queue.AddTask(RecordTag, nullptr, 1500);
    queue.AddTask(RecordTag, nullptr, 250);
    EXPECT_NEAR(queue.SecondsUntilNextDue(), 0.25, 1e-9);  // the earliest task counts
    clock.now += 0.2;
    EXPECT_NEAR(queue.SecondsUntilNextDue(), 0.05, 1e-9);
    clock.now += 1.0;
    EXPECT_EQ(queue.SecondsUntilNextDue(), 0.0);  // overdue is "now", never negative
}

// A callback runs without the queue's lock: it may queue tasks and drop its own owner's tasks.
struct Chain {
    TimedTaskQueue* queue;
    Recorder* recorder;
    Tag next;
    static void Run(void* context) {
        Chain* self = static_cast<Chain*>(context);
        self->recorder->ran += 'x';
        self->queue->AddTask(RecordTag, &self->next, 0);
        self->queue->AddTask(&Chain::Run, self, 0);        // re-queued, then dropped below
        EXPECT_EQ(self->queue->RemoveTasksFor(self), 1u);  // does not wait for this very run
    }
};

TEST(TimedTaskQueue, CallbackAddsAndRemovesTasks) {
    FakeClock clock;
    TimedTaskQueue queue(clock.AsClock());
    Recorder recorder;
    Chain chain{&queue, &recorder, {&recorder, 'n'}};
    queue.AddTask(&Chain::Run, &chain, 0);
    EXPECT_TRUE(queue.Poll());
    EXPECT_EQ(queue.Count(), 1u);
    EXPECT_TRUE(queue.Poll());
    EXPECT_FALSE(queue.Poll());
    EXPECT_EQ(recorder.ran, "xn");
}

// Longest wait for a step of a threaded test; reached only when the code under test hangs.
constexpr int64_t kHangGuardMs = 60000;

// A callback takes a lock that another thread holds while that thread adds a task to the same
// queue. Were the callback run under the queue's lock, each thread would wait for the other.
TEST(TimedTaskQueue, CallbackMayTakeALockHeldByAThreadThatAddsATask) {
    struct Shared {
        TimedTaskQueue queue;
        std::mutex other_lock;
        ManualResetEvent adder_holds_lock, callback_started, poll_done, adder_done;
        bool callback_got_lock = false;
        Recorder recorder;
        Tag added{&recorder, 'a'};
    };
    auto shared = std::make_shared<Shared>();
    TimedTaskCallback callback = [](void* context) {
        Shared* s = static_cast<Shared*>(context);
        s->callback_started.Set();
        std::lock_guard hold(s->other_lock);  // free only after the adder's AddTask returns
        s->callback_got_lock = true;
    };
    shared->queue.AddTask(callback, shared.get(), 0);

    std::thread adder([shared] {
        std::lock_guard hold(shared->other_lock);
        shared->adder_holds_lock.Set();
        if (shared->callback_started.Wait(kHangGuardMs)) {
            shared->queue.AddTask(RecordTag, &shared->added, 0);
        }
        shared->adder_done.Set();
    });
    std::thread poller([shared] {
        if (shared->adder_holds_lock.Wait(kHangGuardMs)) shared->queue.Poll();
        shared->poll_done.Set();
    });
    const bool finished = shared->poll_done.Wait(kHangGuardMs) && shared->adder_done.Wait(0);
    if (!finished) {
        // Deadlocked: the threads can never be joined; they keep the shared state alive.
        adder.detach();
        poller.detach();
        FAIL() << "the callback and the adding thread wait for each other";
    }
    adder.join();
    poller.join();
    EXPECT_TRUE(shared->callback_got_lock);
    EXPECT_EQ(shared->queue.Count(), 1u);
    EXPECT_TRUE(shared->queue.Poll());
    EXPECT_EQ(shared->recorder.ran, "a");
}

// Removing an owner's tasks while one of them runs on the owner's thread waits for that run to
// end and drops what it re-added, so the owner may be destroyed right afterwards.
TEST(TimedTaskQueue, RemovingWaitsForTheOwnersRunningTask) {
    struct Shared {
        TimedTaskQueue queue;
        ManualResetEvent started, release, poll_done;
        std::atomic<bool> ended{false};
        bool ended_when_removed = false;
    };
    auto shared = std::make_shared<Shared>();
    TimedTaskCallback callback = [](void* context) {
        Shared* s = static_cast<Shared*>(context);
        s->started.Set();
        s->release.Wait(kHangGuardMs);
        s->queue.AddTask(DoNothing, nullptr, 0, s);  // periodic work re-adds itself
        s->ended = true;
    };
    shared->queue.AddTask(callback, shared.get(), 0);
    std::thread poller([shared] {
        shared->queue.Poll();
        shared->poll_done.Set();
    });
    ASSERT_TRUE(shared->started.Wait(kHangGuardMs));
    std::thread remover([shared] {
        shared->queue.RemoveTasksFor(shared.get());
        shared->ended_when_removed = shared->ended;
    });
    shared->release.Set();
    remover.join();
    poller.join();
    EXPECT_TRUE(shared->ended_when_removed);
    EXPECT_EQ(shared->queue.Count(), 0u);
}

TEST(TimedTaskQueue, DefaultClockIsMonotonicSeconds) {
    TimedTaskQueue queue;
    const double before = queue.Now();
    queue.AddTask(RecordTag, nullptr, 60000);
    EXPECT_GE(queue.NextDueTime(), before + 60.0);
    EXPECT_LE(queue.NextDueTime(), queue.Now() + 60.0);
    EXPECT_FALSE(queue.Poll());
}

}  // namespace
}  // namespace vlk
