#pragma once
// ConnectionManager: the peers of one download task. It owns the queue of candidate addresses,
// the dialer that turns them into outgoing connections (one attempt every 300 ms), the
// acceptance of connections the context hands over, the list of live connections with the four
// connection counters, and the service pass over them.
//
// One pass of the task (on the event loop), and what happens between passes:
//
//   PollNow: every connection's socket whose descriptor is ready is dispatched (callbacks
//            parse and send)
//   ServiceAll: adopt the sockets the context handed over since the last pass, then each
//            connection's service step in list order; closed when it asks
//   SyncInterest: the epoll set (PollFd) is brought in line with what each socket waits for
//            now; the loop watches PollFd, so an idle task sleeps until a peer sends something,
//            a timer is due or another thread wakes it
//
// Threads: the passes, the dialer, every close and every walk of the list run on the task's
// owner (the loop while the task is on it, or the one thread that drives the task; before and
// after, the start-up and releasing threads, serialised with the hand-over). The list and the
// connections' sides (PeerInfo, upload, download) take no lock: BindOwner hands them to the
// owner's check. Hosts read the snapshot the loop publishes. Only what the context hands over
// (AcceptIncoming, on the loop even before the task joins it) and the counters it moves keep a
// lock: the start-up thread's snapshot reads the counters meanwhile.
//
// Release (Stop) closes every connection, drops the sockets still waiting
// for adoption and the dialer's timed task, and empties the queue, so the task can start over.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "kernel/net/connection_socket.h"
#include "kernel/net/epoll_poller.h"
#include "kernel/net/poller.h"
#include "kernel/peer/peer_connection.h"
#include "kernel/peer/peer_host.h"
#include "kernel/peer/peer_queue.h"
#include "kernel/peer/wire_codec.h"
#include "kernel/platform/lock.h"
#include "kernel/platform/wakeup_event.h"

namespace vlk {

struct ConnectionCounts {
    int32_t connected = 0;  // TCP connections up, both directions
    int32_t outgoing_connected = 0;
    int32_t incoming_connected = 0;
    int32_t connecting = 0;  // outgoing attempts in progress
};

// What the peer-count sampler found in its last run.
struct PeerKinds {
    int32_t seeds = 0;           // remotes that miss no piece
    int32_t download_peers = 0;  // we are interested and they do not choke us
    int32_t upload_peers = 0;    // they are interested and we do not choke them
};

// One live connection as the statistics see it.
struct PeerSnapshot {
    PeerAddress address;
    PeerId peer_id;
    bool outgoing = false;
    std::string client;
    uint64_t have_bytes = 0;
    double download_rate = 0;
    double upload_rate = 0;
    uint64_t downloaded = 0;
    uint64_t uploaded = 0;
    double connected_seconds = -1;
    double have_rate = 0;
};

class ConnectionManager {
public:
    static constexpr double kDialerPeriodMs = 300;

    explicit ConnectionManager(PeerHost& host);
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // At the end of start-up: reads the attempt limit and starts the dialer.
    void Start();
    // Closes everything and forgets the queue; the manager may Start again.
    void Stop();
    // The thread that owns the list and every connection's sides from now on (default id:
    // none); connections added later are bound to it too.
    void BindOwner(std::thread::id owner);

    // The host's, a tracker's or a peer list's address, after the filter: dropped when it is
    // "255.255.255.255", port 0, the task is not running or paused, the id is our own, it is
    // our own listening address, a connection to it is up, or the queue refuses it (a port
    // below 1024 unless allow_privileged_ports, a full queue, an address waiting already).
    void AddSource(std::string_view ip, int port, const std::optional<PeerId>& peer_id,
                   PeerSource source = PeerSource::kHost);
    void AddSource(const PeerAddress& address, const std::optional<PeerId>& peer_id,
                   PeerSource source);
    // The entries of a peer list we asked for: at most `wanted` distinct ones go through
    // AddSource.
    void AddExchangePeers(std::span<const PeerEndpoint> entries, size_t wanted);
    // A connection accepted by the context (any thread): taken while the task runs or is
    // paused and at most max_allow_in connections are up. At the limit it takes the place of a
    // connection of no use (ChooseReplaced), which is closed; with none such it is closed at
    // once. So silent peers cannot lock everyone else out, and a peer that sent us data, is
    // interested in ours, has data we want, or spoke and has only just come, is never replaced.
    void AcceptIncoming(std::unique_ptr<ConnectionSocket> socket);

    // What the choice of a connection to replace looks at, one per running connection.
    struct ReplaceCandidate {
        double connected_since = -1;  // negative before the connection is made
        double last_receive_time = 0;
        bool idle = false;  // PeerConnection::IsIdle
        // Handshake done and no message since (PeerConnection::SpokeSinceHandshake): a real
        // client sends its bitfield or have-none at once, so such a connection is useless.
        bool mute = false;
    };
    // Which connection a newcomer replaces: an idle one that is mute (at once: no grace) or
    // that spoke and was made at least grace seconds (peer_replace_grace) before now; mute
    // ones first, then the one heard from longest ago. None when no connection qualifies.
    static std::optional<size_t> ChooseReplaced(std::span<const ReplaceCandidate> peers, double now,
                                                double grace);

    // The thread of the passes (the loop's).
    void ServiceAll(double now);
    // Dispatches the sockets that are ready now, without waiting.
    void PollNow();
    // Registers what every socket waits for now in the set behind PollFd.
    void SyncInterest();
    // Readable while a connection's socket is ready; -1 when the set could not be made (the
    // task then polls on its timer alone).
    int PollFd() const { return poller_.fd(); }
    // One dialer run: starts an attempt for the head of the queue when it is due and fewer than
    // max_initiate outgoing connections are up or being made.
    void Dial(double now);

    ConnectionCounts Counts() const;
    // Counts seeds, download and upload peers now (the sampler's run, every 10 s).
    void SamplePeerKinds();
    // The last sample; zeros before the first run.
    PeerKinds LastPeerKinds() const;
    PeerQueue& Queue() { return queue_; }
    size_t ConnectionCount() const;
    // Statistics: connections whose handshake is done, in list order, at most max of them.
    std::vector<PeerSnapshot> Snapshot(size_t max) const;
    // Statistics: address and port of every outgoing connection whose handshake is done.
    std::vector<PeerEndpoint> OutgoingEndpoints(size_t max) const;
    // The memory of departed seeds: remotes that had every piece when their connection
    // closed, by address and port, with the time they left. Entries older than an hour go at
    // the next prune (every 600 s).
    size_t DepartedSeedCount() const;
    void PruneDepartedSeeds(double now);
    static constexpr double kDepartedSeedMemory = 3600;

    // Calls QueueHave on every connection.
    void BroadcastHave(uint32_t index);
    // Calls QueueFailed on every connection.
    void BroadcastFailed(uint32_t index);

    // ---- For connections ------------------------------------------------------------------
    bool ContainsPeerId(const PeerId& id) const;
    // Puts the address of a failed attempt back into the queue (retried later).
    void ReturnSource(const PeerQueueEntry& entry, double now);
    // Outgoing connections that are up (only those whose remote has every piece when
    // only_seeds), at most wanted of them, for a peer-list answer.
    std::vector<PeerEndpoint> ExchangeCandidates(bool only_seeds, size_t wanted) const;
    void OnOutgoingConnected();

private:
    // Dials when the last attempt is a period old (else waits for the rest of it), and runs
    // again a period later while addresses wait in the queue.
    static void DialerTask(void* context);
    // Queues a dialer run now unless one is queued.
    void ScheduleDialer();
    void AdoptIncoming();
    // The sockets of every connection, into poll_sockets_.
    void CollectSockets();
    void Close(PeerConnection* connection);
    void CloseAll();
    void AddToList(std::unique_ptr<PeerConnection> connection);
    static void BindConnection(PeerConnection& connection, std::thread::id owner);
    // Address and port of the outgoing connections that pass wanted, in list order, at most max.
    std::vector<PeerEndpoint> Endpoints(
        size_t max, const std::function<bool(const PeerConnection&)>& wanted) const;
    // Whether a connection to address is in the list.
    bool IsConnectedTo(const PeerAddress& address) const;
    // Stops the connection a newcomer may replace; false when there is none.
    bool ReplaceIdleConnection();

    PeerHost& host_;
    PeerQueue queue_;
    std::atomic<bool> started_{false};
    // Thread of the passes: when the dialer last started an attempt.
    double last_dial_time_ = -1e18;
    // A dialer run waits in the task queue.
    std::atomic<bool> dialer_queued_{false};

    OwnerThread owner_;
    std::vector<std::unique_ptr<PeerConnection>> list_;

    mutable std::mutex counts_lock_;
    ConnectionCounts counts_;
    // Connections stopped to make room for newcomers and not closed yet.
    int32_t replaced_ = 0;
    PeerKinds kinds_;
    std::map<PeerAddress, double> departed_seeds_;

    std::mutex incoming_lock_;
    std::vector<std::unique_ptr<ConnectionSocket>> incoming_;

    std::vector<ConnectionSocket*> poll_sockets_;
    EpollPoller poller_;
};

}  // namespace vlk
