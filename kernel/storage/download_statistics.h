#pragma once
// DownloadStatistics: the storage values a host polls for one download task (have sizes, bad
// data, checking progress, caches, disk counters, allocation, piece state, download time and time
// left). The view is bound to the task's piece store when the task is set up and reads each
// value from the store's statistics snapshot (PieceStore::Statistics, PiecePercents, FileHave),
// copied under the store lock; it holds no lock of its own and reads no member of the store.
//
// While the piece store is not open every value is 0, except the allocation progress (the file
// set reports it while it is still opening) and the piece state, which copies whatever the piece
// states hold (nothing before the store opened).
//
// Pad files count as present: their have size is their length from the moment the store opens,
// so the have sizes reach the total length when the data is complete.

#include <cstdint>
#include <vector>

namespace vlk {

class PieceStore;

class DownloadStatistics {
public:
    explicit DownloadStatistics(const PieceStore& store) : store_(store) {}
    DownloadStatistics(const DownloadStatistics&) = delete;
    DownloadStatistics& operator=(const DownloadStatistics&) = delete;

    uint64_t TotalFileHaveSize() const;
    uint64_t SelectedFileHaveSize() const;
    // Present bytes of file i; 0 for an unknown file.
    uint64_t FileHaveSize(int file_index) const;
    uint64_t BadDataSize() const;
    uint64_t CheckPieceSize() const;
    uint32_t CheckPieceCount() const;
    // Write-cache plus read-cache capacity, and the bytes they hold.
    uint64_t MaxCacheSize() const;
    uint64_t UseCacheSize() const;
    uint64_t WriteDiskCount() const;
    uint64_t RealWriteDiskCount() const;
    uint64_t ReadDiskCount() const;
    uint64_t RealReadDiskCount() const;
    double WriteDiskFrequency() const;
    double RealWriteDiskFrequency() const;
    double ReadDiskFrequency() const;
    double RealReadDiskFrequency() const;
    uint64_t AllocSpaceSize() const;
    // The percent byte (0-100) of every piece, one byte per piece.
    std::vector<uint8_t> PieceStatePercents() const;
    // Seconds from the start of measurement to the latest new block.
    double DownloadTime() const;
    // Estimated seconds until the selected files are complete; 0 when unknown or done.
    double LeftTime() const;

private:
    const PieceStore& store_;
};

}  // namespace vlk
