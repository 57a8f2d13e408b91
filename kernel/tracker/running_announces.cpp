/*
 * Queues announces from other threads onto the event loop and runs them there within the limits.
 * Start counts an announce and posts it; Pump launches what the limits allow; the client's outcome
 * posts Ended, which frees the slot and pumps again. The queue, the client map and the owner
 * counts belong to the loop thread and need no lock, while lock_ guards the count that the waiting
 * threads watch. An announce leaves that count through Forget, which comes last because a waiter
 * may then destroy the registry.
 */
#include "kernel/tracker/running_announces.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <utility>

#include "kernel/net/event_loop.h"

namespace vlk {

long FreeDescriptorCount() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return LONG_MAX;
    DIR* dir = ::opendir("/proc/self/fd");
    // Out of descriptors means none are free. Other failures, such as a system without /proc, make
    // the count impossible and must not hold announces back.
    if (dir == nullptr) return errno == EMFILE || errno == ENFILE ? 0 : LONG_MAX;
    long open = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and "..", which are not descriptors.
        if (entry->d_name[0] != '.') ++open;
    }
    ::closedir(dir);
    // The listing's own descriptor was counted and is closed again.
    if (open > 0) --open;
    const long soft = limit.rlim_cur > static_cast<rlim_t>(LONG_MAX)
                          ? LONG_MAX
                          : static_cast<long>(limit.rlim_cur);
    // A soft limit of 1024 with 1000 open leaves 24. A limit lowered beneath what is already open
    // gives 0, not a negative number, which Pump uses for "not counted yet".
    return soft > open ? soft - open : 0;
}

RunningAnnounces& RunningAnnounces::Instance() {
    // The loop is made first, so it is destroyed after this registry has drained.
    static RunningAnnounces instance(EventLoop::Instance());
    return instance;
}

RunningAnnounces::RunningAnnounces(EventLoop& loop, AnnounceLimits limits,
                                   FreeDescriptors free_descriptors)
    : loop_(loop), limits_(limits), free_descriptors_(std::move(free_descriptors)) {}

RunningAnnounces::~RunningAnnounces() {
    Drain(kDrainSeconds);
}

void RunningAnnounces::Start(const void* owner, const TrackerClientOptions& options,
                             const AnnounceRequest& request, TrackerClient::Done done,
                             Wanted wanted) {
    Pending pending;
    {
        std::lock_guard hold(lock_);
        pending.id = next_id_++;
        // Counted before the post, so a WaitIdle right after Start already sees the announce.
        ++count_;
    }
    pending.owner = owner;
    pending.options = options;
    pending.request = request;
    pending.done = std::move(done);
    pending.wanted = std::move(wanted);
    loop_.Post([this, pending = std::move(pending)]() mutable {
        {
            std::lock_guard hold(lock_);
            if (closed_) {
                // Drain may have zeroed the count between Start and this turn, so it is tested
                // before the decrement to keep it from wrapping.
                if (count_ > 0 && --count_ == 0) empty_.notify_all();
                return;
            }
        }
        waiting_.push_back(std::move(pending));
        Forget(Pump());
    });
}

size_t RunningAnnounces::Pump() {
    long free = -1;  // not counted yet
    size_t dropped = 0;
    // i moves on just past an owner at its limit; after an erase the next announce has slid into
    // place i.
    for (size_t i = 0; i < waiting_.size() && clients_.size() < limits_.per_process;) {
        if (waiting_[i].wanted && !waiting_[i].wanted()) {
            waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
            ++dropped;
            continue;
        }
        const void* owner = waiting_[i].owner;
        const auto busy = per_owner_.find(owner);
        if (busy != per_owner_.end() && busy->second >= limits_.per_task) {
            ++i;
            continue;
        }
        if (free < 0) free = free_descriptors_ ? free_descriptors_() : LONG_MAX;
        // With 65 free and a reserve of 64, two announces go out (65, then 64) and the third waits
        // at 63.
        if (free < limits_.descriptor_reserve) {
            if (retry_timer_ == 0) {
                retry_timer_ = loop_.AddTimer(kDescriptorRetrySeconds, [this] {
                    retry_timer_ = 0;
                    Forget(Pump());
                });
            }
            // The shortage holds for all owners alike, so looking further down the queue is
            // pointless.
            break;
        }
        if (free != LONG_MAX) --free;
        Pending pending = std::move(waiting_[i]);
        waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
        Launch(std::move(pending));
    }
    // Nothing waits: no retry may outlive the announces.
    if (waiting_.empty() && retry_timer_ != 0) {
        loop_.CancelTimer(retry_timer_);
        retry_timer_ = 0;
    }
    Publish();
    return dropped;
}

void RunningAnnounces::Publish() {
    in_flight_ = clients_.size();
    waiting_count_ = waiting_.size();
}

void RunningAnnounces::Launch(Pending pending) {
    std::unique_ptr<TrackerClient> client =
        MakeTrackerClient(loop_, pending.request.url, pending.options);
    TrackerClient* started = client.get();
    const uint64_t id = pending.id;
    // Entered in the map before Announce, so the client has its owner and its slot is taken by the
    // time an outcome can arrive.
    clients_.emplace(id, Running{std::move(client), pending.owner});
    ++per_owner_[pending.owner];
    started->Announce(pending.request,
                      [this, id, done = std::move(pending.done)](const AnnounceOutcome& outcome) {
                          // A throwing callback must not keep the announce counted.
                          try {
                              if (done) done(outcome);
                          } catch (...) {
                          }
                          // The client is inside its own callback: it goes at the loop's next
                          // turn.
                          loop_.Post([this, id] { Ended(id); });
                      });
}

void RunningAnnounces::Ended(uint64_t id) {
    const auto found = clients_.find(id);
    // Drain may have cleared the map after this call was posted; it has zeroed the count as well,
    // so nothing is left to forget.
    if (found == clients_.end()) return;
    const auto owner = per_owner_.find(found->second.owner);
    // Erased at zero, so owners long gone do not pile up in the map.
    if (owner != per_owner_.end() && --owner->second == 0) per_owner_.erase(owner);
    clients_.erase(found);
    // The slot is freed before Pump, which can refill it at once. The 1 is the ended announce
    // itself, added to those Pump dropped.
    Forget(Pump() + 1);
}

void RunningAnnounces::Forget(size_t announces) {
    if (announces == 0) return;
    std::lock_guard hold(lock_);
    count_ = count_ > announces ? count_ - announces : 0;
    // Notified under the lock: a waiter cannot return, and destroy empty_, until the lock is
    // released.
    if (count_ == 0) empty_.notify_all();
}

size_t RunningAnnounces::Count() const {
    std::lock_guard hold(lock_);
    return count_;
}

bool RunningAnnounces::WaitIdle(double seconds) const {
    std::unique_lock hold(lock_);
    return empty_.wait_for(hold, std::chrono::duration<double>(seconds),
                           [this] { return count_ == 0; });
}

bool RunningAnnounces::Drain(double seconds) {
    // Waiting here on the loop thread would block the very thread that has to deliver the
    // outcomes.
    if (loop_.IsLoopThread()) return Count() == 0;
    if (WaitIdle(seconds)) return true;
    // The cleanup runs on the loop thread because the containers belong to it, and RunSync holds
    // the caller until it is done.
    loop_.RunSync([this] {
        for (auto& [id, running] : clients_) running.client->Abort();
        clients_.clear();
        waiting_.clear();
        per_owner_.clear();
        if (retry_timer_ != 0) loop_.CancelTimer(retry_timer_);
        retry_timer_ = 0;
        Publish();
        std::lock_guard hold(lock_);
        // Set together with the zeroed count, so a Start whose post has not run yet ends without
        // launching.
        closed_ = true;
        count_ = 0;
        empty_.notify_all();
    });
    return false;
}

}  // namespace vlk
