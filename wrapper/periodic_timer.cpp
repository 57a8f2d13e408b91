/*
 * Runs a tick function from one thread that loops over shared state under mutex_. The thread
 * sleeps without limit while stopped, sleeps until due_ while started, and releases the lock only
 * to wait or to tick. After each wake it tests everything again, so spurious wakes are harmless.
 */
#include "wrapper/periodic_timer.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace pellago {

PeriodicTimer::PeriodicTimer(vlk::ClockSource clock, double period_seconds,
                             std::function<void()> tick)
    : clock_(clock ? std::move(clock) : vlk::DefaultClock()),
      period_(period_seconds),
      tick_(std::move(tick)) {}

PeriodicTimer::~PeriodicTimer() {
    {
        std::lock_guard hold(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    // Joined after the lock is released, since Run needs it to see quit_.
    if (thread_.joinable()) thread_.join();
}

void PeriodicTimer::Start() {
    {
        std::lock_guard hold(mutex_);
        started_ = true;
        due_ = clock_() + period_;
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    changed_.notify_all();
}

void PeriodicTimer::Stop() {
    std::lock_guard hold(mutex_);
    // No notification is needed: a sleeping thread sees the flag when its wait ends.
    started_ = false;
}

bool PeriodicTimer::IsStarted() const {
    std::lock_guard hold(mutex_);
    return started_;
}

void PeriodicTimer::Wake() {
    // Taking the lock first: the thread is then either before its clock reading or waiting.
    { std::lock_guard hold(mutex_); }
    changed_.notify_all();
}

uint64_t PeriodicTimer::TickCount() const {
    std::lock_guard hold(mutex_);
    return ticks_;
}

void PeriodicTimer::Run() {
    std::unique_lock hold(mutex_);
    while (!quit_) {
        if (!started_) {
            changed_.wait(hold);
            continue;
        }
        const double now = clock_();
        if (now < due_) {
            // The cap matters if the clock goes back: with period 5, due 105 and now 90, it waits
            // 5, not 15.
            const double wait = std::min(due_ - now, period_);
            changed_.wait_for(hold, std::chrono::duration<double>(wait));
            continue;
        }
        due_ = now + period_;
        hold.unlock();
        if (tick_) tick_();
        hold.lock();
        ++ticks_;
    }
}

}  // namespace pellago
