#include "kernel/net/connection_socket.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

namespace vlk {

namespace {

uint64_t NextSerial() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

ConnectionSocket::ConnectionSocket(ClockSource clock)
    : clock_(std::move(clock)), serial_(NextSerial()) {}

ConnectionSocket::~ConnectionSocket() {
    ConnectionSocket::Close();
    receive_budget_->Give(charged_);
}

int64_t ConnectionSocket::NowMs() const {
    return static_cast<int64_t>(std::llround(clock_() * 1000.0));
}

void ConnectionSocket::ResetConnectionState() {
    connect_timeout_ms_ = kDefaultConnectTimeoutMs;
    listening_ = false;
    connecting_ = false;
    connected_ = false;
    state_clock_ms_ = 0;
    proxy_step_ = 0;
    proxy_done_ = false;
    target_ip_ = 0;
    target_port_ = 0;
    handshake_.reset();
    proxy_message_.clear();
}

bool ConnectionSocket::Create(int type) {
    serial_ = NextSerial();
    return Socket::Create(type);
}

bool ConnectionSocket::Attach(int handle) {
    ResetConnectionState();
    serial_ = NextSerial();
    Socket::Attach(handle);
    connected_ = true;
    state_clock_ms_ = NowMs();
    return true;
}

int ConnectionSocket::Detach() {
    const int handle = Socket::Detach();
    Close();
    return handle;
}

bool ConnectionSocket::Connect(std::string_view ip_text, int port) {
    SetLastError(0);
    // The text form is the dotted IPv4 one, as the descriptor Create makes is AF_INET.
    const std::optional<vlk::PeerAddress> address = vlk::PeerAddress::Parse(ip_text, port);
    if (!address || !address->IsIpv4()) {
        SetLastError(EINVAL);
        return false;
    }
    return Connect(*address);
}

bool ConnectionSocket::Connect(const vlk::PeerAddress& address) {
    SetLastError(0);
    // 255.255.255.255 is refused as well: it is no peer, and inet_addr, the usual conversion,
    // returns it for every text it cannot read.
    if (address.IsIpv4() && address.Ipv4HostOrder() == INADDR_NONE) {
        SetLastError(EINVAL);
        return false;
    }
    sockaddr_storage destination{};
    socklen_t length = address.ToSockaddr(destination);
    // Through a proxy the address is the target, and the connection goes to the proxy. The
    // proxy requests carry an IPv4 target.
    if (proxied()) {
        sockaddr_in proxy{};
        if (!address.IsIpv4() || !MakeIpv4Address(proxy_.host, proxy_.port, proxy)) {
            SetLastError(EINVAL);
            return false;
        }
        std::memset(&destination, 0, sizeof destination);
        std::memcpy(&destination, &proxy, sizeof proxy);
        length = sizeof proxy;
    }
    if (::connect(handle(), reinterpret_cast<const sockaddr*>(&destination), length) != 0 &&
        errno != EINPROGRESS && errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR) {
        SetLastError(errno);
        return false;
    }
    if (proxied()) {
        target_ip_ = htonl(address.Ipv4HostOrder());
        target_port_ = htons(address.port());
        proxy_step_ = 0;
        proxy_done_ = false;
        proxy_error_ = 0;
        handshake_.reset();
        proxy_message_.clear();
    }
    state_clock_ms_ = NowMs();
    connecting_ = true;
    return true;
}

std::optional<vlk::PeerAddress> ConnectionSocket::RemoteAddress() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(handle(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    return vlk::PeerAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&address), length);
}

bool ConnectionSocket::Listen(int backlog) {
    if (!Socket::Listen(backlog)) return false;
    listening_ = true;
    return true;
}

void ConnectionSocket::Close() {
    ResetConnectionState();
    CloseHandle();
}

bool ConnectionSocket::CreateNonBlocking() {
    return Create(SOCK_STREAM) && SetBlocking(false, true);
}

bool ConnectionSocket::AcceptInto(ConnectionSocket& into) {
    if (!Accept(into)) return false;
    into.connected_ = true;
    into.listening_ = false;
    into.connecting_ = false;
    into.state_clock_ms_ = into.NowMs();
    into.SetBlocking(false, true);
    return true;
}

void ConnectionSocket::SetCallbacks(Callback on_accept, Callback on_closed, Callback on_connect,
                                    Callback on_data, Callback on_sendable, void* context) {
    on_accept_ = on_accept;
    on_closed_ = on_closed;
    on_connect_ = on_connect;
    on_data_ = on_data;
    on_sendable_ = on_sendable;
    context_ = context;
}

short ConnectionSocket::PollEvents() const {
    if (!is_open()) return 0;
    if (listening_) return POLLIN;
    if (connecting_) {
        // Before the handshake with a proxy starts, the TCP attempt itself is awaited
        // (writable); during it, the proxy's reply (readable) and room for the rest of our
        // message.
        if (!handshake_) return POLLOUT;
        return static_cast<short>(POLLIN | (proxy_message_.empty() ? 0 : POLLOUT));
    }
    if (connected_) {
        const bool want_write = sendable_when_idle_ || send_buffer_.length() > 0;
        return static_cast<short>((CanReceive() ? POLLIN : 0) | (want_write ? POLLOUT : 0));
    }
    return 0;
}

bool ConnectionSocket::DispatchEvents(short requested, short revents) {
    // As select(2) reports them: an error or hang-up makes a socket readable (the read finds
    // it), and an error makes it writable (a failed connect, a send that fails).
    const bool readable = (requested & POLLIN) && (revents & (POLLIN | POLLHUP | POLLERR));
    const bool writable = (requested & POLLOUT) && (revents & (POLLOUT | POLLHUP | POLLERR));
    if (!readable && !writable) return false;
    Dispatch(readable, writable);
    return true;
}

void ConnectionSocket::Dispatch(bool readable, bool writable) {
    if (readable && is_open()) {
        if (listening_) {
            Fire(on_accept_, 0);
        } else if (connected_ || handshake_) {
            ReadAvailable();
        }
    }
    if (!writable || !is_open()) return;
    if (connecting_) {
        if (handshake_) {
            if (!SendProxyMessage()) FailProxy(2);
            return;
        }
        // Linux reports a refused or failed attempt as writable: read its error first.
        const int error = AttemptError();
        if (error != 0) {
            SetLastError(error);
            ConnectProgress(kConnectFailed);
            return;
        }
        ConnectProgress(kConnectMade);
    } else if (connected_) {
        Flush();
    }
}

int64_t ConnectionSocket::SystemUnsent() const {
    int queued = 0;
    if (!is_open() || ::ioctl(handle(), SIOCOUTQ, &queued) != 0) return 0;
    return queued;
}

void ConnectionSocket::CheckConnectTimeout() {
    if (is_open() && connecting_ && NowMs() - state_clock_ms_ >= connect_timeout_ms_) {
        SetLastError(ETIMEDOUT);
        ConnectProgress(kConnectFailed);
    }
}

void ConnectionSocket::Fire(Callback callback, int code) {
    if (callback) callback(*this, context_, code);
}

int ConnectionSocket::AttemptError() const {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

void ConnectionSocket::ConnectProgress(int code) {
    if (code == kConnectFailed) {
        // The attempt is over: it is reported once, not again on every later poll.
        connecting_ = false;
        Fire(on_connect_, kConnectFailed);
        return;
    }
    if (proxied() && !proxy_done_) {
        if (proxy_step_ > 0) return;  // the proxy's reply is awaited
        if (!SendFirstProxyMessage()) FailProxy(proxy_error_);
        return;
    }
    state_clock_ms_ = NowMs();
    connecting_ = false;
    connected_ = true;
    Fire(on_connect_, kConnectMade);
    if (connected_ && is_open()) Flush();
}

void ConnectionSocket::ReadAvailable() {
    SetLastError(0);
    const ReadResult read = ReadPass();
    if (handshake_) {
        if (read.bytes > 0 && !ProxyReplyStep()) {
            FailProxy(proxy_error_);
        } else if (read.lost && handshake_) {
            FailProxy(2);  // the proxy hung up before the tunnel opened
        } else if (read.lost && connected_) {
            // The tunnel opened and the remote closed in the same pass: its bytes were reported.
            connected_ = false;
            if (is_open()) Fire(on_closed_, kConnectionLost);
        }
    } else if (read.lost) {
        connected_ = false;
        // The bytes that came with the close are the remote's last messages: the owner parses
        // them before it hears of the close.
        const int error = last_error();
        if (read.bytes > 0 && (!proxied() || proxy_done_)) Fire(on_data_, 0);
        SetLastError(error);
        // An owner that closed the socket while handling those bytes has ended it already.
        if (is_open()) Fire(on_closed_, kConnectionLost);
    } else if (read.bytes > 0) {
        Fire(on_data_, 0);
    }
    // What the owner did not keep goes back to the budget at once.
    receive_buffer_.Shrink();
    SettleReceiveCharge();
}

ConnectionSocket::ReadResult ConnectionSocket::ReadPass() {
    // One read block per thread: too large for the stack of every poll, too many sockets for
    // one per socket.
    thread_local std::array<uint8_t, kReadBlock> block;
    ReadResult result;
    // The owner may have consumed or written since the last pass.
    SettleReceiveCharge();
    while (result.bytes < kReadBudget) {
        // Room for what the kernel holds, and one byte more for the read that finds a close.
        const int32_t wanted = std::min(kReadBudget - result.bytes, BytesWaiting() + 1);
        const int32_t room = ReserveReceiveRoom(wanted);
        if (room < 0) {
            SetLastError(ENOMEM);
            result.lost = true;
            break;
        }
        if (room == 0) break;  // held back: the rest waits in the kernel
        const ssize_t got =
            ::recv(handle(), block.data(), static_cast<size_t>(std::min(room, kReadBlock)), 0);
        if (got > 0) {
            result.bytes += static_cast<int32_t>(got);
            receive_buffer_.Seek(0, 2);
            receive_buffer_.Write(block.data(), static_cast<int32_t>(got));
            continue;
        }
        if (got == 0) {
            result.lost = true;  // the remote closed; no error
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            SetLastError(errno);
            result.lost = true;
        }
        break;
    }
    return result;
}

int32_t ConnectionSocket::BytesWaiting() const {
    int waiting = 0;
    if (::ioctl(handle(), FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return std::min(waiting, kReadBudget);
}

int32_t ConnectionSocket::ReserveReceiveRoom(int32_t wanted) {
    const int64_t length = receive_buffer_.length();
    const int64_t capacity = receive_buffer_.capacity();
    const int64_t target = std::min<int64_t>(receive_limit_, length + wanted);
    if (target > capacity) {
        // What the budget has left, and the floor whatever the budget holds.
        int64_t granted = capacity + receive_budget_->TakeUpTo(target - capacity);
        const int64_t floor = std::min(target, ReceiveFloor());
        if (granted < floor) {
            receive_budget_->Take(floor - granted);
            granted = floor;
        }
        if (granted > capacity) {
            if (!receive_buffer_.Reserve(static_cast<int32_t>(granted))) {
                receive_budget_->Give(granted - capacity);
                return -1;
            }
            charged_ = granted;
        }
    }
    return static_cast<int32_t>(std::max<int64_t>(
        0, std::min<int64_t>(receive_buffer_.capacity(), receive_limit_) - length));
}

void ConnectionSocket::SettleReceiveCharge() {
    const int64_t capacity = receive_buffer_.capacity();
    if (capacity > charged_) {
        receive_budget_->Take(capacity - charged_);
    } else if (capacity < charged_) {
        receive_budget_->Give(charged_ - capacity);
    }
    charged_ = capacity;
}

bool ConnectionSocket::CanReceive() const {
    const int32_t length = receive_buffer_.length();
    if (length >= receive_limit_) return false;
    return length < ReceiveFloor() || receive_buffer_.capacity() > length ||
           receive_budget_->room() > 0;
}

void ConnectionSocket::set_receive_floor(int32_t bytes) {
    receive_floor_ = bytes > 0 ? bytes : kDefaultReceiveFloor;
}

void ConnectionSocket::set_receive_budget(ReceiveBudget& budget) {
    SettleReceiveCharge();
    receive_budget_->Give(charged_);
    budget.Take(charged_);
    receive_budget_ = &budget;
}

void ConnectionSocket::Flush() {
    SetLastError(0);
    if (send_buffer_.length() == 0) {
        Fire(on_sendable_, 0);
        if (send_buffer_.length() == 0 || !connected_ || !is_open()) return;
    }
    const ssize_t sent = ::send(handle(), send_buffer_.data(),
                                static_cast<size_t>(send_buffer_.length()), MSG_NOSIGNAL);
    if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        SetLastError(errno);
        connected_ = false;
        Fire(on_closed_, kConnectionLost);
        return;
    }
    bytes_sent_ += static_cast<uint64_t>(sent);
    send_buffer_.Discard(static_cast<int32_t>(sent), true);
    if (send_buffer_.length() == 0) Fire(on_sendable_, 0);
}

bool ConnectionSocket::SendFirstProxyMessage() {
    handshake_.emplace(proxy_, ProxyTarget{target_ip_, {}, ntohs(target_port_)});
    proxy_message_ = handshake_->Start();
    if (proxy_message_.empty()) {
        proxy_error_ = handshake_->proxy_error();
        return false;
    }
    proxy_step_ = handshake_->step();
    if (!SendProxyMessage()) {
        proxy_error_ = 2;
        return false;
    }
    return true;
}

bool ConnectionSocket::ProxyReplyStep() {
    std::string reply;
    // The handshake keeps what it needs; the buffer holds only the remote's bytes afterwards.
    const ProxyHandshake::Status status = handshake_->Received(receive_buffer_.view(), reply);
    receive_buffer_.Discard(receive_buffer_.length(), true);
    proxy_step_ = handshake_->step();
    switch (status) {
        case ProxyHandshake::Status::kNeedMore:
            return true;
        case ProxyHandshake::Status::kSend:
            proxy_message_ += reply;
            if (SendProxyMessage()) return true;
            proxy_error_ = 2;
            return false;
        case ProxyHandshake::Status::kFailed:
            // A SOCKS5 proxy refusing the CONNECT itself is reported as 5 by peer sockets.
            proxy_error_ = proxy_type() == ProxyType::kSocks5 && proxy_step_ == 3
                               ? 5
                               : handshake_->proxy_error();
            return false;
        case ProxyHandshake::Status::kOpen:
            break;
    }
    const std::string remote = handshake_->TakeRemainder();
    handshake_.reset();
    proxy_done_ = true;
    if (!remote.empty()) {
        receive_buffer_.Seek(0, 2);
        receive_buffer_.Write(remote);
    }
    ConnectProgress(kConnectMade);
    // The remote's first bytes came with the proxy's reply: reported once the owner knows the
    // connection is made.
    if (connected_ && is_open() && receive_buffer_.length() > 0) Fire(on_data_, 0);
    return true;
}

bool ConnectionSocket::SendProxyMessage() {
    SetLastError(0);
    while (!proxy_message_.empty()) {
        const ssize_t sent =
            ::send(handle(), proxy_message_.data(), proxy_message_.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;  // writability resumes it
            SetLastError(errno);
            return false;
        }
        proxy_message_.erase(0, static_cast<size_t>(sent));
    }
    return true;
}

void ConnectionSocket::FailProxy(int error) {
    proxy_error_ = error;
    connecting_ = false;
    handshake_.reset();
    proxy_message_.clear();
    Fire(on_connect_, kProxyFailed);
}

}  // namespace vlk
