#pragma once
// TrackerHost: what an announce manager needs of its download task: the totals it reports,
// the settings that shape an announce, and where the peers it learns of go. The Downloader
// implements it; tests use a plain struct.
#include <cstdint>
#include <string>

namespace vlk {

class TrackerHost {
public:
    virtual ~TrackerHost() = default;
    virtual uint64_t Downloaded() = 0;
    virtual uint64_t Uploaded() = 0;
    // Total length minus the bytes present; 0 while the torrent is not open.
    virtual uint64_t Left() = 0;
    // Connected peers.
    virtual uint32_t PeerCount() = 0;
    virtual uint32_t MaxInitiate() = 0;        // setting max_initiate
    virtual uint32_t MaxTrackerFailure() = 0;  // setting max_tracker_failure
    virtual bool IsComplete() = 0;             // every byte present
    virtual bool IsStopped() = 0;              // the task is not running
    virtual bool NoPeerId() = 0;               // setting no_peer_id
    virtual std::string ReportIp() = 0;        // setting report_ip
    // Hands one peer to the task's peer queue; peer_id null when the tracker gave none.
    virtual void AddPeer(const std::string& ip, uint16_t port, const uint8_t* peer_id) = 0;
    // Any thread: brings a pass of the task soon (an announce's outcome waits for it).
    virtual void WakeUp() = 0;
    // Setting udp_trackers_without_proxy: UDP trackers cannot go through the proxy, so while
    // one is set for trackers they are skipped unless this lets them announce directly.
    virtual bool UdpTrackersWithoutProxy() { return false; }
    // One line of the task's log (levels as LogFile's).
    virtual void Note(int level, const std::string& text) {
        (void)level;
        (void)text;
    }
};

}  // namespace vlk
