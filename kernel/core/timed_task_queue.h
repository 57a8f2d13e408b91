#pragma once
// TimedTaskQueue: delayed and periodic work of one owner (a download task, a peer connection).
//
// A task is (callback, context, due time). The queue owns no thread: the owner's thread polls
// it and runs at most one due task per poll, so a backlog of five due tasks needs five polls.
// Periodic work re-adds itself from inside its callback; the lock is recursive and is held
// while a callback runs, so that is allowed (but a callback must not wait for another thread
// that is blocked adding to this queue).
//
// Ordering: tasks run by due time; a task is placed before the first task that is due strictly
// later, so tasks with equal due times run in the order they were added.
//
// Time: seconds from a clock passed at construction (the monotonic clock by default, so a
// change of the wall clock moves nothing). Delays are milliseconds, truncated toward zero;
// a delay of 0 or below makes the task due at once.
//
// Destroying the queue drops every queued task without running it.

#include <cstddef>
#include <map>

#include "kernel/platform/clock_source.h"
#include "kernel/platform/lock.h"

namespace vlk {

using TimedTaskCallback = void (*)(void* context);

class TimedTaskQueue {
public:
    // Returns the current time in seconds (millisecond resolution is enough).
    using Clock = ClockSource;

    // clock empty = the monotonic clock (DefaultClock()).
    explicit TimedTaskQueue(Clock clock = {});
    TimedTaskQueue(const TimedTaskQueue&) = delete;
    TimedTaskQueue& operator=(const TimedTaskQueue&) = delete;

    // Queues callback(context) to run delay_ms milliseconds from now. A null callback is
    // ignored. Non-finite or out-of-range delays are clamped (NaN counts as 0).
    void AddTask(TimedTaskCallback callback, void* context, double delay_ms);
    // Due time of the head task, 0 when the queue is empty.
    double NextDueTime() const;
    // Removes the head task and runs it (with the lock held); nothing on an empty queue.
    void RunNextTask();
    // The owner's poll: when a task is queued and the head is due, runs it. True when one ran.
    bool Poll();
    // Drops, without running, every queued task whose context is context (an owner that goes
    // away before its queue does).
    size_t RemoveTasksFor(const void* context);

    size_t Count() const;
    double Now() const;

private:
    struct Task {
        TimedTaskCallback callback;
        void* context;
    };

    Clock clock_;
    mutable RecursiveLock lock_;
    // Due time -> task; insertion into a multimap goes after equal keys, which is exactly the
    // "before the first strictly later task" rule.
    std::multimap<double, Task> tasks_;
};

}  // namespace vlk
