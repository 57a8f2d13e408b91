// Arbitrary bytes as a UDP tracker's reply to the connect and to the announce request. The
// transaction id expected is the reply's own (so the checks past it are reached) and then a fixed
// one. A reply is taken only with our transaction id and the step's action at the size the step
// needs, and only a datagram with our transaction id is anything but ignored; its peers fill it
// exactly up to the peer cap; an error reply's message is bounded and printable.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kernel/platform/byte_order.h"
#include "kernel/tracker/http_tracker_client.h"
#include "kernel/tracker/udp_tracker_client.h"

namespace {

bool Ours(const uint8_t* data, size_t size, uint32_t transaction_id) {
    return size >= vlk::kUdpErrorReplyMin && vlk::ReadBigEndian32(data + 4) == transaction_id;
}

void CheckConnect(const uint8_t* data, size_t size, uint32_t transaction_id) {
    uint64_t connection_id = 0;
    const vlk::UdpReplyCheck check =
        vlk::ParseUdpConnectReply(data, size, transaction_id, connection_id);
    if (check != vlk::UdpReplyCheck::kNotTheAnswer && !Ours(data, size, transaction_id)) {
        std::abort();
    }
    if (check == vlk::UdpReplyCheck::kOk &&
        (size < vlk::kUdpConnectReplyMin || vlk::ReadBigEndian32(data) != vlk::kUdpActionConnect ||
         connection_id != vlk::ReadBigEndian64(data + 8))) {
        std::abort();
    }
    if (check == vlk::UdpReplyCheck::kBadData && size >= vlk::kUdpConnectReplyMin) std::abort();
}

void CheckAnnounce(const uint8_t* data, size_t size, uint32_t transaction_id) {
    vlk::AnnounceOutcome outcome;
    const vlk::UdpReplyCheck check =
        vlk::ParseUdpAnnounceReply(data, size, transaction_id, outcome);
    if (check != vlk::UdpReplyCheck::kNotTheAnswer && !Ours(data, size, transaction_id)) {
        std::abort();
    }
    if (check != vlk::UdpReplyCheck::kOk) {
        if (!outcome.peers.empty() || outcome.interval != 0) std::abort();
        return;
    }
    if (size < vlk::kUdpAnnounceReplyMin ||
        (size - vlk::kUdpAnnounceReplyMin) % vlk::kUdpPeerSize) {
        std::abort();
    }
    const size_t entries = (size - vlk::kUdpAnnounceReplyMin) / vlk::kUdpPeerSize;
    if (outcome.peers.size() != std::min(entries, vlk::kMaxTrackerPeers)) std::abort();
    for (const vlk::TrackerPeer& peer : outcome.peers) {
        if (peer.ip.size() < 7 || peer.ip.size() > 15 || peer.has_peer_id) std::abort();
    }
}

void CheckErrorMessage(const uint8_t* data, size_t size) {
    const std::string message = vlk::UdpErrorMessage(data, size);
    if (message.size() > vlk::kUdpMaxErrorText) std::abort();
    for (const char c : message) {
        if (c < 0x20 || c >= 0x7f) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t own_id = size >= 8 ? vlk::ReadBigEndian32(data + 4) : 0;
    for (const uint32_t transaction_id : {own_id, uint32_t{70000}}) {
        CheckConnect(data, size, transaction_id);
        CheckAnnounce(data, size, transaction_id);
    }
    CheckErrorMessage(data, size);
    return 0;
}
