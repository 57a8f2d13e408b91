#pragma once
// Loopback fixtures for socket tests: listeners on 127.0.0.1, a listener whose accept queue is
// full (a connection to it never completes), waits on descriptors with a hang guard, and a
// recorder of ConnectionSocket callbacks. Only 127.0.0.1 is ever used.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kernel/net/connection_socket.h"
#include "kernel/net/poller.h"
#include "kernel/net/socket.h"
#include "kernel/platform/clock.h"

namespace vlk::test {

inline constexpr const char* kLoopback = "127.0.0.1";
// How long a wait may last before the test gives up: a hang guard only, never a measurement.
inline constexpr int64_t kHangGuardMs = 20000;

// Waits until fd reports one of events (poll(2)); false when the hang guard ran out.
inline bool WaitFor(int fd, short events) {
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, static_cast<int>(kHangGuardMs)) == 1;
}

// The next datagram for socket, read on a fixture's own thread: false once stop_fd is readable
// (the fixture is being destroyed). A datagram longer than max_bytes is cut.
inline bool NextDatagram(Socket& socket, int stop_fd, size_t max_bytes, std::string& datagram,
                         sockaddr_in& from) {
    for (;;) {
        pollfd entries[2] = {{socket.handle(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) continue;
        if (entries[1].revents != 0) return false;
        if (entries[0].revents == 0) continue;
        datagram.assign(max_bytes, '\0');
        const int size =
            socket.ReceiveFrom(datagram.data(), static_cast<int>(datagram.size()), &from, 0);
        if (size < 0) continue;
        datagram.resize(static_cast<size_t>(size));
        return true;
    }
}

// A plain TCP listener on 127.0.0.1 and a port chosen by the system.
class Listener {
public:
    explicit Listener(int backlog = 16) {
        EXPECT_TRUE(socket_.Create(SOCK_STREAM));
        EXPECT_TRUE(socket_.Bind(0, kLoopback));
        EXPECT_TRUE(socket_.Listen(backlog));
    }
    int port() const { return socket_.LocalPort(); }
    Socket& socket() { return socket_; }
    // Blocks until a connection arrives (guarded) and accepts it into into.
    bool AcceptInto(Socket& into) {
        return WaitFor(socket_.handle(), POLLIN) && socket_.Accept(into);
    }

private:
    Socket socket_;
};

// A listener whose accept queue is full: with a backlog of 0 the queue holds one connection,
// which a filler client takes; the SYNs of every later attempt are dropped, so such an attempt
// stays in progress until its time-out.
class FullBacklogListener {
public:
    FullBacklogListener() : listener_(0) {
        EXPECT_TRUE(filler_.Create(SOCK_STREAM));
        EXPECT_TRUE(filler_.Connect(kLoopback, listener_.port()));
        // The filler is queued once the listener reports a pending connection.
        EXPECT_TRUE(WaitFor(listener_.socket().handle(), POLLIN));
    }
    int port() const { return listener_.port(); }

private:
    Listener listener_;
    Socket filler_;
};

// A port on 127.0.0.1 where nobody listens: a bound socket that never listens, so connecting
// to it is refused (and no other program can take the port meanwhile).
class RefusingPort {
public:
    RefusingPort() {
        EXPECT_TRUE(socket_.Create(SOCK_STREAM));
        EXPECT_TRUE(socket_.Bind(0, kLoopback));
    }
    int port() const { return socket_.LocalPort(); }

private:
    Socket socket_;
};

// One poll of the sockets as the kernel's pollers run it (PollSockets, no wake descriptor): waits
// up to wait_ms, dispatches the ready ones in list order, then checks every connect time-out.
inline PollResult PollOnce(int wait_ms, std::span<ConnectionSocket* const> sockets) {
    PollSet set;
    return PollSockets(wait_ms, sockets, -1, set);
}
inline PollResult PollOnce(int wait_ms, ConnectionSocket& socket) {
    ConnectionSocket* const one[] = {&socket};
    return PollOnce(wait_ms, one);
}

// Polls the sockets until done() holds; false when the hang guard ran out.
inline bool PollUntil(std::span<ConnectionSocket* const> sockets,
                      const std::function<bool()>& done) {
    const int64_t give_up = MonotonicMs() + kHangGuardMs;
    while (!done()) {
        if (MonotonicMs() > give_up) return false;
        PollOnce(20, sockets);
    }
    return true;
}

// Appends bytes at the end of stream, as an owner queues a message.
inline void Append(ByteStream& stream, const std::string& bytes) {
    stream.Seek(0, 2);
    ASSERT_EQ(stream.Write(bytes), static_cast<int32_t>(bytes.size()));
}

// Takes everything the socket received so far.
inline std::string Consume(ConnectionSocket& socket) {
    std::string bytes(socket.receive_buffer().view());
    socket.receive_buffer().Discard(socket.receive_buffer().length(), true);
    return bytes;
}

// Records the callbacks of the sockets it is installed on, as "name code" lines, and lets a test
// add behaviour to on_data and on_sendable.
class CallbackRecorder {
public:
    void InstallOn(ConnectionSocket& socket) {
        socket.SetCallbacks(&OnAccept, &OnClosed, &OnConnect, &OnData, &OnSendable, this);
    }
    std::vector<std::string> events;
    std::function<void(ConnectionSocket&)> on_accept;
    std::function<void(ConnectionSocket&)> on_data;
    std::function<void(ConnectionSocket&)> on_sendable;
    bool record_sendable = true;

    bool Has(const std::string& event) const {
        for (const auto& e : events) {
            if (e == event) return true;
        }
        return false;
    }

private:
    static CallbackRecorder& Of(void* context) { return *static_cast<CallbackRecorder*>(context); }
    void Record(const char* name, int code) {
        events.push_back(name + (" " + std::to_string(code)));
    }
    static void OnAccept(ConnectionSocket& s, void* context, int code) {
        Of(context).Record("accept", code);
        if (Of(context).on_accept) Of(context).on_accept(s);
    }
    static void OnClosed(ConnectionSocket&, void* context, int code) {
        Of(context).Record("closed", code);
    }
    static void OnConnect(ConnectionSocket&, void* context, int code) {
        Of(context).Record("connect", code);
    }
    static void OnData(ConnectionSocket& s, void* context, int code) {
        Of(context).Record("data", code);
        if (Of(context).on_data) Of(context).on_data(s);
    }
    static void OnSendable(ConnectionSocket& s, void* context, int code) {
        if (Of(context).record_sendable) Of(context).Record("sendable", code);
        if (Of(context).on_sendable) Of(context).on_sendable(s);
    }
};

// Bytes whose sequence does not repeat within 251 * 256 bytes: a lost, doubled or reordered
// block shows in a comparison.
inline std::string Pattern(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

// Many ConnectionSockets connected to plain remote sockets, each with its own recorder.
struct ConnectedSet {
    explicit ConnectedSet(size_t count) : listener(128), remotes(count) {
        for (size_t i = 0; i < count; ++i) {
            sockets.push_back(std::make_unique<ConnectionSocket>());
            recorders.push_back(std::make_unique<CallbackRecorder>());
            recorders[i]->InstallOn(*sockets[i]);
            EXPECT_TRUE(sockets[i]->CreateNonBlocking());
            EXPECT_TRUE(sockets[i]->Connect(kLoopback, listener.port()));
            EXPECT_TRUE(listener.AcceptInto(remotes[i]));
            sockets[i]->set_sendable_when_idle(false);
            list.push_back(sockets[i].get());
        }
        EXPECT_TRUE(test::PollUntil(list, [&] {
            for (const auto& s : sockets) {
                if (!s->connected()) return false;
            }
            return true;
        }));
        for (auto& r : recorders) r->events.clear();
    }
    Listener listener;
    std::vector<Socket> remotes;
    std::vector<std::unique_ptr<ConnectionSocket>> sockets;
    std::vector<std::unique_ptr<CallbackRecorder>> recorders;
    std::vector<ConnectionSocket*> list;
};

}  // namespace vlk::test
