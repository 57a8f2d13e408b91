/*
 * Fills a snapshot's storage part from the piece store, judges completeness from those copied
 * figures, and passes finished snapshots between threads through a slot. A writer fills a
 * TaskSnapshot while it is still private, then Store publishes it; Load gives a reader shared
 * ownership, so a later Store cannot free what it reads.
 */
#include "kernel/core/task_snapshot.h"

#include <utility>

namespace vlk {

// The open test matters: with both figures at 0, the comparison alone would report completion.
bool TaskSnapshot::SelectedComplete() const {
    return store.open && !store.failed && store.selected_have >= store.selected_length;
}

bool TaskSnapshot::AllComplete() const {
    return store.open && !store.failed && store.total_have >= store.total_length;
}

void ReadStorageFigures(const PieceStore& store, uint32_t file_count, TaskSnapshot& out) {
    out.store = store.Statistics();
    out.file_have.assign(file_count, 0);
    for (uint32_t i = 0; i < file_count; ++i) out.file_have[i] = store.FileHave(FileIndex(i));
    out.piece_percents = store.PiecePercents();
    out.allocated_bytes = store.AllocatedBytes();
}

std::shared_ptr<const TaskSnapshot> TaskSnapshotSlot::Load() const {
    std::lock_guard hold(lock_);
    return current_;
}

void TaskSnapshotSlot::Store(std::shared_ptr<const TaskSnapshot> snapshot) {
    std::lock_guard hold(lock_);
    current_.swap(snapshot);
    // The previous snapshot is freed here, outside the lock, when no reader holds it.
}

}  // namespace vlk
