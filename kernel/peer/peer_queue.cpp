/*
 * Decides which peer address may be dialled next and when. Add puts an address into a list sorted
 * by due time, TakeDue hands out the head, and the taken entry comes back through Return after a
 * failure or is settled by Closed. Flags in the map of known candidates say whether an address is
 * waiting or being dialled, so the list and the map must change together.
 */
#include "kernel/peer/peer_queue.h"

#include <algorithm>

namespace vlk {

// Takes effect at the next Return; entries already waiting are not looked at again.
void PeerQueue::SetMaxAttempts(int max_attempts) {
    max_attempts_ = max_attempts;
}

int PeerQueue::MaxAttempts() const {
    return max_attempts_;
}

void PeerQueue::SetAllowPrivilegedPorts(bool allow) {
    allow_privileged_ports_ = allow;
}

bool PeerQueue::Add(std::string_view ip, int port, const std::optional<PeerId>& peer_id,
                    PeerSource source) {
    if (port <= 0 || port > 65535) return false;
    const std::optional<PeerAddress> address = PeerAddress::Parse(ip, port);
    return address && Add(*address, peer_id, source);
}

bool PeerQueue::Add(const PeerAddress& address, const std::optional<PeerId>& peer_id,
                    PeerSource source) {
    if (address.port() == 0) return false;
    if (address.port() < kFirstUnprivilegedPort && !allow_privileged_ports_) return false;
    // Tested before the map is touched, so an offer refused here leaves no candidate behind.
    if (waiting_.size() >= kMaxEntries) return false;
    auto found = known_.find(address);
    if (found == known_.end()) {
        if (known_.size() >= kMaxKnown && !MakeRoom()) return false;
        found = known_.emplace(address, Candidate{}).first;
        found->second.source = source;
    }
    Candidate& candidate = found->second;
    if (candidate.banned || candidate.waiting || candidate.dialling) return false;
    // A later offer may supply or replace the id; one without an id keeps the earlier one.
    if (peer_id) candidate.peer_id = peer_id;
    PeerQueueEntry entry;
    entry.address = address;
    entry.peer_id = candidate.peer_id;
    entry.source = candidate.source;
    // Offered again after failures: the back-off runs on from the last one, rather than
    // starting over.
    entry.attempts = candidate.failures;
    if (candidate.failures > 0) {
        entry.due_time = candidate.last_failure +
                         (candidate.failures == 1 ? kFirstRetryDelay : kSecondRetryDelay);
    }
    Insert(std::move(entry));
    return true;
}

void PeerQueue::Return(PeerQueueEntry entry, double now) {
    const auto found = known_.find(entry.address);
    if (found == known_.end()) return;  // forgotten meanwhile (Clear)
    Candidate& candidate = found->second;
    candidate.dialling = false;
    candidate.failures = entry.attempts;
    candidate.last_failure = now;
    // With the default limit of 5, failures 1 and 2 wait 40 and 60 seconds, 3 and 4 keep a due
    // time that has already passed, and 5 drops the entry.
    if (candidate.banned || entry.attempts >= max_attempts_) {
        Dropped(entry.address);
        return;
    }
    if (entry.attempts == 1) entry.due_time = now + kFirstRetryDelay;
    if (entry.attempts == 2) entry.due_time = now + kSecondRetryDelay;
    Insert(std::move(entry));
}

void PeerQueue::Insert(PeerQueueEntry entry) {
    known_[entry.address].waiting = true;
    // Stops at the first strictly later entry: with 0, 40 and 60 waiting, a new 40 goes between
    // the older 40 and the 60.
    auto later = std::find_if(waiting_.begin(), waiting_.end(),
                              [&](const PeerQueueEntry& e) { return e.due_time > entry.due_time; });
    waiting_.insert(later, std::move(entry));
}

std::optional<PeerQueueEntry> PeerQueue::TakeDue(double now) {
    if (waiting_.empty() || waiting_.front().due_time > now) return std::nullopt;
    PeerQueueEntry entry = std::move(waiting_.front());
    waiting_.pop_front();
    Candidate& candidate = known_[entry.address];
    candidate.waiting = false;
    candidate.dialling = true;
    // Stops at 255, since wrapping to 0 would make a much-tried address look new to Return.
    if (entry.attempts < UINT8_MAX) ++entry.attempts;
    return entry;
}

void PeerQueue::Closed(const PeerAddress& address, bool connected, bool seed) {
    const auto found = known_.find(address);
    if (found == known_.end()) return;
    Candidate& candidate = found->second;
    // Recorded even for a known address that is not being dialled; the next line leaves the rest
    // of its history alone.
    candidate.seed = seed;
    if (!candidate.dialling) return;
    candidate.dialling = false;
    if (connected) candidate.failures = 0;
    Dropped(address);
}

void PeerQueue::Ban(const PeerAddress& address) {
    auto found = known_.find(address);
    if (found == known_.end()) {
        if (known_.size() >= kMaxKnown && !MakeRoom()) return;
        found = known_.emplace(address, Candidate{}).first;
    }
    found->second.banned = true;
    // TakeDue does not look at the ban, so a waiting entry has to leave the list here.
    if (found->second.waiting) {
        found->second.waiting = false;
        std::erase_if(waiting_, [&](const PeerQueueEntry& e) { return e.address == address; });
    }
}

void PeerQueue::Dropped(const PeerAddress& address) {
    dropped_.push_back(address);
    // The limit is 16384 marks and the map holds at most 8192 candidates, so a rebuild frees at
    // least half of the queue.
    if (dropped_.size() <= 2 * kMaxKnown) return;
    // Mostly stale marks of candidates that came back: keep one per candidate that is idle.
    dropped_.clear();
    for (const auto& [known, candidate] : known_) {
        if (!candidate.waiting && !candidate.dialling && !candidate.banned)
            dropped_.push_back(known);
    }
}

bool PeerQueue::MakeRoom() {
    while (!dropped_.empty()) {
        const PeerAddress oldest = dropped_.front();
        dropped_.pop_front();
        const auto found = known_.find(oldest);
        // Come back since, or forgotten already: not this one.
        if (found == known_.end() || found->second.waiting || found->second.dialling) continue;
        known_.erase(found);
        return true;
    }
    return false;
}

// The pointer survives the adding of other candidates, but not the forgetting of this one by
// MakeRoom or Clear.
const PeerQueue::Candidate* PeerQueue::Find(const PeerAddress& address) const {
    const auto found = known_.find(address);
    return found == known_.end() ? nullptr : &found->second;
}

size_t PeerQueue::Size() const {
    return waiting_.size();
}

void PeerQueue::Clear() {
    waiting_.clear();
    known_.clear();
    dropped_.clear();
}

}  // namespace vlk
