// Arbitrary bytes as what a UPnP gateway sends: the reply to the SSDP search and the device
// description (for each search target), and the URLs taken from them. Checked: whatever is
// found is text of the input (the location, the elements), a control URL is made only of the
// URL base and the input, and a split URL's parts are its own text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kernel/net/upnp_messages.h"

namespace {

void Check(bool holds) {
    if (!holds) std::abort();
}

void CheckSplit(std::string_view url) {
    const auto split = vlk::SplitUpnpUrl(url);
    if (!split) return;
    Check(!split->host.empty() && split->port != 0);
    Check(url.find(split->authority) != std::string_view::npos);
    Check(split->path == "/" || url.find(split->path) != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto targets = vlk::UpnpSearchTargets();

    if (const auto answer = vlk::ParseSearchReply(input, targets)) {
        Check(input.find(answer->target) != std::string_view::npos);
        Check(input.find(answer->location) != std::string_view::npos);
        CheckSplit(answer->location);
    }
    for (const std::string& target : targets) {
        const vlk::DeviceDescription description =
            vlk::ParseDescription(input, "10.0.0.1:5000", target);
        Check(!description.url_base.empty() && description.url_base.back() == '/');
        Check(description.control_url.size() <=
              description.url_base.size() + std::min(input.size(), vlk::kMaxUpnpMessageBytes));
        Check(input.find(description.friendly_name) != std::string_view::npos);
        CheckSplit(description.control_url);
    }
    CheckSplit(input);
    return 0;
}
