/*
 * Keeps per-file byte counts and running totals in step as pieces are added or taken away. Init
 * must succeed before AddFile accepts files; after that RangeOf turns a piece into a byte range,
 * FirstFileAfter finds its first file by binary search, and the add and subtract methods walk on
 * from there, moving each file's share in or out. Totals are adjusted by differences, and only
 * RestoreSection sums the present bytes anew. The private helpers take no lock and rely on the
 * caller's.
 */
#include "kernel/storage/file_progress.h"

#include <algorithm>
#include <limits>

#include "kernel/platform/byte_order.h"

namespace vlk {

bool FileProgress::Init(uint32_t piece_length) {
    ScopedLock hold(lock_);
    // Clearing comes before the length check, so a refused Init also drops the old file list and
    // leaves the object not ready. Clear takes the lock again, hence a recursive one.
    Clear();
    if (piece_length == 0) return false;
    piece_length_ = piece_length;
    ready_ = true;
    return true;
}

void FileProgress::Clear() {
    ScopedLock hold(lock_);
    ready_ = false;
    piece_length_ = 0;
    total_length_ = total_have_ = selected_length_ = selected_have_ = 0;
    files_.clear();
}

bool FileProgress::AddFile(uint64_t length, int priority, bool pad) {
    ScopedLock hold(lock_);
    // 127 is the largest value the int8_t field can hold; 128 would be stored as -128 and read as
    // unwanted.
    if (!ready_ || priority < kPriorityNotWanted || priority > 127) return false;
    if (length > std::numeric_limits<uint64_t>::max() - total_length_) return false;
    File file;
    file.priority = static_cast<int8_t>(priority);
    file.length = length;
    file.offset = total_length_;
    file.pad = pad;
    file.have = pad ? length : 0;
    files_.push_back(file);
    total_length_ += length;
    total_have_ += file.have;
    if (Selected(priority)) {
        selected_length_ += length;
        selected_have_ += file.have;
    }
    return true;
}

bool FileProgress::SetPriority(FileIndex i, int priority) {
    ScopedLock hold(lock_);
    if (i.value >= files_.size() || priority < kPriorityNotWanted || priority > 127) return false;
    File& file = files_[i.value];
    const bool was = Selected(file.priority);
    const bool now = Selected(priority);
    // Only crossing the selected boundary moves the totals. For a file of 100 bytes with 40
    // present, going from 0 to -2 takes away 100 and 40, while going from 0 to 1 changes neither.
    if (was && !now) {
        selected_length_ -= file.length;
        selected_have_ -= file.have;
    } else if (!was && now) {
        selected_length_ += file.length;
        selected_have_ += file.have;
    }
    file.priority = static_cast<int8_t>(priority);
    return true;
}

// File ends never decrease along the list, which the binary search needs. With lengths 10, 0 and 5
// the ends are 10, 10 and 15, so position 10 gives index 2. A position at or past the last end
// gives files_.size().
size_t FileProgress::FirstFileAfter(uint64_t position) const {
    // Files are sorted by offset; the first whose end lies beyond position holds it.
    const auto it = std::upper_bound(
        files_.begin(), files_.end(), position,
        [](uint64_t pos, const File& file) { return pos < file.offset + file.length; });
    return static_cast<size_t>(it - files_.begin());
}

bool FileProgress::RangeOf(PieceIndex p, uint32_t length, uint64_t& begin) const {
    if (!ready_) return false;
    begin = uint64_t{p.value} * piece_length_;
    // The length is compared with what remains after begin, so begin + length is never formed
    // before it is known to fit. An empty range starting exactly at the end is accepted.
    return begin <= total_length_ && length <= total_length_ - begin;
}

int FileProgress::PriorityOfPiece(PieceIndex p, uint32_t length) const {
    ScopedLock hold(lock_);
    uint64_t begin = 0;
    if (!RangeOf(p, length, begin)) return kPriorityOutOfRange;
    const uint64_t end = begin + length;
    int best = kPriorityNotWanted;
    for (size_t i = FirstFileAfter(begin); i < files_.size() && files_[i].offset < end; ++i) {
        // An empty file inside the range has an offset below end yet holds none of the piece's
        // bytes, so it must not lend its priority.
        if (files_[i].length == 0 || files_[i].pad) continue;
        best = std::max<int>(best, files_[i].priority);
    }
    return best;
}

bool FileProgress::AddPieceBytes(PieceIndex p, uint32_t length) {
    ScopedLock hold(lock_);
    // Pad files need no test here: their have equals their length, so added comes out as 0.
    return ForEachFileShare(p, length, [this](File& file, uint64_t share) {
        // Never more than the file's missing bytes, so a piece added twice cannot overflow it.
        const uint64_t added = std::min(share, file.length - file.have);
        file.have += added;
        total_have_ += added;
        if (Selected(file.priority)) selected_have_ += added;
    });
}

bool FileProgress::SubtractPieceBytes(PieceIndex p, uint32_t length) {
    ScopedLock hold(lock_);
    return ForEachFileShare(p, length, [this](File& file, uint64_t share) {
        if (file.pad) return;
        // With 4 bytes present and a share of 6, only 4 are removed from the file and the totals,
        // which keeps the unsigned counts from wrapping.
        const uint64_t removed = std::min(share, file.have);
        file.have -= removed;
        total_have_ -= removed;
        if (Selected(file.priority)) selected_have_ -= removed;
    });
}

bool FileProgress::IsReady() const {
    ScopedLock hold(lock_);
    return ready_;
}
uint32_t FileProgress::PieceLength() const {
    ScopedLock hold(lock_);
    return piece_length_;
}
uint32_t FileProgress::FileCount() const {
    ScopedLock hold(lock_);
    return static_cast<uint32_t>(files_.size());
}
uint64_t FileProgress::FileHave(FileIndex i) const {
    ScopedLock hold(lock_);
    return i.value < files_.size() ? files_[i.value].have : 0;
}
uint64_t FileProgress::FileLength(FileIndex i) const {
    ScopedLock hold(lock_);
    return i.value < files_.size() ? files_[i.value].length : 0;
}
uint64_t FileProgress::FileOffset(FileIndex i) const {
    ScopedLock hold(lock_);
    return i.value < files_.size() ? files_[i.value].offset : 0;
}
int FileProgress::Priority(FileIndex i) const {
    ScopedLock hold(lock_);
    return i.value < files_.size() ? files_[i.value].priority : kPriorityNotWanted;
}
bool FileProgress::IsPadFile(FileIndex i) const {
    ScopedLock hold(lock_);
    return i.value < files_.size() && files_[i.value].pad;
}

double FileProgress::FilePercent(FileIndex i) const {
    ScopedLock hold(lock_);
    if (i.value >= files_.size()) return 0;
    const File& file = files_[i.value];
    if (file.length == 0) return 100;
    return std::min(100.0,
                    static_cast<double>(file.have) * 100.0 / static_cast<double>(file.length));
}

bool FileProgress::FileComplete(FileIndex i) const {
    ScopedLock hold(lock_);
    return i.value < files_.size() && files_[i.value].have >= files_[i.value].length;
}

uint64_t FileProgress::TotalLength() const {
    ScopedLock hold(lock_);
    return total_length_;
}
uint64_t FileProgress::TotalHave() const {
    ScopedLock hold(lock_);
    return total_have_;
}
uint64_t FileProgress::SelectedLength() const {
    ScopedLock hold(lock_);
    return selected_length_;
}
uint64_t FileProgress::SelectedHave() const {
    ScopedLock hold(lock_);
    return selected_have_;
}
bool FileProgress::SelectedComplete() const {
    ScopedLock hold(lock_);
    return selected_have_ >= selected_length_;
}

void FileProgress::SaveSection(std::vector<uint8_t>& out) const {
    ScopedLock hold(lock_);
    for (const File& file : files_) {
        AppendLittleEndian64(out, file.have);
    }
}

bool FileProgress::RestoreSection(const uint8_t* data, size_t size) {
    ScopedLock hold(lock_);
    if (!ready_ || size != files_.size() * 8) return false;
    // Values are checked into a temporary array before any file is touched, so a bad last entry
    // cannot leave half the list restored. A pad file's value is checked too, then replaced by its
    // length.
    std::vector<uint64_t> have(files_.size());
    for (size_t i = 0; i < files_.size(); ++i) {
        const uint64_t v = ReadLittleEndian64(data + i * 8);
        if (v > files_[i].length) return false;
        have[i] = files_[i].pad ? files_[i].length : v;
    }
    total_have_ = selected_have_ = 0;
    for (size_t i = 0; i < files_.size(); ++i) {
        files_[i].have = have[i];
        total_have_ += have[i];
        if (Selected(files_[i].priority)) selected_have_ += have[i];
    }
    return true;
}

}  // namespace vlk
