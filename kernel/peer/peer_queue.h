#pragma once
// PeerQueue: the task's list of candidate peers, keyed by address. Each candidate keeps where it
// came from, its failed attempts, whether it was a seed when last seen and whether it is
// banned; the ones waiting to be dialled are ordered by the time of their next attempt.
// Trackers, the host (AddSource) and peer lists of other peers fill it; the dialer of the
// connection manager takes the head when it is due.
//
//   Add (failures 0, due at once) --> [waiting] --TakeDue--> dialled
//        ^                                                   | attempt failed
//        +-- Return: failure 1 -> due in 40 s, 2 -> 60 s, ---+
//            3.. keep their time; dropped at max_attempts (history kept)
//
// Entries with equal due times keep their arrival order. An address waits at most once: adding
// it again while it waits or is being dialled (a tracker's next answer, another peer list)
// changes nothing, so a retry keeps its schedule. An address that was dropped and is offered
// again keeps its failures: it waits until its back-off after the last failure has passed, gets
// that one attempt and is dropped again when it fails. A connection that was made clears the
// failures once it closes.
//
// Ports below 1024 belong to system services (ssh, mail, web); no BitTorrent client listens
// there, and a tracker or peer list naming them would have us send handshakes to those
// services. Such addresses are refused unless the setting allow_privileged_ports says
// otherwise. The refusal sits here, where every offered address passes (trackers, peer lists
// and the host's own AddSource alike), so one setting rules them all.
//
// At most kMaxEntries wait: a peer list may carry over a million addresses, and whatever
// arrives beyond that bound is dropped rather than held. At most kMaxKnown candidates are
// remembered; past that the longest-dropped one is forgotten for a newcomer.
//
// Not thread-safe: the task's passes use it, and a host's AddSource reaches it through the
// task, posted to the loop while the task is on it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "kernel/net/peer_address.h"
#include "kernel/peer/peer_id.h"

namespace vlk {

enum class PeerSource : uint8_t { kTracker, kHost, kExchange };

struct PeerQueueEntry {
    PeerAddress address;
    std::optional<PeerId> peer_id;  // when the source gave one
    PeerSource source = PeerSource::kHost;
    uint8_t attempts = 0;  // connection attempts made so far
    double due_time = 0;   // seconds of the task's clock; 0 = at once
};

class PeerQueue {
public:
    static constexpr double kFirstRetryDelay = 40.0;
    static constexpr double kSecondRetryDelay = 60.0;
    static constexpr size_t kMaxEntries = 4096;
    static constexpr size_t kMaxKnown = 2 * kMaxEntries;
    static constexpr int kFirstUnprivilegedPort = 1024;

    // What the list remembers of one address.
    struct Candidate {
        std::optional<PeerId> peer_id;
        PeerSource source = PeerSource::kHost;  // the first that offered it
        uint8_t failures = 0;                   // failed attempts since the last connection
        double last_failure = 0;                // the task's clock at the last failure
        bool waiting = false;                   // in the dial order
        bool dialling = false;                  // taken and not yet back or closed
        bool seed = false;                      // had every piece when its connection closed
        bool banned = false;                    // never dialled again
    };

    PeerQueue() = default;
    PeerQueue(const PeerQueue&) = delete;
    PeerQueue& operator=(const PeerQueue&) = delete;

    // Attempts after which an entry is dropped (socket_try_connection).
    void SetMaxAttempts(int max_attempts);
    int MaxAttempts() const;

    // Whether ports below kFirstUnprivilegedPort are queued (allow_privileged_ports); false
    // until set.
    void SetAllowPrivilegedPorts(bool allow);

    // Offers an address, due at once when new or when its back-off has passed; refused when its
    // port is 0 or privileged (unless allowed), it is banned, the waiting entries are at
    // kMaxEntries, or it waits or is being dialled already. True when it was queued.
    bool Add(const PeerAddress& address, const std::optional<PeerId>& peer_id,
             PeerSource source = PeerSource::kHost);
    // The same from text and a port outside 1..65535 refused.
    bool Add(std::string_view ip, int port, const std::optional<PeerId>& peer_id,
             PeerSource source = PeerSource::kHost);
    // Re-inserts an entry after a failed attempt (its attempts already counted), or drops it
    // when it has used up its attempts. now: the task's clock.
    void Return(PeerQueueEntry entry, double now);
    // Takes the head out when it is due at now, with its attempts increased.
    std::optional<PeerQueueEntry> TakeDue(double now);
    // The connection to address closed: no longer being dialled; a connection that was made
    // clears the failures; seed: the remote had every piece.
    void Closed(const PeerAddress& address, bool connected, bool seed);
    // A banned address leaves the dial order and is refused from now on.
    void Ban(const PeerAddress& address);

    // What is remembered of address, if anything.
    const Candidate* Find(const PeerAddress& address) const;
    // Entries waiting to be dialled.
    size_t Size() const;
    // Forgets every candidate and its history.
    void Clear();

private:
    void Insert(PeerQueueEntry entry);
    // Marks address as one that may be forgotten, oldest first.
    void Dropped(const PeerAddress& address);
    // Makes room for one more candidate; false when every remembered one is still in use.
    bool MakeRoom();

    std::list<PeerQueueEntry> waiting_;
    std::unordered_map<PeerAddress, Candidate, PeerAddressHash> known_;
    // Addresses in the order they were dropped; some may have come back since.
    std::deque<PeerAddress> dropped_;
    int max_attempts_ = 5;
    bool allow_privileged_ports_ = false;
};

}  // namespace vlk
