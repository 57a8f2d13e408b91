#pragma once
// Every object shared between threads guards itself with one recursive lock, so a member that
// holds the lock may call another member that takes it again.

#include <mutex>

namespace vlk {

using RecursiveLock = std::recursive_mutex;
using ScopedLock = std::lock_guard<std::recursive_mutex>;

}  // namespace vlk
