#pragma once
// TimedSocket: a Socket whose blocking operations wait for readiness in 60 ms slices, so every
// call has a time-out in milliseconds and can be cancelled from another thread. The tracker,
// HTTP and proxy clients use it for request/response exchanges.
//
// The timed wait behind every *Timed operation:
//
//   start: clear the cancel event, timed_out = false, last_error = 0, elapsed = 0
//   loop:  poll this socket (read side for accept/receive, write side for connect/send) and
//          the cancel event, 60 ms
//            cancel event set -> cancelled (last_error stays 0)
//            socket ready     -> ready: one system call, its result is returned
//            poll failed      -> failed, last_error = errno
//            nothing, elapsed >= timeout -> timed out: timed_out = true, last_error = ETIMEDOUT
//            nothing, otherwise          -> elapsed += 60, next slice
//
// So a time-out of T ms ends after the first empty slice at which 60k >= T (a time-out of 0
// after one empty slice, 1000 ms after 18). A cancelled, failed or timed-out wait makes the
// operation fail (false, or -1 for data calls) without another system call.
//
// Cancel is the one operation meant for another thread. The cancel event is polled together with
// the socket, so a Cancel ends the wait at once rather than at the end of the slice. A Cancel
// that comes before an operation starts is cleared by that operation and has no effect; the
// looping operations (ReceiveAllTimed, SendAllTimed and the byte forms) clear it only once, at
// their start, so a Cancel between two of their steps is not lost.
//
// ConnectTimed connects without blocking and waits for the socket to become writable. Linux
// reports a refused or failed attempt as writable too, so the attempt's own error (SO_ERROR) is
// read then: the call fails at once with that errno (ECONNREFUSED ...) instead of waiting for the
// time-out. The socket is switched back to blocking in every case.

#include <cstdint>
#include <string_view>

#include "kernel/net/socket.h"
#include "kernel/platform/wakeup_event.h"

namespace vlk {

class TimedSocket : public Socket {
public:
    // Length of one wait slice.
    static constexpr int kSliceMs = 60;

    TimedSocket() = default;
    TimedSocket(TimedSocket&&) noexcept = default;
    TimedSocket& operator=(TimedSocket&&) noexcept = default;

    virtual bool AcceptTimed(Socket& into, int timeout_ms);
    virtual bool ConnectTimed(std::string_view ip_text, int port, int timeout_ms);
    virtual bool ConnectTimed(const sockaddr_in& address, int timeout_ms);
    virtual bool ConnectTimed(const sockaddr* address, int timeout_ms);

    // One recv/send after a ready wait; -1 when cancelled, timed out or the wait failed.
    virtual int ReceiveTimed(void* buffer, int size, int timeout_ms, int flags);
    virtual int SendTimed(const void* data, int length, int timeout_ms, int flags);
    // Loops of ReceiveTimed/SendTimed until length bytes went through; the time-out applies to
    // each single step.
    virtual bool ReceiveAllTimed(void* buffer, int length, int timeout_ms, int flags);
    virtual bool SendAllTimed(const void* data, int length, int timeout_ms, int flags);
    virtual bool ReceiveByteTimed(uint8_t* byte, int timeout_ms, int flags);
    virtual bool SendByteTimed(uint8_t value, int timeout_ms, int flags);

    virtual int ReceiveFromTimed(void* buffer, int size, sockaddr_in* from, int timeout_ms,
                                 int flags);
    virtual int ReceiveFromTimed(void* buffer, int size, sockaddr* from, int timeout_ms, int flags);
    virtual int SendToTimed(const void* data, int length, const sockaddr_in& to, int timeout_ms,
                            int flags);
    virtual int SendToTimed(const void* data, int length, const sockaddr* to, int timeout_ms,
                            int flags);

    // Ends the running timed wait of this socket; safe from any thread.
    void Cancel() { cancel_event_.Signal(); }

    // True when the last timed operation ended by its time-out.
    bool timed_out() const { return timed_out_; }
    // Empty slices the last timed wait went through (diagnostic; shows the slice rule).
    int empty_slices() const { return empty_slices_; }

private:
    enum class Wait { kReady, kCancelled, kTimedOut, kFailed };
    enum class CancelMode { kClear, kKeep };

    // The timed wait; for_write selects the write side. kClear clears the cancel event first.
    Wait WaitReady(bool for_write, int timeout_ms, CancelMode cancel);
    int ReceiveStep(void* buffer, int size, int timeout_ms, int flags, CancelMode cancel);
    int SendStep(const void* data, int length, int timeout_ms, int flags, CancelMode cancel);

    WakeupEvent cancel_event_;
    bool timed_out_ = false;
    int empty_slices_ = 0;
};

}  // namespace vlk
