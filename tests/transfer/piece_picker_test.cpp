/*
 * Builds a PiecePicker with known availabilities, changes weights, started pieces or peer
 * announcements, and checks which piece Next returns for a given peer. PickerSetup does the
 * building: Init first, then one bitfield announcement per unit of availability. Because ties and
 * the early order are random, most tables put a fixed random source in place before the picker
 * exists, so that one exact piece can be expected. The health and reset tests check the counts
 * instead. The last test runs thousands of random updates against a simple model and accepts any
 * piece that ties for the lowest sum of availability and weight.
 */
#include "kernel/transfer/piece_picker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/platform/random.h"

namespace vlk {
namespace {

// Cannot clash with a real choice, since Next converts an unsigned piece index to int and the
// indexes used here are small.
constexpr int kNone = -1;

// Parses "0 2 3 1" into one number per piece.
std::vector<uint32_t> Numbers(const std::string& text) {
    // Reading stops at the end of the text or at the first word that is not a number, so an empty
    // text gives a picker with no pieces.
    std::vector<uint32_t> out;
    std::istringstream in(text);
    uint32_t value = 0;
    while (in >> value) out.push_back(value);
    return out;
}

// A picker with the availability of every piece given as "0 2 3 1 ..." (that many bitfield
// announcements per piece) and the pieces in `complete` complete from the start.
struct PickerSetup {
    PiecePicker picker;
    uint32_t count = 0;

    // The default cutoff of 0 turns the random phase off: a picker with nothing complete already
    // chooses by rarity. Only the cutoff test passes another value.
    PickerSetup(const std::string& availability, std::set<uint32_t> complete = {},
                uint32_t random_cutoff = 0) {
        const std::vector<uint32_t> counts = Numbers(availability);
        count = static_cast<uint32_t>(counts.size());
        // The lambda refers to the constructor's own parameter, so it is valid only while the
        // constructor runs. Init has to come before the announcements, because the picker ignores
        // indexes outside its piece count.
        picker.Init([&](PieceIndex p) { return complete.count(p.value) > 0; }, count,
                    random_cutoff);
        for (uint32_t p = 0; p < count; ++p) {
            for (uint32_t k = 0; k < counts[p]; ++k) picker.PeerHasFromBitfield(PieceIndex(p));
        }
    }

    // Next for a peer that has `peer` (every piece when empty) while the pieces in `drained`
    // have no unrequested block; kNone for no piece.
    int Next(std::set<uint32_t> peer = {}, std::set<uint32_t> drained = {},
             bool from_seed = false) {
        // An empty peer set stands for a peer with every piece, so this helper cannot express a
        // peer that has nothing. An empty drained set needs no such case: no piece is in it, so
        // each one still has blocks to request.
        const std::optional<PieceIndex> p =
            picker.Next([&](PieceIndex i) { return peer.empty() || peer.count(i.value) > 0; },
                        from_seed, [&](PieceIndex i) { return drained.count(i.value) == 0; });
        return p ? static_cast<int>(p->value) : kNone;
    }
};

// Rand() always 0: Init's shuffle then yields the order n-1, 0, 1, ..., n-2, and every random
// choice among equals takes the first one looked at.
RandomSource Zero() {
    return [] { return 0; };
}

// With a cutoff of 4, three complete pieces still mean random order and the fourth switches to
// rarity. In the second row the walk passes 9 (the peer lacks it), 0, 1 and 2 (complete) and 3
// (lacking), and stops at 4, although piece 6 is rarer.
TEST(PiecePickerTest, RandomOrderBelowTheCutoffThenRarestFirst) {
    ScopedRandomSource zero(Zero());
    struct Row {
        const char* name;
        std::set<uint32_t> complete;
        uint32_t skipped;  // a piece of a skipped file, or 99 for none
        std::set<uint32_t> peer;
        int expected;
    };
    // Ten pieces; the random order is 9, 0, 1, ..., 8. Piece 9 is common, piece 6 the rarest.
    const Row rows[] = {
        {"3 complete: first of the random order", {0, 1, 2}, 99, {}, 9},
        {"3 complete: complete pieces are passed over", {0, 1, 2}, 99, {0, 1, 2, 4, 6}, 4},
        {"3 complete: skipped pieces are passed over", {0, 1, 2}, 9, {}, 3},
        {"3 complete: no candidate", {0, 1, 2}, 99, {0, 1}, kNone},
        {"4 complete: rarest first", {0, 1, 2, 3}, 99, {}, 6},
        {"4 complete: rarest the peer has", {0, 1, 2, 3}, 99, {4, 5, 9}, 5},
        {"4 complete: no candidate", {0, 1, 2, 3}, 99, {0, 3}, kNone},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Pieces 4, 5 and 9 have availabilities 4, 3 and 6, so a peer with just those three gets
        // piece 5 once rarity decides.
        PickerSetup setup("5 5 5 5 4 3 1 2 2 6", row.complete, 4);
        if (row.skipped != 99) setup.picker.SetWeight(PieceIndex(row.skipped), kPieceWeightSkip);
        EXPECT_EQ(row.expected, setup.Next(row.peer));
    }
}

// Started pieces come before new ones whatever their rarity, and rarity decides among the started
// ones. The origin of a start matters too: a seed gets piece 3, started from a seed, with
// availability 7, before piece 2, started from another peer, with availability 2.
TEST(PiecePickerTest, StartedPiecesAreFinishedFirst) {
    ScopedRandomSource zero(Zero());
    struct Row {
        const char* name;
        std::vector<std::pair<uint32_t, bool>> started;  // (piece, from a seed)
        std::set<uint32_t> drained;
        uint32_t skipped;  // 99 for none
        bool from_seed;
        int expected;
    };
    // Piece 0 is the rarest; pieces 3 and 4 are common.
    const Row rows[] = {
        {"a started piece wins over a rarer one", {{3, false}}, {}, 99, false, 3},
        {"the rarest started piece", {{3, false}, {2, false}, {4, false}}, {}, 99, false, 2},
        {"seed starts serve only seeds", {{3, true}}, {}, 99, false, 0},
        {"seed starts serve seeds", {{3, true}, {2, false}}, {}, 99, true, 3},
        {"a drained started piece is passed", {{3, false}}, {3}, 99, false, 0},
        {"a skipped started piece is finished", {{3, false}}, {}, 3, false, 3},
        {"a skipped piece is never started anew", {}, {}, 0, false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PickerSetup setup("1 2 2 7 7");
        // Starts are marked before the weight is set, so the row that skips piece 3 covers a piece
        // skipped while already in progress. That piece is still finished, whereas a skipped piece
        // without a start is passed over.
        for (const auto& [piece, seed] : row.started)
            setup.picker.MarkStarted(PieceIndex(piece), seed);
        if (row.skipped != 99) setup.picker.SetWeight(PieceIndex(row.skipped), kPieceWeightSkip);
        EXPECT_EQ(row.expected, setup.Next({}, row.drained, row.from_seed));
    }
}

// The smallest sum of weight and availability wins. The rows therefore require the high weight
// plus 9 to stay below the normal weight plus 0, and the normal weight plus 5 to stay below the
// low weight plus 0. Moving the weight constants closer together can break this.
TEST(PiecePickerTest, WeightsRankTogetherWithAvailability) {
    ScopedRandomSource zero(Zero());
    struct Row {
        const char* name;
        const char* availability;
        std::vector<std::pair<uint32_t, uint32_t>> weights;  // (piece, weight)
        int expected;
    };
    const Row rows[] = {
        {"availability 2 before 3", "3 2", {}, 1},
        {"high priority with 9 peers before normal with 0", "0 9", {{1, kPieceWeightHigh}}, 1},
        {"normal before low priority", "5 0", {{1, kPieceWeightLow}}, 0},
        {"low priority when nothing else", "5 0", {{0, kPieceWeightSkip}, {1, kPieceWeightLow}}, 1},
        {"skipped pieces are never started",
         "1 1",
         {{0, kPieceWeightSkip}, {1, kPieceWeightSkip}},
         kNone},
        {"a skipped piece can be wanted again",
         "1 1",
         {{0, kPieceWeightSkip}, {1, kPieceWeightSkip}, {1, kPieceWeightNormal}},
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PickerSetup setup(row.availability);
        // Weights are applied in the listed order and the last one for a piece stands, which is
        // how piece 1 is first skipped and then wanted again.
        for (const auto& [piece, weight] : row.weights)
            setup.picker.SetWeight(PieceIndex(piece), weight);
        EXPECT_EQ(row.expected, setup.Next());
    }
}

TEST(PiecePickerTest, FilePrioritiesBecomeWeights) {
    PickerSetup setup("0 0 0 0 0 0", {5});
    // Piece 4 shows that -3, a value outside the handled range, falls back to the normal weight.
    // Piece 5 is complete from the start and keeps its complete weight although its file priority
    // is -2.
    const int priorities[] = {1, 0, -1, -2, -3, -2};
    setup.picker.ApplyPriorities([&](PieceIndex p) { return priorities[p.value]; });
    const uint32_t expected[] = {kPieceWeightHigh, kPieceWeightNormal, kPieceWeightLow,
                                 kPieceWeightSkip, kPieceWeightNormal, kPieceWeightComplete};
    for (uint32_t p = 0; p < 6; ++p) {
        EXPECT_EQ(expected[p], setup.picker.Weight(PieceIndex(p))) << "piece " << p;
    }
}

TEST(PiecePickerTest, EquallyRarePiecesAreSpreadOverPeers) {
    // Pieces 1, 4 and 6 share the smallest availability; depending on the random draw any of
    // them comes out, and never another piece.
    std::set<int> seen;
    for (int draw = 0; draw < 6; ++draw) {
        // The source has to be replaced before the setup is built, as Init's shuffle draws from it
        // as well as the choice among equals.
        ScopedRandomSource fixed([draw] { return draw; });
        PickerSetup setup("3 1 2 3 1 2 1 3");
        const int chosen = setup.Next();
        EXPECT_TRUE(chosen == 1 || chosen == 4 || chosen == 6) << chosen;
        seen.insert(chosen);
    }
    // All three must turn up within the six draws, so a picker that kept returning the same rare
    // piece would fail here.
    EXPECT_EQ((std::set<int>{1, 4, 6}), seen);
}

// Availability must stop at zero. In the fourth row piece 0 goes from 2 to 0 and the third loss is
// ignored, leaving 0 4 4 and piece 0 the rarest; a counter that wrapped around would make it the
// most common and piece 1 would be chosen.
TEST(PiecePickerTest, RarityFollowsEveryAvailabilityChange) {
    ScopedRandomSource zero(Zero());
    struct Row {
        const char* name;
        std::vector<std::pair<char, uint32_t>> events;  // ('h' have, 'l' lost, 'c' complete)
        int expected;
    };
    // Start: availabilities 2 3 4; piece 0 is the rarest.
    const Row rows[] = {
        {"no change", {}, 0},
        {"haves make piece 0 common", {{'h', 0}, {'h', 0}}, 1},
        {"a lost peer makes piece 2 rarest", {{'l', 2}, {'l', 2}, {'l', 2}}, 2},
        {"losing a piece nobody has changes nothing", {{'l', 0}, {'l', 0}, {'l', 0}, {'h', 1}}, 0},
        {"a complete piece is never chosen", {{'c', 0}}, 1},
        {"lost then regained", {{'l', 1}, {'l', 1}, {'h', 1}, {'h', 1}, {'h', 1}}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PickerSetup setup("2 3 4");
        for (const auto& [kind, piece] : row.events) {
            if (kind == 'h') setup.picker.PeerHas(PieceIndex(piece));
            if (kind == 'l') setup.picker.PeerLost(PieceIndex(piece));
            if (kind == 'c') setup.picker.Complete(PieceIndex(piece));
        }
        EXPECT_EQ(row.expected, setup.Next());
    }
}

// A piece counts once if it is complete here or at least one peer has it, so completing an
// announced piece adds nothing and losing its last peer afterwards removes nothing. With four
// pieces each one is worth 25 percent. Indexes from 4 up must leave the count alone.
TEST(PiecePickerTest, HealthCountsPiecesCompleteHereOrAnnounced) {
    struct Row {
        const char* name;
        std::set<uint32_t> complete_at_init;
        std::vector<std::pair<char, uint32_t>> events;  // ('h', 'b', 'l', 'c')
        uint32_t available;
        double percent;
    };
    // Four pieces, nobody has anything at the start.
    const Row rows[] = {
        {"nothing", {}, {}, 0, 0.0},
        {"complete at start", {1, 2}, {}, 2, 50.0},
        {"announced twice counts once", {}, {{'h', 0}, {'b', 0}, {'h', 3}}, 2, 50.0},
        {"the last peer with a piece goes", {}, {{'h', 0}, {'h', 0}, {'l', 0}, {'l', 0}}, 0, 0.0},
        {"completed while nobody has it", {}, {{'c', 2}}, 1, 25.0},
        {"completed while a peer has it", {}, {{'h', 2}, {'c', 2}}, 1, 25.0},
        {"losing the peer of a complete piece", {}, {{'h', 2}, {'c', 2}, {'l', 2}}, 1, 25.0},
        {"completed twice counts once", {}, {{'c', 2}, {'c', 2}}, 1, 25.0},
        {"bad index", {}, {{'h', 4}, {'b', 9}, {'c', 7}}, 0, 0.0},
        {"everything", {0}, {{'b', 1}, {'b', 2}, {'c', 3}}, 4, 100.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PickerSetup setup("0 0 0 0", row.complete_at_init);
        for (const auto& [kind, piece] : row.events) {
            if (kind == 'h') setup.picker.PeerHas(PieceIndex(piece));
            if (kind == 'b') setup.picker.PeerHasFromBitfield(PieceIndex(piece));
            if (kind == 'l') setup.picker.PeerLost(PieceIndex(piece));
            if (kind == 'c') setup.picker.Complete(PieceIndex(piece));
        }
        EXPECT_EQ(row.available, setup.picker.AvailableCount());
        EXPECT_DOUBLE_EQ(row.percent, setup.picker.AvailablePercent());
    }
}

TEST(PiecePickerTest, NothingBeforeInitOrAfterReset) {
    PiecePicker picker;
    const auto all = [](PieceIndex) { return true; };
    EXPECT_FALSE(picker.IsReady());
    // With no pieces the share is defined as 0; a plain division of zero by zero would give NaN,
    // which compares unequal to everything.
    EXPECT_EQ(0.0, picker.AvailablePercent());
    EXPECT_FALSE(picker.AllComplete());
    picker.PeerHas(PieceIndex(0));
    EXPECT_EQ(std::nullopt, picker.Next(all, false, all));

    // The same predicate now says that all three pieces are complete. Three is below the cutoff of
    // 4, so Next has to find nothing in the random phase too.
    picker.Init(all, 3, 4);
    EXPECT_TRUE(picker.AllComplete());
    EXPECT_DOUBLE_EQ(100.0, picker.AvailablePercent());
    EXPECT_EQ(std::nullopt, picker.Next(all, false, all));

    picker.Reset();
    EXPECT_FALSE(picker.IsReady());
    EXPECT_EQ(0.0, picker.AvailablePercent());
    EXPECT_EQ(0u, picker.PieceCount());
}

// Many random updates on a larger picker; after each batch every peer's choice must be one of
// its candidates with the smallest availability + weight, computed here by brute force.
TEST(PiecePickerTest, ChoiceIsAlwaysAmongTheRarestCandidates) {
    SeedRand(20240611);
    constexpr uint32_t kPieces = 3000;
    constexpr int kPeers = 12;
    PiecePicker picker;
    // The cutoff of 0 leaves rarity as the rule throughout, and no piece is ever marked started,
    // so the expected minimum needs no other case. The predicate makes 31 pieces complete, 0, 97
    // and so on up to 2910, and the model repeats them below.
    picker.Init([](PieceIndex p) { return p.value % 97 == 0; }, kPieces, 0);
    std::vector<uint32_t> availability(kPieces, 0);
    std::vector<uint32_t> weight(kPieces, kPieceWeightNormal);
    std::vector<bool> complete(kPieces, false);
    for (uint32_t p = 0; p < kPieces; p += 97) complete[p] = true;
    std::vector<std::vector<bool>> peers(kPeers, std::vector<bool>(kPieces, false));
    std::vector<bool> drained(kPieces, false);
    const uint32_t weights[] = {kPieceWeightHigh, kPieceWeightNormal, kPieceWeightLow,
                                kPieceWeightSkip};

    for (int round = 0; round < 40; ++round) {
        for (int step = 0; step < 400; ++step) {
            // The modulo keeps the index between 0 and 2999, valid for the picker and for all the
            // model's vectors.
            const uint32_t p = static_cast<uint32_t>(Rand() * 32768 + Rand()) % kPieces;
            std::vector<bool>& peer = peers[Rand() % kPeers];
            switch (Rand() % 8) {
                case 0:
                case 1:
                case 2:
                    // A peer announces a piece only if it lacks it and loses it only if it has it.
                    // This keeps the model's availability equal to the number of peers holding the
                    // piece and its unsigned counter from dropping below zero.
                    if (!peer[p]) {
                        peer[p] = true;
                        ++availability[p];
                        picker.PeerHas(PieceIndex(p));
                    }
                    break;
                case 3:
                case 4:
                    if (peer[p]) {
                        peer[p] = false;
                        --availability[p];
                        picker.PeerLost(PieceIndex(p));
                    }
                    break;
                case 5:
                    picker.SetWeight(PieceIndex(p), weights[Rand() % 4]);
                    // Read back rather than copied from the drawn value, so the model follows the
                    // weight the picker actually holds, also for a piece that is already complete.
                    weight[p] = picker.Weight(PieceIndex(p));
                    break;
                case 6:
                    complete[p] = true;
                    picker.Complete(PieceIndex(p));
                    break;
                default:
                    drained[p] = !drained[p];
                    break;
            }
        }
        for (uint32_t p = 0; p < kPieces; ++p) {
            // Complete pieces are compared as well, since peers keep gaining and losing them. A
            // mismatch ends the test, because the minimum computed next would rest on wrong
            // numbers.
            ASSERT_EQ(availability[p], picker.Availability(PieceIndex(p))) << p;
        }
        for (int k = 0; k < kPeers; ++k) {
            const std::vector<bool>& peer = peers[k];
            uint64_t best = UINT64_MAX;
            for (uint32_t p = 0; p < kPieces; ++p) {
                // Weights above the low one are not candidates, which relies on the skip weight
                // being larger than kPieceWeightLow.
                if (complete[p] || !peer[p] || drained[p] || weight[p] > kPieceWeightLow) continue;
                // The sum is made in 64 bits so that a large weight plus the availability cannot
                // wrap around and pass for the minimum. UINT64_MAX remains when the peer has no
                // candidate.
                best = std::min(best, uint64_t{availability[p]} + weight[p]);
            }
            const std::optional<PieceIndex> chosen =
                picker.Next([&](PieceIndex p) { return peer[p.value]; }, false,
                            [&](PieceIndex p) { return !drained[p.value]; });
            if (best == UINT64_MAX) {
                EXPECT_EQ(std::nullopt, chosen);
                continue;
            }
            ASSERT_TRUE(chosen.has_value());
            const uint32_t p = chosen->value;
            EXPECT_TRUE(peer[p] && !drained[p] && !complete[p]) << p;
            // Compares sums and not indexes, because any piece that ties for the minimum is a
            // correct choice.
            EXPECT_EQ(best, uint64_t{availability[p]} + weight[p]) << p;
        }
    }
}

}  // namespace
}  // namespace vlk
