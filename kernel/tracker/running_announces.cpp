#include "kernel/tracker/running_announces.h"

#include <chrono>
#include <utility>

#include "kernel/net/event_loop.h"

namespace vlk {

RunningAnnounces& RunningAnnounces::Instance() {
    // The loop is made first, so it is destroyed after this registry has drained.
    static RunningAnnounces instance(EventLoop::Instance());
    return instance;
}

RunningAnnounces::RunningAnnounces(EventLoop& loop) : loop_(loop) {}

RunningAnnounces::~RunningAnnounces() {
    Drain(kDrainSeconds);
}

void RunningAnnounces::Start(const TrackerClientOptions& options, const AnnounceRequest& request,
                             TrackerClient::Done done) {
    uint64_t id = 0;
    {
        std::lock_guard hold(lock_);
        id = next_id_++;
        ++count_;
    }
    loop_.Post([this, id, options, request, done = std::move(done)]() mutable {
        Launch(id, options, request, std::move(done));
    });
}

void RunningAnnounces::Launch(uint64_t id, const TrackerClientOptions& options,
                              const AnnounceRequest& request, TrackerClient::Done done) {
    {
        std::lock_guard hold(lock_);
        if (closed_) return;
    }
    std::unique_ptr<TrackerClient> client = MakeTrackerClient(loop_, request.url, options);
    TrackerClient* started = client.get();
    clients_.emplace(id, std::move(client));
    started->Announce(request, [this, id, done = std::move(done)](const AnnounceOutcome& outcome) {
        // A throwing callback must not keep the announce counted.
        try {
            if (done) done(outcome);
        } catch (...) {
        }
        // The client is inside its own callback: it goes at the loop's next turn.
        loop_.Post([this, id] { Ended(id); });
    });
}

void RunningAnnounces::Ended(uint64_t id) {
    if (clients_.erase(id) == 0) return;
    std::lock_guard hold(lock_);
    if (count_ > 0 && --count_ == 0) empty_.notify_all();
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
    if (loop_.IsLoopThread()) return Count() == 0;
    if (WaitIdle(seconds)) return true;
    loop_.RunSync([this] {
        for (auto& [id, client] : clients_) client->Abort();
        clients_.clear();
        std::lock_guard hold(lock_);
        closed_ = true;
        count_ = 0;
        empty_.notify_all();
    });
    return false;
}

}  // namespace vlk
