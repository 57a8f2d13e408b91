#pragma once
// TaskTrackers: the announce groups of one download task and what the host reads of them.
//
//   Begin      start-up: the groups of TrackerGroups (one per tier of the announce list, or
//              one for the main announce URL when there is no list), each started (its first
//              tick at the queue's next turn); URLs past kMaxTrackerUrls are left out, with one
//              line in the task's log
//   AddExtAnnounce  one more single-URL group, started at once (any state; before the torrent
//              is open it has no info hash)
//   ReannounceAll   every group announces now
//   completion (a participant of the task's passes) -> every group sends "completed", unless
//              every byte was there when the task began: a seed downloaded nothing to report
//   Stop       "stopped" to every group whose "started" went through, then every group is
//              reset and dropped
//
// A sampler adds up, every 60 s, the seeds and peers the groups' trackers last reported.
// Threads: only the task's owner touches the list (the passes run the ticks, the sampler and the
// completion; the host's additions and re-announces are posted to it, see Downloader; start-up
// and release are serialised with the hand-over), so it takes no lock. Hosts read Rows() and the
// sampled totals from the snapshot the loop publishes. Each group guards its own fields, which
// its announces' outcomes reach from other threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/core/task_participant.h"
#include "kernel/net/sha1.h"
#include "kernel/platform/lock.h"
#include "kernel/tracker/announce_manager.h"

namespace vlk {

class TimedTaskQueue;
class TrackerHost;

// One tracker URL as the statistics show it.
struct AnnounceRow {
    std::string url;
    bool connecting = false;  // the group is announcing to this URL now
    bool in_use = false;      // the first URL of its group
    int32_t attempts = 0;
    int32_t failures = 0;
    double next_announce_in = 0;
    double last_answer_time = 0;
    std::string status;  // "Connecting, %.3lf Elapsed" while connecting
};

struct TrackerIdentity {
    std::array<uint8_t, 20> peer_id{};
    uint16_t port = 0;
};

// The URL groups a torrent announces to (BEP 12). A non-empty announce list is used alone
// and main_url is ignored (torrent makers copy it into the first tier): one group per tier,
// a URL listed more than once kept at its first place only, so no tracker hears every event
// twice, and tiers left without a URL dropped. Without a list: one group of main_url, none when
// it is empty (a torrent with no tracker). At most kMaxTrackerUrls URLs in all tiers together
// are kept, the first in tier order: every group holds a socket while it announces, and a
// torrent listing thousands would take the descriptors its files need. *ignored (when given)
// is the number of URLs left out past that bound.
inline constexpr size_t kMaxTrackerUrls = 100;
std::vector<std::vector<std::string>> TrackerGroups(
    const std::string& main_url, const std::vector<std::vector<std::string>>& tiers,
    size_t* ignored = nullptr);

class TaskTrackers final : public TaskParticipant {
public:
    static constexpr double kSamplerMs = 60000;

    TaskTrackers(TrackerHost& host, TimedTaskQueue& tasks);
    ~TaskTrackers() override;
    TaskTrackers(const TaskTrackers&) = delete;
    TaskTrackers& operator=(const TaskTrackers&) = delete;

    void Begin(const Sha1Hash& info_hash, const std::string& main_url,
               const std::vector<std::vector<std::string>>& tiers, uint32_t rerequest_interval,
               const TrackerIdentity& identity);
    void AddExtAnnounce(const std::string& url, const Sha1Hash* info_hash,
                        uint32_t rerequest_interval, const TrackerIdentity& identity);
    void ReannounceAll();
    void Stop();

    std::vector<AnnounceRow> Rows() const;
    int32_t TotalSeeds() const;
    int32_t TotalPeers() const;
    size_t GroupCount() const;
    // The thread that owns the list from now on (default id: none).
    void BindOwner(std::thread::id owner) { owner_.Bind(owner); }

    // Applies the announce outcomes that arrived since the last pass.
    void Service(double now) override;
    // Whether a pass applied an announce outcome since the last call: the host's rows changed.
    bool TakeAnswered();
    void DownloadCompleted() override;

private:
    std::shared_ptr<AnnounceManager> AddGroup(const Sha1Hash& info_hash,
                                              std::vector<std::string> urls,
                                              uint32_t rerequest_interval,
                                              const TrackerIdentity& identity);
    static void SamplerTask(void* context);
    void Sample();
    // A copy of the list: a group's call may add a group or stop them all.
    std::vector<std::shared_ptr<AnnounceManager>> Groups() const;

    TrackerHost& host_;
    TimedTaskQueue& tasks_;
    OwnerThread owner_;
    std::vector<std::shared_ptr<AnnounceManager>> groups_;
    bool sampling_ = false;
    bool answered_ = false;
    bool complete_at_begin_ = false;
    int32_t total_seeds_ = 0;
    int32_t total_peers_ = 0;
};

}  // namespace vlk
