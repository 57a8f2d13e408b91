/*
 * Counts bytes against one shared limit with atomics, granting partial room instead of blocking.
 */
#include "kernel/net/receive_budget.h"

#include <algorithm>

namespace vlk {

ReceiveBudget& ReceiveBudget::Process() {
    static ReceiveBudget budget;
    return budget;
}

int64_t ReceiveBudget::TakeUpTo(int64_t bytes) {
    int64_t used = used_.load(std::memory_order_relaxed);
    for (;;) {
        const int64_t taken = std::min(bytes, limit_ - used);
        if (taken <= 0) return 0;
        // A failed exchange reloads used, so the grant is worked out afresh: limit 100, used 90,
        // asked 30 gives 10.
        if (used_.compare_exchange_weak(used, used + taken, std::memory_order_relaxed)) {
            return taken;
        }
    }
}

int64_t ReceiveBudget::room() const {
    return std::max<int64_t>(0, limit_ - used());
}

}  // namespace vlk
