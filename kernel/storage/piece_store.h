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
//      a disk error); when every block of the piece is stored, verify the piece (SHA-1 against
//      the torrent's hash) and, on success, run the completion steps. A verification that finds
//      blocks of the piece returned to the pool in the meantime gives no verdict.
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
// Locks (all recursive), always taken in this order: the store lock (the lock of PieceStates),
// then one cache lock, then the slot-map lock, then the FileSet lock. No code takes the store
// lock while holding a cache lock: a flush under the write-cache lock only queues failed blocks,
// which are returned to the request pool after the cache lock is released, and code under a
// cache or slot-map lock takes piece lengths from the store's own geometry (PieceBytes). Slot
// moves happen under the slot-map lock, so a reader never sees a slot half moved.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/platform/lock.h"
#include "kernel/platform/manual_reset_event.h"
#include "kernel/storage/disk_counter.h"
#include "kernel/storage/file_progress.h"
#include "kernel/storage/file_set.h"
#include "kernel/storage/piece_states.h"
#include "kernel/storage/read_cache.h"
#include "kernel/storage/slot_map.h"
#include "kernel/storage/time_left_estimator.h"
#include "kernel/storage/write_cache.h"

namespace vlk {

// What became of a block handed to WriteBlock.
enum class BlockWriteResult {
    kRejected,       // not a block of this download (bad piece, offset or length), or closed
    kIgnored,        // the piece is complete or the block had already arrived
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
};

class PieceStore : private PieceFlusher, private PieceSource {
public:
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

    BlockWriteOutcome WriteBlock(PieceIndex piece, uint32_t offset, const uint8_t* data,
                                 uint32_t length);
    // Copies length bytes at offset of a complete piece into out; false when the block cannot
    // be produced.
    bool ReadBlock(PieceIndex piece, uint32_t offset, uint32_t length, uint8_t* out);
    // Writes every cached block to disk.
    void FlushAll();

    // errno of the latest failed disk operation of the store (EINVAL for a refused Open, EIO for
    // a piece that could not be read back whole), and its text; 0 and empty when none failed
    // since Open.
    int LastError() const;
    std::string LastErrorText() const;

    // Test seam: runs in WriteBlock on the writing thread, with no lock held, after the block
    // entered the write cache and before it is marked stored. Set while no block is written.
    void SetBlockCachedHook(std::function<void(PieceIndex, uint32_t offset)> hook) {
        block_cached_hook_ = std::move(hook);
    }

    // The store lock, taken by callers around a sequence of PieceStates queries.
    RecursiveLock& StoreLock() const { return states_.Lock(); }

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
    // Puts in order (and checks) the region of every complete file; run after checking.
    void OrderCompleteFiles();
    // Removes ".qln!" from every complete file (and from empty files). False when a rename
    // failed.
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

    FileSet& files() { return files_; }
    const FileSet& files() const { return files_; }
    SlotMap& slots() { return slots_; }
    const SlotMap& slots() const { return slots_; }
    PieceStates& states() { return states_; }
    const PieceStates& states() const { return states_; }
    FileProgress& progress() { return progress_; }
    const FileProgress& progress() const { return progress_; }
    WriteCache& write_cache() { return write_cache_; }
    ReadCache& read_cache() { return read_cache_; }
    const WriteCache& write_cache() const { return write_cache_; }
    const ReadCache& read_cache() const { return read_cache_; }
    DiskCounter& write_counter() { return write_counter_; }
    DiskCounter& read_counter() { return read_counter_; }
    TimeLeftEstimator& estimator() { return estimator_; }

    // Used by the checking pass.
    // Records that slot s holds piece p, found by hashing: p becomes complete and its bytes
    // present. Takes the store lock.
    void MarkFoundByCheck(int32_t s, int32_t p);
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
        bool ReadSlot(int32_t s, uint32_t length, std::vector<uint8_t>& out);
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
    // Store lock held; p has every block stored and is not complete; offset is the block whose
    // arrival completed it.
    BlockWriteOutcome VerifyPiece(uint32_t p, uint32_t offset);
    // Record a failure as the store's latest error and return its errno: an own code, or the
    // FileSet's error of the operation that just failed.
    int NoteError(int code);
    int NoteFileError();
    // Store lock held: the completion steps for every file piece p touches.
    void CompleteFilesOf(uint32_t p, bool strip_extension);
    // Store lock held: order, check and reopen file i's region when the file is complete.
    void FinishFile(uint32_t i, bool strip_extension);
    bool OpenStore(std::span<const std::string> file_paths, std::span<const uint64_t> file_lengths,
                   std::span<const uint8_t> allocate_flags, uint32_t piece_length,
                   uint32_t slice_size, std::string_view piece_hashes,
                   const ManualResetEvent* run_event, std::span<const uint8_t> pad_flags,
                   bool read_only);
    // Write-cache and slot-map locks held: writes zeros over the padding of piece p in slot s.
    bool WritePaddingZeros(uint32_t p, int32_t s);
    void CloseMembers();
    uint64_t Remaining() const;
    // Length of piece p from the geometry set by Open. It takes no lock, so the code that runs
    // under a cache or slot-map lock uses it instead of PieceStates (whose lock is the store
    // lock, which comes first in the lock order).
    uint32_t PieceBytes(uint32_t p) const;
    uint64_t SlotOffset(int32_t s) const {
        return uint64_t{static_cast<uint32_t>(s)} * piece_length_;
    }

    mutable RecursiveLock lock_;  // open, close and the checking counters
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
    TimeLeftEstimator estimator_;
    DiskMover mover_{*this};

    std::mutex failed_mutex_;
    std::vector<FailedBlock> failed_blocks_;
    // Under the store lock: blocks in WriteBlock by absolute position, and the last ticket.
    std::unordered_map<uint64_t, BlockInFlight> in_flight_;
    uint64_t next_ticket_ = 0;
    // Under the write-cache lock: errno of the first failed flush since WriteBlock cleared it.
    int flush_error_ = 0;
    std::function<void(PieceIndex, uint32_t)> block_cached_hook_;
};

}  // namespace vlk
