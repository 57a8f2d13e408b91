#pragma once
// Ctrl-C for long commands: while an InterruptGuard lives, SIGINT, SIGTERM and SIGHUP (the
// terminal went away) only set a flag that the command polls, so it can stop its work cleanly,
// saving what it must and removing its temporary files, and exit with kExitInterrupted.

#include <signal.h>

namespace pellago {

class InterruptGuard {
public:
    // Clears the flag and installs the handler; the destructor restores the previous handlers.
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // True once SIGINT, SIGTERM or SIGHUP arrived while a guard was installed.
    static bool Interrupted();

private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
    struct sigaction old_hup_ {};
};

}  // namespace pellago
