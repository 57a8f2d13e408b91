#pragma once
// PieceChecker: the checking pass over an open PieceStore. It finds out which piece each slot
// of the destination files holds by hashing the slot and comparing with the torrent's hashes.
//
//   hashing threads: take runs of slots in order (up to 4 MiB each), read them with
//                    PieceStore::ReadRange and hash every slot
//   calling thread:  applies the hashes in slot order: match --> PieceStore::MarkFoundByCheck
//
// With two hashing threads reading and hashing overlap and two cores hash at once; the results
// are applied in the same order as a sequential pass would. Slots whose range is not fully on
// disk are not read and stay missing.
//
// Matching: a slot outside every region holds its own piece or nothing. A slot inside a region
// holds the region piece with the same hash that was not yet found in this pass; its own piece
// is preferred (pieces with equal content then stay where they are), and the last slot of a
// region whose bytes reach into the following files only ever holds its own piece, so
// reordering later can never write foreign bytes into another file.
//
// Memory: a hashing thread takes a read buffer only for ranges that are on disk and never
// zero-fills it, so files that are absent or short cost no buffer whatever the piece length.
//
// Faults: nothing thrown on a hashing thread leaves it. The first exception stops the pass; Run
// rethrows it on the calling thread once every hashing thread is joined, so the caller's own
// failure handling applies (the download task ends in state 6 with a log line).
//
// Every slot, matched or not, counts as checked (checked_bytes, checked_pieces). The pass ends
// within one slot after the store's run event is reset (the hashing threads finish the
// run in hand); pieces found so far stay complete. It
// pauses 1 ms every 50 slots (at most once per 32 MiB hashed) to let other threads run.

#include <cstdint>
#include <functional>
#include <utility>

namespace vlk {

class PieceStore;

class PieceChecker {
public:
    explicit PieceChecker(PieceStore& store) : store_(store) {}
    PieceChecker(const PieceChecker&) = delete;
    PieceChecker& operator=(const PieceChecker&) = delete;

    // Runs the pass from an empty piece state. Returns true when every slot was checked, false
    // when the run event stopped it; rethrows the exception of a hashing thread that failed.
    bool Run();

    // Test seam: runs on a hashing thread before it reads the run of slots starting at
    // first_slot. Set before Run.
    void SetChunkHook(std::function<void(uint32_t first_slot)> hook) {
        chunk_hook_ = std::move(hook);
    }

    // Bytes read per run of slots (at least one slot).
    static constexpr uint64_t kReadBytes = uint64_t{4} << 20;
    // Most threads hashing at once.
    static constexpr unsigned kMaxHashThreads = 2;

private:
    PieceStore& store_;
    std::function<void(uint32_t)> chunk_hook_;
};

}  // namespace vlk
