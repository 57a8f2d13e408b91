#pragma once
// Locks and the owner-thread check.
//
// A component that only its task's owner touches (the event loop while the task is on it, the
// start-up or releasing thread before and after, serialised with the hand-over) takes no lock.
// OwnerThread records which thread owns such a component while it is bound, and Check(), at the
// component's entry points, asserts in debug builds that the caller is that thread: one
// thread-id compare, nothing at all with NDEBUG. While unbound nothing is checked; the task
// binds its components when it joins the loop and unbinds them when it leaves.
//
// An object that several threads really share (a hand-over queue, a published snapshot slot)
// keeps a lock of its own; RecursiveLock is for those whose members call one another.

#include <atomic>
#include <cassert>
#include <mutex>
#include <thread>

namespace vlk {

using RecursiveLock = std::recursive_mutex;
using ScopedLock = std::lock_guard<std::recursive_mutex>;

class OwnerThread {
public:
    OwnerThread() = default;
    // A copy starts unbound: the copied object is not yet anyone's.
    OwnerThread(const OwnerThread&) {}
    OwnerThread& operator=(const OwnerThread&) { return *this; }

    // From now on only id may call; a default id unbinds.
    void Bind(std::thread::id id) { owner_.store(id, std::memory_order_relaxed); }
    void Unbind() { Bind(std::thread::id()); }
    std::thread::id Owner() const { return owner_.load(std::memory_order_relaxed); }

    void Check() const {
#ifndef NDEBUG
        const std::thread::id owner = owner_.load(std::memory_order_relaxed);
        assert(owner == std::thread::id() || owner == std::this_thread::get_id());
#endif
    }

private:
    std::atomic<std::thread::id> owner_{};
};

}  // namespace vlk
