/*
 * Drives the handshake state machine with hand-built byte strings and checks the status, the bytes
 * to send and the violation that come back. Each case builds a fresh PeerHandshake, so the
 * constants are all that the tests share. A full exchange takes two successful reads over the same
 * growing buffer: one stops at kHeadAccepted after the first 48 bytes, and a later one judges the
 * 20-byte peer id. The table-driven tests cover an incoming remote, an outgoing connection, the
 * order of the peer id rules, and the static lookup that picks a torrent from the head.
 */
#include "kernel/peer/peer_handshake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kernel/peer/peer_connection.h"
#include "tests/support/wire_identities.h"

namespace vlk {
namespace {

using Status = PeerHandshake::Status;

// Passes the string as pointer and length, so zero bytes inside a handshake count like the others.
// The string must stay alive and unchanged while the result is in use; callers therefore make a
// new view for each read.
WireBytes View(const std::string& bytes) {
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

using test::HashOf;
using test::IdOf;

// The text is exactly 20 characters, the length of an info hash; the two peer ids below are 20
// characters as well.
const Sha1Hash kInfoHash = HashOf("velkor-test-infohash");
const PeerId kOwnId = IdOf("*QLN065-ownownownown");
const PeerId kRemoteId = IdOf("-LT2090-abcdefghijkl");

// Ids stored by the torrent's other connections.
PeerHandshake::PeerIdListed ListedOf(const std::set<std::string>& ids) {
    // The set is captured by value, so the predicate does not depend on the caller's set, which is
    // a temporary in calls such as ListedOf({}).
    return [ids](const PeerId& id) { return ids.count(std::string(id.view())) != 0; };
}

// Must stay below kInfoHash and kOwnId: namespace-scope objects of one source file are initialized
// from top to bottom.
const std::string kOwnHandshake = EncodeHandshake(kInfoHash, kOwnId);

// The offsets in the rows follow the wire layout: the length byte at 0, the protocol text at 1 to
// 19, the reserved bytes at 20 to 27, the info hash at 28 to 47 and the peer id at 48 to 67.
TEST(PeerHandshake, JudgesARemoteHandshakeReadInOneGoOrAcrossArrivals) {
    // The remote's 68 bytes, with one byte changed, arriving in pieces of the given sizes; the
    // steps are the statuses after each arrival (one Read, and one more after kHeadAccepted).
    struct Row {
        const char* what;
        size_t offset;  // byte changed (68: none)
        uint8_t value;
        PeerId remote;
        // Sizes of the successive arrivals; in each row they add up to 68.
        std::vector<size_t> arrivals;
        // Can be longer than arrivals. For {47, 1, 10, 10}, 47 bytes give kNeedMore, 48 give
        // kHeadAccepted and then kNeedMore for the id, 58 give kNeedMore, and 68 give kDone.
        std::vector<Status> steps;
        Violation violation;
    };
    // Even when all 68 bytes are there, the first read stops at the head, so one arrival yields
    // two statuses.
    const std::vector<Status> whole = {Status::kHeadAccepted, Status::kDone};
    // The two changed protocol letters differ from the standard text only in case, which pins an
    // exact comparison. The zero peer id is refused as already queued although the listed set is
    // empty.
    const Row rows[] = {
        {"good, one go", 68, 0, kRemoteId, {68}, whole, Violation::kNone},
        {"good, byte by byte to 48, then the id in two",
         68,
         0,
         kRemoteId,
         {47, 1, 10, 10},
         {Status::kNeedMore, Status::kHeadAccepted, Status::kNeedMore, Status::kNeedMore,
          Status::kDone},
         Violation::kNone},
        {"good, head and id split at 20",
         68,
         0,
         kRemoteId,
         {20, 48},
         {Status::kNeedMore, Status::kHeadAccepted, Status::kDone},
         Violation::kNone},
        {"reserved bytes are not judged", 20, 0xFF, kRemoteId, {68}, whole, Violation::kNone},
        {"extension flag", 27, 0x10, kRemoteId, {68}, whole, Violation::kNone},
        {"protocol length 18",
         0,
         18,
         kRemoteId,
         {68},
         {Status::kViolation},
         Violation::kInfoHashIllegal},
        {"protocol length 20",
         0,
         20,
         kRemoteId,
         {68},
         {Status::kViolation},
         Violation::kInfoHashIllegal},
        {"protocol text",
         1,
         'b',
         kRemoteId,
         {68},
         {Status::kViolation},
         Violation::kInfoHashIllegal},
        {"protocol text, last byte",
         19,
         'L',
         kRemoteId,
         {68},
         {Status::kViolation},
         Violation::kInfoHashIllegal},
        {"info hash, first byte",
         28,
         'V',
         kRemoteId,
         {68},
         {Status::kViolation},
         Violation::kInfoHashIllegal},
        {"info hash, last byte, after waiting",
         47,
         0,
         kRemoteId,
         {40, 28},
         {Status::kNeedMore, Status::kViolation},
         Violation::kInfoHashIllegal},
        {"own peer id",
         68,
         0,
         kOwnId,
         {68},
         {Status::kHeadAccepted, Status::kViolation},
         Violation::kPeerIdIdentical},
        {"own peer id, in a later arrival",
         68,
         0,
         kOwnId,
         {48, 20},
         {Status::kHeadAccepted, Status::kNeedMore, Status::kViolation},
         Violation::kPeerIdIdentical},
        {"zero peer id",
         68,
         0,
         PeerId{},
         {68},
         {Status::kHeadAccepted, Status::kViolation},
         Violation::kPeerIdAlreadyQueued},
    };
    for (const Row& row : rows) {
        std::string remote = EncodeHandshake(kInfoHash, row.remote);
        // Offset 68 is one past the last byte, so those rows leave the handshake as encoded.
        if (row.offset < remote.size()) remote[row.offset] = static_cast<char>(row.value);
        PeerHandshake handshake(kInfoHash, kOwnId);
        std::string received;
        std::vector<Status> steps;
        std::string sent;
        Violation violation = Violation::kNone;
        size_t at = 0;
        for (size_t size : row.arrivals) {
            // Read gets everything received so far, not just the new part, so the buffer grows and
            // is never trimmed between arrivals.
            received += remote.substr(at, size);
            at += size;
            PeerHandshake::Step step = handshake.Read(View(received), ListedOf({}));
            steps.push_back(step.status);
            sent += step.send;
            if (step.status == Status::kHeadAccepted) {
                EXPECT_TRUE(handshake.head_checked()) << row.what;
                // No new bytes are needed here: the head was reported on its own, and this read
                // goes on to the id in the same buffer.
                step = handshake.Read(View(received), ListedOf({}));
                steps.push_back(step.status);
                sent += step.send;
            }
            // Holds the violation of the latest step only; the break below keeps a refusal from
            // being overwritten by a later arrival.
            violation = step.violation;
            if (step.status == Status::kViolation) break;
        }
        EXPECT_EQ(steps, row.steps) << row.what;
        EXPECT_EQ(violation, row.violation) << row.what;
        // A bad head must be refused silently: nothing is sent, and the values read from the head
        // are not examined.
        if (row.violation == Violation::kInfoHashIllegal) {
            EXPECT_FALSE(handshake.head_checked()) << row.what;
            EXPECT_TRUE(sent.empty()) << row.what;
            continue;
        }
        // An incoming remote is answered with our 68 bytes once its head passed, before its
        // peer id is examined, and only once.
        EXPECT_EQ(sent, kOwnHandshake) << row.what;
        // Compared with the bytes as changed, so the row that puts 0xFF at offset 20 expects to
        // see it here.
        EXPECT_EQ(handshake.remote_reserved(), HandshakeReservedBytes(View(remote))) << row.what;
        // Offset 27 is the last of the eight reserved bytes. The cast avoids a negative char in
        // the comparison.
        EXPECT_EQ(handshake.extension_flag(), static_cast<uint8_t>(remote[27])) << row.what;
        EXPECT_EQ(handshake.done(), row.violation == Violation::kNone) << row.what;
        if (handshake.done()) {
            EXPECT_EQ(handshake.remote_id(), row.remote) << row.what;
        }
    }
}

TEST(PeerHandshake, OutgoingSendsTheHeadOrAllAndItsIdOnlyWhenTheRemoteWasNotNamed) {
    struct Row {
        const char* what;
        std::optional<PeerId> expected;  // given by the source with the address
        PeerId remote;
        // What goes out before anything is read: the 48-byte head if no id was given, the full 68
        // bytes if one was.
        std::string opening;
        // What the second read sends. For the unnamed remote it is our 20-byte id, which completes
        // the 48 bytes already sent.
        std::string after_done;
        Violation violation;
    };
    const std::string head = EncodeHandshakeHead(kInfoHash);
    const std::string own_id(kOwnId.view());
    const Row rows[] = {
        {"not named", std::nullopt, kRemoteId, head, own_id, Violation::kNone},
        {"named, and it is", kRemoteId, kRemoteId, kOwnHandshake, "", Violation::kNone},
        {"named, another id", IdOf("-TR4060-abcdefghijkl"), kRemoteId, kOwnHandshake, "",
         Violation::kPeerIdIllegal},
    };
    for (const Row& row : rows) {
        PeerHandshake handshake(kInfoHash, kOwnId);
        // Has to come before Opening, whose length depends on whether an id is expected.
        handshake.SetOutgoing(row.expected);
        EXPECT_TRUE(handshake.outgoing()) << row.what;
        EXPECT_EQ(handshake.Opening(), row.opening) << row.what;
        EXPECT_EQ(handshake.sent_reserved(), kSentReserved) << row.what;
        const std::string remote = EncodeHandshake(kInfoHash, row.remote);
        const PeerHandshake::Step head_step = handshake.Read(View(remote), ListedOf({}));
        EXPECT_EQ(head_step.status, Status::kHeadAccepted) << row.what;
        // Unlike an incoming connection, which answers here with 68 bytes, an outgoing one has
        // already sent its head in the opening.
        EXPECT_TRUE(head_step.send.empty()) << row.what;
        const PeerHandshake::Step step = handshake.Read(View(remote), ListedOf({}));
        EXPECT_EQ(step.violation, row.violation) << row.what;
        EXPECT_EQ(step.send, row.after_done) << row.what;
    }
}

TEST(PeerHandshake, RefusesOwnChangedAndDuplicateIdsInThatOrder) {
    const PeerId remote = kRemoteId;
    const PeerId other = IdOf("-TR4060-abcdefghijkl");
    const PeerId zero;
    struct Row {
        const char* what;
        PeerId received;
        // Passed to SetOutgoing as the expected id; nullopt means the address came without one.
        std::optional<PeerId> known;
        std::set<std::string> listed;  // ids stored by the torrent's other connections
        Violation violation;
        // The more specific of the two log lines; nullptr means that the id is accepted and
        // nothing is logged.
        const char* second_log;
    };
    // Several rows break or meet two rules at once to fix their order. Our own id is refused as
    // identical even when it was the expected one. An expected id that matches passes although it
    // is also listed. A zero id counts as illegal when another was expected, and as already queued
    // only when none was.
    const Row rows[] = {
        {"own id",
         kOwnId,
         std::nullopt,
         {},
         Violation::kPeerIdIdentical,
         "Peer ID is identical with myself: %s:%ld"},
        {"own id, known as own",
         kOwnId,
         kOwnId,
         {},
         Violation::kPeerIdIdentical,
         "Peer ID is identical with myself: %s:%ld"},
        {"known and equal",
         remote,
         remote,
         {std::string(remote.view())},
         Violation::kNone,
         nullptr},
        {"known and different",
         other,
         remote,
         {},
         Violation::kPeerIdIllegal,
         "Peer ID is illegal: %s:%ld"},
        {"known, zero received",
         zero,
         remote,
         {},
         Violation::kPeerIdIllegal,
         "Peer ID is illegal: %s:%ld"},
        {"zero id",
         zero,
         std::nullopt,
         {},
         Violation::kPeerIdAlreadyQueued,
         "Peer ID is already in peer queue: %s:%ld"},
        {"listed",
         remote,
         std::nullopt,
         {std::string(remote.view())},
         Violation::kPeerIdAlreadyQueued,
         "Peer ID is already in peer queue: %s:%ld"},
        {"not listed",
         remote,
         std::nullopt,
         {std::string(other.view())},
         Violation::kNone,
         nullptr},
    };
    for (const Row& row : rows) {
        // Calls the rule directly first, so a wrong verdict can be told apart from a wrong path
        // through Read.
        const Violation violation =
            PeerHandshake::CheckPeerId(row.received, kOwnId, row.known, ListedOf(row.listed));
        EXPECT_EQ(violation, row.violation) << row.what;
        // The same rules through a whole handshake of an outgoing connection.
        PeerHandshake handshake(kInfoHash, kOwnId);
        handshake.SetOutgoing(row.known);
        const std::string bytes = EncodeHandshake(kInfoHash, row.received);
        // The head is the same in every row and must pass whatever the id is; the next read
        // reaches the id only after that.
        ASSERT_EQ(handshake.Read(View(bytes), ListedOf(row.listed)).status, Status::kHeadAccepted);
        EXPECT_EQ(handshake.Read(View(bytes), ListedOf(row.listed)).violation, row.violation)
            << row.what;
        const std::span<const LogLine> log = ViolationLog(violation);
        // Leaves before the string comparisons, which need a real expected text.
        if (row.second_log == nullptr) {
            EXPECT_TRUE(log.empty()) << row.what;
            continue;
        }
        // An assertion rather than an expectation, because the lines below index both entries.
        ASSERT_EQ(log.size(), 2u) << row.what;
        EXPECT_EQ(log[0].level, 1);
        EXPECT_STREQ(log[0].format, "Authorization failed: %s:%ld");
        EXPECT_EQ(log[1].level, 3);
        EXPECT_STREQ(log[1].format, row.second_log);
    }
}

// Works without a PeerHandshake object, since that needs the info hash up front and here the hash
// is what is being found out.
TEST(PeerHandshake, RoutingHeadNamesTheTorrentOfAnIncomingConnection) {
    const std::string head = EncodeHandshakeHead(kInfoHash);
    std::string foreign = head;
    // Offset 10 lies inside the protocol text, so the head keeps its full 48 bytes and only the
    // protocol is wrong.
    foreign[10] = 'x';
    struct Row {
        const char* what;
        std::string received;
        PeerHandshake::RoutingHead::Status status;
    };
    // 47 and 48 bytes sit on either side of the boundary: the hash ends at offset 47, and the peer
    // id is not needed for routing.
    const Row rows[] = {
        {"nothing yet", "", PeerHandshake::RoutingHead::Status::kNeedMore},
        {"47 bytes", head.substr(0, 47), PeerHandshake::RoutingHead::Status::kNeedMore},
        {"48 bytes", head, PeerHandshake::RoutingHead::Status::kComplete},
        {"all 68", kOwnHandshake, PeerHandshake::RoutingHead::Status::kComplete},
        {"foreign protocol", foreign, PeerHandshake::RoutingHead::Status::kForeignProtocol},
    };
    for (const Row& row : rows) {
        const PeerHandshake::RoutingHead routing =
            PeerHandshake::ReadRoutingHead(View(row.received));
        EXPECT_EQ(routing.status, row.status) << row.what;
        // The hash is compared only for a complete head; the other statuses promise nothing about
        // it.
        if (row.status == PeerHandshake::RoutingHead::Status::kComplete) {
            EXPECT_EQ(routing.info_hash, kInfoHash) << row.what;
        }
    }
}

}  // namespace
}  // namespace vlk
