#include "kernel/peer/peer_queue.h"

#include <algorithm>

namespace vlk {

void PeerQueue::SetMaxAttempts(int max_attempts) {
    max_attempts_ = max_attempts;
}

int PeerQueue::MaxAttempts() const {
    return max_attempts_;
}

void PeerQueue::SetAllowPrivilegedPorts(bool allow) {
    allow_privileged_ports_ = allow;
}

std::string PeerQueue::KeyOf(const PeerQueueEntry& entry) {
    return entry.ip + ":" + std::to_string(entry.port);
}

bool PeerQueue::Add(std::string_view ip, int port, const std::optional<PeerId>& peer_id) {
    if (port <= 0 || port > 65535) return false;
    if (port < kFirstUnprivilegedPort && !allow_privileged_ports_) return false;
    PeerQueueEntry entry;
    entry.ip = std::string(ip.substr(0, kMaxIpText));
    entry.port = port;
    entry.peer_id = peer_id;
    if (entries_.size() >= kMaxEntries || keys_.contains(KeyOf(entry))) return false;
    Insert(std::move(entry), 0);
    return true;
}

void PeerQueue::Return(PeerQueueEntry entry, double now) {
    Insert(std::move(entry), now);
}

void PeerQueue::Insert(PeerQueueEntry entry, double now) {
    if (entry.attempts >= max_attempts_) return;
    // Back from an attempt while the address was queued anew: the waiting entry stands.
    if (!keys_.insert(KeyOf(entry)).second) return;
    if (entry.attempts == 1) entry.due_time = now + kFirstRetryDelay;
    if (entry.attempts == 2) entry.due_time = now + kSecondRetryDelay;
    auto later = std::find_if(entries_.begin(), entries_.end(),
                              [&](const PeerQueueEntry& e) { return e.due_time > entry.due_time; });
    entries_.insert(later, std::move(entry));
}

std::optional<PeerQueueEntry> PeerQueue::TakeDue(double now) {
    if (entries_.empty() || entries_.front().due_time > now) return std::nullopt;
    PeerQueueEntry entry = std::move(entries_.front());
    entries_.pop_front();
    keys_.erase(KeyOf(entry));
    if (entry.attempts < UINT8_MAX) ++entry.attempts;
    return entry;
}

size_t PeerQueue::Size() const {
    return entries_.size();
}

void PeerQueue::Clear() {
    entries_.clear();
    keys_.clear();
}

}  // namespace vlk
