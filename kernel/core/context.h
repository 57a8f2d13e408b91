#pragma once
// Context: the process-wide half of the kernel: the local peer identity, the one listening
// socket shared by all download tasks, and the thread that accepts incoming peers, waits for
// their handshake and hands each to the task registered for its info hash (GlobalVar).
//
//   not initialised --Init--> initialised --Run--> running --Stop--> stopping --Release--+
//          ^                        |                                 (IsRunning still 1) |
//          +------------------------+------------------ Release -------------------------+
//
// Init loads the configuration file (when it exists), settles the peer identity (the configured
// MyID when fix_client_id is set, else a fresh random id written back as MyID) and listens:
// a fixed port when fix_port is 1 and the port lies in 1025..32767, otherwise the first port of
// minport..maxport that binds. A context that cannot listen still initialises; it simply
// receives no connections.
//
// The context thread repeats one pass (RunOnce): a single poll over the listener and the
// pending connections, woken at once by Stop, then the routing of complete handshakes and the
// sweep. Pending connections (the listener included) are capped at 64, and at
// kMaxPendingPerAddress from one remote address, so that one source reconnecting in a loop
// cannot keep everyone else out; one that has not sent its 48 handshake bytes within 10 s of
// being accepted (on the injected clock) is closed. Once
// 48 bytes arrived the handshake is judged: a foreign protocol text closes the connection, an
// info hash without a registered task closes it too, and a registered task receives the socket
// with the 48 bytes still in its receive buffer and no callbacks set.
//
// Locking: list_lock_ covers each pass (poll, routing, sweep) and everything that touches the
// listener and the pending list; the registry's RoutingLock is held around each look-up and
// hand-over, so a task is never destroyed while it receives a connection. state_lock_ orders
// Init, Release, Run and Stop, which the host may call from any thread; the thread never takes
// it, so Release may join the thread while holding it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/config/log_file.h"
#include "kernel/config/settings_store.h"
#include "kernel/net/connection_socket.h"
#include "kernel/net/poller.h"
#include "kernel/peer/peer_id.h"
#include "kernel/platform/clock_source.h"
#include "kernel/platform/manual_reset_event.h"

namespace vlk {

class GlobalVar;

class Context {
public:
    static constexpr uint16_t kDefaultListenPort = 9001;
    // Most entries of the pending list, the listener included.
    static constexpr size_t kMaxPendingEntries = 64;
    // Most pending connections from one remote address.
    static constexpr size_t kMaxPendingPerAddress = 4;
    // A pending connection that sent no complete handshake within this time is closed.
    static constexpr int64_t kHandshakeTimeoutMs = 10000;
    // Bytes of the handshake the context reads before it routes the connection.
    static constexpr int32_t kRoutingBytes = 48;
    // Longest wait of one pass of the context thread.
    static constexpr int kPassWaitMs = 100;
    static constexpr int kListenBacklog = 10;
    // Bytes kept for the bound address text, terminator included.
    static constexpr size_t kBindIpBytes = 16;

    // clock: state clocks of accepted sockets and the handshake time-out. registry: where
    // handshakes are routed and where the local peer id is set (TheGlobalVar() when null).
    explicit Context(ClockSource clock = DefaultClock(), GlobalVar* registry = nullptr);
    // Releases the context (the thread is stopped and joined).
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // False when already initialised. config_path may be null.
    bool Init(const char* config_path);
    // 0 when not initialised, else 1: stops and joins the thread, closes every socket.
    int Release();
    // Starts the context thread. False when not initialised, already running (or stopped and
    // not yet released) or the thread could not start.
    bool Run();
    // Asks the thread to end; false when it is not running. The thread ends at once (its wait
    // is woken); IsRunning() stays true until Release.
    bool Stop();
    bool IsInit() const { return is_init_.load(); }
    bool IsRunning() const { return is_running_.load(); }
    // System id of the context thread; 0 before Run.
    uint32_t ThreadId() const { return thread_id_.load(); }

    // The port peers are told; 9001 until a listener is set up and after Release.
    uint16_t ListenPort() const { return listen_port_.load(); }
    // The address the listener is bound to; empty when bound to all interfaces.
    std::string BindIp() const;
    // The same text inside the context (kBindIpBytes bytes), for the C interface.
    const char* BindIpText() const { return bind_ip_; }
    // The local peer id (set by Init).
    PeerId LocalPeerId() const;

    // ---- Seams for tests -------------------------------------------------------------------
    // One pass of the context thread on the caller's thread: poll the listener and the pending
    // connections for up to wait_ms (a Stop ends the wait), route complete handshakes, sweep.
    // Only for a context whose thread is not running.
    void RunOnce(int wait_ms);
    // Connections accepted and waiting for their handshake.
    size_t PendingCount() const;
    // Bytes received so far by each pending connection, in accept order.
    std::vector<int32_t> PendingReceived() const;
    // Full path of the context's log (empty before the first Init).
    std::string LogPath() const { return log_.Path(); }

private:
    // Settles the peer identity (setting fix_client_id, binary setting MyID).
    void SetUpPeerId();
    // Creates, binds and opens the listener; false (logged) when the context does not listen.
    bool Listen();
    // Port mapping through a UPnP router for the listener; nothing is mapped yet.
    void MapListenPort();
    bool StopLocked();
    void ThreadMain();
    // RunOnce with list_lock_ held.
    void PassLocked(int wait_ms);
    // Hands each connection whose handshake was judged complete to its task, or closes it.
    void RouteLocked();
    // Deletes closed pending connections and closes the ones past the handshake time-out.
    void SweepLocked();
    int64_t NowMs() const;
    void SetBindIp(const std::string& ip);

    static void OnAccept(ConnectionSocket& socket, void* context, int code);
    static void OnClosed(ConnectionSocket& socket, void* context, int code);
    static void OnData(ConnectionSocket& socket, void* context, int code);

    ClockSource clock_;
    GlobalVar& registry_;
    SettingsStore settings_;
    LogFile log_;

    std::mutex state_lock_;
    std::atomic<bool> is_init_{false};
    std::atomic<bool> is_running_{false};
    // Set while the thread may run; cleared by Stop (the thread then ends after its pass).
    std::atomic<bool> run_allowed_{false};
    std::atomic<uint32_t> thread_id_{0};
    ManualResetEvent thread_ready_;
    std::thread thread_;

    std::atomic<uint16_t> listen_port_{kDefaultListenPort};
    mutable std::mutex bind_ip_lock_;
    char bind_ip_[kBindIpBytes] = {};

    mutable std::mutex list_lock_;
    ConnectionSocket listen_socket_;
    // Accepted connections waiting for their handshake, in accept order, with the remote
    // address each came from.
    struct Pending {
        std::unique_ptr<ConnectionSocket> socket;
        std::string address;
    };
    std::vector<Pending> pending_;
    // Pending connections whose 48 handshake bytes are valid, routed after the poll (a task may
    // destroy a socket it is handed, which must not happen inside the poll).
    std::vector<ConnectionSocket*> to_route_;
    // The listener and the pending connections of the current poll.
    std::vector<ConnectionSocket*> poll_list_;
    SocketPoller poller_;
};

// The process's context.
Context& TheContext();

}  // namespace vlk
