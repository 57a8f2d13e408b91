/*
 * Turns stop signals into one process-wide flag: the handler only stores true, commands poll it,
 * and the guard swaps the handlers in and out.
 */
#include "cli/interrupt.h"

#include <atomic>

namespace pellago {

namespace {

// Lock-free, so the handler may set it.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
    g_interrupted.store(true);
}

}  // namespace

InterruptGuard::InterruptGuard() {
    // Cleared before the handlers go in; clearing afterwards could erase a signal that had just
    // arrived.
    g_interrupted.store(false);
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
    sigaction(SIGHUP, &action, &old_hup_);
}

InterruptGuard::~InterruptGuard() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGHUP, &old_hup_, nullptr);
}

bool InterruptGuard::Interrupted() {
    return g_interrupted.load();
}

}  // namespace pellago
