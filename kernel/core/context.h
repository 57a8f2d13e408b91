#pragma once
// Context: the process-wide half of the kernel: the local peer identity, the one listening
// socket shared by all download tasks, and the work that accepts incoming peers, waits for
// their handshake and hands each to the task registered for its info hash (GlobalVar).
//
//   not initialised --Init--> initialised --Run--> running --Stop--> stopping --Release--+
//          ^                        |                                 (IsRunning still 1) |
//          +------------------------+------------------ Release -------------------------+
//
// Init loads the configuration file (when it exists), settles the peer identity (the configured
// MyID when fix_client_id is set, else a fresh random id written back as MyID) and listens:
// exact_port when it is set (any port 1..65535, for hosts whose user names the port), else a
// fixed port when fix_port is 1 and the port lies in 1025..32767, otherwise the first port of
// minport..maxport that binds. A context that cannot
// listen still initialises; it simply receives no connections.
//
// Once running, the context lives on the process's event loop: a pass (RunOnce) runs whenever
// the listener or a pending connection is ready (their epoll set is watched by the loop), and
// every kPassWaitMs while connections are pending: the poll of the ready sockets, then the
// routing of complete handshakes and the sweep. Pending connections (the listener included) are
// capped at 64, and at kMaxPendingPerAddress from one remote address, so that one source
// reconnecting in a loop cannot keep everyone else out; one that has not sent its 48 handshake
// bytes within 10 s of being accepted (on the injected clock) is closed. Once 48 bytes arrived the
// handshake is judged: a foreign protocol text closes the connection, an info hash without a
// registered task closes it too, and a registered task receives the socket with the 48 bytes still
// in its receive buffer and no callbacks set.
//
// Locking: list_lock_ covers each pass (poll, routing, sweep) and everything that touches the
// listener and the pending list; the registry's RoutingLock is held around each look-up and
// hand-over, so a task is never destroyed while it receives a connection. state_lock_ orders
// Init, Release, Run and Stop, which the host may call from any thread; the loop never takes
// it, so Stop may wait for the loop while holding it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/config/log_file.h"
#include "kernel/config/settings_store.h"
#include "kernel/net/connection_socket.h"
#include "kernel/net/epoll_poller.h"
#include "kernel/net/event_loop.h"
#include "kernel/net/upnp_port_mapper.h"
#include "kernel/peer/peer_id.h"
#include "kernel/platform/clock_source.h"
#include "kernel/platform/wakeup_event.h"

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
    // Pass interval while connections are pending (their handshake time-out is looked at).
    static constexpr int kPassWaitMs = 100;
    static constexpr int kListenBacklog = 10;
    // Bytes kept for the bound address text, terminator included.
    static constexpr size_t kBindIpBytes = 16;

    // clock: state clocks of accepted sockets and the handshake time-out. registry: where
    // handshakes are routed and where the local peer id is set (TheGlobalVar() when null).
    explicit Context(ClockSource clock = DefaultClock(), GlobalVar* registry = nullptr);
    // Releases the context (taken off the loop first).
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // False when already initialised. config_path may be null.
    bool Init(const char* config_path);
    // 0 when not initialised, else 1: takes it off the loop, closes every socket.
    int Release();
    // Puts the listener on the event loop. False when not initialised, already running (or
    // stopped and not yet released) or the loop could not start.
    bool Run();
    // Takes the listener off the loop (waiting for a pass that is running); false when it is
    // not running. IsRunning() stays true until Release.
    bool Stop();
    bool IsInit() const { return is_init_.load(); }
    bool IsRunning() const { return is_running_.load(); }
    // System id of the event loop's thread once Run was called; 0 before Run.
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
    // One pass on the caller's thread: poll the listener and the pending connections for up to
    // wait_ms (a Stop ends the wait), route complete handshakes, sweep. Only for a context that
    // is not running on the loop.
    void RunOnce(int wait_ms);
    // Connections accepted and waiting for their handshake.
    size_t PendingCount() const;
    // Bytes received so far by each pending connection, in accept order.
    std::vector<int32_t> PendingReceived() const;
    // Full path of the context's log (empty before the first Init).
    std::string LogPath() const { return log_.Path(); }
    // Where the port mapper looks (the SSDP address, the local addresses, the clock); set before
    // Init. Without it the mapper sees the real world (UpnpEnvironment::FromProcess).
    void SetUpnpEnvironment(UpnpEnvironment environment);

private:
    // Settles the peer identity (setting fix_client_id, binary setting MyID).
    void SetUpPeerId();
    // Creates, binds and opens the listener; false (logged) when the context does not listen.
    bool Listen();
    // Asks the gateway to forward the listening port and waits for its answer (the mapper
    // works on the loop), at most UpnpPortMapper::kMappingLimit and a small margin; on success
    // peers are told the external port it granted.
    void MapListenPort();
    // Deletes every mapping made and the mapper with it; waits for the gateway's answers, at
    // most UpnpPortMapper::kDeleteLimit and a small margin.
    void DeletePortMappings();
    bool StopLocked();
    // Loop thread: watch the poll set, run a pass; and the end of that.
    void Attach();
    void Detach();
    void LoopPass();
    // The listener (when listening) and the pending connections, into poll_list_.
    void CollectPollListLocked();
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
    // Set while the context may run; cleared by Stop.
    std::atomic<bool> run_allowed_{false};
    std::atomic<uint32_t> thread_id_{0};
    // Loop thread only: the watch of the poll set and the pass timer.
    bool attached_ = false;
    EventLoop::WatchId poller_watch_ = 0;
    EventLoop::TimerId sweep_timer_ = 0;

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
    EpollPoller poller_;
    // Loop thread only: made by the first mapping, kept over Release, deleted with the context.
    std::unique_ptr<UpnpPortMapper> port_mapper_;
    std::optional<UpnpEnvironment> upnp_environment_;
    // Ends a RunOnce wait early (Stop).
    WakeupEvent wake_;
};

// The process's context.
Context& TheContext();

}  // namespace vlk
