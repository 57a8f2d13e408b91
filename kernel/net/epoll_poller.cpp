#include "kernel/net/epoll_poller.h"

#include <poll.h>

#include <cerrno>

namespace vlk {

namespace {

// A registration's data: the socket, or null for the wake descriptor.
epoll_event Event(uint32_t events, ConnectionSocket* socket) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = socket;
    return event;
}

}  // namespace

EpollPoller::EpollPoller() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

void EpollPoller::Remove(int fd) {
    // A closed descriptor already left the set: the error is expected then.
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
}

void EpollPoller::Sync(std::span<ConnectionSocket* const> sockets, int wake_fd) {
    if (wake_fd != wake_fd_) {
        if (wake_fd_ >= 0) Remove(wake_fd_);
        epoll_event event = Event(EPOLLIN, nullptr);
        if (wake_fd >= 0) ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_fd, &event);
        wake_fd_ = wake_fd;
    }
    ++generation_;
    for (ConnectionSocket* socket : sockets) {
        // poll(2) and epoll share the values of the read, write, error and hang-up bits.
        const auto wanted = static_cast<uint32_t>(socket->PollEvents());
        const int fd = wanted != 0 ? socket->handle() : -1;
        auto [it, inserted] = registered_.try_emplace(socket);
        Registration& entry = it->second;
        entry.seen = generation_;
        if (!inserted && entry.fd == fd && entry.events == wanted) continue;
        if (entry.fd >= 0 && entry.fd != fd) Release(entry.fd, socket);
        if (fd >= 0) {
            // A socket that closed kept its number in our books; the number now belongs here.
            auto owner = by_fd_.find(fd);
            if (owner != by_fd_.end() && owner->second != socket) {
                registered_[owner->second].fd = -1;
                by_fd_.erase(owner);
            }
            epoll_event event = Event(wanted, socket);
            const int op = entry.fd == fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
            if (::epoll_ctl(epoll_.Get(), op, fd, &event) != 0) {
                // The set's view differs (the descriptor was closed and reopened, or is still
                // registered): the other operation brings it in line.
                ::epoll_ctl(epoll_.Get(), op == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd,
                            &event);
            }
            by_fd_[fd] = socket;
        }
        entry.fd = fd;
        entry.events = fd >= 0 ? wanted : 0;
    }
    // Sockets that left the list (closed, or moved to a thread of their own).
    for (auto it = registered_.begin(); it != registered_.end();) {
        if (it->second.seen == generation_) {
            ++it;
            continue;
        }
        if (it->second.fd >= 0) Release(it->second.fd, it->first);
        it = registered_.erase(it);
    }
}

void EpollPoller::Release(int fd, ConnectionSocket* socket) {
    auto owner = by_fd_.find(fd);
    // Only the socket that holds the number now takes it out of the set.
    if (owner == by_fd_.end() || owner->second != socket) return;
    by_fd_.erase(owner);
    Remove(fd);
}

PollResult EpollPoller::Poll(int wait_ms, std::span<ConnectionSocket* const> sockets, int wake_fd) {
    if (!IsValid()) return PollSockets(wait_ms, sockets, wake_fd, fallback_);
    Sync(sockets, wake_fd);
    ready_.resize(std::max<size_t>(sockets.size() + 1, 16));
    PollResult result;
    int found = ::epoll_wait(epoll_.Get(), ready_.data(), static_cast<int>(ready_.size()),
                             wait_ms > 0 ? wait_ms : 0);
    if (found < 0) {
        if (errno != EINTR) {
            result.ready = -1;
            return result;
        }
        found = 0;
    }
    for (int i = 0; i < found; ++i) {
        const epoll_event& event = ready_[static_cast<size_t>(i)];
        auto* socket = static_cast<ConnectionSocket*>(event.data.ptr);
        if (socket == nullptr) {
            result.woken = true;
            continue;
        }
        const auto it = registered_.find(socket);
        // A callback of an earlier socket may have closed this one meanwhile.
        if (it == registered_.end() || it->second.fd < 0 || socket->handle() != it->second.fd)
            continue;
        if (socket->DispatchEvents(static_cast<short>(it->second.events),
                                   static_cast<short>(event.events)))
            ++result.ready;
    }
    for (ConnectionSocket* socket : sockets) socket->CheckConnectTimeout();
    return result;
}

}  // namespace vlk
