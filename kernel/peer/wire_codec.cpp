/*
 * Translates between the bytes of the peer protocol and typed values, in both directions. On
 * receipt, FrameReader reads the length prefix, asks KeptLength how much of the message must be
 * buffered, and returns a view of the payload for the matching Read function to decode. For
 * sending, the encoders build strings, many of them starting from StartMessage. The reader
 * remembers how many bytes it still has to skip, so its caller must drop the bytes of each result
 * before reading again.
 */
#include "kernel/peer/wire_codec.h"

#include <algorithm>

#include "kernel/platform/byte_order.h"

namespace vlk {

namespace {

// L and id of a message whose payload has payload_length bytes.
std::string StartMessage(MessageId id, size_t payload_length) {
    // The caller must append exactly payload_length bytes, or the receiver looks for the next
    // message in the wrong place. L also counts the id: a have carries 4 payload bytes, so L is 5
    // and the whole message 9 bytes.
    std::string out;
    out.reserve(5 + payload_length);
    AppendBigEndian32(out, static_cast<uint32_t>(payload_length + 1));
    out.push_back(static_cast<char>(id));
    return out;
}

std::string EncodeBlockMessage(MessageId id, const BlockRequest& request) {
    std::string out = StartMessage(id, 12);
    AppendBigEndian32(out, request.index);
    AppendBigEndian32(out, request.begin);
    AppendBigEndian32(out, request.length);
    return out;
}

}  // namespace

std::optional<uint32_t> KeptLength(uint8_t id, uint32_t length, const FrameLimits& limits) {
    const MessageRule* rule = FindMessageRule(id);
    // Zero cannot be confused with a known id, whose kept count is at least 1 for the id byte.
    if (rule == nullptr) return 0;
    // The low end is exclusive: a have needs L above 4 and at most 5, a piece under the default
    // block limit above 9 and at most 131081, so an empty block is refused.
    const auto within = [length](uint64_t low, uint64_t high) -> std::optional<uint32_t> {
        if (length <= low || length > high) return std::nullopt;
        return length;
    };
    switch (rule->rule) {
        case LengthRule::kEqual:
            return within(rule->length - 1, rule->length);
        case LengthRule::kBlock:
            return within(rule->length, uint64_t{rule->length} + limits.max_block_length);
        case LengthRule::kBitfield:
            if (!BitfieldLengthAccepted(length, limits.piece_count)) return std::nullopt;
            return length;
        case LengthRule::kHead:
            if (length <= rule->length) return std::nullopt;
            return rule->length + 1;
        case LengthRule::kEntries:
            return within(rule->length,
                          rule->length + uint64_t{kPeerListEntryLength} * kMaxPeerListEntries);
    }
    return std::nullopt;
}

// Mirrors KeptLength rule by rule and must change with it: if the receive buffer were too small,
// ReadHead would keep asking for more bytes. Under the default limits a piece is largest, 131081
// bytes or 131085 with the prefix; a bitfield overtakes it only above 1048640 pieces.
uint32_t LargestKeptFrame(const FrameLimits& limits) {
    uint64_t largest = 0;
    for (const MessageRule& rule : kMessageRules) {
        uint64_t kept = rule.length;
        if (rule.rule == LengthRule::kBlock) kept += limits.max_block_length;
        if (rule.rule == LengthRule::kBitfield) kept = (uint64_t{limits.piece_count} + 7) / 8 + 1;
        if (rule.rule == LengthRule::kHead) kept += 1;
        if (rule.rule == LengthRule::kEntries) {
            kept += uint64_t{kPeerListEntryLength} * kMaxPeerListEntries;
        }
        largest = std::max(largest, kept);
    }
    largest = std::min<uint64_t>(largest, limits.max_message_length);
    // The message limit may itself be close to UINT32_MAX, so the prefix is added in 64 bits and
    // the sum clamped.
    return static_cast<uint32_t>(std::min<uint64_t>(largest + 4, UINT32_MAX));
}

bool BitfieldLengthAccepted(uint32_t length, uint32_t piece_count) {
    // 1000 pieces fill 125 bytes, so L must be 126; 1001 pieces need one more.
    return uint64_t{length} == (uint64_t{piece_count} + 7) / 8 + 1;
}

// ---- Handshake ----

std::string EncodeHandshakeHead(const Sha1Hash& info_hash, const HandshakeReserved& reserved) {
    std::string out;
    // Room for all 68 bytes although 48 are written here, so EncodeHandshake can append the peer
    // id without reallocating.
    out.reserve(kHandshakeLength);
    out.push_back(static_cast<char>(kProtocolName.size()));
    out.append(kProtocolName);
    out.append(reserved.begin(), reserved.end());
    out.append(info_hash.begin(), info_hash.end());
    return out;
}

std::string EncodeHandshake(const Sha1Hash& info_hash, const PeerId& own_id,
                            const HandshakeReserved& reserved) {
    std::string out = EncodeHandshakeHead(info_hash, reserved);
    out.append(own_id.view());
    return out;
}

bool IsProtocolHeader(WireBytes head) {
    return head.size() >= kHandshakeHeadLength && head[0] == kProtocolName.size() &&
           std::equal(kProtocolName.begin(), kProtocolName.end(), head.begin() + 1);
}

Sha1Hash HandshakeInfoHash(WireBytes head) {
    Sha1Hash hash{};
    // A short head gives a zero hash rather than an error, so the caller has to check the length
    // first, as IsProtocolHeader does.
    if (head.size() >= kHandshakeHeadLength) {
        std::copy(head.begin() + 28, head.begin() + 48, hash.begin());
    }
    return hash;
}

HandshakeReserved HandshakeReservedBytes(WireBytes head) {
    HandshakeReserved reserved{};
    if (head.size() >= 28) std::copy(head.begin() + 20, head.begin() + 28, reserved.begin());
    return reserved;
}

uint8_t HandshakeExtensionFlag(WireBytes head) {
    return head.size() > 27 ? head[27] : 0;
}

PeerId HandshakePeerId(WireBytes handshake) {
    if (handshake.size() < kHandshakeLength) return PeerId{};
    return PeerId::FromBytes(handshake.data() + kHandshakeHeadLength);
}

// ---- Framing ----

FrameResult FrameReader::Read(WireBytes buffer) {
    // While skip_left_ is not zero, the front of the buffer is the tail of an earlier message and
    // must not be read as a length.
    if (skip_left_ == 0) return ReadHead(buffer);
    FrameResult result;
    const auto skipped = static_cast<uint32_t>(std::min<size_t>(skip_left_, buffer.size()));
    if (skipped == 0) return result;
    // Counted at once. For an unknown id with L 1000, ReadHead takes 5 bytes and leaves 999; with
    // 600 more buffered, 399 remain.
    skip_left_ -= skipped;
    result.status = FrameResult::Status::kSkipped;
    result.frame_size = skipped;
    return result;
}

FrameResult FrameReader::ReadHead(WireBytes buffer) {
    FrameResult result;
    if (buffer.size() < 4) return result;
    const uint32_t length = ReadBigEndian32(buffer.data());
    if (length > limits_.max_message_length) {
        result.status = FrameResult::Status::kViolation;
        result.violation = Violation::kLengthAboveLimit;
        return result;
    }
    if (length == 0) {
        result.status = FrameResult::Status::kMessage;
        result.keep_alive = true;
        result.frame_size = 4;
        return result;
    }
    if (buffer.size() < 5) return result;
    const uint8_t id = buffer[4];
    const bool bitfield = id == static_cast<uint8_t>(MessageId::kBitfield);
    const std::optional<uint32_t> kept = KeptLength(id, length, limits_);
    if (!kept) {
        result.status = FrameResult::Status::kViolation;
        result.violation = bitfield ? Violation::kBitfieldLength : Violation::kLengthRule;
        return result;
    }
    if (*kept == 0) {
        // An unknown id: accepted and streamed past.
        message_seen_ = true;
        skip_left_ = length - 1;
        result.status = FrameResult::Status::kSkipped;
        result.frame_size = 5;
        return result;
    }
    // Waiting changes no state, so the next Read examines the same head again with more bytes
    // behind it.
    if (buffer.size() - 4 < *kept) return result;
    message_seen_ = true;
    // Non-zero only for identify: L 30 keeps 11 bytes, which gives a payload of 10 and a frame
    // size of 15, and leaves 19 to skip.
    skip_left_ = length - *kept;
    result.status = FrameResult::Status::kMessage;
    result.id = id;
    result.payload = buffer.subspan(5, *kept - 1);
    result.frame_size = size_t{4} + *kept;
    return result;
}

// ---- Payloads ----

std::optional<uint32_t> ReadHave(WireBytes payload) {
    if (payload.size() != 4) return std::nullopt;
    return ReadBigEndian32(payload.data());
}

std::optional<BlockRequest> ReadBlockRequest(WireBytes payload) {
    if (payload.size() != 12) return std::nullopt;
    return BlockRequest{ReadBigEndian32(payload.data()), ReadBigEndian32(payload.data() + 4),
                        ReadBigEndian32(payload.data() + 8)};
}

std::optional<PieceBlock> ReadPiece(WireBytes payload) {
    if (payload.size() <= 8) return std::nullopt;
    return PieceBlock{ReadBigEndian32(payload.data()), ReadBigEndian32(payload.data() + 4),
                      payload.subspan(8)};
}

bool IsIdentifyPayload(WireBytes payload) {
    return payload.size() >= kIdentifyText.size() &&
           std::equal(kIdentifyText.begin(), kIdentifyText.end(), payload.begin());
}

std::optional<PeerRequest> ReadPeerRequest(WireBytes payload) {
    if (payload.size() != 2 || payload[0] > 1 || payload[1] == 0) return std::nullopt;
    return PeerRequest{payload[0], payload[1]};
}

std::optional<std::vector<PeerEndpoint>> ReadPeerList(WireBytes payload) {
    // KeptLength bounds only the total size, so whole entries are checked here: 12 bytes give two
    // entries, 13 give nullopt.
    if (payload.empty() || payload.size() % kPeerListEntryLength != 0) return std::nullopt;
    std::vector<PeerEndpoint> entries;
    entries.reserve(payload.size() / kPeerListEntryLength);
    for (size_t at = 0; at < payload.size(); at += kPeerListEntryLength) {
        entries.push_back(
            {ReadBigEndian32(payload.data() + at), ReadBigEndian16(payload.data() + at + 4)});
    }
    return entries;
}

PeerRequest MakePeerRequest(int64_t connected, int64_t max_allow_in) {
    if (connected > max_allow_in) return {1, 50};
    // Free places times two, to its low 8 bits; unsigned arithmetic keeps the wrap defined.
    const uint64_t free_places =
        static_cast<uint64_t>(max_allow_in) - static_cast<uint64_t>(connected);
    // 40 free places ask for 80 entries; 150 make 300, of which the low 8 bits are 44.
    return {0, static_cast<uint8_t>((free_places * 2) & 0xFF)};
}

// ---- Encoders ----

std::string EncodeKeepAlive() {
    // StartMessage does not serve here, because it counts an id byte in L and writes one.
    return std::string(4, '\0');
}
std::string EncodeChoke() {
    return StartMessage(MessageId::kChoke, 0);
}
std::string EncodeUnchoke() {
    return StartMessage(MessageId::kUnchoke, 0);
}
std::string EncodeInterested() {
    return StartMessage(MessageId::kInterested, 0);
}
std::string EncodeNotInterested() {
    return StartMessage(MessageId::kNotInterested, 0);
}

std::string EncodeHave(uint32_t index) {
    std::string out = StartMessage(MessageId::kHave, 4);
    AppendBigEndian32(out, index);
    return out;
}

std::string EncodeBitfield(WireBytes bits) {
    // A receiver using KeptLength accepts only the exact size, so bits must hold one bit per
    // piece, rounded up to whole bytes.
    std::string out = StartMessage(MessageId::kBitfield, bits.size());
    out.append(bits.begin(), bits.end());
    return out;
}

std::string EncodeRequest(const BlockRequest& request) {
    return EncodeBlockMessage(MessageId::kRequest, request);
}

std::string EncodeCancel(const BlockRequest& request) {
    return EncodeBlockMessage(MessageId::kCancel, request);
}

std::string EncodePieceHeader(uint32_t index, uint32_t begin, uint32_t length) {
    std::string out;
    out.reserve(13);
    // The 9 is the id plus two 4-byte fields: a block of 16384 gives L 16393, and exactly that
    // many block bytes must follow.
    AppendBigEndian32(out, static_cast<uint32_t>(uint64_t{length} + 9));
    out.push_back(static_cast<char>(MessageId::kPiece));
    AppendBigEndian32(out, index);
    AppendBigEndian32(out, begin);
    return out;
}

std::string EncodePiece(uint32_t index, uint32_t begin, WireBytes block) {
    std::string out = StartMessage(MessageId::kPiece, 8 + block.size());
    AppendBigEndian32(out, index);
    AppendBigEndian32(out, begin);
    out.append(block.begin(), block.end());
    return out;
}

std::string EncodeIdentify() {
    std::string out = StartMessage(MessageId::kIdentify, kIdentifyText.size());
    out.append(kIdentifyText);
    return out;
}

std::string EncodePeerRequest(const PeerRequest& request) {
    // Neither byte is checked here, while ReadPeerRequest accepts only 0 or 1 for only_seeds and a
    // non-zero wanted.
    std::string out = StartMessage(MessageId::kPeerRequest, 2);
    out.push_back(static_cast<char>(request.only_seeds));
    out.push_back(static_cast<char>(request.wanted));
    return out;
}

std::string EncodePeerList(std::span<const PeerEndpoint> entries) {
    const auto ipv4 = [](const PeerEndpoint& entry) { return entry.address.IsIpv4(); };
    // Counted first because L precedes the entries; the loop below must skip by the same test. At
    // least one IPv4 entry is needed, since an L of 1 fails the kEntries rule.
    const size_t count = static_cast<size_t>(std::count_if(entries.begin(), entries.end(), ipv4));
    std::string out = StartMessage(MessageId::kPeerList, count * kPeerListEntryLength);
    for (const PeerEndpoint& entry : entries) {
        if (!ipv4(entry)) continue;
        AppendBigEndian32(out, entry.address.Ipv4HostOrder());
        AppendBigEndian16(out, entry.port());
    }
    return out;
}

}  // namespace vlk
