/*
 * Candidate addresses become outgoing connections here, accepted sockets become incoming ones, and
 * both kinds are serviced and closed through one list. An address passes the AddSource filter into
 * the queue, and a self-requeueing timed task takes entries from it and dials them. An accepted
 * socket is counted and parked under its own lock until the next ServiceAll turns it into a
 * connection. Every connection leaves through Close, which takes back exactly the counts its
 * arrival added, so the two sides must change together. The list is guarded by the owner check
 * alone, while counters, last sample and departed seeds share counts_lock_.
 */
#include "kernel/peer/connection_manager.h"

#include <algorithm>

#include "kernel/config/setting_defaults.h"
#include "kernel/config/settings_store.h"
#include "kernel/net/socket.h"
#include "kernel/platform/timed_task_queue.h"

namespace vlk {

ConnectionManager::ConnectionManager(PeerHost& host) : host_(host) {}

// Close still calls into the host (settings aside, its choker, clock and activity state), so the
// host must outlive this object.
ConnectionManager::~ConnectionManager() {
    CloseAll();
}

void ConnectionManager::BindConnection(PeerConnection& connection, std::thread::id owner) {
    connection.peer_info().BindOwner(owner);
    connection.download().BindOwner(owner);
    connection.upload().BindOwner(owner);
}

void ConnectionManager::BindOwner(std::thread::id owner) {
    owner_.Bind(owner);
    for (const auto& connection : list_) BindConnection(*connection, owner);
}

void ConnectionManager::Start() {
    queue_.SetMaxAttempts(static_cast<int>(host_.Settings().Get(kSocketTryConnection)));
    started_ = true;
    // Before Start, AddSource only queues and schedules nothing, so addresses offered early get
    // their first dialer run from here.
    if (queue_.Size() > 0) ScheduleDialer();
}

// The dialer's task goes first, so no new attempt starts while the list is being emptied.
void ConnectionManager::Stop() {
    host_.Tasks().RemoveTasksFor(this);
    // A removed run can no longer clear this flag itself. Left true, it would make ScheduleDialer
    // return early after the next Start, and nothing would be dialled.
    dialer_queued_.store(false);
    CloseAll();
    std::vector<std::unique_ptr<ConnectionSocket>> waiting;
    {
        std::lock_guard guard(incoming_lock_);
        waiting.swap(incoming_);
    }
    // The sockets are destroyed after incoming_lock_ is released, so closing them holds up nobody
    // who hands over another.
    waiting.clear();
    // Cleared after CloseAll, because Close reports each outgoing address to the queue.
    queue_.Clear();
    {
        // Reset only after CloseAll, whose closes still subtract from these counters. The reset is
        // needed because sockets dropped before adoption were counted in AcceptIncoming and have
        // no Close to uncount them. The departed seeds are kept.
        std::lock_guard guard(counts_lock_);
        counts_ = ConnectionCounts{};
        replaced_ = 0;
        kinds_ = PeerKinds{};
    }
    started_ = false;
}

// ---- Sources -----------------------------------------------------------------------------------

void ConnectionManager::AddSource(std::string_view ip, int port,
                                  const std::optional<PeerId>& peer_id, PeerSource source) {
    owner_.Check();
    if (port <= 0 || port > 65535) return;
    // The text is a dotted IPv4 address; anything else is no peer we can dial.
    const std::optional<PeerAddress> address = PeerAddress::Parse(ip, port);
    if (address && address->IsIpv4()) AddSource(*address, peer_id, source);
}

void ConnectionManager::AddSource(const PeerAddress& address, const std::optional<PeerId>& peer_id,
                                  PeerSource source) {
    owner_.Check();
    // Both constants carry port 0 because only the hosts are compared.
    static const PeerAddress kBroadcast = PeerAddress::FromIpv4(0xFFFFFFFF, 0);
    static const PeerAddress kLoopback = PeerAddress::FromIpv4(0x7F000001, 0);
    if (address.SameHost(kBroadcast) || address.port() == 0 || !host_.IsActive()) return;
    const LocalEndpoint local = host_.Local();
    if (peer_id && *peer_id == local.peer_id) return;
    if (address.port() == local.listen_port) {
        const std::optional<PeerAddress> bound = PeerAddress::Parse(local.bind_ip, 0);
        if (address.SameHost(kLoopback) || (bound && address.SameHost(*bound))) return;
    }
    if (IsConnectedTo(address)) return;
    // Read at each offer, so a host's choice holds from the first source on.
    queue_.SetAllowPrivilegedPorts(host_.Settings().Get(kAllowPrivilegedPorts) != 0);
    if (!queue_.Add(address, peer_id, source) || !started_) return;
    ScheduleDialer();
}

// The entry goes straight back to the queue, without a second pass through the AddSource filter.
void ConnectionManager::ReturnSource(const PeerQueueEntry& entry, double now) {
    queue_.Return(entry, now);
    if (started_) ScheduleDialer();
}

// The exchange tests and sets the flag in one step, so two callers at the same moment cannot both
// queue a run.
void ConnectionManager::ScheduleDialer() {
    // A new address is looked at once when the dialer is idle, rather than a period later: a
    // download's first peer should not wait up to 300 ms for nothing. The run itself keeps the
    // attempts a period apart.
    if (dialer_queued_.exchange(true)) return;
    host_.Tasks().AddTask(&ConnectionManager::DialerTask, this, 0, this);
    host_.WakeUp();
}

// The limit counts distinct entries offered, not those the filter accepts. With wanted 2 and the
// entries A, A, B, C, A and B are offered and C is not, even if A is then refused.
void ConnectionManager::AddExchangePeers(std::span<const PeerEndpoint> entries, size_t wanted) {
    std::vector<PeerEndpoint> taken;
    for (const PeerEndpoint& entry : entries) {
        if (taken.size() >= wanted) break;
        if (std::find(taken.begin(), taken.end(), entry) != taken.end()) continue;
        taken.push_back(entry);
        AddSource(entry.address, std::nullopt, PeerSource::kExchange);
    }
}

// Dial lists a connection before its attempt starts, so an address still being dialled counts as
// connected too and is not queued a second time.
bool ConnectionManager::IsConnectedTo(const PeerAddress& address) const {
    owner_.Check();
    return std::any_of(list_.begin(), list_.end(),
                       [&](const auto& connection) { return connection->address() == address; });
}

// The flag is cleared before the work, so an address arriving during the run can queue the next
// one. If that happened, the exchange at the end finds the flag set and adds no second task; the
// run already queued works out the remaining wait itself.
void ConnectionManager::DialerTask(void* context) {
    auto* self = static_cast<ConnectionManager*>(context);
    self->dialer_queued_.store(false);
    const double now = self->host_.Now();
    const double since = now - self->last_dial_time_;
    double next_ms = kDialerPeriodMs;
    // The clock has millisecond steps: a period measured in them may read a hair short.
    if (since * 1000 + 0.5 >= kDialerPeriodMs) {
        self->Dial(now);
    } else {
        // For an attempt made 0.1 s ago this gives 300 - 100 = 200 ms. An elapsed 299.6 ms counts
        // as a full period, since 299.6 + 0.5 is above 300.
        next_ms = kDialerPeriodMs - since * 1000;
    }
    // The dialer runs while addresses wait; an idle task has no run queued at all.
    if (self->queue_.Size() > 0 && !self->dialer_queued_.exchange(true))
        self->host_.Tasks().AddTask(&ConnectionManager::DialerTask, self, next_ms, self);
}

void ConnectionManager::Dial(double now) {
    const int64_t max_initiate = host_.Settings().Get(kMaxInitiate);
    {
        std::lock_guard guard(counts_lock_);
        // Attempts in progress count as well; otherwise a burst of slow connects could overshoot
        // the limit once they all succeed.
        if (counts_.connecting + counts_.outgoing_connected >= max_initiate) return;
    }
    std::optional<PeerQueueEntry> entry = queue_.TakeDue(now);
    if (!entry) return;
    // Set only when an attempt really starts. Runs that end at the limit or find nothing due do
    // not push the next attempt back.
    last_dial_time_ = now;
    auto connection = std::make_unique<PeerConnection>(*this, host_);
    PeerConnection* started = connection.get();
    {
        std::lock_guard guard(counts_lock_);
        // Counted before the start, because the attempt's outcome takes it off again:
        // OnOutgoingConnected on success, Close on failure.
        ++counts_.connecting;
    }
    // Moving the unique_ptr leaves the object where it is, so started stays valid. Listing comes
    // first so that the connection has its owner before it runs and Close can find it if the start
    // fails.
    AddToList(std::move(connection));
    if (!started->StartOutgoing(std::move(*entry))) Close(started);
}

void ConnectionManager::AcceptIncoming(std::unique_ptr<ConnectionSocket> socket) {
    if (!socket || !host_.IsActive()) return;
    const int64_t max_allow_in = host_.Settings().Get(kMaxAllowIn);
    bool full = false;
    {
        std::lock_guard guard(counts_lock_);
        // Connections stopped for earlier newcomers are still in connected until a pass closes
        // them. With 60 connected and 2 of those replaced, 58 is compared; without the subtraction
        // each further newcomer would push out one more peer than needed. Outgoing connections
        // count here too.
        full = counts_.connected - replaced_ > max_allow_in;
    }
    // Returning here destroys the socket, which this function owns.
    if (full && !ReplaceIdleConnection()) return;
    {
        std::lock_guard guard(counts_lock_);
        // Counted at hand-over rather than at adoption, so that several sockets arriving between
        // two passes are each measured against the limit. AdoptIncoming must therefore not count
        // them again.
        ++counts_.connected;
        ++counts_.incoming_connected;
    }
    {
        std::lock_guard guard(incoming_lock_);
        incoming_.push_back(std::move(socket));
    }
    host_.WakeUp();
}

bool ConnectionManager::ReplaceIdleConnection() {
    const double now = host_.Now();
    const double grace = host_.Settings().Get(kPeerReplaceGrace);
    std::vector<ReplaceCandidate> candidates;
    std::vector<PeerConnection*> connections;  // candidates[i] describes connections[i]
    {
        candidates.reserve(list_.size());
        connections.reserve(list_.size());
        for (const auto& connection : list_) {
            // A connection already stopped for another newcomer must not be chosen twice, as it
            // would free its place only once.
            if (!connection->IsRunning()) continue;
            candidates.push_back(
                {connection->connected_since(), connection->LastReceiveTime(), connection->IsIdle(),
                 connection->handshake_done() && !connection->SpokeSinceHandshake()});
            connections.push_back(connection.get());
        }
        const std::optional<size_t> chosen = ChooseReplaced(candidates, now, grace);
        if (!chosen) return false;
        // Stopped here, closed (and uncounted) by the next pass: until then it is counted apart,
        // so that it makes room once.
        connections[*chosen]->Replace();
    }
    std::lock_guard guard(counts_lock_);
    // Close takes this back when it finds the connection marked as replaced.
    ++replaced_;
    return true;
}

// With now 100 and grace 30, an idle peer that spoke and connected at 90 is skipped, as 10 is less
// than 30. One connected at 0 qualifies, but a mute idle peer connected at 99 beats it.
std::optional<size_t> ConnectionManager::ChooseReplaced(std::span<const ReplaceCandidate> peers,
                                                        double now, double grace) {
    std::optional<size_t> chosen;
    // Mute peers before those that spoke; within each kind the one heard from longest ago.
    const auto better = [&](const ReplaceCandidate& a, const ReplaceCandidate& b) {
        if (a.mute != b.mute) return a.mute;
        // The comparison is strict, so of two equal candidates the earlier one in the span stays
        // chosen.
        return a.last_receive_time < b.last_receive_time;
    };
    for (size_t i = 0; i < peers.size(); ++i) {
        const ReplaceCandidate& peer = peers[i];
        if (peer.connected_since < 0 || !peer.idle) continue;
        if (!peer.mute && now - peer.connected_since < grace) continue;
        if (!chosen || better(peer, peers[*chosen])) chosen = i;
    }
    return chosen;
}

void ConnectionManager::AdoptIncoming() {
    std::vector<std::unique_ptr<ConnectionSocket>> sockets;
    {
        std::lock_guard guard(incoming_lock_);
        // Swapping keeps the lock short: connections are built and started without it, and a
        // socket handed over meanwhile waits for the next pass.
        sockets.swap(incoming_);
    }
    for (auto& socket : sockets) {
        auto connection = std::make_unique<PeerConnection>(*this, host_);
        connection->StartIncoming(std::move(socket));
        AddToList(std::move(connection));
    }
}

void ConnectionManager::AddToList(std::unique_ptr<PeerConnection> connection) {
    owner_.Check();
    BindConnection(*connection, owner_.Owner());
    list_.push_back(std::move(connection));
}

// All three counters move under one lock, so Counts never shows the connection twice or not at
// all. Close picks the counters to reduce by tcp_connected, so this call has to go with that state
// becoming true.
void ConnectionManager::OnOutgoingConnected() {
    std::lock_guard guard(counts_lock_);
    --counts_.connecting;
    ++counts_.connected;
    ++counts_.outgoing_connected;
}

// ---- Service pass ------------------------------------------------------------------------------

void ConnectionManager::CollectSockets() {
    // The raw pointers go stale as soon as a connection closes, so the list is rebuilt before each
    // use.
    poll_sockets_.clear();
    for (const auto& connection : list_) poll_sockets_.push_back(connection->socket());
}

void ConnectionManager::PollNow() {
    CollectSockets();
    poller_.Poll(0, poll_sockets_, -1);
}

void ConnectionManager::SyncInterest() {
    CollectSockets();
    poller_.SyncInterest(poll_sockets_);
}

void ConnectionManager::ServiceAll(double now) {
    owner_.Check();
    AdoptIncoming();
    // The sockets were polled by PollNow (their callbacks ran there); each connection's step does
    // the rest of its work. The task's condition is read once for the whole pass.
    if (list_.empty()) return;
    PeerConnection::TaskView task;
    task.active = host_.IsActive();
    task.all_data = task.active && host_.HasAllData();
    // Close erases from the list, which moves the next connection into position i. The index
    // therefore advances only when nothing was closed; advancing always would skip a connection's
    // step.
    for (size_t i = 0; i < list_.size();) {
        PeerConnection* connection = list_[i].get();
        if (connection->ServiceStep(now, task) == PeerConnection::StepResult::kClose) {
            Close(connection);
            continue;
        }
        ++i;
    }
}

void ConnectionManager::Close(PeerConnection* connection) {
    connection->Stop();
    // Read before Teardown, which gives up the connection's pieces.
    const bool seed = connection->download().MissesNoPiece();
    if (seed) {
        std::lock_guard guard(counts_lock_);
        // A seed that leaves again from the same address overwrites its older time, so its hour
        // starts anew.
        departed_seeds_[connection->address()] = host_.Now();
    }
    // Only outgoing connections came from the queue, so only they are reported back to it.
    if (!connection->incoming())
        queue_.Closed(connection->address(), connection->tcp_connected(), seed);
    if (Choker* choker = host_.PeerChoker()) choker->ConnectionLost(connection, host_.IsActive());
    // Its pieces no longer count as available and its outstanding blocks go back.
    connection->download().Teardown(host_.IsActive());
    {
        std::lock_guard guard(counts_lock_);
        if (connection->replaced()) --replaced_;
        // The mirror of how the connection was counted: an outgoing one that came up leaves
        // connected and outgoing_connected, while one that never did leaves only connecting.
        if (connection->tcp_connected()) {
            --counts_.connected;
            if (connection->incoming()) {
                --counts_.incoming_connected;
            } else {
                --counts_.outgoing_connected;
            }
        } else if (!connection->incoming()) {
            --counts_.connecting;
        }
    }
    auto found = std::find_if(list_.begin(), list_.end(),
                              [connection](const auto& c) { return c.get() == connection; });
    if (found == list_.end()) return;
    // Taken out of the list before it is destroyed, so nothing that walks the list during the
    // destruction can meet a half-destroyed connection.
    std::unique_ptr<PeerConnection> closed = std::move(*found);
    list_.erase(found);
    // The socket closes and the timers go with it.
    closed.reset();
}

// Each Close erases the front element, so the loop asks for a new front every time instead of
// holding an iterator that the erase would invalidate.
void ConnectionManager::CloseAll() {
    while (!list_.empty()) Close(list_.front().get());
}

// ---- Readers -----------------------------------------------------------------------------------

ConnectionCounts ConnectionManager::Counts() const {
    std::lock_guard guard(counts_lock_);
    return counts_;
}

// The tally is built without the lock and stored in one step, so readers see a whole sample. The
// kinds overlap: one connection can add to all three.
void ConnectionManager::SamplePeerKinds() {
    owner_.Check();
    PeerKinds kinds;
    for (const auto& connection : list_) {
        if (connection->download().MissesNoPiece()) ++kinds.seeds;
        if (connection->IsInterested() && !connection->IsChoking()) ++kinds.download_peers;
        if (connection->IsPeerInterested() && !connection->IsChoked()) ++kinds.upload_peers;
    }
    std::lock_guard guard(counts_lock_);
    kinds_ = kinds;
}

PeerKinds ConnectionManager::LastPeerKinds() const {
    std::lock_guard guard(counts_lock_);
    return kinds_;
}

size_t ConnectionManager::ConnectionCount() const {
    owner_.Check();
    return list_.size();
}

bool ConnectionManager::ContainsPeerId(const PeerId& id) const {
    owner_.Check();
    return std::any_of(list_.begin(), list_.end(),
                       [&id](const auto& c) { return c->peer_info().HasPeerId(id); });
}

std::vector<PeerEndpoint> ConnectionManager::Endpoints(
    size_t max, const std::function<bool(const PeerConnection&)>& wanted) const {
    std::vector<PeerEndpoint> entries;
    owner_.Check();
    for (const auto& connection : list_) {
        if (entries.size() >= max) break;
        // An incoming connection's port is the one the remote happened to connect from, not one it
        // listens on, so others could not dial it.
        if (connection->incoming() || !wanted(*connection)) continue;
        // A peer list carries IPv4 addresses only.
        if (!connection->address().IsIpv4()) continue;
        entries.emplace_back(connection->address());
    }
    return entries;
}

std::vector<PeerEndpoint> ConnectionManager::ExchangeCandidates(bool only_seeds,
                                                                size_t wanted) const {
    return Endpoints(wanted, [only_seeds](const PeerConnection& connection) {
        return connection.tcp_connected() && (!only_seeds || connection.download().MissesNoPiece());
    });
}

std::vector<PeerSnapshot> ConnectionManager::Snapshot(size_t max) const {
    std::vector<PeerSnapshot> peers;
    const double now = host_.Now();
    owner_.Check();
    for (const auto& connection : list_) {
        if (peers.size() >= max) break;
        if (!connection->handshake_done()) continue;
        PeerSnapshot peer;
        peer.address = connection->address();
        peer.peer_id = connection->peer_info().peer_id();
        peer.outgoing = !connection->incoming();
        peer.client = connection->peer_info().ClientName();
        peer.have_bytes = connection->download().HaveBytes();
        peer.download_rate = connection->DownloadRate();
        peer.upload_rate = connection->UploadRate();
        peer.downloaded = connection->DownloadedBytes();
        peer.uploaded = connection->UploadedBytes();
        const double since = connection->connected_since();
        // The start time is negative until the connection is made; -1 is passed on then, not a
        // huge age.
        peer.connected_seconds = since < 0 ? -1 : now - since;
        peer.have_rate = connection->download().HaveRate();
        peers.push_back(std::move(peer));
    }
    return peers;
}

std::vector<PeerEndpoint> ConnectionManager::OutgoingEndpoints(size_t max) const {
    return Endpoints(max,
                     [](const PeerConnection& connection) { return connection.handshake_done(); });
}

size_t ConnectionManager::DepartedSeedCount() const {
    std::lock_guard guard(counts_lock_);
    return departed_seeds_.size();
}

// An entry goes once it is exactly an hour old: a seed that left at 1000 is kept at 4599 and
// dropped at 4600.
void ConnectionManager::PruneDepartedSeeds(double now) {
    std::lock_guard guard(counts_lock_);
    std::erase_if(departed_seeds_,
                  [now](const auto& entry) { return now - entry.second >= kDepartedSeedMemory; });
}

void ConnectionManager::BroadcastFailed(uint32_t index) {
    owner_.Check();
    for (const auto& connection : list_) connection->QueueFailed(index);
}

// Nothing is filtered here, so connections whose handshake is not done get the call too, and
// QueueHave has to cope with that.
void ConnectionManager::BroadcastHave(uint32_t index) {
    owner_.Check();
    for (const auto& connection : list_) connection->QueueHave(index);
}

}  // namespace vlk
