#pragma once
// EpollPoller: the wait of a thread that services many connection sockets, with a cost that
// follows the sockets that are ready rather than all of them.
//
// Each Poll is given the thread's current list of sockets, as with PollSockets: a socket's
// registration in the epoll set is brought in line with what it waits for now (PollEvents())
// before the wait, and a socket that left the list is taken out. The wait itself (epoll_wait)
// then sleeps until a socket or the wake descriptor is ready, and only the ready sockets are
// dispatched; the connect time-outs of all sockets are checked afterwards, as PollSockets does.
//
// Every socket given to Poll must stay alive until it is closed or given to Poll no more (a
// closed descriptor leaves the epoll set by itself; one that stays open is removed when it is
// missing from the next list). Poll belongs to one thread.

#include <sys/epoll.h>

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "kernel/net/connection_socket.h"
#include "kernel/net/poller.h"
#include "kernel/platform/file_handle.h"

namespace vlk {

class EpollPoller {
public:
    EpollPoller();
    EpollPoller(const EpollPoller&) = delete;
    EpollPoller& operator=(const EpollPoller&) = delete;

    // False when the epoll descriptor could not be made; Poll then falls back to poll(2).
    bool IsValid() const { return epoll_.IsOpen(); }

    // Waits up to wait_ms for the sockets or wake_fd (-1: none), dispatches the ready sockets
    // and checks every socket's connect time-out. woken tells that wake_fd became readable (it
    // is not consumed here).
    PollResult Poll(int wait_ms, std::span<ConnectionSocket* const> sockets, int wake_fd);

private:
    struct Registration {
        int fd = -1;
        uint32_t events = 0;
        uint64_t seen = 0;  // the Poll generation that last listed the socket
    };

    void Sync(std::span<ConnectionSocket* const> sockets, int wake_fd);
    void Remove(int fd);
    // Takes fd out of the set when socket is the one registered under it.
    void Release(int fd, ConnectionSocket* socket);

    FileHandle epoll_;
    int wake_fd_ = -1;
    uint64_t generation_ = 0;
    std::unordered_map<ConnectionSocket*, Registration> registered_;
    // Which socket each registered descriptor number belongs to now.
    std::unordered_map<int, ConnectionSocket*> by_fd_;
    std::vector<epoll_event> ready_;
    PollSet fallback_;
};

}  // namespace vlk
