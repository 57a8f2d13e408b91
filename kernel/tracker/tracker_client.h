#pragma once
// TrackerClient: one announce to one tracker, as a state machine on the event loop. The announce
// manager makes a fresh client for every announce (MakeTrackerClient picks the transport from
// the URL), starts it and reads the outcome in the callback.
//
//   "udp://..."  UdpTrackerClient   connect and announce exchanges of the UDP tracker protocol
//   otherwise    HttpTrackerClient  GET of the announce query, gzip/deflate, bencoded reply
//
// An announce ends in one of three ways, all in the outcome:
//   success   error false, failed false: peers, interval and counts filled in
//   refusal   failed true: failure_reason is the tracker's "failure reason" (HTTP) or the
//             message of its error reply (UDP)
//   error     error true: error_code and error_text ("%ld:%s": code and text, -1 for the
//             protocol and the reply's shape)
//
// Threads: Announce, Abort, CheckTimeouts and the destructor on the loop thread; done runs there
// once per Announce, never after Abort or destruction.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/net/proxy_settings.h"
#include "kernel/platform/clock_source.h"

namespace vlk {

class EventLoop;

struct AnnounceRequest {
    std::string url;  // exactly as listed in the torrent or added by the host
    std::array<uint8_t, 20> peer_id{};
    std::array<uint8_t, 20> info_hash{};
    uint16_t port = 0;
    uint64_t downloaded = 0;
    uint64_t uploaded = 0;
    uint64_t left = 0;
    uint32_t peer_count = 0;
    uint32_t peers_wanted = 0;
    std::string event;      // "started", "completed", "stopped", or empty
    std::string report_ip;  // empty when none
    bool compact = false;
    bool complete = false;
    // HTTP only: kept by the manager between announces. last -1 = none.
    int32_t last = -1;
    std::string tracker_id;
};

struct TrackerPeer {
    bool has_peer_id = false;
    uint16_t port = 0;  // host order
    std::string ip;     // dotted IPv4 text
    std::array<uint8_t, 20> peer_id{};
};

struct AnnounceOutcome {
    bool failed = false;
    std::string failure_reason;
    std::string warning_message;
    std::vector<TrackerPeer> peers;
    uint32_t interval = 0;
    uint32_t num_peers = 0;
    uint32_t done_peers = 0;
    bool error = false;
    int32_t error_code = 0;
    std::string error_text;
    // HTTP only: the values the manager keeps for the next announce.
    int32_t last = -1;
    uint32_t min_interval = 0;
    std::string tracker_id;

    bool Succeeded() const { return !error && !failed; }
};

class TrackerClient {
public:
    using Done = std::function<void(const AnnounceOutcome&)>;

    virtual ~TrackerClient() = default;
    // Starts the announce; done runs on the loop thread when it ends.
    virtual void Announce(const AnnounceRequest& request, Done done) = 0;
    // Ends the announce at once; done is not called.
    virtual void Abort() = 0;
    virtual bool IsBusy() const = 0;
    // Re-reads the clock and acts on the time-outs that passed (see http_client.h).
    virtual void CheckTimeouts() = 0;
};

struct TrackerClientOptions {
    ClockSource clock = DefaultClock();
    // HTTP: connect, send and receive time-out of each step.
    int timeout_ms = 10000;
    // HTTP only; UDP trackers never use a proxy.
    std::optional<ProxySettings> proxy;
};

// True when url names a UDP tracker: it begins with "udp://" in any case.
bool IsUdpTrackerUrl(std::string_view url);

// A client for url: UDP when IsUdpTrackerUrl, HTTP otherwise.
std::unique_ptr<TrackerClient> MakeTrackerClient(EventLoop& loop, const std::string& url,
                                                 const TrackerClientOptions& options);

}  // namespace vlk
