// Arbitrary bytes as the payload of a peer-list message (and of a peer request). A payload
// that parses is a whole number of entries and encodes back to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/peer/wire_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const vlk::WireBytes payload(data, size);
    const auto entries = vlk::ReadPeerList(payload);
    if (!entries) {
        if (size != 0 && size % vlk::kPeerListEntryLength == 0) std::abort();
    } else {
        const std::string again = vlk::EncodePeerList(*entries);
        if (entries->size() * vlk::kPeerListEntryLength != size || again.size() != size + 5 ||
            std::memcmp(again.data() + 5, data, size) != 0) {
            std::abort();
        }
        for (const vlk::PeerEndpoint& entry : *entries) {
            if (entry.IpText().size() > 15) std::abort();
        }
    }
    const auto request = vlk::ReadPeerRequest(payload);
    if (request && (size != 2 || request->only_seeds > 1 || request->wanted == 0)) std::abort();
    return 0;
}
