#pragma once
// Read access to a piece store's members for assertions in tests (the store names the inspector
// a friend). Production code reads the store only through its own operations. The members are
// read without the store lock: use it while no other thread works on the store, or for members
// that lock themselves (caches, counters, slot map, file progress).

#include "kernel/storage/piece_store.h"

namespace vlk {

class PieceStoreInspector {
public:
    explicit PieceStoreInspector(PieceStore& store) : store_(store) {}

    const PieceStates& states() const { return store_.states_; }
    const SlotMap& slots() const { return store_.slots_; }
    const FileProgress& progress() const { return store_.progress_; }
    const FileSet& files() const { return store_.files_; }
    WriteCache& write_cache() const { return store_.write_cache_; }
    ReadCache& read_cache() const { return store_.read_cache_; }
    const DiskCounter& read_counter() const { return store_.read_counter_; }

private:
    PieceStore& store_;
};

inline PieceStoreInspector Inspect(PieceStore& store) {
    return PieceStoreInspector(store);
}
// For a store a test holds as const: the inspector only reads.
inline PieceStoreInspector Inspect(const PieceStore& store) {
    return PieceStoreInspector(const_cast<PieceStore&>(store));
}

}  // namespace vlk
