// Peer connections run alone on the fake host, with a real store in a temp folder: the remote's
// bytes go in through Receive, and what the connection sends is read from its socket's send
// buffer (the test never polls, so nothing leaves it). The socket is a real one on 127.0.0.1.

#include "kernel/peer/peer_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/peer/connection_manager.h"
#include "kernel/peer/wire_codec.h"
#include "kernel/platform/byte_order.h"
#include "kernel/storage/piece_store.h"
#include "support/fake_task.h"
#include "support/loopback.h"
#include "support/raw_peer.h"

namespace vlk {
namespace {

constexpr uint32_t kPiece = 32768;
constexpr uint32_t kSlice = 16384;
constexpr uint32_t kPieces = 4;
constexpr uint64_t kTotal = uint64_t{kPiece} * kPieces;

// One connection whose remote is played by the test: a plain socket connected to it keeps its
// socket open and connected.
struct Remote {
    Remote(ConnectionManager& manager, test::FakeHost& host, uint64_t id)
        : connection(std::make_unique<PeerConnection>(manager, host)) {
        auto socket = std::make_unique<ConnectionSocket>();
        EXPECT_TRUE(client.Create(SOCK_STREAM));
        EXPECT_TRUE(client.Connect(test::kLoopback, listener.port()));
        EXPECT_TRUE(listener.AcceptInto(*socket));
        connection->StartIncoming(std::move(socket));
        Receive(EncodeHandshake(host.InfoHash(), test::TestPeerId(id)));
    }
    void Receive(const std::string& bytes) {
        connection->Receive(
            WireBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
    // The messages sent after the handshake with the given id.
    std::vector<BlockRequest> Sent(MessageId id) const {
        const ByteStream& out = connection->socket()->send_buffer();
        const uint8_t* bytes = out.data();
        const size_t size = static_cast<size_t>(out.length());
        std::vector<BlockRequest> found;
        for (size_t at = test::RawPeer::kHandshakeBytes; at + 4 <= size;) {
            const uint32_t length = ReadBigEndian32(bytes + at);
            if (length == 13 && bytes[at + 4] == static_cast<uint8_t>(id)) {
                found.push_back({ReadBigEndian32(bytes + at + 5), ReadBigEndian32(bytes + at + 9),
                                 ReadBigEndian32(bytes + at + 13)});
            }
            at += 4 + length;
        }
        return found;
    }

    test::Listener listener;
    Socket client;
    std::unique_ptr<PeerConnection> connection;
};

class PeerConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(task_.Open(kTotal, kPiece, kSlice, 5)); }

    std::string PieceMessage(const BlockRequest& request) const {
        return EncodePiece(request.index, request.begin, task_.Block(request));
    }

    test::FakeTask task_;
    test::FakeHost& host_ = task_.host;
};

TEST(ViolationLog, HandshakeHeadAndDataViolationsUseTheirTexts) {
    struct Row {
        Violation violation;
        std::vector<std::pair<int, std::string>> lines;
    };
    const Row rows[] = {
        {Violation::kInfoHashIllegal,
         {{1, "Authorization failed: %s:%ld"}, {3, "INFOHASH is illegal: %s:%ld"}}},
        {Violation::kLengthAboveLimit, {{1, "Received data is invalid: %s:%ld"}}},
        {Violation::kLengthRule, {{1, "Received data is invalid: %s:%ld"}}},
        {Violation::kBitfieldTakesPieces, {{1, "Received data is invalid: %s:%ld"}}},
        {Violation::kHaveIndex, {{1, "Received data is invalid: %s:%ld"}}},
        {Violation::kBitfieldLength, {{1, "Received data is invalid: %s:%ld"}}},
        {Violation::kRequestRejected, {{1, "Received data is invalid: %s:%ld"}}},
    };
    for (const Row& row : rows) {
        std::vector<std::pair<int, std::string>> lines;
        for (const LogLine& line : ViolationLog(row.violation)) {
            lines.emplace_back(line.level, line.format);
        }
        EXPECT_EQ(lines, row.lines) << static_cast<int>(row.violation);
    }
}

TEST_F(PeerConnectionTest, ABlockThatArrivesInTheEndGameIsCancelledAtTheOtherPeerOnly) {
    // The first connection's pipeline takes every block; the second is left the end game.
    ASSERT_TRUE(host_.settings.Set(SettingType::kInt, "request_backlog", "100", false));
    ConnectionManager manager(host_);
    Remote first(manager, host_, 1), second(manager, host_, 2);
    const uint8_t bits[] = {0xF0};
    const std::string all_pieces = EncodeBitfield(bits) + EncodeUnchoke();
    first.Receive(all_pieces);
    const std::vector<BlockRequest> asked_first = first.Sent(MessageId::kRequest);
    ASSERT_EQ(size_t{kTotal / kSlice}, asked_first.size());
    second.Receive(all_pieces);
    const std::vector<BlockRequest> duplicates = second.Sent(MessageId::kRequest);
    ASSERT_EQ(size_t{kPieces}, duplicates.size());

    // The second remote answers first: the first connection, and only it, cancels its copy at
    // its next step.
    second.Receive(PieceMessage(duplicates[0]));
    for (Remote* remote : {&first, &second})
        ASSERT_EQ(PeerConnection::StepResult::kContinue,
                  remote->connection->ServiceStep(host_.now, remote->connection->ViewTask()));
    EXPECT_EQ(std::vector<BlockRequest>{duplicates[0]}, first.Sent(MessageId::kCancel));
    EXPECT_TRUE(second.Sent(MessageId::kCancel).empty());
    EXPECT_EQ(1u, first.connection->cancels_sent());

    // A copy that comes after the cancel went out was no longer asked for: dropped unseen, and
    // cancelled nowhere again.
    first.Receive(PieceMessage(duplicates[0]));
    EXPECT_EQ(0u, host_.redundant);
    EXPECT_EQ(0u, first.connection->DownloadedBytes());
    for (Remote* remote : {&first, &second})
        remote->connection->ServiceStep(host_.now, remote->connection->ViewTask());
    EXPECT_EQ(1u, first.Sent(MessageId::kCancel).size());
    EXPECT_TRUE(second.Sent(MessageId::kCancel).empty());
}

}  // namespace
}  // namespace vlk
