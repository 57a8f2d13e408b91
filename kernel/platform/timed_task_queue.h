#pragma once
// TimedTaskQueue: delayed and periodic work of one owner (a download task, a peer connection).
//
// A task is (callback, context, owner, due time). The queue owns no thread: the owner's thread
// polls it and runs at most one due task per poll, so a backlog of five due tasks needs five
// polls. Periodic work re-adds itself from inside its callback.
//
// Locking: a task is taken off the queue under the lock and its callback runs after the lock is
// released. So a callback may add tasks (itself included), remove tasks, and take other locks,
// even one that another thread holds while it waits to add a task here; the queue's lock is
// never held while foreign code runs, and it is a plain (not recursive) lock.
//
// Ordering: tasks run by due time; a task is placed before the first task that is due strictly
// later, so tasks with equal due times run in the order they were added.
//
// Time: seconds from a clock passed at construction (the monotonic clock by default, so a
// change of the wall clock moves nothing). Delays are milliseconds, truncated toward zero;
// a delay of 0 or below makes the task due at once.
//
// Owners: every task belongs to an owner, a pointer that only serves as a key (its context when
// none is given). RemoveTasksFor(owner) drops all of them at once, so an object whose parts
// queued tasks with their own contexts can still drop everything it queued when it goes away.
//
// Destroying the queue drops every queued task without running it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/platform/clock_source.h"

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

    // Queues callback(context) to run delay_ms milliseconds from now, on behalf of owner (null:
    // the context is the owner). A null callback is ignored. Non-finite or out-of-range delays
    // are clamped (NaN counts as 0).
    void AddTask(TimedTaskCallback callback, void* context, double delay_ms,
                 const void* owner = nullptr);
    // Due time of the head task, 0 when the queue is empty.
    double NextDueTime() const;
    // Seconds until the head task is due: 0 when it is due already, +infinity when the queue is
    // empty. The owner's thread may sleep this long (rounded up) before its next poll.
    double SecondsUntilNextDue() const;
    // Removes the head task and runs it; nothing on an empty queue.
    void RunNextTask();
    // The owner's poll: when a task is queued and the head is due, runs it. True when one ran.
    bool Poll();
    // The same at a time the owner read from this queue's clock (one reading for a whole pass).
    bool Poll(double now);
    // Drops, without running, every queued task of owner, and returns how many. When a task of
    // that owner is running on another thread, waits for it to end first (and drops what it
    // re-added), so afterwards nothing of owner runs and the owner may go away. Called from
    // inside a task of that owner, it does not wait for that task. The caller must not hold a
    // lock that such a running task needs.
    size_t RemoveTasksFor(const void* owner);

    size_t Count() const;
    double Now() const;

private:
    struct Task {
        TimedTaskCallback callback;
        void* context;
        const void* owner;
    };
    // A task whose callback is running, and the thread that runs it.
    struct Running {
        const void* owner;
        std::thread::id thread;
    };

    // Publishes the head's due time for the lock-free check of Poll.
    void UpdateHeadLocked();
    // Takes the head task off the queue and runs it outside the lock; hold is the held lock.
    void RunHead(std::unique_lock<std::mutex>& hold);

    Clock clock_;
    mutable std::mutex lock_;
    std::condition_variable task_ended_;
    // Due time -> task; insertion into a multimap goes after equal keys, which is exactly the
    // "before the first strictly later task" rule.
    std::multimap<double, Task> tasks_;
    // Due time of the head task (+infinity when empty), written under lock_.
    std::atomic<double> head_due_{std::numeric_limits<double>::infinity()};
    std::vector<Running> running_;  // usually empty or one entry: only the owner's thread polls
};

}  // namespace vlk
