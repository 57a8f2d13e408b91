#include "cli/swarm_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli/command_line.h"
#include "cli/interrupt.h"
#include "kernel/core/context.h"
#include "kernel/core/global_var.h"
#include "kernel/platform/file_util.h"
#include "kernel/storage/download_storage.h"

namespace pellago {

namespace {

// Ports tried in order when no --port is given.
constexpr int kFirstPort = 6881;
constexpr int kLastPort = 6999;
// Plain status lines (not a terminal) are written at most this often; a terminal's line is
// redrawn at most this often.
constexpr double kPlainLineSeconds = 2.0;
constexpr double kRedrawSeconds = 0.1;

double MonotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Binds a throw-away socket to the port, so a port in use is reported before the context
// silently falls back to not listening.
bool PortIsFree(const std::string& bind_ip, int port, std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return true;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!bind_ip.empty() && ::inet_pton(AF_INET, bind_ip.c_str(), &address.sin_addr) != 1) {
        ::close(fd);
        error = "not an IPv4 address: " + bind_ip;
        return false;
    }
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (!bound) error = "cannot listen on port " + std::to_string(port) + ": " + strerror(errno);
    ::close(fd);
    return bound;
}

// The message of one log line "<level> TAB <timestamp> TAB <message>'<'"; false for another
// shape.
bool SplitLogLine(const std::string& line, int& level, std::string& message) {
    const size_t first = line.find('\t');
    const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos) return false;
    level = std::atoi(line.substr(0, first).c_str());
    message = line.substr(second + 1);
    if (!message.empty() && message.back() == '<') message.pop_back();
    while (!message.empty() && message.back() == ' ') message.pop_back();
    return true;
}

}  // namespace

bool SwarmSession::Fail(const std::string& message) const {
    Failure(command_, message);
    return false;
}

SwarmSession::~SwarmSession() {
    Close();
    RemovePrivateFolder();
}

bool SwarmSession::OpenTorrent(const SessionOptions& options) {
    options_ = options;
    const char* passphrase = options.passphrase ? options.passphrase->c_str() : nullptr;
    if (!torrent_.Open(options.torrent_path, 0, passphrase)) {
        return Fail(options.torrent_path + ": " + torrent_.last_error());
    }
    key_ = vlk::GlobalVar::KeyOf(torrent_.info_hash());
    destination_ = vlk::JoinPath(options.folder, torrent_.name());
    return true;
}

bool SwarmSession::MakePrivateFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellago-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return Fail("cannot create a temporary folder: " + std::string(strerror(errno)));
    }
    private_folder_ = pattern;
    return true;
}

void SwarmSession::RemovePrivateFolder() {
    if (private_folder_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(private_folder_, ignored);
    private_folder_.clear();
}

bool SwarmSession::WriteConfig(const std::string& path) const {
    // A fixed port is taken as it is. Otherwise the kernel tries minport..maxport in order, and
    // port 0 in that range lets the system pick one.
    const bool fixed = options_.port > 0;
    const int min_port = fixed ? options_.port : options_.port == 0 ? 0 : kFirstPort;
    const int max_port = fixed ? options_.port : options_.port == 0 ? 1 : kLastPort;
    std::ofstream out(path);
    out << "[Settings_IntType]\n"
        << "upnp_support=" << (options_.upnp ? 1 : 0) << "\n"
        << "fix_port=" << (fixed ? 1 : 0) << "\n"
        << "port=" << (fixed ? options_.port : 0) << "\n"
        << "minport=" << min_port << "\n"
        << "maxport=" << max_port
        << "\n"
        // Lets the task create the files flagged for allocation: the empty ones (see Start).
        << "prealloc_disk_space=1\n"
        // Compact peer lists from trackers; no tracker is ever usable without trackers.
        << "no_peer_id=1\n";
    if (!options_.trackers) out << "max_tracker_failure=0\n";
    if (!options_.bind_ip.empty())
        out << "[Settings_StrType]\nbind_ip=" << options_.bind_ip << "\n";
    out.flush();
    return static_cast<bool>(out);
}

bool SwarmSession::Start() {
    if (options_.port > 0) {
        if (std::string error; !PortIsFree(options_.bind_ip, options_.port, error))
            return Fail(error);
    }
    if (!MakePrivateFolder()) return false;
    const std::string config = private_folder_ + "/kernel.ini";
    if (!WriteConfig(config)) return Fail("cannot write " + config);
    // The kernel writes its logs to VELKOR_LOG_DIR; without one they stay in the private folder.
    const char* log_dir = std::getenv("VELKOR_LOG_DIR");
    if (log_dir == nullptr || *log_dir == '\0')
        ::setenv("VELKOR_LOG_DIR", private_folder_.c_str(), 1);

    if (!vlk::TheContext().Init(config.c_str()) || !vlk::TheContext().Run())
        return Fail("cannot start the kernel's context");
    context_started_ = true;

    task_ = std::make_unique<vlk::Downloader>();
    vlk::DownloaderOptions task_options;
    task_options.torrent_path = options_.torrent_path;
    task_options.dest_path = destination_;
    task_options.config_path = config;
    task_options.log_name = key_;
    task_options.resume_path = vlk::JoinPath(options_.folder, "." + key_ + ".resume");
    task_options.passphrase = options_.passphrase.value_or("");
    // An empty file receives no data, so it exists only when it is allocated. Only those are
    // flagged: the others are written as their pieces arrive.
    for (const vlk::TorrentFileEntry& file : torrent_.files())
        task_options.allocation_flags.push_back(file.length == 0 && !file.pad ? 1 : 0);
    if (!task_->Init(task_options)) return Fail("cannot set up the task");
    vlk::TheGlobalVar().AddTorrent(key_, task_.get());
    registered_ = true;
    if (task_->Execute() == nullptr) return Fail("cannot start the task");
    return true;
}

WaitResult SwarmSession::WaitRunning() {
    StatusLine status;
    const uint32_t pieces = torrent_.piece_count();
    for (;;) {
        if (InterruptGuard::Interrupted()) {
            status.Finish();
            return WaitResult::kInterrupted;
        }
        const vlk::DownloaderState state = task_->State();
        if (state == vlk::DownloaderState::kRunning || state == vlk::DownloaderState::kPaused) {
            status.Finish();
            return WaitResult::kRunning;
        }
        if (state == vlk::DownloaderState::kFailed || state == vlk::DownloaderState::kStopped) {
            status.Finish();
            return WaitResult::kFailed;
        }
        if (state == vlk::DownloaderState::kChecking) {
            const vlk::StoreStatistics stats = task_->Storage().store().Statistics();
            if (stats.open && stats.checked_pieces > 0) {
                char line[96];
                std::snprintf(line, sizeof(line), "checking %5.1f%%  %u/%u pieces",
                              pieces ? 100.0 * stats.checked_pieces / pieces : 100.0,
                              stats.checked_pieces, pieces);
                status.Show(line);
            }
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

void SwarmSession::Close() {
    if (registered_) {
        // Under the routing lock no incoming peer is being handed to the task.
        std::lock_guard routing(vlk::TheGlobalVar().RoutingLock());
        vlk::TheGlobalVar().RemoveTorrent(key_);
        registered_ = false;
    }
    if (task_) {
        task_->Release();
        task_.reset();
    }
    if (context_started_) {
        vlk::TheContext().Stop();
        vlk::TheContext().Release();
        context_started_ = false;
    }
}

uint16_t SwarmSession::ListenPort() const {
    return vlk::TheContext().ListenPort();
}

void SwarmSession::AddPeers(const std::vector<std::pair<std::string, int>>& peers) {
    for (const auto& [ip, port] : peers) task_->AddSource(ip.c_str(), port, nullptr);
}

std::string SwarmSession::FailureReason() const {
    if (!task_) return {};
    std::ifstream in(task_->LogPath());
    std::string reason;
    bool after_failure = false;
    for (std::string line; std::getline(in, line);) {
        int level = 0;
        std::string message;
        if (!SplitLogLine(line, level, message)) continue;
        // A failure line, and the "Reason:" line that may follow it.
        if (level == 0 || (after_failure && level == 1 && message.rfind("Reason:", 0) == 0)) {
            // The task repeats the storage's error text after the reason; say it once.
            if (reason.find(message) == std::string::npos)
                reason += (reason.empty() ? "" : " ") + message;
            after_failure = true;
        } else {
            after_failure = false;
        }
    }
    return reason;
}

void SwarmSession::ReportFailure() const {
    const std::string reason = FailureReason();
    Failure(command_, "the task failed: " +
                          (reason.empty() ? std::string("no reason in the kernel's log") : reason));
}

bool ParsePeer(const std::string& text, std::pair<std::string, int>& out) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string ip = text.substr(0, colon);
    in_addr address{};
    if (::inet_pton(AF_INET, ip.c_str(), &address) != 1) return false;
    const std::string port_text = text.substr(colon + 1);
    char* end = nullptr;
    const long port = std::strtol(port_text.c_str(), &end, 10);
    if (port_text.empty() || *end != '\0' || port < 1 || port > 65535) return false;
    out = {ip, static_cast<int>(port)};
    return true;
}

bool ParseRate(const std::string& text, double& bytes_per_second) {
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.'))
        return false;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    const std::string suffix = end;
    if (suffix == "k" || suffix == "K") {
        value *= 1024;
    } else if (suffix == "m" || suffix == "M") {
        value *= 1024 * 1024;
    } else if (!suffix.empty()) {
        return false;
    }
    if (!std::isfinite(value) || value < 0) return false;
    bytes_per_second = value;
    return true;
}

std::string HumanBytes(double bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        std::snprintf(text, sizeof(text), "%.0f B", bytes);
    } else {
        std::snprintf(text, sizeof(text), "%.1f %s", bytes, kUnits[unit]);
    }
    return text;
}

std::string HumanDuration(double seconds) {
    if (!(seconds > 0) || seconds > 360000000) return "--";
    const long long total = std::llround(seconds);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof(text), "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                      total % 60);
    } else {
        std::snprintf(text, sizeof(text), "%lld:%02lld", total / 60, total % 60);
    }
    return text;
}

StatusLine::StatusLine() : terminal_(::isatty(fileno(stderr)) != 0) {}

void StatusLine::Show(const std::string& text, bool force) {
    const double now = MonotonicSeconds();
    if (terminal_) {
        if (!force && now - last_drawn_ < kRedrawSeconds) return;
        last_drawn_ = now;
        // Carriage return, the text, then clear what a longer earlier line left.
        std::fprintf(stderr, "\r%s\033[K", text.c_str());
        std::fflush(stderr);
        drawn_ = true;
        return;
    }
    if (!force && now - last_plain_ < kPlainLineSeconds) return;
    last_plain_ = now;
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

void StatusLine::Finish() {
    if (terminal_ && drawn_) std::fputc('\n', stderr);
    drawn_ = false;
}

}  // namespace pellago
