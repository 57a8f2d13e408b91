/*
 * Pins the peer wire protocol byte for byte: cutting the stream into frames, encoding messages,
 * reading payloads and the handshake. Most tests walk a table of rows and name the row in the
 * failure text. The stream tests play the part of a connection: they append bytes to a buffer,
 * call Read until it needs more, and erase frame_size bytes after each message or skipped part,
 * while the reader keeps the count of bytes still to skip. Encoders are held to fixed hex as well
 * as read back, so a mistake shared by both directions still shows.
 */
#include "kernel/peer/wire_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kernel/net/encoding.h"
#include "kernel/platform/byte_order.h"
#include "tests/support/wire_identities.h"

namespace vlk {
namespace {

// The view borrows the string's storage, so the string has to outlive it unchanged. A temporary
// such as have.substr(0, cut) works only where the result is used up within the same full
// expression.
WireBytes View(const std::string& bytes) {
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

std::string Hex(const std::string& bytes) {
    return HexUpper(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string Hex(WireBytes bytes) {
    return HexUpper(bytes.data(), bytes.size());
}

// A frame with the given L and id, the payload filled with zero bytes.
std::string Frame(uint32_t length, uint8_t id) {
    // L counts the id byte, so the payload is length - 1 bytes and the whole frame length + 4:
    // Frame(3, 9) is 7 bytes. A length of 0 would wrap the unsigned subtraction, so callers pass
    // at least 1.
    std::string out;
    AppendBigEndian32(out, length);
    out.push_back(static_cast<char>(id));
    out.append(length - 1, '\0');
    return out;
}

using test::HashOf;
using test::IdOf;

// Both values are readable texts of 20 characters, which lets the handshake test spell out the
// expected bytes as literals.
const Sha1Hash kInfoHash = HashOf("velkor-test-infohash");
const PeerId kOwnId = IdOf("*QLN065-ownownownown");

// ---- Message table ----

// Limits of a connection whose torrent has 20 pieces (bitfield L = 4) and 16 KiB blocks.
constexpr FrameLimits kLimits{kDefaultMaxMessageLength, 16384, 20};

// Each row is judged by KeptLength alone and by a reader that gets just the 5-byte head; accepted
// kinds then go to a second reader together with their kept bytes. The head has to settle a
// refusal, so that nothing of a refused body needs buffering.
TEST(FrameReader, BoundsEachKindOfMessageBeforeItsBody) {
    // kept: bytes of L buffered (0: streamed past whole); violation: refused once the id is in.
    struct Row {
        uint8_t id;
        uint32_t length;
        uint32_t kept;
        Violation violation;
    };
    const Violation ok = Violation::kNone;
    const Violation rule = Violation::kLengthRule;
    const Violation bits = Violation::kBitfieldLength;
    // With kLimits, a bitfield of 20 pieces takes 3 bytes and the id, so L = 4. A piece takes 9
    // bytes and a block of 1 to 16384, so L runs from 10 to 16393. A peer list ends at 1 + 6 * 255
    // = 1531; L = 2 passes here and is left to the payload reader. Id 128 is the one kind cut
    // short: from L = 11 up, 11 bytes are kept and the rest is streamed past.
    const Row rows[] = {
        {0, 1, 1, ok},         {0, 2, 0, rule},        {1, 1, 1, ok},           {1, 2, 0, rule},
        {2, 1, 1, ok},         {2, 5, 0, rule},        {3, 1, 1, ok},           {3, 13, 0, rule},
        {4, 4, 0, rule},       {4, 5, 5, ok},          {4, 6, 0, rule},         {5, 4, 4, ok},
        {5, 3, 0, bits},       {5, 5, 0, bits},        {5, 8388608, 0, bits},   {6, 12, 0, rule},
        {6, 13, 13, ok},       {6, 14, 0, rule},       {7, 9, 0, rule},         {7, 10, 10, ok},
        {7, 16393, 16393, ok}, {7, 16394, 0, rule},    {7, 8388608, 0, rule},   {8, 12, 0, rule},
        {8, 13, 13, ok},       {8, 14, 0, rule},       {128, 10, 0, rule},      {128, 11, 11, ok},
        {128, 12, 11, ok},     {128, 8388608, 11, ok}, {129, 2, 0, rule},       {129, 3, 3, ok},
        {129, 4, 0, rule},     {130, 1, 0, rule},      {130, 2, 2, ok},         {130, 7, 7, ok},
        {130, 1531, 1531, ok}, {130, 1532, 0, rule},   {130, 8388608, 0, rule}, {9, 3, 0, ok},
        {9, 1, 0, ok},         {20, 100, 0, ok},       {127, 1, 0, ok},         {131, 1, 0, ok},
        {255, 8388608, 0, ok},
    };
    for (const Row& row : rows) {
        const std::string what =
            "id " + std::to_string(row.id) + " L " + std::to_string(row.length);
        std::string head;
        AppendBigEndian32(head, row.length);
        head.push_back(static_cast<char>(row.id));
        FrameReader reader(kLimits);
        const FrameResult at_id = reader.Read(View(head));
        // The answer has three forms: no value for a refusal, 0 for a message to stream past,
        // otherwise how many bytes of L to buffer.
        const std::optional<uint32_t> kept = KeptLength(row.id, row.length, kLimits);
        if (row.violation != Violation::kNone) {
            EXPECT_FALSE(kept) << what;
            EXPECT_EQ(at_id.status, FrameResult::Status::kViolation) << what;
            EXPECT_EQ(at_id.violation, row.violation) << what;
            continue;
        }
        EXPECT_EQ(kept, row.kept) << what;
        if (row.kept == 0) {
            // An unknown id: its head is dropped at once and the rest is skipped as it comes.
            EXPECT_EQ(at_id.status, FrameResult::Status::kSkipped) << what;
            // The head is the 4 length bytes and the id. The id is part of L, so id 9 with L = 3
            // leaves 2 bytes to skip, and with L = 1 none.
            EXPECT_EQ(at_id.frame_size, 5u) << what;
            EXPECT_EQ(reader.skip_left(), row.length - 1) << what;
            continue;
        }
        // The kept count includes the id already in head, hence the - 1: id 128 with L = 12 gets
        // 10 zeros and makes 15 bytes. Zeros will do, since the frame rules look at the id and the
        // length and not at the content.
        std::string frame = head + std::string(row.kept - 1, '\0');
        // A kept length of 1 is the id alone, so the head is already the whole message.
        EXPECT_EQ(at_id.status,
                  row.kept == 1 ? FrameResult::Status::kMessage : FrameResult::Status::kNeedMore)
            << what;
        FrameReader whole(kLimits);
        const FrameResult result = whole.Read(View(frame));
        ASSERT_EQ(result.status, FrameResult::Status::kMessage) << what;
        EXPECT_EQ(result.id, row.id) << what;
        EXPECT_EQ(result.payload.size(), row.kept - 1) << what;
        EXPECT_EQ(result.frame_size, frame.size()) << what;
        // Only a message cut short leaves something to skip: 12 - 11 = 1 byte for id 128 with L =
        // 12, and 0 where the kept length equals L.
        EXPECT_EQ(whole.skip_left(), row.length - row.kept) << what;
    }
}

TEST(FrameReader, LargestKeptFrameFitsTheLargestKindOfMessage) {
    struct Row {
        FrameLimits limits;
        uint32_t largest;
    };
    // Each sum starts with the 4-byte length prefix. Which kind wins depends on the limits: with
    // 1024-byte blocks a piece needs 4 + 9 + 1024 = 1037 bytes, less than the 1535 of a full peer
    // list, and 2000000 pieces need 2000000 / 8 = 250000 bitfield bytes, more than a 16 KiB block.
    const Row rows[] = {
        {{kDefaultMaxMessageLength, 131072, 0}, 4 + 9 + 131072},  // a block
        {{kDefaultMaxMessageLength, 16384, 20}, 4 + 9 + 16384},
        {{kDefaultMaxMessageLength, 1024, 20}, 4 + 1 + 6 * 255},       // a full peer list
        {{kDefaultMaxMessageLength, 16384, 2000000}, 4 + 1 + 250000},  // a bitfield
        {{100, 16384, 20}, 4 + 100},                                   // the length limit
    };
    for (const Row& row : rows) {
        EXPECT_EQ(LargestKeptFrame(row.limits), row.largest) << row.largest;
    }
}

// A message of an unknown id with the largest L is accepted and streamed past as it arrives:
// the buffer never holds more than one read of it, and the message after it is read.
TEST(FrameReader, StreamsPastAnUnknownMessageOfTheLargestLength) {
    std::string stream;
    AppendBigEndian32(stream, kDefaultMaxMessageLength);
    // This is id 200, which is none of the kinds with a length rule.
    stream.push_back('\xC8');
    stream.append(kDefaultMaxMessageLength - 1, 'x');
    stream += EncodeHave(3);
    // The stream is 4 + 8388608 + 9 = 8388621 bytes, so 128 full reads are followed by one of 13
    // bytes: the last 4 to skip and then the 9-byte have message.
    constexpr size_t kRead = 65536;
    FrameReader reader(kLimits);
    std::string buffer;
    std::vector<uint8_t> ids;
    size_t largest = 0;
    for (size_t at = 0; at < stream.size(); at += kRead) {
        buffer += stream.substr(at, kRead);
        largest = std::max(largest, buffer.size());
        // One read can hold the end of a skipped part and a message behind it, so Read is repeated
        // until it asks for more.
        for (;;) {
            const FrameResult result = reader.Read(View(buffer));
            if (result.status == FrameResult::Status::kNeedMore) break;
            ASSERT_NE(result.status, FrameResult::Status::kViolation);
            if (result.status == FrameResult::Status::kMessage) ids.push_back(result.id);
            // Messages and skipped parts both report the bytes they used in frame_size. These have
            // to leave the buffer before the next call, or the same bytes would be taken again.
            buffer.erase(0, result.frame_size);
        }
    }
    EXPECT_EQ(ids, std::vector<uint8_t>{4});
    EXPECT_TRUE(buffer.empty());
    // At most 8 bytes can be waiting from an earlier read, one less than the whole 9-byte have
    // message.
    EXPECT_LE(largest, kRead + 8);
    EXPECT_TRUE(reader.message_seen());
}

TEST(FrameReader, RefusesALengthAboveTheLimitBeforeItsBody) {
    struct Row {
        uint32_t max_message_length;
        uint32_t length;
        bool refused;
    };
    // The limit itself is still accepted, and one more is refused. The largest 32-bit L is
    // included because adding the 4 prefix bytes to it in 32 bits would wrap to 3. With a limit of
    // 0 only a keep-alive passes.
    const Row rows[] = {
        {kDefaultMaxMessageLength, 8388608, false},
        {kDefaultMaxMessageLength, 8388609, true},
        {kDefaultMaxMessageLength, 0xFFFFFFFF, true},
        {16, 16, false},
        {16, 17, true},
        {0, 0, false},
        {0, 1, true},
    };
    for (const Row& row : rows) {
        // Only the length prefix and the id are buffered: a refusal needs no body. Blocks of
        // any size are allowed here, so only the length limit refuses.
        std::string head;
        AppendBigEndian32(head, row.length);
        // Id 7 is a piece. In the row with L = 0 this byte already belongs to the next frame, and
        // the keep-alive ends before it.
        head.push_back('\x07');
        FrameReader reader(FrameLimits{row.max_message_length, kDefaultMaxMessageLength, 0});
        const FrameResult result = reader.Read(View(head));
        const std::string what =
            "max " + std::to_string(row.max_message_length) + " L " + std::to_string(row.length);
        if (row.refused) {
            EXPECT_EQ(result.status, FrameResult::Status::kViolation) << what;
            EXPECT_EQ(result.violation, Violation::kLengthAboveLimit) << what;
        } else if (row.length > 1) {
            EXPECT_EQ(result.status, FrameResult::Status::kNeedMore) << what;
        } else {
            // Only the row with L = 0 comes here: a keep-alive is reported as a message of its
            // own.
            EXPECT_EQ(result.status, FrameResult::Status::kMessage) << what;
        }
    }
}

// One received message, copied out of the buffer.
struct Received {
    // A keep-alive carries no id, so id has a meaning only while this is false; the defaulted
    // comparison includes it all the same.
    bool keep_alive;
    uint8_t id;
    std::string payload;
    bool operator==(const Received&) const = default;
};

// Feeds stream to a reader in chunks of chunk bytes, dropping each message and each part
// streamed past from the buffer as a connection does.
std::vector<Received> ReadInChunks(const std::string& stream, size_t chunk) {
    std::vector<Received> out;
    // One reader serves the whole stream, because the count of bytes still to skip has to last
    // from one chunk to the next.
    FrameReader reader(kLimits);
    std::string buffer;
    for (size_t at = 0; at < stream.size(); at += chunk) {
        // substr stops at the end of the stream, so the last chunk may be shorter.
        buffer += stream.substr(at, chunk);
        for (;;) {
            const FrameResult result = reader.Read(View(buffer));
            if (result.status == FrameResult::Status::kNeedMore) break;
            // ASSERT_NE needs a function returning void, so the failure is recorded here and the
            // return is spelt out below.
            EXPECT_NE(result.status, FrameResult::Status::kViolation);
            if (result.status == FrameResult::Status::kViolation) return out;
            if (result.status == FrameResult::Status::kMessage) {
                // The payload is copied before the erase below, which moves the bytes of the
                // buffer.
                out.push_back({result.keep_alive, result.id,
                               std::string(result.payload.begin(), result.payload.end())});
            }
            buffer.erase(0, result.frame_size);
        }
    }
    // Leftover bytes would mean a message that was never completed.
    EXPECT_TRUE(buffer.empty());
    return out;
}

// The stream read in one go is first compared with what was encoded, and then serves as the
// reference for every smaller chunk size.
TEST(FrameReader, CutsTheSameMessagesHoweverTheStreamIsSplit) {
    // Three bytes are what the 20 pieces of kLimits need; a bitfield of another size would be
    // refused. The last four bits are spare.
    const uint8_t bits[] = {0xFF, 0x80, 0x00};
    const uint8_t block[] = {'d', 'a', 't', 'a'};
    const PeerEndpoint peers[] = {{0x7F000001, 6881}};
    // Each message, and the bytes that follow it on the wire but are streamed past.
    struct Sent {
        std::string message;
        std::string skipped;
    };
    // The skipped frames are 7 and 70004 bytes long, so with the small chunks below one may fit
    // into a single chunk while the other spans thousands.
    const Sent sent[] = {
        {EncodeBitfield(bits), ""},
        {EncodeKeepAlive(), Frame(3, 9)},
        {EncodeChoke(), ""},
        {EncodeUnchoke(), Frame(70000, 200)},
        {EncodeInterested(), ""},
        {EncodeNotInterested(), ""},
        {EncodeHave(7), ""},
        {EncodeRequest({1, 16384, 16384}), ""},
        {EncodePiece(1, 16384, block), ""},
        {EncodeCancel({1, 16384, 16384}), ""},
        {EncodeIdentify(), ""},
        {EncodePeerRequest({0, 10}), ""},
        {EncodePeerList(peers), ""},
        {EncodeKeepAlive(), ""},
    };
    std::string stream;
    for (const Sent& one : sent) stream += one.message + one.skipped;
    // Last, an identify longer than its text: the rest of it is streamed past.
    std::string long_identify = EncodeIdentify() + std::string(20, '!');
    // The prefix is overwritten in place. L was 11, the id and ten text bytes, and has to grow by
    // the 20 added bytes, or these would be read as the start of another frame.
    WriteBigEndian32(reinterpret_cast<uint8_t*>(long_identify.data()), 11 + 20);
    stream += long_identify;

    const std::vector<Received> whole = ReadInChunks(stream, stream.size());
    // The one extra entry is the long identify; the two skipped frames leave none.
    ASSERT_EQ(whole.size(), std::size(sent) + 1);
    for (size_t i = 0; i < std::size(sent); ++i) {
        // Each message read back is the id and payload that was encoded.
        const std::string& message = sent[i].message;
        // Of the messages sent, only a keep-alive is 4 bytes long. The others have their id at
        // offset 4 and their payload from offset 5.
        EXPECT_EQ(whole[i].keep_alive, message.size() == 4) << i;
        if (!whole[i].keep_alive) {
            EXPECT_EQ(whole[i].id, static_cast<uint8_t>(message[4])) << i;
            EXPECT_EQ(whole[i].payload, message.substr(5)) << i;
        }
    }
    EXPECT_EQ(whole.back().payload, kIdentifyText);
    // Chunks of one byte end a read at every offset of the stream, inside length prefixes and
    // skipped parts too.
    for (size_t chunk = 1; chunk < 20; ++chunk) {
        EXPECT_EQ(ReadInChunks(stream, chunk), whole) << "chunks of " << chunk;
    }
}

TEST(FrameReader, WaitsForTheWholeFrameAtEveryCut) {
    const std::string have = EncodeHave(0x01020304);
    // The cuts run from 0 to 8 bytes of the 9-byte frame, so the empty buffer is covered as well.
    for (size_t cut = 0; cut < have.size(); ++cut) {
        FrameReader reader(kLimits);
        EXPECT_EQ(reader.Read(View(have.substr(0, cut))).status, FrameResult::Status::kNeedMore)
            << cut;
        // A part of a message does not count as seen, even when its length and id are already in.
        EXPECT_FALSE(reader.message_seen());
    }
}

// ---- Encoders and payload decoders ----

TEST(Encoders, ProduceTheBytesThisClientSends) {
    const uint8_t bits[] = {0xFF, 0x80};
    const uint8_t block[] = {'a', 'b', 'c'};
    const PeerEndpoint peers[] = {{0x7F000001, 6881}, {0x0A000002, 51413}};
    struct Row {
        const char* what;
        std::string bytes;
        const char* hex;
    };
    // Numbers are big-endian, and L counts the id: a request is 1 + 3 * 4 = 13, or 0D. The piece
    // header is sent without its block, yet its L already counts it: 9 + 16384 = 16393, or 4009 in
    // hex.
    const Row rows[] = {
        {"keep-alive", EncodeKeepAlive(), "00000000"},
        {"choke", EncodeChoke(), "0000000100"},
        {"unchoke", EncodeUnchoke(), "0000000101"},
        {"interested", EncodeInterested(), "0000000102"},
        {"not interested", EncodeNotInterested(), "0000000103"},
        {"have", EncodeHave(0x01020304), "000000050401020304"},
        {"bitfield", EncodeBitfield(bits), "0000000305FF80"},
        {"empty bitfield", EncodeBitfield({}), "0000000105"},
        {"request", EncodeRequest({1, 0x4000, 0x4000}), "0000000D06000000010000400000004000"},
        {"cancel", EncodeCancel({2, 0, 0x20000}), "0000000D08000000020000000000020000"},
        {"piece", EncodePiece(1, 0x8000, block), "0000000C070000000100008000616263"},
        {"piece header", EncodePieceHeader(3, 0x4000, 0x4000), "00004009070000000300004000"},
        {"identify", EncodeIdentify(), "0000000B80784D6F726176616E6521"},
        {"peer request", EncodePeerRequest({1, 50}), "00000003810132"},
        {"peer list", EncodePeerList(peers), "0000000D827F0000011AE10A000002C8D5"},
        {"empty peer list", EncodePeerList({}), "0000000182"},
    };
    for (const Row& row : rows) EXPECT_EQ(Hex(row.bytes), row.hex) << row.what;
}

TEST(Encoders, HandshakeIsProtocolReservedHashAndId) {
    const std::string handshake = EncodeHandshake(kInfoHash, kOwnId);
    ASSERT_EQ(handshake.size(), kHandshakeLength);
    // The length byte \x13 (19) has a literal to itself because a hex escape takes in all hex
    // digits that follow, and the B of BitTorrent is one. The reserved bytes need the explicit 8,
    // since a plain C string would end at their first zero.
    EXPECT_EQ(handshake, std::string("\x13"
                                     "BitTorrent protocol") +
                             std::string("\0\0\0\0\0\0\0\x01", 8) + "velkor-test-infohash" +
                             "*QLN065-ownownownown");
    EXPECT_EQ(EncodeHandshakeHead(kInfoHash), handshake.substr(0, kHandshakeHeadLength));
}

TEST(PayloadDecoders, ReadWhatTheEncodersWrote) {
    const uint8_t block[] = {1, 2, 3, 4, 5};
    // A value with the top bit set shows whether all 32 bits survive the round trip.
    const std::string have = EncodeHave(0xFFFFFFFE);
    const std::string request = EncodeRequest({7, 0x1C000, 0x4000});
    const std::string piece = EncodePiece(9, 0x4000, block);
    // Dropping 5 bytes, the length prefix and the id, leaves what the reader hands out as payload.
    EXPECT_EQ(ReadHave(View(have).subspan(5)), 0xFFFFFFFEu);
    EXPECT_EQ(ReadBlockRequest(View(request).subspan(5)), (BlockRequest{7, 0x1C000, 0x4000}));
    const std::optional<PieceBlock> read = ReadPiece(View(piece).subspan(5));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->index, 9u);
    EXPECT_EQ(read->begin, 0x4000u);
    EXPECT_EQ(Hex(read->block), "0102030405");
    // A payload of the wrong size is not read.
    EXPECT_FALSE(ReadHave(View(have).subspan(4)));
    // Starting at offset 6 leaves 11 of the 12 bytes.
    EXPECT_FALSE(ReadBlockRequest(View(request).subspan(6)));
    // Eight bytes are the index and the begin with no block behind them, which matches the frame
    // rule that a piece has L of at least 10.
    EXPECT_FALSE(ReadPiece(View(piece).subspan(5, 8)));
}

TEST(PayloadDecoders, IdentifyNeedsTheTenBytes) {
    struct Row {
        std::string payload;
        bool identified;
    };
    // All ten bytes count, in this letter case, while anything after them is ignored, in line with
    // an identify whose L is above 11.
    const Row rows[] = {
        {"xMoravane!", true}, {"xMoravane!+", true}, {"xMoravane?", false},
        {"xMoravane", false}, {"XMORAVANE!", false}, {"", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(IsIdentifyPayload(View(row.payload)), row.identified) << row.payload;
    }
}

TEST(PayloadDecoders, PeerRequestNeedsASeedFlagAndAWish) {
    struct Row {
        std::string payload;
        std::optional<PeerRequest> request;
    };
    // Lengths are given because the payloads contain zero bytes. A request is exactly two bytes,
    // the first 0 or 1 and the second at least 1.
    const Row rows[] = {
        {std::string("\x00\x01", 2), PeerRequest{0, 1}},
        {std::string("\x01\xFF", 2), PeerRequest{1, 255}},
        {std::string("\x00\x00", 2), std::nullopt},
        {std::string("\x02\x05", 2), std::nullopt},
        {std::string("\x00\x05\x00", 3), std::nullopt},
        {std::string("\x01", 1), std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ReadPeerRequest(View(row.payload)), row.request) << Hex(row.payload);
    }
}

TEST(MakePeerRequest, AsksForSeedsOnlyAboveTheLimit) {
    struct Row {
        int64_t connected;
        int64_t max_allow_in;
        PeerRequest request;
    };
    // Up to the limit, the wish is twice the free places, held in one byte: (75 - 70) * 2 = 10,
    // while 200 * 2 = 400 gives 400 - 256 = 144 and 128 * 2 = 256 gives 0. Above the limit it is
    // 50, however large the excess.
    const Row rows[] = {
        {80, 75, {1, 50}}, {76, 75, {1, 50}},  {75, 75, {0, 0}}, {70, 75, {0, 10}},
        {0, 75, {0, 150}}, {0, 200, {0, 144}}, {0, 128, {0, 0}}, {1, 0, {1, 50}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(MakePeerRequest(row.connected, row.max_allow_in), row.request)
            << row.connected << " of " << row.max_allow_in;
    }
}

TEST(ReadPeerList, TakesOnlyWholeSixByteEntries) {
    struct Row {
        std::string payload;
        std::vector<std::string> entries;  // "ip:port"; empty = ignored
    };
    const Row rows[] = {
        {std::string("\x7F\x00\x00\x01\x1A\xE1", 6), {"127.0.0.1:6881"}},
        {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00\x00\x00\x00\x00", 12),
         {"255.255.255.255:65535", "0.0.0.0:0"}},
        {std::string("\x0A\x00\x00\x02\xC8\xD5\xC0\xA8\x01\x02\x00\x50\x00", 13), {}},
        {std::string("\x7F\x00\x00\x01\x1A", 5), {}},
        {std::string("\x7F\x00\x00\x01\x1A\xE1\x01", 7), {}},
        {std::string(), {}},
    };
    for (const Row& row : rows) {
        const std::optional<std::vector<PeerEndpoint>> entries = ReadPeerList(View(row.payload));
        if (row.entries.empty()) {
            EXPECT_FALSE(entries) << Hex(row.payload);
            continue;
        }
        ASSERT_TRUE(entries) << Hex(row.payload);
        std::vector<std::string> texts;
        for (const PeerEndpoint& entry : *entries) {
            texts.push_back(entry.IpText() + ":" + std::to_string(entry.port()));
        }
        EXPECT_EQ(texts, row.entries);
    }
}

TEST(ReadPeerList, AMessageOfTwoEntriesAndOneByteIsIgnored) {
    // L = 14 passes the frame (L > 1) but is no whole number of entries.
    const std::string frame = Frame(14, 130);
    FrameReader reader(kLimits);
    const FrameResult result = reader.Read(View(frame));
    // The frame is accepted, so a malformed list costs only its own payload and is no violation.
    ASSERT_EQ(result.status, FrameResult::Status::kMessage);
    EXPECT_FALSE(ReadPeerList(result.payload));
}

TEST(BitfieldLengthAccepted, IsTheBitfieldBytesPlusOne) {
    struct Row {
        uint32_t length;
        uint32_t piece_count;
        bool accepted;
    };
    // L is the piece count divided by 8, rounded up, plus 1 for the id: 9 pieces take 2 bytes, so
    // L = 3. The last row needs 0x20000000 bytes; rounding up by adding 7 in 32 bits would wrap
    // there and give 0.
    const Row rows[] = {
        {2, 1, true},  {2, 8, true},  {2, 9, false},  {3, 9, true},
        {3, 16, true}, {1, 1, false}, {4, 16, false}, {0x20000001, 0xFFFFFFFF, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(BitfieldLengthAccepted(row.length, row.piece_count), row.accepted)
            << row.length << " for " << row.piece_count;
    }
}

// ---- Handshake ----

TEST(HandshakeBytes, ProtocolHeaderInfoHashReservedAndPeerId) {
    const std::string handshake = EncodeHandshakeHead(kInfoHash);
    EXPECT_TRUE(IsProtocolHeader(View(handshake)));
    EXPECT_EQ(HandshakeInfoHash(View(handshake)), kInfoHash);
    EXPECT_EQ(HandshakeExtensionFlag(View(handshake)), 1);
    EXPECT_EQ(HandshakeReservedBytes(View(handshake)), kSentReserved);
    // Eight different bytes reveal any shift or swap within the field.
    const HandshakeReserved other_reserved = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::string whole = EncodeHandshake(kInfoHash, kOwnId, other_reserved);
    EXPECT_EQ(HandshakeReservedBytes(View(whole)), other_reserved);
    EXPECT_EQ(HandshakePeerId(View(whole)), kOwnId);
    // A handshake that ends before the id gives the all-zero id, so the result alone does not tell
    // a missing id from a zero one.
    EXPECT_EQ(HandshakePeerId(View(handshake)), PeerId{});
    // The head is 1 + 19 + 8 + 20 = 48 bytes, so this is one byte short, although the protocol
    // name is all there.
    EXPECT_FALSE(IsProtocolHeader(View(handshake.substr(0, 47))));
    std::string other = handshake;
    // Offset 10 lies inside the protocol name, which fills bytes 1 to 19, so the length byte still
    // matches and only the text differs.
    other[10] = 'x';
    EXPECT_FALSE(IsProtocolHeader(View(other)));
}

}  // namespace
}  // namespace vlk
