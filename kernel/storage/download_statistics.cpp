/*
 * Answers a host's polling by forwarding each question to the piece store the object was bound to.
 * Most getters take a fresh statistics snapshot and pick one field from it, so nothing is cached
 * here and two calls in a row may describe different moments. Per-file sizes, allocated bytes and
 * piece percentages come from separate store calls instead. The store is held by reference and
 * must outlive this object.
 */
#include "kernel/storage/download_statistics.h"

#include "kernel/storage/piece_store.h"

namespace vlk {

uint64_t DownloadStatistics::TotalFileHaveSize() const {
    return store_.Statistics().total_have;
}

uint64_t DownloadStatistics::SelectedFileHaveSize() const {
    return store_.Statistics().selected_have;
}

uint64_t DownloadStatistics::BadDataSize() const {
    return store_.Statistics().bad_bytes;
}

uint64_t DownloadStatistics::CheckPieceSize() const {
    return store_.Statistics().checked_bytes;
}

uint32_t DownloadStatistics::CheckPieceCount() const {
    return store_.Statistics().checked_pieces;
}

uint64_t DownloadStatistics::MaxCacheSize() const {
    return store_.Statistics().cache_capacity;
}

uint64_t DownloadStatistics::UseCacheSize() const {
    return store_.Statistics().cache_used;
}

uint64_t DownloadStatistics::WriteDiskCount() const {
    return store_.Statistics().write_requests;
}

uint64_t DownloadStatistics::RealWriteDiskCount() const {
    return store_.Statistics().write_real;
}

uint64_t DownloadStatistics::ReadDiskCount() const {
    return store_.Statistics().read_requests;
}

uint64_t DownloadStatistics::RealReadDiskCount() const {
    return store_.Statistics().read_real;
}

double DownloadStatistics::WriteDiskFrequency() const {
    return store_.Statistics().write_request_frequency;
}

double DownloadStatistics::RealWriteDiskFrequency() const {
    return store_.Statistics().write_real_frequency;
}

double DownloadStatistics::ReadDiskFrequency() const {
    return store_.Statistics().read_request_frequency;
}

double DownloadStatistics::RealReadDiskFrequency() const {
    return store_.Statistics().read_real_frequency;
}

double DownloadStatistics::DownloadTime() const {
    return store_.Statistics().download_time;
}

double DownloadStatistics::LeftTime() const {
    return store_.Statistics().left_time;
}

uint64_t DownloadStatistics::FileHaveSize(int file_index) const {
    // Tested before the cast: -1 would otherwise become index 4294967295. Indexes past the last
    // file are passed on, and the store has to answer for them.
    if (file_index < 0) return 0;
    return store_.FileHave(FileIndex(static_cast<uint32_t>(file_index)));
}

// Bypasses the statistics snapshot, because this value has to be readable while the files are
// still being opened.
uint64_t DownloadStatistics::AllocSpaceSize() const {
    return store_.AllocatedBytes();
}

std::vector<uint8_t> DownloadStatistics::PieceStatePercents() const {
    return store_.PiecePercents();
}

}  // namespace vlk
