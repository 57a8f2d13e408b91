#pragma once
// ConnectionSocket: a non-blocking TCP socket with a receive buffer, a send buffer and five
// callbacks, driven by polling on its owner's thread. It carries the listening socket and every
// peer connection.
//
//   closed --CreateNonBlocking--> created --Connect--> connecting --writable--> connected
//     ^                                                    |   [proxy handshake]     |
//     |                                       time-out / refused: on_connect(-1)      |
//     +------------------------------- Close -------------------------------------- +
//   AcceptInto / Attach enter "connected" directly; Listen makes a listening socket.
//
// One poll (the owner's EpollPoller, or PollSockets) dispatches each ready socket:
//   readable: a listening socket calls on_accept(0); a connected one reads what is available,
//             up to kReadBudget bytes, into receive_buffer (within its receive limit, floor and
//             budget, below; the poll reports the rest again), then calls on_data(0) when it
//             read anything, and afterwards gives back the buffer space the owner did not keep
//             (an emptied buffer gives back all of it). When the remote closed or the
//             connection broke, the bytes read in that pass are still reported (on_data with
//             connected() already false, so nothing more is queued), then on_closed(-1)
//             follows unless the owner closed the socket meanwhile.
//   writable: a connecting socket completes the attempt: on_connect(0), then a flush; a refused
//             attempt gives on_connect(-1). A connected one flushes: an empty send_buffer first
//             asks on_sendable(0) for more; then one send of the whole buffer; the bytes sent
//             are dropped from its front and on_sendable(0) follows when it ran empty. A send
//             error other than EWOULDBLOCK calls on_closed(-1).
// After every poll each connecting socket whose attempt is older than connect_timeout_ms
// (5000 after construction and after every Close) on the injected clock gets on_connect(-1).
//
// Callback codes: on_connect 0 made, -1 attempt failed or timed out, -2 proxy handshake failed;
// on_closed -1; on_data, on_sendable and on_accept 0. A failed attempt ends "connecting", so it
// is reported once. Callbacks run inside the poll; they may queue data, consume received data
// and Close or Detach this socket, but must not destroy it.
//
// The owner consumes receive_buffer itself and appends whole messages to send_buffer (seek to
// the end, write); they leave with the next poll. What the receive buffer holds is bounded three
// ways, so a hostile remote cannot make us hold more than its connection can use:
//   receive_limit  the most it holds; at the limit the socket stops asking for reads (its data
//                  waits in the kernel) until the owner consumes.
//   receive_floor  the part of the limit the receive budget never refuses: the owner sets it to
//                  the largest message it must be able to complete.
//   receive budget the process-wide ReceiveBudget (or one given for tests) that the buffer's
//                  capacity is charged to; above its floor a socket reads only while the budget
//                  has room, and otherwise stops asking for reads until the next poll finds
//                  room again.
// The buffer grows to exactly what a pass reads (the size the kernel reports waiting).
//
// Writability is watched only when it can lead somewhere: while connecting, while send_buffer
// holds bytes, or, with sendable_when_idle (the default), always for a connected socket, which
// calls on_sendable(0) on every poll. An owner that clears sendable_when_idle gets on_sendable
// only after its queued bytes went out, so an idle connection lets the poll sleep.
//
// Tunnelling through a proxy (SOCKS4/4a/5, HTTP CONNECT; SetProxy before Connect) runs inside
// "connecting": Connect reaches the proxy instead of the peer; once that TCP connection is up
// the ProxyHandshake's messages go out on the non-blocking send path (never waiting for the
// socket) and its replies come in on the read path. When the tunnel opens, on_connect(0)
// follows, then on_data(0) for remote bytes that came in the same segments as the proxy's reply
// (they are in receive_buffer). A refused handshake gives on_connect(-2) with proxy_error (2, 4,
// 5 or 6), also when the proxy hangs up during it; a proxy that cannot be reached gives
// on_connect(-1) as a direct attempt does.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kernel/net/peer_address.h"
#include "kernel/net/proxy_handshake.h"
#include "kernel/net/proxy_settings.h"
#include "kernel/net/receive_budget.h"
#include "kernel/net/socket.h"
#include "kernel/platform/byte_stream.h"
#include "kernel/platform/clock_source.h"

namespace vlk {

class ConnectionSocket : public Socket {
public:
    using Callback = void (*)(ConnectionSocket& socket, void* context, int code);

    static constexpr int kDefaultConnectTimeoutMs = 5000;
    // Bytes read per recv: a block at full loopback speed takes a few calls, not dozens.
    static constexpr int kReadBlock = 65536;
    // Bytes read per readiness report before the owner parses them. The poll is level-
    // triggered, so the rest is read on the next pass; draining a busy socket instead would
    // let its buffer grow to the size of the kernel's receive buffer (megabytes on loopback).
    static constexpr int kReadBudget = 4 * kReadBlock;
    // Receive bound until the owner sets its own: room for the default largest wire message.
    static constexpr int32_t kDefaultReceiveLimit = 16 * 1024 * 1024;
    // Receive floor until the owner sets its own.
    static constexpr int32_t kDefaultReceiveFloor = kReadBlock;

    // Callback codes.
    static constexpr int kConnectMade = 0;
    static constexpr int kConnectFailed = -1;
    static constexpr int kProxyFailed = -2;
    static constexpr int kConnectionLost = -1;

    // Proxy types; kNone is a direct connection.
    using ProxyType = vlk::ProxyType;

    // clock gives the state_clock and the connect time-out (seconds, only differences used).
    explicit ConnectionSocket(ClockSource clock = DefaultClock());
    ~ConnectionSocket() override;
    // Identity matters: callbacks and pollers refer to the object.
    ConnectionSocket(ConnectionSocket&&) = delete;
    ConnectionSocket& operator=(ConnectionSocket&&) = delete;

    using Socket::Connect;

    // socket(AF_INET, type, 0) as Socket::Create; the socket gets a new serial.
    bool Create(int type) override;
    // Resets the connection state, adopts handle as a connected socket, state_clock = now; the
    // socket gets a new serial.
    bool Attach(int handle) override;
    // Takes the descriptor out, then Close (which then closes nothing).
    int Detach() override;
    // Starts a non-blocking connection to a dotted IPv4 address. Refused at once, with no
    // callback and EINVAL, for a text that is no such address and for "255.255.255.255".
    // Started: state_clock = now, connecting, true. With a proxy set the address becomes the
    // target and the connection goes to the proxy (whose host must be a dotted address too).
    bool Connect(std::string_view ip_text, int port) override;
    // The same for an address of either family, through a sockaddr_storage; a proxy takes
    // only an IPv4 target (EINVAL otherwise).
    bool Connect(const vlk::PeerAddress& address);
    // The remote address and port from getpeername; nullopt when there is none.
    std::optional<vlk::PeerAddress> RemoteAddress() const;
    bool Listen(int backlog) override;
    // Resets the connection state (connect_timeout_ms back to 5000, not listening, connecting
    // or connected, proxy state initial) and closes the descriptor. Callbacks stay set.
    void Close() override;

    // Create(SOCK_STREAM), then non-blocking.
    bool CreateNonBlocking();
    // Accepts the next pending connection into into: connected, state_clock = now, non-blocking.
    bool AcceptInto(ConnectionSocket& into);

    // Callbacks may be null (not called). context is passed back to each.
    void SetCallbacks(Callback on_accept, Callback on_closed, Callback on_connect, Callback on_data,
                      Callback on_sendable, void* context);

    // ---- Seam for pollers ----------------------------------------------------------------
    // poll(2) events this socket waits for now; 0 when nothing can happen (no descriptor, or
    // neither listening, connecting nor connected).
    short PollEvents() const;
    // Runs the dispatch for the poll(2) result revents of a wait for the events requested;
    // false when that result made the socket neither readable nor writable.
    bool DispatchEvents(short requested, short revents);
    // Dispatch with select-style readiness.
    void Dispatch(bool readable, bool writable);
    // on_connect(-1) when an attempt is older than connect_timeout_ms.
    void CheckConnectTimeout();

    // A number no other socket of the process has had: given at construction and again
    // whenever the socket takes a new descriptor, so it names this socket with its current
    // descriptor even when the object's address or the descriptor number is reused.
    uint64_t serial() const { return serial_; }

    ByteStream& receive_buffer() { return receive_buffer_; }
    ByteStream& send_buffer() { return send_buffer_; }
    const ByteStream& receive_buffer() const { return receive_buffer_; }
    const ByteStream& send_buffer() const { return send_buffer_; }

    bool listening() const { return listening_; }
    bool connecting() const { return connecting_; }
    bool connected() const { return connected_; }
    // Clock milliseconds at Connect, Attach/accept and when the connection was made.
    int64_t state_clock() const { return state_clock_ms_; }
    int connect_timeout_ms() const { return connect_timeout_ms_; }
    // Set after the last Close and before Connect; Close restores 5000.
    void set_connect_timeout_ms(int ms) { connect_timeout_ms_ = ms; }
    int32_t receive_limit() const { return receive_limit_; }
    // Bytes handed to the system since the socket was made or accepted.
    uint64_t bytes_sent() const { return bytes_sent_; }
    // Of those, the bytes the system still holds: not yet acknowledged by the remote (0 when
    // the system does not tell). When this stays while nothing new is acknowledged, the remote
    // has stopped reading.
    int64_t SystemUnsent() const;
    // Most bytes receive_buffer holds; 0 or less restores the default.
    void set_receive_limit(int32_t bytes) {
        receive_limit_ = bytes > 0 ? bytes : kDefaultReceiveLimit;
    }
    int32_t receive_floor() const { return receive_floor_; }
    // Bytes of the receive buffer the budget never refuses (only up to receive_limit): the
    // largest message the owner must be able to complete. 0 or less restores the default.
    void set_receive_floor(int32_t bytes);
    ReceiveBudget& receive_budget() const { return *receive_budget_; }
    // The budget the receive buffer is charged to; what the buffer holds moves over with it.
    void set_receive_budget(ReceiveBudget& budget);
    // Bytes charged to the budget: the receive buffer's capacity (brought up to date at each
    // read).
    int64_t receive_charge() const { return charged_; }
    bool sendable_when_idle() const { return sendable_when_idle_; }
    void set_sendable_when_idle(bool on) { sendable_when_idle_ = on; }
    // The proxy later Connect calls tunnel through; a type that selects no proxy means direct.
    // Kept across Close.
    void SetProxy(const ProxySettings& proxy) { proxy_ = proxy; }
    ProxyType proxy_type() const { return proxy_.Type(); }
    // Failure code of the proxy handshake (2, 4, 5 or 6), 0 when none.
    int proxy_error() const { return proxy_error_; }

private:
    int64_t NowMs() const;
    void ResetConnectionState();
    bool proxied() const { return proxy_type() != ProxyType::kNone; }
    void Fire(Callback callback, int code);
    // The error of a finished non-blocking connect (SO_ERROR); 0 when it succeeded.
    int AttemptError() const;
    void ConnectProgress(int code);
    void ReadAvailable();
    struct ReadResult {
        int32_t bytes = 0;  // appended to receive_buffer in this pass
        bool lost = false;  // the remote closed or the connection broke
    };
    ReadResult ReadPass();
    // Bytes the kernel holds for this socket now (at most kReadBudget); 0 when unknown.
    int32_t BytesWaiting() const;
    // Grows the receive buffer towards wanted more bytes within the limit, the floor and the
    // budget, charging the growth. Returns the free room now (0: held back), -1 when memory ran
    // out.
    int32_t ReserveReceiveRoom(int32_t wanted);
    // Charges exactly the receive buffer's capacity.
    void SettleReceiveCharge();
    int64_t ReceiveFloor() const { return std::min(receive_floor_, receive_limit_); }
    // Whether a read could store anything now.
    bool CanReceive() const;
    void Flush();

    // The proxy handshake. The first message goes out when the TCP connection to the proxy is
    // up; the reply step runs on each read during the handshake and ends with
    // ConnectProgress(0) once the tunnel is open. Both return false (proxy_error set) on
    // failure.
    bool SendFirstProxyMessage();
    bool ProxyReplyStep();
    // Sends what is left of the proxy message without waiting: the rest waits for writability.
    bool SendProxyMessage();
    void FailProxy(int error);

    ClockSource clock_;
    uint64_t serial_;
    Callback on_accept_ = nullptr;
    Callback on_closed_ = nullptr;
    Callback on_connect_ = nullptr;
    Callback on_data_ = nullptr;
    Callback on_sendable_ = nullptr;
    void* context_ = nullptr;
    ByteStream receive_buffer_;
    ByteStream send_buffer_;
    bool listening_ = false;
    bool connecting_ = false;
    bool connected_ = false;
    int64_t state_clock_ms_ = 0;
    int connect_timeout_ms_ = kDefaultConnectTimeoutMs;
    int32_t receive_limit_ = kDefaultReceiveLimit;
    uint64_t bytes_sent_ = 0;
    int32_t receive_floor_ = kDefaultReceiveFloor;
    ReceiveBudget* receive_budget_ = &ReceiveBudget::Process();
    int64_t charged_ = 0;  // bytes of receive_budget_ this socket holds
    bool sendable_when_idle_ = true;

    // Proxy state; stays initial for direct connections.
    ProxySettings proxy_;
    std::optional<ProxyHandshake> handshake_;  // during the handshake
    std::string proxy_message_;                // handshake bytes not yet taken by the system
    int proxy_error_ = 0;
    int proxy_step_ = 0;        // 0 before the handshake, then the step reached
    bool proxy_done_ = false;   // the proxy reported the tunnel open
    uint32_t target_ip_ = 0;    // network order: the peer the proxy is asked for
    uint16_t target_port_ = 0;  // network order
};

}  // namespace vlk
