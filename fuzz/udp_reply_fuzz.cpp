// Arbitrary bytes as a UDP tracker's reply to the connect and to the announce request. The
// transaction id expected is the reply's own (so the checks past it are reached) and then a fixed
// one. A reply is taken only at a size its step allows, and its peers fill it exactly.

#include <cstdint>
#include <cstdlib>

#include "kernel/platform/byte_order.h"
#include "kernel/tracker/udp_tracker_client.h"

namespace {

void CheckConnect(const uint8_t* data, size_t size, uint32_t transaction_id) {
    uint64_t connection_id = 0;
    const vlk::UdpReplyCheck check =
        vlk::ParseUdpConnectReply(data, size, transaction_id, connection_id);
    if (size > vlk::kUdpConnectReplySize && check != vlk::UdpReplyCheck::kTooLong) std::abort();
    if (check == vlk::UdpReplyCheck::kOk &&
        (size != vlk::kUdpConnectReplySize || connection_id != vlk::ReadBigEndian64(data + 8))) {
        std::abort();
    }
}

void CheckAnnounce(const uint8_t* data, size_t size, uint32_t transaction_id) {
    vlk::AnnounceOutcome outcome;
    const vlk::UdpReplyCheck check =
        vlk::ParseUdpAnnounceReply(data, size, transaction_id, outcome);
    if (size > vlk::kUdpAnnounceReplyMax && check != vlk::UdpReplyCheck::kTooLong) std::abort();
    if (check != vlk::UdpReplyCheck::kOk) {
        if (!outcome.peers.empty() || outcome.interval != 0) std::abort();
        return;
    }
    if (size < vlk::kUdpAnnounceReplyMin ||
        outcome.peers.size() * vlk::kUdpPeerSize + vlk::kUdpAnnounceReplyMin != size) {
        std::abort();
    }
    for (const vlk::TrackerPeer& peer : outcome.peers) {
        if (peer.ip.size() < 7 || peer.ip.size() > 15 || peer.has_peer_id) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t own_id = size >= 8 ? vlk::ReadBigEndian32(data + 4) : 0;
    for (const uint32_t transaction_id : {own_id, uint32_t{70000}}) {
        CheckConnect(data, size, transaction_id);
        CheckAnnounce(data, size, transaction_id);
    }
    return 0;
}
