#include "kernel/core/context.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstring>
#include <future>

#include "kernel/config/language_table.h"
#include "kernel/core/global_var.h"
#include "kernel/net/sha1.h"
#include "kernel/peer/peer_handshake.h"

namespace vlk {

namespace {

constexpr int64_t kLowestFixedPort = 1025;
constexpr int64_t kHighestFixedPort = 32767;
constexpr int64_t kHighestPort = 65535;
constexpr int64_t kDefaultMinPort = 9001;
constexpr int64_t kDefaultMaxPort = 9999;
constexpr int64_t kHighestMinPort = 32766;

// How long Init waits for the port mapping and the end for the deletes: the mapper's own
// deadlines and a margin for a loop that is busy. A delete that waits behind a mapping still
// in progress is cut off here too.
constexpr auto kUpnpWaitMargin = std::chrono::seconds(2);
constexpr auto kMappingWaitLimit =
    std::chrono::milliseconds(static_cast<int64_t>(UpnpPortMapper::kMappingLimit * 1000)) +
    kUpnpWaitMargin;
constexpr auto kDeleteWaitLimit =
    std::chrono::milliseconds(static_cast<int64_t>(UpnpPortMapper::kDeleteLimit * 1000)) +
    kUpnpWaitMargin;

static_assert(Context::kRoutingBytes == kHandshakeHeadLength);

// The handshake head a pending connection has received (at least kRoutingBytes once judged).
WireBytes ReceivedHead(const ConnectionSocket& socket) {
    const ByteStream& received = socket.receive_buffer();
    return WireBytes(received.data(), static_cast<size_t>(std::max(received.length(), 0)));
}

bool FileExists(const char* path) {
    struct stat info {};
    return path != nullptr && ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

Context::Context(ClockSource clock, GlobalVar* registry)
    : clock_(std::move(clock)),
      registry_(registry != nullptr ? *registry : TheGlobalVar()),
      listen_socket_(clock_) {}

Context::~Context() {
    Release();
    DeletePortMappings();
}

bool Context::Init(const char* config_path) {
    std::lock_guard state(state_lock_);
    if (is_init_.load()) return false;

    // Texts in the host's encoding; numbers keep the C form the settings and logs are read in.
    std::setlocale(LC_CTYPE, "");

    log_.SetName("Context", false);
    log_.Open();
    SetProcessLog(&log_);

    if (FileExists(config_path)) settings_.Load(config_path);

    SetUpPeerId();
    // A context that cannot listen still initialises; it receives no connections.
    if (Listen() && listen_socket_.listening() && settings_.Get(kUpnpSupport) != 0) MapListenPort();

    run_allowed_.store(true);
    is_init_.store(true);
    return true;
}

void Context::SetUpPeerId() {
    std::vector<uint8_t> stored;
    if (settings_.Get(kFixClientId) != 0 && settings_.GetBinary(kMyIdKey, stored) &&
        stored.size() >= PeerId::kLength) {
        registry_.SetLocalPeerId(PeerId::FromBytes(stored.data()));
        log_.Write(3, "Using old peer ID...");
        return;
    }
    const PeerId id = GlobalVar::GeneratePeerId();
    registry_.SetLocalPeerId(id);
    log_.Write(3, "Using random peer ID...");
    // Written through, so the configuration file (when one was loaded) keeps the last identity.
    settings_.SetBinary(kMyIdKey, id.bytes.data(), id.bytes.size(), true);
}

bool Context::Listen() {
    if (settings_.Get(kListenPort) != 0) {
        log_.Write(3, "Do not accept connections...");
        return true;
    }

    std::lock_guard list(list_lock_);
    listen_socket_.Close();
    listen_socket_.SetCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!listen_socket_.CreateNonBlocking()) {
        log_.Write(1, "%ld:Failed to create socket handle!",
                   static_cast<long>(listen_socket_.last_error()));
        return false;
    }

    const std::string bind_ip = settings_.Get(kBindIp);
    const int64_t port = settings_.Get(kPort);
    listen_port_.store(static_cast<uint16_t>(port));

    // exact_port (a host whose user names the port) is tried first, whichever port it is; then
    // the fixed port, which is taken only from 1025 to 32767, then the range.
    bool bound = false;
    if (const int64_t exact = settings_.Get(kExactPort); exact >= 1 && exact <= kHighestPort) {
        listen_port_.store(static_cast<uint16_t>(exact));
        bound = listen_socket_.Bind(static_cast<int>(exact), bind_ip);
        if (!bound) listen_port_.store(static_cast<uint16_t>(port));
    }
    if (!bound && settings_.Get(kFixPort) == 1 && port >= kLowestFixedPort &&
        port <= kHighestFixedPort) {
        bound = listen_socket_.Bind(static_cast<int>(port), bind_ip);
    }

    if (!bound) {
        int64_t min_port = settings_.Get(kMinPort);
        int64_t max_port = settings_.Get(kMaxPort);
        if (min_port >= max_port || min_port > kHighestMinPort) {
            min_port = kDefaultMinPort;
            max_port = kDefaultMaxPort;
        }
        int64_t tried = min_port;
        for (int64_t candidate = min_port; candidate <= max_port; ++candidate) {
            tried = candidate;
            listen_port_.store(static_cast<uint16_t>(candidate));
            if (listen_socket_.Bind(static_cast<int>(candidate), bind_ip)) {
                bound = true;
                break;
            }
            // The address is not one of this host's: no port will bind.
            if (listen_socket_.last_error() == EADDRNOTAVAIL) break;
        }
        if (!bound) {
            log_.Write(1, "%ld:Failed to bind to %s:%ld",
                       static_cast<long>(listen_socket_.last_error()), bind_ip.c_str(),
                       static_cast<long>(tried));
            listen_socket_.Close();
            return false;
        }
        // Port 0 in the range lets the system choose; peers are told the port it chose.
        listen_port_.store(listen_socket_.LocalPort());
    }

    if (bind_ip.size() < kBindIpBytes) SetBindIp(bind_ip);

    if (!listen_socket_.Listen(kListenBacklog)) {
        log_.Write(1, "%ld:Failed to listen on %ld", static_cast<long>(listen_socket_.last_error()),
                   static_cast<long>(listen_port_.load()));
        listen_socket_.Close();
        return false;
    }

    listen_socket_.SetCallbacks(&Context::OnAccept, nullptr, nullptr, nullptr, nullptr, this);
    log_.Write(1, "Server socket bind %s:%ld successfully", BindIp().c_str(),
               static_cast<long>(listen_port_.load()));
    return true;
}

void Context::SetUpnpEnvironment(UpnpEnvironment environment) {
    upnp_environment_ = std::move(environment);
}

void Context::MapListenPort() {
    EventLoop& loop = EventLoop::Instance();
    const uint16_t port = listen_port_.load();
    PortMapping mapping{port, port, kUpnpTcp, "TCP Port"};
    // The answer is waited for here, so the loop must be another thread that runs.
    if (loop.IsLoopThread() || loop.ThreadId() == 0) {
        log_.Write(1, "Error adding UPnP NAT Support: (%s) NAT ROUTER/FIREWALL:%i -> %i (%s)",
                   mapping.description.c_str(), port, port, "no event loop");
        return;
    }
    const bool allow_random = settings_.Get(kRandomUpnpPort) != 0;
    const std::string local_address = settings_.Get(kBindIp);

    struct Answer {
        int result = UpnpPortMapper::kNoGateway;
        PortMapping made;
        std::string message;
    };
    // Shared with the callback: an answer that comes after the wait below gave up lands here
    // and is dropped.
    auto answered = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer_future = answered->get_future();
    loop.RunSync([&] {
        if (!port_mapper_) {
            port_mapper_ = std::make_unique<UpnpPortMapper>(
                loop, upnp_environment_ ? *upnp_environment_ : UpnpEnvironment::FromProcess());
        }
        if (!local_address.empty()) port_mapper_->SetLocalAddress(local_address);
        UpnpPortMapper* mapper = port_mapper_.get();
        port_mapper_->AddMapping(mapping, allow_random,
                                 [answered, mapper](int result, const PortMapping& made) {
                                     answered->set_value({result, made, mapper->LastMessage()});
                                 });
    });
    // The mapper answers by its own deadline; the margin only guards against a loop that is
    // held up, so Init never waits for a gateway much longer than the mapper allows.
    if (answer_future.wait_for(kMappingWaitLimit) != std::future_status::ready) {
        log_.Write(1, "Error adding UPnP NAT Support: (%s) NAT ROUTER/FIREWALL:%i -> %i (%s)",
                   mapping.description.c_str(), port, port, "no answer in time");
        return;
    }
    const Answer answer = answer_future.get();
    if (answer.result == UpnpPortMapper::kMapped) {
        listen_port_.store(answer.made.external_port);
        log_.Write(1, "Added UPnP NAT Support: (%s) NAT ROUTER/FIREWALL:%i -> %i",
                   mapping.description.c_str(), answer.made.external_port, mapping.internal_port);
    } else {
        log_.Write(1, "Error adding UPnP NAT Support: (%s) NAT ROUTER/FIREWALL:%i -> %i (%s)",
                   mapping.description.c_str(), mapping.external_port, mapping.internal_port,
                   answer.message.c_str());
    }
}

void Context::DeletePortMappings() {
    EventLoop& loop = EventLoop::Instance();
    auto deleted = std::make_shared<std::promise<void>>();
    std::future<void> deleted_future = deleted->get_future();
    bool waiting = false;
    loop.RunSync([&] {
        if (!port_mapper_) return;
        waiting = true;
        port_mapper_->DeleteAllMappings([deleted] { deleted->set_value(); });
    });
    // Bounded like the mapping: the deletes end by the mapper's deadline, and the mapper goes
    // (dropping whatever it still does) once that and the margin passed.
    if (waiting) deleted_future.wait_for(kDeleteWaitLimit);
    loop.RunSync([this] { port_mapper_.reset(); });
}

bool Context::Run() {
    std::lock_guard state(state_lock_);
    if (!is_init_.load() || is_running_.load()) return false;
    EventLoop& loop = EventLoop::Instance();
    const uint32_t loop_thread = loop.ThreadId();
    if (loop_thread == 0) {
        log_.Write(0, "Failed to create context thread!");
        return false;
    }
    thread_id_.store(loop_thread);
    loop.RunSync([this] { Attach(); });
    is_running_.store(true);
    return true;
}

bool Context::Stop() {
    std::lock_guard state(state_lock_);
    return StopLocked();
}

bool Context::StopLocked() {
    if (!run_allowed_.exchange(false)) return false;
    wake_.Signal();
    // The loop never takes state_lock_, so waiting for it here cannot deadlock.
    if (is_running_.load()) EventLoop::Instance().RunSync([this] { Detach(); });
    return true;
}

int Context::Release() {
    std::lock_guard state(state_lock_);
    if (!is_init_.load()) return 0;

    log_.Write(3, "Releasing context...");
    if (is_running_.load()) StopLocked();

    {
        std::lock_guard list(list_lock_);
        listen_socket_.Close();
        listen_socket_.SetCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        pending_.clear();
        to_route_.clear();
        poll_list_.clear();
    }

    run_allowed_.store(false);
    is_init_.store(false);
    SetBindIp(std::string());
    listen_port_.store(kDefaultListenPort);
    is_running_.store(false);
    thread_id_.store(0);
    log_.Write(3, "Released...");
    SetProcessLog(nullptr);
    return 1;
}

void Context::Attach() {
    if (attached_ || !run_allowed_.load()) return;
    EventLoop& loop = EventLoop::Instance();
    poller_watch_ = loop.Watch(poller_.fd(), EPOLLIN, [this](uint32_t) { LoopPass(); });
    attached_ = true;
    LoopPass();
}

void Context::Detach() {
    if (!attached_) return;
    EventLoop& loop = EventLoop::Instance();
    loop.Unwatch(poller_watch_);
    loop.CancelTimer(sweep_timer_);
    poller_watch_ = 0;
    sweep_timer_ = 0;
    attached_ = false;
    std::lock_guard list(list_lock_);
    SweepLocked();
}

void Context::LoopPass() {
    if (!attached_) return;
    EventLoop& loop = EventLoop::Instance();
    loop.CancelTimer(sweep_timer_);
    sweep_timer_ = 0;
    bool sweep_due = false;
    // Nothing may leave the pass: whatever it throws ends the context's work with a log line.
    try {
        std::lock_guard list(list_lock_);
        PassLocked(0);
        // What the pass accepted, routed or closed is watched (or no longer) from now on.
        CollectPollListLocked();
        poller_.SyncInterest(poll_list_);
        poll_list_.clear();
        sweep_due = !pending_.empty();
    } catch (const std::exception& error) {
        log_.Write(0, "Context thread failed: %s", error.what());
        Detach();
        return;
    } catch (...) {
        log_.Write(0, "Context thread failed: %s", "unknown error");
        Detach();
        return;
    }
    // Pending connections time out without any event of theirs; without a set to watch, the
    // listener is looked at on the timer too.
    if (sweep_due || poller_watch_ == 0) {
        sweep_timer_ = loop.AddTimer(static_cast<double>(kPassWaitMs) / 1000.0, [this] {
            sweep_timer_ = 0;
            LoopPass();
        });
    }
}

void Context::RunOnce(int wait_ms) {
    std::lock_guard list(list_lock_);
    PassLocked(wait_ms);
}

void Context::CollectPollListLocked() {
    poll_list_.clear();
    if (listen_socket_.listening()) poll_list_.push_back(&listen_socket_);
    for (const Pending& entry : pending_) poll_list_.push_back(entry.socket.get());
}

void Context::PassLocked(int wait_ms) {
    CollectPollListLocked();
    // Accepts append to pending_ during the poll; the list polled stays as built.
    const PollResult result = poller_.Poll(wait_ms, poll_list_, wait_ms > 0 ? wake_.fd() : -1);
    if (result.woken) wake_.Clear();
    poll_list_.clear();
    RouteLocked();
    SweepLocked();
}

void Context::RouteLocked() {
    for (ConnectionSocket* socket : to_route_) {
        auto entry = std::find_if(pending_.begin(), pending_.end(), [socket](const Pending& held) {
            return held.socket.get() == socket;
        });
        if (entry == pending_.end() || !socket->is_open()) continue;
        const std::string address = socket->PeerAddress();
        const long port = socket->PeerPort();

        std::unique_lock routing(registry_.RoutingLock());
        const PeerHandshake::RoutingHead head =
            PeerHandshake::ReadRoutingHead(ReceivedHead(*socket));
        IncomingConnectionSink* task = registry_.Find(head.info_hash);
        if (task == nullptr) {
            log_.Write(2, "Received pieces info hash is not in downloader queue, closed: %s:%ld",
                       address.c_str(), port);
            routing.unlock();
            socket->Close();
            continue;
        }
        std::unique_ptr<ConnectionSocket> handed = std::move(entry->socket);
        pending_.erase(entry);
        // The task watches it from now on, and may close it on a thread of its own.
        poller_.Forget(*handed);
        handed->SetCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        // The task reads the rest of the handshake after the 48 bytes held here.
        handed->set_receive_limit(0);
        handed->set_sendable_when_idle(true);
        log_.Write(3, "Add connection into downloader queue: %s:%ld", address.c_str(), port);
        task->AddIncomingConnection(std::move(handed));
    }
    to_route_.clear();
}

void Context::SweepLocked() {
    const int64_t now_ms = NowMs();
    std::erase_if(pending_, [&](const Pending& entry) {
        const ConnectionSocket* socket = entry.socket.get();
        if (!socket->is_open()) return true;
        if (now_ms - socket->state_clock() < kHandshakeTimeoutMs) return false;
        log_.Write(2, "Connection is timeout, close: %s:%ld", socket->PeerAddress().c_str(),
                   static_cast<long>(socket->PeerPort()));
        return true;
    });
}

int64_t Context::NowMs() const {
    // The same scale as the sockets' state clock.
    return static_cast<int64_t>(std::llround(clock_() * 1000.0));
}

void Context::OnAccept(ConnectionSocket& listener, void* context, int) {
    Context& self = *static_cast<Context*>(context);
    auto socket = std::make_unique<ConnectionSocket>(self.clock_);
    listener.AcceptInto(*socket);
    std::string address = socket->PeerAddress();
    const long port = static_cast<long>(socket->PeerPort());
    // One source that reconnects in a loop is refused at once and quietly: its connections
    // cost an accept and a close, and cannot take the places of everyone else.
    const auto from_address =
        std::count_if(self.pending_.begin(), self.pending_.end(),
                      [&address](const Pending& entry) { return entry.address == address; });
    if (static_cast<size_t>(from_address) >= kMaxPendingPerAddress) {
        socket->Close();
        return;
    }
    self.log_.Write(3, "Accept: %s:%ld", address.c_str(), port);
    // The listener is the first entry of the list the cap counts.
    const size_t entries = self.pending_.size() + 1;
    if (entries >= kMaxPendingEntries) {
        self.log_.Write(2, "Concurrent connections is more than 64, close new connection: %s:%ld",
                        address.c_str(), port);
        socket->Close();
        return;
    }
    // Only reads wake the poll for it, and no more than the handshake's routing part is held.
    socket->set_sendable_when_idle(false);
    socket->set_receive_limit(kRoutingBytes);
    socket->SetCallbacks(nullptr, &Context::OnClosed, nullptr, &Context::OnData, nullptr, &self);
    // A failed accept leaves a closed entry that the sweep deletes.
    self.pending_.push_back(Pending{std::move(socket), std::move(address)});
}

void Context::OnClosed(ConnectionSocket& socket, void* context, int) {
    Context& self = *static_cast<Context*>(context);
    self.log_.Write(2, "Connection is closed: %s:%ld", socket.PeerAddress().c_str(),
                    static_cast<long>(socket.PeerPort()));
    socket.Close();
}

void Context::OnData(ConnectionSocket& socket, void* context, int) {
    Context& self = *static_cast<Context*>(context);
    const PeerHandshake::RoutingHead head = PeerHandshake::ReadRoutingHead(ReceivedHead(socket));
    if (head.status == PeerHandshake::RoutingHead::Status::kNeedMore) return;
    if (head.status == PeerHandshake::RoutingHead::Status::kForeignProtocol) {
        self.log_.Write(2, "Received handshake message is illegal, closed: %s:%ld",
                        socket.PeerAddress().c_str(), static_cast<long>(socket.PeerPort()));
        socket.Close();
        return;
    }
    if (std::find(self.to_route_.begin(), self.to_route_.end(), &socket) == self.to_route_.end())
        self.to_route_.push_back(&socket);
}

size_t Context::PendingCount() const {
    std::lock_guard list(list_lock_);
    return pending_.size();
}

std::vector<int32_t> Context::PendingReceived() const {
    std::lock_guard list(list_lock_);
    std::vector<int32_t> lengths;
    for (const Pending& entry : pending_)
        lengths.push_back(entry.socket->receive_buffer().length());
    return lengths;
}

std::string Context::BindIp() const {
    std::lock_guard guard(bind_ip_lock_);
    return bind_ip_;
}

void Context::SetBindIp(const std::string& ip) {
    std::lock_guard guard(bind_ip_lock_);
    const size_t length = std::min(ip.size(), kBindIpBytes - 1);
    std::memcpy(bind_ip_, ip.data(), length);
    std::memset(bind_ip_ + length, 0, kBindIpBytes - length);
}

PeerId Context::LocalPeerId() const {
    return registry_.LocalPeerId();
}

Context& TheContext() {
    // The language table, the process-log registry and the event loop are made first so they
    // outlive the context: a host that never releases it has it released at exit, which still
    // logs and leaves the loop.
    static const bool logging_ready = [] {
        LanguageTable::Instance();
        SetProcessLog(nullptr);
        EventLoop::Instance();
        return true;
    }();
    (void)logging_ready;
    static Context context;
    return context;
}

}  // namespace vlk
