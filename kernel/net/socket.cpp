/*
 * Wraps the system calls of one IPv4 descriptor so that results come back as plain values and
 * errno is kept in the object. Text addresses go through ParseIpv4 and MakeIpv4Address first, so a
 * malformed one ends in EINVAL without reaching the kernel. The convenience overloads lead to the
 * raw sockaddr forms, and the whole-buffer and single-byte calls are built on Receive and Send.
 * Since those calls are virtual, a derived class that replaces a basic operation changes the forms
 * built on it too. A descriptor must be created, attached or accepted before data calls can
 * succeed.
 */
#include "kernel/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vlk {

namespace {

// MSG_NOSIGNAL on every send: a send to a closed connection fails with EPIPE instead of
// raising SIGPIPE, without touching the process's signal dispositions.
constexpr int kSendFlags = MSG_NOSIGNAL;

}  // namespace

bool ParseIpv4(std::string_view text, in_addr& out) {
    // inet_pton(AF_INET) takes exactly four decimal parts of 0-255 and nothing else; it needs a
    // terminated copy, and no valid text is longer than 15 characters.
    char buffer[16];
    if (text.empty() || text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) {
        return false;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return ::inet_pton(AF_INET, buffer, &out) == 1;
}

bool MakeIpv4Address(std::string_view text, int port, sockaddr_in& out) {
    in_addr ip{};
    // Both checks come before the first write to out, so a refused text or port leaves the
    // caller's address as it was.
    if (port < 0 || port > 65535 || !ParseIpv4(text, ip)) return false;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    out.sin_addr = ip;
    return true;
}

int Socket::StoreError(int result) {
    if (result < 0) last_error_ = errno;
    return result;
}

int Socket::RefuseSize() {
    last_error_ = EINVAL;
    return -1;
}

void Socket::CloseHandle() {
    handle_.Close();
    last_error_ = 0;
    blocking_ = true;
}

bool Socket::Create(int type) {
    last_error_ = 0;
    // The old descriptor goes before the new one is requested, so when socket() fails the object
    // holds none.
    handle_.Close();
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        last_error_ = errno;
        return false;
    }
    handle_ = FileHandle(fd);
    return true;
}

bool Socket::Attach(int handle) {
    last_error_ = 0;
    handle_ = FileHandle(handle);
    return true;
}

int Socket::Detach() {
    last_error_ = 0;
    return handle_.Release();
}

bool Socket::Accept(Socket& into) {
    last_error_ = 0;
    const int fd = ::accept4(handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // The error is kept in the listening socket, not in into, which is left untouched when
        // accept4 fails.
        last_error_ = errno;
        return false;
    }
    return into.Attach(fd);
}

// The text form calls the sockaddr_in form, which calls the pointer form. A derived class that
// overrides the pointer form therefore receives every connect whose address was valid.
bool Socket::Connect(std::string_view ip_text, int port) {
    last_error_ = 0;
    sockaddr_in address{};
    if (!MakeIpv4Address(ip_text, port, address)) {
        last_error_ = EINVAL;
        return false;
    }
    return Connect(address);
}

bool Socket::Connect(const sockaddr_in& address) {
    const sockaddr_in copy = address;
    return Connect(reinterpret_cast<const sockaddr*>(&copy));
}

bool Socket::Connect(const sockaddr* address) {
    last_error_ = 0;
    // The length is fixed, so address must point to a complete sockaddr_in, whatever its declared
    // type says.
    return StoreError(::connect(handle(), address, sizeof(sockaddr_in))) == 0;
}

int Socket::Receive(void* buffer, int size, int flags) {
    last_error_ = 0;
    if (size < 0) return RefuseSize();
    return StoreError(static_cast<int>(::recv(handle(), buffer, static_cast<size_t>(size), flags)));
}

int Socket::Send(const void* data, int length, int flags) {
    last_error_ = 0;
    if (length < 0) return RefuseSize();
    return StoreError(
        static_cast<int>(::send(handle(), data, static_cast<size_t>(length), flags | kSendFlags)));
}

// Collects a stream's pieces: for length 10, a recv of 4 bytes is followed by a request for the
// remaining 6 at offset 4. On false, the bytes already read are in the buffer but their number is
// not reported.
bool Socket::ReceiveAll(void* buffer, int length, int flags) {
    if (length < 0) {
        RefuseSize();
        return false;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (int done = 0; done < length;) {
        const int got = Receive(bytes + done, length - done, flags);
        // A result of 0 leaves last_error_ at 0 and a negative one stores errno, so after false
        // the caller can tell a closed connection from a failure.
        if (got <= 0) return false;
        done += got;
    }
    return true;
}

bool Socket::SendAll(const void* data, int length, int flags) {
    if (length < 0) {
        RefuseSize();
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int done = 0; done < length;) {
        // The kernel may take only part of the data, so the next call starts at the first byte not
        // yet taken. After a failure some of the data may already be on its way, so repeating the
        // whole buffer could send it twice.
        const int sent = Send(bytes + done, length - done, flags);
        if (sent <= 0) return false;
        done += sent;
    }
    return true;
}

bool Socket::ReceiveByte(uint8_t* byte, int flags) {
    return ReceiveAll(byte, 1, flags);
}

bool Socket::SendByte(uint8_t value, int flags) {
    return SendAll(&value, 1, flags);
}

int Socket::ReceiveFrom(void* buffer, int size, sockaddr_in* from, int flags) {
    sockaddr_in local{};
    const int result = ReceiveFrom(buffer, size, reinterpret_cast<sockaddr*>(&local), flags);
    // Written on failure too: from then receives the zeroed local address, so the result must be
    // checked before the sender is used.
    if (from) *from = local;
    return result;
}

int Socket::ReceiveFrom(void* buffer, int size, sockaddr* from, int flags) {
    last_error_ = 0;
    if (size < 0) return RefuseSize();
    sockaddr_in local{};
    socklen_t length = sizeof local;
    const int result =
        StoreError(static_cast<int>(::recvfrom(handle(), buffer, static_cast<size_t>(size), flags,
                                               reinterpret_cast<sockaddr*>(&local), &length)));
    // Copies a whole sockaddr_in, so the storage behind from must have room for that. A refused
    // size returns earlier and leaves from unchanged.
    if (from) std::memcpy(from, &local, sizeof local);
    return result;
}

int Socket::SendTo(const void* data, int length, const sockaddr_in& to, int flags) {
    const sockaddr_in copy = to;
    return SendTo(data, length, reinterpret_cast<const sockaddr*>(&copy), flags);
}

int Socket::SendTo(const void* data, int length, const sockaddr* to, int flags) {
    last_error_ = 0;
    if (length < 0) return RefuseSize();
    return StoreError(static_cast<int>(::sendto(handle(), data, static_cast<size_t>(length),
                                                flags | kSendFlags, to, sizeof(sockaddr_in))));
}

bool Socket::Bind(int port, std::string_view ip_text) {
    last_error_ = 0;
    sockaddr_in address{};
    if (ip_text.empty()) {
        if (port < 0 || port > 65535) {
            last_error_ = EINVAL;
            return false;
        }
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (!MakeIpv4Address(ip_text, port, address)) {
        last_error_ = EINVAL;
        return false;
    }
    // The type is asked of the kernel because the object does not store it, which also covers
    // attached descriptors. Datagram sockets are left out since on Linux SO_REUSEADDR would let
    // two of them share a port.
    int type = 0;
    socklen_t type_length = sizeof type;
    if (::getsockopt(handle(), SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 &&
        type == SOCK_STREAM) {
        const int on = 1;
        ::setsockopt(handle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    return StoreError(
               ::bind(handle(), reinterpret_cast<const sockaddr*>(&address), sizeof address)) == 0;
}

bool Socket::Listen(int backlog) {
    last_error_ = 0;
    return StoreError(::listen(handle(), backlog)) == 0;
}

void Socket::Shutdown(int how) {
    last_error_ = 0;
    if (handle_.IsOpen()) ::shutdown(handle(), how);
}

void Socket::Close() {
    CloseHandle();
}

bool Socket::SetBlocking(bool blocking, bool record_error) {
    blocking_ = blocking;
    const int flags = ::fcntl(handle(), F_GETFL);
    // The current flags are read first so that only O_NONBLOCK changes. If reading fails, the test
    // below stops before the second fcntl, and errno is still that of the first.
    const int wanted = flags < 0 ? -1 : (blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
    if (flags < 0 || ::fcntl(handle(), F_SETFL, wanted) < 0) {
        if (record_error) last_error_ = errno;
        return false;
    }
    return true;
}

std::string Socket::PeerAddress() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    // The family test matters for adopted descriptors: a peer of another family would have its
    // bytes misread as an IPv4 address.
    if (::getpeername(handle(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET ||
        !::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) {
        return "0.0.0.0";
    }
    return text;
}

uint16_t Socket::PeerPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getpeername(handle(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
        return 0;
    }
    return ntohs(address.sin_port);
}

uint16_t Socket::LocalPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // An unbound IPv4 socket also gives 0 here, since its local port is still 0, so 0 does not by
    // itself mean that the call failed.
    if (::getsockname(handle(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
        return 0;
    }
    return ntohs(address.sin_port);
}

}  // namespace vlk
