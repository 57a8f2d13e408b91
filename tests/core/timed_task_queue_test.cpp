#include "kernel/core/timed_task_queue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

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
    Tag a{&recorder, 'a'}, b{&recorder, 'b'};
    {
        TimedTaskQueue queue(clock.AsClock());
        queue.AddTask(RecordTag, &a, 0);
        queue.AddTask(RecordTag, &b, 0);
        queue.AddTask(RecordTag, &a, 0);
        EXPECT_EQ(queue.RemoveTasksFor(&a), 2u);
        EXPECT_TRUE(queue.Poll());
        EXPECT_EQ(recorder.ran, "b");
        queue.AddTask(RecordTag, &a, 0);
    }  // destroyed with a queued task: it never runs
    EXPECT_EQ(recorder.ran, "b");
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
