#include "kernel/storage/download_statistics.h"

#include "kernel/storage/piece_store.h"

namespace vlk {

bool DownloadStatistics::IsOpen() const {
    return store_.IsOpen();
}

uint64_t DownloadStatistics::TotalFileHaveSize() const {
    return IsOpen() ? store_.progress().TotalHave() : 0;
}

uint64_t DownloadStatistics::SelectedFileHaveSize() const {
    return IsOpen() ? store_.progress().SelectedHave() : 0;
}

uint64_t DownloadStatistics::FileHaveSize(int file_index) const {
    if (!IsOpen() || file_index < 0) return 0;
    const FileProgress& progress = store_.progress();
    ScopedLock hold(progress.Lock());
    const auto index = static_cast<uint32_t>(file_index);
    if (index >= progress.FileCount()) return 0;
    return progress.FileHave(FileIndex(index));
}

uint64_t DownloadStatistics::BadDataSize() const {
    return IsOpen() ? store_.BadBytes() : 0;
}

uint64_t DownloadStatistics::CheckPieceSize() const {
    return IsOpen() ? store_.CheckedBytes() : 0;
}

uint32_t DownloadStatistics::CheckPieceCount() const {
    return IsOpen() ? store_.CheckedPieces() : 0;
}

uint64_t DownloadStatistics::MaxCacheSize() const {
    if (!IsOpen()) return 0;
    return store_.write_cache().Capacity() + store_.read_cache().Capacity();
}

uint64_t DownloadStatistics::UseCacheSize() const {
    if (!IsOpen()) return 0;
    return store_.read_cache().Used() + store_.write_cache().Used();
}

uint64_t DownloadStatistics::WriteDiskCount() const {
    return IsOpen() ? store_.write_counter().Requests() : 0;
}

uint64_t DownloadStatistics::RealWriteDiskCount() const {
    return IsOpen() ? store_.write_counter().Real() : 0;
}

uint64_t DownloadStatistics::ReadDiskCount() const {
    return IsOpen() ? store_.read_counter().Requests() : 0;
}

uint64_t DownloadStatistics::RealReadDiskCount() const {
    return IsOpen() ? store_.read_counter().Real() : 0;
}

double DownloadStatistics::WriteDiskFrequency() const {
    return IsOpen() ? store_.write_counter().RequestFrequency() : 0;
}

double DownloadStatistics::RealWriteDiskFrequency() const {
    return IsOpen() ? store_.write_counter().RealFrequency() : 0;
}

double DownloadStatistics::ReadDiskFrequency() const {
    return IsOpen() ? store_.read_counter().RequestFrequency() : 0;
}

double DownloadStatistics::RealReadDiskFrequency() const {
    return IsOpen() ? store_.read_counter().RealFrequency() : 0;
}

uint64_t DownloadStatistics::AllocSpaceSize() const {
    return store_.files().AllocatedBytes();
}

std::vector<uint8_t> DownloadStatistics::PieceStatePercents() const {
    const PieceStates& states = store_.states();
    ScopedLock hold(states.Lock());
    std::vector<uint8_t> percents(states.IsReady() ? states.PieceCount() : 0);
    if (!percents.empty()) states.CopyPercents(percents.data());
    return percents;
}

double DownloadStatistics::DownloadTime() const {
    return IsOpen() ? store_.estimator().Elapsed() : 0;
}

double DownloadStatistics::LeftTime() const {
    if (!IsOpen()) return 0;
    uint64_t selected_length = 0;
    uint64_t selected_have = 0;
    {
        const FileProgress& progress = store_.progress();
        ScopedLock hold(progress.Lock());
        selected_length = progress.SelectedLength();
        selected_have = progress.SelectedHave();
    }
    const int64_t remaining = selected_have >= selected_length
                                  ? 0
                                  : static_cast<int64_t>(selected_length - selected_have);
    return store_.estimator().TimeLeft(remaining);
}

}  // namespace vlk
