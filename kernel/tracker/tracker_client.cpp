#include "kernel/tracker/tracker_client.h"

#include <cctype>
#include <string_view>

#include "kernel/tracker/http_tracker_client.h"
#include "kernel/tracker/udp_tracker_client.h"

namespace vlk {

std::unique_ptr<TrackerClient> MakeTrackerClient(EventLoop& loop, const std::string& url,
                                                 const TrackerClientOptions& options) {
    constexpr std::string_view kUdp = "udp://";
    bool udp = url.size() >= kUdp.size();
    for (size_t i = 0; udp && i < kUdp.size(); ++i)
        udp = std::tolower(static_cast<unsigned char>(url[i])) == kUdp[i];
    if (udp) return std::make_unique<UdpTrackerClient>(loop, options.clock);
    return std::make_unique<HttpTrackerClient>(loop, options);
}

}  // namespace vlk
