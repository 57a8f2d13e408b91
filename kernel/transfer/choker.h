#pragma once
// Choker: which remote peers of one download we upload to.
//
// A re-choke unchokes the fastest interested peers, up to max_uploads, then walks the
// connections in list order and unchokes further ones (optimistic unchokes) until min_uploads
// interested peers are unchoked; every other connection is choked:
//
//   candidates = interested connections (while downloading: those that do not snub us),
//                ranked by the rate we receive from them (after completion: the rate we send),
//                the max_uploads fastest kept
//   walk:        candidate                                  -> unchoke
//                fewer than min_uploads interested unchoked -> unchoke (counted when interested)
//                no candidate and nobody unchoked yet        -> unchoke (counted when interested)
//                otherwise                                  -> choke
//
// So not-interested connections met before the quota is full are unchoked too (they may become
// interested), and with no candidate at all the first interested connection is unchoked even
// with min_uploads 0. A connection whose remote takes nothing of what we offer (it stopped
// reading what we send, or asked for nothing for a while though unchoked) is no candidate and
// no extra: it is choked, so its slot goes to someone who takes it. Among candidates of equal
// rank (peers no data has flowed with yet, typically) the one that joined last comes first:
// the others had their chance, so a newcomer is served at the next round. Every 10 s a round runs;
// every third round rotates the list: the connections before the first choked interested one move,
// in order, to the end, so that the optimistic unchokes move on.
//
// Time: the rounds run on the task's timed tasks, and the rates come from measures on the same
// clock (the task's), so a manual clock drives both the rounds and the ranking.
//
// The choker never talks to a socket: it only states each connection's wish
// (ChokerPeer::SetChokeWanted), which the connection carries out in its next step. It reads the
// connections through ChokerPeer, so a connection must leave the list (ConnectionLost) before it
// goes away. Not thread-safe: the task's passes and timed tasks use it, the host's changes reach
// it through the task (posted to the loop while the task is on it).

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace vlk {

class TimedTaskQueue;

// What the choker reads from and tells a connection.
class ChokerPeer {
public:
    virtual ~ChokerPeer() = default;
    // We choke the peer.
    virtual bool IsChoked() const = 0;
    // The peer is interested in what we have.
    virtual bool IsPeerInterested() const = 0;
    // The peer has sent us no block for a while.
    virtual bool IsSnubbed() const = 0;
    // The peer takes nothing of what we offer: it has not read what we queued for it for a
    // while, or has asked for nothing for a while since we unchoked it.
    virtual bool IsUploadStalled() const = 0;
    // Bytes per second we receive from the peer and send to it.
    virtual double DownloadRate() = 0;
    virtual double UploadRate() = 0;
    // The choker's wish: true choke, false unchoke.
    virtual void SetChokeWanted(bool choke) = 0;
};

class Choker {
public:
    // Whether the download's selected files are complete.
    using FinishedQuery = std::function<bool()>;

    static constexpr double kRoundDelayMs = 10000.0;

    Choker() = default;
    // Drops its periodic task.
    ~Choker();
    Choker(const Choker&) = delete;
    Choker& operator=(const Choker&) = delete;

    // Starts over with the limits: max_uploads <= 0 means unlimited, min_uploads -1 means the
    // same as max_uploads (and keeps following it). When queue is given, a round runs on it
    // every 10 s until Reset (the queue must outlive that); is_finished may be empty (never
    // finished).
    void Init(TimedTaskQueue* queue, FinishedQuery is_finished, int max_uploads, int min_uploads);
    // Inactive, no connections, no rounds, no limits; the periodic task is dropped.
    void Reset();

    // A connection finished its handshake: it joins the list at a random position.
    void ConnectionMade(ChokerPeer* peer);
    // A connection closes. rechoke_allowed: the download is running.
    void ConnectionLost(ChokerPeer* peer, bool rechoke_allowed);
    void PeerInterested(ChokerPeer* peer);
    void PeerNotInterested(ChokerPeer* peer);
    // n <= 0 means unlimited.
    void ChangeMaxUploads(int n);

    // One periodic round (what the 10 s task runs after re-adding itself).
    void Round();
    void Rechoke();

    bool IsActive() const;
    int MaxUploads() const;
    int MinUploads() const;
    uint32_t Rounds() const;
    std::vector<ChokerPeer*> Connections() const;

private:
    struct Candidate {
        size_t index;  // in connections_
        double rank;
        uint64_t joined;  // ties: the later joined first
    };

    static void RoundTask(void* context);
    void RechokeAll();
    bool SelectedComplete() const { return is_finished_ && is_finished_(); }

    bool active_ = false;
    TimedTaskQueue* queue_ = nullptr;
    FinishedQuery is_finished_;
    int max_uploads_ = 0;
    int min_uploads_ = 0;
    bool min_follows_max_ = false;
    uint32_t rounds_ = 0;
    std::vector<ChokerPeer*> connections_;
    // When each connection joined (a running count).
    std::unordered_map<ChokerPeer*, uint64_t> joined_;
    uint64_t joins_ = 0;
    std::vector<Candidate> candidates_;  // scratch of one re-choke
    std::vector<bool> chosen_;           // per connection: a kept candidate
};

}  // namespace vlk
