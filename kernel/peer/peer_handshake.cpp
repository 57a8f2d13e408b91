/*
 * Tracks how far a remote's handshake has got in a receive buffer that only the caller consumes,
 * so offsets count from its start on every call. head_checked_ and done_ carry the progress
 * between calls of Read, and one call advances at most one stage. SetOutgoing has to precede
 * Opening and the first Read, because outgoing_ and expected_ decide which of our bytes leave at
 * which stage.
 */
#include "kernel/peer/peer_handshake.h"

#include <utility>

namespace vlk {

PeerHandshake::RoutingHead PeerHandshake::ReadRoutingHead(WireBytes received) {
    RoutingHead head;
    // Leaves the default kNeedMore and keeps the header reads below inside the received bytes.
    if (received.size() < kHandshakeHeadLength) return head;
    if (!IsProtocolHeader(received)) {
        head.status = RoutingHead::Status::kForeignProtocol;
        return head;
    }
    head.status = RoutingHead::Status::kComplete;
    head.info_hash = HandshakeInfoHash(received);
    return head;
}

Violation PeerHandshake::CheckPeerId(const PeerId& received, const PeerId& own_id,
                                     const std::optional<PeerId>& expected,
                                     const PeerIdListed& listed) {
    if (received == own_id) return Violation::kPeerIdIdentical;
    // A given id settles the result here: a match passes even if it is zero or already listed.
    if (expected) return received == *expected ? Violation::kNone : Violation::kPeerIdIllegal;
    // The checking connection is itself listed with twenty zero bytes: a zero id is always
    // refused, without asking.
    if (received.IsZero() || (listed && listed(received))) return Violation::kPeerIdAlreadyQueued;
    return Violation::kNone;
}

PeerHandshake::PeerHandshake(const Sha1Hash& info_hash, const PeerId& own_id)
    : info_hash_(info_hash), own_id_(own_id) {}

void PeerHandshake::SetOutgoing(std::optional<PeerId> expected) {
    outgoing_ = true;
    expected_ = std::move(expected);
}

std::string PeerHandshake::Opening() const {
    // With the remote's id known from the source our whole handshake goes at once; otherwise
    // our id follows once the remote's handshake has been accepted.
    if (expected_) return EncodeHandshake(info_hash_, own_id_, sent_reserved_);
    return EncodeHandshakeHead(info_hash_, sent_reserved_);
}

PeerHandshake::Step PeerHandshake::Read(WireBytes buffer, const PeerIdListed& listed) {
    Step step;
    if (done_) {
        step.status = Status::kDone;
        return step;
    }
    if (!head_checked_) {
        if (buffer.size() < kHandshakeHeadLength) return step;
        if (!IsProtocolHeader(buffer) || HandshakeInfoHash(buffer) != info_hash_) {
            step.status = Status::kViolation;
            step.violation = Violation::kInfoHashIllegal;
            return step;
        }
        head_checked_ = true;
        remote_reserved_ = HandshakeReservedBytes(buffer);
        step.status = Status::kHeadAccepted;
        if (!outgoing_) step.send = EncodeHandshake(info_hash_, own_id_, sent_reserved_);
        // Returns even when all 68 bytes are buffered: the first call then yields kHeadAccepted,
        // the second kDone, so each stage's send is handed over separately.
        return step;
    }
    if (buffer.size() < kHandshakeLength) return step;
    const PeerId received = HandshakePeerId(buffer);
    const Violation violation = CheckPeerId(received, own_id_, expected_, listed);
    if (violation != Violation::kNone) {
        step.status = Status::kViolation;
        step.violation = violation;
        return step;
    }
    remote_id_ = received;
    done_ = true;
    step.status = Status::kDone;
    // Opening sent only 48 bytes in this case, so these 20 complete our 68; with expected_ set
    // they have already gone out.
    if (outgoing_ && !expected_) step.send = std::string(own_id_.view());
    return step;
}

}  // namespace vlk
