#pragma once
// PeerQueue: candidate peer addresses waiting to be dialled, ordered by the time of their next
// attempt. Trackers, the host (AddSource) and peer lists of other peers fill it; the dialer of
// the connection manager takes the head when it is due.
//
//   Add (attempts 0, due at once) --> [queue] --TakeDue--> dialled
//        ^                                                   | attempt failed
//        +-- Return: attempts 1 -> due in 40 s, 2 -> 60 s, --+
//            3.. keep their time, dropped at max_attempts
//
// Entries with equal due times keep their arrival order. An address waits in the queue at most
// once: adding it again while it waits (a tracker's next answer, another peer list) changes
// nothing, so a retry keeps its schedule.
//
// Ports below 1024 belong to system services (ssh, mail, web); no BitTorrent client listens
// there, and a tracker or peer list naming them would have us send handshakes to those
// services. Such addresses are refused unless the setting allow_privileged_ports says
// otherwise. The refusal sits here, where every offered address passes (trackers, peer lists
// and the host's own AddSource alike), so one setting rules them all.
//
// The queue holds at most kMaxEntries: a peer list may carry over a million addresses, and
// whatever arrives beyond that bound is dropped rather than held.
//
// Not thread-safe: the task's passes use it, and a host's AddSource reaches it through the
// task, posted to the loop while the task is on it.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kernel/peer/peer_id.h"

namespace vlk {

struct PeerQueueEntry {
    std::string ip;  // dotted IPv4 text, at most 15 characters
    int port = 0;
    std::optional<PeerId> peer_id;  // when the source gave one
    uint8_t attempts = 0;           // connection attempts made so far
    double due_time = 0;            // seconds of the task's clock; 0 = at once
};

class PeerQueue {
public:
    static constexpr double kFirstRetryDelay = 40.0;
    static constexpr double kSecondRetryDelay = 60.0;
    static constexpr size_t kMaxIpText = 15;
    static constexpr size_t kMaxEntries = 4096;
    static constexpr int kFirstUnprivilegedPort = 1024;

    PeerQueue() = default;
    PeerQueue(const PeerQueue&) = delete;
    PeerQueue& operator=(const PeerQueue&) = delete;

    // Attempts after which an entry is dropped (socket_try_connection).
    void SetMaxAttempts(int max_attempts);
    int MaxAttempts() const;

    // Whether ports below kFirstUnprivilegedPort are queued (allow_privileged_ports); false
    // until set.
    void SetAllowPrivilegedPorts(bool allow);

    // A new entry with no attempts, due at once; dropped when its port is outside 1..65535 or
    // privileged (unless allowed), the queue is full or the address waits already. True when it
    // was queued.
    bool Add(std::string_view ip, int port, const std::optional<PeerId>& peer_id);
    // Re-inserts an entry after a failed attempt (its attempts already counted), or drops it
    // when it has used up its attempts. now: the task's clock.
    void Return(PeerQueueEntry entry, double now);
    // Takes the head out when it is due at now, with its attempts increased.
    std::optional<PeerQueueEntry> TakeDue(double now);

    size_t Size() const;
    void Clear();

private:
    void Insert(PeerQueueEntry entry, double now);
    static std::string KeyOf(const PeerQueueEntry& entry);

    std::list<PeerQueueEntry> entries_;
    // "ip:port" of every entry.
    std::unordered_set<std::string> keys_;
    int max_attempts_ = 5;
    bool allow_privileged_ports_ = false;
};

}  // namespace vlk
