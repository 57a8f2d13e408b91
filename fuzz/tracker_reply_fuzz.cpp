// Parses arbitrary bytes as a tracker answer (the first byte picks no encoding, gzip or deflate
// and the paging inputs). An answer either fails with an error text or yields a bounded peer
// list of dotted addresses with usable ports.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kernel/tracker/http_tracker_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static constexpr std::string_view kEncodings[] = {"", "gzip", "deflate"};
    const uint8_t selector = data[0];
    vlk::AnnounceRequest request;
    request.peers_wanted = 55;
    request.peer_count = selector & 0x08 ? 60 : 0;
    request.complete = (selector & 0x10) != 0;
    request.last = selector & 0x20 ? 5 : -1;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    const vlk::AnnounceOutcome out =
        vlk::ParseTrackerReply(body, kEncodings[(selector & 0x03) % 3], request);
    if (out.error) {
        if (out.error_code != -1 || out.error_text.empty() || !out.peers.empty()) std::abort();
        return 0;
    }
    if (out.peers.size() > vlk::kMaxTrackerPeers) std::abort();
    for (const auto& peer : out.peers) {
        if (peer.ip.size() > 15 || peer.port == 0) std::abort();
    }
    if (!out.failed && out.interval == 0) std::abort();
    return 0;
}
