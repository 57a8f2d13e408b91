#pragma once
// RunningAnnounces: the announces of the process, from their start until their outcome has been
// delivered. Each runs as a TrackerClient on the event loop; this registry owns the clients, so
// an announce may outlive the manager that started it (the "stopped" announce of a task that is
// being closed does).
//
//   Start(owner, ...)  any thread: posted to the loop, where the announce waits its turn
//   launch             on the loop: the client is made and started once the limits let it
//   done               on the loop thread, once; the client is destroyed afterwards
//   Drain(t)           unload: waits up to t seconds for the announces to end, then aborts the
//                      running ones and drops the waiting ones (their done is not called)
//
// Limits (AnnounceLimits): at most per_task announces of one owner (a download task) and
// per_process in all are in flight; the others wait in the order they were started, and an
// owner at its limit does not hold back the others behind it. Every announce opens a socket, so
// none is launched while fewer than descriptor_reserve descriptors remain below the process's
// soft RLIMIT_NOFILE: those are left to the files, the resume file and the peers. Descriptors are
// counted once per pass over the waiting announces that has one to launch (each launch of the
// pass counting one more), and announces held back by the reserve are tried again after
// kDescriptorRetrySeconds or when an announce ends. A waiting announce that is no longer wanted
// when its turn comes (Wanted) ends unsent.
//
// No thread is started per announce: every client is a state machine on the one loop.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kernel/tracker/tracker_client.h"

namespace vlk {

class EventLoop;

struct AnnounceLimits {
    size_t per_task = 8;
    size_t per_process = 64;
    long descriptor_reserve = 64;
};

// Descriptors the process may still open: the soft RLIMIT_NOFILE less those open (counted in
// /proc/self/fd). 0 when even the count cannot open one; a huge value when there is no limit or
// the count is not possible.
long FreeDescriptorCount();

class RunningAnnounces {
public:
    using FreeDescriptors = std::function<long()>;

    static constexpr double kDrainSeconds = 1.0;
    static constexpr double kDescriptorRetrySeconds = 1.0;

    static RunningAnnounces& Instance();
    explicit RunningAnnounces(EventLoop& loop, AnnounceLimits limits = {},
                              FreeDescriptors free_descriptors = FreeDescriptorCount);
    ~RunningAnnounces();
    RunningAnnounces(const RunningAnnounces&) = delete;
    RunningAnnounces& operator=(const RunningAnnounces&) = delete;

    // Tells a waiting announce, when its turn comes, whether it is still wanted (its group may
    // have been reset meanwhile); one that is not ends there, without done.
    using Wanted = std::function<bool()>;

    // owner groups the announces of one task for its limit; it is only compared, never used.
    // No wanted: the announce goes out whatever happens (the "stopped" of a closing task).
    void Start(const void* owner, const TrackerClientOptions& options,
               const AnnounceRequest& request, TrackerClient::Done done, Wanted wanted = {});
    // Announces started and not yet ended, waiting ones included.
    size_t Count() const;
    // Of those, the ones whose client runs and the ones waiting their turn (any thread; as of the
    // loop's last turn).
    size_t InFlight() const { return in_flight_.load(); }
    size_t Waiting() const { return waiting_count_.load(); }
    // Waits up to seconds for Count() to reach 0 (every outcome delivered); false when time ran
    // out first.
    bool WaitIdle(double seconds) const;
    // Waits up to seconds for Count() to reach 0, then aborts what is left. True when every
    // announce ended by itself.
    bool Drain(double seconds);

private:
    struct Pending {
        uint64_t id = 0;
        const void* owner = nullptr;
        TrackerClientOptions options;
        AnnounceRequest request;
        TrackerClient::Done done;
        Wanted wanted;
    };
    struct Running {
        std::unique_ptr<TrackerClient> client;
        const void* owner = nullptr;
    };

    // Loop thread: launches the waiting announces the limits allow, in order; returns how many
    // it dropped as no longer wanted, for the caller to Forget as its very last step (once the
    // count reaches 0 the registry may be destroyed).
    size_t Pump();
    void Launch(Pending pending);
    void Ended(uint64_t id);
    // Ends the count of announces; wakes the waits when it reaches 0.
    void Forget(size_t announces);
    void Publish();

    EventLoop& loop_;
    const AnnounceLimits limits_;
    const FreeDescriptors free_descriptors_;
    // Start comes from any thread and the waits from the host's: guards the count, the ids and
    // closed_; empty_ tells a wait that the count reached 0.
    mutable std::mutex lock_;
    mutable std::condition_variable empty_;
    size_t count_ = 0;
    bool closed_ = false;  // drained: announces not yet launched never start
    uint64_t next_id_ = 1;
    std::atomic<size_t> in_flight_{0};
    std::atomic<size_t> waiting_count_{0};
    // Loop thread only.
    std::deque<Pending> waiting_;
    std::unordered_map<uint64_t, Running> clients_;
    std::unordered_map<const void*, size_t> per_owner_;
    uint64_t retry_timer_ = 0;  // 0: none pending
};

}  // namespace vlk
