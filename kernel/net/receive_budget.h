#pragma once
// ReceiveBudget: the bytes that the receive buffers of all connection sockets may hold together,
// so that many peers cannot add up to more memory than one limit (64 MiB by default) however
// they pace their messages.
//
// Each ConnectionSocket charges the capacity of its receive buffer to one budget (the process
// budget unless it is given another). It grows its buffer with what the budget has left
// (TakeUpTo grants the room under the limit, possibly less than asked), up to its receive
// limit; a socket refused stops reading and its data waits in the kernel. One part is granted
// whatever the budget holds:
//
//   floor   the bytes its owner needs to complete the largest message it keeps (one frame of
//           the peer protocol). When the budget cannot cover a socket's floor, the rest of the
//           floor is taken beyond the limit (Take), so every connection can always finish the
//           message it is reading: nothing waits on memory another connection holds, and no set
//           of half-received messages can stall them all.
//
// Fairness: a socket takes at most one read pass (bounded by its receive limit), and it gives
// back whatever its owner did not keep as soon as the owner has parsed the pass, so the room
// goes round the sockets pass by pass: one fast peer holds it only while its own pass runs,
// and a socket that was refused finds it again at its next poll. Between passes a socket holds
// only the unfinished message its owner kept.
//
// Only floors go beyond the limit, so used() stays under limit() plus the floors of the sockets
// that found the budget full (each at most one message of its connection).
//
// Thread-safe: sockets on any thread (the event loop, a test that drives a task itself) share
// one budget through atomic operations only.

#include <atomic>
#include <cstdint>

namespace vlk {

class ReceiveBudget {
public:
    static constexpr int64_t kDefaultLimit = int64_t{64} << 20;

    explicit ReceiveBudget(int64_t limit = kDefaultLimit) : limit_(limit) {}
    ReceiveBudget(const ReceiveBudget&) = delete;
    ReceiveBudget& operator=(const ReceiveBudget&) = delete;

    // The budget of the process, with the default limit; sockets use it unless given another.
    static ReceiveBudget& Process();

    // Takes bytes whatever the limit (a floor).
    void Take(int64_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
    // Takes up to bytes of the room left under the limit; returns what was taken (0 when none).
    int64_t TakeUpTo(int64_t bytes);
    void Give(int64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

    int64_t limit() const { return limit_; }
    int64_t used() const { return used_.load(std::memory_order_relaxed); }
    // Room left under the limit; 0 when the floors alone reach it.
    int64_t room() const;

private:
    const int64_t limit_;
    std::atomic<int64_t> used_{0};
};

}  // namespace vlk
