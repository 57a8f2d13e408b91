/*
 * Drives the download from one remote: its announcements become interest, interest and an unchoke
 * become block requests, and arriving blocks go to the store, whose outcome is applied to the
 * task. RequestMore is the hub. Announcements, unchokes, arrivals and the periodic checks lead to
 * it, and it falls through to Endgame when nothing is left to hand out and nothing is outstanding.
 * A normal request is recorded both in the store and in the task's RequestRegistry, so a choke or
 * a teardown takes it out of the registry first and then gives it back to the store. Setup must
 * come before the handlers, since it fixes the piece geometry and supplies the services that the
 * requests depend on.
 */
#include "kernel/transfer/peer_download.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "kernel/storage/piece_store.h"

namespace vlk {

bool PeerDownload::IsFatalWriteError(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EROFS:
        case ENAMETOOLONG:
        case EACCES:
        case EPERM:
            return true;
        // Other errors, EIO for example, do not fail the task by their number alone;
        // ApplyPieceVerdict still does so when the store marks the outcome fatal.
        default:
            return false;
    }
}

// The measures have owner bindings of their own, so all four must move together when the task
// changes threads.
void PeerDownload::BindOwner(std::thread::id owner) {
    owner_.Bind(owner);
    measure_.BindOwner(owner);
    have_measure_.BindOwner(owner);
    pipe_measure_.BindOwner(owner);
}

void PeerDownload::Setup(uint32_t piece_count, uint32_t piece_length, uint64_t total_length,
                         double max_rate_period, DownloadServices* services, DownloadWire* wire,
                         PipelineSettings pipeline) {
    owner_.Check();
    services_ = services;
    wire_ = wire;
    pipeline_ = pipeline;
    // A backlog of 0 would give a fixed depth of 0, and RequestMore would then return before its
    // first request.
    if (pipeline_.backlog == 0) pipeline_.backlog = 1;
    piece_count_ = piece_count;
    piece_length_ = piece_length;
    total_length_ = total_length;
    peer_pieces_ = Bitfield(piece_count);
    have_count_ = 0;
    have_bytes_ = 0;
    // The rates (and so the pipeline depth) read the task's clock, like every other time here.
    if (services_ != nullptr) {
        // The clock keeps the raw services pointer, so the services must stay alive as long as a
        // measure may read the time.
        const ClockSource clock = [services] { return services->Now(); };
        measure_.SetClock(clock);
        have_measure_.SetClock(clock);
        pipe_measure_.SetClock(clock);
    }
    measure_.Start(max_rate_period, 1.0);
    have_measure_.Start(max_rate_period, 1.0);
    pipe_measure_.Start(kPipeRatePeriod, kPipeRateFudge);
    round_trip_ = 0;
}

// ---- Remote pieces -----------------------------------------------------------------------------

uint32_t PeerDownload::PieceSizeLocked(uint32_t index) const {
    // The product is widened to 64 bits first: piece 5000 of 1 MiB pieces starts at byte
    // 5242880000, which does not fit in 32 bits.
    const uint64_t start = uint64_t{index} * piece_length_;
    if (start >= total_length_) return 0;
    // The last piece may be shorter. With 262144-byte pieces and 600000 bytes in total, piece 2
    // starts at 524288 and has 75712 bytes, while index 3 lies past the end and gets 0.
    return static_cast<uint32_t>(std::min<uint64_t>(piece_length_, total_length_ - start));
}

bool PeerDownload::HasLocked(uint32_t index) const {
    return peer_pieces_.Get(index);
}

// The caller must have checked that the index is in range and not yet held: a repeat would raise
// have_count_ again, and MissesNoPiece compares that count with the piece count.
void PeerDownload::AddPieceLocked(uint32_t index) {
    peer_pieces_.Set(index);
    ++have_count_;
    have_bytes_ += PieceSizeLocked(index);
}

void PeerDownload::OnHave(uint32_t index) {
    uint32_t size = 0;
    {
        owner_.Check();
        // Set before the checks below, so even a repeated announcement lets the periodic checks
        // act on this remote.
        message_received_ = true;
        // A repeat must not reach the picker, because Teardown reports a piece lost only once.
        if (index >= piece_count_ || HasLocked(index)) return;
        AddPieceLocked(index);
        size = PieceSizeLocked(index);
    }
    have_measure_.Update(size);
    if (services_ == nullptr) return;
    PiecePicking* picker = services_->Picker();
    PieceStore* store = services_->OpenStore();
    if (picker == nullptr || store == nullptr) return;
    picker->PeerHas(PieceIndex(index));
    const bool needs_blocks =
        store->HasUnrequested(PieceIndex(index)) && picker->IsWanted(PieceIndex(index));
    // A piece without unrequested blocks still matters when some of its blocks are pending at
    // other peers, since the end game can ask for those here too.
    if (!needs_blocks && !Requests().HasPiece(index)) return;
    // While choked we can only state interest; OnUnchoke sends the requests later.
    if (IsChoking()) {
        BecomeInterested();
        return;
    }
    // Puts the new piece ahead of the picker's choice in the RequestMore below, replacing whatever
    // an earlier pass left there.
    if (needs_blocks) preferred_.assign(1, index);
    RequestMore();
}

bool PeerDownload::OnBitfield(std::span<const uint8_t> bits) {
    std::vector<uint32_t> added;
    {
        owner_.Check();
        // Get reads the pieces only: set bits beyond the last piece are ignored.
        const std::optional<Bitfield> announced = Bitfield::FromBytes(bits, piece_count_);
        // Tested before anything changes, so a refused bitfield leaves the set as it was. With
        // pieces 1 and 4 known, a bitfield of 1 alone is refused, while 1, 4 and 7 adds just piece
        // 7.
        if (!announced || !peer_pieces_.IsSubsetOf(*announced)) return false;
        for (uint32_t index = 0; index < piece_count_; ++index) {
            if (!announced->Get(index) || HasLocked(index)) continue;
            AddPieceLocked(index);
            added.push_back(index);
        }
    }
    if (services_ == nullptr) return true;
    PiecePicking* picker = services_->Picker();
    PieceStore* store = services_->OpenStore();
    if (picker == nullptr || store == nullptr) return true;
    bool needs_blocks = false;
    for (uint32_t index : added) {
        picker->PeerHasFromBitfield(PieceIndex(index));
        // Once one useful piece is found the store is no longer asked, but the loop runs on
        // because the picker must hear of every added piece.
        if (!needs_blocks && store->HasUnrequested(PieceIndex(index)) &&
            picker->IsWanted(PieceIndex(index)))
            needs_blocks = true;
    }
    picker->Resort();
    // Both sides have everything, so there is nothing to become interested in.
    if (picker->AllComplete() && MissesNoPiece()) return true;
    {
        owner_.Check();
        message_received_ = true;
    }
    bool pending = false;
    if (!needs_blocks) {
        for (uint32_t index : added) {
            if (Requests().HasPiece(index)) {
                pending = true;
                break;
            }
        }
    }
    if (needs_blocks || pending) {
        BecomeInterested();
        // Unchoked already (a late bitfield): ask for the new pieces now.
        if (!IsChoking()) RequestMore();
    }
    return true;
}

// ---- Choke and interest ------------------------------------------------------------------------

void PeerDownload::OnChoke() {
    {
        owner_.Check();
        if (choking_) return;
        choking_ = true;
    }
    // Runs once the requests can no longer be answered: a block that still arrives finds no
    // registry entry, and OnPiece drops it.
    ReturnOutstanding();
}

void PeerDownload::OnUnchoke() {
    {
        owner_.Check();
        if (!choking_) return;
        choking_ = false;
        if (!interested_ || services_ == nullptr) return;
        const double now = services_->Now();
        // The choke state is already cleared here, so Tick5s can fill the empty pipeline later.
        // After a refill at 10.0 s, an unchoke at 10.4 s asks for nothing and leaves the stamp
        // alone, so one at 11.0 s refills again.
        if (now - last_unchoke_refill_ < kUnchokeRefillInterval) return;
        last_unchoke_refill_ = now;
    }
    RequestMore();
}

void PeerDownload::BecomeInterested() {
    {
        owner_.Check();
        // Makes the call cheap to repeat: the message goes out only when the state changes, so
        // callers need not check first.
        if (interested_) return;
        interested_ = true;
    }
    if (wire_ != nullptr) wire_->SendInterested();
}

// Unlike BecomeInterested this sends its message on each call, so callers first check that we are
// interested.
void PeerDownload::LoseInterest() {
    {
        owner_.Check();
        interested_ = false;
    }
    if (wire_ != nullptr) wire_->SendNotInterested();
}

// Dereferences services_ unchecked; a caller must have made sure that it is set.
RequestRegistry& PeerDownload::Requests() {
    return services_->Requests();
}

void PeerDownload::ReturnOutstanding() {
    if (services_ == nullptr) return;
    GiveBack(Requests().DropRequests(this));
}

void PeerDownload::GiveBack(const std::vector<RequestedBlock>& dropped) {
    PieceStore* store = services_->OpenStore();
    if (store == nullptr) return;
    for (const RequestedBlock& entry : dropped) {
        // End-game duplicates are only dropped: the block stays with the peer that has it.
        if (!entry.endgame)
            store->CancelRequest(PieceIndex(entry.request.index), BlockOffset(entry.request.begin));
    }
}

// ---- Blocks ------------------------------------------------------------------------------------

void PeerDownload::SetRequestLimit(uint32_t requests) {
    owner_.Check();
    pipeline_.limit = std::max<uint32_t>(requests, 1);
}

double PeerDownload::RoundTrip() const {
    owner_.Check();
    return round_trip_;
}

uint32_t PeerDownload::PipelineDepth() {
    uint32_t limit = 0;
    double seconds = 0;
    {
        owner_.Check();
        // Keeps the upper bound from falling below the backlog, as std::clamp below requires: a
        // limit of 3 with a backlog of 5 counts as 5.
        limit = std::max(pipeline_.limit, pipeline_.backlog);
        if (pipeline_.seconds <= 0) return std::min(pipeline_.backlog, limit);
        seconds = pipeline_.seconds + round_trip_;
    }
    double rate = measure_.Rate();
    const double recent = pipe_measure_.Rate();
    if (services_ == nullptr || !services_->DownloadLimited()) rate = std::max(rate, recent);
    // At 1 MiB/s with 3 s of pipeline, a 0.1 s round trip and 16 KiB slices this is 64 x 3.1 =
    // 198.4, rounded up to 199 blocks. At 10 MiB/s it would be 1984, which the default limit cuts
    // to 500.
    const double blocks = std::ceil(rate * seconds / std::max<uint32_t>(pipeline_.slice_size, 1));
    // Bounded while still a double, because converting a value too large for uint32_t would be
    // undefined.
    const double bounded =
        std::clamp(blocks, static_cast<double>(pipeline_.backlog), static_cast<double>(limit));
    return static_cast<uint32_t>(bounded);
}

// Fills the pipeline one block per pass: choose a piece, take its next block from the store,
// register it, send it. The count is read from the registry each time, so end-game duplicates
// asked of this remote take up room as well.
void PeerDownload::RequestMore() {
    if (services_ == nullptr || wire_ == nullptr) return;
    PiecePicking* picker = services_->Picker();
    PieceStore* store = services_->OpenStore();
    if (picker == nullptr || store == nullptr || IsChoking()) return;
    const uint32_t depth = PipelineDepth();
    if (OutstandingCount() >= depth || services_->IsPaused()) return;
    const bool from_seed = MissesNoPiece();
    // With 16 KiB slices this comes to 4096 blocks for the whole task.
    const size_t task_blocks = kTaskInFlightBytes / std::max<uint32_t>(pipeline_.slice_size, 1);
    while (OutstandingCount() < depth) {
        // Returning here, rather than breaking out, keeps preferred_ for the next call and skips
        // the end game: a spent allowance does not mean that the blocks have run out.
        if (HoldForLimit()) return;
        // The task has enough in flight: more follows as blocks arrive (or at the 5 s check).
        if (Requests().BlockCount() >= task_blocks) return;
        std::optional<PieceIndex> piece;
        // Each hint is used up when tried and yields one block at most; after that the picker
        // decides. It is checked again because the piece may have been requested or deselected
        // since it was noted.
        while (!preferred_.empty() && !piece) {
            const PieceIndex candidate(preferred_.front());
            preferred_.erase(preferred_.begin());
            if (HasPiece(candidate.value) && store->HasUnrequested(candidate) &&
                picker->IsWanted(candidate))
                piece = candidate;
        }
        if (!piece) piece = picker->Next(PeerPieces(), from_seed);
        if (!piece) break;
        BlockOffset offset;
        uint32_t length = 0;
        // Another connection may have taken the last block since the choice: try again at the
        // next event.
        if (!store->NextRequest(*piece, offset, length)) break;
        BecomeInterested();
        picker->MarkStarted(*piece, from_seed);
        services_->CountRequested(length);
        const BlockRequest request{piece->value, offset.value, length};
        // A block this remote has as an end-game duplicate already is not asked twice.
        if (Requests().Add(this, RequestedBlock{request, false, services_->Now()}))
            wire_->SendRequest(request);
    }
    preferred_.clear();
    // Reached with nothing outstanding only if no new block could be obtained above, as the depth
    // is at least 1.
    if (OutstandingCount() == 0) Endgame();
}

bool PeerDownload::HoldForLimit() {
    // Held back by the download limit: the connection asks again at its next step, so the
    // requests resume as soon as the task's allowance refills, not at the next block or check.
    const bool held = services_->DownloadLimitReached();
    owner_.Check();
    // Overwritten at each query, so the first pass that finds allowance again clears the flag.
    held_by_limit_ = held;
    return held;
}

void PeerDownload::Endgame() {
    if (IsChoking()) return;
    const uint32_t depth = PipelineDepth();
    std::vector<BlockRequest> collected;
    owner_.Check();
    ++endgame_rounds_;
    const Bitfield& pieces = peer_pieces_;
    const size_t outstanding = OutstandingCount();
    // Collects before registering anything, so the room left is the outstanding count plus what
    // has been collected. Each piece gives at most one block per round: with depth 5 and only
    // pieces 3 and 8 pending elsewhere, two requests go out.
    for (uint32_t index = 0; index < piece_count_; ++index) {
        if (outstanding + collected.size() >= depth) break;
        if (!pieces.Get(index)) continue;
        if (auto entry = Requests().PendingElsewhere(this, index)) collected.push_back(*entry);
    }
    if (!collected.empty()) BecomeInterested();
    for (const BlockRequest& request : collected) {
        // The true marks the entry as an end-game duplicate, which GiveBack later drops instead of
        // cancelling in the store.
        if (!Requests().Add(this, RequestedBlock{request, true, services_->Now()})) continue;
        {
            owner_.Check();
            ++endgame_requests_;
        }
        wire_->SendRequest(request);
    }
    // Not even a duplicate could be asked for. Tick30s restores the interest if the remote becomes
    // useful again.
    if (OutstandingCount() == 0 && IsInterested()) LoseInterest();
}

void PeerDownload::OnPiece(uint32_t index, uint32_t begin, std::span<const uint8_t> block) {
    const auto length = static_cast<uint32_t>(block.size());
    if (services_ == nullptr) return;
    const BlockRequest request{index, begin, length};
    const std::optional<RequestedBlock> asked = Requests().Take(this, request);
    // A block that was not asked for (or was cancelled, or came after a choke) is dropped
    // without a trace: it must not make the remote look fast or keep it from being snubbed.
    if (!asked) return;
    // Must come before the write, which can complete and fail the piece: OnPieceFailed then has to
    // find this block in the count.
    Requests().CountContribution(this, index);
    {
        owner_.Check();
        const double now = services_->Now();
        // The quickest answer is the round trip with the least queueing in it.
        const double answered_in = now - asked->sent_at;
        // Keeps the minimum, with 0 meaning no sample yet: answers after 0.20, 0.08 and 0.30 s
        // leave 0.08.
        if (answered_in > 0 && (round_trip_ <= 0 || answered_in < round_trip_))
            round_trip_ = answered_in;
        last_piece_time_ = now;
    }
    // Counted before the write outcome is known, so a duplicate that lost the race still raises
    // this remote's rate and total, though the task books it as redundant.
    measure_.Update(length);
    pipe_measure_.Update(length);
    PieceStore* store = services_->OpenStore();
    if (store == nullptr) return;
    const BlockWriteOutcome outcome =
        store->WriteBlock(PieceIndex(index), begin, block.data(), length);
    // The other peers asked for it (end game) are sent a cancel; a copy already on its way
    // still counts as theirs.
    const std::vector<RequestRegistry::Peer> others = Requests().Settle(index, begin);
    // A block that was already there (an end-game duplicate that lost the race) is no
    // download progress.
    if (outcome.result == BlockWriteResult::kIgnored) {
        services_->CountRedundant(length);
    } else {
        services_->CountReceived(length, measure_.RateSince());
    }
    ApplyPieceVerdict(*services_, index, outcome);
    if (outcome.verify) services_->VerifyPiece(*store, index, begin);
    for (PeerDownload* other : others) other->CancelDuplicate(request);
    // The block freed a place in the pipeline, so this call is what keeps requests flowing between
    // the periodic checks.
    RequestMore();
}

// The result takes the same path as that of a write, so a piece has the same effects whichever of
// the two settles it.
void DownloadServices::VerifyPiece(PieceStore& store, uint32_t piece, uint32_t offset) {
    ApplyPieceVerdict(*this, piece, store.VerifyStoredPiece(PieceIndex(piece), offset));
}

void ApplyPieceVerdict(DownloadServices& services, uint32_t piece,
                       const BlockWriteOutcome& outcome) {
    // Either the store calls the outcome fatal, or it reports a disk error whose number is on the
    // fatal list, such as ENOSPC.
    if (outcome.fatal || (outcome.result == BlockWriteResult::kDiskError &&
                          PeerDownload::IsFatalWriteError(outcome.error)))
        services.FatalWriteError(outcome.error);
    // Only the write or verification that completed the piece reports it, so a piece is
    // announced once.
    if (outcome.result == BlockWriteResult::kPieceFailed) services.PieceFailed(piece);
    if (outcome.result == BlockWriteResult::kPieceVerified) {
        if (PiecePicking* picker = services.Picker()) {
            // Guards against completing a piece twice in the picker; the announcement below goes
            // out even when there is no picker.
            if (!picker->IsComplete(PieceIndex(piece))) picker->Complete(PieceIndex(piece));
        }
        services.PieceCompleted(piece);
    }
}

bool PeerDownload::OnPieceFailed(uint32_t index) {
    if (services_ == nullptr) return false;
    // Taking the count also clears it, so the next attempt at this piece is judged on its own
    // blocks.
    const uint32_t sent = Requests().TakeContribution(this, index);
    if (sent == 0) return false;
    owner_.Check();
    // Only a piece made wholly of this remote's blocks proves it wrong: a good peer that
    // finished a piece another peer had spoilt is not to blame.
    const uint32_t slice = std::max<uint32_t>(pipeline_.slice_size, 1);
    // Rounds up for a short last block: a piece of 75712 bytes in 16384-byte slices has 5 blocks,
    // so a remote that sent 4 of them gets no strike.
    const uint32_t blocks = (PieceSizeLocked(index) + slice - 1) / slice;
    if (sent < blocks) return false;
    ++strikes_;
    return true;
}

void PeerDownload::OnPieceVerified(uint32_t index) {
    if (services_ != nullptr) Requests().TakeContribution(this, index);
}

uint32_t PeerDownload::strikes() const {
    owner_.Check();
    return strikes_;
}

// False means that the request is already gone, through its block arriving or a choke for
// instance, and that nothing is left to cancel.
bool PeerDownload::RemoveOutstanding(const BlockRequest& request) {
    return services_ != nullptr && Requests().Take(this, request).has_value();
}

void PeerDownload::CancelDuplicate(const BlockRequest& request) {
    if (wire_ != nullptr) wire_->QueueCancel(request);
}

// ---- Timers and teardown -----------------------------------------------------------------------

void PeerDownload::ScanWanted(bool& needs_blocks, bool& pending) {
    needs_blocks = pending = false;
    if (services_ == nullptr) return;
    PiecePicking* picker = services_->Picker();
    PieceStore* store = services_->OpenStore();
    if (picker == nullptr || store == nullptr) return;
    const Bitfield& pieces = PeerPieces();
    // Stops as soon as both answers are yes; otherwise it goes through all pieces.
    for (uint32_t index = 0; index < piece_count_ && !(needs_blocks && pending); ++index) {
        if (!pieces.Get(index)) continue;
        const PieceIndex piece(index);
        if (!needs_blocks && store->HasUnrequested(piece) && picker->IsWanted(piece))
            needs_blocks = true;
        if (!pending && Requests().HasPiece(index)) pending = true;
    }
}

void PeerDownload::Tick5s() {
    bool ask = false;
    {
        owner_.Check();
        ask = message_received_ && !choking_ && interested_;
    }
    // Only an empty pipeline needs this push, since a partly filled one is topped up by OnPiece.
    // It covers unchokes that came too soon after a refill and passes stopped by the task's
    // in-flight bound.
    if (ask && OutstandingCount() == 0) RequestMore();
}

void PeerDownload::Tick30s() {
    bool received = false, choking = false, interested = false;
    {
        owner_.Check();
        received = message_received_;
        choking = choking_;
        interested = interested_;
    }
    if (!received || services_ == nullptr) return;
    bool needs_blocks = false, pending = false;
    ScanWanted(needs_blocks, pending);
    const bool wanted = needs_blocks || pending;
    // Brings interest in line with what the remote offers now, as selection and pending blocks
    // change without a message from it. Unchoked and interested is left out: Tick5s and the end
    // game handle that state.
    if (!choking && !interested) {
        if (!services_->SelectedComplete() && wanted) {
            BecomeInterested();
            RequestMore();
        }
    } else if (choking && !interested) {
        if (!services_->SelectedComplete() && wanted) BecomeInterested();
    } else if (choking && interested) {
        if (!wanted) LoseInterest();
    }
}

void PeerDownload::Teardown(bool task_running) {
    if (services_ == nullptr) return;
    // Done even when the task is not running, so that the registry stops referring to this object
    // before it goes away.
    const std::vector<RequestedBlock> dropped = Requests().Leave(this);
    if (!task_running) return;
    if (PiecePicking* picker = services_->Picker()) {
        const Bitfield& pieces = PeerPieces();
        for (uint32_t index = 0; index < piece_count_; ++index) {
            if (pieces.Get(index)) picker->PeerLost(PieceIndex(index));
        }
        picker->Resort();
    }
    GiveBack(dropped);
}

// ---- Readers -----------------------------------------------------------------------------------

bool PeerDownload::HeldByLimit() const {
    owner_.Check();
    // The choke state is tested too because RequestMore returns early while choked and so leaves
    // an old flag standing.
    return held_by_limit_ && !choking_;
}

bool PeerDownload::IsChoking() const {
    owner_.Check();
    return choking_;
}

bool PeerDownload::IsInterested() const {
    owner_.Check();
    return interested_;
}

bool PeerDownload::IsSnubbed() const {
    if (services_ == nullptr) return false;
    owner_.Check();
    // The time is -1 until the first requested block arrives, so a new remote counts as snubbed
    // from the start. With a snub time of 60 s, a last block at 100 s makes it snubbed from 160 s.
    return last_piece_time_ < 0 || services_->Now() - last_piece_time_ >= services_->SnubTime();
}

const Bitfield& PeerDownload::PeerPieces() const {
    owner_.Check();
    return peer_pieces_;
}

bool PeerDownload::HasPiece(uint32_t index) const {
    owner_.Check();
    return HasLocked(index);
}

bool PeerDownload::MissesNoPiece() const {
    owner_.Check();
    // Without the first test a side not yet set up, with 0 of 0 pieces, would pass for a seed.
    return piece_count_ > 0 && have_count_ == piece_count_;
}

uint32_t PeerDownload::HaveCount() const {
    owner_.Check();
    return have_count_;
}

uint64_t PeerDownload::HaveBytes() const {
    owner_.Check();
    return have_bytes_;
}

// Fed by single announcements only: pieces learned from a bitfield do not count, so the remote's
// starting stock does not look like speed.
double PeerDownload::HaveRate() {
    return have_measure_.Rate();
}

size_t PeerDownload::OutstandingCount() const {
    return services_ == nullptr ? 0 : services_->Requests().CountOf(this);
}

uint64_t PeerDownload::EndgameRequests() const {
    owner_.Check();
    return endgame_requests_;
}

// Feeds both measures, since PipelineDepth compares them, but leaves the snub clock and the task's
// totals alone.
void PeerDownload::CountReceived(uint64_t bytes) {
    measure_.Update(bytes);
    pipe_measure_.Update(bytes);
}

double PeerDownload::Rate() {
    return measure_.Rate();
}

uint64_t PeerDownload::Total() const {
    return measure_.Total();
}

}  // namespace vlk
