#pragma once
// PollSockets: one poll(2) call over a list of connection sockets and, optionally, a wake
// descriptor. It is the wait EpollPoller falls back to when its epoll set could not be made.
//
// No socket is registered: each call builds its poll set from the list it is given (each
// socket's PollEvents()), so a socket that was closed or accepted since the last pass needs no
// bookkeeping. Sockets with nothing to wait for (a connected socket with an empty send buffer
// that does not want on_sendable, a closed one) cost no wake-ups.

#include <poll.h>

#include <cstddef>
#include <span>
#include <vector>

#include "kernel/net/connection_socket.h"

namespace vlk {

struct PollResult {
    int ready = 0;       // sockets dispatched; -1 when poll(2) failed (nothing was dispatched)
    bool woken = false;  // the wake descriptor became readable (it is not consumed)
};

// Reusable storage for one poll set.
struct PollSet {
    std::vector<pollfd> entries;
    std::vector<size_t> ready;
};

// One poll(2) over the sockets' PollEvents() and, when wake_fd >= 0, that descriptor for POLLIN;
// dispatches the ready sockets in list order, then checks the connect time-out of every socket
// (not after a poll failure). set.ready receives the list positions of the dispatched sockets.
PollResult PollSockets(int wait_ms, std::span<ConnectionSocket* const> sockets, int wake_fd,
                       PollSet& set);

}  // namespace vlk
