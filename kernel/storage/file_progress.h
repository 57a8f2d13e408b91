#pragma once
// FileProgress: how many bytes of each file of a download are present, and which files the host
// wants. Files are laid end to end in torrent order over one byte range; piece p covers bytes
// p * piece_length ... of that range, so a piece can span several files and its bytes are split
// over them when it completes.
//
// Priority of a file (signed byte): 1 high, 0 normal, -1 low (all three "selected"), -2 not
// wanted. Values below -2 are refused. Selected totals count only selected files; changing a
// priority across the -1/-2 boundary moves the file's length and present bytes in or out of them.
//
// Pad files (filler that aligns the next file to a piece boundary; its bytes are zeros and never
// on disk) are always complete: their have equals their length from AddFile on, whatever pieces
// are added, subtracted or restored, and they do not count towards a piece's priority.
//
// Invariants: total_have = sum of have; selected_have = sum of have over selected files; each
// file's have <= its length; a pad file's have = its length. Ranges beyond the total length are
// ignored (AddPieceBytes and SubtractPieceBytes return false and change nothing).
//
// Built from plain numbers (piece length, file lengths) so it does not depend on the torrent
// model. One recursive lock; every operation takes it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/platform/lock.h"
#include "kernel/storage/index_types.h"

namespace vlk {

// Priorities with a meaning of their own.
constexpr int kPriorityNotWanted = -2;       // deselected file
constexpr int kPriorityLowestSelected = -1;  // -1 and above are selected
constexpr int kPriorityOutOfRange = -3;      // PriorityOfPiece for a range past the end

class FileProgress {
public:
    FileProgress() = default;
    FileProgress(const FileProgress&) = delete;
    FileProgress& operator=(const FileProgress&) = delete;

    // Starts an empty file list; false when piece_length is 0.
    bool Init(uint32_t piece_length);
    void Clear();
    // Appends a file at the current end of the byte range (a pad file complete from the
    // start). False before Init or for a priority below -2.
    bool AddFile(uint64_t length, int priority, bool pad = false);
    // False for an unknown file or a priority below -2 (or above 127).
    bool SetPriority(FileIndex i, int priority);

    // The highest priority among the files other than pad files that bytes p * piece_length
    // ... + length touch, starting from -2 (a piece only in unwanted or pad files gives -2); -3
    // when the range passes the end of the download.
    int PriorityOfPiece(PieceIndex p, uint32_t length) const;
    // A verified piece's bytes become present in the files it spans.
    bool AddPieceBytes(PieceIndex p, uint32_t length);
    // The mirror of AddPieceBytes (never below zero; pad files keep their bytes).
    bool SubtractPieceBytes(PieceIndex p, uint32_t length);

    bool IsReady() const;
    uint32_t PieceLength() const;
    uint32_t FileCount() const;
    uint64_t FileHave(FileIndex i) const;
    uint64_t FileLength(FileIndex i) const;
    uint64_t FileOffset(FileIndex i) const;
    int Priority(FileIndex i) const;
    bool IsPadFile(FileIndex i) const;
    // have * 100 / length in floating point, at most 100; an empty file is 100.
    double FilePercent(FileIndex i) const;
    bool FileComplete(FileIndex i) const;

    uint64_t TotalLength() const;
    uint64_t TotalHave() const;
    uint64_t SelectedLength() const;
    uint64_t SelectedHave() const;
    // Every selected byte is present (also true when nothing is selected).
    bool SelectedComplete() const;

    // Appends the file section of the resume data: present bytes per file, 8 bytes little-endian
    // each, in torrent order.
    void SaveSection(std::vector<uint8_t>& out) const;
    // Restores each file's present bytes (a pad file stays complete) and recomputes the totals.
    // False and nothing changed when size is not 8 * FileCount() or a value exceeds its file's
    // length.
    bool RestoreSection(const uint8_t* data, size_t size);

    RecursiveLock& Lock() const { return lock_; }

private:
    struct File {
        int8_t priority = 0;
        uint64_t have = 0;
        uint64_t length = 0;
        uint64_t offset = 0;
        bool pad = false;
    };

    static bool Selected(int priority) { return priority >= kPriorityLowestSelected; }
    // Index of the first file whose range ends after `position` (files of length 0 skipped).
    size_t FirstFileAfter(uint64_t position) const;
    bool RangeOf(PieceIndex p, uint32_t length, uint64_t& begin) const;
    // Calls visit(file, bytes) for each file the piece's range covers, in order; false when the
    // range passes the end.
    template <typename Visit>
    bool ForEachFileShare(PieceIndex p, uint32_t length, Visit&& visit) {
        uint64_t position = 0;
        if (!RangeOf(p, length, position)) return false;
        uint64_t left = length;
        for (size_t i = FirstFileAfter(position); i < files_.size() && left > 0; ++i) {
            File& file = files_[i];
            const uint64_t share = std::min(file.offset + file.length - position, left);
            visit(file, share);
            position += share;
            left -= share;
        }
        return true;
    }

    mutable RecursiveLock lock_;
    bool ready_ = false;
    uint32_t piece_length_ = 0;
    uint64_t total_length_ = 0;
    uint64_t total_have_ = 0;
    uint64_t selected_length_ = 0;
    uint64_t selected_have_ = 0;
    std::vector<File> files_;
};

}  // namespace vlk
