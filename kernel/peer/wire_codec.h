#pragma once
// The bytes of the peer wire protocol: the handshake, the length-prefixed message frame, the
// nine standard messages and the three private ones (128-130) that two peers of this client
// family use to exchange addresses. One table holds every message id with the length rule
// applied on receipt; the encoders produce exactly the bytes this client sends.
//
// Handshake (68 bytes, checked in two stages because the remote peer id may arrive later):
//
//   offset 0  1 byte    19
//          1  19 bytes  "BitTorrent protocol"
//         20  8 bytes   reserved; sent as 00 00 00 00 00 00 00 01
//         28  20 bytes  info hash          <- stage 1 ends here (48 bytes)
//         48  20 bytes  peer id of sender  <- stage 2
//
// The stages, the checks and the reserved bytes of both sides belong to PeerHandshake
// (peer_handshake.h); here are only the bytes.
//
// Message frame: L (4 bytes, big-endian), then L bytes; L = 0 is a keep-alive, otherwise the
// first byte is the id and the other L - 1 bytes the payload. L above max_message_length is a
// violation as soon as the 4 length bytes are in. Each kind of message is buffered only up to
// what it can need (a piece: 9 + the largest block we request; a bitfield: the torrent's
// bitfield; a peer list: kMaxPeerListEntries entries; the others their fixed size), and a
// known id whose L exceeds that is a violation as soon as its id is in. The rest of a message
// that may be longer than what is read of it (identify) and the whole of a message of an
// unknown id (accepted with any length up to max_message_length, and ignored) are streamed
// past: their bytes are dropped as they arrive, so a hostile L never makes us buffer it.
//
// Everything here is a pure function of its arguments except the frame reader, which keeps only
// what framing needs (whether a message was seen, how many bytes of a message are still to be
// streamed past). Nothing here logs: a reader returns a violation, whose lines the connection
// writes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/net/peer_address.h"
#include "kernel/net/sha1.h"
#include "kernel/peer/peer_id.h"
#include "kernel/transfer/block_request.h"

namespace vlk {

using WireBytes = std::span<const uint8_t>;

// ---- Message table ----------------------------------------------------------------------------

enum class MessageId : uint8_t {
    kChoke = 0,
    kUnchoke = 1,
    kInterested = 2,
    kNotInterested = 3,
    kHave = 4,
    kBitfield = 5,
    kRequest = 6,
    kPiece = 7,
    kCancel = 8,
    kIdentify = 128,
    kPeerRequest = 129,
    kPeerList = 130,
};

inline constexpr uint32_t kDefaultMaxMessageLength = 8388608;
// Longest block a peer may request (the upload side's check), and the most we ever request.
inline constexpr uint32_t kMaxRequestLength = 131072;
// Most entries of one peer list (130): a peer request asks for at most 255 (`wanted` is one
// byte), and an answer never lists more.
inline constexpr uint32_t kMaxPeerListEntries = 255;

// How L (id byte included) is checked on receipt, and how much of the message is buffered.
enum class LengthRule : uint8_t {
    kEqual,     // L == length; kept whole
    kBlock,     // length < L <= length + the largest block we request (piece); kept whole
    kBitfield,  // L == the torrent's bitfield bytes + 1; kept whole
    kHead,      // L > length; the id and `length` payload bytes are kept, the rest streamed past
    kEntries,   // length < L <= length + 6 x kMaxPeerListEntries (peer list); kept whole
};

struct MessageRule {
    MessageId id;
    const char* name;
    LengthRule rule;
    uint32_t length;
};

inline constexpr MessageRule kMessageRules[] = {
    {MessageId::kChoke, "choke", LengthRule::kEqual, 1},
    {MessageId::kUnchoke, "unchoke", LengthRule::kEqual, 1},
    {MessageId::kInterested, "interested", LengthRule::kEqual, 1},
    {MessageId::kNotInterested, "not interested", LengthRule::kEqual, 1},
    {MessageId::kHave, "have", LengthRule::kEqual, 5},
    {MessageId::kBitfield, "bitfield", LengthRule::kBitfield, 1},
    {MessageId::kRequest, "request", LengthRule::kEqual, 13},
    {MessageId::kPiece, "piece", LengthRule::kBlock, 9},
    {MessageId::kCancel, "cancel", LengthRule::kEqual, 13},
    {MessageId::kIdentify, "identify", LengthRule::kHead, 10},
    {MessageId::kPeerRequest, "peer request", LengthRule::kEqual, 3},
    {MessageId::kPeerList, "peer list", LengthRule::kEntries, 1},
};

// What bounds the messages received on one connection.
struct FrameLimits {
    uint32_t max_message_length = kDefaultMaxMessageLength;
    uint32_t max_block_length = kMaxRequestLength;  // the largest block we request
    uint32_t piece_count = 0;                       // the torrent's: sizes its bitfield
};

// The table row of id, or null for an id this client does not know.
constexpr const MessageRule* FindMessageRule(uint8_t id) {
    for (const MessageRule& rule : kMessageRules) {
        if (static_cast<uint8_t>(rule.id) == id) return &rule;
    }
    return nullptr;
}
// Whether the table has a rule for the id; usable in static assertions, where comparing the
// pointer FindMessageRule gives is not a constant expression in sanitized builds.
constexpr bool HasMessageRule(uint8_t id) {
    for (const MessageRule& rule : kMessageRules) {
        if (static_cast<uint8_t>(rule.id) == id) return true;
    }
    return false;
}
// How many of the L bytes of a received message (id included, L > 0) are buffered: L for the
// kinds kept whole, the head of an identify, 0 for an unknown id (streamed past); nullopt when L
// breaks the rule of a known id. L above max_message_length is the caller's check.
std::optional<uint32_t> KeptLength(uint8_t id, uint32_t length, const FrameLimits& limits);
// The largest frame (length prefix included) kept whole under these limits: a receive buffer
// of this size lets any message be completed.
uint32_t LargestKeptFrame(const FrameLimits& limits);
// The bitfield handler's check: L must be the bitfield bytes of piece_count pieces plus 1.
bool BitfieldLengthAccepted(uint32_t length, uint32_t piece_count);

// ---- Protocol violations ------------------------------------------------------------------------

// Every violation discards the receive buffer and stops the connection; the connection logs the
// lines of each reason.
enum class Violation : uint8_t {
    kNone,
    kInfoHashIllegal,      // handshake head: first byte, protocol text or info hash
    kPeerIdIdentical,      // the remote sent our own peer id
    kPeerIdIllegal,        // differs from the id the tracker gave for this address
    kPeerIdAlreadyQueued,  // a connection of the torrent has this id (twenty zero bytes too)
    kLengthAboveLimit,     // L > max_message_length
    kLengthRule,           // L fails the message table
    kBitfieldTakesPieces,  // a later bitfield without a piece the remote announced before
    kHaveIndex,            // have with an index not below the piece count
    kBitfieldLength,       // bitfield of the wrong length for the torrent
    kRequestRejected,      // request refused by the upload side's checks
};

// ---- Handshake ---------------------------------------------------------------------------------

inline constexpr size_t kHandshakeLength = 68;
inline constexpr size_t kHandshakeHeadLength = 48;
inline constexpr std::string_view kProtocolName = "BitTorrent protocol";
using HandshakeReserved = std::array<uint8_t, 8>;
// The reserved bytes this client sends: only the last bit, which announces the private messages.
inline constexpr HandshakeReserved kSentReserved = {0, 0, 0, 0, 0, 0, 0, 1};

// The 48 head bytes we send: protocol, reserved, info hash.
std::string EncodeHandshakeHead(const Sha1Hash& info_hash,
                                const HandshakeReserved& reserved = kSentReserved);
// All 68 bytes: the head followed by our peer id.
std::string EncodeHandshake(const Sha1Hash& info_hash, const PeerId& own_id,
                            const HandshakeReserved& reserved = kSentReserved);

// Whether head (at least 48 bytes) starts with 19 and "BitTorrent protocol".
bool IsProtocolHeader(WireBytes head);
// Bytes 28-47 of a head of at least 48 bytes.
Sha1Hash HandshakeInfoHash(WireBytes head);
// Bytes 20-27 of a head of at least 28 bytes (zero bytes otherwise).
HandshakeReserved HandshakeReservedBytes(WireBytes head);
// Byte 27, the last reserved byte: non-zero announces the private messages.
uint8_t HandshakeExtensionFlag(WireBytes head);
// Bytes 48-67 of a whole handshake (at least 68 bytes).
PeerId HandshakePeerId(WireBytes handshake);

// ---- Message framing ---------------------------------------------------------------------------

// One step of the frame reader over the front of the receive buffer.
struct FrameResult {
    enum class Status { kNeedMore, kMessage, kSkipped, kViolation };
    Status status = Status::kNeedMore;
    Violation violation = Violation::kNone;
    bool keep_alive = false;  // L = 0 (no id, no payload)
    uint8_t id = 0;
    WireBytes payload;  // the payload bytes kept, a view into the buffer
    // The bytes to drop from the front: 4 + the bytes kept of a message, or the bytes of a
    // message streamed past (kSkipped: nothing to handle).
    size_t frame_size = 0;
};

// Cuts messages off the front of a buffer after the handshake. The caller drops frame_size
// bytes after each message or skip (the reader has already counted skipped bytes as gone, so
// every result must be dropped before the next Read) and calls Read again; on a violation it
// discards the buffer and stops the connection.
//
//   length ----> id --known, L fits--> kept bytes --> message [--> skip the rest (identify)]
//     |           |--unknown id------------------------------> skip L - 1
//     |           +--L breaks its kind's bound--> violation
//     +--L > max_message_length--> violation
//
// A bitfield may come at any time (aria2 sends its first one after interested and requests,
// and another after each batch of pieces it verifies); whether it takes pieces away, which is a
// violation, is the download side's check.
class FrameReader {
public:
    explicit FrameReader(const FrameLimits& limits = {}) : limits_(limits) {}

    FrameResult Read(WireBytes buffer);

    bool message_seen() const { return message_seen_; }
    const FrameLimits& limits() const { return limits_; }
    // Bytes of the current message still to be streamed past.
    uint32_t skip_left() const { return skip_left_; }

private:
    FrameResult ReadHead(WireBytes buffer);

    FrameLimits limits_;
    uint32_t skip_left_ = 0;
    bool message_seen_ = false;
};

// ---- Payloads ----------------------------------------------------------------------------------

struct PieceBlock {
    uint32_t index = 0;
    uint32_t begin = 0;
    WireBytes block;
};

// Payload of a peer request (129).
struct PeerRequest {
    uint8_t only_seeds = 0;  // 1: only peers that have every piece
    uint8_t wanted = 0;      // how many entries the asker wants
    friend bool operator==(const PeerRequest&, const PeerRequest&) = default;
};

// One entry of a peer list (130): on the wire an IPv4 address and a TCP port, 6 bytes.
struct PeerEndpoint {
    PeerAddress address;
    PeerEndpoint() = default;
    // The compact form: a.b.c.d as a << 24 | b << 16 | c << 8 | d, and the port.
    PeerEndpoint(uint32_t ipv4, uint16_t port) : address(PeerAddress::FromIpv4(ipv4, port)) {}
    explicit PeerEndpoint(const PeerAddress& from) : address(from) {}
    uint16_t port() const { return address.port(); }
    // Dotted decimal text, "a.b.c.d".
    std::string IpText() const { return address.IpText(); }
    friend bool operator==(const PeerEndpoint&, const PeerEndpoint&) = default;
};

inline constexpr std::string_view kIdentifyText = "xMoravane!";
inline constexpr size_t kPeerListEntryLength = 6;

// Decoders of payloads whose L passed the table; a payload of another size gives nullopt.
std::optional<uint32_t> ReadHave(WireBytes payload);
std::optional<BlockRequest> ReadBlockRequest(WireBytes payload);  // request and cancel
std::optional<PieceBlock> ReadPiece(WireBytes payload);
// True when the first 10 payload bytes are "xMoravane!"; anything else is ignored by the caller.
bool IsIdentifyPayload(WireBytes payload);
// The two bytes when only_seeds is 0 or 1 and wanted is not 0; otherwise nullopt (ignored).
std::optional<PeerRequest> ReadPeerRequest(WireBytes payload);
// The entries when the payload is a whole number of 6-byte entries (at least one); otherwise
// nullopt and the message is ignored entirely.
std::optional<std::vector<PeerEndpoint>> ReadPeerList(WireBytes payload);

// The peer request this client sends, from the task's connected-peer count and max_allow_in:
// only seeds (1, 50) above the limit, else (0, 2 x free places kept to the low 8 bits).
PeerRequest MakePeerRequest(int64_t connected, int64_t max_allow_in);

// ---- Encoders: exactly the bytes this client sends ---------------------------------------------

std::string EncodeKeepAlive();
std::string EncodeChoke();
std::string EncodeUnchoke();
std::string EncodeInterested();
std::string EncodeNotInterested();
std::string EncodeHave(uint32_t index);
// bits: piece 0 in the most significant bit of byte 0.
std::string EncodeBitfield(WireBytes bits);
std::string EncodeRequest(const BlockRequest& request);
std::string EncodeCancel(const BlockRequest& request);
// The 13 bytes before a block (L = length + 9, id, index, begin), so that the block can be
// written to the send buffer straight from where it was read.
std::string EncodePieceHeader(uint32_t index, uint32_t begin, uint32_t length);
std::string EncodePiece(uint32_t index, uint32_t begin, WireBytes block);
std::string EncodeIdentify();
std::string EncodePeerRequest(const PeerRequest& request);
// Only IPv4 entries have a compact form; others are left out.
std::string EncodePeerList(std::span<const PeerEndpoint> entries);

}  // namespace vlk
