#pragma once
// Socket: a thin object around one IPv4 socket descriptor that records the errno of each call.
// Every TCP and UDP endpoint of the kernel is one of two classes built on it:
//
//   Socket            one descriptor, plain calls, the last error kept in last_error()
//   ConnectionSocket  non-blocking, buffered, driven by polling, reports through callbacks
//
// Rules shared by all of them:
// - Addresses are dotted IPv4 texts ("a.b.c.d", four decimal parts 0-255); nothing is ever
//   resolved. Any other text ("localhost", "1.2.3", "::1", "256.0.0.1") is refused with EINVAL
//   before a system call is made.
// - last_error() is 0 at the start of every operation and holds the errno of its failure.
//   A data call that returns 0 (the remote closed) leaves it at 0.
// - Sends never raise SIGPIPE (MSG_NOSIGNAL); descriptors are created close-on-exec.
// - The object owns its descriptor and closes it when destroyed; it moves but does not copy.
//
// The operations are virtual so a derived socket (the proxy socket of the tunnelling layer) can
// replace any of them; derived classes pull the base overloads in with a using-declaration.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/platform/file_handle.h"

namespace vlk {

// Parses a dotted IPv4 address into network order. Refuses everything but four decimal parts
// 0-255 separated by dots (no host names, no short or hexadecimal forms, no IPv6).
bool ParseIpv4(std::string_view text, in_addr& out);
// An AF_INET address from a dotted text and a port; false (nothing written) when the text is
// not a dotted IPv4 address or the port is outside 0-65535.
bool MakeIpv4Address(std::string_view text, int port, sockaddr_in& out);

class Socket {
public:
    Socket() = default;
    virtual ~Socket() = default;
    Socket(Socket&& other) noexcept = default;
    Socket& operator=(Socket&& other) noexcept = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // socket(AF_INET, type, 0), close-on-exec. A descriptor held before is closed first.
    virtual bool Create(int type);
    // Adopts a descriptor (a previously held one is closed).
    virtual bool Attach(int handle);
    // Returns the descriptor and forgets it; the caller owns it.
    virtual int Detach();
    // accept(2) without the peer address; the new descriptor is attached to into.
    virtual bool Accept(Socket& into);

    virtual bool Connect(std::string_view ip_text, int port);
    virtual bool Connect(const sockaddr_in& address);
    virtual bool Connect(const sockaddr* address);

    // One recv/send; the system call's result. Below 0 stores errno. A negative size is
    // refused with EINVAL.
    virtual int Receive(void* buffer, int size, int flags);
    virtual int Send(const void* data, int length, int flags);
    // Repeats Receive/Send on the rest until length bytes went through (true) or a call
    // returned 0 or less (false).
    virtual bool ReceiveAll(void* buffer, int length, int flags);
    virtual bool SendAll(const void* data, int length, int flags);
    virtual bool ReceiveByte(uint8_t* byte, int flags);
    virtual bool SendByte(uint8_t value, int flags);

    // recvfrom/sendto with a 16-byte IPv4 address; from may be null.
    virtual int ReceiveFrom(void* buffer, int size, sockaddr_in* from, int flags);
    virtual int ReceiveFrom(void* buffer, int size, sockaddr* from, int flags);
    virtual int SendTo(const void* data, int length, const sockaddr_in& to, int flags);
    virtual int SendTo(const void* data, int length, const sockaddr* to, int flags);

    // Binds to port on ip_text, or on every address when ip_text is empty. A stream socket gets
    // SO_REUSEADDR first, so a restarted listener is not kept off its port by connections in
    // TIME_WAIT (two live listeners on one port still conflict).
    virtual bool Bind(int port, std::string_view ip_text = {});
    virtual bool Listen(int backlog);
    // shutdown(how) when open; errors are ignored.
    virtual void Shutdown(int how);
    // Closes the descriptor when open; then last_error 0, blocking, no descriptor.
    virtual void Close();

    // Stores the mode and switches O_NONBLOCK; the errno of a failure is kept only when
    // record_error is set (an earlier error is never cleared here).
    bool SetBlocking(bool blocking, bool record_error);
    // Dotted remote address, or "0.0.0.0" when there is none.
    std::string PeerAddress() const;
    // Remote port in host order, or 0.
    uint16_t PeerPort() const;
    // Local port in host order (the port chosen by Bind(0)), or 0.
    uint16_t LocalPort() const;

    int handle() const { return handle_.Get(); }
    bool is_open() const { return handle_.IsOpen(); }
    bool blocking() const { return blocking_; }
    int last_error() const { return last_error_; }

protected:
    // Keeps errno of a failed call in last_error (only for result < 0) and returns result.
    int StoreError(int result);
    void SetLastError(int error) { last_error_ = error; }
    // A negative size or length: EINVAL, -1, and no system call.
    int RefuseSize();
    // Closes the descriptor and resets the Socket fields, as the base Close does.
    void CloseHandle();

private:
    FileHandle handle_;
    bool blocking_ = true;
    int last_error_ = 0;
};

}  // namespace vlk
