/*
 * Holds callbacks sorted by due time in seconds and runs at most one per poll, on the polling
 * thread. A mutex guards the tasks and the list of running callbacks, while an atomic copy of the
 * earliest due time lets idle polls skip it. The mutex is released during a callback, and the
 * running list lets removal wait for callbacks still in progress on other threads.
 */
#include "kernel/platform/timed_task_queue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vlk {

namespace {

// Whole milliseconds toward zero, kept where the seconds stay exact in a double (about 285
// million years either way).
int64_t TruncateDelay(double delay_ms) {
    constexpr double kLimit = 9.0e15;
    // These tests must precede the cast, because converting NaN or an out-of-range double to an
    // integer is undefined.
    if (std::isnan(delay_ms)) return 0;
    if (delay_ms > kLimit) return static_cast<int64_t>(kLimit);
    if (delay_ms < -kLimit) return -static_cast<int64_t>(kLimit);
    return static_cast<int64_t>(delay_ms);
}

}  // namespace

TimedTaskQueue::TimedTaskQueue(Clock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = DefaultClock();
}

double TimedTaskQueue::Now() const {
    return clock_();
}

void TimedTaskQueue::AddTask(TimedTaskCallback callback, void* context, double delay_ms,
                             const void* owner) {
    if (callback == nullptr) return;
    const int64_t d = TruncateDelay(delay_ms);
    // At time 100, a delay of 2500 ms gives 100 + 2 + 0.5 = 102.5. A negative delay gives a time
    // already past, since / and % both keep the sign.
    const double due =
        Now() + static_cast<double>(d / 1000) + static_cast<double>(d % 1000) * 0.001;
    std::lock_guard hold(lock_);
    // Without an explicit owner the context serves as the key that RemoveTasksFor matches.
    tasks_.emplace(due, Task{callback, context, owner != nullptr ? owner : context});
    UpdateHeadLocked();
}

// Call with lock_ held after any change to tasks_; a stale value would make Poll skip a due task.
// Infinity for an empty queue makes Poll leave early.
void TimedTaskQueue::UpdateHeadLocked() {
    head_due_.store(
        tasks_.empty() ? std::numeric_limits<double>::infinity() : tasks_.begin()->first,
        std::memory_order_release);
}

double TimedTaskQueue::NextDueTime() const {
    std::lock_guard hold(lock_);
    // Returns 0 for an empty queue, whereas SecondsUntilNextDue returns infinity.
    return tasks_.empty() ? 0.0 : tasks_.begin()->first;
}

double TimedTaskQueue::SecondsUntilNextDue() const {
    double due = 0;
    {
        std::lock_guard hold(lock_);
        if (tasks_.empty()) return std::numeric_limits<double>::infinity();
        due = tasks_.begin()->first;
    }
    // The clock is read after the lock is released, and an overdue task gives 0 rather than a
    // negative wait.
    return std::max(0.0, due - Now());
}

// Needs the lock held and a non-empty queue. It unlocks for the callback, and EndRun locks again
// on the way out, so the caller gets the lock back held.
void TimedTaskQueue::RunHead(std::unique_lock<std::mutex>& hold) {
    // A copy, because the entry is erased before the callback runs.
    const Task task = tasks_.begin()->second;
    tasks_.erase(tasks_.begin());
    UpdateHeadLocked();
    const Running me{task.owner, std::this_thread::get_id()};
    // Recorded before the unlock, so a remover finds the task either queued or running, never in
    // between.
    running_.push_back(me);
    hold.unlock();

    // Marks the run as ended even if the callback throws, so no remover waits for ever.
    struct EndRun {
        TimedTaskQueue* queue;
        std::unique_lock<std::mutex>& hold;
        const Running& me;
        ~EndRun() {
            hold.lock();
            auto& running = queue->running_;
            // Removes one matching entry only, so if a callback runs another task of the same
            // owner, the outer run stays recorded.
            running.erase(std::find_if(running.begin(), running.end(), [this](const Running& r) {
                return r.owner == me.owner && r.thread == me.thread;
            }));
            queue->task_ended_.notify_all();
        }
    } end_run{this, hold, me};
    task.callback(task.context);
}

// Runs the earliest task whether or not it is due.
void TimedTaskQueue::RunNextTask() {
    std::unique_lock hold(lock_);
    if (tasks_.empty()) return;
    RunHead(hold);
}

bool TimedTaskQueue::Poll() {
    return Poll(Now());
}

bool TimedTaskQueue::Poll(double now) {
    // Most polls find nothing due: they leave without the lock.
    if (now < head_due_.load(std::memory_order_acquire)) return false;
    std::unique_lock hold(lock_);
    // Checked again under the lock, as another thread may have taken the head since the atomic
    // read.
    if (tasks_.empty() || now - tasks_.begin()->first < 0) return false;
    RunHead(hold);
    return true;
}

size_t TimedTaskQueue::RemoveTasksFor(const void* owner) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock hold(lock_);
    task_ended_.wait(hold, [&] {
        // Runs on the calling thread are not waited for; otherwise a callback removing its own
        // owner's tasks would wait for itself for ever.
        return std::none_of(running_.begin(), running_.end(),
                            [&](const Running& r) { return r.owner == owner && r.thread != self; });
    });
    // The lock is held from the end of the wait through the erase, so no task of this owner can
    // start in between.
    const size_t removed =
        std::erase_if(tasks_, [owner](const auto& item) { return item.second.owner == owner; });
    UpdateHeadLocked();
    return removed;
}

size_t TimedTaskQueue::Count() const {
    std::lock_guard hold(lock_);
    return tasks_.size();
}

}  // namespace vlk
