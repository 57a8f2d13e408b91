#include "kernel/net/poller.h"

#include <cerrno>

namespace vlk {

PollResult PollSockets(int wait_ms, std::span<ConnectionSocket* const> sockets, int wake_fd,
                       PollSet& set) {
    PollResult result;
    set.ready.clear();
    const size_t count = sockets.size();
    set.entries.resize(count + (wake_fd >= 0 ? 1 : 0));
    for (size_t i = 0; i < count; ++i) {
        const short events = sockets[i]->PollEvents();
        // A negative descriptor is skipped by poll(2): the socket has nothing to wait for.
        set.entries[i] = pollfd{events != 0 ? sockets[i]->handle() : -1, events, 0};
    }
    if (wake_fd >= 0) set.entries[count] = pollfd{wake_fd, POLLIN, 0};

    // With nothing to watch, poll(2) just sleeps wait_ms.
    int found = ::poll(set.entries.data(), set.entries.size(), wait_ms > 0 ? wait_ms : 0);
    if (found < 0) {
        if (errno != EINTR) {
            result.ready = -1;
            return result;
        }
        found = 0;  // interrupted by a signal: an empty poll
    }
    if (found > 0) {
        for (size_t i = 0; i < count; ++i) {
            const pollfd& entry = set.entries[i];
            // A callback of an earlier socket may have closed this one meanwhile.
            if (entry.revents == 0 || entry.fd < 0 || sockets[i]->handle() != entry.fd) continue;
            if (sockets[i]->DispatchEvents(entry.events, entry.revents)) set.ready.push_back(i);
        }
        result.woken = wake_fd >= 0 && set.entries[count].revents != 0;
    }
    for (ConnectionSocket* socket : sockets) socket->CheckConnectTimeout();
    result.ready = static_cast<int>(set.ready.size());
    return result;
}

}  // namespace vlk
