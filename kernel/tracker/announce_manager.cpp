/*
 * Schedules the announces of one URL group and applies their outcomes. Tick requeues itself, picks
 * the URL and, when one is due, calls StartAnnounce, which the event calls use too; it copies the
 * fields under the lock and hands the request to RunningAnnounces. The callback finds the manager
 * again by key and Deliver queues the outcome; Service then applies it, updating the entry in
 * front and the times that Remaining reads for the next tick. Setup must come first, and methods
 * that take lock_ are called with it released, since std::mutex is not recursive.
 */
#include "kernel/tracker/announce_manager.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "kernel/net/encoding.h"
#include "kernel/net/proxy_settings.h"
#include "kernel/platform/clock.h"
#include "kernel/platform/random.h"
#include "kernel/platform/timed_task_queue.h"
#include "kernel/tracker/running_announces.h"
#include "kernel/tracker/tracker_host.h"

namespace vlk {
namespace {

constexpr const char* kGivenUp = "Could not make connection to tracker!";
constexpr const char* kUdpSkipped = "-1:UDP tracker skipped: a proxy is set";
constexpr uint32_t kRetryStep = 10;
constexpr uint32_t kMaxRetryDelay = 60;
// kTickMs is 10000, so this is 10 s: the most by which Tick lets an announce go out early.
constexpr double kTickSeconds = AnnounceManager::kTickMs / 1000.0;

// Even a 20 character count makes the text only 51 characters long, so the buffer never cuts it.
std::string PeersAddedText(size_t count) {
    char text[96];
    std::snprintf(text, sizeof text, "Ok, Add %ld peers into peers queue",
                  static_cast<long>(count));
    return text;
}

}  // namespace

// The queue was given a raw pointer, so a pending tick must be removed before the memory goes. The
// registry's weak pointer has expired by now, a case in which Unregister erases the entry. After
// Reset both steps are skipped.
AnnounceManager::~AnnounceManager() {
    if (!key_.empty()) AnnounceManagerRegistry::Instance().Unregister(key_, this);
    if (tasks_ != nullptr) tasks_->RemoveTasksFor(this);
}

std::string AnnounceManager::KeyOf(const std::vector<std::string>& urls, int32_t index,
                                   const Sha1Hash& info_hash) {
    std::string text;
    for (const std::string& url : urls) text += url;
    text += std::to_string(static_cast<long>(index));
    text += EscapeBytes(info_hash.data(), info_hash.size());
    const Sha1Hash digest = Sha1Of(text.data(), text.size());
    std::string key = EscapeBytes(digest.data(), digest.size());
    key.erase(std::remove(key.begin(), key.end(), '%'), key.end());
    return key;
}

void AnnounceManager::Setup(const AnnounceGroup& group) {
    std::string key;
    {
        std::lock_guard hold(lock_);
        // A group without a configured interval would otherwise re-announce on every tick
        // after its first success: it keeps the default instead.
        if (group.rerequest_interval > 0) rerequest_interval_ = group.rerequest_interval;
        info_hash_ = group.info_hash;
        host_ = group.host;
        tasks_ = group.tasks;
        index_ = group.index;
        peer_id_ = group.peer_id;
        port_ = group.port;
        entries_.clear();
        for (const std::string& url : group.urls) {
            TrackerEntry entry;
            entry.url = url;
            entries_.push_back(std::move(entry));
        }
        const size_t n = entries_.size();
        // Each slot is swapped with a random one. With no URLs the loop does not run, so n = 0 is
        // never a divisor.
        for (size_t i = 0; i < n; ++i) {
            const size_t j = static_cast<size_t>(Rand()) % n;
            std::swap(entries_[i], entries_[j]);
        }
        setup_done_ = true;
        // Built from the shuffled order and then fixed: later rotations of entries_ do not change
        // key_, so callbacks that captured it still find the manager.
        std::vector<std::string> urls;
        for (const TrackerEntry& entry : entries_) urls.push_back(entry.url);
        key_ = KeyOf(urls, index_, info_hash_);
        key = key_;
    }
    // Needs a manager already owned by a shared_ptr, or shared_from_this throws. The registry
    // takes its own lock, and lock_ is released before that.
    AnnounceManagerRegistry::Instance().Register(key, shared_from_this());
}

void AnnounceManager::Start() {
    std::lock_guard hold(lock_);
    if (tasks_ != nullptr) tasks_->AddTask(&AnnounceManager::TickTask, this, 0);
}

void AnnounceManager::TickTask(void* context) {
    static_cast<AnnounceManager*>(context)->Tick();
}

double AnnounceManager::Now() const {
    return tasks_ != nullptr ? tasks_->Now() : MonotonicSeconds();
}

void AnnounceManager::Tick() {
    std::string event;
    {
        std::lock_guard hold(lock_);
        if (tasks_ == nullptr) return;
        // Queued before the returns below, so a tick that finds nothing to do still leads to the
        // next one.
        tasks_->AddTask(&AnnounceManager::TickTask, this, kTickMs);
        // SelectUrl must not run with an announce in flight: the outcome is booked on entries_[0],
        // which has to stay the URL that was asked.
        if (in_progress_ > 0 || host_ == nullptr) return;
        if (!SelectUrl(host_->MaxTrackerFailure(), SkipsUdp())) return;
        peer_count_ = host_->PeerCount();
        max_initiate_ = host_->MaxInitiate();
        // An announce that ended at 1000 with a wait of 300 is due at 1300: a tick at 1289 sees 11
        // and waits, a tick at 1290 sees 10 and goes ahead.
        if (Remaining(Now()) > kTickSeconds) return;
        // When neither case applies the event stays empty, which marks a regular announce. A
        // "completed" that failed comes round again here, because completed_sent_ is set only on
        // success.
        if (started_pending_) {
            event = "started";
        } else if (download_complete_ && !completed_sent_) {
            event = "completed";
        }
    }
    StartAnnounce(event, true);
}

bool AnnounceManager::SkipsUdp() const {
    return host_ != nullptr && !host_->UdpTrackersWithoutProxy() &&
           ProxyConfig::Instance().ForTrackers().has_value();
}

bool AnnounceManager::SelectUrl(uint32_t max_failures, bool skip_udp) {
    for (size_t i = 0; i < entries_.size(); ++i) {
        TrackerEntry& entry = entries_[i];
        // A failure raises both counters and a success only attempts, so unequal counters mean the
        // URL has worked before and stays usable. With a limit of 3, a URL with 3 attempts and 3
        // failures is out, one with 4 attempts and 3 failures is not.
        const bool usable = static_cast<uint32_t>(entry.failures) < max_failures ||
                            entry.attempts != entry.failures;
        if (!usable) {
            entry.status = kGivenUp;
            continue;
        }
        if (skip_udp && IsUdpTrackerUrl(entry.url)) {
            entry.status = kUdpSkipped;
            continue;
        }
        // Moves entry i to the front and keeps the order of the others: with i = 2, A B C becomes
        // C A B.
        std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                    entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return true;
    }
    return false;
}

double AnnounceManager::Remaining(double now) const {
    // No announce has ended yet, so one is due at once.
    if (last_done_at_ <= 0) return 0;
    double wait = 0;
    // Tested first, so a limit of 0 with 0 peers takes this branch and not the last one.
    if (peer_count_ >= max_initiate_) {
        wait = started_pending_ ? 300 : interval_;
    } else if (peer_count_ > 0) {
        wait = started_pending_ ? 120 : rerequest_interval_;
    } else {
        wait = started_pending_ ? 30 : rerequest_interval_;
    }
    return last_done_at_ + wait - now;
}

// Neither checks in_progress_ nor selects a URL: the announce goes to entries_[0] even while
// another is in flight.
void AnnounceManager::ReannounceNow() {
    bool started = false;
    {
        std::lock_guard hold(lock_);
        started = started_pending_;
    }
    StartAnnounce(started ? "started" : "", true);
}

void AnnounceManager::OnDownloadComplete() {
    bool announce = false;
    {
        std::lock_guard hold(lock_);
        download_complete_ = true;
        // While "started" is pending only the flag is kept; Tick sends "completed" when the next
        // announce after a success is due.
        announce = !started_pending_;
    }
    if (announce) StartAnnounce("completed", true);
}

void AnnounceManager::OnStop() {
    bool announce = false;
    {
        std::lock_guard hold(lock_);
        announce = !started_pending_;
    }
    // Passing false leaves in_progress_ and the entry's counters alone and makes the callback drop
    // the outcome.
    if (announce) StartAnnounce("stopped", false);
}

void AnnounceManager::StartAnnounce(const std::string& event, bool apply_results) {
    AnnounceRequest request;
    TrackerClientOptions options;
    std::string key;
    TrackerHost* host = nullptr;
    {
        std::lock_guard hold(lock_);
        if (!setup_done_ || entries_.empty() || host_ == nullptr) return;
        // The event calls bypass the URL selection: a UDP URL in use is skipped here too, so
        // nothing goes around the proxy.
        if (IsUdpTrackerUrl(entries_[0].url) && SkipsUdp()) {
            entries_[0].status = kUdpSkipped;
            return;
        }
        host = host_;
        key = key_;
        request.url = entries_[0].url;
        request.info_hash = info_hash_;
        request.peer_id = peer_id_;
        request.port = port_;
        request.last = last_;
        request.tracker_id = tracker_id_;
        // retry_delay serves as the time-out of the request, not as a pause between attempts:
        // 10000 ms at first, 30000 ms after two failures, 60000 ms at most.
        options.timeout_ms = event == "stopped" ? kStoppedTimeoutMs
                                                : static_cast<int>(entries_[0].retry_delay * 1000);
        // Counted before the request starts, so the decrement made for its outcome cannot come
        // ahead of the increment.
        if (apply_results) BeginAnnounce(Now());
    }
    request.downloaded = host->Downloaded();
    request.uploaded = host->Uploaded();
    request.left = host->Left();
    request.peer_count = host->PeerCount();
    request.peers_wanted = host->MaxInitiate();
    request.event = event;
    request.report_ip = host->ReportIp();
    request.compact = host->NoPeerId();
    request.complete = host->IsComplete();
    // Tracker traffic takes the proxy whatever the only-tracker flag says; UDP never does (it
    // only runs while no proxy is set, or directly when the host allows it).
    const bool http = !IsUdpTrackerUrl(request.url);
    if (http) options.proxy = ProxyConfig::Instance().ForTrackers();

    // An announce whose outcome would be applied is not wanted once its group is reset.
    RunningAnnounces::Wanted wanted;
    if (apply_results) {
        wanted = [key] { return AnnounceManagerRegistry::Instance().Acquire(key) != nullptr; };
    }
    // The callback captures the key and no pointer to the manager, which may be gone by the time
    // it runs. Acquire returns a shared_ptr that keeps the manager alive during Deliver.
    RunningAnnounces::Instance().Start(
        host, options, request,
        [key, event, apply_results, http](const AnnounceOutcome& outcome) {
            if (!apply_results) return;
            const std::shared_ptr<AnnounceManager> manager =
                AnnounceManagerRegistry::Instance().Acquire(key);
            if (manager) manager->Deliver(outcome, event, http);
        },
        std::move(wanted));
}

void AnnounceManager::Deliver(const AnnounceOutcome& outcome, const std::string& event, bool http) {
    TrackerHost* host = nullptr;
    {
        std::lock_guard hold(lock_);
        // Reset can run between the callback's Acquire and this lock. host_ is null then, and the
        // outcome is dropped.
        if (host_ == nullptr) return;
        host = host_;
        arrived_.push_back(Arrived{outcome, event, http});
    }
    host->WakeUp();
}

bool AnnounceManager::Service(double now) {
    std::vector<Arrived> arrived;
    {
        std::lock_guard hold(lock_);
        // Takes the whole batch at once, so Apply can lock for itself and an outcome that arrives
        // meanwhile waits for the next pass.
        arrived.swap(arrived_);
    }
    for (const Arrived& one : arrived) Apply(one, now);
    return !arrived.empty();
}

void AnnounceManager::Apply(const Arrived& arrived, double now) {
    TrackerHost* host = nullptr;
    {
        std::lock_guard hold(lock_);
        host = host_;
    }
    if (host == nullptr || host->IsStopped()) return;
    const AnnounceOutcome& outcome = arrived.outcome;
    // A transport error and a refusal by the tracker are booked alike; they differ only in the
    // text shown as the entry's status.
    if (!outcome.Succeeded()) {
        std::lock_guard hold(lock_);
        AnnounceFailed(outcome.error ? outcome.error_text : outcome.failure_reason, now);
        return;
    }
    for (const TrackerPeer& peer : outcome.peers)
        host->AddPeer(peer.ip, peer.port, peer.has_peer_id ? peer.peer_id.data() : nullptr);
    std::lock_guard hold(lock_);
    // A UDP outcome leaves last_ and tracker_id_ as they were for the next request to send.
    if (arrived.http) {
        last_ = outcome.last;
        tracker_id_ = outcome.tracker_id;
        // Can only shorten the wait: from 300, a minimum of 120 is taken and one of 600 is
        // ignored. The wait does not rise again before Reset or a new Setup.
        if (outcome.min_interval > 0 && outcome.min_interval < rerequest_interval_)
            rerequest_interval_ = outcome.min_interval;
    }
    interval_ = outcome.interval;
    AnnounceSucceeded(PeersAddedText(outcome.peers.size()), outcome.num_peers, outcome.done_peers,
                      arrived.event, now);
}

void AnnounceManager::BeginAnnounce(double now) {
    // Announces can overlap, since the event calls do not check in_progress_, so it is a count;
    // started_at_ keeps the moment it left 0.
    if (in_progress_ == 0) started_at_ = now;
    ++in_progress_;
}

void AnnounceManager::AnnounceFailed(const std::string& text, double now) {
    // A failure restarts the wait as well, so the next attempt from Tick follows once Remaining
    // allows it.
    last_done_at_ = now;
    if (in_progress_ > 0) --in_progress_;
    if (entries_.empty()) return;
    TrackerEntry& entry = entries_[0];
    entry.last_attempt = WallSeconds();
    ++entry.failures;
    ++entry.attempts;
    entry.status = text;
    // Grows 10, 20, 30 and so on: the fifth failure reaches 60 and later ones leave it there. A
    // success does not lower it.
    if (entry.retry_delay < kMaxRetryDelay) entry.retry_delay += kRetryStep;
    // Before the first success the next attempt goes to the next URL of the group.
    if (started_pending_ && entries_.size() > 1)
        std::rotate(entries_.begin(), entries_.begin() + 1, entries_.end());
}

void AnnounceManager::AnnounceSucceeded(const std::string& text, uint32_t incomplete,
                                        uint32_t complete, const std::string& event, double now) {
    // Stays false until Reset. It ends the "started" events, lets "completed" and "stopped" go
    // out, switches Remaining to its other waits and stops the rotation on failure.
    started_pending_ = false;
    last_done_at_ = now;
    if (in_progress_ > 0) --in_progress_;
    if (!entries_.empty()) {
        TrackerEntry& entry = entries_[0];
        entry.last_attempt = WallSeconds();
        ++entry.attempts;
        entry.status = text;
    }
    incomplete_count_ = incomplete;
    complete_count_ = complete;
    // Goes by the event this outcome belongs to, so a regular announce that succeeds after the
    // download ended does not cancel "completed".
    if (event == "completed") completed_sent_ = true;
}

void AnnounceManager::Reset() {
    std::string key;
    TimedTaskQueue* tasks = nullptr;
    {
        std::lock_guard hold(lock_);
        key = key_;
        tasks = tasks_;
    }
    // Unregistering first means no further callback finds the manager; then the pending tick is
    // removed, and the fields are cleared last. Both calls work on copies because lock_ is not
    // held for them.
    if (!key.empty()) AnnounceManagerRegistry::Instance().Unregister(key, this);
    if (tasks != nullptr) tasks->RemoveTasksFor(this);
    std::lock_guard hold(lock_);
    ResetFields();
}

// Called with lock_ held. Clearing arrived_ drops outcomes not yet serviced, and last_done_at_ = 0
// makes the first tick of the next group due at once. peer_id_ and port_ stay until Setup sets
// them; until then setup_done_ keeps StartAnnounce from sending them.
void AnnounceManager::ResetFields() {
    setup_done_ = false;
    tasks_ = nullptr;
    host_ = nullptr;
    info_hash_ = {};
    index_ = 0;
    key_.clear();
    entries_.clear();
    last_ = 0;
    tracker_id_.clear();
    rerequest_interval_ = kDefaultRerequestInterval;
    interval_ = kDefaultInterval;
    started_at_ = 0;
    last_done_at_ = 0;
    in_progress_ = 0;
    started_pending_ = true;
    incomplete_count_ = 0;
    complete_count_ = 0;
    download_complete_ = false;
    completed_sent_ = false;
    arrived_.clear();
    peer_count_ = 0;
    max_initiate_ = 0;
}

AnnounceView AnnounceManager::Read() const {
    std::lock_guard hold(lock_);
    AnnounceView view;
    view.entries = entries_;
    view.announcing = in_progress_ != 0;
    const double now = Now();
    view.announce_elapsed = view.announcing ? now - started_at_ : 0;
    const double remaining = Remaining(now);
    // Remaining is negative once an announce is overdue, which shows as 0. The peer counts behind
    // it are those of the last tick, so the value can shift when the next tick reads new ones.
    view.seconds_to_next = last_done_at_ > 0 && remaining > 0 ? remaining : 0;
    view.incomplete_count = incomplete_count_;
    view.complete_count = complete_count_;
    return view;
}

std::string AnnounceManager::key() const {
    std::lock_guard hold(lock_);
    return key_;
}

uint32_t AnnounceManager::rerequest_interval() const {
    std::lock_guard hold(lock_);
    return rerequest_interval_;
}

uint32_t AnnounceManager::interval() const {
    std::lock_guard hold(lock_);
    return interval_;
}

bool AnnounceManager::completed_sent() const {
    std::lock_guard hold(lock_);
    return completed_sent_;
}

AnnounceManagerRegistry& AnnounceManagerRegistry::Instance() {
    // A function-local static is initialized exactly once, even when several threads make the
    // first call together.
    static AnnounceManagerRegistry instance;
    return instance;
}

void AnnounceManagerRegistry::Register(const std::string& key,
                                       const std::shared_ptr<AnnounceManager>& manager) {
    std::lock_guard hold(lock_);
    // Stored as a weak pointer, so being registered does not keep a manager alive.
    managers_[key] = manager;
}

void AnnounceManagerRegistry::Unregister(const std::string& key, const AnnounceManager* manager) {
    std::lock_guard hold(lock_);
    const auto found = managers_.find(key);
    if (found == managers_.end()) return;
    const std::shared_ptr<AnnounceManager> current = found->second.lock();
    // A key re-pointed to another group stays with that group.
    if (current && current.get() != manager) return;
    // Also reached when the entry has expired, as it has when a manager's destructor calls this
    // and lock() returns null.
    managers_.erase(found);
}

std::shared_ptr<AnnounceManager> AnnounceManagerRegistry::Acquire(const std::string& key) const {
    std::lock_guard hold(lock_);
    const auto found = managers_.find(key);
    // Null for an unknown key and for a manager already destroyed; otherwise the caller shares
    // ownership until it lets go of the pointer.
    return found == managers_.end() ? nullptr : found->second.lock();
}

}  // namespace vlk
