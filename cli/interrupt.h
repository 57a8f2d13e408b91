#pragma once
// Ctrl-C for long commands: while an InterruptGuard lives, SIGINT and SIGTERM only set a flag
// that the command polls, so it can stop its work cleanly and exit with kExitInterrupted.

#include <signal.h>

namespace pellago {

class InterruptGuard {
public:
    // Clears the flag and installs the handler; the destructor restores the previous handlers.
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // True once SIGINT or SIGTERM arrived while a guard was installed.
    static bool Interrupted();

private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

}  // namespace pellago
