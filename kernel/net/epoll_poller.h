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
// Registrations are kept by the socket's serial number, never by its address or descriptor
// number: both come back (a socket destroyed after a failed attempt and a new one built in the
// same storage, given the same descriptor number in the same pass), and a registration found
// under a reused key would look current while the set no longer holds the descriptor. A serial
// names one socket with one descriptor and is never given out again; the epoll event carries
// it (0 is the wake descriptor).
//
// Every socket given to Poll must stay alive until it is closed or given to Poll no more (a
// closed descriptor leaves the epoll set by itself; one that stays open is removed when it is
// missing from the next list). Poll belongs to one thread.
//
// The set's own descriptor can be watched by another epoll set (the process's event loop): it
// is readable while a registered socket is ready, so one thread waits for many such sets.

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
    // Brings the registrations in line with the sockets without waiting, so that the set's
    // descriptor (fd) becomes readable as soon as one of them is ready for what it waits for
    // now. The loop watches fd and calls Poll(0, ...) when it is readable.
    void SyncInterest(std::span<ConnectionSocket* const> sockets) { Sync(sockets, wake_fd_); }
    // Takes socket out of the set at once (it is handed to another owner, who may close it on
    // another thread before this set would notice).
    void Forget(const ConnectionSocket& socket);
    // The epoll set itself; -1 when it could not be made.
    int fd() const { return epoll_.Get(); }

private:
    struct Registration {
        ConnectionSocket* socket = nullptr;
        int fd = -1;
        uint32_t events = 0;
        uint64_t seen = 0;  // the Poll generation that last listed the socket
    };

    void Sync(std::span<ConnectionSocket* const> sockets, int wake_fd);
    // Brings the registration of serial in line with fd and the events wanted.
    void Register(uint64_t serial, Registration& entry, int fd, uint32_t wanted);
    void Remove(int fd);
    // Takes fd out of the set when serial is the registration that holds it.
    void Release(int fd, uint64_t serial);

    FileHandle epoll_;
    int wake_fd_ = -1;
    uint64_t generation_ = 0;
    // By socket serial.
    std::unordered_map<uint64_t, Registration> registered_;
    // The serial of the registration each descriptor number belongs to now.
    std::unordered_map<int, uint64_t> by_fd_;
    std::vector<epoll_event> ready_;
    PollSet fallback_;
};

}  // namespace vlk
