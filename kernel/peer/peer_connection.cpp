/*
 * Drives one peer connection from the TCP connect or accept to its end. StartOutgoing or
 * StartIncoming comes first, since they install the socket callbacks and schedule the timers.
 * Received bytes then go through Parse, which runs the handshake reader until the handshake is
 * complete, afterwards the frame reader, and hands messages to the download side, the upload side
 * or the manager. ServiceStep is the regular heartbeat: it sends what the Queue methods collected,
 * applies the choke wish, polls the timers and reports whether to go on. Failures meet in Stop,
 * which only clears running_, so the next ServiceStep answers kClose.
 */
#include "kernel/peer/peer_connection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>

#include "kernel/config/log_file.h"
#include "kernel/config/setting_defaults.h"
#include "kernel/config/settings_store.h"
#include "kernel/net/proxy_settings.h"
#include "kernel/peer/client_id.h"
#include "kernel/peer/connection_manager.h"
#include "kernel/storage/piece_store.h"

namespace vlk {

namespace {

// A connection whose remote has not completed the handshake this long after the TCP connection
// was made is closed (the context applies the same limit before it routes a connection).
constexpr double kHandshakeLimitMs = 10000;
constexpr double kTrimPeriodMs = 300000;
// How often ExchangeTask looks, not how often it asks: kExchangeInterval, in seconds rather than
// milliseconds, spaces the requests themselves.
constexpr double kExchangePeriodMs = 5000;
constexpr double kLazyPeriodMs = 60000;
constexpr double kStallCheckPeriodMs = 1000;
// The download side's periodic checks.
constexpr double kDownload5sMs = 5000;
constexpr double kDownload30sMs = 30000;
// Seconds between two peer requests to the same peer.
constexpr double kExchangeInterval = 1200;

// Log passes the address text and then the port as a long to each of these formats, so a new text
// must keep %s followed by %ld.
constexpr const char kLogTryConnecting[] = "Try connecting: %s:%ld";
constexpr const char kLogCannotCreate[] = "Connection can not be created: %s:%ld";
constexpr const char kLogAcceptNew[] = "Accept new connection: %s:%ld";
constexpr const char kLogPeerClosed[] = "Peer is closed: %s:%ld";
constexpr const char kLogConnectFailed[] = "Connection is failed: %s:%ld";
constexpr const char kLogPeerTimeout[] = "Peer is timeout, close. %s:%ld";
constexpr const char kLogPeerLazy[] = "Peer is lazy, close. %s:%ld";
constexpr const char kLogPeerIsSeed[] = "Peer is seed, kill self: %s:%ld";
constexpr const char kLogHandshakeTimeout[] = "Connection is timeout, close: %s:%ld";
constexpr const char kLogBadData[] = "Peer sent bad data, close: %s:%ld";
constexpr const char kLogReplaced[] = "Peer is idle, replaced by a newcomer: %s:%ld";
constexpr const char kLogPeerConnected[] = "Peer is connected: %s:%ld";
constexpr const char kLogSendingPieceFailed[] = "Sending piece failed: %s:%ld";

// The texts of the protocol violations.
constexpr const char kLogAuthorizationFailed[] = "Authorization failed: %s:%ld";
constexpr const char kLogInfoHashIllegal[] = "INFOHASH is illegal: %s:%ld";
constexpr const char kLogPeerIdIdentical[] = "Peer ID is identical with myself: %s:%ld";
constexpr const char kLogPeerIdIllegal[] = "Peer ID is illegal: %s:%ld";
constexpr const char kLogPeerIdAlreadyQueued[] = "Peer ID is already in peer queue: %s:%ld";
constexpr const char kLogReceivedDataInvalid[] = "Received data is invalid: %s:%ld";

// Each row is a log level and its text: the general line at level 1, the exact reason at level 3.
constexpr LogLine kInfoHashIllegalLog[] = {{1, kLogAuthorizationFailed}, {3, kLogInfoHashIllegal}};
constexpr LogLine kPeerIdIdenticalLog[] = {{1, kLogAuthorizationFailed}, {3, kLogPeerIdIdentical}};
constexpr LogLine kPeerIdIllegalLog[] = {{1, kLogAuthorizationFailed}, {3, kLogPeerIdIllegal}};
constexpr LogLine kPeerIdAlreadyQueuedLog[] = {{1, kLogAuthorizationFailed},
                                               {3, kLogPeerIdAlreadyQueued}};
// The frame and message violations share this single line, so the log does not tell which of those
// rules was broken.
constexpr LogLine kInvalidDataLog[] = {{1, kLogReceivedDataInvalid}};

// Settings and host_.Now() count in seconds, while the task queue takes its delays in
// milliseconds.
double Milliseconds(double seconds) {
    return seconds * 1000.0;
}

// The clamp comes before the narrowing cast: a setting of -1 gives 0 instead of a huge unsigned
// limit, and no setting gives more than the int32_t maximum less 1024.
uint32_t MaxMessageLength(const SettingsStore& settings) {
    const int64_t value = settings.Get(kMaxMessageLength);
    constexpr int64_t kLargest = std::numeric_limits<int32_t>::max() - 1024;
    return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, kLargest));
}

// What the messages of this task's connections are bounded by: a piece carries at most the
// block size the download side requests, a bitfield is the torrent's.
FrameLimits ReceiveLimits(PeerHost& host) {
    FrameLimits limits;
    limits.max_message_length = MaxMessageLength(host.Settings());
    // Without an open store the block limit stays at the default request size. With one, the
    // store's own slice size replaces it.
    limits.max_block_length = PipelineSettings{}.slice_size;
    if (PieceStore* store = host.OpenStore()) {
        limits.max_block_length = store->SliceSize();
        limits.piece_count = store->PieceCount();
    }
    return limits;
}

}  // namespace

// The spans point at constants with static lifetime, so a caller may keep them. A new Violation
// needs a case here, otherwise it falls through to the final return and the connection closes
// without a log line.
std::span<const LogLine> ViolationLog(Violation violation) {
    switch (violation) {
        case Violation::kNone:
            return {};
        case Violation::kInfoHashIllegal:
            return kInfoHashIllegalLog;
        case Violation::kPeerIdIdentical:
            return kPeerIdIdenticalLog;
        case Violation::kPeerIdIllegal:
            return kPeerIdIllegalLog;
        case Violation::kPeerIdAlreadyQueued:
            return kPeerIdAlreadyQueuedLog;
        case Violation::kLengthAboveLimit:
        case Violation::kLengthRule:
        case Violation::kBitfieldTakesPieces:
        case Violation::kHaveIndex:
        case Violation::kBitfieldLength:
        case Violation::kRequestRejected:
            return kInvalidDataLog;
    }
    return {};
}

// The limits of the frame reader and piece_count_ are taken once, from the store as it is at
// construction. OnHaveMessage and OnBitfieldMessage judge by that count for the whole life of the
// connection.
PeerConnection::PeerConnection(ConnectionManager& manager, PeerHost& host)
    : manager_(manager),
      host_(host),
      upload_([&host] { return host.Now(); }),
      tasks_([&host] { return host.Now(); }),
      handshake_(host.InfoHash(), host.Local().peer_id),
      frames_(ReceiveLimits(host)) {
    uint32_t piece_length = 0;
    uint64_t total_length = 0;
    if (PieceStore* store = host.OpenStore()) {
        piece_count_ = store->PieceCount();
        piece_length = store->PieceLength();
        total_length = store->TotalLength();
    }
    const SettingsStore& settings = host.Settings();
    const double period = settings.Get(kMaxRatePeriod);
    upload_.Start(period, settings.Get(kUploadRateFudge));
    PipelineSettings pipeline;
    // Clamped before the cast, so a backlog setting of 0 or below still allows one request and a
    // large one ends at kMaxPipeline.
    pipeline.backlog = static_cast<uint32_t>(
        std::clamp<int64_t>(settings.Get(kRequestBacklog), 1, PeerDownload::kMaxPipeline));
    pipeline.seconds = settings.Get(kRequestPipelineSeconds);
    if (PieceStore* store = host.OpenStore()) pipeline.slice_size = store->SliceSize();
    download_.Setup(piece_count_, piece_length, total_length, period, host.Transfer(), this,
                    pipeline);
    // This socket serves an outgoing connection. StartIncoming replaces it with the accepted one.
    socket_ = std::make_unique<ConnectionSocket>([&host] { return host.Now(); });
}

PeerConnection::~PeerConnection() {
    // Stop leaves the socket open, so this is where a stopped connection lets go of it.
    if (socket_) socket_->Close();
}

// ---- Start -------------------------------------------------------------------------------------

bool PeerConnection::StartOutgoing(PeerQueueEntry entry) {
    address_ = entry.address;
    ip_text_ = address_.IpText();
    // A queue entry that already carries an id identifies the peer now, and CompleteHandshake then
    // leaves peer_info_ as it is.
    if (entry.peer_id) peer_info_.SetPeerId(*entry.peer_id, 0);
    handshake_.SetOutgoing(entry.peer_id);
    source_ = std::move(entry);
    // The callbacks must be in place before Connect, or the result of the attempt would find no
    // handler.
    InstallCallbacks();
    // Whole seconds, and at least one: a limit of 0 ms would fail every attempt at once.
    const double seconds = std::max(1.0, std::trunc(host_.Settings().Get(kSocketTimeout)));
    if (!socket_->CreateNonBlocking()) {
        Log(1, kLogCannotCreate);
        Stop();
        return false;
    }
    // The cap of one day keeps the product within an int: 86400 s is 86,400,000 ms.
    socket_->set_connect_timeout_ms(static_cast<int>(std::min(seconds, 86400.0) * 1000));
    // The proxy configured now, when it is meant for peers too; direct otherwise.
    socket_->SetProxy(ProxyConfig::Instance().ForPeers().value_or(ProxySettings{}));
    if (!socket_->Connect(address_)) {
        Log(1, kLogCannotCreate);
        socket_->Close();
        Stop();
        return false;
    }
    Log(3, kLogTryConnecting);
    // The handshake limit is not started here, because its time counts from the finished TCP
    // connection; OnConnect adds it.
    ScheduleTimers();
    return true;
}

void PeerConnection::StartIncoming(std::unique_ptr<ConnectionSocket> socket) {
    // The accepted socket is connected already, so this method sets the state that OnConnect sets
    // for an outgoing connection. Our part of the handshake is not queued here: Parse sends it
    // when handshake_.Read hands back bytes to send.
    socket_ = std::move(socket);
    incoming_ = true;
    tcp_connected_.store(true);
    // No remote address (the peer is gone already): 0.0.0.0 port 0, as the log shows it.
    address_ = socket_->RemoteAddress().value_or(PeerAddress{});
    ip_text_ = address_.IpText();
    connected_since_.store(host_.Now());
    last_send_progress_ = host_.Now();
    InstallCallbacks();
    Log(3, kLogAcceptNew);
    // The context already read the handshake head into the buffer: parse it in the first step.
    tasks_.AddTask(&PeerConnection::ParseTask, this, 0);
    ScheduleTimers();
    tasks_.AddTask(&PeerConnection::HandshakeLimitTask, this, kHandshakeLimitMs);
}

void PeerConnection::InstallCallbacks() {
    // The socket gets this object as a bare pointer and the static callbacks cast it back, so the
    // connection must stay at its address for as long as the socket can call.
    socket_->SetCallbacks(nullptr, &PeerConnection::OnClosed, &PeerConnection::OnConnect,
                          &PeerConnection::OnData, &PeerConnection::OnSendable, this);
    // on_sendable only after queued bytes went out: an idle connection costs no wake-ups.
    socket_->set_sendable_when_idle(false);
    // Whatever else the budget holds, any message we keep whole, and the handshake, can be
    // completed; a read pass may bring more while the budget has room.
    const int64_t floor = std::max<int64_t>(LargestKeptFrame(frames_.limits()), kHandshakeLength);
    // The limit is never below the floor: with a largest kept frame smaller than kReadBudget the
    // budget applies, with a larger one the limit equals the floor. Both are computed in 64 bits
    // and cut to the int32_t maximum before the casts.
    const int64_t limit = std::max<int64_t>(floor, ConnectionSocket::kReadBudget);
    socket_->set_receive_floor(
        static_cast<int32_t>(std::min<int64_t>(floor, std::numeric_limits<int32_t>::max())));
    socket_->set_receive_limit(
        static_cast<int32_t>(std::min<int64_t>(limit, std::numeric_limits<int32_t>::max())));
}

// Each of these tasks adds itself again when it runs, so one call here keeps them going. They
// start before the handshake is done, and most of them check for themselves whether there is
// anything to do yet.
void PeerConnection::ScheduleTimers() {
    const SettingsStore& settings = host_.Settings();
    tasks_.AddTask(&PeerConnection::KeepAliveTask, this,
                   Milliseconds(settings.Get(kKeepaliveInterval)));
    // Only the first check comes after kTimeoutCheckInterval; from then on ReceiveTimeoutTask
    // spaces its runs by kTimeout.
    tasks_.AddTask(&PeerConnection::ReceiveTimeoutTask, this,
                   Milliseconds(settings.Get(kTimeoutCheckInterval)));
    tasks_.AddTask(&PeerConnection::TrimTask, this, kTrimPeriodMs);
    tasks_.AddTask(&PeerConnection::ExchangeTask, this, kExchangePeriodMs);
    tasks_.AddTask(&PeerConnection::LazyTask, this, kLazyPeriodMs);
    tasks_.AddTask(&PeerConnection::StallCheckTask, this, kStallCheckPeriodMs);
    tasks_.AddTask(&PeerConnection::Download5sTask, this, kDownload5sMs);
    tasks_.AddTask(&PeerConnection::Download30sTask, this, kDownload30sMs);
}

// ---- Socket callbacks --------------------------------------------------------------------------

void PeerConnection::OnClosed(ConnectionSocket&, void* context, int) {
    auto* self = static_cast<PeerConnection*>(context);
    self->Log(3, kLogPeerClosed);
    // Stop tears nothing down, so the connection still exists when control returns to the socket
    // that made this call.
    self->Stop();
}

void PeerConnection::OnConnect(ConnectionSocket&, void* context, int code) {
    auto* self = static_cast<PeerConnection*>(context);
    if (code != ConnectionSocket::kConnectMade) {
        // The queue entry goes back to the manager before the connection ends, because this object
        // holds it in source_ and goes away with it.
        if (self->source_) self->manager_.ReturnSource(*self->source_, self->host_.Now());
        self->Log(1, kLogConnectFailed);
        self->Stop();
        return;
    }
    self->tcp_connected_.store(true);
    self->connected_since_.store(self->host_.Now());
    // Stall detection measures from this time. Without a fresh start value, the first
    // StallCheckTask with unsent bytes could take the time before the connection for a stall.
    self->last_send_progress_ = self->host_.Now();
    self->manager_.OnOutgoingConnected();
    self->Log(3, kLogPeerConnected);
    // The handshake has to be the first thing on the wire. The other senders wait for
    // handshake_done_, so nothing can get in front of it.
    self->Queue(self->handshake_.Opening());
    self->tasks_.AddTask(&PeerConnection::HandshakeLimitTask, self, kHandshakeLimitMs);
}

void PeerConnection::OnData(ConnectionSocket&, void* context, int) {
    static_cast<PeerConnection*>(context)->Parse();
}

void PeerConnection::OnSendable(ConnectionSocket&, void* context, int) {
    static_cast<PeerConnection*>(context)->SendNextBlock();
}

// ---- Receive parser ----------------------------------------------------------------------------

void PeerConnection::Parse() {
    // Parse works through the buffer with a running offset and removes the consumed bytes in one
    // go at the end. It may be called with any amount of input: an incomplete handshake or frame
    // simply stays for the next call.
    if (!running_.load()) return;
    // Any arrival counts as a sign of life for ReceiveTimeoutTask, even when it completes no
    // message.
    last_receive_time_.store(host_.Now());
    ByteStream& buffer = socket_->receive_buffer();
    size_t consumed = 0;
    while (running_.load()) {
        const size_t length = static_cast<size_t>(std::max(buffer.length(), 0));
        if (consumed >= length) break;
        // The view is built anew in each round from the buffer's current pointer and length, as
        // nothing here guarantees that an earlier one still holds after a handler has run.
        const WireBytes rest(buffer.data() + consumed, length - consumed);
        if (!handshake_done_.load()) {
            const PeerHandshake::Step step = handshake_.Read(
                rest, [this](const PeerId& id) { return manager_.ContainsPeerId(id); });
            if (step.status == PeerHandshake::Status::kNeedMore) break;
            if (step.status == PeerHandshake::Status::kViolation) {
                Violate(step.violation);
                return;
            }
            if (!step.send.empty()) Queue(step.send);
            // Accepting the head consumes nothing. The next round reads the same bytes from the
            // start again, and the whole handshake is counted once, after CompleteHandshake.
            if (step.status == PeerHandshake::Status::kHeadAccepted) continue;
            CompleteHandshake();
            // Messages that arrived in the same read right behind the handshake are parsed by the
            // following rounds.
            consumed += kHandshakeLength;
            continue;
        }
        const FrameResult frame = frames_.Read(rest);
        if (frame.status == FrameResult::Status::kNeedMore) break;
        if (frame.status == FrameResult::Status::kViolation) {
            Violate(frame.violation);
            return;
        }
        // Keep-alives and frames with any other status are skipped by their size, without a
        // handler and without counting as the peer having spoken.
        const bool handled = frame.status == FrameResult::Status::kMessage && !frame.keep_alive;
        if (handled) spoke_since_handshake_.store(true);
        // No discard is needed on this return: a handler answers false only after Violate, which
        // has emptied the buffer.
        if (handled && !Dispatch(frame.id, frame.payload)) return;
        consumed += frame.frame_size;
    }
    // With whole frames of 5 and 17 bytes followed by 3 bytes of another, consumed is 22 and the 3
    // bytes remain. Discarding only here also keeps the payload views valid while the handlers
    // read them.
    if (consumed > 0 && running_.load()) buffer.Discard(static_cast<int32_t>(consumed), true);
}

void PeerConnection::Receive(WireBytes bytes) {
    ByteStream& buffer = socket_->receive_buffer();
    // Moves to the end first, so the new bytes continue a partly received frame instead of
    // overwriting it.
    buffer.Seek(0, 2);
    buffer.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    Parse();
}

void PeerConnection::CompleteHandshake() {
    const PeerId& remote = handshake_.remote_id();
    // Client identification runs here, on the id and the extension flag the remote sent.
    if (!handshake_.expected()) peer_info_.SetPeerId(remote, handshake_.extension_flag());
    download_.SetRequestLimit(PipelineLimitOf(remote));
    // In the BitTorrent protocol a bitfield may only be the first message after the handshake. It
    // is queued before handshake_done_ is set, because that flag is what allows interest, requests
    // and haves to go out.
    SendBitfield();
    handshake_done_.store(true);
    if (handshake_.extension_flag() != 0 && peer_info_.IsOwnFamily()) Queue(EncodeIdentify());
    // LazyTask counts from here, so a new peer gets the full time limit before it can be called
    // lazy.
    last_activity_time_ = host_.Now();
    if (Choker* choker = host_.PeerChoker()) choker->ConnectionMade(this);
}

// Finds the handler of a message id in a table built at compile time. The table has an entry for
// each of the 256 values of a byte, so any id is a valid index, and ids without a row yield
// nullptr.
PeerConnection::MessageHandler PeerConnection::HandlerOf(uint8_t id) {
    struct Registration {
        MessageId id;
        MessageHandler handle;
    };
    // A new kind of message is a row here (and its length rule in the codec's table).
    static constexpr Registration kRegistrations[] = {
        {MessageId::kChoke, &PeerConnection::OnChokeMessage},
        {MessageId::kUnchoke, &PeerConnection::OnUnchokeMessage},
        {MessageId::kInterested, &PeerConnection::OnInterestedMessage},
        {MessageId::kNotInterested, &PeerConnection::OnNotInterestedMessage},
        {MessageId::kHave, &PeerConnection::OnHaveMessage},
        {MessageId::kBitfield, &PeerConnection::OnBitfieldMessage},
        {MessageId::kRequest, &PeerConnection::OnRequestMessage},
        {MessageId::kPiece, &PeerConnection::OnPieceMessage},
        {MessageId::kCancel, &PeerConnection::OnCancelMessage},
        {MessageId::kIdentify, &PeerConnection::OnIdentifyMessage},
        {MessageId::kPeerRequest, &PeerConnection::OnPeerRequestMessage},
        {MessageId::kPeerList, &PeerConnection::OnPeerListMessage},
    };
    // The frame reader hands over only the ids of the codec's table, so a handler of any other
    // id would never run.
    static_assert(std::all_of(
        std::begin(kRegistrations), std::end(kRegistrations),
        [](const Registration& row) { return HasMessageRule(static_cast<uint8_t>(row.id)); }));
    static constexpr std::array<MessageHandler, 256> kHandlers = [] {
        std::array<MessageHandler, 256> handlers{};
        for (const Registration& row : kRegistrations) {
            handlers[static_cast<uint8_t>(row.id)] = row.handle;
        }
        return handlers;
    }();
    return kHandlers[id];
}

// Returning false means that the connection has been ended through Violate and Parse must stop at
// once. Input that is merely ignored returns true.
bool PeerConnection::Dispatch(uint8_t id, WireBytes payload) {
    const MessageHandler handle = HandlerOf(id);
    // Unknown ids are accepted and ignored.
    if (handle == nullptr) return true;
    return (this->*handle)(payload);
}

bool PeerConnection::OnChokeMessage(WireBytes) {
    download_.OnChoke();
    return true;
}

bool PeerConnection::OnUnchokeMessage(WireBytes) {
    download_.OnUnchoke();
    return true;
}

bool PeerConnection::OnInterestedMessage(WireBytes) {
    if (upload_.OnInterested()) {
        if (Choker* choker = host_.PeerChoker()) choker->PeerInterested(this);
    }
    return true;
}

bool PeerConnection::OnNotInterestedMessage(WireBytes) {
    if (upload_.OnNotInterested()) {
        if (Choker* choker = host_.PeerChoker()) choker->PeerNotInterested(this);
    }
    return true;
}

bool PeerConnection::OnHaveMessage(WireBytes payload) {
    const std::optional<uint32_t> index = ReadHave(payload);
    // With 10 pieces, index 9 is accepted and index 10 ends the connection, as does a payload that
    // cannot be read.
    if (!index || *index >= piece_count_) {
        Violate(Violation::kHaveIndex);
        return false;
    }
    download_.OnHave(*index);
    return true;
}

bool PeerConnection::OnBitfieldMessage(WireBytes payload) {
    // The length rule counts the message id byte, which the payload no longer contains: a 10-byte
    // bitfield is judged as length 11.
    if (!BitfieldLengthAccepted(static_cast<uint32_t>(payload.size() + 1), piece_count_)) {
        Violate(Violation::kBitfieldLength);
        return false;
    }
    if (!download_.OnBitfield(payload)) {
        Violate(Violation::kBitfieldTakesPieces);
        return false;
    }
    return true;
}

bool PeerConnection::OnPieceMessage(WireBytes payload) {
    // Pieces and requests are the messages that count as activity for LazyTask. The time is taken
    // before the payload is read, so an unreadable piece counts too; it is then ignored, not
    // treated as a violation.
    last_activity_time_ = host_.Now();
    if (const auto piece = ReadPiece(payload))
        download_.OnPiece(piece->index, piece->begin, piece->block);
    return true;
}

bool PeerConnection::OnCancelMessage(WireBytes payload) {
    if (const auto request = ReadBlockRequest(payload)) upload_.OnCancel(*request);
    return true;
}

bool PeerConnection::OnIdentifyMessage(WireBytes payload) {
    // Once set, this stays set for the connection. Peer requests and lists are ignored until then,
    // and ExchangeTask sends no request of its own.
    if (IsIdentifyPayload(payload)) peer_speaks_exchange_ = true;
    return true;
}

bool PeerConnection::OnPeerRequestMessage(WireBytes payload) {
    if (const auto request = ReadPeerRequest(payload); request && peer_speaks_exchange_)
        AnswerPeerRequest(*request);
    return true;
}

bool PeerConnection::OnPeerListMessage(WireBytes payload) {
    // Only the answer to our own peer request counts, and only as many addresses as we asked
    // for: a list nobody asked for would crowd the address queue.
    if (peer_list_wanted_ == 0 || !peer_speaks_exchange_) return true;
    if (const auto entries = ReadPeerList(payload))
        manager_.AddExchangePeers(*entries, peer_list_wanted_);
    // One request admits one list: a second one meets 0 above and is ignored. An unreadable list
    // uses up the request as well.
    peer_list_wanted_ = 0;
    return true;
}

bool PeerConnection::OnRequestMessage(WireBytes payload) {
    last_activity_time_ = host_.Now();
    const std::optional<BlockRequest> request = ReadBlockRequest(payload);
    if (!request) return true;
    // Set only for a readable request, unlike the activity time above. StallCheckTask uses it to
    // tell whether the peer asks for data.
    last_request_time_ = host_.Now();
    RequestLimits limits;
    limits.refuse_silently = !host_.IsActive() || host_.IsPaused();
    // The sizes come from the store at the time of each request, not from the values kept since
    // construction.
    if (PieceStore* store = host_.OpenStore()) {
        limits.torrent_loaded = true;
        limits.piece_count = store->PieceCount();
        limits.piece_length = store->PieceLength();
        limits.total_length = store->TotalLength();
    }
    const RequestVerdict verdict = upload_.OnRequest(*request, limits);
    if (verdict == RequestVerdict::kViolation) {
        Violate(Violation::kRequestRejected);
        return false;
    }
    // Tries to send at once instead of waiting for the next service step. If an earlier block is
    // still leaving, SendNextBlock does nothing and the request waits its turn.
    if (verdict == RequestVerdict::kQueued) SendNextBlock();
    return true;
}

void PeerConnection::AnswerPeerRequest(const PeerRequest& request) {
    // Any only_seeds value other than 1 counts as false. When there are no candidates no answer is
    // sent at all, not even an empty list.
    const std::vector<PeerEndpoint> entries =
        manager_.ExchangeCandidates(request.only_seeds == 1, request.wanted);
    if (!entries.empty()) Queue(EncodePeerList(entries));
}

// ---- Sending -----------------------------------------------------------------------------------

void PeerConnection::Queue(std::string_view bytes) {
    // Bytes queued without a connected socket are dropped, and the caller is not told.
    if (!socket_ || !socket_->connected()) return;
    ByteStream& out = socket_->send_buffer();
    out.Seek(0, 2);
    out.Write(bytes);
}

void PeerConnection::SendBitfield() {
    PieceStore* store = host_.OpenStore();
    // With no piece to offer the message is left out, which the protocol permits.
    if (store == nullptr || store->Statistics().total_have == 0) return;
    const std::vector<uint8_t> bits = store->HaveBitfield();
    Queue(EncodeBitfield(bits));
}

// Moves the first waiting request into the send buffer. It is called when a request arrives, when
// the socket has sent its bytes and in each service step with requests waiting, so an early return
// only postpones the block.
void PeerConnection::SendNextBlock() {
    if (!running_.load() || !socket_->connected()) return;
    if (!host_.IsActive() || host_.IsPaused()) return;
    // One block at a time: the next one follows when this one has left.
    if (socket_->send_buffer().length() > 0) return;
    const std::optional<BlockRequest> request = upload_.FrontRequest();
    // At the upload limit the request stays queued, and ServiceStep tries again.
    if (!request || host_.UploadLimitReached()) return;
    block_.resize(request->length);
    const PeerHost::UploadRead read = host_.ReadForUpload(*request, block_.data());
    // Its piece is on its way from the disk: the request stays first in line.
    if (read == PeerHost::UploadRead::kPending) return;
    if (read == PeerHost::UploadRead::kFailed) {
        upload_.PopFront();
        Log(1, kLogSendingPieceFailed);
        Stop();
        return;
    }
    // The header announces the length of the data, so the block must follow it directly with
    // nothing queued in between.
    Queue(EncodePieceHeader(request->index, request->begin, request->length));
    Queue(std::string_view(reinterpret_cast<const char*>(block_.data()), block_.size()));
    // Removed only once the block is in the send buffer. The returns above for a busy buffer, a
    // reached limit or a pending read leave the request in first place.
    upload_.PopFront();
    upload_.CountSent(request->length);
    host_.CountUploaded(request->length);
}

// Like the two methods below, this only records the event. SendPending does the work in a later
// ServiceStep.
void PeerConnection::QueueHave(uint32_t index) {
    pending_haves_.push_back(index);
    has_pending_ = true;
}

void PeerConnection::QueueFailed(uint32_t index) {
    pending_failed_.push_back(index);
    has_pending_ = true;
}

void PeerConnection::QueueCancel(const BlockRequest& request) {
    pending_cancels_.push_back(request);
    has_pending_ = true;
}

void PeerConnection::SendPending() {
    if (!has_pending_) return;
    std::deque<uint32_t> haves;
    std::deque<BlockRequest> cancels;
    std::deque<uint32_t> failed;
    // The queues are swapped out and the flag cleared before any entry is handled. Whatever gets
    // queued during the loops lands in the empty queues, sets the flag again and is taken by the
    // next step.
    haves.swap(pending_haves_);
    cancels.swap(pending_cancels_);
    failed.swap(pending_failed_);
    has_pending_ = false;
    for (uint32_t index : haves) download_.OnPieceVerified(index);
    for (uint32_t index : failed) download_.OnPieceFailed(index);
    // Checked after all failed pieces have been passed on and before anything is sent, so a peer
    // at the limit gets no further messages from this step.
    if (download_.strikes() >= PeerDownload::kMaxStrikes) {
        Log(1, kLogBadData);
        Stop();
        return;
    }
    // The download side has been told above, but nothing may be sent yet. The haves and cancels
    // taken from the queues are dropped; CompleteHandshake sends the bitfield as the store has it
    // at that time.
    if (!handshake_done_.load()) return;
    // The blocks of a failed piece are requestable again, whichever connection brought them.
    if (!failed.empty()) download_.RequestMore();
    for (uint32_t index : haves) Queue(EncodeHave(index));
    haves_sent_ += haves.size();
    // A cancel goes out only for a request still outstanding towards this peer.
    for (const BlockRequest& request : cancels) {
        if (!download_.RemoveOutstanding(request)) continue;
        Queue(EncodeCancel(request));
        ++cancels_sent_;
    }
}

// A call before the handshake is complete sends nothing and is not kept for later. The same holds
// for SendNotInterested and SendRequest.
void PeerConnection::SendInterested() {
    if (handshake_done_.load()) Queue(EncodeInterested());
}

void PeerConnection::SendNotInterested() {
    if (handshake_done_.load()) Queue(EncodeNotInterested());
}

void PeerConnection::SendRequest(const BlockRequest& request) {
    if (handshake_done_.load()) Queue(EncodeRequest(request));
}

// Compares the wish with the state last announced and sends only the difference. A peer that is
// unchoked and choked again between two steps gets no message, and a wish made before the
// handshake waits in choke_wanted_ until it can be sent.
void PeerConnection::ApplyChokeWish() {
    if (!handshake_done_.load()) return;
    const bool wanted = choke_wanted_.load();
    if (wanted == upload_.IsChoked()) return;
    upload_.SetChoked(wanted);
    // Starts the time StallCheckTask allows the peer for its first request.
    if (!wanted) unchoked_at_ = host_.Now();
    Queue(wanted ? EncodeChoke() : EncodeUnchoke());
}

// ---- Service step ------------------------------------------------------------------------------

PeerConnection::TaskView PeerConnection::ViewTask() const {
    return TaskView{host_.IsActive(), host_.HasAllData()};
}

// One round of work for this connection. After kClose the caller should expect nothing more from
// it: once running_ is false, every later call returns kClose as well.
PeerConnection::StepResult PeerConnection::ServiceStep(double now, const TaskView& task) {
    if (!task.active) return StepResult::kClose;
    // When both sides hold all pieces, neither has anything to request from the other, so the
    // connection only takes up a place.
    if (task.all_data && handshake_done_.load() && download_.MissesNoPiece()) {
        Log(3, kLogPeerIsSeed);
        return StepResult::kClose;
    }
    if (!running_.load()) return StepResult::kClose;
    SendPending();
    ApplyChokeWish();
    // A block held back by the upload limit goes out once the limit allows it, and requests
    // held back by the download limit go out once it allows them.
    if (socket_->connected() && upload_.QueuedCount() > 0) SendNextBlock();
    if (download_.HeldByLimit()) download_.RequestMore();
    // Sending can end in Stop, through too many strikes or a failed read, and so can the timers.
    // That is why the flag is tested again after each stage.
    if (!running_.load()) return StepResult::kClose;
    tasks_.Poll(now);
    if (!running_.load()) return StepResult::kClose;
    // Recorded last, so the figures show what is left after this round's sending and timers.
    send_backlog_.store(socket_->send_buffer().length());
    receive_backlog_.store(socket_->receive_buffer().length());
    return StepResult::kContinue;
}

bool PeerConnection::IsIdle() const {
    return download_.Total() == 0 && !upload_.IsPeerInterested() && !download_.IsInterested();
}

void PeerConnection::SetChokeWanted(bool choke) {
    // The exchange returns the former wish, so the host is woken only by a real change.
    if (choke_wanted_.exchange(choke) != choke) host_.WakeUp();
}

void PeerConnection::Replace() {
    // The exchange lets only the first call through, so repeated calls log and stop once.
    if (replaced_.exchange(true)) return;
    Log(2, kLogReplaced);
    Stop();
}

// Ends the connection by flag only and may be called repeatedly. Waking the host makes the next
// ServiceStep, and with it kClose, come soon.
void PeerConnection::Stop() {
    running_.store(false);
    host_.WakeUp();
}

void PeerConnection::Log(int level, const char* format) {
    // The cast to long is required by the %ld in the formats.
    host_.Log().Write(level, format, ip_text_.c_str(), static_cast<long>(address_.port()));
}

// Logs the reason, throws away all received input and stops. Parse relies on the emptied buffer:
// it returns right afterwards without discarding what it had consumed.
void PeerConnection::Violate(Violation violation) {
    for (const LogLine& line : ViolationLog(violation)) Log(line.level, line.format);
    ByteStream& buffer = socket_->receive_buffer();
    buffer.Discard(buffer.length(), true);
    Stop();
}

// ---- Timers ------------------------------------------------------------------------------------

void PeerConnection::ParseTask(void* context) {
    static_cast<PeerConnection*>(context)->Parse();
}

void PeerConnection::HandshakeLimitTask(void* context) {
    auto* self = static_cast<PeerConnection*>(context);
    // The task is not cancelled when the handshake succeeds; it still runs and ends here.
    if (self->handshake_done_.load()) return;
    self->Log(2, kLogHandshakeTimeout);
    self->Stop();
}

void PeerConnection::KeepAliveTask(void* context) {
    auto* self = static_cast<PeerConnection*>(context);
    // Scheduled again before anything else, as in the other repeating tasks, so no early return
    // can end the series. The interval is read anew each time, so a changed setting applies from
    // the next round.
    self->tasks_.AddTask(&PeerConnection::KeepAliveTask, self,
                         Milliseconds(self->host_.Settings().Get(kKeepaliveInterval)));
    if (self->handshake_done_.load()) self->Queue(EncodeKeepAlive());
}

void PeerConnection::ReceiveTimeoutTask(void* context) {
    auto* self = static_cast<PeerConnection*>(context);
    const double timeout = self->host_.Settings().Get(kTimeout);
    self->tasks_.AddTask(&PeerConnection::ReceiveTimeoutTask, self, Milliseconds(timeout));
    // Silence is noticed only at a check, so a close can come well after the limit. With a timeout
    // of 120 s, a check at 0 and the last byte at 1, the check at 120 lets the peer pass and the
    // one at 240 closes it.
    if (self->handshake_done_.load() &&
        self->host_.Now() - timeout > self->last_receive_time_.load()) {
        self->Log(1, kLogPeerTimeout);
        self->Stop();
    }
}

void PeerConnection::TrimTask(void* context) {
    auto* self = static_cast<PeerConnection*>(context);
    self->tasks_.AddTask(&PeerConnection::TrimTask, self, kTrimPeriodMs);
    if (!self->tcp_connected_.load()) return;
    if (self->download_.IsSnubbed()) self->socket_->receive_buffer().Shrink();
    // The send buffer is shrunk only while no blocks are due to the peer, because it is choked or
    // not interested.
    if (self->upload_.IsChoked() || !self->upload_.IsPeerInterested())
        self->socket_->send_buffer().Shrink();
}

void PeerConnection::ExchangeTask(void* context) {
    auto* self = static_cast<PeerConnection*>(context);
    self->tasks_.AddTask(&PeerConnection::ExchangeTask, self, kExchangePeriodMs);
    if (!self->tcp_connected_.load() || !self->handshake_done_.load()) return;
    const double now = self->host_.Now();
    // The first examination always qualifies.
    if (self->exchanged_ && now - self->last_exchange_time_ <= kExchangeInterval) return;
    if (self->peer_speaks_exchange_) {
        const int64_t max_allow_in = self->host_.Settings().Get(kMaxAllowIn);
        const ConnectionCounts counts = self->manager_.Counts();
        const PeerRequest request = MakePeerRequest(counts.connected, max_allow_in);
        self->Queue(EncodePeerRequest(request));
        // Remembered so that OnPeerListMessage accepts one answer, with at most this many
        // addresses.
        self->peer_list_wanted_ = request.wanted;
    }
    // The interval starts again even if no request was sent, so a peer that has not identified
    // itself by now is looked at again only after the interval has passed.
    self->exchanged_ = true;
    self->last_exchange_time_ = now;
}

void PeerConnection::Download5sTask(void* context) {
    auto* self = static_cast<PeerConnection*>(context);
    self->tasks_.AddTask(&PeerConnection::Download5sTask, self, kDownload5sMs);
    if (self->handshake_done_.load()) self->download_.Tick5s();
}

void PeerConnection::Download30sTask(void* context) {
    auto* self = static_cast<PeerConnection*>(context);
    self->tasks_.AddTask(&PeerConnection::Download30sTask, self, kDownload30sMs);
    if (self->handshake_done_.load()) self->download_.Tick30s();
}

// Decides once a second whether uploading to this peer is stuck, either because it does not read
// or because it does not ask. The result is only stored in upload_stalled_; nothing is closed
// here.
void PeerConnection::StallCheckTask(void* context) {
    auto* self = static_cast<PeerConnection*>(context);
    self->tasks_.AddTask(&PeerConnection::StallCheckTask, self, kStallCheckPeriodMs);
    const ConnectionSocket& socket = *self->socket_;
    const double now = self->host_.Now();
    // The system acknowledges what the remote's TCP took in; once the remote stops reading,
    // its window closes and the count stands still (but for the odd window update), however
    // much waits behind it. Bytes in our own buffer while the system holds none are on their
    // way, not stuck.
    const int64_t unsent = socket.SystemUnsent();
    // With 100,000 bytes handed to the system and 30,000 of them unsent, 70,000 count as
    // acknowledged.
    const uint64_t acknowledged = socket.bytes_sent() - static_cast<uint64_t>(unsent);
    // The mark moves only when progress is recorded. Small gains therefore add up over several
    // checks until they reach kUploadProgressBytes, and a slow reader is not judged by a single
    // second.
    if (unsent == 0 || acknowledged >= self->acknowledged_ + kUploadProgressBytes) {
        self->last_send_progress_ = now;
        self->acknowledged_ = acknowledged;
    }
    const bool not_reading = now - self->last_send_progress_ >= kUploadStallSeconds;
    // Unchoked and interested, yet no request for a while (a remote that never reads never
    // sees the unchoke either): it does not ask until it sends a request again, choked or not.
    const UploadState upload = self->upload_.State();
    // The later of the two times counts, so a peer unchoked just now gets the full waiting time
    // even if its last request is long past.
    const double asked = std::max(self->unchoked_at_, self->last_request_time_);
    if (!upload.choked && upload.peer_interested && upload.queued == 0 &&
        now - asked >= kUploadIdleSeconds) {
        self->not_asking_since_ = now;
    }
    // A value of -1 means the peer is not under suspicion. If it was marked at 100 and then
    // choked, the mark stays, as the condition above no longer changes it; a request at 130 is
    // later than 100 and clears it.
    if (self->last_request_time_ > self->not_asking_since_) self->not_asking_since_ = -1;
    self->upload_stalled_.store(not_reading || self->not_asking_since_ >= 0);
}

void PeerConnection::LazyTask(void* context) {
    auto* self = static_cast<PeerConnection*>(context);
    self->tasks_.AddTask(&PeerConnection::LazyTask, self, kLazyPeriodMs);
    if (!self->tcp_connected_.load() || !self->handshake_done_.load()) return;
    const double limit = self->host_.Settings().Get(kKillLazypeerTime);
    // Activity is the completed handshake, a piece or a request. A peer that sends only
    // keep-alives passes ReceiveTimeoutTask but is closed here.
    if (self->host_.Now() - self->last_activity_time_ > limit) {
        self->Log(1, kLogPeerLazy);
        self->Stop();
    }
}

}  // namespace vlk
