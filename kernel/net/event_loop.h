#pragma once
// EventLoop: the one network thread of the process. Every socket of the listener, the pending
// handshakes and the download tasks, and every task's timed work, run on it.
//
//   Post(job)            any thread: queued, the loop woken through its eventfd
//   RunSync(job)         any thread: runs job on the loop and waits for it (inline when called
//                        on the loop thread)
//   Watch(fd, events, h) loop thread: h(ready events) whenever fd is ready (level-triggered);
//                        Modify changes the interest, Unwatch ends it
//   AddTimer(delay, job) loop thread: job once, delay seconds from now (monotonic clock);
//                        CancelTimer drops it
//
// One iteration: wait in epoll_wait until a descriptor is ready, a job is posted or the earliest
// timer is due (no fixed tick: an idle process sleeps), then run the ready handlers, the due
// timers and the posted jobs. A handler or timer may watch, unwatch and cancel anything,
// itself included: each event looks its watch up again before calling it, and a handler is kept
// alive while it runs.
//
// The process-wide loop (Instance) is made on first use and its thread starts on the first
// Post, Watch, timer or ThreadId; a loop object made by a test has a thread of its own. Nothing
// thrown by a job or handler leaves the thread: it is dropped there, so callers catch what they
// want to report. Destroying the loop stops and joins the thread and drops every watch, timer
// and job without running them.

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kernel/platform/file_handle.h"
#include "kernel/platform/wakeup_event.h"

namespace vlk {

class EventLoop {
public:
    using Job = std::function<void()>;
    using Handler = std::function<void(uint32_t events)>;
    using WatchId = uint64_t;
    using TimerId = uint64_t;

    // The loop every task and the context share.
    static EventLoop& Instance();

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Any thread.
    void Post(Job job);
    // Runs job on the loop thread and returns once it ran; false when the loop cannot run it
    // (its thread could not start), in which case job ran on the caller's thread instead.
    bool RunSync(const Job& job);
    bool IsLoopThread() const;
    // The loop thread's system id (starts the thread).
    uint32_t ThreadId();

    // Loop thread only.
    WatchId Watch(int fd, uint32_t events, Handler handler);
    void Modify(WatchId id, uint32_t events);
    void Unwatch(WatchId id);
    TimerId AddTimer(double delay_seconds, Job job);
    void CancelTimer(TimerId id);
    // The loop's clock, seconds.
    static double Now();

    // Counts for tests and statistics: descriptors watched, timers pending.
    size_t WatchCount() const { return watches_.size(); }
    size_t TimerCount() const { return timer_jobs_.size(); }

private:
    struct WatchEntry {
        int fd = -1;
        std::shared_ptr<Handler> handler;
    };
    struct TimerEntry {
        double due = 0;
        TimerId id = 0;
        bool operator>(const TimerEntry& other) const {
            return due != other.due ? due > other.due : id > other.id;
        }
    };

    // Starts the thread once; false when it could not start.
    bool EnsureStarted();
    void ThreadMain();
    int WaitMs() const;
    void DispatchReady(int count);
    void RunDueTimers();
    void RunPosted();

    FileHandle epoll_;
    WakeupEvent wake_;

    std::once_flag start_once_;
    bool start_failed_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> thread_id_{0};
    std::atomic<std::thread::id> loop_thread_{};
    std::thread thread_;

    std::mutex posted_lock_;
    std::vector<Job> posted_;

    // Loop thread only.
    WatchId next_watch_ = 1;
    std::unordered_map<WatchId, WatchEntry> watches_;
    TimerId next_timer_ = 1;
    std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers_;
    std::unordered_map<TimerId, Job> timer_jobs_;
    std::vector<epoll_event> ready_;
};

}  // namespace vlk
