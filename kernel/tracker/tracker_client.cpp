#include "kernel/tracker/tracker_client.h"

#include "kernel/config/ini_file.h"
#include "kernel/tracker/http_tracker_client.h"
#include "kernel/tracker/udp_tracker_client.h"

namespace vlk {

bool IsUdpTrackerUrl(std::string_view url) {
    constexpr std::string_view kUdp = "udp://";
    return url.size() >= kUdp.size() && EqualsIgnoreCase(url.substr(0, kUdp.size()), kUdp);
}

std::unique_ptr<TrackerClient> MakeTrackerClient(EventLoop& loop, const std::string& url,
                                                 const TrackerClientOptions& options) {
    // timeout_ms and proxy stay behind: the UDP client takes the clock alone.
    if (IsUdpTrackerUrl(url)) return std::make_unique<UdpTrackerClient>(loop, options.clock);
    return std::make_unique<HttpTrackerClient>(loop, options);
}

}  // namespace vlk
