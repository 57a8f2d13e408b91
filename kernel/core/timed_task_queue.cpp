/*
 * Keeps callbacks sorted by due time and runs them on the thread that polls. AddTask turns a delay
 * into a due time on the queue's clock; Poll compares the head with that clock and hands a due one
 * to RunNextTask. All access to the map goes through one recursive lock, which Poll holds from its
 * check to the end of the callback.
 */
#include "kernel/core/timed_task_queue.h"

#include <cmath>
#include <cstdint>

namespace vlk {

namespace {

// Whole milliseconds toward zero, kept where the seconds stay exact in a double (about 285
// million years either way).
int64_t TruncateDelay(double delay_ms) {
    constexpr double kLimit = 9.0e15;
    // NaN and values beyond int64_t have no defined conversion, so they are handled before the
    // cast.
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

void TimedTaskQueue::AddTask(TimedTaskCallback callback, void* context, double delay_ms) {
    if (callback == nullptr) return;
    const int64_t d = TruncateDelay(delay_ms);
    // 1500.9 ms becomes d = 1500, hence 1 s + 500 * 0.001 s = 1.5 s from now.
    const double due =
        Now() + static_cast<double>(d / 1000) + static_cast<double>(d % 1000) * 0.001;
    ScopedLock hold(lock_);
    tasks_.emplace(due, Task{callback, context});
}

double TimedTaskQueue::NextDueTime() const {
    ScopedLock hold(lock_);
    return tasks_.empty() ? 0.0 : tasks_.begin()->first;
}

void TimedTaskQueue::RunNextTask() {
    ScopedLock hold(lock_);
    if (tasks_.empty()) return;
    // Copied and erased first, because the callback may add or remove tasks itself.
    const Task task = tasks_.begin()->second;
    tasks_.erase(tasks_.begin());
    task.callback(task.context);
}

bool TimedTaskQueue::Poll() {
    ScopedLock hold(lock_);
    if (tasks_.empty()) return false;
    if (Now() - tasks_.begin()->first < 0) return false;
    RunNextTask();
    return true;
}

size_t TimedTaskQueue::RemoveTasksFor(const void* context) {
    ScopedLock hold(lock_);
    return std::erase_if(tasks_,
                         [context](const auto& item) { return item.second.context == context; });
}

size_t TimedTaskQueue::Count() const {
    ScopedLock hold(lock_);
    return tasks_.size();
}

}  // namespace vlk
