/*
 * Runs one torrent through the kernel's context and one download task, and holds the helpers that
 * parse peers and rates and format sizes and times. OpenTorrent fills options_, torrent_, key_ and
 * destination_, which Start and StartTask read, so it has to succeed first. Start writes the
 * config, brings up the context and hands over to StartTask; WaitRunning then polls the task until
 * it runs, fails or Ctrl-C comes. context_started_ and registered_ record how far the start got,
 * so Close can undo a partial start as well as a full one.
 */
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
#include <fstream>
#include <thread>

#include "cli/command_line.h"
#include "cli/interrupt.h"
#include "cli/tracker_options.h"

namespace pellago {

namespace {

// Ports tried in order when no --port is given.
constexpr int kFirstPort = 6881;
constexpr int kLastPort = 6999;

// Download task states (Downloader_GetState).
constexpr int kStateChecking = 2;
constexpr int kStateRunning = 3;
constexpr int kStatePaused = 4;
constexpr int kStateFailed = 6;
constexpr int kStateStopped = 7;

// Binds a throw-away socket to the port, so a port in use is reported before the context
// silently falls back to not listening.
bool PortIsFree(const std::string& bind_ip, int port, std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without a probe socket nothing is known about the port, so it counts as free and the start
    // goes on.
    if (fd < 0) return true;
    // SO_REUSEADDR keeps old connections still in TIME_WAIT on this port from making it look
    // taken.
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
    // The message is built before the socket is closed, since close may change errno.
    if (!bound) error = "cannot listen on port " + std::to_string(port) + ": " + strerror(errno);
    ::close(fd);
    return bound;
}

// How many tracker URLs the torrent names: the most announce rows its task shows.
int TrackerUrlCount(const TorrentInfo& torrent) {
    // Starts at 1 for the main announce, which TorrentInfo keeps apart from its tiers: tiers of 2
    // and 1 URLs give 4, no tiers give 1.
    size_t count = 1;
    for (const auto& tier : torrent.tiers) count += tier.size();
    return static_cast<int>(count);
}

}  // namespace

// Returns false in every case, so a caller can print its reason and leave in one statement.
bool SwarmSession::Fail(const std::string& message) const {
    Failure(command_, message);
    return false;
}

SwarmSession::~SwarmSession() {
    Close();
}

bool SwarmSession::OpenTorrent(const SessionOptions& options) {
    // Kept before the torrent is read, because Start, WriteConfig and StartTask take their
    // settings from this copy and not from the caller.
    options_ = options;
    std::string error;
    std::optional<TorrentInfo> torrent =
        ReadTorrent(options.torrent_path, 0, options.passphrase, error);
    if (!torrent) return Fail(options.torrent_path + ": " + error);
    torrent_ = std::move(*torrent);
    // Derived once here: the key names the resume file and is the same text for registering and
    // unregistering the task.
    key_ = torrent_.InfoHashHex();
    destination_ = torrent_.Destination(options.folder);
    return true;
}

bool SwarmSession::WriteConfig(const std::string& path) const {
    // A port given is taken exactly as it is (exact_port: any port 1..65535). Otherwise the
    // kernel tries minport..maxport in order, and port 0 in that range lets the system pick one.
    const bool fixed = options_.port > 0;
    // Port 7000 gives the range 7000..7000, port 0 gives 0..1, and kAnyPort (-1) gives 6881..6999.
    const int min_port = fixed ? options_.port : options_.port == 0 ? 0 : kFirstPort;
    const int max_port = fixed ? options_.port : options_.port == 0 ? 1 : kLastPort;
    std::ofstream out(path);
    out << "[Settings_IntType]\n"
        << "upnp_support=" << (options_.upnp ? 1 : 0) << "\n"
        << "exact_port=" << (fixed ? options_.port : 0) << "\n"
        << "fix_port=0\n"
        << "port=" << (fixed ? options_.port : 0) << "\n"
        << "minport=" << min_port << "\n"
        << "maxport=" << max_port
        << "\n"
        // Lets the task create the files flagged for allocation: the empty ones (see StartTask).
        << "prealloc_disk_space=1\n"
        // Compact peer lists from trackers; no tracker is ever usable without trackers.
        << "no_peer_id=1\n";
    // Has to come before the string section below, whose header ends the integer settings.
    if (!options_.trackers) out << "max_tracker_failure=0\n";
    if (!options_.bind_ip.empty())
        out << "[Settings_StrType]\nbind_ip=" << options_.bind_ip << "\n";
    // Flushing first makes a failed write, such as on a full disk, show in the stream state that
    // is returned.
    out.flush();
    return static_cast<bool>(out);
}

bool SwarmSession::Start() {
    // Only a fixed port is probed; for a range or port 0 the choice is left to the kernel.
    if (options_.port > 0) {
        if (std::string error; !PortIsFree(options_.bind_ip, options_.port, error))
            return Fail(error);
    }
    std::string error;
    private_folder_ = PrivateFolder::Make(error);
    if (!private_folder_) return Fail(error);
    const std::string config = private_folder_->File("kernel.ini");
    if (!WriteConfig(config)) return Fail("cannot write " + config);
    private_folder_->HoldKernelLogs();

    if (!Context_Init(config.c_str()) || !Context_Run())
        return Fail("cannot start the kernel's context");
    // Set before StartTask, so that Close stops the context even when the task cannot be started.
    context_started_ = true;
    return StartTask(config);
}

bool SwarmSession::StartTask(const std::string& config) {
    task_ = DownloaderHandle(Downloader_Open());
    if (!task_) return Fail("cannot set up the task");
    // An empty file receives no data, so it exists only when it is allocated. Only those are
    // flagged: the others are written as their pieces arrive.
    std::vector<uint8_t> allocation;
    // One flag per torrent file, in the torrent's order. Pad files keep their place with a 0, as
    // leaving them out would shift the flags of the files after them.
    for (const TorrentEntry& file : torrent_.files)
        allocation.push_back(file.length == 0 && !file.pad ? 1 : 0);
    // Lies beside the data and not in the private folder, so it outlives this run and the next one
    // can find it by the info hash.
    const std::string resume = InFolder(options_.folder, "." + key_ + ".resume");
    if (!Downloader_Init(task_.get(), options_.torrent_path.c_str(), allocation.data(),
                         static_cast<int>(allocation.size()), 0, destination_.c_str(),
                         config.c_str(), key_.c_str(), resume.c_str(),
                         options_.passphrase ? options_.passphrase->c_str() : nullptr, 0)) {
        return Fail("cannot set up the task: " + TaskError());
    }
    // Registered before the task executes; if executing fails, registered_ is already set and
    // Close takes the key out again.
    GlobalVar_AddTorrentSHA1(key_.c_str(), task_.get());
    registered_ = true;
    if (Downloader_Execute(task_.get()) == nullptr)
        return Fail("cannot start the task: " + TaskError());
    return true;
}

// Polls every kPollStep with no time limit of its own; states not named here just mean another
// round. Each return finishes the status line first, so later output starts on a fresh line.
WaitResult SwarmSession::WaitRunning() {
    StatusLine status;
    const uint32_t pieces = torrent_.piece_count;
    for (;;) {
        // Tested before the state, so Ctrl-C wins even when the task has just started to run.
        if (InterruptGuard::Interrupted()) {
            status.Finish();
            return WaitResult::kInterrupted;
        }
        const int state = Downloader_GetState(task_.get());
        // A paused task has its data opened and checked too, so it ends the wait like a running
        // one.
        if (state == kStateRunning || state == kStatePaused) {
            status.Finish();
            return WaitResult::kRunning;
        }
        if (state == kStateFailed || state == kStateStopped) {
            status.Finish();
            return WaitResult::kFailed;
        }
        if (state == kStateChecking) {
            const int32_t checked = Stat_GetCheckPieceCount(task_.get());
            // Nothing is drawn until a first piece is checked. With 50 of 200 pieces the line
            // reads 25.0% and 50/200; the test for zero pieces avoids a division by zero.
            if (checked > 0) {
                char line[96];
                std::snprintf(line, sizeof(line), "checking %5.1f%%  %d/%u pieces",
                              pieces ? 100.0 * checked / pieces : 100.0, checked, pieces);
                status.Show(line);
            }
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

// Narrower than WaitResult::kFailed, which WaitRunning also returns for a stopped task.
bool SwarmSession::Failed() const {
    return Downloader_GetState(task_.get()) == kStateFailed;
}

// Can be called again, as the destructor does after an explicit Close: each flag is cleared once
// its step is undone, so nothing is unregistered or stopped twice.
void SwarmSession::Close() {
    if (registered_) {
        // Incoming peers are no longer routed to the task before it goes.
        GlobalVar_RemoveTorrentSHA1(key_.c_str());
        registered_ = false;
    }
    // Closing releases the task, which saves the resume file.
    task_.Reset();
    if (context_started_) {
        Context_Stop();
        Context_Release();
        context_started_ = false;
    }
}

// The port the context reports, which is the one to show when options_.port was kAnyPort or 0 and
// the number was chosen during the start.
uint16_t SwarmSession::ListenPort() const {
    return Context_GetListenPort();
}

// The cast to 16 bits loses nothing as long as the ports came through ParsePeer, which keeps them
// in 1..65535.
void SwarmSession::AddPeers(const std::vector<std::pair<std::string, int>>& peers) {
    for (const auto& [ip, port] : peers)
        Downloader_AddSource(task_.get(), ip.c_str(), static_cast<uint16_t>(port), nullptr);
}

std::vector<AnnounceDataRecord> SwarmSession::Trackers() const {
    return TrackerRows(task_.get(), TrackerUrlCount(torrent_));
}

std::string SwarmSession::TaskError() const {
    // A null or empty reason, or no task at all, falls back to a fixed text, so messages never end
    // in a bare colon.
    const char* reason = task_ ? Downloader_GetLastError(task_.get()) : nullptr;
    return reason && *reason ? std::string(reason) : std::string("the kernel gave no reason");
}

void SwarmSession::ReportFailure() const {
    Failure(command_, "the task failed: " + TaskError());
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
    // The end test refuses trailing text such as "6881x". A number too large for long comes back
    // from strtol as the largest long and fails the range test. out is written only after every
    // test has passed.
    if (port_text.empty() || *end != '\0' || port < 1 || port > 65535) return false;
    out = {ip, static_cast<int>(port)};
    return true;
}

bool ParseRate(const std::string& text, double& bytes_per_second) {
    // strtod would also take a sign, leading blanks, "inf" or "nan"; asking for a digit or a point
    // first keeps them out.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.'))
        return false;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // Whatever strtod left over: "1.5k" gives 1.5 and "k", so 1536. A lone "." converts nothing,
    // stays whole as the suffix and is refused below.
    const std::string suffix = end;
    if (suffix == "k" || suffix == "K") {
        value *= 1024;
    } else if (suffix == "m" || suffix == "M") {
        value *= 1024 * 1024;
    } else if (!suffix.empty()) {
        return false;
    }
    // A number too large for a double, such as "1e999", becomes infinity and is refused here.
    if (!std::isfinite(value) || value < 0) return false;
    bytes_per_second = value;
    return true;
}

std::string HumanBytes(double bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    size_t unit = 0;
    // Stops at the last unit, so 5 PiB is written as "5120.0 TiB" and the index stays inside the
    // table.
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
    // Written as a negated test so that NaN also gives "--"; the upper bound is 100000 hours.
    if (!(seconds > 0) || seconds > 360000000) return "--";
    // Rounded before it is split, so 59.6 becomes "1:00" and not "0:60"; 3725 becomes "1:02:05".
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

}  // namespace pellago
