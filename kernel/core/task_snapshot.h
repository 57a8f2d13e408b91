#pragma once
// TaskSnapshot: everything a host reads about one download task through the Stat family and the
// finished queries, copied in one go by the thread that owns the task's components (the event
// loop while the task is on it, the start-up thread or the releasing thread otherwise). A
// snapshot never changes once published; TaskSnapshotSlot hands the latest one to host threads,
// which so never wait for a pass, a disk write or a lock the loop holds while it works.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/core/task_trackers.h"
#include "kernel/peer/connection_manager.h"
#include "kernel/storage/piece_store.h"

namespace vlk {

struct TaskSnapshot {
    // Storage values (all 0 while the piece store is not open, but the allocation progress).
    StoreStatistics store;
    std::vector<uint64_t> file_have;  // one entry per file of the torrent
    std::vector<uint8_t> piece_percents;
    uint64_t allocated_bytes = 0;

    // Transfer values: the task's rate measures, connections and picker.
    uint64_t downloaded = 0;
    uint64_t uploaded = 0;
    double download_rate = 0;
    double upload_rate = 0;
    ConnectionCounts counts;
    PeerKinds kinds;
    double health_rate = 0;
    size_t departed_seeds = 0;
    // Connections whose handshake is done, in list order, and the outgoing ones among them.
    std::vector<PeerSnapshot> peers;
    std::vector<PeerEndpoint> outgoing;
    // The tracker URLs of every announce group, and the seeds and peers they last reported (the
    // sampler's sums).
    std::vector<AnnounceRow> trackers;
    int32_t total_seeds = 0;
    int32_t total_peers = 0;

    // The selected files, and every byte, are present (an open store that has not failed).
    bool SelectedComplete() const;
    bool AllComplete() const;
};

// Copies the storage values of store, which holds file_count files, into out.
void ReadStorageFigures(const PieceStore& store, uint32_t file_count, TaskSnapshot& out);

// The latest published snapshot. The lock is held only to swap or copy the pointer.
class TaskSnapshotSlot {
public:
    TaskSnapshotSlot() : current_(std::make_shared<const TaskSnapshot>()) {}
    std::shared_ptr<const TaskSnapshot> Load() const;
    void Store(std::shared_ptr<const TaskSnapshot> snapshot);

private:
    mutable std::mutex lock_;
    std::shared_ptr<const TaskSnapshot> current_;
};

}  // namespace vlk
