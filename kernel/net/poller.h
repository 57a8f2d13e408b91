#pragma once
// SocketPoller: one poll(2) call over all of a thread's connection sockets and a wake event.
//
// A pass of the thread that services connections is
//
//   result = poller.Poll(wait_ms, sockets);   // waits until a socket is ready, Wake() is
//                                             // called or wait_ms ends, whichever is first
//   ... the ready sockets were dispatched (their callbacks ran) and the connect time-outs of
//   all were checked; ready() lists the list positions of those that were ready ...
//
// so the thread's idle wait and its socket wait are the same call: it ends early when a socket
// is ready, and another thread that gives it work (a timed task queued, a stop requested) calls
// Wake(). A Wake that comes while the thread is not waiting makes the next Poll return at once,
// so no wake-up is lost between computing wait_ms and waiting.
//
// No socket is registered: each Poll builds its poll set from the list it is given (each
// socket's PollEvents()), so a socket that was closed, recreated or accepted since the last pass
// needs no bookkeeping. Sockets with nothing to wait for (a connected socket with an empty send
// buffer that does not want on_sendable, a closed one) cost no wake-ups, so idle connections let
// the thread sleep for the whole wait.
//
// Poll, ready() and the list belong to the servicing thread; Wake() may come from any thread.

#include <poll.h>

#include <cstddef>
#include <span>
#include <vector>

#include "kernel/net/connection_socket.h"
#include "kernel/platform/wakeup_event.h"

namespace vlk {

struct PollResult {
    int ready = 0;       // sockets dispatched; -1 when poll(2) failed (nothing was dispatched)
    bool woken = false;  // the wait ended by Wake()
};

// Reusable storage for one poll set.
struct PollSet {
    std::vector<pollfd> entries;
    std::vector<size_t> ready;
};

// The poll shared by ConnectionSocket::Poll/PollMany and SocketPoller: one poll(2) over the
// sockets' PollEvents() and, when wake_fd >= 0, that descriptor for POLLIN; dispatches the ready
// sockets in list order, then checks the connect time-out of every socket (not after a poll
// failure). set.ready receives the list positions of the dispatched sockets.
PollResult PollSockets(int wait_ms, std::span<ConnectionSocket* const> sockets, int wake_fd,
                       PollSet& set);

class SocketPoller {
public:
    SocketPoller() = default;
    SocketPoller(const SocketPoller&) = delete;
    SocketPoller& operator=(const SocketPoller&) = delete;

    // Waits at most wait_ms (0: just looks) for the sockets or a Wake; the wake that ended the
    // wait is consumed.
    PollResult Poll(int wait_ms, std::span<ConnectionSocket* const> sockets);
    // List positions (in the list of the last Poll) of the sockets found ready, ascending.
    std::span<const size_t> ready() const { return set_.ready; }
    // Ends the current or the next Poll early; safe from any thread.
    void Wake() { wake_.Signal(); }

private:
    WakeupEvent wake_;
    PollSet set_;
};

}  // namespace vlk
