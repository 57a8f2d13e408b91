/*
 * Builds a task's announce groups from its tracker URLs, drives them through start, service,
 * completion and stop, and condenses their state into rows and totals for the host. Begin and
 * AddExtAnnounce both create groups through AddGroup and start them; the task's passes then call
 * Service, which applies outcomes and raises a flag that TakeAnswered clears. A separate chain of
 * timed tasks refreshes the totals. Loops that call into groups walk a copy of the list, since
 * such a call may change it.
 */
#include "kernel/core/task_trackers.h"

#include <cstdio>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "kernel/platform/timed_task_queue.h"
#include "kernel/tracker/tracker_host.h"

namespace vlk {

// With tiers {a, b}, {a}, {c} the result is {a, b}, {c}: the second a is already in seen, and its
// tier is left empty and dropped.
std::vector<std::vector<std::string>> TrackerGroups(
    const std::string& main_url, const std::vector<std::vector<std::string>>& tiers,
    size_t* ignored) {
    std::vector<std::vector<std::string>> groups;
    // The views point into the strings of tiers, which stay unchanged for the whole call.
    std::unordered_set<std::string_view> seen;
    size_t kept = 0;
    size_t left_out = 0;
    for (const std::vector<std::string>& tier : tiers) {
        std::vector<std::string> group;
        for (const std::string& url : tier) {
            // A URL enters seen before the bound is tested, so one past the bound that is listed
            // twice counts once in left_out.
            if (url.empty() || !seen.insert(url).second) continue;
            if (kept == kMaxTrackerUrls) {
                ++left_out;
                continue;
            }
            ++kept;
            group.push_back(url);
        }
        if (!group.empty()) groups.push_back(std::move(group));
    }
    // This also applies when the list holds nothing but empty URLs.
    if (groups.empty() && !main_url.empty()) groups.push_back({main_url});
    if (ignored != nullptr) *ignored = left_out;
    return groups;
}

TaskTrackers::TaskTrackers(TrackerHost& host, TimedTaskQueue& tasks) : host_(host), tasks_(tasks) {}

TaskTrackers::~TaskTrackers() {
    // The queued sampler task carries a raw pointer to this object and must not outlive it. Unlike
    // Stop, destruction resets the groups without calling OnStop.
    tasks_.RemoveTasksFor(this);
    for (const std::shared_ptr<AnnounceManager>& group : Groups()) group->Reset();
}

std::vector<std::shared_ptr<AnnounceManager>> TaskTrackers::Groups() const {
    owner_.Check();
    return groups_;
}

size_t TaskTrackers::GroupCount() const {
    owner_.Check();
    return groups_.size();
}

int32_t TaskTrackers::TotalSeeds() const {
    owner_.Check();
    return total_seeds_;
}

int32_t TaskTrackers::TotalPeers() const {
    owner_.Check();
    return total_peers_;
}

// Only sets the group up and lists it; the caller starts it. The index is the group's position in
// the list at the time it is added.
std::shared_ptr<AnnounceManager> TaskTrackers::AddGroup(const Sha1Hash& info_hash,
                                                        std::vector<std::string> urls,
                                                        uint32_t rerequest_interval,
                                                        const TrackerIdentity& identity) {
    auto group = std::make_shared<AnnounceManager>();
    AnnounceGroup setup;
    setup.info_hash = info_hash;
    setup.host = &host_;
    setup.tasks = &tasks_;
    setup.urls = std::move(urls);
    setup.rerequest_interval = rerequest_interval;
    setup.peer_id = identity.peer_id;
    setup.port = identity.port;
    owner_.Check();
    setup.index = static_cast<int32_t>(groups_.size());
    group->Setup(setup);
    groups_.push_back(group);
    return group;
}

void TaskTrackers::Begin(const Sha1Hash& info_hash, const std::string& main_url,
                         const std::vector<std::vector<std::string>>& tiers,
                         uint32_t rerequest_interval, const TrackerIdentity& identity) {
    owner_.Check();
    // Remembered here because DownloadCompleted runs in a later pass, when completeness no longer
    // tells a seed from a task that has just finished.
    complete_at_begin_ = host_.IsComplete();
    std::vector<std::shared_ptr<AnnounceManager>> added;
    size_t ignored = 0;
    for (std::vector<std::string>& urls : TrackerGroups(main_url, tiers, &ignored))
        added.push_back(AddGroup(info_hash, std::move(urls), rerequest_interval, identity));
    if (ignored > 0) {
        char text[128];
        std::snprintf(text, sizeof text, "Tracker URLs past the first %zu ignored: %zu",
                      kMaxTrackerUrls, ignored);
        host_.Note(3, text);
    }
    for (const std::shared_ptr<AnnounceManager>& group : added) group->Start();
    // The flag keeps a second Begin from queueing a second sampler chain beside the first; Stop
    // clears it so that a later Begin can sample again.
    if (!sampling_) {
        sampling_ = true;
        tasks_.AddTask(&TaskTrackers::SamplerTask, this, kSamplerMs);
    }
}

void TaskTrackers::AddExtAnnounce(const std::string& url, const Sha1Hash* info_hash,
                                  uint32_t rerequest_interval, const TrackerIdentity& identity) {
    AddGroup(info_hash != nullptr ? *info_hash : Sha1Hash{}, {url}, rerequest_interval, identity)
        ->Start();
}

void TaskTrackers::ReannounceAll() {
    for (const std::shared_ptr<AnnounceManager>& group : Groups()) group->ReannounceNow();
}

void TaskTrackers::Service(double now) {
    for (const std::shared_ptr<AnnounceManager>& group : Groups()) {
        // No early exit: every group needs its service call, even after one has reported an
        // outcome.
        if (group->Service(now)) answered_ = true;
    }
}

bool TaskTrackers::TakeAnswered() {
    owner_.Check();
    return std::exchange(answered_, false);
}

void TaskTrackers::DownloadCompleted() {
    if (complete_at_begin_) return;
    for (const std::shared_ptr<AnnounceManager>& group : Groups()) group->OnDownloadComplete();
}

// The list is emptied before any group is called, so a call that comes back here finds no groups.
// Every group gets OnStop before the first one is reset.
void TaskTrackers::Stop() {
    tasks_.RemoveTasksFor(this);
    owner_.Check();
    std::vector<std::shared_ptr<AnnounceManager>> groups;
    groups.swap(groups_);
    sampling_ = false;
    for (const std::shared_ptr<AnnounceManager>& group : groups) group->OnStop();
    for (const std::shared_ptr<AnnounceManager>& group : groups) group->Reset();
    total_seeds_ = 0;
    total_peers_ = 0;
}

void TaskTrackers::SamplerTask(void* context) {
    auto* self = static_cast<TaskTrackers*>(context);
    // A queued task runs once, so each run queues the next. Doing this before Sample counts the 60
    // s from the start of the run.
    self->tasks_.AddTask(&TaskTrackers::SamplerTask, self, kSamplerMs);
    self->Sample();
}

void TaskTrackers::Sample() {
    // Summed in 64 bits and capped at the end: two groups reporting 2,000,000,000 seeds each give
    // 4,000,000,000, stored as 2,147,483,647.
    int64_t seeds = 0;
    int64_t peers = 0;
    for (const std::shared_ptr<AnnounceManager>& group : Groups()) {
        const AnnounceView view = group->Read();
        seeds += view.complete_count;
        peers += view.incomplete_count;
    }
    total_seeds_ = static_cast<int32_t>(std::min<int64_t>(seeds, INT32_MAX));
    total_peers_ = static_cast<int32_t>(std::min<int64_t>(peers, INT32_MAX));
}

std::vector<AnnounceRow> TaskTrackers::Rows() const {
    std::vector<AnnounceRow> rows;
    for (const std::shared_ptr<AnnounceManager>& group : Groups()) {
        const AnnounceView view = group->Read();
        // The entry at position 0 is the one the group announces to, so no other row can show as
        // connecting. The time to the next announce belongs to the group and repeats on each of
        // its rows.
        for (size_t i = 0; i < view.entries.size(); ++i) {
            const TrackerEntry& entry = view.entries[i];
            AnnounceRow row;
            row.url = entry.url;
            row.in_use = i == 0;
            row.connecting = i == 0 && view.announcing;
            row.attempts = entry.attempts;
            row.failures = entry.failures;
            row.next_announce_in = view.seconds_to_next;
            row.last_answer_time = entry.last_attempt;
            row.status = entry.status;
            if (row.connecting) {
                char text[64];
                std::snprintf(text, sizeof text, "Connecting, %.3lf Elapsed",
                              view.announce_elapsed);
                row.status = text;
            }
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace vlk
