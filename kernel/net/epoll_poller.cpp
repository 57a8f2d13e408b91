#include "kernel/net/epoll_poller.h"

#include <poll.h>

#include <cerrno>

namespace vlk {

namespace {

// The serial of the wake descriptor's registration; sockets' serials start at 1.
constexpr uint64_t kWakeSerial = 0;

epoll_event Event(uint32_t events, uint64_t serial) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = serial;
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
        epoll_event event = Event(EPOLLIN, kWakeSerial);
        if (wake_fd >= 0) ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_fd, &event);
        wake_fd_ = wake_fd;
    }
    ++generation_;
    for (ConnectionSocket* socket : sockets) {
        // poll(2) and epoll share the values of the read, write, error and hang-up bits.
        const auto wanted = static_cast<uint32_t>(socket->PollEvents());
        const int fd = wanted != 0 ? socket->handle() : -1;
        auto [it, inserted] = registered_.try_emplace(socket->serial());
        Registration& entry = it->second;
        entry.socket = socket;
        entry.seen = generation_;
        if (!inserted && entry.fd == fd && entry.events == wanted) continue;
        Register(it->first, entry, fd, wanted);
    }
    // Sockets that left the list (closed, destroyed, or moved to a thread of their own).
    for (auto it = registered_.begin(); it != registered_.end();) {
        if (it->second.seen == generation_) {
            ++it;
            continue;
        }
        if (it->second.fd >= 0) Release(it->second.fd, it->first);
        it = registered_.erase(it);
    }
}

void EpollPoller::Register(uint64_t serial, Registration& entry, int fd, uint32_t wanted) {
    if (entry.fd >= 0 && entry.fd != fd) Release(entry.fd, serial);
    if (fd >= 0) {
        // A socket that closed kept its number in our books; the number now belongs here.
        auto owner = by_fd_.find(fd);
        if (owner != by_fd_.end() && owner->second != serial) {
            auto previous = registered_.find(owner->second);
            if (previous != registered_.end()) previous->second.fd = -1;
            by_fd_.erase(owner);
        }
        epoll_event event = Event(wanted, serial);
        const int op = entry.fd == fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (::epoll_ctl(epoll_.Get(), op, fd, &event) != 0) {
            // The set's view differs (the descriptor is still registered under an entry that
            // lost it): the other operation brings it in line.
            ::epoll_ctl(epoll_.Get(), op == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd,
                        &event);
        }
        by_fd_[fd] = serial;
    }
    entry.fd = fd;
    entry.events = fd >= 0 ? wanted : 0;
}

void EpollPoller::Release(int fd, uint64_t serial) {
    auto owner = by_fd_.find(fd);
    // Only the registration that holds the number now takes it out of the set.
    if (owner == by_fd_.end() || owner->second != serial) return;
    by_fd_.erase(owner);
    Remove(fd);
}

void EpollPoller::Forget(const ConnectionSocket& socket) {
    const auto it = registered_.find(socket.serial());
    if (it == registered_.end()) return;
    if (it->second.fd >= 0) Release(it->second.fd, it->first);
    registered_.erase(it);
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
        if (event.data.u64 == kWakeSerial) {
            result.woken = true;
            continue;
        }
        const auto it = registered_.find(event.data.u64);
        if (it == registered_.end() || it->second.fd < 0) continue;
        ConnectionSocket* socket = it->second.socket;
        // A callback of an earlier socket may have closed this one meanwhile.
        if (socket->handle() != it->second.fd) continue;
        if (socket->DispatchEvents(static_cast<short>(it->second.events),
                                   static_cast<short>(event.events)))
            ++result.ready;
    }
    for (ConnectionSocket* socket : sockets) socket->CheckConnectTimeout();
    return result;
}

}  // namespace vlk
