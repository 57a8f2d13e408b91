#pragma once
// PieceStore: the coordinator through which peer connections write received blocks and read
// blocks for uploading. It owns the destination files (FileSet), where each piece sits on disk
// (SlotMap), what is known of every piece and block (PieceStates), the bytes present per file
// (FileProgress), the two block caches and the disk counters and time-left estimate.
//
// Writing a block:
//   1. store lock: refuse a block that is not exactly one block of a piece; ignore it when the
//      piece is complete or the block already arrived; otherwise mark it received
//   2. time-left estimate and write counter
//   3. write-cache lock: flush idle pieces and, while full, the oldest; add the block
//   4. store lock: mark it stored, unless a failed flush on another thread took this copy out
//      of the cache meanwhile and returned the block to the request pool (the call then reports
//      a disk error); when every block of the piece is stored, mark the piece as being verified
//      and hand its verification out to the caller (outcome.verify)
// Verifying a handed-out piece (VerifyStoredPiece, on a disk worker):
//   5. no store lock: flush the piece, read back what is not in the cache, SHA-1 against the
//      torrent's hash
//   6. store lock: apply the verdict and, on success, run the completion steps. A piece whose
//      blocks returned to the pool meanwhile is verified again once they are all stored; a
//      piece whose state was reset meanwhile gets no verdict.
// A piece is flushed by taking its blocks out of the write cache and writing them into its
// slot (placing the piece first when it has none, SlotMap::AllocateSlot). A block whose write
// fails becomes requestable again. Every WriteBlock reports the errno of the disk operation of
// that call that failed (its own block's, or a flush it made to free room for it), so the
// caller can tell a fatal disk error (ENOSPC, EDQUOT, EROFS ...) from a passing one; LastError
// is the errno of the latest failure of any call. A piece that fails its hash adds its length to
// bad_bytes and all its blocks become requestable again; its slot stays assigned.
//
// Completion steps, after a piece verified: for every file the piece touches that has a region
// and is now complete, the region is put in order on disk, checked, reopened read-only, and the
// file loses its ".qln!" extension. (A file without a region keeps the extension until the
// download opens again: DownloadStorage strips it after checking.)
//
// Failure: the store fails (HasFailed) when it cannot go on with the download whatever the
// errno says:
//   - a complete file's region could not be put in order (a read or write of the move failed):
//     its bytes are out of order, so the file must never count as finished. The pieces of a
//     failed swap lose their slots and their completion (either slot may now hold the other's
//     bytes); a failed copy leaves the map as it was. The file keeps its temporary name.
//   - one file refused kMaxWriteFailures writes: retrying blocks for it would loop without end
//     (a path whose folder is a regular file, a bad sector ...).
// From then on every WriteBlock reports `fatal`, Statistics() says `failed` (read under the
// same lock as the bytes present, so no reader ever sees the file complete and the store
// healthy), and LastError/LastErrorText keep the error that made the store fail. Opening again
// starts afresh; DownloadStorage then orders every complete region before it renames anything.
//
// Pad files (filler between files, zeros never on disk) are marked in the FileSet, FileProgress,
// SlotMap and PieceStates at open: their bytes read as zeros and count as present, blocks lying
// wholly in them are never requested or written. A piece that is partly padding and gets a slot
// other than its own has its padding written there as zeros, so every slot always holds the
// exact bytes of its piece (for verification, uploads and the checking pass).
//
// A store opened read-only (OpenReadOnly) changes nothing on disk: its FileSet refuses writes,
// and the checking pass does not put regions in order.
//
// Reading a block serves only complete pieces: the whole piece is read once from its slot into
// the read cache and blocks are copied from there. Serving a piece still being written would
// cache bytes that are about to change.
//
// Verifying a piece runs outside the store lock. The WriteBlock that stores a piece's last block
// marks the piece as being verified (under the store lock) and hands the verification out;
// VerifyStoredPiece then flushes the piece without the lock, reads back what went to disk
// earlier and hashes the bytes, while the loop keeps writing blocks of other pieces; the verdict
// is applied under the store lock again. A piece whose
// blocks were returned to the request pool meanwhile (a failed flush), or whose state was reset
// (checking pass, restore, close), changed its verify epoch: the stale verdict is dropped and
// the piece is verified again once all its blocks are stored.
//
// Lock order. The store's locks, and the ones the transfer code will hold when it calls in, are
// always taken in this order (a thread holding one takes only later ones):
//   1. connection list lock
//   2. one connection's lock
//   3. that connection's upload side, then its download side
//   4. the store lock (PieceStore: piece and block states, in-flight blocks, verify epochs)
//   5. one cache lock (the write cache or the read cache, never both)
//   6. the slot-map lock
//   7. the FileSet lock, the FileProgress lock, the counters' and estimator's locks, the
//      store's error lock (leaves: nothing is taken under them)
// The open lock comes before all of them and is held only by Open and Close. No code takes the
// store lock while holding a cache lock: a flush under the write-cache lock only queues failed
// blocks, which are returned to the request pool after the cache lock is released, and code under a
// cache or slot-map lock takes piece lengths from the store's own geometry (PieceBytes). Slot moves
// happen under the slot-map lock, so a reader never sees a slot half moved. The store lock is a
// plain mutex: every public operation takes it once, and private helpers that need it are called
// with it held (their comments say so); no caller holds it across calls. The open lock is plain
// too. The cache, slot-map, FileSet and FileProgress locks are still recursive: a cache's
// AddBlock holds its lock while the flusher calls back into the cache, and the slot map's and
// file progress's operations re-enter their own lock.
//
// Surface: blocks in (WriteBlock) and out (ReadBlock), block hand-out for the piece picker
// (BlockRequests), piece verification results (BlockWriteOutcome), the checking pass's narrow
// operations, the resume state, and a snapshot of the values statistics show (Statistics,
// PiecePercents, FileHave), each copied under the store lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/platform/manual_reset_event.h"
#include "kernel/storage/disk_counter.h"
#include "kernel/storage/file_progress.h"
#include "kernel/storage/file_set.h"
#include "kernel/storage/index_types.h"
#include "kernel/storage/piece_buffer_pool.h"
#include "kernel/storage/piece_states.h"
#include "kernel/storage/read_cache.h"
#include "kernel/storage/slot_map.h"
#include "kernel/storage/time_left_estimator.h"
#include "kernel/storage/write_cache.h"

namespace vlk {

// What became of a block handed to WriteBlock.
enum class BlockWriteResult {
    kRejected,       // not a block of this download (bad piece, offset or length), or closed
    kIgnored,        // the piece is complete or the block had already arrived, or the
                     // store's piece knowledge was reset while the piece was verified
    kStored,         // kept; the piece is not complete yet
    kPieceVerified,  // the block completed its piece and the piece matched its hash
    kPieceFailed,    // the block completed its piece and the piece did not match its hash
    kDiskError,      // a disk operation failed (the outcome's error); the blocks concerned
                     // are requestable again
};

// A WriteBlock result with the errno of the disk operation of that call that failed.
struct BlockWriteOutcome {
    BlockWriteResult result = BlockWriteResult::kRejected;
    // errno of the first disk operation of this call that failed: writing or reading back this
    // block's piece, or flushing other pieces to make room for the block (the block itself may
    // then still be kStored). For kDiskError of a copy that a failed flush on another thread
    // took away, that flush's errno. 0 when no disk operation failed.
    int error = 0;
    // The store cannot go on with this download whatever the errno (a complete file that could
    // not be put in order, a file that keeps refusing writes): the task fails, and the store's
    // LastErrorText tells why. Set on every call once the store has failed.
    bool fatal = false;
    // The block completed its piece and the piece awaits PieceStore::VerifyStoredPiece, which
    // the caller runs (on a disk worker); result is then kStored.
    bool verify = false;
};

// A block taken for writing (the first step of PieceStore::WriteBlock). result is kStored when
// the block is to be written; otherwise it is what WriteBlock reports (kRejected, kIgnored).
struct BlockClaim {
    BlockWriteResult result = BlockWriteResult::kRejected;
    uint32_t piece = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint64_t position = 0;
    uint64_t ticket = 0;
    bool claimed() const { return result == BlockWriteResult::kStored; }
};

// Block hand-out, the seam the piece picker drives: the picker chooses a piece, asks for its
// next unrequested block, sends the request, and cancels it when the peer goes away or chokes;
// the block then returns to the pool. The mechanism (which block of a piece comes next: the
// first one not requested, in offset order) stays in the store; the choice of piece is the
// picker's. Every operation is one step under the store lock and checks its input.
class BlockRequests {
public:
    virtual ~BlockRequests() = default;
    // Hands out the first block of p that is not requested: marks it requested and returns its
    // offset and length. An idle piece becomes in progress. False when p is out of range,
    // complete or has no block left to request.
    virtual bool NextRequest(PieceIndex p, BlockOffset& offset_out, uint32_t& length_out) = 0;
    // Returns a requested (not received) block to the pool. False when p is complete, the
    // block is received or was not requested.
    virtual bool CancelRequest(PieceIndex p, BlockOffset offset) = 0;
    // Whether p has a block not yet requested.
    virtual bool HasUnrequested(PieceIndex p) const = 0;
    // Every piece with a block not yet requested, ascending.
    virtual std::vector<PieceIndex> PiecesWithUnrequested() const = 0;
    // Copy of the have-bitfield (most significant bit of byte 0 is piece 0; spare bits zero).
    virtual std::vector<uint8_t> HaveBitfield() const = 0;
};

// The values statistics show, copied together under the store lock so that they agree with one
// another. All zero while the store is not open.
struct StoreStatistics {
    bool open = false;
    // The store has failed (PieceStore::HasFailed): nothing it holds counts as finished.
    bool failed = false;
    uint64_t total_length = 0;
    uint64_t total_have = 0;
    uint64_t selected_length = 0;
    uint64_t selected_have = 0;
    uint64_t bad_bytes = 0;
    uint64_t checked_bytes = 0;
    uint32_t checked_pieces = 0;
    uint32_t complete_pieces = 0;
    // Write-cache plus read-cache capacity, and the bytes they hold.
    uint64_t cache_capacity = 0;
    uint64_t cache_used = 0;
    uint64_t write_requests = 0;
    uint64_t write_real = 0;
    uint64_t read_requests = 0;
    uint64_t read_real = 0;
    double write_request_frequency = 0;
    double write_real_frequency = 0;
    double read_request_frequency = 0;
    double read_real_frequency = 0;
    // Seconds from the start of measurement to the latest new block, and the estimate of the
    // seconds left until the selected files are complete (0 when unknown or done).
    double download_time = 0;
    double left_time = 0;
};

class CacheBudget;

class PieceStore : public BlockRequests, private PieceFlusher, private PieceSource {
public:
    // Writes to one file that may fail before the store gives up on the download.
    static constexpr uint32_t kMaxWriteFailures = 8;

    PieceStore();
    ~PieceStore() override;
    PieceStore(const PieceStore&) = delete;
    PieceStore& operator=(const PieceStore&) = delete;

    // Opens the files and sets up every member. piece_hashes holds 20 bytes per piece.
    // run_event (may be null) aborts a long pre-allocation and the checking pass when reset.
    // pad_flags is empty or holds one byte per file, non-zero for a pad file. Any failure closes
    // everything again and returns false (LastError() tells why).
    bool Open(std::span<const std::string> file_paths, std::span<const uint64_t> file_lengths,
              std::span<const uint8_t> allocate_flags, uint32_t piece_length, uint32_t slice_size,
              std::string_view piece_hashes, const ManualResetEvent* run_event,
              std::span<const uint8_t> pad_flags = {});
    // As Open, with the files opened read-only (FileSet::OpenReadOnly): for checking data that
    // must stay exactly as it is.
    bool OpenReadOnly(std::span<const std::string> file_paths,
                      std::span<const uint64_t> file_lengths, uint32_t piece_length,
                      uint32_t slice_size, std::string_view piece_hashes,
                      const ManualResetEvent* run_event, std::span<const uint8_t> pad_flags = {});
    // Writes the cached blocks and closes everything.
    void Close();
    bool IsOpen() const { return opened_.load(); }
    bool IsReadOnly() const { return files_.IsReadOnly(); }

    // Stores a received block. The write that stores a piece's last block does not verify the
    // piece: it hands the verification out (outcome.verify) to the caller.
    BlockWriteOutcome WriteBlock(PieceIndex piece, uint32_t offset, const uint8_t* data,
                                 uint32_t length);
    // The verification a write handed out (outcome.verify), on any thread: flushes the piece,
    // reads back what went to disk earlier, hashes it and applies the verdict: kPieceVerified,
    // kPieceFailed, or kDiskError (offset is the block whose arrival completed the piece). Each
    // handed-out verification must be run once or dropped (DropVerification); Close waits for
    // them. A piece reset meanwhile gets no verdict (kIgnored, or kStored when the block is
    // stored again).
    BlockWriteOutcome VerifyStoredPiece(PieceIndex piece, uint32_t offset);
    // Gives up a handed-out verification that cannot be run (the disk workers took no job): the
    // piece gets no verdict, its blocks become requestable again (nothing counts as bad data)
    // and Close no longer waits for it. Reports kDiskError with `error`, or kIgnored when no
    // verification of the piece was handed out.
    BlockWriteOutcome DropVerification(PieceIndex piece, int error);
    // Copies length bytes at offset of a complete piece into out; false when the block cannot
    // be produced.
    bool ReadBlock(PieceIndex piece, uint32_t offset, uint32_t length, uint8_t* out);
    // ReadBlock in two steps, for a caller that must not wait for the disk: ReadCachedBlock
    // copies the block only when its piece is in the read cache (kNotCached otherwise, and
    // kFailed when ReadBlock would fail for any other reason); LoadPiece reads a complete piece
    // into the read cache, on any thread, without holding the cache while it reads.
    enum class CachedRead { kCopied, kNotCached, kFailed };
    CachedRead ReadCachedBlock(PieceIndex piece, uint32_t offset, uint32_t length, uint8_t* out);
    bool LoadPiece(PieceIndex piece);
    // Writes every cached block to disk.
    void FlushAll();

    // BlockRequests.
    bool NextRequest(PieceIndex p, BlockOffset& offset_out, uint32_t& length_out) override;
    bool CancelRequest(PieceIndex p, BlockOffset offset) override;
    bool HasUnrequested(PieceIndex p) const override;
    std::vector<PieceIndex> PiecesWithUnrequested() const override;
    std::vector<uint8_t> HaveBitfield() const override;

    // Whether piece p verified (or was found by the checking pass).
    bool IsComplete(PieceIndex p) const;
    // Block count of piece p (0 when out of range).
    uint32_t BlockCountOf(PieceIndex p) const;

    // errno of the latest failed disk operation of the store (EINVAL for a refused Open, EIO for
    // a piece that could not be read back whole), and its text ("%ld:%s", or the file layer's
    // text naming the operation and the file); 0 and empty when none failed since Open. Once the
    // store has failed, the error that made it fail stays.
    int LastError() const;
    std::string LastErrorText() const;
    // The store cannot go on with this download (see the class comment).
    bool HasFailed() const { return failed_.load(); }

    // Test seam: runs in WriteBlock on the writing thread, with no lock held, after the block
    // entered the write cache and before it is marked stored. Set while no block is written.
    void SetBlockCachedHook(std::function<void(PieceIndex, uint32_t offset)> hook) {
        block_cached_hook_ = std::move(hook);
    }
    // Test seam: runs on the verifying thread with no lock held, after the piece's bytes were
    // gathered and before they are hashed. Set while no block is written.
    void SetVerifyHook(std::function<void(PieceIndex)> hook) { verify_hook_ = std::move(hook); }

    // Statistics: a consistent copy of the values above, the percent byte (0-100) of every piece
    // (empty before the store opened), the present bytes of file i (0 for an unknown file) and
    // the bytes pre-allocated so far (also while the files are still opening).
    StoreStatistics Statistics() const;
    std::vector<uint8_t> PiecePercents() const;
    uint64_t FileHave(FileIndex i) const;
    // The highest priority of the files piece p overlaps (file_progress.h); 0 when closed.
    int PriorityOfPiece(PieceIndex p) const;
    uint64_t AllocatedBytes() const { return files_.AllocatedBytes(); }

    // File priorities (see file_progress.h): empty when the store is not open, else whether the
    // priority was taken (false for an unknown file or priority).
    std::optional<bool> SetFilePriority(FileIndex i, int priority);
    // Shares the cache budget between the two caches (the periodic cache sizer).
    bool ResizeCaches(CacheBudget& budget);

    // Checking pass and resume state (format in resume_file.h).
    // Reads every slot, hashes it and finds which piece it holds; returns when done or when
    // the run event is reset; then puts the regions of complete files in order (not when
    // read-only). Starts from an empty piece state. False when stopped before the last slot.
    bool CheckAll();
    // Appends the three sections with their lengths.
    void SaveState(std::vector<uint8_t>& blob_out) const;
    // Restores a blob made by SaveState for the same torrent. False and nothing changed when the
    // blob does not fit the opened download (section sizes, values out of range, a complete
    // piece without a slot).
    bool RestoreState(const uint8_t* blob, size_t size);
    // Puts in order (and checks) the region of every complete file; run after checking and after
    // restoring resume data. False when the store has failed (a move failed; LastErrorText).
    bool OrderCompleteFiles();
    // Removes ".qln!" from every complete file whose region is in order (and from empty files).
    // False when a rename failed.
    bool StripCompleteExtensions();

    uint64_t CheckedBytes() const { return checked_bytes_.load(); }
    uint32_t CheckedPieces() const { return checked_pieces_.load(); }
    uint64_t BadBytes() const { return bad_bytes_.load(); }

    uint32_t PieceLength() const { return piece_length_; }
    uint32_t SliceSize() const { return slice_size_; }
    uint64_t TotalLength() const { return total_length_; }
    uint32_t PieceCount() const { return piece_count_; }
    // The torrent's hash of piece p (20 bytes); empty when out of range.
    std::string_view PieceHash(uint32_t p) const;
    const ManualResetEvent* RunEvent() const { return run_event_; }

    // Used by the checking pass (which reads the torrent byte range slot by slot; slot s is
    // bytes s * PieceLength() ...).
    // Whether every byte of the range lies in a file on disk.
    bool IsRangeOnDisk(uint64_t offset, uint64_t length) const;
    // Reads up to got bytes at offset of the torrent byte range; got becomes the bytes read.
    bool ReadRange(uint64_t offset, uint8_t* out, uint64_t& got);
    // Whether the slot, or the piece, lies in the region of a large file (slot_map.h).
    bool SlotInRegion(SlotIndex s) const;
    bool PieceInRegion(PieceIndex p) const;
    // Whether slot s may hold piece p.
    bool SlotMayHold(SlotIndex s, PieceIndex p) const;
    // Records that slot s holds piece p, found by hashing: p becomes complete and its bytes
    // present.
    void MarkFoundByCheck(SlotIndex s, PieceIndex p);
    // Counts one checked slot of the given length.
    void CountChecked(uint64_t bytes);
    // Back to "nothing known": every piece idle, no slot used, no file byte present, nothing
    // checked.
    void ResetPieceKnowledge();

private:
    // Moves slot bytes through the FileSet for the slot map. Runs under the slot-map lock, which
    // also guards error_.
    class DiskMover : public SlotMover {
    public:
        explicit DiskMover(PieceStore& store) : store_(store) {}
        bool Copy(int32_t from, int32_t to) override;
        bool Swap(int32_t a, int32_t b) override;
        // errno of the latest failed move, then 0.
        int TakeError() { return std::exchange(error_, 0); }

    private:
        // Fills out (sized by the caller) from slot s.
        bool ReadSlot(int32_t s, std::vector<uint8_t>& out);
        bool WriteSlot(int32_t s, const std::vector<uint8_t>& bytes);
        PieceStore& store_;
        int error_ = 0;
    };

    struct FailedBlock {
        uint32_t piece;
        uint32_t offset;
        int error;  // errno of the failed write
    };

    // A block between "received" and "stored" in WriteBlock. ticket names the call whose copy
    // the piece states count; a failed flush that returns the block to the request pool marks
    // the entry lost (with its errno), and a later call that receives the block again takes
    // the entry over with its own ticket.
    struct BlockInFlight {
        uint64_t ticket = 0;
        bool lost = false;
        int lost_error = 0;
    };

    // WriteBlock's two steps. Claim marks the block received (so it is neither handed out nor
    // taken twice) and tells whether it is to be written; StoreClaimed then stores it.
    BlockClaim Claim(PieceIndex piece, uint32_t offset, uint32_t length);
    BlockWriteOutcome StoreClaimed(const BlockClaim& claim, const uint8_t* data);
    // Store lock held: p is being verified (a later write of it leaves the verdict to that
    // verification), and that verification has ended.
    void BeginVerify(uint32_t p);
    void EndVerify(uint32_t p);
    // Whether [offset, offset + length) of piece can be served: the store is open and the
    // piece is complete and that long. Takes the store lock.
    bool Servable(PieceIndex piece, uint32_t offset, uint32_t length) const;
    void FlushPiece(PieceIndex piece) override;
    bool ReadPiece(PieceIndex piece, std::vector<uint8_t>& out) override;
    // Takes the piece's cached blocks into buffer (which must hold the piece) and writes them to
    // the piece's slot. Caller holds the write-cache lock. Blocks that failed are queued.
    // Returns the blocks taken; write_error is the errno of the first failed write, else 0.
    std::vector<CachedBlock> FlushPieceInto(uint32_t p, std::vector<uint8_t>& buffer,
                                            int& write_error);
    // Returns queued failed blocks to the request pool (takes the store lock).
    void DrainFailedBlocks();
    // Store lock held: ends the claim of call `ticket` on the block at position. True when its
    // copy is still the one counted; false when a failed flush took it (lost_error: its errno).
    bool EndInFlight(uint64_t position, uint64_t ticket, int& lost_error);
    // Called with the store lock held (in `store`), just after p got every block stored and was
    // marked as being verified (BeginVerify; it ends the verification); offset is the block whose
    // arrival completed it. Releases the lock to gather and hash the piece, and holds it again on
    // return. Verifies again while the piece's epoch changed meanwhile and it has every block
    // stored once more.
    BlockWriteOutcome VerifyPiece(std::unique_lock<std::mutex>& store, uint32_t p, uint32_t offset);
    // No store lock held: flushes the piece and gathers its bytes into buffer (which holds the
    // piece), reading it back from its slot unless all its unpadded blocks came from the cache.
    // Returns the errno of a failed write or read, else 0.
    int GatherPiece(uint32_t p, uint32_t unpadded_blocks, std::vector<uint8_t>& buffer);
    // No store lock held: writes the bytes of verified piece p that belong to the files after
    // its region (when it sits away from its own slot). Returns errno of a failed write, else 0.
    int WriteTail(uint32_t p, const std::vector<uint8_t>& buffer);
    // Store lock held: the piece's blocks returned to the pool or its state reset; a verdict
    // taken before is stale.
    void BumpEpoch(uint32_t p) {
        if (p < verify_epoch_.size()) ++verify_epoch_[p];
    }
    // Store lock held.
    void CloseLocked();
    void ResetPieceKnowledgeLocked();
    // Record a failure as the store's latest error and return its errno: an own code, or the
    // FileSet's error of the operation that just failed (a failed data write also counts
    // towards the file's kMaxWriteFailures). A failed store keeps the error it failed with.
    int NoteError(int code);
    int NoteFileError();
    int NoteWriteError();
    // The latest error is why the store cannot go on (see the class comment). Called under the
    // slot-map lock, which every data read and write holds, so that error is this failure's.
    void MarkFailed();
    // Store lock held: the completion steps for every file piece p touches. Returns the errno
    // of a failed move (the store has then failed), else 0.
    int CompleteFilesOf(uint32_t p, bool strip_extension);
    // Store lock held: order, check and reopen file i's region when the file is complete.
    // Returns the errno of a failed move (the store has then failed), else 0.
    int FinishFile(uint32_t i, bool strip_extension);
    // Store and slot-map locks held: a complete piece that no slot holds any more is complete
    // no longer; its bytes leave the file progress and it is added to lost (to fetch again).
    void ForgetIfUnplaced(PieceIndex piece, std::vector<PieceIndex>& lost);
    bool OpenStore(std::span<const std::string> file_paths, std::span<const uint64_t> file_lengths,
                   std::span<const uint8_t> allocate_flags, uint32_t piece_length,
                   uint32_t slice_size, std::string_view piece_hashes,
                   const ManualResetEvent* run_event, std::span<const uint8_t> pad_flags,
                   bool read_only);
    // Write-cache and slot-map locks held: writes zeros over the padding of piece p in slot s.
    bool WritePaddingZeros(PieceIndex p, SlotIndex s);
    void CloseMembers();
    uint64_t Remaining() const;
    // Length of piece p from the geometry set by Open. It takes no lock, so the code that runs
    // under a cache or slot-map lock uses it instead of PieceStates (whose lock is the store
    // lock, which comes first in the lock order).
    uint32_t PieceBytes(uint32_t p) const;
    uint64_t SlotOffset(SlotIndex s) const { return uint64_t{s.value} * piece_length_; }

    // The open lock (open and close; first in the lock order) and the store lock.
    mutable std::mutex open_mutex_;
    mutable std::mutex store_mutex_;
    std::atomic<bool> opened_{false};
    const ManualResetEvent* run_event_ = nullptr;
    std::string piece_hashes_;
    uint32_t piece_length_ = 0;
    uint32_t slice_size_ = 0;
    uint64_t total_length_ = 0;
    uint32_t piece_count_ = 0;
    // The latest failure (LastError); a leaf lock, taken under any other.
    mutable std::mutex error_mutex_;
    int last_error_ = 0;
    std::string last_error_text_;
    // Set under the error lock (and, when a file could not be ordered, the store lock too).
    std::atomic<bool> failed_{false};
    // Byte ranges of the pad files.
    std::vector<ByteRange> padding_;
    std::atomic<uint64_t> checked_bytes_{0};
    std::atomic<uint32_t> checked_pieces_{0};
    std::atomic<uint64_t> bad_bytes_{0};

    FileSet files_;
    SlotMap slots_;
    PieceStates states_;
    FileProgress progress_;
    WriteCache write_cache_;
    ReadCache read_cache_;
    DiskCounter write_counter_;
    DiskCounter read_counter_;
    // Mutable: reading the estimate (Statistics) may renew it.
    mutable TimeLeftEstimator estimator_;
    DiskMover mover_{*this};
    // Piece-sized buffers for flushes, verifications and moves. Two idle ones cover the usual
    // peak (a flush and the move it causes); rarer nestings allocate the rest.
    PieceBufferPool buffers_{2};

    std::mutex failed_mutex_;
    std::vector<FailedBlock> failed_blocks_;
    // Under the store lock: blocks in WriteBlock by absolute position, and the last ticket.
    std::unordered_map<uint64_t, BlockInFlight> in_flight_;
    uint64_t next_ticket_ = 0;
    // Under the write-cache lock: errno of the first failed flush since WriteBlock cleared it.
    int flush_error_ = 0;
    // Under the store lock: per piece, a count bumped whenever its blocks return to the pool;
    // a count bumped whenever every piece is reset; per piece, 1 while a thread verifies it;
    // the number of verifications in progress (Close waits for none), and its signal.
    std::vector<uint32_t> verify_epoch_;
    uint64_t reset_epoch_ = 0;
    std::vector<uint8_t> verifying_;
    uint32_t verifications_ = 0;
    std::condition_variable verify_done_;
    std::function<void(PieceIndex, uint32_t)> block_cached_hook_;
    std::function<void(PieceIndex)> verify_hook_;

    // Tests read the members through it (defined by the storage tests).
    friend class PieceStoreInspector;
};

}  // namespace vlk
