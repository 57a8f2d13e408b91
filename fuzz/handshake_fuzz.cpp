// Arbitrary bytes as what a remote sends on a peer connection: the handshake, then messages
// (the whole input is read as messages too, so the framing sees every input). Reading the
// messages in one go and in small chunks must cut the same frames, every message this client
// knows how to send must encode back to the bytes it was read from, and the reader never waits
// for more than the largest frame it keeps (the rest of a long message is streamed past).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/peer/peer_handshake.h"
#include "kernel/peer/wire_codec.h"

namespace {

using vlk::FrameResult;
using vlk::MessageId;
using vlk::WireBytes;

// The info hash and own peer id the seed corpus is made for.
vlk::Sha1Hash InfoHash() {
    vlk::Sha1Hash hash{};
    std::memcpy(hash.data(), "velkor-fuzz-infohash", hash.size());
    return hash;
}

// A message known to this client must come back as the same bytes from its encoder.
void CheckReencodes(const FrameResult& result, WireBytes frame) {
    const WireBytes payload = result.payload;
    std::string again;
    if (result.keep_alive) {
        again = vlk::EncodeKeepAlive();
    } else {
        switch (static_cast<MessageId>(result.id)) {
            case MessageId::kChoke:
                again = vlk::EncodeChoke();
                break;
            case MessageId::kUnchoke:
                again = vlk::EncodeUnchoke();
                break;
            case MessageId::kInterested:
                again = vlk::EncodeInterested();
                break;
            case MessageId::kNotInterested:
                again = vlk::EncodeNotInterested();
                break;
            case MessageId::kHave:
                again = vlk::EncodeHave(*vlk::ReadHave(payload));
                break;
            case MessageId::kBitfield:
                again = vlk::EncodeBitfield(payload);
                break;
            case MessageId::kRequest:
                again = vlk::EncodeRequest(*vlk::ReadBlockRequest(payload));
                break;
            case MessageId::kCancel:
                again = vlk::EncodeCancel(*vlk::ReadBlockRequest(payload));
                break;
            case MessageId::kPiece: {
                const vlk::PieceBlock block = *vlk::ReadPiece(payload);
                again = vlk::EncodePiece(block.index, block.begin, block.block);
                break;
            }
            case MessageId::kPeerRequest:
                again = vlk::EncodePeerRequest({payload[0], payload[1]});
                break;
            case MessageId::kPeerList: {
                const auto entries = vlk::ReadPeerList(payload);
                if (!entries) {
                    if (payload.size() % 6 == 0) std::abort();
                    return;
                }
                again = vlk::EncodePeerList(*entries);
                break;
            }
            default:
                return;
        }
    }
    if (again.size() != frame.size() || std::memcmp(again.data(), frame.data(), frame.size())) {
        std::abort();
    }
}

struct Cut {
    FrameResult::Status status;
    bool keep_alive;
    uint8_t id;
    std::string payload;
    bool operator==(const Cut&) const = default;
};

// Reads messages fed in chunks of chunk bytes until the input ends or a violation. Parts
// streamed past are dropped without a cut: how they are split depends on the chunks.
std::vector<Cut> ReadMessages(WireBytes input, size_t chunk, uint32_t max_length, bool check) {
    std::vector<Cut> cuts;
    // A torrent of 16 pieces (bitfield L = 3) and 16 KiB blocks.
    const vlk::FrameLimits limits{max_length, 16384, 16};
    vlk::FrameReader reader(limits);
    std::vector<uint8_t> buffer;
    for (size_t at = 0; at < input.size(); at += chunk) {
        const WireBytes piece = input.subspan(at, std::min(chunk, input.size() - at));
        buffer.insert(buffer.end(), piece.begin(), piece.end());
        for (;;) {
            const FrameResult result = reader.Read(buffer);
            if (result.status == FrameResult::Status::kNeedMore) {
                if (buffer.size() >= vlk::LargestKeptFrame(limits)) std::abort();
                break;
            }
            if (result.status != FrameResult::Status::kViolation &&
                (result.frame_size == 0 || result.frame_size > buffer.size())) {
                std::abort();
            }
            if (result.status != FrameResult::Status::kSkipped) {
                cuts.push_back({result.status, result.keep_alive, result.id,
                                std::string(result.payload.begin(), result.payload.end())});
            }
            if (result.status == FrameResult::Status::kViolation) return cuts;
            if (check && result.status == FrameResult::Status::kMessage)
                CheckReencodes(result, WireBytes(buffer).first(result.frame_size));
            buffer.erase(buffer.begin(),
                         buffer.begin() + static_cast<std::ptrdiff_t>(result.frame_size));
        }
    }
    return cuts;
}

void ReadBothWays(WireBytes input, uint32_t max_length) {
    const size_t chunk = input.empty() ? 1 : 1 + input[0] % 7;
    if (ReadMessages(input, input.size() + 1, max_length, true) !=
        ReadMessages(input, chunk, max_length, false)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const vlk::Sha1Hash info_hash = InfoHash();
    const WireBytes input(data, size);

    const vlk::PeerId own =
        vlk::PeerId::FromBytes(reinterpret_cast<const uint8_t*>("*QLN065-fuzzownpeer!"));
    vlk::PeerHandshake handshake(info_hash, own);
    const auto listed = [](const vlk::PeerId& id) { return id.IsZero(); };
    vlk::PeerHandshake::Step step = handshake.Read(input, listed);
    if (step.status == vlk::PeerHandshake::Status::kHeadAccepted) {
        if (step.send.size() != vlk::kHandshakeLength) std::abort();
        step = handshake.Read(input, listed);
    }
    if (step.status == vlk::PeerHandshake::Status::kDone) {
        if (size < vlk::kHandshakeLength || !handshake.done()) std::abort();
        ReadBothWays(input.subspan(vlk::kHandshakeLength), vlk::kDefaultMaxMessageLength);
    }
    ReadBothWays(input, 1024);
    return 0;
}
