/*
 * Runs one announce over UDP, with the wire format kept in free functions and the waiting in
 * UdpTrackerClient. Announce parses the URL and starts the lookup; OnResolved opens the socket;
 * StartExchange then sends the connect request and, once its reply has given a connection id, the
 * announce request. Loop events enter through OnResolved, OnReadable and the timer, and step_
 * tells them what is awaited. Endings other than Abort pass through Finish, whose callback may
 * destroy the client, so code that gets a failure back returns without touching a member.
 */
#include "kernel/tracker/udp_tracker_client.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "kernel/config/ini_file.h"
#include "kernel/net/host_lookup.h"
#include "kernel/platform/byte_order.h"
#include "kernel/platform/error_text.h"
#include "kernel/platform/random.h"
#include "kernel/tracker/http_tracker_client.h"

namespace vlk {

namespace {

constexpr std::string_view kScheme = "udp://";
constexpr size_t kMinUrlLength = 8;

constexpr const char* kInvalidUrl = "URL is invalid!";
constexpr const char* kBadData = "Bad data from tracker!";

// Action and transaction id, the first 8 bytes of every reply: our transaction, then an error
// reply, or the action the step waits for at the size that step needs. Only the tracker knows
// the transaction id, so a datagram that carries it and the step's action but is cut short is
// the tracker's answer, and bad (opentracker answers so for a torrent it does not serve).
UdpReplyCheck CheckReplyHead(const uint8_t* data, size_t size, uint32_t action, size_t min_size,
                             uint32_t transaction_id) {
    // The size test comes first because both reads need these 8 bytes.
    if (size < kUdpErrorReplyMin || ReadBigEndian32(data + 4) != transaction_id) {
        return UdpReplyCheck::kNotTheAnswer;
    }
    const uint32_t got = ReadBigEndian32(data);
    // Tested before the awaited action, so an error reply can end either exchange.
    if (got == kUdpActionError) return UdpReplyCheck::kErrorReply;
    if (got != action) return UdpReplyCheck::kNotTheAnswer;
    // A connect reply of 12 bytes with our id gets here and is bad data, since that step needs 16.
    return size < min_size ? UdpReplyCheck::kBadData : UdpReplyCheck::kOk;
}

std::string DottedText(const uint8_t* address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, address, text, sizeof text);
    return text;
}

}  // namespace

std::optional<UdpTrackerAddress> ParseUdpTrackerUrl(std::string_view url) {
    if (url.size() < kMinUrlLength || !IsUdpTrackerUrl(url)) {
        return std::nullopt;
    }
    const std::string_view rest = url.substr(kScheme.size());
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon + 1 == rest.size()) return std::nullopt;
    UdpTrackerAddress address;
    address.host = std::string(rest.substr(0, colon));
    uint16_t port = 0;
    for (size_t i = colon + 1; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        // 65537 becomes 1: 6553 * 10 + 7 is cut to its low 16 bits.
        port = static_cast<uint16_t>(port * 10 + (rest[i] - '0'));  // wraps like a 16-bit field
    }
    address.port = port;
    return address;
}

uint32_t UdpEventCode(std::string_view event) {
    if (EqualsIgnoreCase(event, "started")) return 2;
    if (EqualsIgnoreCase(event, "completed")) return 1;
    if (EqualsIgnoreCase(event, "stopped")) return 3;
    return 0;
}

UdpConnectRequest BuildUdpConnectRequest(uint32_t transaction_id) {
    UdpConnectRequest packet{};
    WriteBigEndian64(packet.data(), kUdpProtocolId);
    WriteBigEndian32(packet.data() + 8, kUdpActionConnect);
    WriteBigEndian32(packet.data() + 12, transaction_id);
    return packet;
}

UdpAnnounceRequest BuildUdpAnnounceRequest(const AnnounceRequest& request, uint64_t connection_id,
                                           uint32_t transaction_id) {
    UdpAnnounceRequest packet{};
    uint8_t* p = packet.data();
    WriteBigEndian64(p, connection_id);
    WriteBigEndian32(p + 8, kUdpActionAnnounce);
    WriteBigEndian32(p + 12, transaction_id);
    std::memcpy(p + 16, request.info_hash.data(), request.info_hash.size());
    std::memcpy(p + 36, request.peer_id.data(), request.peer_id.size());
    // On the wire left comes before uploaded, the reverse of their order in AnnounceRequest.
    WriteBigEndian64(p + 56, request.downloaded);
    WriteBigEndian64(p + 64, request.left);
    WriteBigEndian64(p + 72, request.uploaded);
    WriteBigEndian32(p + 80, UdpEventCode(request.event));
    // inet_addr gives network order already; an address it cannot read is all ones.
    const in_addr_t report_ip =
        request.report_ip.empty() ? 0 : inet_addr(request.report_ip.c_str());
    // Copied as bytes, since WriteBigEndian32 would swap the order a second time on a
    // little-endian host.
    std::memcpy(p + 84, &report_ip, sizeof report_ip);
    WriteBigEndian32(p + 88, 0);  // key
    // All ones is -1, the protocol's request for the tracker's default number; with 10 peers of 50
    // wanted it is sent, with 50 of 50 the field is 0.
    WriteBigEndian32(p + 92, request.peer_count < request.peers_wanted ? 0xFFFFFFFFu : 0u);
    WriteBigEndian16(p + 96, request.port);
    WriteBigEndian16(p + 98, 0);
    return packet;
}

UdpReplyCheck ParseUdpConnectReply(const uint8_t* data, size_t size, uint32_t transaction_id,
                                   uint64_t& connection_id) {
    const UdpReplyCheck head =
        CheckReplyHead(data, size, kUdpActionConnect, kUdpConnectReplyMin, transaction_id);
    if (head != UdpReplyCheck::kOk) return head;
    connection_id = ReadBigEndian64(data + 8);
    return UdpReplyCheck::kOk;
}

UdpReplyCheck ParseUdpAnnounceReply(const uint8_t* data, size_t size, uint32_t transaction_id,
                                    AnnounceOutcome& outcome) {
    const UdpReplyCheck head =
        CheckReplyHead(data, size, kUdpActionAnnounce, kUdpAnnounceReplyMin, transaction_id);
    if (head != UdpReplyCheck::kOk) return head;
    // The head check ensures that size is at least 20, so the subtraction cannot wrap. 38 bytes
    // hold 3 peers; 40 leave 2 bytes over and are refused. Both checks precede the first write to
    // outcome.
    if ((size - kUdpAnnounceReplyMin) % kUdpPeerSize != 0) return UdpReplyCheck::kBadData;
    // An interval of 0 would re-announce on every tick: keep the default then, as for HTTP.
    const uint32_t interval = ReadBigEndian32(data + 8);
    outcome.interval = interval > 0 ? interval : kDefaultTrackerInterval;
    outcome.num_peers = ReadBigEndian32(data + 12);
    outcome.done_peers = ReadBigEndian32(data + 16);
    outcome.peers.clear();
    // A datagram holds up to 10,914 entries; we keep as many as from an HTTP tracker.
    const size_t kept = std::min((size - kUdpAnnounceReplyMin) / kUdpPeerSize, kMaxTrackerPeers);
    // kept is rounded down and capped, so end does not pass size and each 6-byte entry read lies
    // inside the datagram.
    const size_t end = kUdpAnnounceReplyMin + kept * kUdpPeerSize;
    outcome.peers.reserve(kept);
    for (size_t at = kUdpAnnounceReplyMin; at < end; at += kUdpPeerSize) {
        TrackerPeer peer;
        peer.ip = DottedText(data + at);
        peer.port = ReadBigEndian16(data + at + 4);
        outcome.peers.push_back(std::move(peer));
    }
    return UdpReplyCheck::kOk;
}

std::string UdpErrorMessage(const uint8_t* data, size_t size) {
    // Also keeps end - kUdpErrorReplyMin below from wrapping on a shorter datagram.
    if (size <= kUdpErrorReplyMin) return {};
    size_t end = size;
    while (end > kUdpErrorReplyMin && data[end - 1] == 0) --end;
    end = std::min(end, kUdpErrorReplyMin + kUdpMaxErrorText);
    std::string message;
    message.reserve(end - kUdpErrorReplyMin);
    for (size_t at = kUdpErrorReplyMin; at < end; ++at) {
        const uint8_t byte = data[at];
        message.push_back(byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '?');
    }
    return message;
}

UdpTrackerClient::UdpTrackerClient(EventLoop& loop, ClockSource clock)
    : loop_(loop), clock_(std::move(clock)) {}

// The loop's callbacks hold this, so the lookup, watch and timer must be gone before the members
// are.
UdpTrackerClient::~UdpTrackerClient() {
    Abort();
}

void UdpTrackerClient::Announce(const AnnounceRequest& request, Done done) {
    // An announce still running is dropped here, and its done is replaced below without being
    // called.
    Stop();
    outcome_ = AnnounceOutcome{};
    request_ = request;
    done_ = std::move(done);
    busy_ = true;

    const std::optional<UdpTrackerAddress> address = ParseUdpTrackerUrl(request.url);
    if (!address) {
        // Reported from the loop, not from inside Announce: the caller may not expect done yet.
        outcome_.error = true;
        outcome_.error_code = -1;
        outcome_.error_text = ErrorWithCode(-1, kInvalidUrl);
        // step_ is still kIdle, so CheckTimeouts leaves this report alone; keeping the id in
        // timer_ lets Stop cancel it.
        timer_ = loop_.AddTimer(0, [this] {
            timer_ = 0;
            Finish();
        });
        return;
    }
    tracker_ = sockaddr_in{};
    tracker_.sin_family = AF_INET;
    tracker_.sin_port = htons(address->port);
    step_ = Step::kResolving;
    deadline_ = clock_() + kLookupTimeoutMs / 1000.0;
    lookup_ = HostLookup::Start(loop_, address->host,
                                [this](const LookupResult& result) { OnResolved(result); });
    ArmTimer();
}

void UdpTrackerClient::Abort() {
    Stop();
    done_ = nullptr;
    busy_ = false;
}

void UdpTrackerClient::CheckTimeouts() {
    // A timer that fires before the deadline on clock_ is armed again for the rest, so the loop's
    // own time does not decide a time-out.
    if (step_ == Step::kIdle || clock_() < deadline_) {
        if (step_ != Step::kIdle) ArmTimer();
        return;
    }
    // The lookup gets one try. An exchange sends at about 0, 15, 30 and 45 seconds and gives up at
    // 60, when attempts_ is 4.
    if (step_ == Step::kResolving || attempts_ >= kMaxAttempts) {
        FailWithErrno(ETIMEDOUT);
        return;
    }
    SendAttempt();
}

void UdpTrackerClient::OnResolved(const LookupResult& result) {
    lookup_.reset();
    if (!result.ok) {
        Fail(result.error, result.error_text);
        return;
    }
    // Stored without htonl, so result.ip has to be in network order.
    tracker_.sin_addr.s_addr = result.ip;
    // OpenSocket has already reported the failure, and this client may be gone.
    if (!OpenSocket()) return;
    StartExchange(Step::kConnectExchange);
}

bool UdpTrackerClient::OpenSocket() {
    // Connected: the kernel delivers only the tracker's datagrams, not those of any sender who
    // learnt our port.
    if (!socket_.Create(SOCK_DGRAM) || !socket_.SetBlocking(false, true) ||
        !socket_.Connect(tracker_)) {
        FailWithErrno(socket_.last_error());
        return false;
    }
    if (buffer_.empty()) buffer_.resize(kUdpMaxDatagram);
    watch_ = loop_.Watch(socket_.handle(), EPOLLIN, [this](uint32_t) { OnReadable(); });
    return true;
}

uint32_t UdpTrackerClient::NewTransactionId() {
    uint32_t id = 0;
    RandomBytes(reinterpret_cast<uint8_t*>(&id), sizeof id);
    return id;
}

void UdpTrackerClient::StartExchange(Step step) {
    step_ = step;
    attempts_ = 0;
    // Set once per exchange, not per send, so a late reply to an earlier send still matches. A
    // leftover connect reply does not pass in the announce exchange.
    transaction_id_ = NewTransactionId();
    SendAttempt();
}

void UdpTrackerClient::SendAttempt() {
    ++attempts_;
    bool sent = false;
    if (step_ == Step::kConnectExchange) {
        const UdpConnectRequest packet = BuildUdpConnectRequest(transaction_id_);
        sent = SendDatagram(packet.data(), packet.size());
    } else {
        const UdpAnnounceRequest packet =
            BuildUdpAnnounceRequest(request_, connection_id_, transaction_id_);
        sent = SendDatagram(packet.data(), packet.size());
    }
    // SendDatagram ended the announce, so arming a timer now would touch a client that may be
    // destroyed.
    if (!sent) return;
    deadline_ = clock_() + kReceiveTimeoutMs / 1000.0;
    ArmTimer();
}

bool UdpTrackerClient::SendDatagram(const uint8_t* data, size_t length) {
    const int size = static_cast<int>(length);
    int sent = socket_.Send(data, size, 0);
    // A refusal (ICMP) of an earlier datagram is reported once, by the next call, and this
    // datagram did not go: send it again.
    if (sent < 0 && socket_.last_error() == ECONNREFUSED) sent = socket_.Send(data, size, 0);
    if (sent == size) return true;
    // A datagram goes whole or not at all; a full send buffer counts as a failed send.
    FailWithErrno(socket_.last_error() != 0 ? socket_.last_error() : EMSGSIZE);
    return false;
}

void UdpTrackerClient::OnReadable() {
    if (step_ != Step::kConnectExchange && step_ != Step::kAnnounceExchange) return;
    const int received =
        socket_.Receive(buffer_.data(), static_cast<int>(buffer_.size()), MSG_TRUNC);
    if (received < 0) {
        const int error = socket_.last_error();
        // A refused port is no answer: the time-out sends again, as when a datagram is lost.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNREFUSED) {
            // deadline_ and the armed timer stay as they are, so these cases do not lengthen the
            // wait.
            return;
        }
        FailWithErrno(error);
        return;
    }
    // MSG_TRUNC gives the datagram's own length; none is longer than the buffer over IPv4.
    const size_t size = std::min(static_cast<size_t>(received), buffer_.size());
    if (step_ == Step::kConnectExchange) {
        OnConnectReply(buffer_.data(), size);
    } else {
        OnAnnounceReply(buffer_.data(), size);
    }
}

void UdpTrackerClient::OnConnectReply(const uint8_t* data, size_t size) {
    uint64_t connection_id = 0;
    const UdpReplyCheck check = ParseUdpConnectReply(data, size, transaction_id_, connection_id);
    if (EndsOrIgnores(check, data, size)) return;
    connection_id_ = connection_id;
    StartExchange(Step::kAnnounceExchange);
}

void UdpTrackerClient::OnAnnounceReply(const uint8_t* data, size_t size) {
    // outcome_ can be passed directly because the parser writes to it on kOk alone.
    const UdpReplyCheck check = ParseUdpAnnounceReply(data, size, transaction_id_, outcome_);
    if (EndsOrIgnores(check, data, size)) return;
    Finish();
}

// True means return at once: the datagram was ignored, or the announce ended and the client may no
// longer exist. Only false lets the caller use the parsed reply.
bool UdpTrackerClient::EndsOrIgnores(UdpReplyCheck check, const uint8_t* data, size_t size) {
    switch (check) {
        case UdpReplyCheck::kOk:
            return false;
        case UdpReplyCheck::kNotTheAnswer:
            return true;  // the receive wait goes on
        case UdpReplyCheck::kErrorReply:
            outcome_.failure_reason = UdpErrorMessage(data, size);
            Refused();
            return true;
        case UdpReplyCheck::kBadData:
            break;
    }
    Fail(-1, kBadData);
    return true;
}

void UdpTrackerClient::ArmTimer() {
    if (timer_ != 0) loop_.CancelTimer(timer_);
    const double delay = std::max(0.0, deadline_ - clock_());
    timer_ = loop_.AddTimer(delay, [this] {
        // This timer has fired; clearing its id first keeps ArmTimer and Stop from cancelling an
        // id that is no longer theirs.
        timer_ = 0;
        CheckTimeouts();
    });
}

// Can be called in any step and repeatedly, as ids of 0 are skipped.
void UdpTrackerClient::Stop() {
    lookup_.reset();
    // Unwatched before socket_.Close, while the handle is still open; once closed, the system may
    // give its number to another descriptor.
    if (watch_ != 0) loop_.Unwatch(watch_);
    watch_ = 0;
    if (timer_ != 0) loop_.CancelTimer(timer_);
    timer_ = 0;
    socket_.Close();
    step_ = Step::kIdle;
    attempts_ = 0;
}

void UdpTrackerClient::Refused() {
    outcome_.failed = true;
    Finish();
}

void UdpTrackerClient::Fail(long code, const std::string& text) {
    outcome_.error = true;
    outcome_.error_code = static_cast<int32_t>(code);
    outcome_.error_text = ErrorWithCode(code, text);
    Finish();
}

void UdpTrackerClient::FailWithErrno(int error_number) {
    Fail(error_number, ErrorText(error_number));
}

// Stop and the cleared busy_ come before the call, so done finds an idle client and may start
// another Announce on it.
void UdpTrackerClient::Finish() {
    Stop();
    busy_ = false;
    // Moved to a local so the function outlives the client if done destroys it, and a done_ set by
    // a nested Announce is not overwritten.
    Done done = std::move(done_);
    done_ = nullptr;
    // Copies: done may destroy this client, and nothing of it is touched after.
    const AnnounceOutcome outcome = outcome_;
    if (done) done(outcome);
}

}  // namespace vlk
