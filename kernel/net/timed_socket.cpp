/*
 * Puts a bounded, cancellable wait in front of the plain Socket calls. Each timed operation passes
 * through WaitReady, which polls the socket together with the cancel event and records the outcome
 * in timed_out_, empty_slices_ and the last error. Only a ready result leads on to the system
 * call. Operations of several steps clear the cancel event once themselves and then wait with
 * kKeep, while single-step ones let WaitReady clear it.
 */
#include "kernel/net/timed_socket.h"

#include <poll.h>

#include <cerrno>
#include <cstdint>

namespace vlk {

TimedSocket::Wait TimedSocket::WaitReady(bool for_write, int timeout_ms, CancelMode cancel) {
    if (cancel == CancelMode::kClear) cancel_event_.Clear();
    timed_out_ = false;
    empty_slices_ = 0;
    SetLastError(0);
    if (!is_open()) {
        SetLastError(EBADF);
        return Wait::kFailed;
    }
    pollfd entries[2] = {
        {handle(), static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
        {cancel_event_.fd(), POLLIN, 0},
    };
    // Without a valid cancel event only the socket is polled. The second entry's revents is then
    // zero on every pass, so the wait cannot report a cancel.
    const nfds_t count = cancel_event_.IsValid() ? 2 : 1;
    int64_t elapsed = 0;
    for (;;) {
        entries[0].revents = entries[1].revents = 0;
        const int result = ::poll(entries, count, kSliceMs);
        if (result < 0) {
            if (errno == EINTR) continue;  // a signal is no failure; the slice starts again
            SetLastError(errno);
            return Wait::kFailed;
        }
        // Any bit counts, including POLLERR and POLLHUP, so the system call that follows reports
        // the actual error. The socket is tested first: if a cancel arrives in the same poll, the
        // operation still goes ahead.
        if (entries[0].revents != 0) return Wait::kReady;
        if (entries[1].revents != 0) return Wait::kCancelled;
        ++empty_slices_;
        // Compared before the slice just spent is added. With a time-out of 100, the empty slices
        // see elapsed 0, 60 and 120, so the third one ends the wait after about 180 ms.
        if (elapsed >= timeout_ms) {
            timed_out_ = true;
            SetLastError(ETIMEDOUT);
            return Wait::kTimedOut;
        }
        elapsed += kSliceMs;
    }
}

bool TimedSocket::AcceptTimed(Socket& into, int timeout_ms) {
    if (WaitReady(false, timeout_ms, CancelMode::kClear) != Wait::kReady) return false;
    return Socket::Accept(into);
}

bool TimedSocket::ConnectTimed(std::string_view ip_text, int port, int timeout_ms) {
    sockaddr_in address{};
    if (!MakeIpv4Address(ip_text, port, address)) {
        // No wait will run for a refused address, so the results of the previous operation are
        // reset here by hand.
        cancel_event_.Clear();
        timed_out_ = false;
        empty_slices_ = 0;
        SetLastError(EINVAL);
        return false;
    }
    return ConnectTimed(address, timeout_ms);
}

bool TimedSocket::ConnectTimed(const sockaddr_in& address, int timeout_ms) {
    const sockaddr_in copy = address;
    return ConnectTimed(reinterpret_cast<const sockaddr*>(&copy), timeout_ms);
}

bool TimedSocket::ConnectTimed(const sockaddr* address, int timeout_ms) {
    // Cleared before the attempt begins, and the wait below uses kKeep, so a Cancel that arrives
    // while connect is being started still ends the wait.
    cancel_event_.Clear();
    timed_out_ = false;
    empty_slices_ = 0;
    SetLastError(0);
    if (!SetBlocking(false, true)) return false;
    // These errno values mean the attempt may still be under way, so the wait decides. An
    // immediate success takes the same path, as the socket is then already writable.
    if (::connect(handle(), address, sizeof(sockaddr_in)) != 0 && errno != EINPROGRESS &&
        errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR) {
        // Saved before SetBlocking, whose fcntl calls could overwrite errno; passing false keeps
        // them from replacing the stored error.
        SetLastError(errno);
        SetBlocking(true, false);
        return false;
    }
    const bool writable = WaitReady(true, timeout_ms, CancelMode::kKeep) == Wait::kReady;
    // SetBlocking stands first so that the mode is restored whatever the wait returned. When it
    // succeeds it leaves the last error alone, so ETIMEDOUT from the wait survives.
    if (!SetBlocking(true, true) || !writable) return false;
    int attempt_error = 0;
    socklen_t length = sizeof attempt_error;
    if (::getsockopt(handle(), SOL_SOCKET, SO_ERROR, &attempt_error, &length) != 0) {
        attempt_error = errno;
    }
    if (attempt_error != 0) {
        SetLastError(attempt_error);
        return false;
    }
    return true;
}

int TimedSocket::ReceiveStep(void* buffer, int size, int timeout_ms, int flags, CancelMode cancel) {
    if (WaitReady(false, timeout_ms, cancel) != Wait::kReady) return -1;
    // The qualified call bypasses an override of Receive in a derived class, so the readiness just
    // waited for is used by the recv on this same descriptor.
    return Socket::Receive(buffer, size, flags);
}

int TimedSocket::SendStep(const void* data, int length, int timeout_ms, int flags,
                          CancelMode cancel) {
    if (WaitReady(true, timeout_ms, cancel) != Wait::kReady) return -1;
    return Socket::Send(data, length, flags);
}

int TimedSocket::ReceiveTimed(void* buffer, int size, int timeout_ms, int flags) {
    return ReceiveStep(buffer, size, timeout_ms, flags, CancelMode::kClear);
}

int TimedSocket::SendTimed(const void* data, int length, int timeout_ms, int flags) {
    return SendStep(data, length, timeout_ms, flags, CancelMode::kClear);
}

bool TimedSocket::ReceiveAllTimed(void* buffer, int length, int timeout_ms, int flags) {
    cancel_event_.Clear();
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (int done = 0; done < length;) {
        const int got =
            ReceiveStep(bytes + done, length - done, timeout_ms, flags, CancelMode::kKeep);
        if (got <= 0) return false;
        done += got;
    }
    return true;
}

bool TimedSocket::SendAllTimed(const void* data, int length, int timeout_ms, int flags) {
    cancel_event_.Clear();
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int done = 0; done < length;) {
        const int sent =
            SendStep(bytes + done, length - done, timeout_ms, flags, CancelMode::kKeep);
        if (sent <= 0) return false;
        done += sent;
    }
    return true;
}

bool TimedSocket::ReceiveByteTimed(uint8_t* byte, int timeout_ms, int flags) {
    return ReceiveAllTimed(byte, 1, timeout_ms, flags);
}

bool TimedSocket::SendByteTimed(uint8_t value, int timeout_ms, int flags) {
    return SendAllTimed(&value, 1, timeout_ms, flags);
}

int TimedSocket::ReceiveFromTimed(void* buffer, int size, sockaddr_in* from, int timeout_ms,
                                  int flags) {
    sockaddr_in local{};
    const int result =
        ReceiveFromTimed(buffer, size, reinterpret_cast<sockaddr*>(&local), timeout_ms, flags);
    // When the wait fails, local is still zeroed and from receives those zeros. The pointer form
    // below leaves from untouched in that case.
    if (from) *from = local;
    return result;
}

int TimedSocket::ReceiveFromTimed(void* buffer, int size, sockaddr* from, int timeout_ms,
                                  int flags) {
    if (WaitReady(false, timeout_ms, CancelMode::kClear) != Wait::kReady) return -1;
    return Socket::ReceiveFrom(buffer, size, from, flags);
}

int TimedSocket::SendToTimed(const void* data, int length, const sockaddr_in& to, int timeout_ms,
                             int flags) {
    const sockaddr_in copy = to;
    return SendToTimed(data, length, reinterpret_cast<const sockaddr*>(&copy), timeout_ms, flags);
}

int TimedSocket::SendToTimed(const void* data, int length, const sockaddr* to, int timeout_ms,
                             int flags) {
    if (WaitReady(true, timeout_ms, CancelMode::kClear) != Wait::kReady) return -1;
    return Socket::SendTo(data, length, to, flags);
}

}  // namespace vlk
