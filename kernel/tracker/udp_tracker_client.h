#pragma once
// UdpTrackerClient: one announce over the UDP tracker protocol, as a state machine on the loop.
// Two exchanges of one datagram and its reply each, over a non-blocking UDP socket:
//
//   Announce -> resolve the host (HostLookup, kLookupTimeoutMs)
//            -> connect exchange:  16-byte request  -> 16-byte reply (connection id)
//            -> announce exchange: 100-byte request -> 20..1022-byte reply (counts, peers)
//            -> done(outcome)
//
// Exchange rule: at most kMaxAttempts sends of the datagram, each followed by a wait of
// kReceiveTimeoutMs for the reply; a time-out sends again, the fourth fails with ETIMEDOUT. Any
// other receive failure ends the announce at once. The reply's sender is not compared with the
// tracker's address. A datagram longer than the step's receive buffer fails with EMSGSIZE.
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
inline constexpr size_t kUdpConnectReplySize = 16;  // the connect step's receive buffer
inline constexpr size_t kUdpAnnounceRequestSize = 100;
inline constexpr size_t kUdpAnnounceReplyMin = 20;
inline constexpr size_t kUdpAnnounceReplyMax = 1022;  // the announce step's receive buffer
inline constexpr size_t kUdpPeerSize = 6;             // IPv4 address and port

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

// What a reply says before its contents are used.
enum class UdpReplyCheck {
    kOk,
    kBadData,           // too short, or a peer list that is not a whole number of entries
    kTooLong,           // longer than the step's receive buffer
    kErrorReply,        // action 3: the tracker refused
    kWrongTransaction,  // not the transaction id that was sent
};

// Connect reply: kOk fills connection_id.
UdpReplyCheck ParseUdpConnectReply(const uint8_t* data, size_t size, uint32_t transaction_id,
                                   uint64_t& connection_id);
// Announce reply: kOk fills interval, num_peers (leechers), done_peers (seeders) and peers (in
// the order received, without peer ids) of outcome; nothing is written otherwise.
UdpReplyCheck ParseUdpAnnounceReply(const uint8_t* data, size_t size, uint32_t transaction_id,
                                    AnnounceOutcome& outcome);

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
    void OnReadable();
    void OnConnectReply(const uint8_t* data, size_t size);
    void OnAnnounceReply(const uint8_t* data, size_t size);
    // Ends the announce unless check is kOk (true when it ended it).
    bool EndsOnReply(UdpReplyCheck check, const char* wrong_transaction_text);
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
    uint32_t transaction_id_ = 0;
    uint64_t connection_id_ = 0;
};

}  // namespace vlk
