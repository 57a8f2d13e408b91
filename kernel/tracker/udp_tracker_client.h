#pragma once
// UdpTrackerClient: one announce over the UDP tracker protocol, as a state machine on the loop.
// Two exchanges of one datagram and its reply each, over a non-blocking UDP socket:
//
//   Announce -> resolve the host (HostLookup, kLookupTimeoutMs)
//            -> connect exchange:  16-byte request  -> reply of 16 bytes or more (connection id)
//            -> announce exchange: 100-byte request -> reply of 20 bytes or more (counts, peers)
//            -> done(outcome)
//
// Exchange rule: at most kMaxAttempts sends of the datagram, each followed by a wait of
// kReceiveTimeoutMs for the reply; a time-out sends again, the fourth fails with ETIMEDOUT. Any
// other receive failure ends the announce at once. The socket is connected to the tracker's
// address, so the kernel drops datagrams from anyone else; a datagram that is not the answer
// awaited (shorter than 8 bytes, another transaction id, another action) is ignored and the
// wait goes on; the answer itself cut short, or with a partial peer entry, is bad data.
// A refused port (ICMP) counts as no answer. Every exchange takes a fresh transaction id from
// the operating system's random source (resends of one exchange repeat it), so an outsider
// cannot guess it. Any datagram a UDP socket carries is read; the peers kept are bounded by
// kMaxTrackerPeers. An error reply (action 3) is a refusal with the tracker's message, cut to
// kUdpMaxErrorText printable bytes, as its failure_reason.
//
// Time-outs are measured on the clock given at construction: a loop timer re-checks them at the
// next deadline, and CheckTimeouts() re-reads the clock, so a test with a ManualClock advances
// it and calls CheckTimeouts() instead of waiting. Abort() and the destructor end the announce
// silently: done is not called.
//
// All integers on the wire are big-endian. The packet builders and reply parsers are free
// functions so tables and the fuzz target reach them without a socket.

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/net/event_loop.h"
#include "kernel/net/socket.h"
#include "kernel/tracker/tracker_client.h"

namespace vlk {

class HostLookup;
struct LookupResult;

inline constexpr uint64_t kUdpProtocolId = 0x41727101980ull;
inline constexpr uint32_t kUdpActionConnect = 0;
inline constexpr uint32_t kUdpActionAnnounce = 1;
inline constexpr uint32_t kUdpActionError = 3;

inline constexpr size_t kUdpConnectRequestSize = 16;
inline constexpr size_t kUdpConnectReplyMin = 16;
inline constexpr size_t kUdpAnnounceRequestSize = 100;
inline constexpr size_t kUdpAnnounceReplyMin = 20;
inline constexpr size_t kUdpErrorReplyMin = 8;  // action and transaction id; the message follows
inline constexpr size_t kUdpPeerSize = 6;       // IPv4 address and port
// The largest payload of a UDP datagram over IPv4: the receive buffer, so no reply is cut.
inline constexpr size_t kUdpMaxDatagram = 65507;
// Bytes kept of an error reply's message.
inline constexpr size_t kUdpMaxErrorText = 256;

using UdpConnectRequest = std::array<uint8_t, kUdpConnectRequestSize>;
using UdpAnnounceRequest = std::array<uint8_t, kUdpAnnounceRequestSize>;

// Host and port of a "udp://host:port[anything]" URL (scheme in any case); nullopt when the
// URL is 7 characters or fewer, has another scheme, no ":" after the host, or nothing after
// that ":". The port is the run of digits after the ":" (none gives 0), kept in 16 bits.
struct UdpTrackerAddress {
    std::string host;
    uint16_t port = 0;
};
std::optional<UdpTrackerAddress> ParseUdpTrackerUrl(std::string_view url);

// The event code of an announce: "started" 2, "completed" 1, "stopped" 3 (any case), else 0.
uint32_t UdpEventCode(std::string_view event);

UdpConnectRequest BuildUdpConnectRequest(uint32_t transaction_id);
// The 100-byte announce request; connection_id at offset 0 and transaction_id at 12.
UdpAnnounceRequest BuildUdpAnnounceRequest(const AnnounceRequest& request, uint64_t connection_id,
                                           uint32_t transaction_id);

// What a datagram is to the step that waits for it.
enum class UdpReplyCheck {
    kOk,            // the answer
    kNotTheAnswer,  // under 8 bytes, another transaction id or another action: ignored
    kBadData,       // the answer, but too short for the step or with a partial peer entry
    kErrorReply,    // action 3 with our transaction id: the tracker refused (UdpErrorMessage)
};

// Connect reply: kOk fills connection_id.
UdpReplyCheck ParseUdpConnectReply(const uint8_t* data, size_t size, uint32_t transaction_id,
                                   uint64_t& connection_id);
// Announce reply: kOk fills interval, num_peers (leechers), done_peers (seeders) and peers (in
// the order received, without peer ids, the first kMaxTrackerPeers) of outcome; nothing is
// written otherwise.
UdpReplyCheck ParseUdpAnnounceReply(const uint8_t* data, size_t size, uint32_t transaction_id,
                                    AnnounceOutcome& outcome);
// The message of an error reply (the bytes after its first 8): NUL bytes at its end dropped, at
// most kUdpMaxErrorText bytes, each byte outside printable ASCII shown as '?'.
std::string UdpErrorMessage(const uint8_t* data, size_t size);

class UdpTrackerClient : public TrackerClient {
public:
    static constexpr int kLookupTimeoutMs = 30000;
    static constexpr int kReceiveTimeoutMs = 15000;
    static constexpr int kMaxAttempts = 4;

    explicit UdpTrackerClient(EventLoop& loop, ClockSource clock = DefaultClock());
    ~UdpTrackerClient() override;
    UdpTrackerClient(const UdpTrackerClient&) = delete;
    UdpTrackerClient& operator=(const UdpTrackerClient&) = delete;

    void Announce(const AnnounceRequest& request, Done done) override;
    void Abort() override;
    bool IsBusy() const override { return busy_; }
    void CheckTimeouts() override;

private:
    enum class Step { kIdle, kResolving, kConnectExchange, kAnnounceExchange };

    void OnResolved(const LookupResult& result);
    bool OpenSocket();
    void StartExchange(Step step);
    void SendAttempt();
    // A send of the datagram to the connected tracker; false (and the announce ended) when it
    // did not go out whole.
    bool SendDatagram(const uint8_t* data, size_t length);
    void OnReadable();
    void OnConnectReply(const uint8_t* data, size_t size);
    void OnAnnounceReply(const uint8_t* data, size_t size);
    // Ends the announce on an error reply or bad data (true when it ended it, or when the
    // datagram is not the answer and the wait goes on).
    bool EndsOrIgnores(UdpReplyCheck check, const uint8_t* data, size_t size);
    // A fresh transaction id for the next exchange.
    static uint32_t NewTransactionId();
    // Arms the loop timer for deadline_ (replacing an armed one).
    void ArmTimer();
    // Stops the lookup, the socket and the timer; the outcome stays.
    void Stop();
    void Refused();
    void Fail(long code, const std::string& text);
    void FailWithErrno(int error_number);
    // Reports the outcome through done (which may destroy this client).
    void Finish();

    EventLoop& loop_;
    ClockSource clock_;

    Step step_ = Step::kIdle;
    bool busy_ = false;
    Done done_;
    AnnounceOutcome outcome_;
    AnnounceRequest request_;

    std::unique_ptr<HostLookup> lookup_;
    Socket socket_;
    EventLoop::WatchId watch_ = 0;
    EventLoop::TimerId timer_ = 0;
    double deadline_ = 0;  // clock seconds: end of the lookup or of the current receive wait
    int attempts_ = 0;     // sends of the current exchange

    sockaddr_in tracker_{};
    std::vector<uint8_t> buffer_;  // kUdpMaxDatagram bytes from the first socket on
    uint32_t transaction_id_ = 0;
    uint64_t connection_id_ = 0;
};

}  // namespace vlk
