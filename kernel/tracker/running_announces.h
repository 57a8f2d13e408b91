#pragma once
// RunningAnnounces: the announces in flight in the process. Each runs as a TrackerClient on the
// event loop; this registry owns the clients from their start until their outcome has been
// delivered, so an announce may outlive the manager that started it (the "stopped" announce of
// a task that is being closed does).
//
//   Start(...)  any thread: posted to the loop, which makes the client and starts it
//   done        on the loop thread, once; the client is destroyed afterwards
//   Drain(t)    unload: waits up to t seconds for the running announces to end, then aborts
//               the rest (their done is not called)
//
// No thread is started per announce: every client is a state machine on the one loop.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kernel/tracker/tracker_client.h"

namespace vlk {

class EventLoop;

class RunningAnnounces {
public:
    static constexpr double kDrainSeconds = 1.0;

    static RunningAnnounces& Instance();
    explicit RunningAnnounces(EventLoop& loop);
    ~RunningAnnounces();
    RunningAnnounces(const RunningAnnounces&) = delete;
    RunningAnnounces& operator=(const RunningAnnounces&) = delete;

    void Start(const TrackerClientOptions& options, const AnnounceRequest& request,
               TrackerClient::Done done);
    // Announces started and not yet ended.
    size_t Count() const;
    // Waits up to seconds for Count() to reach 0 (every outcome delivered); false when time ran
    // out first.
    bool WaitIdle(double seconds) const;
    // Waits up to seconds for Count() to reach 0, then aborts what is left. True when every
    // announce ended by itself.
    bool Drain(double seconds);

private:
    void Launch(uint64_t id, const TrackerClientOptions& options, const AnnounceRequest& request,
                TrackerClient::Done done);
    void Ended(uint64_t id);

    EventLoop& loop_;
    // Start comes from any thread and the waits from the host's: guards the count, the ids and
    // closed_; empty_ tells a wait that the count reached 0.
    mutable std::mutex lock_;
    mutable std::condition_variable empty_;
    size_t count_ = 0;
    bool closed_ = false;  // drained: announces not yet launched never start
    uint64_t next_id_ = 1;
    // Loop thread only.
    std::unordered_map<uint64_t, std::unique_ptr<TrackerClient>> clients_;
};

}  // namespace vlk
