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

namespace vlk {

namespace {

constexpr std::string_view kScheme = "udp://";
constexpr size_t kMinUrlLength = 8;
// Transaction ids are Rand() moved up by this much: 65535 ... 98302.
constexpr uint32_t kTransactionIdBase = 65535;

constexpr const char* kInvalidUrl = "URL is invalid!";
constexpr const char* kBadData = "Bad data from tracker!";
constexpr const char* kConnectWrongTransaction = "Transacton id is illegal!";
constexpr const char* kAnnounceWrongTransaction = "UDP protocol - Transacton id is illegal!";

// The size a step allows, then action and transaction id, the first 8 bytes of every reply.
UdpReplyCheck CheckReplyHead(const uint8_t* data, size_t size, size_t min_size, size_t max_size,
                             uint32_t transaction_id) {
    if (size > max_size) return UdpReplyCheck::kTooLong;
    if (size < min_size) return UdpReplyCheck::kBadData;
    if (ReadBigEndian32(data) == kUdpActionError) return UdpReplyCheck::kErrorReply;
    if (ReadBigEndian32(data + 4) != transaction_id) return UdpReplyCheck::kWrongTransaction;
    return UdpReplyCheck::kOk;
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
    WriteBigEndian64(p + 56, request.downloaded);
    WriteBigEndian64(p + 64, request.left);
    WriteBigEndian64(p + 72, request.uploaded);
    WriteBigEndian32(p + 80, UdpEventCode(request.event));
    // inet_addr gives network order already; an address it cannot read is all ones.
    const in_addr_t report_ip =
        request.report_ip.empty() ? 0 : inet_addr(request.report_ip.c_str());
    std::memcpy(p + 84, &report_ip, sizeof report_ip);
    WriteBigEndian32(p + 88, 0);  // key
    WriteBigEndian32(p + 92, request.peer_count < request.peers_wanted ? 0xFFFFFFFFu : 0u);
    WriteBigEndian16(p + 96, request.port);
    WriteBigEndian16(p + 98, 0);
    return packet;
}

UdpReplyCheck ParseUdpConnectReply(const uint8_t* data, size_t size, uint32_t transaction_id,
                                   uint64_t& connection_id) {
    const UdpReplyCheck head =
        CheckReplyHead(data, size, kUdpConnectReplySize, kUdpConnectReplySize, transaction_id);
    if (head != UdpReplyCheck::kOk) return head;
    connection_id = ReadBigEndian64(data + 8);
    return UdpReplyCheck::kOk;
}

UdpReplyCheck ParseUdpAnnounceReply(const uint8_t* data, size_t size, uint32_t transaction_id,
                                    AnnounceOutcome& outcome) {
    const UdpReplyCheck head =
        CheckReplyHead(data, size, kUdpAnnounceReplyMin, kUdpAnnounceReplyMax, transaction_id);
    if (head != UdpReplyCheck::kOk) return head;
    if ((size - kUdpAnnounceReplyMin) % kUdpPeerSize != 0) return UdpReplyCheck::kBadData;
    outcome.interval = ReadBigEndian32(data + 8);
    outcome.num_peers = ReadBigEndian32(data + 12);
    outcome.done_peers = ReadBigEndian32(data + 16);
    outcome.peers.clear();
    outcome.peers.reserve((size - kUdpAnnounceReplyMin) / kUdpPeerSize);
    for (size_t at = kUdpAnnounceReplyMin; at < size; at += kUdpPeerSize) {
        TrackerPeer peer;
        peer.ip = DottedText(data + at);
        peer.port = ReadBigEndian16(data + at + 4);
        outcome.peers.push_back(std::move(peer));
    }
    return UdpReplyCheck::kOk;
}

UdpTrackerClient::UdpTrackerClient(EventLoop& loop, ClockSource clock)
    : loop_(loop), clock_(std::move(clock)) {}

UdpTrackerClient::~UdpTrackerClient() {
    Abort();
}

void UdpTrackerClient::Announce(const AnnounceRequest& request, Done done) {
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
    if (step_ == Step::kIdle || clock_() < deadline_) {
        if (step_ != Step::kIdle) ArmTimer();
        return;
    }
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
    tracker_.sin_addr.s_addr = result.ip;
    if (!OpenSocket()) return;
    transaction_id_ = static_cast<uint32_t>(Rand()) + kTransactionIdBase;
    StartExchange(Step::kConnectExchange);
}

bool UdpTrackerClient::OpenSocket() {
    if (!socket_.Create(SOCK_DGRAM) || !socket_.SetBlocking(false, true)) {
        FailWithErrno(socket_.last_error());
        return false;
    }
    watch_ = loop_.Watch(socket_.handle(), EPOLLIN, [this](uint32_t) { OnReadable(); });
    return true;
}

void UdpTrackerClient::StartExchange(Step step) {
    step_ = step;
    attempts_ = 0;
    SendAttempt();
}

void UdpTrackerClient::SendAttempt() {
    ++attempts_;
    int sent = 0;
    int length = 0;
    if (step_ == Step::kConnectExchange) {
        const UdpConnectRequest packet = BuildUdpConnectRequest(transaction_id_);
        length = static_cast<int>(packet.size());
        sent = socket_.SendTo(packet.data(), length, tracker_, 0);
    } else {
        const UdpAnnounceRequest packet =
            BuildUdpAnnounceRequest(request_, connection_id_, transaction_id_);
        length = static_cast<int>(packet.size());
        sent = socket_.SendTo(packet.data(), length, tracker_, 0);
    }
    if (sent != length) {
        // A datagram goes whole or not at all; a full send buffer counts as a failed send.
        FailWithErrno(socket_.last_error() != 0 ? socket_.last_error() : EMSGSIZE);
        return;
    }
    deadline_ = clock_() + kReceiveTimeoutMs / 1000.0;
    ArmTimer();
}

void UdpTrackerClient::OnReadable() {
    if (step_ != Step::kConnectExchange && step_ != Step::kAnnounceExchange) return;
    const size_t capacity =
        step_ == Step::kConnectExchange ? kUdpConnectReplySize : kUdpAnnounceReplyMax;
    std::array<uint8_t, kUdpAnnounceReplyMax> buffer{};
    // MSG_TRUNC returns the datagram's real length, so a longer one is seen, not cut off.
    const int received = socket_.ReceiveFrom(buffer.data(), static_cast<int>(capacity),
                                             static_cast<sockaddr_in*>(nullptr), MSG_TRUNC);
    if (received < 0) {
        const int error = socket_.last_error();
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
        FailWithErrno(error);
        return;
    }
    const size_t size = static_cast<size_t>(received);
    if (step_ == Step::kConnectExchange) {
        OnConnectReply(buffer.data(), size);
    } else {
        OnAnnounceReply(buffer.data(), size);
    }
}

void UdpTrackerClient::OnConnectReply(const uint8_t* data, size_t size) {
    const UdpReplyCheck check = ParseUdpConnectReply(data, size, transaction_id_, connection_id_);
    if (EndsOnReply(check, kConnectWrongTransaction)) return;
    StartExchange(Step::kAnnounceExchange);
}

void UdpTrackerClient::OnAnnounceReply(const uint8_t* data, size_t size) {
    const UdpReplyCheck check = ParseUdpAnnounceReply(data, size, transaction_id_, outcome_);
    if (EndsOnReply(check, kAnnounceWrongTransaction)) return;
    Finish();
}

bool UdpTrackerClient::EndsOnReply(UdpReplyCheck check, const char* wrong_transaction_text) {
    switch (check) {
        case UdpReplyCheck::kOk:
            return false;
        case UdpReplyCheck::kTooLong:
            FailWithErrno(EMSGSIZE);
            return true;
        case UdpReplyCheck::kErrorReply:
            Refused();
            return true;
        case UdpReplyCheck::kWrongTransaction:
            Fail(-1, wrong_transaction_text);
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
        timer_ = 0;
        CheckTimeouts();
    });
}

void UdpTrackerClient::Stop() {
    lookup_.reset();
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

void UdpTrackerClient::Finish() {
    Stop();
    busy_ = false;
    Done done = std::move(done_);
    done_ = nullptr;
    // Copies: done may destroy this client, and nothing of it is touched after.
    const AnnounceOutcome outcome = outcome_;
    if (done) done(outcome);
}

}  // namespace vlk
