/*
 * Returns the calling thread's Linux thread id as an unsigned number.
 */
#include "kernel/platform/thread_id.h"

#include <unistd.h>

namespace vlk {

uint32_t CurrentThreadId() {
    return static_cast<uint32_t>(gettid());
}

}  // namespace vlk
