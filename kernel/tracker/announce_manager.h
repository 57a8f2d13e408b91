#pragma once
// AnnounceManager: one group of announce URLs of a download task (the torrent's main URL, one
// tier of its announce list, or a URL the host added). It decides when to announce, with which
// event and to which URL of its group, and keeps per-URL bookkeeping for the statistics.
//
// Timing: a tick every 10 s (a timed task of the task's queue, so it runs with the task's passes
// and its clock). A tick does nothing while an announce of the group is in flight; otherwise it
// selects the URL (below) and announces when the wait of this table has (nearly) passed since
// the last announce ended, p connected peers, m = max_initiate:
//
//                       before the first success   after it
//     p = 0                     30 s               rerequest_interval
//     0 < p < m                120 s               rerequest_interval
//     p >= m                   300 s               the tracker's interval
//
// (an announce goes out on the first tick at most 10 s before it is due; the very first one on
// the first tick). Events: "started" until an announce succeeds, then "completed" once after the
// download completed, "stopped" when the task stops (fire and forget, short time-outs).
//
// URL selection: entry 0 is the URL in use. A URL is given up ("Could not make connection to
// tracker!") once it failed max_tracker_failure times without ever succeeding; the first usable
// URL moves to the front. UDP trackers cannot be reached through a proxy: while one is set for
// trackers a UDP URL is skipped ("-1:UDP tracker skipped: a proxy is set", no attempt counted,
// nothing sent) unless the host allows UDP trackers directly (udp_trackers_without_proxy). Before
// the group's first success a failing URL also moves to the end, so the next try goes to the next
// URL; after it, a failing URL stays first until given up.
//
// The exchange itself runs on the event loop (RunningAnnounces, which also limits how many of a
// task and of the process are in flight: the rest wait their turn); its outcome comes back through
// AnnounceManagerRegistry by the manager's key, so an outcome that arrives after Reset finds no
// manager and is dropped. An outcome is only queued where it arrives (Deliver, on the loop) and
// the task woken; the next pass applies it (Service), so the group's fields, its clock readings
// and the peers it hands over all belong to the thread of the task's passes. Threads: ticks,
// Service and the event calls run where the task's passes run; the host reads Read(). The
// manager's lock guards its fields against those host reads and the loop's Deliver; it is held
// for the settings a tick reads, never while a peer is handed over or the task woken.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/net/sha1.h"
#include "kernel/tracker/tracker_client.h"

namespace vlk {

class TimedTaskQueue;
class TrackerHost;

struct TrackerEntry {
    std::string url;
    // The tracker's refusal, the transport error, "Ok, Add %ld peers into peers queue", or
    // "Could not make connection to tracker!" once given up.
    std::string status;
    double last_attempt = 0;  // wall clock, seconds since 1970; 0 before the first
    int32_t attempts = 0;
    int32_t failures = 0;
    uint32_t retry_delay = 10;  // seconds; +10 per failure up to 60
};

struct AnnounceGroup {
    Sha1Hash info_hash{};
    TrackerHost* host = nullptr;
    TimedTaskQueue* tasks = nullptr;
    int32_t index = 0;
    std::vector<std::string> urls;
    // Seconds; 0 keeps the default of 300.
    uint32_t rerequest_interval = 0;
    // Our peer id and the port announced to trackers.
    std::array<uint8_t, 20> peer_id{};
    uint16_t port = 0;
};

// One consistent copy of what the statistics show.
struct AnnounceView {
    std::vector<TrackerEntry> entries;
    bool announcing = false;
    double announce_elapsed = 0;    // seconds since the oldest announce in flight began
    double seconds_to_next = 0;     // 0 when none is due
    uint32_t incomplete_count = 0;  // the tracker's peers at the last success
    uint32_t complete_count = 0;    // and seeds
};

class AnnounceManager : public std::enable_shared_from_this<AnnounceManager> {
public:
    static constexpr double kTickMs = 10000;
    static constexpr uint32_t kDefaultRerequestInterval = 300;
    static constexpr uint32_t kDefaultInterval = 1800;
    static constexpr int kStoppedTimeoutMs = 100;

    AnnounceManager() = default;
    ~AnnounceManager();
    AnnounceManager(const AnnounceManager&) = delete;
    AnnounceManager& operator=(const AnnounceManager&) = delete;

    // Takes the group: entries shuffled, key computed, registered under the key.
    void Setup(const AnnounceGroup& group);
    // Queues the first tick at the queue's next turn.
    void Start();
    // Announces at once ("started" while no announce succeeded yet), whatever the timer says.
    void ReannounceNow();
    void OnDownloadComplete();
    // Sends "stopped" when a "started" went through; its outcome is not recorded.
    void OnStop();
    // Unregisters, drops the pending tick, and returns every field to its initial value.
    void Reset();

    AnnounceView Read() const;
    std::string key() const;
    uint32_t rerequest_interval() const;
    uint32_t interval() const;
    bool completed_sent() const;

    // The key of a group: SHA-1 of the URLs in order, the decimal index and the escaped info
    // hash, as 40 uppercase hexadecimal digits.
    static std::string KeyOf(const std::vector<std::string>& urls, int32_t index,
                             const Sha1Hash& info_hash);

    // The outcome of one announce, from the loop: queued for the next pass.
    void Deliver(const AnnounceOutcome& outcome, const std::string& event, bool http);
    // A pass: applies the outcomes that arrived since the last one.
    // Returns whether an outcome was applied.
    bool Service(double now);

private:
    struct Arrived {
        AnnounceOutcome outcome;
        std::string event;
        bool http = false;
    };

    void Apply(const Arrived& arrived, double now);
    static void TickTask(void* context);
    void Tick();
    // Moves the first usable entry to the front; false when none is usable. skip_udp: UDP
    // URLs are not usable either (their status says why).
    bool SelectUrl(uint32_t max_failures, bool skip_udp);
    // True when a proxy is set for trackers and the host does not let UDP trackers go direct.
    bool SkipsUdp() const;
    // Seconds until the next announce is due, from the table; <= 0 when due.
    double Remaining(double now) const;
    void StartAnnounce(const std::string& event, bool apply_results);
    void BeginAnnounce(double now);
    void AnnounceFailed(const std::string& text, double now);
    void AnnounceSucceeded(const std::string& text, uint32_t incomplete, uint32_t complete,
                           const std::string& event, double now);
    double Now() const;
    void ResetFields();

    mutable std::mutex lock_;
    bool setup_done_ = false;
    TimedTaskQueue* tasks_ = nullptr;
    Sha1Hash info_hash_{};
    TrackerHost* host_ = nullptr;
    int32_t index_ = 0;
    std::array<uint8_t, 20> peer_id_{};
    uint16_t port_ = 0;
    std::string key_;
    std::vector<TrackerEntry> entries_;
    int32_t last_ = 0;
    std::string tracker_id_;
    uint32_t rerequest_interval_ = kDefaultRerequestInterval;
    uint32_t interval_ = kDefaultInterval;
    double started_at_ = 0;
    double last_done_at_ = 0;
    int in_progress_ = 0;
    bool started_pending_ = true;
    uint32_t incomplete_count_ = 0;
    uint32_t complete_count_ = 0;
    bool download_complete_ = false;
    bool completed_sent_ = false;
    std::vector<Arrived> arrived_;
    // Read at the last tick, for the time to the next announce.
    uint32_t peer_count_ = 0;
    uint32_t max_initiate_ = 0;
};

// Process-wide map from key to manager. Outcomes reach their manager only through it.
class AnnounceManagerRegistry {
public:
    static AnnounceManagerRegistry& Instance();
    // Adds the pair, or re-points an existing key.
    void Register(const std::string& key, const std::shared_ptr<AnnounceManager>& manager);
    // Removes key when it still names manager.
    void Unregister(const std::string& key, const AnnounceManager* manager);
    std::shared_ptr<AnnounceManager> Acquire(const std::string& key) const;

private:
    mutable std::mutex lock_;
    std::unordered_map<std::string, std::weak_ptr<AnnounceManager>> managers_;
};

}  // namespace vlk
