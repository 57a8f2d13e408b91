/*
 * Decides which connections are choked, by walking one list of peers. A queue task runs Round at a
 * fixed delay, and joins, losses, interest changes and a new limit can lead to the same
 * RechokeAll, which hands its decisions out through SetChokeWanted. The order of connections_
 * matters: it settles who gets the unchokes left after ranking, and Round rotates it. Peers are
 * raw pointers held from ConnectionMade to ConnectionLost or Reset, so a peer has to stay alive
 * that long.
 */
#include "kernel/transfer/choker.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "kernel/platform/random.h"
#include "kernel/platform/timed_task_queue.h"

namespace vlk {

Choker::~Choker() {
    Reset();
}

void Choker::Init(TimedTaskQueue* queue, FinishedQuery is_finished, int max_uploads,
                  int min_uploads) {
    Reset();
    queue_ = queue;
    is_finished_ = std::move(is_finished);
    max_uploads_ = max_uploads <= 0 ? INT_MAX : max_uploads;
    min_follows_max_ = min_uploads == -1;
    // With max 4 and min -1 the minimum is 4, and ChangeMaxUploads(8) later makes both 8.
    min_uploads_ = min_follows_max_ ? max_uploads_ : min_uploads;
    active_ = true;
    if (queue_) queue_->AddTask(&Choker::RoundTask, this, kRoundDelayMs);
}

void Choker::Reset() {
    TimedTaskQueue* queue = nullptr;
    active_ = false;
    std::swap(queue, queue_);
    is_finished_ = nullptr;
    connections_.clear();
    joined_.clear();
    candidates_.clear();
    chosen_.clear();
    rounds_ = 0;
    max_uploads_ = 0;
    min_uploads_ = 0;
    min_follows_max_ = false;
    if (queue) queue->RemoveTasksFor(this);
}

void Choker::ConnectionMade(ChokerPeer* peer) {
    if (!active_ || !peer) return;
    if (std::find(connections_.begin(), connections_.end(), peer) != connections_.end()) return;
    // The remainder runs from 0 to size - 1, so a newcomer goes in front of some earlier peer, not
    // last.
    const size_t position = connections_.empty() ? 0 : Rand() % connections_.size();
    connections_.insert(connections_.begin() + static_cast<std::ptrdiff_t>(position), peer);
    joined_[peer] = ++joins_;
    RechokeAll();
}

void Choker::ConnectionLost(ChokerPeer* peer, bool rechoke_allowed) {
    auto it = std::find(connections_.begin(), connections_.end(), peer);
    if (it == connections_.end()) return;
    connections_.erase(it);
    joined_.erase(peer);
    // Only the loss of an upload slot frees room for someone else.
    if (rechoke_allowed && !peer->IsChoked() && peer->IsPeerInterested()) RechokeAll();
}

void Choker::PeerInterested(ChokerPeer* peer) {
    if (!connections_.empty() && !peer->IsChoked()) RechokeAll();
}

void Choker::PeerNotInterested(ChokerPeer* peer) {
    if (!connections_.empty() && !peer->IsChoked()) RechokeAll();
}

void Choker::ChangeMaxUploads(int n) {
    max_uploads_ = n <= 0 ? INT_MAX : n;
    if (min_follows_max_) min_uploads_ = max_uploads_;
    RechokeAll();
}

void Choker::RoundTask(void* context) {
    auto* self = static_cast<Choker*>(context);
    if (!self->active_ || !self->queue_) return;
    // Queued before the round runs, so a Reset made during it removes this task too.
    self->queue_->AddTask(&Choker::RoundTask, self, kRoundDelayMs);
    self->Round();
}

void Choker::Round() {
    if (connections_.empty()) return;
    ++rounds_;
    if (rounds_ % 3 == 0) {
        // The connections before the first choked interested one go to the end, so the
        // optimistic unchokes of the walk in list order reach someone new.
        auto first = std::find_if(connections_.begin(), connections_.end(), [](ChokerPeer* c) {
            return c->IsChoked() && c->IsPeerInterested();
        });
        // With A unchoked and B and C choked and interested, A B C becomes B C A. No match leaves
        // the order as it is.
        if (first != connections_.end())
            std::rotate(connections_.begin(), first, connections_.end());
    }
    RechokeAll();
}

void Choker::Rechoke() {
    RechokeAll();
}

void Choker::RechokeAll() {
    if (connections_.empty()) return;
    const bool finished = SelectedComplete();
    candidates_.clear();
    for (size_t i = 0; i < connections_.size(); ++i) {
        ChokerPeer* c = connections_[i];
        // A snubbed peer is left out only while SelectedComplete is false, and the walk below can
        // still unchoke it. A stalled one gets no unchoke there either.
        if (!c->IsPeerInterested() || (!finished && c->IsSnubbed()) || c->IsUploadStalled())
            continue;
        // Each rate is read once: reading decays it, and the sort needs fixed keys.
        candidates_.push_back({i, finished ? c->UploadRate() : c->DownloadRate(), joined_[c]});
    }
    std::sort(candidates_.begin(), candidates_.end(), [](const Candidate& a, const Candidate& b) {
        // Equal ranks go to the peer that joined last.
        return a.rank != b.rank ? a.rank > b.rank : a.joined > b.joined;
    });
    if (candidates_.size() > static_cast<size_t>(max_uploads_)) {
        candidates_.resize(static_cast<size_t>(max_uploads_));
    }
    // Indexed like connections_, whose order the sort of candidates_ did not change.
    chosen_.assign(connections_.size(), false);
    for (const Candidate& candidate : candidates_) chosen_[candidate.index] = true;

    int64_t count = static_cast<int64_t>(candidates_.size());
    bool found = false;
    for (size_t i = 0; i < connections_.size(); ++i) {
        ChokerPeer* c = connections_[i];
        if (chosen_[i]) {
            c->SetChokeWanted(false);
        } else if (c->IsUploadStalled()) {
            c->SetChokeWanted(true);
        } else if (count < min_uploads_ || (!found && count <= 0)) {
            // Uninterested peers met on the way are unchoked but not counted. With min_uploads_ 3
            // and 2 chosen, unchoking goes on until one more interested peer is added. With
            // min_uploads_ 0 and nobody chosen, it ends at the first interested one.
            c->SetChokeWanted(false);
            if (c->IsPeerInterested()) {
                ++count;
                found = true;
            }
        } else {
            c->SetChokeWanted(true);
        }
    }
}

bool Choker::IsActive() const {
    return active_;
}

int Choker::MaxUploads() const {
    return max_uploads_;
}

int Choker::MinUploads() const {
    return min_uploads_;
}

uint32_t Choker::Rounds() const {
    return rounds_;
}

std::vector<ChokerPeer*> Choker::Connections() const {
    return connections_;
}

}  // namespace vlk
