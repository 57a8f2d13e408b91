// The download side of a connection against a real piece store (temp files) and the task's
// picker: the request pipeline, choke and unchoke, blocks that were never asked for, the end
// game across two connections, and the pipeline depth that follows a peer's rate.

#include "kernel/transfer/peer_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "kernel/storage/piece_store.h"
#include "kernel/transfer/request_registry.h"
#include "support/fake_task.h"

namespace vlk {
namespace {

constexpr uint32_t kPiece = 65536;
constexpr uint32_t kSlice = 16384;
constexpr uint32_t kPieces = 4;
constexpr uint64_t kTotal = uint64_t{kPiece} * (kPieces - 1) + 20000;  // last piece short

// The messages one connection sent.
struct Wire : DownloadWire {
    void SendInterested() override { interest.push_back(true); }
    void SendNotInterested() override { interest.push_back(false); }
    void SendRequest(const BlockRequest& request) override { requests.push_back(request); }
    void QueueCancel(const BlockRequest& request) override { cancels.push_back(request); }
    std::vector<bool> interest;
    std::vector<BlockRequest> requests;
    std::vector<BlockRequest> cancels;
};

class PeerDownloadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(task_.Open(kTotal, kPiece, kSlice, 3)); }

    void Setup(PeerDownload& side, Wire& wire, uint32_t backlog, double seconds = 0) {
        side.Setup(kPieces, kPiece, kTotal, 20, &host_, &wire,
                   PipelineSettings{backlog, seconds, kSlice});
    }

    // Answers a request with the torrent's bytes.
    void Deliver(PeerDownload& side, const BlockRequest& request) {
        side.OnPiece(request.index, request.begin, task_.Block(request));
    }

    std::vector<uint8_t> AllPieces() const { return {0xF0}; }

    // A side towards a remote that has every piece and has just unchoked us.
    void StartUnchoked(PeerDownload& side, Wire& wire, uint32_t backlog) {
        Setup(side, wire, backlog);
        side.OnBitfield(AllPieces());
        side.OnUnchoke();
    }

    // The task: a real store and picker, and a record of what it was told.
    test::FakeTask task_;
    PieceStore& store_ = task_.store;
    test::FakeHost& host_ = task_.host;
};

TEST_F(PeerDownloadTest, KeepsTheBacklogOutstandingAndFetchesTheWholeTorrent) {
    PeerDownload side;
    Wire wire;
    Setup(side, wire, 5);
    const std::vector<uint8_t> bits = AllPieces();
    side.OnBitfield(bits);
    EXPECT_EQ(std::vector<bool>{true}, wire.interest);
    EXPECT_TRUE(wire.requests.empty());  // choked: nothing asked yet
    EXPECT_TRUE(side.IsSnubbed());       // no block yet

    side.OnUnchoke();
    ASSERT_EQ(5u, wire.requests.size());
    EXPECT_EQ(5u, side.OutstandingCount());
    EXPECT_EQ(5u, host_.requests.BlockCount());

    // Each block that arrives asks for one more, until nothing is left.
    size_t answered = 0;
    while (answered < wire.requests.size()) {
        Deliver(side, wire.requests[answered++]);
        EXPECT_LE(side.OutstandingCount(), 5u);
    }
    EXPECT_EQ(0u, side.OutstandingCount());
    EXPECT_EQ(kTotal, host_.received);
    std::vector<uint32_t> completed = host_.completed;
    std::sort(completed.begin(), completed.end());
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3}), completed);
    EXPECT_TRUE(host_.picker.AllComplete());
    EXPECT_FALSE(side.IsSnubbed());
    for (uint32_t p = 0; p < kPieces; ++p) EXPECT_TRUE(store_.IsComplete(PieceIndex(p)));
    // Nothing outstanding and nothing left anywhere: interest is given up.
    EXPECT_EQ((std::vector<bool>{true, false}), wire.interest);
}

TEST_F(PeerDownloadTest, ChokeGivesBlocksBackAndUnaskedBlocksAreDropped) {
    PeerDownload side;
    Wire wire;
    StartUnchoked(side, wire, 5);
    ASSERT_EQ(5u, wire.requests.size());
    const BlockRequest first = wire.requests[0];

    side.OnChoke();
    EXPECT_EQ(0u, side.OutstandingCount());
    EXPECT_EQ(0u, host_.requests.BlockCount());
    EXPECT_TRUE(store_.HasUnrequested(PieceIndex(first.index)));

    // A block that arrives after the choke was no longer asked for: it is dropped.
    Deliver(side, first);
    EXPECT_FALSE(store_.IsComplete(PieceIndex(first.index)));
    EXPECT_TRUE(store_.HasUnrequested(PieceIndex(first.index)));

    host_.now += PeerDownload::kUnchokeRefillInterval;
    side.OnUnchoke();
    EXPECT_EQ(10u, wire.requests.size());
    // The given-back blocks are asked again.
    EXPECT_NE(std::find(wire.requests.begin() + 5, wire.requests.end(), first),
              wire.requests.end());
}

// A block counts (rates, totals, the snub clock) only when it answers a request still
// outstanding towards this remote.
enum class Sent { kUnasked, kAfterChoke, kWrongLength, kAsked };
struct SentRow {
    const char* name;
    Sent sent;
    bool counted;
};

class OnlyAskedBlocksCount : public PeerDownloadTest,
                             public ::testing::WithParamInterface<SentRow> {};

TEST_P(OnlyAskedBlocksCount, InTheRatesTotalsAndSnubClock) {
    const SentRow& row = GetParam();
    PeerDownload side;
    Wire wire;
    StartUnchoked(side, wire, 2);
    ASSERT_EQ(2u, wire.requests.size());
    BlockRequest block = wire.requests[0];
    switch (row.sent) {
        case Sent::kUnasked:
            // The first block of a piece no request went to.
            for (uint32_t p = 0; p < kPieces; ++p) {
                block = BlockRequest{p, 0, kSlice};
                if (std::none_of(wire.requests.begin(), wire.requests.end(),
                                 [p](const BlockRequest& r) { return r.index == p; }))
                    break;
            }
            break;
        case Sent::kAfterChoke:
            side.OnChoke();
            break;
        case Sent::kWrongLength:
            block.length = kSlice / 2;
            break;
        case Sent::kAsked:
            break;
    }
    Deliver(side, block);
    const uint64_t expected = row.counted ? block.length : 0;
    EXPECT_EQ(expected, side.Total());
    EXPECT_EQ(expected, host_.received);
    EXPECT_EQ(!row.counted, side.IsSnubbed());
    EXPECT_EQ(row.counted, side.Rate() > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OnlyAskedBlocksCount,
    ::testing::Values(SentRow{"never_asked_for", Sent::kUnasked, false},
                      SentRow{"asked_but_choked_since", Sent::kAfterChoke, false},
                      SentRow{"asked_with_another_length", Sent::kWrongLength, false},
                      SentRow{"asked_and_outstanding", Sent::kAsked, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeerDownloadTest, ALaterBitfieldMayOnlyAddPieces) {
    // Each step is a have of one piece ('0'-'3') or a bitfield ("b" and its pieces).
    const struct {
        std::vector<std::string> steps;
        bool accepted;
        uint32_t pieces_after;
    } rows[] = {
        {{"b0"}, true, 1},
        {{"b0", "b01", "b0123"}, true, 4},  // aria2: a bitfield after each verified batch
        {{"2", "b23"}, true, 2},            // a have, then a bitfield that includes it
        {{"b01", "2", "b012"}, true, 3},
        {{"b01", "b0"}, false, 2},    // takes piece 1 away
        {{"3", "b01"}, false, 1},     // takes the announced piece 3 away
        {{"b0", "b"}, false, 1},      // empty after a piece
        {{"b", "b", "b1"}, true, 1},  // empty ones are harmless
        {{"b0567"}, true, 1},         // spare bits past the last piece are ignored
        {{"b1", "b0567"}, false, 1},  // and do not stand in for a piece
    };
    for (const auto& row : rows) {
        PeerDownload side;
        Wire wire;
        Setup(side, wire, 5);
        bool accepted = true;
        for (const std::string& step : row.steps) {
            if (step[0] != 'b') {
                side.OnHave(static_cast<uint32_t>(step[0] - '0'));
                continue;
            }
            uint8_t bits = 0;
            for (char piece : step.substr(1)) bits |= static_cast<uint8_t>(0x80 >> (piece - '0'));
            const uint8_t payload[] = {bits};
            accepted = side.OnBitfield(payload);
            if (!accepted) break;
        }
        EXPECT_EQ(row.accepted, accepted) << testing::PrintToString(row.steps);
        EXPECT_EQ(row.pieces_after, side.HaveCount()) << testing::PrintToString(row.steps);
    }
}

TEST_F(PeerDownloadTest, AFlappingRemoteGetsOnePipelinePerRefillInterval) {
    PeerDownload side;
    Wire wire;
    StartUnchoked(side, wire, 5);
    ASSERT_EQ(5u, wire.requests.size());
    // 10 bytes in per round (choke, unchoke) must not make 85 bytes of requests go out.
    for (int i = 0; i < 100; ++i) {
        side.OnChoke();
        side.OnUnchoke();
    }
    EXPECT_EQ(5u, wire.requests.size());
    host_.now += PeerDownload::kUnchokeRefillInterval;
    side.OnChoke();
    side.OnUnchoke();
    EXPECT_EQ(10u, wire.requests.size());
    // An unchoke that comes while nothing may be refilled is made good by the 5 s check.
    side.OnChoke();
    side.OnUnchoke();
    EXPECT_EQ(0u, side.OutstandingCount());
    side.Tick5s();
    EXPECT_EQ(15u, wire.requests.size());
}

TEST_F(PeerDownloadTest, EndGameAsksPendingBlocksOnceAndTheArrivalCancelsTheOthers) {
    PeerDownload a, b;
    Wire wire_a, wire_b;
    Setup(a, wire_a, 100);  // a takes every block of the torrent
    Setup(b, wire_b, 5);
    a.OnBitfield(AllPieces());
    a.OnUnchoke();
    const size_t blocks = wire_a.requests.size();
    ASSERT_EQ(host_.requests.BlockCount(), blocks);

    b.OnBitfield(AllPieces());
    EXPECT_EQ(std::vector<bool>{true}, wire_b.interest);  // pending blocks are worth asking
    b.OnUnchoke();
    // Nothing is left to hand out: b asks one pending block per piece, each once.
    ASSERT_EQ(size_t{kPieces}, wire_b.requests.size());
    for (const BlockRequest& request : wire_b.requests) {
        EXPECT_EQ(1, std::count(wire_b.requests.begin(), wire_b.requests.end(), request));
    }
    EXPECT_EQ(uint64_t{kPieces}, b.EndgameRequests());

    // The duplicate arrives at b first: a, the other peer it was asked from, cancels it.
    Deliver(b, wire_b.requests[0]);
    EXPECT_EQ(std::vector<BlockRequest>{wire_b.requests[0]}, wire_a.cancels);
    EXPECT_TRUE(wire_b.cancels.empty());
    // a drops its copy when the cancel is sent; its late block would be ignored.
    EXPECT_TRUE(a.RemoveOutstanding(wire_b.requests[0]));
    EXPECT_FALSE(a.RemoveOutstanding(wire_b.requests[0]));

    // a's copy of another duplicate arrives before its cancel went out: a sent a block it was
    // asked for, but the task already had it, so it counts apart from the download.
    const BlockRequest late = wire_b.requests[1];
    Deliver(b, late);
    const uint64_t received = host_.received;
    const uint64_t a_total = a.Total();
    Deliver(a, late);
    EXPECT_EQ(received, host_.received);
    EXPECT_EQ(uint64_t{late.length}, host_.redundant);
    EXPECT_EQ(a_total + late.length, a.Total());
}

TEST_F(PeerDownloadTest, APeerThatLeavesInTheEndGameLeavesItsBlocksToTheOthers) {
    PeerDownload a, b;
    Wire wire_a, wire_b;
    StartUnchoked(a, wire_a, 100);  // a takes every block of the torrent
    StartUnchoked(b, wire_b, 5);    // b asks a duplicate per piece
    ASSERT_EQ(size_t{kPieces}, wire_b.requests.size());

    // a's connection closes: its blocks go back to the store, b's duplicates stay b's.
    a.Teardown(true);
    EXPECT_EQ(0u, host_.requests.CountOf(&a));
    EXPECT_EQ(size_t{kPieces}, host_.requests.BlockCount());
    for (uint32_t p = 0; p < kPieces; ++p) EXPECT_TRUE(store_.HasUnrequested(PieceIndex(p)));

    // b alone fetches the torrent: nobody is left to cancel, and no block is asked twice.
    for (size_t answered = 0; answered < wire_b.requests.size(); ++answered)
        Deliver(b, wire_b.requests[answered]);
    EXPECT_TRUE(host_.picker.AllComplete());
    EXPECT_EQ(kTotal, host_.received);
    EXPECT_EQ(0u, host_.redundant);
    EXPECT_TRUE(wire_a.cancels.empty());
    for (const BlockRequest& request : wire_b.requests)
        EXPECT_EQ(1, std::count(wire_b.requests.begin(), wire_b.requests.end(), request));
    EXPECT_EQ(0u, host_.requests.BlockCount());
}

TEST_F(PeerDownloadTest, PipelineFollowsTheRateBetweenBacklogAndTheRemotesLimit) {
    PeerDownload fixed, adaptive;
    Wire wire_fixed, wire_adaptive;
    Setup(fixed, wire_fixed, 5, 0);
    Setup(adaptive, wire_adaptive, 5, 2.0);
    EXPECT_EQ(5u, adaptive.PipelineDepth());  // no rate yet: the backlog
    // 20 MiB counted at once is far above what 500 blocks cover in 2 s.
    fixed.CountReceived(20u << 20);
    adaptive.CountReceived(20u << 20);
    EXPECT_EQ(5u, fixed.PipelineDepth());
    EXPECT_EQ(PeerDownload::kMaxPipeline, adaptive.PipelineDepth());
    // A client known to queue more takes a deeper pipeline; one that queues less, less.
    adaptive.SetRequestLimit(1900);
    EXPECT_EQ(1900u, adaptive.PipelineDepth());
    adaptive.SetRequestLimit(100);
    EXPECT_EQ(100u, adaptive.PipelineDepth());
}

TEST_F(PeerDownloadTest, PipelineDepthFollowsTheRateAsTheTasksClockMoves) {
    // Depth = the rate over 2 s plus the round trip (none here) in 16 KiB blocks, at least the
    // backlog of 5; the rate is the higher of the long one and the one over the last 2 s, both
    // read on the services' clock.
    struct Row {
        const char* name;
        double advance;
        uint64_t bytes;
        uint32_t depth;
    };
    const Row rows[] = {
        {"no rate yet: the backlog", 0, 0, 5},
        {"10 blocks at once: 640 KiB/s over the short head start", 0, 163840, 80},
        {"a second of nothing", 1, 0, 16},
        {"another", 1, 0, 9},
        {"the short span has forgotten the burst", 10, 0, 5},
        {"128 KiB/s from now on", 0.5, 65536, 5},
        {"", 0.5, 65536, 7},
        {"", 0.5, 65536, 9},
        {"", 0.5, 65536, 11},
        {"", 0.5, 65536, 12},
        {"", 0.5, 65536, 13},
        {"", 0.5, 65536, 13},
        {"towards 16 blocks", 0.5, 65536, 14},
        {"silence brings it back to the backlog", 5, 0, 5},
    };
    PeerDownload side;
    Wire wire;
    Setup(side, wire, 5, 2.0);
    for (const Row& row : rows) {
        host_.now += row.advance;
        if (row.bytes > 0) side.CountReceived(row.bytes);
        EXPECT_EQ(row.depth, side.PipelineDepth()) << row.name << " at " << host_.now;
    }
}

TEST_F(PeerDownloadTest, TheRoundTripIsTheQuickestAnswer) {
    PeerDownload side;
    Wire wire;
    Setup(side, wire, 3);
    EXPECT_EQ(0.0, side.RoundTrip());
    side.OnBitfield(AllPieces());
    side.OnUnchoke();
    ASSERT_EQ(3u, wire.requests.size());
    host_.now += 0.5;
    Deliver(side, wire.requests[1]);  // queued behind another: slower
    host_.now += 0.25;
    Deliver(side, wire.requests[0]);
    EXPECT_DOUBLE_EQ(0.5, side.RoundTrip());
    Deliver(side, wire.requests[3]);  // asked at the first answer, answered 0.25 s later
    EXPECT_DOUBLE_EQ(0.25, side.RoundTrip());
}

TEST_F(PeerDownloadTest, ATaskKeepsItsBlocksInFlightWithinItsBudget) {
    // Other connections of the task hold the whole budget: nothing more is asked.
    const size_t budget = PeerDownload::kTaskInFlightBytes / kSlice;
    PeerDownload others;
    for (uint32_t i = 0; i < budget; ++i)
        host_.requests.Add(&others, RequestedBlock{{kPieces + i, 0, kSlice}});
    PeerDownload side;
    Wire wire;
    StartUnchoked(side, wire, 5);
    EXPECT_TRUE(wire.requests.empty());
    host_.requests.Take(&others, {kPieces, 0, kSlice});
    host_.now += PeerDownload::kUnchokeRefillInterval;
    side.OnChoke();
    side.OnUnchoke();
    EXPECT_EQ(1u, wire.requests.size());
}

TEST_F(PeerDownloadTest, APieceThatFailsCountsAgainstThePeersThatSentIt) {
    PeerDownload bad, bystander;
    Wire wire_bad, wire_bystander;
    Setup(bad, wire_bad, 5);
    Setup(bystander, wire_bystander, 5);
    bad.OnBitfield(AllPieces());
    bad.OnUnchoke();
    // Every block of the first piece requested arrives with wrong bytes.
    const uint32_t piece = wire_bad.requests[0].index;
    for (size_t i = 0; host_.failed.empty() && i < wire_bad.requests.size(); ++i) {
        const BlockRequest request = wire_bad.requests[i];
        if (request.index != piece) {
            Deliver(bad, request);
            continue;
        }
        const std::vector<uint8_t> junk(request.length, 0x5A);
        bad.OnPiece(request.index, request.begin, junk);
    }
    ASSERT_EQ(std::vector<uint32_t>{piece}, host_.failed);
    EXPECT_TRUE(bad.OnPieceFailed(piece));
    EXPECT_EQ(1u, bad.strikes());
    EXPECT_FALSE(bad.OnPieceFailed(piece));  // counted once
    EXPECT_FALSE(bystander.OnPieceFailed(piece));
    EXPECT_EQ(0u, bystander.strikes());
    // A verified piece is forgotten: its later failure elsewhere is no strike.
    bad.OnPieceVerified(wire_bad.requests.back().index);
    EXPECT_FALSE(bad.OnPieceFailed(wire_bad.requests.back().index));
}

TEST(PeerDownloadErrors, OnlyErrorsNoRetryMendsAreFatal) {
    for (int error : {ENOSPC, EDQUOT, EROFS, ENAMETOOLONG, EACCES, EPERM})
        EXPECT_TRUE(PeerDownload::IsFatalWriteError(error)) << error;
    for (int error : {0, EIO, EINTR, EAGAIN, EBADF})
        EXPECT_FALSE(PeerDownload::IsFatalWriteError(error)) << error;
}

}  // namespace
}  // namespace vlk
