#pragma once
// PeerConnection: one remote peer of a download task: its socket, the wire protocol state, the
// upload and download sides, its own timers and the queues other threads leave work in.
//
//   outgoing: StartOutgoing --connect--> TCP up (handshake head, or all 68 bytes when the
//             source gave the peer id) --remote handshake checked--> handshake done
//   incoming: StartIncoming (the context read the remote's first 48 bytes) --> our 68 bytes go
//             out once the head passed --> handshake done
//   handshake done: bitfield (when we have data), identify (to our own family), then messages
//   any --violation, remote close, time-out, Stop--> stopped; the manager closes it
//
// The handshake's bytes and checks are a PeerHandshake's; after it the frame reader cuts the
// messages and each goes to the handler registered for its id (HandlerOf).
//
// Threads: the connection is serviced by the thread that runs its task's passes (the event
// loop). Only that thread touches the socket, the parser and the timers. Host threads only call
// the readers (statistics), which use atomics or the locks of the sides and of PeerInfo.
//
// Every violation logs its lines to the task's log, discards the received bytes and stops the
// connection; nothing is sent to the remote.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kernel/net/connection_socket.h"
#include "kernel/net/poller.h"
#include "kernel/peer/peer_handshake.h"
#include "kernel/peer/peer_host.h"
#include "kernel/peer/peer_info.h"
#include "kernel/peer/peer_queue.h"
#include "kernel/peer/peer_upload.h"
#include "kernel/peer/wire_codec.h"
#include "kernel/platform/timed_task_queue.h"
#include "kernel/transfer/choker.h"
#include "kernel/transfer/peer_download.h"

namespace vlk {

class ConnectionManager;

// One line a protocol violation writes to the task's log: its level and its format, which takes
// the remote address text and port ("%s:%ld").
struct LogLine {
    int level;
    const char* format;
};

// The lines a violation logs, in order (empty for kNone).
std::span<const LogLine> ViolationLog(Violation violation);

class PeerConnection : public ChokerPeer, private DownloadWire {
public:
    // Seconds in which the remote acknowledged less than kUploadProgressBytes of the bytes
    // waiting for it, after which it counts as not reading; and seconds unchoked and interested
    // without a request, after which it counts as not asking. Either way the choker gives its
    // upload slot to someone else.
    static constexpr double kUploadStallSeconds = 5.0;
    static constexpr uint64_t kUploadProgressBytes = 16384;
    static constexpr double kUploadIdleSeconds = 10.0;

    PeerConnection(ConnectionManager& manager, PeerHost& host);
    ~PeerConnection() override;
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Dials entry's address. False when the connection could not even be started (logged).
    bool StartOutgoing(PeerQueueEntry entry);
    // Adopts a socket accepted by the context, whose receive buffer holds the remote's first
    // handshake bytes; they are parsed by the first service step.
    void StartIncoming(std::unique_ptr<ConnectionSocket> socket);

    // Appends bytes as if they had been read from the socket and parses them (the entry of the
    // parser's fuzz target).
    void Receive(WireBytes bytes);

    enum class StepResult { kContinue, kClose };
    // The task's condition, read once per pass for all connections.
    struct TaskView {
        bool active = false;    // running or paused, not stopping
        bool all_data = false;  // every byte of the torrent is present
    };
    TaskView ViewTask() const;
    // One service step after the socket was polled: stop checks, queued haves and cancels, the
    // choker's wish, one due timer, buffer lengths.
    StepResult ServiceStep(double now, const TaskView& task);

    // Asks the connection to end; the manager closes it in its next pass. Any thread.
    void Stop();
    // Stops it to make room for a newcomer (logged). Any thread.
    void Replace();
    bool replaced() const { return replaced_.load(); }
    bool IsRunning() const { return running_.load(); }

    // ---- For other components (any thread) ------------------------------------------------
    // ChokerPeer.
    bool IsChoked() const override { return upload_.IsChoked(); }
    bool IsPeerInterested() const override { return upload_.IsPeerInterested(); }
    bool IsSnubbed() const override { return download_.IsSnubbed(); }
    bool IsUploadStalled() const override { return upload_stalled_.load(); }
    double DownloadRate() override { return download_.Rate(); }
    double UploadRate() override { return upload_.Rate(); }
    // Carried out by the next step, which the task is woken for.
    void SetChokeWanted(bool choke) override;

    bool IsInterested() const { return download_.IsInterested(); }
    bool IsChoking() const { return download_.IsChoking(); }
    bool choke_wanted() const { return choke_wanted_.load(); }
    // Work of the task's pass for the next step (the loop thread only, like the step).
    void QueueHave(uint32_t index);
    // A piece failed its hash; the next step counts it against this remote.
    void QueueFailed(uint32_t index);
    uint64_t UploadedBytes() const { return upload_.Total(); }
    uint64_t DownloadedBytes() const { return download_.Total(); }
    // Seconds of the task clock when bytes last arrived.
    double LastReceiveTime() const { return last_receive_time_.load(); }
    // Of no use so far: the remote sent us no block we asked for, wants nothing of us, and has
    // nothing we want. Such a connection may make room for a newcomer.
    bool IsIdle() const;
    // The remote has sent a message since its handshake (a keep-alive does not count): every
    // real client sends its bitfield or have-none at once, so one that has not is mute.
    bool SpokeSinceHandshake() const { return spoke_since_handshake_.load(); }

    ConnectionSocket* socket() { return socket_.get(); }
    const PeerAddress& address() const { return address_; }
    int port() const { return address_.port(); }
    bool incoming() const { return incoming_; }
    bool tcp_connected() const { return tcp_connected_.load(); }
    bool handshake_done() const { return handshake_done_.load(); }
    // Seconds of the task clock when the connection was made; negative before.
    double connected_since() const { return connected_since_.load(); }
    const PeerInfo& peer_info() const { return peer_info_; }
    PeerDownload& download() { return download_; }
    const PeerDownload& download() const { return download_; }
    PeerUpload& upload() { return upload_; }
    uint64_t haves_sent() const { return haves_sent_.load(); }
    uint64_t cancels_sent() const { return cancels_sent_.load(); }

private:
    static void OnClosed(ConnectionSocket& socket, void* context, int code);
    static void OnConnect(ConnectionSocket& socket, void* context, int code);
    static void OnData(ConnectionSocket& socket, void* context, int code);
    static void OnSendable(ConnectionSocket& socket, void* context, int code);
    static void ParseTask(void* context);
    // Closes a connection whose remote has not completed the handshake in time.
    static void HandshakeLimitTask(void* context);
    static void KeepAliveTask(void* context);
    static void ReceiveTimeoutTask(void* context);
    static void TrimTask(void* context);
    static void ExchangeTask(void* context);
    static void LazyTask(void* context);
    // Every second: whether the remote still takes what we send.
    static void StallCheckTask(void* context);

    void InstallCallbacks();
    void ScheduleTimers();
    void Log(int level, const char* format);
    // DownloadWire: interest and requests go out once the handshake is done.
    void SendInterested() override;
    void SendNotInterested() override;
    void SendRequest(const BlockRequest& request) override;
    void QueueCancel(const BlockRequest& request) override;
    static void Download5sTask(void* context);
    static void Download30sTask(void* context);
    // Logs the violation's lines, discards the received bytes and stops.
    void Violate(Violation violation);
    void Queue(std::string_view bytes);

    // Receive parser over the socket's buffer.
    void Parse();
    // The remote's handshake passed: identification, bitfield, identify, the choker.
    void CompleteHandshake();
    // Returns false when parsing must stop (the connection stopped).
    bool Dispatch(uint8_t id, WireBytes payload);

    // Message handlers, one per kind of message, registered by id in HandlerOf. Each gets the
    // payload of a message whose length passed the codec's table and returns false when the
    // connection stopped. A kind with no handler is accepted and ignored.
    using MessageHandler = bool (PeerConnection::*)(WireBytes payload);
    static MessageHandler HandlerOf(uint8_t id);
    bool OnChokeMessage(WireBytes payload);
    bool OnUnchokeMessage(WireBytes payload);
    bool OnInterestedMessage(WireBytes payload);
    bool OnNotInterestedMessage(WireBytes payload);
    bool OnHaveMessage(WireBytes payload);
    bool OnBitfieldMessage(WireBytes payload);
    bool OnRequestMessage(WireBytes payload);
    bool OnPieceMessage(WireBytes payload);
    bool OnCancelMessage(WireBytes payload);
    bool OnIdentifyMessage(WireBytes payload);
    bool OnPeerRequestMessage(WireBytes payload);
    bool OnPeerListMessage(WireBytes payload);
    void AnswerPeerRequest(const PeerRequest& request);
    void SendNextBlock();
    void SendBitfield();
    void SendPending();
    void ApplyChokeWish();

    ConnectionManager& manager_;
    PeerHost& host_;
    std::unique_ptr<ConnectionSocket> socket_;
    PeerAddress address_;
    std::string ip_text_;  // address_ as text, for the log
    std::optional<PeerQueueEntry> source_;
    bool incoming_ = false;
    std::atomic<bool> tcp_connected_{false};
    std::atomic<bool> handshake_done_{false};
    std::atomic<bool> spoke_since_handshake_{false};
    std::atomic<double> connected_since_{-1};
    std::atomic<bool> running_{true};
    std::atomic<bool> replaced_{false};
    std::atomic<bool> choke_wanted_{true};

    PeerInfo peer_info_;
    PeerUpload upload_;
    PeerDownload download_;
    TimedTaskQueue tasks_;

    // Haves, cancels and failed pieces of the task's pass, sent by the connection's next step.
    std::deque<uint32_t> pending_haves_;
    std::deque<BlockRequest> pending_cancels_;
    std::deque<uint32_t> pending_failed_;
    // Set while a pending queue holds something: most steps find them all empty.
    bool has_pending_ = false;
    std::atomic<uint64_t> haves_sent_{0};
    std::atomic<uint64_t> cancels_sent_{0};
    std::atomic<int32_t> send_backlog_{0};
    std::atomic<int32_t> receive_backlog_{0};
    // When the remote last took kUploadProgressBytes more of what we sent (or nothing was
    // waiting), what it had acknowledged then, and whether that is long ago.
    double last_send_progress_ = 0;
    uint64_t acknowledged_ = 0;
    // When we last unchoked the remote, when it last asked for a block, and since when it has
    // not asked though unchoked (-1: it asks).
    double unchoked_at_ = 0;
    double last_request_time_ = 0;
    double not_asking_since_ = -1;
    std::atomic<bool> upload_stalled_{false};

    // Protocol state; only the servicing thread touches it.
    PeerHandshake handshake_;
    FrameReader frames_;
    bool peer_speaks_exchange_ = false;
    // Addresses asked for by our last peer request; 0 when no peer list is awaited.
    uint8_t peer_list_wanted_ = 0;
    uint32_t piece_count_ = 0;
    // Last receive, also read by the manager when it looks for a connection to replace.
    std::atomic<double> last_receive_time_{0};
    double last_activity_time_ = 0;
    double last_exchange_time_ = 0;
    bool exchanged_ = false;  // a peer request was considered at least once
    std::vector<uint8_t> block_;
};

}  // namespace vlk
