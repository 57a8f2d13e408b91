#pragma once
// PeriodicTimer: calls a function once a period on a thread of its own while it is started,
// the way a system timer on a host's message loop would.
//
//   Start() --one period--> tick --one period--> tick ... Stop()
//
// Time comes from a clock passed at construction, so a test moves it by hand and calls Wake to
// have the thread look at it at once; the thread also looks again at least once a period of
// real time. A period is counted from the start of the previous tick, and ticks missed while a
// slow tick ran are not made up.
//
// Start and Stop only change the schedule and never wait: they may be called from inside the
// tick, and by a thread that holds a lock the tick is waiting for. A tick already running when
// Stop is called still ends normally. The thread is made by the first Start and joined by the
// destructor, so no tick runs once the destructor has returned.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "kernel/platform/clock_source.h"

namespace pellago {

class PeriodicTimer {
public:
    // clock: read from the timer's thread, so it must be safe to read from any thread.
    PeriodicTimer(vlk::ClockSource clock, double period_seconds, std::function<void()> tick);
    ~PeriodicTimer();
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    // Starts (or starts again) the schedule: the next tick is one period from now.
    void Start();
    void Stop();
    bool IsStarted() const;
    // Has the thread read the clock again now (after a test moved it).
    void Wake();
    // Ticks that have ended since construction.
    uint64_t TickCount() const;

private:
    void Run();

    const vlk::ClockSource clock_;
    const double period_;
    const std::function<void()> tick_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool quit_ = false;
    double due_ = 0;
    uint64_t ticks_ = 0;
    std::thread thread_;  // last: made after, and joined before, everything it reads
};

}  // namespace pellago
