#include "kernel/net/event_loop.h"

#include <cerrno>
#include <cmath>
#include <future>
#include <limits>

#include "kernel/platform/clock.h"
#include "kernel/platform/thread_id.h"

namespace vlk {

namespace {

// The event data of the loop's own eventfd; watches count from 1.
constexpr uint64_t kWakeData = 0;
// Most events taken from one epoll_wait.
constexpr size_t kMaxEventsPerWait = 256;
// Longest single sleep, so a clock reading that is off by a little never oversleeps for long.
constexpr int kMaxWaitMs = 60000;

template <typename Fn>
void RunDroppingExceptions(Fn&& fn) noexcept {
    try {
        fn();
    } catch (...) {
        // Callers catch what they want to report; nothing leaves the loop thread.
    }
}

}  // namespace

EventLoop& EventLoop::Instance() {
    static EventLoop loop;
    return loop;
}

EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_.IsOpen() && wake_.IsValid()) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kWakeData;
        ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.fd(), &event);
    }
}

EventLoop::~EventLoop() {
    stop_.store(true);
    wake_.Signal();
    if (thread_.joinable()) thread_.join();
}

double EventLoop::Now() {
    return MonotonicSeconds();
}

bool EventLoop::EnsureStarted() {
    std::call_once(start_once_, [this] {
        if (!epoll_.IsOpen() || !wake_.IsValid()) {
            start_failed_ = true;
            return;
        }
        std::promise<void> ready;
        std::future<void> started = ready.get_future();
        try {
            thread_ = std::thread([this, &ready] {
                loop_thread_.store(std::this_thread::get_id());
                thread_id_.store(CurrentThreadId());
                ready.set_value();
                ThreadMain();
            });
        } catch (...) {
            start_failed_ = true;
            return;
        }
        started.wait();
    });
    return !start_failed_;
}

bool EventLoop::IsLoopThread() const {
    return loop_thread_.load() == std::this_thread::get_id();
}

uint32_t EventLoop::ThreadId() {
    EnsureStarted();
    return thread_id_.load();
}

void EventLoop::Post(Job job) {
    if (!job) return;
    EnsureStarted();
    {
        std::lock_guard<std::mutex> guard(posted_lock_);
        posted_.push_back(std::move(job));
    }
    wake_.Signal();
}

bool EventLoop::RunSync(const Job& job) {
    if (IsLoopThread()) {
        job();
        return true;
    }
    if (!EnsureStarted() || stop_.load()) {
        job();
        return false;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    Post([&job, &done] {
        RunDroppingExceptions(job);
        done.set_value();
    });
    finished.wait();
    return true;
}

EventLoop::WatchId EventLoop::Watch(int fd, uint32_t events, Handler handler) {
    const WatchId id = next_watch_++;
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    if (fd < 0 || ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) return 0;
    watches_[id] = WatchEntry{fd, std::make_shared<Handler>(std::move(handler))};
    return id;
}

void EventLoop::Modify(WatchId id, uint32_t events) {
    const auto it = watches_.find(id);
    if (it == watches_.end()) return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, it->second.fd, &event);
}

void EventLoop::Unwatch(WatchId id) {
    const auto it = watches_.find(id);
    if (it == watches_.end()) return;
    // A descriptor closed already left the set by itself: the error is expected then.
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
    watches_.erase(it);
}

EventLoop::TimerId EventLoop::AddTimer(double delay_seconds, Job job) {
    const TimerId id = next_timer_++;
    if (!(delay_seconds > 0)) delay_seconds = 0;
    timers_.push(TimerEntry{Now() + delay_seconds, id});
    timer_jobs_.emplace(id, std::move(job));
    return id;
}

void EventLoop::CancelTimer(TimerId id) {
    // The heap entry stays until it comes up and finds no job.
    timer_jobs_.erase(id);
}

int EventLoop::WaitMs() const {
    if (timer_jobs_.empty()) return -1;
    const double seconds = timers_.top().due - Now();
    if (!(seconds > 0)) return 0;
    const double ms = std::ceil(seconds * 1000);
    return ms > kMaxWaitMs ? kMaxWaitMs : static_cast<int>(ms);
}

void EventLoop::DispatchReady(int count) {
    for (int i = 0; i < count; ++i) {
        const epoll_event& event = ready_[static_cast<size_t>(i)];
        if (event.data.u64 == kWakeData) continue;
        // An earlier handler of this batch may have ended this watch.
        const auto it = watches_.find(event.data.u64);
        if (it == watches_.end()) continue;
        const std::shared_ptr<Handler> handler = it->second.handler;
        RunDroppingExceptions([&] { (*handler)(event.events); });
    }
}

void EventLoop::RunDueTimers() {
    const double now = Now();
    // Timers added by these jobs wait for the next round, even when due at once.
    const TimerId last = next_timer_;
    while (!timers_.empty() && timers_.top().due <= now && timers_.top().id < last) {
        const TimerId id = timers_.top().id;
        timers_.pop();
        const auto it = timer_jobs_.find(id);
        if (it == timer_jobs_.end()) continue;
        Job job = std::move(it->second);
        timer_jobs_.erase(it);
        RunDroppingExceptions(job);
    }
    // Drop the heads of cancelled timers, so WaitMs sees a live one.
    while (!timers_.empty() && timer_jobs_.count(timers_.top().id) == 0) timers_.pop();
}

void EventLoop::RunPosted() {
    std::vector<Job> jobs;
    {
        std::lock_guard<std::mutex> guard(posted_lock_);
        jobs.swap(posted_);
    }
    for (Job& job : jobs) RunDroppingExceptions(job);
}

void EventLoop::ThreadMain() {
    ready_.resize(kMaxEventsPerWait);
    while (!stop_.load()) {
        const int found =
            ::epoll_wait(epoll_.Get(), ready_.data(), static_cast<int>(ready_.size()), WaitMs());
        if (stop_.load()) break;
        // Consumed before the posted jobs are taken, so a job posted meanwhile wakes the next
        // wait.
        wake_.Clear();
        if (found > 0) DispatchReady(found);
        RunDueTimers();
        RunPosted();
    }
}

}  // namespace vlk
