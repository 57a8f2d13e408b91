// The task's registry of outstanding block requests: both directions kept in step, a block asked
// from two peers in the end game, the cancels of a block that arrived, a peer that chokes or
// leaves, and the blocks a peer sent of a piece that failed.

#include "kernel/transfer/request_registry.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kernel/transfer/peer_download.h"

namespace vlk {
namespace {

constexpr uint32_t kSlice = 16384;

class RequestRegistryTest : public ::testing::Test {
protected:
    // Peers 'a' to 'd' and blocks 'X' (piece 0, first block), 'Y' (piece 0, second block) and
    // 'Z' (piece 1, first block).
    PeerDownload* PeerOf(char name) { return &peers_[name - 'a']; }
    static BlockRequest BlockOf(char name) {
        switch (name) {
            case 'X':
                return {0, 0, kSlice};
            case 'Y':
                return {0, kSlice, kSlice};
            default:
                return {1, 0, kSlice};
        }
    }
    bool Add(char peer, char block, bool endgame = false) {
        return registry_.Add(PeerOf(peer), RequestedBlock{BlockOf(block), endgame, 0});
    }
    bool Take(char peer, char block) {
        return registry_.Take(PeerOf(peer), BlockOf(block)).has_value();
    }
    // The holders of a block by name, in the order they were asked ("" when none).
    std::string HoldersOf(char block) const {
        std::string names;
        const BlockRequest request = BlockOf(block);
        for (const PeerDownload* peer : registry_.Holders(request.index, request.begin))
            names += static_cast<char>('a' + (peer - peers_));
        return names;
    }
    std::string Names(const std::vector<RequestRegistry::Peer>& peers) const {
        std::string names;
        for (const PeerDownload* peer : peers) names += static_cast<char>('a' + (peer - peers_));
        return names;
    }

    PeerDownload peers_[4];
    RequestRegistry registry_;
};

TEST_F(RequestRegistryTest, AddAndTakeKeepBothDirectionsInStep) {
    // Steps: peer, '+' (Add) or '-' (Take), block; a trailing '!' expects the step to fail.
    const struct {
        const char* steps;
        const char* holders_x;
        size_t count_a, count_b, blocks;
    } rows[] = {
        {"a+X", "a", 1, 0, 1},
        {"a+X a+X!", "a", 1, 0, 1},  // asked once per peer
        {"a+X a+Y b+Z a-X", "", 1, 1, 2},
        {"a+X b+X", "ab", 1, 1, 1},  // the end game: one block, two holders
        {"a+X b+X a-X", "b", 0, 1, 1},
        {"b+X a+X b-X a-X", "", 0, 0, 0},
        {"b-X!", "", 0, 0, 0},  // never asked
        {"a+Y a-X!", "", 1, 0, 1},
    };
    for (const auto& row : rows) {
        registry_.Clear();
        std::istringstream steps(row.steps);
        std::string step;
        while (steps >> step) {
            const bool expected = step.size() < 4;
            const bool done = step[1] == '+' ? Add(step[0], step[2]) : Take(step[0], step[2]);
            EXPECT_EQ(expected, done) << row.steps << " at " << step;
        }
        EXPECT_EQ(row.holders_x, HoldersOf('X')) << row.steps;
        EXPECT_EQ(row.count_a, registry_.CountOf(PeerOf('a'))) << row.steps;
        EXPECT_EQ(row.count_b, registry_.CountOf(PeerOf('b'))) << row.steps;
        EXPECT_EQ(row.blocks, registry_.BlockCount()) << row.steps;
        EXPECT_EQ(row.blocks > 0, registry_.HasPiece(0) || registry_.HasPiece(1)) << row.steps;
    }
    // A block arrives with the length it was asked with, or it is not the one asked for.
    ASSERT_TRUE(Add('a', 'X'));
    EXPECT_FALSE(registry_.Take(PeerOf('a'), {0, 0, kSlice / 2}).has_value());
    EXPECT_TRUE(Take('a', 'X'));
}

TEST_F(RequestRegistryTest, TheEndGameAsksAnotherPeerForBlocksPendingElsewhere) {
    ASSERT_TRUE(Add('a', 'X'));
    ASSERT_TRUE(Add('a', 'Y'));
    // Pending at a: b may ask for it, a may not.
    EXPECT_EQ(BlockOf('X'), registry_.PendingElsewhere(PeerOf('b'), 0));
    EXPECT_EQ(std::nullopt, registry_.PendingElsewhere(PeerOf('a'), 0));
    EXPECT_EQ(std::nullopt, registry_.PendingElsewhere(PeerOf('b'), 1));

    ASSERT_TRUE(Add('b', 'X', true));
    EXPECT_EQ("ab", HoldersOf('X'));
    EXPECT_EQ(2u, registry_.BlockCount());  // a duplicate is no new block in flight
    // One block of a piece at a time: b waits for X, c may ask for it too.
    EXPECT_EQ(std::nullopt, registry_.PendingElsewhere(PeerOf('b'), 0));
    EXPECT_EQ(BlockOf('X'), registry_.PendingElsewhere(PeerOf('c'), 0));
    // X arrives from a: b's duplicate of piece 0 is Y next.
    ASSERT_TRUE(Take('a', 'X'));
    ASSERT_EQ("b", Names(registry_.Settle(0, 0)));
    EXPECT_EQ(BlockOf('Y'), registry_.PendingElsewhere(PeerOf('b'), 0));
}

TEST_F(RequestRegistryTest, TheCancelsOfAnArrivedBlockGoToExactlyTheOtherHolders) {
    ASSERT_TRUE(Add('a', 'X'));
    ASSERT_TRUE(Add('b', 'X', true));
    ASSERT_TRUE(Add('c', 'X', true));
    ASSERT_TRUE(Add('d', 'Y'));

    // b's copy arrives: a and c are to cancel theirs; d, which was asked for another block, and b
    // are not.
    ASSERT_TRUE(Take('b', 'X'));
    EXPECT_EQ("ac", Names(registry_.Settle(0, 0)));
    // The block is no longer pending anywhere: nobody asks for it again...
    EXPECT_EQ("", HoldersOf('X'));
    EXPECT_EQ(1u, registry_.BlockCount());
    EXPECT_EQ(std::nullopt, registry_.PendingElsewhere(PeerOf('d'), 0));
    // ...but a and c keep their requests until the cancels go out: a copy that crosses a cancel
    // still matches its request.
    EXPECT_EQ(1u, registry_.CountOf(PeerOf('a')));
    EXPECT_TRUE(Take('a', 'X'));
    EXPECT_TRUE(registry_.Settle(0, 0).empty());
    EXPECT_TRUE(Take('c', 'X'));  // c's cancel went out
    EXPECT_FALSE(Take('c', 'X'));

    // A block asked from one peer only has nobody to cancel.
    ASSERT_TRUE(Take('d', 'Y'));
    EXPECT_TRUE(registry_.Settle(0, kSlice).empty());
    EXPECT_EQ(0u, registry_.BlockCount());
}

TEST_F(RequestRegistryTest, ABlockAskedAgainBeforeItsCancelWentOutIsPendingAgain) {
    ASSERT_TRUE(Add('a', 'X'));
    ASSERT_TRUE(Add('b', 'X', true));
    ASSERT_TRUE(Take('b', 'X'));
    ASSERT_EQ("a", Names(registry_.Settle(0, 0)));
    // The piece failed its hash and the block is handed out again, to a.
    EXPECT_TRUE(Add('a', 'X'));
    EXPECT_EQ("a", HoldersOf('X'));
    EXPECT_EQ(1u, registry_.CountOf(PeerOf('a')));
}

TEST_F(RequestRegistryTest, APeerThatChokesOrLeavesGivesItsRequestsBack) {
    // A choke drops the requests only; a peer that leaves takes its contributions along.
    const struct {
        const char* name;
        bool leaves;
    } rows[] = {{"choke", false}, {"leave", true}};
    for (const auto& row : rows) {
        registry_.Clear();
        ASSERT_TRUE(Add('b', 'Y'));
        ASSERT_TRUE(Add('a', 'X'));
        ASSERT_TRUE(Add('a', 'Y', true));
        ASSERT_TRUE(Add('a', 'Z'));
        registry_.CountContribution(PeerOf('a'), 2);

        const std::vector<RequestedBlock> dropped =
            row.leaves ? registry_.Leave(PeerOf('a')) : registry_.DropRequests(PeerOf('a'));
        // In the order asked, each with its kind: the store takes back X and Z, not Y.
        ASSERT_EQ(3u, dropped.size()) << row.name;
        EXPECT_EQ(BlockOf('X'), dropped[0].request) << row.name;
        EXPECT_EQ(BlockOf('Y'), dropped[1].request) << row.name;
        EXPECT_EQ(BlockOf('Z'), dropped[2].request) << row.name;
        EXPECT_FALSE(dropped[0].endgame) << row.name;
        EXPECT_TRUE(dropped[1].endgame) << row.name;
        EXPECT_EQ(0u, registry_.CountOf(PeerOf('a'))) << row.name;
        EXPECT_EQ("", HoldersOf('X')) << row.name;
        EXPECT_EQ("b", HoldersOf('Y')) << row.name;
        EXPECT_EQ(1u, registry_.BlockCount()) << row.name;
        EXPECT_EQ(BlockOf('Y'), registry_.PendingElsewhere(PeerOf('c'), 0)) << row.name;
        EXPECT_EQ(row.leaves ? 0u : 1u, registry_.TakeContribution(PeerOf('a'), 2)) << row.name;
    }
}

TEST_F(RequestRegistryTest, APieceThatFailsIsBlamedOnTheBlocksEachPeerSent) {
    for (int i = 0; i < 3; ++i) registry_.CountContribution(PeerOf('a'), 2);
    registry_.CountContribution(PeerOf('b'), 2);
    registry_.CountContribution(PeerOf('a'), 3);
    const struct {
        char peer;
        uint32_t piece;
        uint32_t sent;
    } rows[] = {
        {'a', 2, 3}, {'a', 2, 0},  // taken once
        {'b', 2, 1}, {'a', 3, 1}, {'c', 2, 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.sent, registry_.TakeContribution(PeerOf(row.peer), row.piece))
            << row.peer << row.piece;
}

}  // namespace
}  // namespace vlk
