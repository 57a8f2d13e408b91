// Peer networking of a seeding task on loopback, with the real clock and the real threads.
//
//   1. Idle peers: 200 raw peers (plain sockets of this process) reach the task through a
//      running context and complete the handshake, then stay silent for about 10 s. Prints the
//      task thread's CPU share of one core (from /proc) and the process memory per connection.
//   2. Handshake burst: 1,000 raw peers connect at once and each sends a valid handshake.
//      Prints how many the task took, how many the context refused and the routing rate; then
//      the same with the connects paced below the listen backlog, for the routing rate alone.
//   3. Clean shutdown: the task and the context are released and their threads joined; prints
//      how long that took.
//
// No pass or fail: the figures are printed for the reader (the designed bounds are printed next
// to them). PEER_BENCH_KEEP=1 keeps the temporary folder with the task and context logs.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/core/context.h"
#include "kernel/core/downloader.h"
#include "kernel/core/global_var.h"
#include "kernel/net/sha1.h"
#include "kernel/peer/connection_manager.h"
#include "kernel/peer/wire_codec.h"
#include "support/raw_peer.h"

namespace {

using vlk::Context;
using vlk::Downloader;
using vlk::GlobalVar;
using vlk::Sha1Hash;
using vlk::test::RawPeer;
using vlk::test::TestPeerId;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPieceLength = 262144;
constexpr size_t kDataLength = 2 * kPieceLength + 90000;
constexpr size_t kIdlePeers = 200;
constexpr size_t kBurstPeers = 1000;
constexpr double kIdleSeconds = 10;
constexpr double kEmptySeconds = 3;
// Real-time bound of every wait for the kernel to react; reached only when something hangs.
constexpr double kHangGuardSeconds = 30;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits (checking every millisecond) until done() holds; false when the hang guard ran out.
bool WaitUntil(const std::function<bool()>& done, double guard_seconds = kHangGuardSeconds) {
    const auto start = Clock::now();
    while (!done()) {
        if (SecondsSince(start) > guard_seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- Files of the seeding task -------------------------------------------------------------

std::string Bencoded(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct SeedFiles {
    std::string dir;
    std::string torrent_path;
    std::string data_path;
    Sha1Hash info_hash{};
};

// A single-file torrent of three pieces and its complete data under dir.
SeedFiles MakeSeed(const std::string& dir) {
    std::string data(kDataLength, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& byte : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        byte = static_cast<char>(x >> 24);
    }
    std::string hashes;
    for (size_t at = 0; at < data.size(); at += kPieceLength) {
        const Sha1Hash hash =
            vlk::Sha1Of(data.data() + at, std::min<size_t>(kPieceLength, data.size() - at));
        hashes.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    }
    const std::string info = "d6:lengthi" + std::to_string(data.size()) + "e4:name" +
                             Bencoded("file.bin") + "12:piece lengthi" +
                             std::to_string(kPieceLength) + "e6:pieces" + Bencoded(hashes) + "e";
    SeedFiles seed;
    seed.dir = dir;
    seed.torrent_path = dir + "/seed.torrent";
    seed.data_path = dir + "/data/file.bin";
    seed.info_hash = vlk::Sha1Of(info.data(), info.size());
    WriteFile(seed.torrent_path, "d8:announce" + Bencoded("http://127.0.0.1:1/announce") +
                                     "13:creation datei1700000000e4:info" + info + "e");
    WriteFile(seed.data_path, data);
    return seed;
}

// ---- Figures from /proc --------------------------------------------------------------------

// utime + stime of one thread of this process, in seconds.
double ThreadCpuSeconds(uint32_t tid) {
    const std::string stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end_of_name + 2));
    // Fields from the third on: state ppid pgrp session tty tpgid flags minflt cminflt majflt
    // cmajflt utime stime.
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A numeric line "key: value ..." of a /proc status file.
long long StatusValue(const std::string& path, const std::string& key) {
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::atoll(line.c_str() + key.size() + 1);
    }
    return -1;
}

long long RssKiB() {
    return StatusValue("/proc/self/status", "VmRSS");
}

long long VoluntarySwitches(uint32_t tid) {
    return StatusValue("/proc/self/task/" + std::to_string(tid) + "/status",
                       "voluntary_ctxt_switches");
}

struct CpuShare {
    double percent = 0;
    double wakeups_per_second = 0;
};

// The thread's CPU share of one core over seconds of wall time, and how often it woke.
CpuShare MeasureThread(uint32_t tid, double seconds) {
    const double cpu_before = ThreadCpuSeconds(tid);
    const long long switches_before = VoluntarySwitches(tid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = SecondsSince(start);
    CpuShare share;
    share.percent = 100 * (ThreadCpuSeconds(tid) - cpu_before) / wall;
    share.wakeups_per_second = static_cast<double>(VoluntarySwitches(tid) - switches_before) / wall;
    return share;
}

// ---- Raw peers -----------------------------------------------------------------------------

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { Reset(); }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool SendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// A blocking connect and the handshake of test peer n; null when either failed.
std::unique_ptr<RawPeer> ConnectAndGreet(int port, const Sha1Hash& info_hash, size_t n) {
    auto peer = std::make_unique<RawPeer>();
    if (!peer->Connect(port) || !peer->SendHandshake(info_hash, TestPeerId(n))) return nullptr;
    return peer;
}

// ---- The kernel side -----------------------------------------------------------------------

// The context listens on 127.0.0.1, on the first free port of a range of its own.
std::string WriteContextConfig(const std::string& dir) {
    const int base = 20000 + static_cast<int>(getpid() % 5000) * 2;
    const std::string path = dir + "/context.ini";
    WriteFile(path, "[Settings_IntType]\nupnp_support=0\nfix_port=0\nminport=" +
                        std::to_string(base) + "\nmaxport=" + std::to_string(base + 200) +
                        "\n[Settings_StrType]\nbind_ip=127.0.0.1\n");
    return path;
}

// Initialises task as a seeder of seed (max_allow_in as given), starts its thread and waits
// until it runs. False when it does not.
bool StartSeeder(Downloader& task, const SeedFiles& seed, int max_allow_in, const char* name) {
    const std::string config = seed.dir + "/" + name + ".ini";
    WriteFile(config, "[Settings_IntType]\nupnp_support=0\nmax_allow_in=" +
                          std::to_string(max_allow_in) + "\n");
    vlk::DownloaderOptions options;
    options.torrent_path = seed.torrent_path;
    options.dest_path = seed.data_path;
    options.config_path = config;
    options.log_name = name;
    options.resume_path = seed.dir + "/" + name + ".resume";
    if (!task.Init(options) || task.Execute() == nullptr) return false;
    return WaitUntil([&] {
               const vlk::DownloaderState state = task.State();
               return state == vlk::DownloaderState::kRunning ||
                      state == vlk::DownloaderState::kFailed;
           }) &&
           task.State() == vlk::DownloaderState::kRunning;
}

size_t HandshakesDone(const Downloader& task) {
    return task.Connections().Snapshot(100000).size();
}

// ---- 1. Idle peers -------------------------------------------------------------------------

bool IdlePeers(Context& context, const SeedFiles& seed) {
    std::printf("== 1. idle peers (%zu raw peers through the context, then %.0f s of silence)\n",
                kIdlePeers, kIdleSeconds);
    Downloader task;
    if (!StartSeeder(task, seed, 1000, "idle")) {
        std::printf("the seeding task did not start\n");
        return false;
    }
    const std::string key = GlobalVar::KeyOf(seed.info_hash);
    vlk::TheGlobalVar().AddTorrent(key, &task);
    const uint32_t tid = task.ThreadId();

    const CpuShare empty = MeasureThread(tid, kEmptySeconds);
    std::printf("task thread with no peers: %.2f %% of one core, %.0f wake-ups/s\n", empty.percent,
                empty.wakeups_per_second);

    const long long rss_before = RssKiB();
    std::vector<std::unique_ptr<RawPeer>> peers;
    peers.reserve(kIdlePeers);
    // Small batches keep the context's listen backlog and pending list far from full, so no
    // connect waits for a SYN retry.
    constexpr size_t kBatch = 8;
    bool all_connected = true;
    while (peers.size() < kIdlePeers && all_connected) {
        const size_t target = std::min(kIdlePeers, peers.size() + kBatch);
        while (peers.size() < target) {
            std::unique_ptr<RawPeer> peer =
                ConnectAndGreet(context.ListenPort(), seed.info_hash, peers.size());
            if (peer == nullptr) {
                all_connected = false;
                break;
            }
            peers.push_back(std::move(peer));
        }
        all_connected = all_connected && WaitUntil([&] { return HandshakesDone(task) >= target; });
    }
    if (!all_connected) {
        std::printf("only %zu of %zu peers completed the handshake\n", HandshakesDone(task),
                    kIdlePeers);
    } else {
        // Let the last replies settle before the idle measurement starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long long rss_after = RssKiB();
        const CpuShare idle = MeasureThread(tid, kIdleSeconds);
        std::printf("connections with the handshake done: %zu\n", HandshakesDone(task));
        std::printf(
            "task thread CPU share of one core: %.2f %% (%.0f wake-ups/s; target under 2 %%; the "
            "designed pass that polls each connection 10 ms would spend %.1f s per pass on %zu "
            "peers)\n",
            idle.percent, idle.wakeups_per_second, 0.010 * static_cast<double>(kIdlePeers),
            kIdlePeers);
        std::printf(
            "memory per connection: %.1f KiB (VmRSS %lld KiB -> %lld KiB; the raw peers' side is "
            "a bare descriptor each, its socket buffers are kernel memory outside VmRSS)\n",
            static_cast<double>(rss_after - rss_before) / static_cast<double>(kIdlePeers),
            rss_before, rss_after);
        std::printf("connection counts: connected %d, incoming %d\n",
                    task.Connections().Counts().connected,
                    task.Connections().Counts().incoming_connected);
    }

    vlk::TheGlobalVar().RemoveTorrent(key);
    const auto release_start = Clock::now();
    task.Release();
    std::printf("task Release with %zu connections: %.1f ms\n", peers.size(),
                1000 * SecondsSince(release_start));
    return all_connected;
}

// ---- 2. Handshake burst --------------------------------------------------------------------

// How long a burst is watched: the SYN retries of connects the listen queue dropped come after
// 1, 3, 7 and 15 s.
constexpr double kBurstSeconds = 20;
// Peers awaiting the reply at once in the paced run: below the context's listen backlog, so
// no connect is dropped.
constexpr size_t kPacedWindow = 8;

struct BurstPeer {
    enum class State { kIdle, kConnecting, kSent, kTaken, kRefused, kFailed };
    Fd fd;
    State state = State::kIdle;
    size_t received = 0;
    double done_at = 0;  // seconds after the first connect
};

struct BurstResult {
    size_t taken = 0;
    size_t refused = 0;
    size_t failed = 0;
    size_t connecting = 0;  // of the unresolved: the TCP connect is not through
    size_t unresolved = 0;
    double last_taken_at = 0;
    double median_taken_at = 0;
};

// Starts a non-blocking connect; false when it failed at once.
bool StartConnect(BurstPeer& peer, const sockaddr_in& address) {
    peer.fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    if (peer.fd.get() < 0 || (::connect(peer.fd.get(), reinterpret_cast<const sockaddr*>(&address),
                                        sizeof address) != 0 &&
                              errno != EINPROGRESS)) {
        peer.state = BurstPeer::State::kFailed;
        peer.fd.Reset();
        return false;
    }
    peer.state = BurstPeer::State::kConnecting;
    return true;
}

// Connects the peers without blocking, at most window of them awaiting the reply at a time,
// sends each one's handshake as soon as it is connected and reads until the task's handshake
// arrives (taken) or the connection is closed (refused). The peers stay open.
BurstResult RunBurst(int port, const Sha1Hash& info_hash, std::vector<BurstPeer>& peers,
                     size_t window) {
    const sockaddr_in address = LoopbackAddress(port);
    const auto start = Clock::now();
    size_t next = 0;
    size_t outstanding = 0;
    std::vector<pollfd> entries;
    std::vector<size_t> positions;
    char block[4096];
    while (SecondsSince(start) < kBurstSeconds) {
        while (next < peers.size() && outstanding < window) {
            if (StartConnect(peers[next++], address)) ++outstanding;
        }
        entries.clear();
        positions.clear();
        for (size_t i = 0; i < next; ++i) {
            const BurstPeer& peer = peers[i];
            if (peer.state == BurstPeer::State::kConnecting) {
                entries.push_back({peer.fd.get(), POLLOUT, 0});
            } else if (peer.state == BurstPeer::State::kSent) {
                entries.push_back({peer.fd.get(), POLLIN, 0});
            } else {
                continue;
            }
            positions.push_back(i);
        }
        if (entries.empty() && next == peers.size()) break;
        if (::poll(entries.data(), entries.size(), 100) <= 0) continue;
        for (size_t e = 0; e < entries.size(); ++e) {
            if (entries[e].revents == 0) continue;
            BurstPeer& peer = peers[positions[e]];
            const double now = SecondsSince(start);
            if (peer.state == BurstPeer::State::kConnecting) {
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(peer.fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
                if (error == 0 &&
                    SendAll(peer.fd.get(),
                            vlk::EncodeHandshake(info_hash, TestPeerId(positions[e])))) {
                    peer.state = BurstPeer::State::kSent;
                } else {
                    peer.state = BurstPeer::State::kRefused;
                    peer.done_at = now;
                    --outstanding;
                }
                continue;
            }
            const ssize_t got = ::recv(peer.fd.get(), block, sizeof block, 0);
            if (got > 0) {
                peer.received += static_cast<size_t>(got);
                if (peer.received >= vlk::kHandshakeLength) {
                    peer.state = BurstPeer::State::kTaken;
                    peer.done_at = now;
                    --outstanding;
                }
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                peer.state = BurstPeer::State::kRefused;
                peer.done_at = now;
                --outstanding;
            }
        }
    }
    BurstResult result;
    std::vector<double> taken_at;
    for (const BurstPeer& peer : peers) {
        switch (peer.state) {
            case BurstPeer::State::kTaken:
                ++result.taken;
                taken_at.push_back(peer.done_at);
                break;
            case BurstPeer::State::kRefused:
                ++result.refused;
                break;
            case BurstPeer::State::kFailed:
                ++result.failed;
                break;
            default:
                ++result.unresolved;
                if (peer.state == BurstPeer::State::kConnecting) ++result.connecting;
        }
    }
    if (!taken_at.empty()) {
        std::sort(taken_at.begin(), taken_at.end());
        result.last_taken_at = taken_at.back();
        result.median_taken_at = taken_at[taken_at.size() / 2];
    }
    return result;
}

// A TcpExt counter of /proc/net/netstat (the whole network namespace), -1 when absent.
long long TcpExtCounter(const std::string& name) {
    std::istringstream in(ReadFile("/proc/net/netstat"));
    std::string names;
    std::string values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.compare(0, 7, "TcpExt:") != 0) continue;
        std::istringstream name_fields(names);
        std::istringstream value_fields(values);
        std::string field;
        std::string label;
        name_fields >> label;
        value_fields >> label;
        long long value = 0;
        while (name_fields >> field && value_fields >> value) {
            if (field == name) return value;
        }
    }
    return -1;
}

bool HandshakeBurst(Context& context, const SeedFiles& seed, size_t count, size_t window) {
    const bool all_at_once = window >= count;
    if (all_at_once) {
        std::printf("== 2a. handshake burst (%zu raw peers connect at once, max_allow_in=2000)\n",
                    count);
    } else {
        std::printf(
            "== 2b. paced handshakes (%zu raw peers, at most %zu awaiting the reply at a time)\n",
            count, window);
    }
    Downloader task;
    if (!StartSeeder(task, seed, 2000, all_at_once ? "burst" : "paced")) {
        std::printf("the seeding task did not start\n");
        return false;
    }
    const std::string key = GlobalVar::KeyOf(seed.info_hash);
    vlk::TheGlobalVar().AddTorrent(key, &task);
    const long long overflows_before = TcpExtCounter("ListenOverflows");

    // The peers stay open until the task has been released.
    std::vector<BurstPeer> peers(count);
    const BurstResult result = RunBurst(context.ListenPort(), seed.info_hash, peers, window);
    WaitUntil([&] { return HandshakesDone(task) >= result.taken; }, 10);
    const size_t held = HandshakesDone(task);
    const long long overflows = TcpExtCounter("ListenOverflows") - overflows_before;
    const long long rss = RssKiB();
    const double rate =
        result.last_taken_at > 0 ? static_cast<double>(result.taken) / result.last_taken_at : 0;
    std::printf("taken by the task: %zu (handshakes done %zu, incoming counted %d)\n", result.taken,
                held, task.Connections().Counts().incoming_connected);
    std::printf(
        "refused: %zu (closed before any reply: with max_allow_in above the count, that is the "
        "context's 64-pending cap); connect failed: %zu; still waiting after %.0f s: %zu (%zu of "
        "them still connecting)\n",
        result.refused, result.failed, kBurstSeconds, result.unresolved, result.connecting);
    std::printf(
        "connects dropped by the full listen queue (backlog %d; ListenOverflows, "
        "system-wide): %lld\n",
        Context::kListenBacklog, overflows);
    std::printf("first connect to last connection taken: %.3f s (median peer %.3f s)\n",
                result.last_taken_at, result.median_taken_at);
    std::printf("handshakes routed per second: %.0f (%zu of %zu refused by the 64-pending cap)\n",
                rate, result.refused, count);

    vlk::TheGlobalVar().RemoveTorrent(key);
    const auto release_start = Clock::now();
    task.Release();
    std::printf("task Release with %zu connections: %.1f ms (VmRSS before: %lld KiB)\n", held,
                1000 * SecondsSince(release_start), rss);
    return true;
}

// Raises the descriptor limit to the hard limit; returns the limit in force.
rlim_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

}  // namespace

int main() {
    const rlim_t fd_limit = RaiseDescriptorLimit();
    // Each burst peer needs two descriptors (ours and the task's) besides a reserve for the
    // kernel's own files and logs.
    constexpr size_t kReserve = 128;
    size_t burst = kBurstPeers;
    if (fd_limit < 2 * kBurstPeers + kReserve) {
        burst = fd_limit > kReserve ? (static_cast<size_t>(fd_limit) - kReserve) / 2 : 0;
        std::printf("descriptor limit %llu: burst scaled down to %zu peers\n",
                    static_cast<unsigned long long>(fd_limit), burst);
    }

    char dir_template[] = "/tmp/peer_bench.XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) {
        std::printf("no temporary directory\n");
        return 1;
    }
    const std::string dir = dir_template;
    setenv("VELKOR_LOG_DIR", (dir + "/logs/").c_str(), 1);
    const SeedFiles seed = MakeSeed(dir);

    bool ok = true;
    {
        Context context;
        if (!context.Init(WriteContextConfig(dir).c_str()) || !context.Run()) {
            std::printf("the context did not start\n");
            ok = false;
        } else {
            std::printf("context listening on %s:%u\n", context.BindIp().c_str(),
                        static_cast<unsigned>(context.ListenPort()));
            ok = IdlePeers(context, seed) && ok;
            if (burst > 0) {
                ok = HandshakeBurst(context, seed, burst, burst) && ok;
                ok = HandshakeBurst(context, seed, burst, kPacedWindow) && ok;
            }

            std::printf("== 3. clean shutdown\n");
            const auto stop_start = Clock::now();
            context.Stop();
            context.Release();
            std::printf("context Stop + Release (thread joined): %.1f ms\n",
                        1000 * SecondsSince(stop_start));
        }
    }
    std::error_code ignored;
    if (getenv("PEER_BENCH_KEEP") == nullptr)
        std::filesystem::remove_all(dir, ignored);
    else
        std::printf("kept %s\n", dir.c_str());
    return ok ? 0 : 1;
}
