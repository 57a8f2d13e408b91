/*
 * Connects fake peers to a Choker and checks which of them end up unchoked, in what list order,
 * and at which moments the choice is made again. Most tests walk a table: a row's text becomes a
 * deque of peers, these join the choker in a known order, and the outcome is read back from the
 * peers' own choke flags and from the choker's list. Randomness and time come from replaceable
 * sources, so draws are fixed and rounds fall due only when a test moves its clock.
 */
#include "kernel/transfer/choker.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "kernel/platform/clock_source.h"
#include "kernel/platform/random.h"
#include "kernel/platform/timed_task_queue.h"
#include "kernel/transfer/rate_measure.h"

namespace vlk {
namespace {

// A connection whose choke wish takes effect at once.
struct FakePeer : ChokerPeer {
    char name = '?';
    bool interested = false;
    bool snubbed = false;
    bool stalled = false;
    double down = 0;
    double up = 0;
    // Starts choked, so a peer the choker has never unchoked does not show up in Unchoked().
    bool choked = true;
    int wishes = 0;  // SetChokeWanted calls: each re-choke makes one per connection

    bool IsChoked() const override { return choked; }
    bool IsPeerInterested() const override { return interested; }
    bool IsSnubbed() const override { return snubbed; }
    bool IsUploadStalled() const override { return stalled; }
    double DownloadRate() override { return down; }
    double UploadRate() override { return up; }
    void SetChokeWanted(bool choke) override {
        choked = choke;
        ++wishes;
    }
};

// Peers from a compact description, one word per peer: its name, then flags
// (i interested, s snubbed, x not reading what we send), then "d<rate>" and "u<rate>", e.g.
// "Ai/d50 B Cis/d9/u3".
std::deque<FakePeer> MakePeers(const std::string& text) {
    // The choker keeps pointers to these peers, and appending to a deque leaves references to its
    // elements valid, which a vector would not.
    std::deque<FakePeer> peers;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        // The last word has no space after it; pos then becomes size + 1, which ends the loop.
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(pos, end - pos);
        pos = end + 1;
        // Doubled spaces give empty words, which are skipped, so word[0] below always exists.
        if (word.empty()) continue;
        FakePeer& peer = peers.emplace_back();
        peer.name = word[0];
        size_t i = 1;
        // Flags end at the first '/' or at the end of the word; other letters among them are
        // ignored.
        for (; i < word.size() && word[i] != '/'; ++i) {
            if (word[i] == 'i') peer.interested = true;
            if (word[i] == 's') peer.snubbed = true;
            if (word[i] == 'x') peer.stalled = true;
        }
        while (i < word.size()) {
            // For "Cis/d9/u3" i is 3 and next is 6, so the field is two characters from 4, "d9".
            // In the last field next is npos and the count wraps to a huge number, which substr
            // cuts at the end of the word: "u3".
            const size_t next = word.find('/', i + 1);
            const std::string field = word.substr(i + 1, next - i - 1);
            // A field without a number makes stod throw, so a mistyped row fails instead of
            // passing as rate 0.
            const double value = std::stod(field.substr(1));
            (field[0] == 'd' ? peer.down : peer.up) = value;
            i = next == std::string::npos ? word.size() : next;
        }
    }
    return peers;
}

// Adds the peers so that the choker's list has them in the given order: with Rand() 0 every
// new connection goes to the front, so they are added last to first.
void ConnectInOrder(Choker& choker, std::deque<FakePeer>& peers) {
    // Lasts until this function returns, so a test can install its own draws afterwards.
    ScopedRandomSource zero([] { return 0; });
    // For "A B C" the list grows as C, BC, ABC.
    for (auto it = peers.rbegin(); it != peers.rend(); ++it) choker.ConnectionMade(&*it);
}

// Names come in the order of the description, not of the choker's list: with the list rotated to
// CDAB and A and C unchoked, this still gives "AC".
std::string Unchoked(const std::deque<FakePeer>& peers) {
    std::string out;
    for (const FakePeer& peer : peers) {
        if (!peer.choked) out += peer.name;
    }
    return out;
}

std::string Order(const Choker& choker) {
    std::string out;
    // The downcast holds because the tests connect nothing but FakePeer and types derived from it.
    for (ChokerPeer* peer : choker.Connections()) out += static_cast<FakePeer*>(peer)->name;
    return out;
}

TEST(ChokerTest, RechokeUnchokesFastestThenFillsInListOrder) {
    struct Row {
        const char* name;
        const char* peers;
        // The number of slots given out by rate; 0 lifts the limit.
        int max_uploads;
        // How many interested peers should be unchoked once extras are added; -1 takes over the
        // value of max_uploads.
        int min_uploads;
        bool finished;
        const char* unchoked;
    };
    // In the second row only A and D are candidates, as the other interested peers are snubbed.
    // Walking the list, B is unchoked without counting, C is the third interested one, E again
    // does not count and F is the fourth, so G and H stay choked: ABCDEF. In the ninth row C wins
    // the single slot, then A and B return as extras to reach three, and D is never reached.
    const Row rows[] = {
        {"the 7 fastest of ten; the quota of 4 is met",
         "Ai/d10 Bi/d90 Ci/d30 Di/d100 Ei/d20 Fi/d80 Gi/d40 Hi/d70 Ii/d60 Ji/d50", 7, 4, false,
         "BDFGHIJ"},
        {"two candidates, extras in list order until four interested",
         "Ai/d50 B Cis Di/d10 E Fis Gis His", 7, 4, false, "ABCDEF"},
        {"a snubbing peer only as an extra", "Ais/d1000 Bi/d10 Ci/d5", 2, 0, false, "BC"},
        {"a snubbing peer as the optimistic extra", "Ais/d1000 Bi/d10 Ci/d5", 1, 2, false, "AB"},
        {"after completion: upload rate, snubbing ignored",
         "Ais/d1000/u1 Bi/u50 Ci/d500/u20 Di/u30", 2, 0, true, "BD"},
        {"no candidate: the first interested even with min 0", "A Bis Cis", 4, 0, false, "AB"},
        {"no connection interested: all unchoked while the quota is open", "A B C", 4, 0, false,
         "ABC"},
        {"unlimited", "Ai/d1 B Cis Di/d3", 0, -1, false, "ABCD"},
        {"dropped candidates may come back as extras", "Ai/d10 Bi/d20 Ci/d30 D", 1, 3, false,
         "ABC"},
        {"min following max", "Ai/d10 Bi/d20 Ci/d30 Di/d5 E", 2, -1, false, "BC"},
        {"peers that do not read give up their slots", "Aix/u90 Bix/u80 Ci Di/u1", 2, 0, true,
         "CD"},
        {"and are no extras either", "Aix Bx Ci", 1, 3, true, "C"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::deque<FakePeer> peers = MakePeers(row.peers);
        const bool finished = row.finished;
        Choker choker;
        // No queue is given and no round is called, so the outcome comes from the choices made
        // while the peers connect.
        choker.Init(
            nullptr, [finished] { return finished; }, row.max_uploads, row.min_uploads);
        ConnectInOrder(choker, peers);
        // One side is a std::string, so the characters are compared and not the pointers.
        EXPECT_EQ(row.unchoked, Unchoked(peers));
    }
}

TEST(ChokerTest, NewConnectionsJoinAtARandomPosition) {
    struct Row {
        const char* name;
        const char* existing;
        int draw;
        const char* order;
    };
    // The position is the draw modulo the old list size: 5 % 3 = 2 puts N between B and C. An
    // empty list needs its own row because there the remainder would be a division by zero.
    const Row rows[] = {
        {"empty list", "", 7, "N"},
        {"draw 0: the front", "A B C", 0, "NABC"},
        {"draw 1", "A B C", 1, "ANBC"},
        {"the draw wraps at the list size", "A B C", 5, "ABNC"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::deque<FakePeer> peers = MakePeers(row.existing);
        Choker choker;
        choker.Init(nullptr, nullptr, 4, 4);
        ConnectInOrder(choker, peers);
        FakePeer fresh;
        fresh.name = 'N';
        const int draw = row.draw;
        // Replaces the zero draw, which ended with ConnectInOrder.
        ScopedRandomSource fixed([draw] { return draw; });
        choker.ConnectionMade(&fresh);
        choker.ConnectionMade(&fresh);  // a second report of the same connection
        // If the repeated report were inserted too, N would appear twice here.
        EXPECT_EQ(row.order, Order(choker));
    }
}

TEST(ChokerTest, EveryThirdRoundRotatesTheOptimisticUnchokes) {
    struct Row {
        const char* name;
        const char* peers;
        int max_uploads;
        int min_uploads;
        // After rounds 1, 2 and 3: the list order and the unchoked connections.
        const char* order_before;
        const char* unchoked_before;
        const char* order_after;
        const char* unchoked_after;
    };
    // The third round looks for the first choked and interested connection and moves everything
    // ahead of it to the back. In the first row A is unchoked and B not interested, so C leads:
    // CDAB. A keeps the only slot by rate and already meets the minimum of 1. In the second row
    // the minimum is 2, so the extra place goes to the new front: C replaces B.
    const Row rows[] = {
        {"C is the first choked interested one", "Ai/d100 B Ci/d10 Di/d5", 1, 1, "ABCD", "A",
         "CDAB", "A"},
        {"the optimistic unchoke moves on", "Ai/d100 Bi/d1 Ci/d2 Di/d3", 1, 2, "ABCD", "AB", "CDAB",
         "AC"},
        {"the front is choked and interested: nothing moves", "Ai/d1 Bi/d100 Ci/d2 Di/d3", 1, 1,
         "ABCD", "B", "ABCD", "B"},
        {"nobody choked: nothing moves", "Ai/d1 Bi/d100 C D", 0, -1, "ABCD", "ABCD", "ABCD",
         "ABCD"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ManualClock clock;
        // The queue reads the manual clock, so ten seconds pass without waiting.
        TimedTaskQueue queue(clock.Source());
        std::deque<FakePeer> peers = MakePeers(row.peers);
        Choker choker;
        choker.Init(&queue, nullptr, row.max_uploads, row.min_uploads);
        ConnectInOrder(choker, peers);
        for (uint32_t round = 1; round <= 3; ++round) {
            clock.Advance(5.0);
            // Halfway through the interval nothing may be due; this pins the period to more than 5
            // s and, with the next poll, to at most 10 s.
            EXPECT_FALSE(queue.Poll());
            clock.Advance(5.0);
            EXPECT_TRUE(queue.Poll());
            EXPECT_EQ(round, choker.Rounds());
            EXPECT_EQ(1u, queue.Count());  // the round queued the next one
            // The last look before the rotating round: two rounds have run and the list still has
            // its initial order.
            if (round == 2) {
                EXPECT_EQ(row.order_before, Order(choker));
                EXPECT_EQ(row.unchoked_before, Unchoked(peers));
            }
        }
        EXPECT_EQ(row.order_after, Order(choker));
        EXPECT_EQ(row.unchoked_after, Unchoked(peers));

        // Reset has to withdraw the queued round as well as forget the connections, or the queue
        // would still hold a call for a choker that was shut down.
        choker.Reset();
        EXPECT_EQ(0u, queue.Count());
        EXPECT_TRUE(choker.Connections().empty());
    }
}

// An interested connection whose download rate is measured on the test's clock.
struct MeasuredPeer : FakePeer {
    // Takes the clock that also drives the queue, so the rate fades in step with the rounds.
    explicit MeasuredPeer(ManualClock& clock) : measure(clock.Source()) {
        measure.Start(20.0, 1.0);
        interested = true;
    }
    // Replaces the fixed rate: the down field has no effect on this peer.
    double DownloadRate() override { return measure.Rate(); }
    RateMeasure measure;
};

TEST(ChokerTest, TheSlotFollowsTheMeasuredRatesAtTheRoundsOfTheClock) {
    // One slot (max 1, min 0). A sent 1 MiB at the start and nothing since, B sends steadily:
    // A's rate fades as the clock runs (1 MiB / 11 s at the first round, / 21 s at the second),
    // and the slot changes hands only at a round, every 10 s.
    struct Row {
        const char* name;
        double b_per_second;
        const char* at_5s;
        const char* at_10s;
        const char* at_20s;
    };
    // Both measures start together, so the byte totals decide. At 65536 per second B has 655360
    // bytes after 10 s, less than A's 1048576, but 1310720 after 20 s. At 16384 it has only 327680
    // by then.
    const Row rows[] = {
        {"B overtakes before the first round", 131072, "A", "B", "B"},
        {"B overtakes before the second round", 65536, "A", "A", "B"},
        {"B stays behind", 16384, "A", "A", "A"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ManualClock clock;
        TimedTaskQueue queue(clock.Source());
        MeasuredPeer a(clock), b(clock);
        a.name = 'A';
        b.name = 'B';
        // Counted before A connects, so A already has a rate when B, still at zero, joins and
        // competes for the slot.
        a.measure.Update(1 << 20);
        Choker choker;
        choker.Init(&queue, nullptr, 1, 0);
        choker.ConnectionMade(&a);
        // The draw is left random on purpose of the setup: the slot goes by rate and a minimum of
        // 0 adds no extra, so the list position does not matter.
        choker.ConnectionMade(&b);
        const auto unchoked = [&] {
            return std::string(a.choked ? "" : "A") + (b.choked ? "" : "B");
        };
        for (int second = 1; second <= 20; ++second) {
            clock.Advance(1.0);
            // Comes before Poll so that the bytes of seconds 10 and 20 count in the rounds of
            // those seconds. In the first row B passes A at second 9 (1179648 bytes), yet the slot
            // moves at 10.
            b.measure.Update(static_cast<uint64_t>(row.b_per_second));
            EXPECT_EQ(second % 10 == 0, queue.Poll()) << second;
            if (second == 5) {
                EXPECT_EQ(row.at_5s, unchoked());
            }
            if (second == 10) {
                EXPECT_EQ(row.at_10s, unchoked());
            }
        }
        EXPECT_EQ(row.at_20s, unchoked());
        EXPECT_EQ(2u, choker.Rounds());
    }
}

// Rounds are called by hand here. The count stays at 0 while the list is empty, goes to 1 with one
// peer, and stops again once that peer is gone.
TEST(ChokerTest, RoundsCountOnlyWithConnections) {
    Choker choker;
    choker.Init(nullptr, nullptr, 4, 4);
    choker.Round();
    choker.Round();
    EXPECT_EQ(0u, choker.Rounds());
    FakePeer peer;
    choker.ConnectionMade(&peer);
    choker.Round();
    EXPECT_EQ(1u, choker.Rounds());
    choker.ConnectionLost(&peer, true);
    choker.Round();
    EXPECT_EQ(1u, choker.Rounds());
}

TEST(ChokerTest, EventsRechokeOnlyWhenAnUploadSlotChanges) {
    enum class Event { kLost, kLostStopped, kInterested, kNotInterested };
    struct Row {
        const char* name;
        Event event;
        char peer;          // the connection the event is about
        bool interested;    // its interest when the event arrives
        bool rechoke;       // whether the others are told their wish again
        const char* order;  // the list afterwards
    };
    // A and B are unchoked (max 2, min 0), C is choked.
    const Row rows[] = {
        {"an unchoked interested peer closes", Event::kLost, 'A', true, true, "BC"},
        {"it closes while the download stops", Event::kLostStopped, 'A', true, false, "BC"},
        {"an unchoked peer that lost interest closes", Event::kLost, 'A', false, false, "BC"},
        {"a choked peer closes", Event::kLost, 'C', true, false, "AB"},
        {"an unchoked peer becomes interested", Event::kInterested, 'B', true, true, "ABC"},
        {"a choked peer becomes interested", Event::kInterested, 'C', true, false, "ABC"},
        {"an unchoked peer loses interest", Event::kNotInterested, 'B', false, true, "ABC"},
        {"a choked peer loses interest", Event::kNotInterested, 'C', false, false, "ABC"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::deque<FakePeer> peers = MakePeers("Ai/d30 Bi/d20 Ci/d10");
        Choker choker;
        choker.Init(nullptr, nullptr, 2, 0);
        ConnectInOrder(choker, peers);
        // The rows name A and B as slot holders and C as choked; if that did not hold, their
        // expectations would mean nothing.
        ASSERT_EQ("AB", Unchoked(peers));
        FakePeer& subject = peers[static_cast<size_t>(row.peer - 'A')];
        // Set before the event is reported, because the choker asks the peer itself for its
        // interest.
        subject.interested = row.interested;
        // Wishes are summed because a new choice may leave all flags as they were: when B becomes
        // interested, A and B are still the two fastest, and only the counters show that a
        // re-choke ran.
        int before = 0;
        for (const FakePeer& peer : peers) before += peer.wishes;
        switch (row.event) {
            case Event::kLost:
                choker.ConnectionLost(&subject, true);
                break;
            case Event::kLostStopped:
                // False tells the choker that the download is stopping, so the freed slot is not
                // given out again.
                choker.ConnectionLost(&subject, false);
                break;
            case Event::kInterested:
                choker.PeerInterested(&subject);
                break;
            case Event::kNotInterested:
                choker.PeerNotInterested(&subject);
                break;
        }
        int after = 0;
        for (const FakePeer& peer : peers) after += peer.wishes;
        // A closed peer stays in the sum, but its counter cannot fall, so any rise means that
        // wishes were sent during the event.
        EXPECT_EQ(row.rechoke, after > before);
        EXPECT_EQ(row.order, Order(choker));
    }
}

TEST(ChokerTest, ChangeMaxUploadsRechokesWithTheNewLimit) {
    struct Row {
        const char* name;
        // With 3 and a new maximum of 1, D takes the slot and A and B join as extras in list
        // order: ABD. With -1 the minimum drops to 1 along with the maximum, which leaves D alone.
        int min_uploads;
        int new_max;
        const char* unchoked;
    };
    // Initially max 2: B and D, the two fastest.
    const Row rows[] = {
        {"more slots", 0, 4, "ABDE"},
        {"fewer slots", 0, 1, "D"},
        {"0 means unlimited", 0, 0, "ABCDE"},
        {"a fixed minimum stays", 3, 1, "ABD"},
        {"a minimum following the maximum follows it", -1, 1, "D"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::deque<FakePeer> peers = MakePeers("Ai/d30 Bi/d40 Ci/d10 Di/d50 Ei/d20");
        Choker choker;
        choker.Init(nullptr, nullptr, 2, row.min_uploads);
        ConnectInOrder(choker, peers);
        // A fixed minimum of 3 already adds A, the first in the list, to B and D before the limit
        // changes.
        ASSERT_EQ(row.min_uploads == 3 ? "ABD" : "BD", Unchoked(peers));
        // The peers are read right after this call with no round in between, so the new limit has
        // to take effect at once.
        choker.ChangeMaxUploads(row.new_max);
        EXPECT_EQ(row.unchoked, Unchoked(peers));
    }
}

}  // namespace
}  // namespace vlk
