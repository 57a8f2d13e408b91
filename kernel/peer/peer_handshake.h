#pragma once
// PeerHandshake: one side of the 68-byte handshake of a peer connection: what we send and when,
// the staged reading of what the remote sends, and every check on it. It keeps the reserved
// bytes of both sides: ours as sent, the remote's as received (its byte 27 is the extension
// flag; the other bytes are kept for extensions that read them later).
//
//   expecting 48 --(protocol and info hash pass)--> expecting 68 --(peer id passes)--> done
//        |                                               |
//        +--(head fails)--> kInfoHashIllegal             +--(peer id fails)--> its violation
//
// Outgoing (we dialled): Opening() is queued when the TCP connection is made: all 68 bytes when
// the source gave the remote's peer id with its address, else the 48 head bytes, and then our
// 20-byte id once the remote's handshake was accepted. Incoming (the context routed it): all 68
// bytes once the remote's head passed, before its peer id is examined.
//
// The peer-id checks, in order: our own id (kPeerIdIdentical); an id given by the source that
// differs (kPeerIdIllegal); with no id given, one that a connection of the torrent already
// stored, twenty zero bytes included (kPeerIdAlreadyQueued).
//
// Before a connection is routed, ReadRoutingHead reads the head without a torrent: whether the
// protocol is ours and which info hash it names.
//
// Only the connection's loop thread uses an object of this class; nothing here logs (the
// connection and the context log the texts of a result).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kernel/net/sha1.h"
#include "kernel/peer/peer_id.h"
#include "kernel/peer/wire_codec.h"

namespace vlk {

class PeerHandshake {
public:
    enum class Status : uint8_t { kNeedMore, kHeadAccepted, kDone, kViolation };
    struct Step {
        Status status = Status::kNeedMore;
        Violation violation = Violation::kNone;
        // Our bytes to queue now (empty: nothing): all 68 when an incoming remote's head passed,
        // our id when an outgoing remote whose id was not given passed.
        std::string send;
    };
    // Whether a connection of the torrent has stored this id.
    using PeerIdListed = std::function<bool(const PeerId&)>;

    // What the context reads of an incoming connection's first bytes.
    struct RoutingHead {
        enum class Status : uint8_t { kNeedMore, kForeignProtocol, kComplete };
        Status status = Status::kNeedMore;
        Sha1Hash info_hash{};  // kComplete only
    };
    static RoutingHead ReadRoutingHead(WireBytes received);

    // The peer-id checks of a received handshake (see above). listed is only asked with no
    // expected id and a non-zero received one.
    static Violation CheckPeerId(const PeerId& received, const PeerId& own_id,
                                 const std::optional<PeerId>& expected, const PeerIdListed& listed);

    // An incoming handshake until SetOutgoing.
    PeerHandshake(const Sha1Hash& info_hash, const PeerId& own_id);

    // We dial; expected is the remote's id when the source gave one with its address.
    void SetOutgoing(std::optional<PeerId> expected);
    // Outgoing: the bytes queued once the TCP connection is made.
    std::string Opening() const;

    // Reads the remote's handshake at the front of buffer (the whole received part so far).
    // kHeadAccepted comes once, when the 48 head bytes passed; the caller calls again with the
    // same buffer. kDone comes when all 68 bytes passed; the caller then drops them. After a
    // violation the connection ends and the object is not read again.
    Step Read(WireBytes buffer, const PeerIdListed& listed);

    bool outgoing() const { return outgoing_; }
    bool head_checked() const { return head_checked_; }
    bool done() const { return done_; }
    const HandshakeReserved& sent_reserved() const { return sent_reserved_; }
    // Valid once the head passed.
    const HandshakeReserved& remote_reserved() const { return remote_reserved_; }
    // Byte 27 of the remote's head: non-zero announces the private messages.
    uint8_t extension_flag() const { return remote_reserved_.back(); }
    // The id the source gave (outgoing), if any.
    const std::optional<PeerId>& expected() const { return expected_; }
    // Valid once done: the id the remote sent.
    const PeerId& remote_id() const { return remote_id_; }

private:
    Sha1Hash info_hash_;
    PeerId own_id_;
    HandshakeReserved sent_reserved_ = kSentReserved;
    HandshakeReserved remote_reserved_{};
    std::optional<PeerId> expected_;
    PeerId remote_id_;
    bool outgoing_ = false;
    bool head_checked_ = false;
    bool done_ = false;
};

}  // namespace vlk
