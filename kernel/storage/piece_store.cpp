/*
 * Takes in the blocks of a download, keeps them on disk and decides which pieces are good. A block
 * is claimed under the store lock, copied into the write cache without it, then marked stored;
 * whoever stores a piece's last block is told to verify it, which gathers the bytes, compares the
 * SHA-1 and completes the piece or returns it to the request pool. Flushes put a piece into a slot
 * that need not be its own until its file is finished and ordered. Locks nest in the order open,
 * store, cache, slot map, so writes failing under a cache lock are queued for DrainFailedBlocks.
 */
#include "kernel/storage/piece_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kernel/net/sha1.h"
#include "kernel/platform/byte_order.h"
#include "kernel/platform/error_text.h"
#include "kernel/storage/cache_budget.h"
#include "kernel/storage/file_ops.h"
#include "kernel/storage/piece_checker.h"
#include "kernel/storage/resume_file.h"

namespace vlk {

PieceStore::PieceStore() = default;

PieceStore::~PieceStore() {
    Close();
}

bool PieceStore::Open(std::span<const std::string> file_paths,
                      std::span<const uint64_t> file_lengths,
                      std::span<const uint8_t> allocate_flags, uint32_t piece_length,
                      uint32_t slice_size, std::string_view piece_hashes,
                      const ManualResetEvent* run_event, std::span<const uint8_t> pad_flags) {
    return OpenStore(file_paths, file_lengths, allocate_flags, piece_length, slice_size,
                     piece_hashes, run_event, pad_flags, false);
}

bool PieceStore::OpenReadOnly(std::span<const std::string> file_paths,
                              std::span<const uint64_t> file_lengths, uint32_t piece_length,
                              uint32_t slice_size, std::string_view piece_hashes,
                              const ManualResetEvent* run_event,
                              std::span<const uint8_t> pad_flags) {
    // The zero flags only fill the parameter: with read_only set, OpenStore opens the files
    // without passing them on.
    const std::vector<uint8_t> no_allocation(file_paths.size(), 0);
    return OpenStore(file_paths, file_lengths, no_allocation, piece_length, slice_size,
                     piece_hashes, run_event, pad_flags, true);
}

// Works in three stages: close the previous download under the open lock, open the files with no
// lock held, then set up the geometry under the open and store locks. opened_ stays false until
// the last stage succeeds, so calls arriving in between are turned away. On failure the reason is
// left in LastError.
bool PieceStore::OpenStore(std::span<const std::string> file_paths,
                           std::span<const uint64_t> file_lengths,
                           std::span<const uint8_t> allocate_flags, uint32_t piece_length,
                           uint32_t slice_size, std::string_view piece_hashes,
                           const ManualResetEvent* run_event, std::span<const uint8_t> pad_flags,
                           bool read_only) {
    {
        std::lock_guard<std::mutex> open(open_mutex_);
        CloseLocked();
        run_event_ = run_event;
        {
            // Cleared after CloseLocked, because its flush may still record an error of the
            // previous download. failed_ has to go as well: while it is set, NoteError and
            // NoteFileError keep the old code.
            std::lock_guard<std::mutex> guard(error_mutex_);
            last_error_ = 0;
            last_error_text_.clear();
            failed_ = false;
        }
        checked_bytes_ = 0;
        checked_pieces_ = 0;
        bad_bytes_ = 0;
    }
    // Opening the files can take long (pre-allocation): no store lock here.
    const bool files_open =
        read_only ? files_.OpenReadOnly(file_paths, file_lengths, run_event, pad_flags)
                  : files_.Open(file_paths, file_lengths, allocate_flags, run_event, pad_flags);
    if (!files_open) {
        NoteFileError();
        return false;
    }

    std::lock_guard<std::mutex> open(open_mutex_);
    std::lock_guard<std::mutex> store(store_mutex_);
    piece_length_ = piece_length;
    slice_size_ = slice_size;
    total_length_ = files_.TotalLength();
    // Rounds up so a short last piece counts: 1000000 bytes in pieces of 262144 give 1262143 /
    // 262144 = 4 pieces. A piece length of 0 gives 0 here instead of a division by zero and is
    // refused just below.
    const uint64_t count =
        piece_length == 0 ? 0 : (total_length_ + piece_length - 1) / piece_length;
    piece_count_ = static_cast<uint32_t>(count);
    // The count must fit a signed 32-bit number because slot numbers are passed around as int32_t.
    // A SHA-1 is 20 bytes, so 4 pieces need exactly 80 bytes of hashes. From here on the first
    // failure skips the remaining setup steps, and CloseMembers undoes those already done.
    bool ok = piece_length != 0 && slice_size != 0 && slice_size <= piece_length &&
              count <= static_cast<uint64_t>(INT32_MAX) && piece_hashes.size() == count * 20;
    if (ok) piece_hashes_.assign(piece_hashes);
    ok = ok && write_cache_.Open(piece_length, slice_size) &&
         read_cache_.Open(piece_length, slice_size) && progress_.Init(piece_length);
    padding_.clear();
    // Filled before states_.Init, which needs the ranges to mark padding blocks as present. They
    // are kept afterwards for WritePaddingZeros and for each later reset of the states.
    for (size_t i = 0; i < file_lengths.size(); ++i) {
        if (files_.IsPadFile(i)) padding_.push_back({files_.FileOffset(i), file_lengths[i]});
    }
    for (size_t i = 0; ok && i < file_lengths.size(); ++i)
        ok = progress_.AddFile(file_lengths[i], 0, files_.IsPadFile(i));
    ok = ok && slots_.Init(piece_length);
    for (size_t i = 0; ok && i < file_lengths.size(); ++i)
        ok = slots_.AddFile(file_lengths[i], files_.IsPadFile(i));
    ok = ok && slots_.SizeSlots() && slots_.SlotCount() == piece_count_ &&
         states_.Init(total_length_, piece_length, slice_size, padding_);
    // The slot of a piece whose files are all skipped keeps for that piece alone.
    slots_.SetForeignFilter([this](int32_t slot) {
        const auto s = static_cast<uint32_t>(slot);
        return progress_.PriorityOfPiece(PieceIndex(s), PieceBytes(s)) != kPriorityNotWanted;
    });
    if (!ok) {
        NoteError(EINVAL);
        CloseMembers();
        return false;
    }
    verify_epoch_.assign(piece_count_, 0);
    verifying_.assign(piece_count_, 0);
    write_counter_.Reset();
    read_counter_.Reset();
    estimator_.Reset();
    opened_ = true;
    return true;
}

// Needs the open and store locks. Leaves the error fields alone, so the reason of a failed open
// can still be read afterwards.
void PieceStore::CloseMembers() {
    write_cache_.Close();
    read_cache_.Close();
    progress_.Clear();
    slots_.Clear();
    states_.Clear();
    files_.Close();
    {
        std::lock_guard<std::mutex> guard(failed_mutex_);
        failed_blocks_.clear();
    }
    in_flight_.clear();
    verify_epoch_.clear();
    verifying_.clear();
    // Counts up rather than returning to zero, so a value read before a close or reset does not
    // match one read after it.
    ++reset_epoch_;
    piece_hashes_.clear();
    padding_.clear();
    piece_length_ = 0;
    slice_size_ = 0;
    total_length_ = 0;
    piece_count_ = 0;
}

void PieceStore::Close() {
    std::lock_guard<std::mutex> open(open_mutex_);
    CloseLocked();
}

// The caller holds the open lock but not the store lock, which DrainFailedBlocks takes during the
// flush. The flush comes first because FlushAll does nothing once opened_ is false. Waiting
// releases the store lock, so a running verification can take it again and finish; only then are
// the members it uses torn down.
void PieceStore::CloseLocked() {
    if (opened_) FlushAll();
    std::unique_lock<std::mutex> store(store_mutex_);
    opened_ = false;
    // A verification in progress reads the files: let it finish (its verdict still counts).
    verify_done_.wait(store, [this] { return verifications_ == 0; });
    CloseMembers();
}

int PieceStore::LastError() const {
    std::lock_guard<std::mutex> guard(error_mutex_);
    return last_error_;
}

std::string PieceStore::LastErrorText() const {
    std::lock_guard<std::mutex> guard(error_mutex_);
    return last_error_text_;
}

// Returns the code it was given so callers can record and return in one statement. Once failed_ is
// set nothing is overwritten, which keeps the error that made the store fail visible through later
// ones.
int PieceStore::NoteError(int code) {
    std::string text = ErrorWithCode(code, SystemErrorText(code));
    std::lock_guard<std::mutex> guard(error_mutex_);
    if (failed_) return code;
    last_error_ = code;
    last_error_text_ = std::move(text);
    return code;
}

int PieceStore::NoteFileError() {
    // Read right after the failed call. The FileSet keeps one last error for all threads; data
    // reads and writes run under the slot-map lock and renames under the store lock, so only a
    // rename failing at the same moment as a data operation could swap the two codes.
    const int code = files_.LastError();
    std::string text = files_.LastErrorText();
    // A failed call that left no code still becomes EIO, since callers take 0 to mean success.
    if (code == 0) return NoteError(EIO);
    std::lock_guard<std::mutex> guard(error_mutex_);
    if (failed_) return code;
    last_error_ = code;
    last_error_text_ = std::move(text);
    return code;
}

int PieceStore::NoteWriteError() {
    const std::optional<FileSet::WriteFailure> failure = files_.LastWriteFailure();
    // Recorded before MarkFailed: once failed_ is set, NoteFileError no longer stores anything,
    // and the error behind the failure would be missing.
    const int code = NoteFileError();
    // The blocks of a failed write are fetched again; a file that refuses every write would
    // have them fetched and lost without end.
    if (failure && failure->failures >= kMaxWriteFailures) MarkFailed();
    return code;
}

void PieceStore::MarkFailed() {
    std::lock_guard<std::mutex> guard(error_mutex_);
    failed_ = true;
}

// Hashes lie end to end, so piece 2 has bytes 40 to 59. An index out of range gives an empty view,
// whose size differs from a SHA-1 and so can never match in VerifyPiece.
std::string_view PieceStore::PieceHash(uint32_t p) const {
    if (p >= piece_count_) return {};
    return std::string_view(piece_hashes_).substr(size_t{p} * 20, 20);
}

// Works from the store's own geometry instead of states_, so FlushPiece and ReadPiece can use it
// under a cache lock without the store lock. With 1000000 bytes and pieces of 262144, piece 3
// starts at 786432 and has 213568 bytes; piece 4 would start past the end and gives 0.
uint32_t PieceStore::PieceBytes(uint32_t p) const {
    const uint64_t begin = uint64_t{p} * piece_length_;
    if (begin >= total_length_) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(piece_length_, total_length_ - begin));
}

uint64_t PieceStore::Remaining() const {
    const uint64_t length = progress_.SelectedLength();
    const uint64_t have = progress_.SelectedHave();
    // The comparison keeps the unsigned subtraction from wrapping to a huge number.
    return length > have ? length - have : 0;
}

// Claims and stores in one call. The data pointer is checked before the claim, because a block
// claimed and never stored would count as received and keep its piece from being verified. When
// the outcome has verify set, the caller owes a call to VerifyStoredPiece or DropVerification.
BlockWriteOutcome PieceStore::WriteBlock(PieceIndex piece, uint32_t offset, const uint8_t* data,
                                         uint32_t length) {
    if (data == nullptr) return {BlockWriteResult::kRejected};
    const BlockClaim claim = Claim(piece, offset, length);
    BlockWriteOutcome outcome{claim.result};
    if (claim.claimed()) outcome = StoreClaimed(claim, data);
    // Reports the state of the whole store, so even a block that was stored well can come back
    // with fatal set after failures elsewhere.
    outcome.fatal = opened_ && failed_;
    return outcome;
}

// Carries out a verification that StoreClaimed handed out; without one it returns kIgnored. The
// offset is used only to choose the outcome when there is no verdict: it tells whether the
// caller's own block is still stored. VerifyPiece ends the verification itself, so only the other
// branch calls EndVerify.
BlockWriteOutcome PieceStore::VerifyStoredPiece(PieceIndex piece, uint32_t offset) {
    BlockWriteOutcome outcome{BlockWriteResult::kIgnored};
    {
        std::unique_lock<std::mutex> store(store_mutex_);
        const uint32_t p = piece.value;
        // Close waits for every verification handed out, so the piece is still known here.
        if (p >= verifying_.size() || verifying_[p] == 0) return outcome;
        if (!states_.IsComplete(piece) && states_.AllBlocksStored(piece)) {
            outcome = VerifyPiece(store, p, offset);
        } else {
            // Reset, or blocks went back to the pool, since the verification was handed out:
            // no verdict now; the piece is verified once all its blocks are stored again.
            EndVerify(p);
            outcome = {states_.IsBlockStored(piece, offset) ? BlockWriteResult::kStored
                                                            : BlockWriteResult::kIgnored};
        }
    }
    outcome.fatal = opened_ && failed_;
    return outcome;
}

// Settles a handed-out verification without hashing; the caller's error goes into the outcome. A
// piece that is already complete keeps its state. EndVerify runs in both cases, or Close would
// wait for this verification without end.
BlockWriteOutcome PieceStore::DropVerification(PieceIndex piece, int error) {
    BlockWriteOutcome outcome{BlockWriteResult::kIgnored};
    {
        std::lock_guard<std::mutex> store(store_mutex_);
        const uint32_t p = piece.value;
        if (p >= verifying_.size() || verifying_[p] == 0) return outcome;
        if (!states_.IsComplete(piece)) {
            // As a piece whose bytes could not be gathered: no verdict, fetched again; its copies
            // leave the write cache.
            states_.SetPieceResult(piece, false);
            BumpEpoch(p);
            read_cache_.Remove(piece);
            {
                ScopedLock cache(write_cache_.Lock());
                write_cache_.Remove(piece);
            }
            outcome = {BlockWriteResult::kDiskError, error};
        }
        EndVerify(p);
    }
    outcome.fatal = opened_ && failed_;
    return outcome;
}

// Reserves a block for one caller: of two copies arriving together, the first to get the store
// lock claims it and the other gets kIgnored. No data is touched, so the lock is held only
// briefly. A successful claim has to be followed by StoreClaimed.
BlockClaim PieceStore::Claim(PieceIndex piece, uint32_t offset, uint32_t length) {
    BlockClaim claim;
    if (!opened_) return claim;
    const uint32_t p = piece.value;
    std::lock_guard<std::mutex> store(store_mutex_);
    // opened_ was read before the lock was taken. A close in between leaves piece_count_ at 0,
    // which this check catches.
    if (p >= piece_count_ || slice_size_ == 0) return claim;
    const uint32_t piece_bytes = states_.LengthOf(piece);
    // The length must be exactly that of the block. In a last piece of 213568 bytes with slices of
    // 16384, the block at 212992 must be 576 bytes long; a full slice there would run past the end
    // of the piece.
    if (offset % slice_size_ != 0 || offset >= piece_bytes ||
        length != std::min(slice_size_, piece_bytes - offset)) {
        return claim;
    }
    if (states_.IsComplete(piece) || states_.IsBlockReceived(piece, offset)) {
        claim.result = BlockWriteResult::kIgnored;
        return claim;
    }
    // Set before the bytes are anywhere, so that duplicates are turned away while the copy into
    // the cache runs without this lock. The stored flag follows in StoreClaimed, and verification
    // waits for that one.
    states_.SetBlockReceived(piece, offset, true);
    claim.result = BlockWriteResult::kStored;
    claim.piece = p;
    claim.offset = offset;
    claim.length = length;
    claim.position = uint64_t{p} * piece_length_ + offset;
    // The same position can be claimed again after a failed flush returned the block to the pool.
    // The new ticket replaces the old entry, which lets the first claimant find out that the block
    // is no longer its own.
    claim.ticket = ++next_ticket_;
    in_flight_[claim.position] = BlockInFlight{claim.ticket};
    return claim;
}

// Finishes a claim in three steps: copy into the write cache under the cache lock, apply queued
// write failures, then settle the block's state under the store lock. The piece is not hashed
// here; outcome.verify passes that to the caller, who can choose the thread for it.
BlockWriteOutcome PieceStore::StoreClaimed(const BlockClaim& claim, const uint8_t* data) {
    if (!claim.claimed() || data == nullptr) return {BlockWriteResult::kRejected};
    const PieceIndex piece(claim.piece);
    const uint32_t p = claim.piece;
    const uint32_t offset = claim.offset;
    const uint32_t length = claim.length;
    const uint64_t position = claim.position;
    const uint64_t ticket = claim.ticket;
    // The cap only keeps the conversion to a signed number in range.
    estimator_.Update(length, static_cast<int64_t>(std::min<uint64_t>(Remaining(), INT64_MAX)));
    write_counter_.CountRequest();
    bool added;
    int error;
    {
        ScopedLock cache(write_cache_.Lock());
        // Adding a block may flush pieces through FlushPiece, which leaves its first error here.
        // Clearing, adding and reading under one hold of the cache lock keep other threads' errors
        // out. The flushed piece may be a different one, so an error can be reported although this
        // block was kept.
        flush_error_ = 0;
        added = write_cache_.AddBlock(piece, offset, data, length, *this);
        error = flush_error_;
    }
    if (block_cached_hook_) block_cached_hook_(piece, offset);
    // Has to run before EndInFlight below: it is what marks a claim as lost when the flush dropped
    // this very block.
    DrainFailedBlocks();

    std::unique_lock<std::mutex> store(store_mutex_);
    // Between the cache and this lock a failed flush on another thread may have taken this copy
    // and returned the block to the request pool: marking it stored then would let the piece be
    // verified without it (false bad data and a full fetch again).
    int lost_error = 0;
    const bool kept = EndInFlight(position, ticket, lost_error);
    // No state is changed here. Either DrainFailedBlocks already put the block back in the pool,
    // or a newer claim owns the position and its state must be left alone.
    if (!kept) return {BlockWriteResult::kDiskError, error != 0 ? error : lost_error};
    if (!added) {
        // The bytes never reached the cache, so the claim is undone and the block can be requested
        // again.
        states_.SetBlockReceived(piece, offset, false);
        return {BlockWriteResult::kDiskError, error};
    }
    if (states_.IsComplete(piece)) return {BlockWriteResult::kIgnored, error};
    states_.SetBlockStored(piece, offset, true);
    // A piece already being verified on another thread gets its verdict there (verified again
    // when its epoch changed meanwhile).
    if (!states_.AllBlocksStored(piece) || verifying_[p] != 0) {
        return {BlockWriteResult::kStored, error};
    }
    // Done under the same hold of the lock as the check that all blocks are stored, so two threads
    // storing the last two blocks cannot both be told to verify.
    BeginVerify(p);
    BlockWriteOutcome outcome{BlockWriteResult::kStored, error};
    outcome.verify = true;
    return outcome;
}

// Needs the store lock. The per-piece flag stops a second verification of the same piece, while
// the counter lets CloseLocked wait for all of them; each call must be matched by one EndVerify.
void PieceStore::BeginVerify(uint32_t p) {
    verifying_[p] = 1;
    ++verifications_;
}

// Needs the store lock. Wakes waiters only when the last verification ends, which is the condition
// CloseLocked waits for.
void PieceStore::EndVerify(uint32_t p) {
    if (p < verifying_.size()) verifying_[p] = 0;
    if (--verifications_ == 0) verify_done_.notify_all();
}

// Takes the claim out of the in-flight map and tells whether its copy survived. If the claim with
// ticket 5 was lost and the block was claimed again with ticket 9, the first caller finds 9, gets
// false and leaves the entry for its owner; lost_error is then not written.
bool PieceStore::EndInFlight(uint64_t position, uint64_t ticket, int& lost_error) {
    const auto it = in_flight_.find(position);
    if (it == in_flight_.end() || it->second.ticket != ticket) return false;
    const bool kept = !it->second.lost;
    lost_error = it->second.lost_error;
    in_flight_.erase(it);
    return kept;
}

// Entered and left with the store lock held, but released while the piece is gathered and hashed,
// so blocks and requests go on meanwhile. After locking again, the two epochs decide whether the
// result still applies. They are compared before the error and the hash, because a result for
// outdated bytes must not change the piece.
BlockWriteOutcome PieceStore::VerifyPiece(std::unique_lock<std::mutex>& store, uint32_t p,
                                          uint32_t offset) {
    const PieceIndex piece(p);
    BlockWriteOutcome outcome{BlockWriteResult::kStored};
    for (;;) {
        // Everything taken from states_ is read before the unlock, as it is guarded by the store
        // lock. The epochs noted here are the reference for the checks after the hash.
        const uint32_t epoch = verify_epoch_[p];
        const uint64_t reset = reset_epoch_;
        const uint32_t length = states_.LengthOf(piece);
        const uint32_t padding_blocks = states_.PaddingBlocksOf(piece);
        const uint32_t unpadded_blocks = states_.BlockCountOf(piece) - padding_blocks;
        store.unlock();
        // Gathering fills every byte (from the cache, or the whole piece read back) except those
        // of whole padding blocks, which must read as zeros.
        PieceBufferPool::Lease lease = buffers_.Take(length, padding_blocks > 0);
        std::vector<uint8_t>& buffer = lease.bytes();
        int gather_error = GatherPiece(p, unpadded_blocks, buffer);
        const std::string_view expected = PieceHash(p);
        bool match = false;
        if (gather_error == 0) {
            if (verify_hook_) verify_hook_(piece);
            const Sha1Hash actual = Sha1Of(buffer.data(), buffer.size());
            match = expected.size() == actual.size() &&
                    std::memcmp(expected.data(), actual.data(), actual.size()) == 0;
            // Written before the piece is declared complete: if the tail cannot be written, the
            // piece gets no verdict, and the files that follow are not counted as having those
            // bytes.
            if (match) gather_error = WriteTail(p, buffer);
        }
        store.lock();
        if (reset != reset_epoch_) {
            outcome = {BlockWriteResult::kIgnored};  // reset meanwhile: no verdict
            break;
        }
        if (epoch != verify_epoch_[p]) {
            // Blocks of the piece went back to the pool meanwhile (a failed flush): the bytes
            // hashed may not be the piece's. Verify again once they are all stored again.
            if (!states_.IsComplete(piece) && states_.AllBlocksStored(piece)) continue;
            outcome = {states_.IsBlockStored(piece, offset) ? BlockWriteResult::kStored
                                                            : BlockWriteResult::kDiskError,
                       gather_error};
            break;
        }
        // Block writes that failed have already changed the epoch through DrainFailedBlocks and
        // were answered above, losing just those blocks. What arrives here is a failed read back
        // or tail write, which gives no single block to blame.
        if (gather_error != 0) {
            // Without the bytes there is no verdict; fetch the piece again rather than leaving
            // it stuck with every block stored and never verified.
            states_.SetPieceResult(piece, false);
            BumpEpoch(p);
            read_cache_.Remove(piece);
            outcome = {BlockWriteResult::kDiskError, gather_error};
            break;
        }
        if (!match) {
            // Counts the whole piece: the hash does not tell which block was wrong, so every block
            // that is not padding is fetched again.
            bad_bytes_ += length;
            states_.SetPieceResult(piece, false);
            BumpEpoch(p);
            read_cache_.Remove(piece);
            outcome = {BlockWriteResult::kPieceFailed};
            break;
        }
        // Progress and state are updated before CompleteFilesOf, since FinishFile asks whether the
        // file is complete and ForgetIfUnplaced only takes back pieces that are.
        progress_.AddPieceBytes(piece, length);
        states_.SetPieceResult(piece, true);
        const int finish_error = CompleteFilesOf(p, true);
        // A move that failed while its file was put in order may have taken the piece's slot.
        outcome = {states_.IsComplete(piece) ? BlockWriteResult::kPieceVerified
                                             : BlockWriteResult::kDiskError,
                   finish_error};
        break;
    }
    EndVerify(p);
    return outcome;
}

// Fills buffer with the piece and returns 0 or an error code. Must be called without the store
// lock, which DrainFailedBlocks takes. With 16 blocks of which 3 are padding, 13 cached blocks
// make the buffer complete; with only 5 cached, those are written first and then the whole piece
// is read from its slot.
int PieceStore::GatherPiece(uint32_t p, uint32_t unpadded_blocks, std::vector<uint8_t>& buffer) {
    const PieceIndex piece(p);
    const uint32_t length = static_cast<uint32_t>(buffer.size());
    int write_error = 0;
    std::vector<CachedBlock> cached;
    {
        ScopedLock cache(write_cache_.Lock());
        cached = FlushPieceInto(p, buffer, write_error);
    }
    // Blocks whose write failed, here or in a flush of this piece on another thread that ended
    // before this one took the cache lock, go back to the pool now (changing the epoch).
    DrainFailedBlocks();
    if (write_error != 0) return write_error;

    // Padding blocks are never cached: the buffer holds their zeros already. When every other
    // block came from the cache there is nothing to read back.
    if (cached.size() >= unpadded_blocks) return 0;
    // Some blocks went to disk earlier: read the whole piece back from its slot.
    ScopedLock slots(slots_.Lock());
    const std::optional<SlotIndex> slot = slots_.SlotOf(piece);
    // Passed in as the number of bytes wanted and comes back as the number read, which is why it
    // is compared with length afterwards.
    uint64_t got = length;
    if (!slot) return NoteError(EIO);
    if (!files_.Read(SlotOffset(*slot), buffer.data(), got)) return NoteFileError();
    if (got != length) return NoteError(EIO);  // the file on disk is shorter than the piece
    return 0;
}

int PieceStore::WriteTail(uint32_t p, const std::vector<uint8_t>& buffer) {
    // A verified piece held away from its own slot whose bytes reach into the following files:
    // those bytes are written at their own position as well (slot p only ever holds piece p),
    // so the following files are right now.
    ScopedLock slots(slots_.Lock());
    const PieceIndex piece(p);
    const std::optional<SlotIndex> slot = slots_.SlotOf(piece);
    const uint32_t tail = slots_.TailBytes(piece);
    if (!slot || slot->value == p || buffer.size() != piece_length_ || tail >= piece_length_) {
        return 0;
    }
    // tail is the offset inside the piece where the following files' bytes begin. With pieces of
    // 262144 and a tail of 100000, the last 162144 bytes go to p * 262144 + 100000, the position
    // they have in the download.
    if (!files_.Write(uint64_t{p} * piece_length_ + tail, buffer.data() + tail,
                      piece_length_ - tail)) {
        return NoteWriteError();
    }
    return 0;
}

// Tries to finish every file the piece touches, as one piece can complete several small files at
// once. All are tried even after a failure, and the first error is returned.
int PieceStore::CompleteFilesOf(uint32_t p, bool strip_extension) {
    const uint64_t begin = uint64_t{p} * piece_length_;
    const uint64_t end = begin + states_.LengthOf(PieceIndex(p));
    const uint32_t count = progress_.FileCount();
    int first_error = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t file_begin = progress_.FileOffset(FileIndex(i));
        const uint64_t file_end = file_begin + progress_.FileLength(FileIndex(i));
        // Both ranges exclude their end: for a piece covering 262144 up to 524288, a file that
        // starts at 524288 is skipped.
        if (file_end <= begin || file_begin >= end) continue;
        const int error = FinishFile(i, strip_extension);
        if (first_error == 0) first_error = error;
    }
    return first_error;
}

// Puts a complete file in order, checks the result, reopens the file read-only and, if asked,
// strips its temporary extension. Needs the store lock. Only a failed move is returned as an
// error; failures to reopen or rename are just recorded, because the data itself is in place.
int PieceStore::FinishFile(uint32_t i, bool strip_extension) {
    const SlotMap::Region region = slots_.RegionAt(i);
    if (!region.HasRegion() || !progress_.FileComplete(FileIndex(i))) return 0;
    bool emptied = false;
    int move_error = 0;
    std::vector<PieceIndex> lost_pieces;
    {
        ScopedLock slots(slots_.Lock());
        if (!slots_.OrderRegion(i, mover_)) {
            // Out of order for good: the file must not count as finished, and retrying at the
            // next completion would never come (the file has no piece left to complete).
            move_error = mover_.TakeError();
            if (move_error == 0) move_error = NoteError(EIO);
            MarkFailed();
            // The failed move may have cost any piece of the region its slot, so each is looked
            // at; those that still have one stay complete.
            for (int32_t a = region.first; a <= region.last; ++a)
                ForgetIfUnplaced(PieceIndex(static_cast<uint32_t>(a)), lost_pieces);
        } else {
            // Check the region: a slot still holding another piece means the map and the data
            // disagree; that piece loses its slot and is fetched again.
            for (int32_t a = region.first; a <= region.last; ++a) {
                const SlotIndex slot(static_cast<uint32_t>(a));
                const PieceIndex own(static_cast<uint32_t>(a));
                const std::optional<PieceIndex> held = slots_.PieceIn(slot);
                if (!held || *held == own) continue;
                emptied = true;
                slots_.MakeEmpty(slot);
                // Both pieces are examined: the one just put out, and the one that belongs here
                // and was not in its place. One that still has a slot elsewhere is kept.
                for (PieceIndex piece : {*held, own}) ForgetIfUnplaced(piece, lost_pieces);
            }
        }
    }
    // The read cache lock comes before the slot-map lock: drop the lost pieces after it.
    for (PieceIndex piece : lost_pieces) read_cache_.Remove(piece);
    if (move_error != 0) return move_error;
    // After a slot was emptied the file has a piece to be fetched and written again, so it must
    // stay writable.
    if (!emptied && !files_.ReopenReadOnly(i)) NoteFileError();
    // Completeness is asked again because ForgetIfUnplaced may have taken bytes off the file since
    // the check at the top.
    if (strip_extension && progress_.FileComplete(FileIndex(i)) &&
        !files_.StripExtension(i, kTempExtension)) {
        NoteFileError();
    }
    return 0;
}

// Takes back everything completing the piece had set: progress bytes, state and have bit. Needs
// the store and slot-map locks. A second call for the same piece does nothing, since it is no
// longer complete, so its bytes are subtracted only once. Lost pieces are collected for the caller
// to drop from the read cache.
void PieceStore::ForgetIfUnplaced(PieceIndex piece, std::vector<PieceIndex>& lost) {
    if (!states_.IsComplete(piece) || slots_.SlotOf(piece)) return;
    progress_.SubtractPieceBytes(piece, states_.LengthOf(piece));
    states_.SetPieceResult(piece, false);
    BumpEpoch(piece.value);
    lost.push_back(piece);
}

// Goes through all files, finished ones included, and leaves their extensions alone. The result is
// false only when the store has failed; a file that could not be reopened shows in LastError
// alone.
bool PieceStore::OrderCompleteFiles() {
    if (!opened_) return false;
    std::lock_guard<std::mutex> store(store_mutex_);
    const uint32_t count = progress_.FileCount();
    for (uint32_t i = 0; i < count; ++i) FinishFile(i, false);
    return !failed_;
}

bool PieceStore::StripCompleteExtensions() {
    if (!opened_) return false;
    std::lock_guard<std::mutex> store(store_mutex_);
    bool ok = true;
    const uint32_t count = progress_.FileCount();
    for (uint32_t i = 0; i < count; ++i) {
        // A file whose pieces are not all in place keeps its temporary name: it is not done.
        if (!progress_.FileComplete(FileIndex(i)) || !slots_.IsRegionInOrder(i)) continue;
        if (!files_.StripExtension(i, kTempExtension)) {
            NoteFileError();
            ok = false;
        }
    }
    return ok;
}

// Writes out one piece for the write cache, whose lock the caller holds. The buffer is needed only
// for the write. Just the first error is kept, so flushing several pieces in one AddBlock reports
// the earliest failure.
void PieceStore::FlushPiece(PieceIndex piece) {
    if (piece.value >= piece_count_) return;
    PieceBufferPool::Lease buffer = buffers_.Take(PieceBytes(piece.value));
    int write_error = 0;
    FlushPieceInto(piece.value, buffer.bytes(), write_error);
    if (flush_error_ == 0) flush_error_ = write_error;
}

// Moves a piece's cached blocks into buffer, each at its offset in the piece, and writes them to
// its slot. The caller holds the write cache lock. All blocks taken are returned, including those
// whose write failed; their bytes are in buffer, but they are queued as failed and write_error
// holds the first error.
std::vector<CachedBlock> PieceStore::FlushPieceInto(uint32_t p, std::vector<uint8_t>& buffer,
                                                    int& write_error) {
    write_error = 0;
    std::vector<CachedBlock> blocks;
    const PieceIndex piece(p);
    if (!write_cache_.Take(piece, buffer.data(), static_cast<uint32_t>(buffer.size()), blocks)) {
        return blocks;
    }
    // The cache gives up its copy before the write is tried. A block that cannot be written is
    // therefore in neither place afterwards and has to go back to the request pool.
    write_cache_.Remove(piece);
    std::vector<FailedBlock> failed;
    {
        ScopedLock slots(slots_.Lock());
        std::optional<SlotIndex> slot = slots_.SlotOf(piece);
        if (!slot) {
            // A piece gets its slot at its first flush, not when its first block arrives. Finding
            // one may move another piece through mover_, so the mover's own error is preferred
            // over the general EIO below.
            slot = slots_.AllocateSlot(piece, mover_);
            if (!slot) {
                const int moved = mover_.TakeError();
                write_error = moved != 0 ? moved : NoteError(EIO);
            } else if (slot->value != p && !WritePaddingZeros(piece, *slot)) {
                // Away from its own place the piece's padding is not zero by itself. Without
                // the zeros the slot is given up and every block below fails.
                write_error = NoteWriteError();
                slots_.MakeEmpty(*slot);
                slot.reset();
            }
        }
        // Write runs of adjacent blocks with one call each.
        size_t k = 0;
        while (k < blocks.size()) {
            size_t end = k + 1;
            // Three blocks of 16384 bytes at 0, 16384 and 49152 make two writes: 32768 bytes at 0,
            // then 16384 at 49152.
            uint32_t run = blocks[k].length;
            while (end < blocks.size() && blocks[end].offset == blocks[k].offset + run) {
                run += blocks[end].length;
                ++end;
            }
            const bool ok = slot && files_.Write(SlotOffset(*slot) + blocks[k].offset,
                                                 buffer.data() + blocks[k].offset, run);
            if (!ok) {
                // Without a slot every run fails with the error found above. With one, a failed
                // run does not stop the runs after it, so only its own blocks are fetched again.
                const int error = slot ? NoteWriteError() : write_error;
                if (write_error == 0) write_error = error;
                for (size_t j = k; j < end; ++j)
                    failed.push_back({p, blocks[j].offset, write_error});
            }
            k = end;
        }
    }
    write_counter_.CountReal();
    if (!failed.empty()) {
        // Queued under a lock of its own. The store lock cannot be taken here, since
        // DropVerification takes the cache lock while holding it and the two threads could then
        // block each other.
        std::lock_guard<std::mutex> guard(failed_mutex_);
        failed_blocks_.insert(failed_blocks_.end(), failed.begin(), failed.end());
    }
    return blocks;
}

// Writes zeros wherever the piece overlaps padding, shifted to the slot. With pieces of 262144,
// piece 2 starts at 524288; padding from 700000 to 786432 puts 86432 zeros 175712 bytes into the
// slot. Padding may cover only part of a block, so this has to run before the piece's blocks are
// written.
bool PieceStore::WritePaddingZeros(PieceIndex p, SlotIndex s) {
    // Only the store's own immutable geometry is used: the store lock must not be taken here.
    const uint64_t begin = uint64_t{p.value} * piece_length_;
    const uint64_t end = std::min<uint64_t>(begin + piece_length_, total_length_);
    std::vector<uint8_t> zeros;
    for (const ByteRange& range : padding_) {
        const uint64_t from = std::max(begin, range.offset);
        const uint64_t to = std::min(end, range.offset + range.length);
        if (from >= to) continue;
        zeros.assign(static_cast<size_t>(to - from), 0);
        if (!files_.Write(SlotOffset(s) + (from - begin), zeros.data(), zeros.size())) return false;
    }
    return true;
}

// Returns blocks whose write failed to the request pool. Must be called without the store or a
// cache lock. Each flush is followed by a call, because until then the states still show those
// blocks as received.
void PieceStore::DrainFailedBlocks() {
    std::vector<FailedBlock> failed;
    {
        std::lock_guard<std::mutex> guard(failed_mutex_);
        // Swapping empties the queue in one step and lets go of its lock before the store lock is
        // taken; CloseMembers takes the two in the opposite nesting.
        failed.swap(failed_blocks_);
    }
    if (failed.empty()) return;
    std::lock_guard<std::mutex> store(store_mutex_);
    for (const FailedBlock& block : failed) {
        const PieceIndex piece(block.piece);
        if (states_.IsComplete(piece)) continue;
        // Tells a verification under way that the bytes it gathered may no longer be what the
        // states describe.
        BumpEpoch(block.piece);
        states_.SetBlockStored(piece, block.offset, false);
        states_.SetBlockReceived(piece, block.offset, false);
        // A WriteBlock still on its way to marking this block learns that its copy is gone.
        const auto in_flight =
            in_flight_.find(uint64_t{block.piece} * piece_length_ + block.offset);
        if (in_flight != in_flight_.end()) {
            in_flight->second.lost = true;
            in_flight->second.lost_error = block.error;
        }
    }
}

// Writes out all cached blocks, holding the cache lock throughout so that none can be added
// meanwhile. The failures are applied after the lock is released.
void PieceStore::FlushAll() {
    if (!opened_) return;
    {
        ScopedLock cache(write_cache_.Lock());
        for (;;) {
            const std::vector<PieceIndex> pieces = write_cache_.CachedPieces();
            if (pieces.empty()) break;
            for (PieceIndex piece : pieces) {
                FlushPiece(piece);
                // FlushPieceInto returns early, without removing anything, when Take gives it no
                // blocks. Removing the piece here makes sure the list shrinks and the outer loop
                // ends.
                write_cache_.Remove(piece);
            }
        }
    }
    DrainFailedBlocks();
}

// Only complete, hence verified, pieces may be read. The lock is released on return, so the piece
// can lose its slot right after; ReadPiece looks the slot up again for that reason.
bool PieceStore::Servable(PieceIndex piece, uint32_t offset, uint32_t length) const {
    if (!opened_ || length == 0) return false;
    std::lock_guard<std::mutex> store(store_mutex_);
    if (piece.value >= piece_count_ || !states_.IsComplete(piece)) return false;
    const uint32_t piece_bytes = states_.LengthOf(piece);
    // Subtracts instead of adding: offset 16384 plus length 4294967295 would wrap to 16383 in 32
    // bits and pass as a range inside the piece.
    return offset <= piece_bytes && length <= piece_bytes - offset;
}

// Serves a block without touching the disk, for callers that must not wait for it. kNotCached
// means the range is valid but its piece has to be read first, with LoadPiece or ReadBlock.
PieceStore::CachedRead PieceStore::ReadCachedBlock(PieceIndex piece, uint32_t offset,
                                                   uint32_t length, uint8_t* out) {
    if (out == nullptr || !Servable(piece, offset, length)) {
        read_counter_.CountRequest();
        return CachedRead::kFailed;
    }
    bool copied;
    {
        ScopedLock cache(read_cache_.Lock());
        copied = read_cache_.Copy(piece, offset, out, length);
    }
    // No request is counted on this path: the caller is expected to ask again for the same block,
    // which would then count twice.
    if (!copied) return CachedRead::kNotCached;
    // Counted once the block is served, as ReadBlock counts it.
    read_counter_.CountRequest();
    return CachedRead::kCopied;
}

// Brings a whole piece into the read cache. The disk read runs between two short holds of the
// cache lock, so other threads can go on copying cached blocks. Asking for one byte at offset 0 is
// a test that the piece is complete.
bool PieceStore::LoadPiece(PieceIndex piece) {
    if (!Servable(piece, 0, 1)) return false;
    std::vector<uint8_t> bytes;
    {
        ScopedLock cache(read_cache_.Lock());
        if (read_cache_.Contains(piece)) return true;
    }
    bytes = read_cache_.MakeRoom();
    if (!ReadPiece(piece, bytes)) return false;
    read_counter_.CountReal();
    ScopedLock cache(read_cache_.Lock());
    return read_cache_.Insert(piece, std::move(bytes));
}

// Unlike ReadCachedBlock this may read the disk: Fetch can load the piece through ReadPiece, and
// the read cache lock is held all that time. from_disk separates real reads from those served by
// the cache.
bool PieceStore::ReadBlock(PieceIndex piece, uint32_t offset, uint32_t length, uint8_t* out) {
    read_counter_.CountRequest();
    if (out == nullptr || !Servable(piece, offset, length)) return false;
    bool from_disk = false;
    bool ok;
    {
        ScopedLock cache(read_cache_.Lock());
        ok = read_cache_.Fetch(piece, offset, out, length, *this, &from_disk);
    }
    if (from_disk) read_counter_.CountReal();
    return ok;
}

// Reads a complete piece for the read cache. The slot-map lock covers both the lookup and the
// read, so the piece cannot be moved to another slot in between. A short read is an error here,
// since a complete piece must be there in full.
bool PieceStore::ReadPiece(PieceIndex piece, std::vector<uint8_t>& out) {
    ScopedLock slots(slots_.Lock());
    const std::optional<SlotIndex> slot = slots_.SlotOf(piece);
    if (!slot) return false;
    const uint32_t length = PieceBytes(piece.value);
    out.resize(length);
    uint64_t got = length;
    if (!files_.Read(SlotOffset(*slot), out.data(), got)) {
        NoteFileError();
        return false;
    }
    if (got != length) {
        NoteError(EIO);
        return false;
    }
    return true;
}

bool PieceStore::DiskMover::ReadSlot(int32_t s, std::vector<uint8_t>& out) {
    uint64_t got = out.size();
    if (!store_.files_.Read(store_.SlotOffset(SlotIndex(static_cast<uint32_t>(s))), out.data(),
                            got)) {
        error_ = store_.NoteFileError();
        return false;
    }
    // The file may end inside the slot: a piece still arriving may have only its first blocks
    // on disk, and a short last piece ends before its slot does. Bytes past the end were never
    // written and read as zeros, like a hole.
    return true;
}

// The slot map learns only true or false, so the code is kept in error_ until the store collects
// it with TakeError.
bool PieceStore::DiskMover::WriteSlot(int32_t s, const std::vector<uint8_t>& bytes) {
    if (store_.files_.Write(store_.SlotOffset(SlotIndex(static_cast<uint32_t>(s))), bytes.data(),
                            bytes.size())) {
        return true;
    }
    error_ = store_.NoteWriteError();
    return false;
}

bool PieceStore::DiskMover::Copy(int32_t from, int32_t to) {
    // The last slot can be shorter than the others: between one of 262144 bytes and one of 213568,
    // only 213568 bytes are copied.
    const uint32_t length = std::min(store_.slots_.SlotLength(from), store_.slots_.SlotLength(to));
    PieceBufferPool::Lease bytes = store_.buffers_.Take(length);
    return ReadSlot(from, bytes.bytes()) && WriteSlot(to, bytes.bytes());
}

// Both slots are read before either is written, since the first write destroys that slot's only
// copy on disk. A failed read therefore leaves the files unchanged.
bool PieceStore::DiskMover::Swap(int32_t a, int32_t b) {
    const uint32_t length = std::min(store_.slots_.SlotLength(a), store_.slots_.SlotLength(b));
    PieceBufferPool::Lease bytes_a = store_.buffers_.Take(length);
    PieceBufferPool::Lease bytes_b = store_.buffers_.Take(length);
    return ReadSlot(a, bytes_a.bytes()) && ReadSlot(b, bytes_b.bytes()) &&
           WriteSlot(a, bytes_b.bytes()) && WriteSlot(b, bytes_a.bytes());
}

// Writes three 32-bit sizes, then the slot, file and piece sections in that order. One hold of the
// store lock covers all three, so the states and the progress describe the same moment. A closed
// store gives an empty blob.
void PieceStore::SaveState(std::vector<uint8_t>& blob_out) const {
    blob_out.clear();
    if (!opened_) return;
    std::lock_guard<std::mutex> store(store_mutex_);
    std::vector<uint8_t> slot_section;
    std::vector<uint8_t> file_section;
    std::vector<uint8_t> piece_section;
    slots_.SaveSection(slot_section);
    progress_.SaveSection(file_section);
    states_.SaveSection(piece_section);
    AppendLittleEndian32(blob_out, static_cast<uint32_t>(slot_section.size()));
    AppendLittleEndian32(blob_out, static_cast<uint32_t>(file_section.size()));
    AppendLittleEndian32(blob_out, static_cast<uint32_t>(piece_section.size()));
    blob_out.insert(blob_out.end(), slot_section.begin(), slot_section.end());
    blob_out.insert(blob_out.end(), file_section.begin(), file_section.end());
    blob_out.insert(blob_out.end(), piece_section.begin(), piece_section.end());
}

// Accepts a blob written by SaveState for the same download layout, all of it or nothing. The
// sizes are checked before anything is reset, so a blob of the wrong shape leaves the present
// state as it was; one refused later leaves the store knowing no pieces.
bool PieceStore::RestoreState(const uint8_t* blob, size_t size) {
    if (!opened_ || blob == nullptr || size < 12) return false;
    const uint64_t a = ReadLittleEndian32(blob);
    const uint64_t b = ReadLittleEndian32(blob + 4);
    const uint64_t c = ReadLittleEndian32(blob + 8);
    // The sizes were widened to 64 bits, so three large values cannot wrap around to a sum that
    // happens to fit.
    if (12 + a + b + c != size) return false;
    std::lock_guard<std::mutex> store(store_mutex_);
    // Slots take 4 bytes per piece and files 8 bytes each: 4 pieces and 2 files need sections of
    // 16 and 16 bytes. The piece section is left to states_, as its size depends on the block size
    // it was saved with.
    if (a != uint64_t{piece_count_} * 4 || b != uint64_t{progress_.FileCount()} * 8) return false;
    const uint8_t* slot_section = blob + 12;
    const uint8_t* file_section = slot_section + a;
    const uint8_t* piece_section = file_section + b;

    // Everything below starts from the fresh state of an opened store, so a refusal part way
    // returns to that state.
    ResetPieceKnowledgeLocked();
    bool ok = slots_.RestoreSection(slot_section, a) && states_.RestoreSection(piece_section, c) &&
              progress_.RestoreSection(file_section, b);
    for (uint32_t p = 0; ok && p < piece_count_; ++p) {
        // A complete piece must sit somewhere, or it could never be read back.
        if (states_.IsComplete(PieceIndex(p)) && !slots_.SlotOf(PieceIndex(p))) {
            ok = false;
        }
    }
    if (!ok) {
        ResetPieceKnowledgeLocked();
        return false;
    }
    // The restored state stands in for a check, so progress shows everything as checked.
    checked_bytes_ = total_length_;
    checked_pieces_ = piece_count_;
    return true;
}

void PieceStore::ResetPieceKnowledge() {
    std::lock_guard<std::mutex> store(store_mutex_);
    ResetPieceKnowledgeLocked();
}

// Forgets which pieces are held and where, but keeps the files open and the geometry in place.
// Needs the store lock.
void PieceStore::ResetPieceKnowledgeLocked() {
    if (!opened_) return;
    // A verification now running sees the change when it takes the lock again and gives no
    // verdict, so it cannot complete a piece in the fresh states.
    ++reset_epoch_;
    checked_bytes_ = 0;
    checked_pieces_ = 0;
    states_.Init(total_length_, piece_length_, slice_size_, padding_);
    // Progress and slot map are emptied by restoring sections that say so: zero bytes held for
    // every file, and UINT32_MAX, the mark of an empty slot, for every slot. What OpenStore set up
    // in them stays usable.
    std::vector<uint8_t> zeros(size_t{progress_.FileCount()} * 8, 0);
    progress_.RestoreSection(zeros.data(), zeros.size());
    std::vector<uint8_t> empty;
    for (uint32_t s = 0; s < piece_count_; ++s) AppendLittleEndian32(empty, UINT32_MAX);
    slots_.RestoreSection(empty.data(), empty.size());
    for (PieceIndex cached : read_cache_.Pieces()) read_cache_.Remove(cached);
}

// Records that slot s holds the given piece, which may be a different one from the piece belonging
// there. If the same data turns up in a second slot the first find stands, so the bytes are not
// added to the progress twice.
void PieceStore::MarkFoundByCheck(SlotIndex s, PieceIndex piece) {
    std::lock_guard<std::mutex> store(store_mutex_);
    if (piece.value >= piece_count_ || s.value >= piece_count_ || states_.IsComplete(piece)) {
        return;
    }
    slots_.Place(s, piece);
    progress_.AddPieceBytes(piece, states_.LengthOf(piece));
    states_.MarkCompleteFromCheck(piece);
}

void PieceStore::CountChecked(uint64_t bytes) {
    checked_bytes_ += bytes;
    checked_pieces_ += 1;
}

bool PieceStore::IsRangeOnDisk(uint64_t offset, uint64_t length) const {
    return files_.IsRangeOnDisk(offset, length);
}

// Reads by position in the download, without asking which piece a slot holds. got is the wanted
// size on entry and the size read on return.
bool PieceStore::ReadRange(uint64_t offset, uint8_t* out, uint64_t& got) {
    return files_.Read(offset, out, got);
}

bool PieceStore::SlotInRegion(SlotIndex s) const {
    return slots_.InRegion(s);
}

bool PieceStore::PieceInRegion(PieceIndex p) const {
    return slots_.InRegion(p);
}

bool PieceStore::SlotMayHold(SlotIndex s, PieceIndex p) const {
    return slots_.MayHold(s, p);
}

// offset_out is written only on success. The block handed out stays marked as requested until it
// is received, cancelled or its piece is reset.
bool PieceStore::NextRequest(PieceIndex p, BlockOffset& offset_out, uint32_t& length_out) {
    std::lock_guard<std::mutex> store(store_mutex_);
    uint32_t offset = 0;
    if (!states_.NextRequest(p, offset, length_out)) return false;
    offset_out = BlockOffset(offset);
    return true;
}

bool PieceStore::CancelRequest(PieceIndex p, BlockOffset offset) {
    std::lock_guard<std::mutex> store(store_mutex_);
    return states_.CancelRequest(p, offset.value);
}

bool PieceStore::HasUnrequested(PieceIndex p) const {
    std::lock_guard<std::mutex> store(store_mutex_);
    return states_.HasUnrequested(p);
}

std::vector<PieceIndex> PieceStore::PiecesWithUnrequested() const {
    std::lock_guard<std::mutex> store(store_mutex_);
    std::vector<PieceIndex> pieces;
    // The running total answers the common case near the end of a download without a pass over all
    // pieces.
    if (states_.BlocksToRequest() == 0) return pieces;
    const uint32_t count = states_.PieceCount();
    for (uint32_t p = 0; p < count; ++p) {
        if (states_.HasUnrequested(PieceIndex(p))) pieces.push_back(PieceIndex(p));
    }
    return pieces;
}

std::vector<uint8_t> PieceStore::HaveBitfield() const {
    std::lock_guard<std::mutex> store(store_mutex_);
    return states_.Bitfield();
}

bool PieceStore::IsComplete(PieceIndex p) const {
    std::lock_guard<std::mutex> store(store_mutex_);
    return states_.IsComplete(p);
}

uint32_t PieceStore::BlockCountOf(PieceIndex p) const {
    std::lock_guard<std::mutex> store(store_mutex_);
    return states_.BlockCountOf(p);
}

// Takes the figures under one hold of the store lock, so the progress and the piece count belong
// together. A closed store gives the default values with open unset.
StoreStatistics PieceStore::Statistics() const {
    StoreStatistics out;
    std::lock_guard<std::mutex> store(store_mutex_);
    if (!opened_) return out;
    out.open = true;
    out.failed = failed_;
    out.total_length = progress_.TotalLength();
    out.total_have = progress_.TotalHave();
    out.selected_length = progress_.SelectedLength();
    out.selected_have = progress_.SelectedHave();
    out.bad_bytes = bad_bytes_.load();
    out.checked_bytes = checked_bytes_.load();
    out.checked_pieces = checked_pieces_.load();
    out.complete_pieces = states_.CompleteCount();
    out.cache_capacity = write_cache_.Capacity() + read_cache_.Capacity();
    out.cache_used = write_cache_.Used() + read_cache_.Used();
    out.write_requests = write_counter_.Requests();
    out.write_real = write_counter_.Real();
    out.read_requests = read_counter_.Requests();
    out.read_real = read_counter_.Real();
    out.write_request_frequency = write_counter_.RequestFrequency();
    out.write_real_frequency = write_counter_.RealFrequency();
    out.read_request_frequency = read_counter_.RequestFrequency();
    out.read_real_frequency = read_counter_.RealFrequency();
    out.download_time = estimator_.Elapsed();
    const int64_t remaining = out.selected_have >= out.selected_length
                                  ? 0
                                  : static_cast<int64_t>(out.selected_length - out.selected_have);
    out.left_time = estimator_.TimeLeft(remaining);
    return out;
}

std::vector<uint8_t> PieceStore::PiecePercents() const {
    std::lock_guard<std::mutex> store(store_mutex_);
    // A store that is not ready gives an empty list rather than a failure.
    std::vector<uint8_t> percents(states_.IsReady() ? states_.PieceCount() : 0);
    if (!percents.empty()) states_.CopyPercents(percents.data());
    return percents;
}

uint64_t PieceStore::FileHave(FileIndex i) const {
    std::lock_guard<std::mutex> store(store_mutex_);
    if (!opened_ || i.value >= progress_.FileCount()) return 0;
    return progress_.FileHave(i);
}

int PieceStore::PriorityOfPiece(PieceIndex p) const {
    std::lock_guard<std::mutex> store(store_mutex_);
    if (!opened_ || p.value >= piece_count_) return 0;
    // The index check above keeps start below total_length_, so the subtraction for the last piece
    // cannot wrap.
    const uint64_t start = uint64_t{p.value} * piece_length_;
    const auto length =
        static_cast<uint32_t>(std::min<uint64_t>(piece_length_, total_length_ - start));
    return progress_.PriorityOfPiece(p, length);
}

// An empty result means there is no open download to change; otherwise it holds the answer of
// SetPriority.
std::optional<bool> PieceStore::SetFilePriority(FileIndex i, int priority) {
    std::lock_guard<std::mutex> store(store_mutex_);
    if (!progress_.IsReady()) return std::nullopt;
    return progress_.SetPriority(i, priority);
}

bool PieceStore::ResizeCaches(CacheBudget& budget) {
    return budget.ResizeCaches(write_cache_, read_cache_, progress_);
}

// True means the check ran to its end, not that every piece was found. Putting files in order
// moves data on disk, so it is left out for a store opened read-only, and trouble there shows
// through LastError instead of the result.
bool PieceStore::CheckAll() {
    if (!opened_) return false;
    PieceChecker checker(*this);
    if (!checker.Run()) return false;
    if (!IsReadOnly()) OrderCompleteFiles();
    return true;
}

}  // namespace vlk
