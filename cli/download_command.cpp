// pellago download and pellago seed: one torrent in the swarm, with the kernel's context and
// one download task in this process (see swarm_session.h).
//
// download: fetches the torrent's data into DIR (refused at once when DIR cannot be written)
// from the peers its trackers name, the peers given with --peer and peers that connect to the
// listening port, showing progress (see status_line.h) with the time left at the recent rate
// (see rate_estimator.h); exits 0 once the selected data is complete and every piece verified,
// or keeps seeding with --seed. A rerun resumes from the resume file the task keeps in DIR.
// seed: checks the data in DIR and serves it to every peer that connects; refuses data that is
// not complete. Both announce to the torrent's trackers unless --no-trackers is given (a
// tracker's errors are printed as they come), optionally through a proxy (--proxy, --proxy-file
// or $PELLAGO_PROXY, see tracker_options.h), ask the local network's UPnP gateway to forward the
// listening port with --upnp (the port shown is then the one the gateway granted), and stop
// cleanly on Ctrl-C (the resume file is saved, the trackers are told) and exit 130.

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/rate_estimator.h"
#include "cli/status_line.h"
#include "cli/swarm_session.h"
#include "cli/tracker_options.h"
#include "cli/usage.h"

namespace pellago {

namespace {

// The options both commands take, beside their own.
const std::set<std::string> kCommonValues = {
    "--port", "--bind", "--passphrase", "--passphrase-file", "--proxy", "--proxy-file"};
const std::set<std::string> kCommonFlags = {"--no-trackers", "--proxy-trackers-only", "--upnp",
                                            "--verbose"};

std::set<std::string> With(std::set<std::string> list, const std::set<std::string>& more) {
    list.insert(more.begin(), more.end());
    return list;
}

// The ports --port takes, beside 0.
constexpr long long kLowestPort = 1;
constexpr long long kHighestPort = 65535;
// Without a connected peer, the --peer addresses are handed to the task again this often (a
// peer that was not listening yet, or dropped the connection, is tried again).
constexpr double kRedialSeconds = 10.0;

double Seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The options download and seed share; false after printing why, with status the exit status.
bool ParseCommon(const char* command, const CommandLine& cl, SessionOptions& options, int& status) {
    status = kExitUsage;
    long long port = 0;
    if (!cl.IntValue("--port", port) ||
        (cl.Has("--port") && port != 0 && (port < kLowestPort || port > kHighestPort))) {
        UsageError(command, "--port must be 0 (any free port) or a number from 1 to 65535");
        return false;
    }
    options.port = cl.Has("--port") ? static_cast<int>(port) : SessionOptions::kAnyPort;
    if (const auto bind = cl.Value("--bind")) {
        in_addr address{};
        if (::inet_pton(AF_INET, bind->c_str(), &address) != 1) {
            UsageError(command, "--bind needs an IPv4 address, not '" + *bind + "'");
            return false;
        }
        options.bind_ip = *bind;
    }
    options.trackers = !cl.Has("--no-trackers");
    options.upnp = cl.Has("--upnp");
    std::optional<std::string> proxy_text;
    std::string source;
    if (std::string error; !ProxyText(cl, proxy_text, source, error)) {
        Failure(command, error);
        status = kExitFailure;
        return false;
    }
    if (proxy_text) {
        ProxyOption proxy;
        if (std::string error; !ParseProxy(*proxy_text, source, proxy, error)) {
            UsageError(command, error);
            return false;
        }
        ApplyProxy(proxy, cl.Has("--proxy-trackers-only"));
    } else if (cl.Has("--proxy-trackers-only")) {
        UsageError(command, "--proxy-trackers-only needs --proxy, --proxy-file or PELLAGO_PROXY");
        return false;
    }
    options.torrent_path = cl.positional()[0];
    options.folder = cl.positional()[1];
    return true;
}

// What a command loop shows of the trackers: a line for each new error a tracker gives, a line
// per change with --verbose.
struct TrackerView {
    TrackerView(bool shown_, bool verbose_) : shown(shown_), verbose(verbose_) {}

    bool shown = false;
    bool verbose = false;
    TrackerLog log;
    TrackerErrors errors;

    void Update(SwarmSession& session, StatusLine& status) {
        if (!shown) return;
        // The verbose log shows every change, the errors among them.
        if (verbose) {
            log.Update(session.Trackers(), status);
        } else {
            errors.Update(session.Trackers(), status);
        }
    }
    std::string Summary(SwarmSession& session) const {
        return shown ? TrackerSummary(session.Trackers()) : "";
    }
};

// Ranks of the status line's fields: a higher one gives way first on a narrow terminal.
constexpr int kRankState = 0;
constexpr int kRankDown = 1;
constexpr int kRankLeft = 2;
constexpr int kRankPeers = 3;
constexpr int kRankAmount = 4;
constexpr int kRankTrackers = 5;
constexpr int kRankUp = 6;

bool ParseRateOption(const char* command, const CommandLine& cl, const char* name, double& out) {
    out = 0;
    const auto text = cl.Value(name);
    if (!text || ParseRate(*text, out)) return true;
    UsageError(command, std::string(name) +
                            " takes bytes per second with an optional k or M (1024-based), not '" +
                            *text + "'");
    return false;
}

int Interrupted(const char* command, SwarmSession& session) {
    session.Close();
    std::fprintf(stderr, "pellago %s: stopped\n", command);
    return kExitInterrupted;
}

std::vector<StatusField> SeedLine(SwarmSession& session, const TrackerView& trackers) {
    VLK_HANDLE task = session.task();
    return {
        {"seeding", "", kRankState},
        {"up " + HumanBytes(Stat_GetUploadRate(task)) + "/s", "", kRankDown},
        {"uploaded " + HumanBytes(static_cast<double>(Stat_GetUploaded(task))),
         HumanBytes(static_cast<double>(Stat_GetUploaded(task))), kRankAmount},
        {"peers " + std::to_string(Stat_GetTotalPeerCount(task)), "", kRankPeers},
        {trackers.Summary(session), "", kRankTrackers},
    };
}

// Serves until Ctrl-C.
// Waits until the task runs: nothing then, else the command's exit status (interrupted, or
// the task failed and the reason was printed).
std::optional<int> WaitForRunning(const char* command, SwarmSession& session) {
    switch (session.WaitRunning()) {
        case WaitResult::kInterrupted:
            return Interrupted(command, session);
        case WaitResult::kFailed:
            session.ReportFailure();
            return kExitFailure;
        case WaitResult::kRunning:
            break;
    }
    return std::nullopt;
}

int SeedUntilInterrupted(const char* command, SwarmSession& session, TrackerView& trackers) {
    std::printf("seeding %s on port %u\n", session.torrent().name.c_str(),
                static_cast<unsigned>(session.ListenPort()));
    std::fflush(stdout);
    StatusLine status;
    while (!InterruptGuard::Interrupted()) {
        if (session.Failed()) {
            status.Finish();
            session.ReportFailure();
            return kExitFailure;
        }
        trackers.Update(session, status);
        status.Show(SeedLine(session, trackers));
        std::this_thread::sleep_for(kPollStep);
    }
    status.Show(SeedLine(session, trackers), true);
    status.Finish();
    return Interrupted(command, session);
}

// Bytes of the selected data present and verified; every file is selected, so the selected
// length is the torrent's length.
uint64_t SelectedHave(SwarmSession& session) {
    return static_cast<uint64_t>(
        std::max<int64_t>(Stat_GetSelectedFileHaveSize(session.task()), 0));
}

std::vector<StatusField> DownloadLine(SwarmSession& session, const TrackerView& trackers,
                                      RateEstimator& rate) {
    VLK_HANDLE task = session.task();
    const uint64_t have = SelectedHave(session);
    const uint64_t length = session.torrent().total_length;
    rate.Sample(Seconds(), static_cast<uint64_t>(std::max<int64_t>(Stat_GetDownloaded(task), 0)));
    char percent[32];
    std::snprintf(percent, sizeof(percent), "%5.1f%%", length ? 100.0 * have / length : 100.0);
    const std::string left = HumanDuration(rate.SecondsLeft(length > have ? length - have : 0));
    return {
        {std::string("downloading ") + percent, percent, kRankState},
        {HumanBytes(static_cast<double>(have)) + " of " + HumanBytes(static_cast<double>(length)),
         "", kRankAmount},
        {"down " + HumanBytes(Stat_GetDownloadRate(task)) + "/s", "", kRankDown},
        {"up " + HumanBytes(Stat_GetUploadRate(task)) + "/s", "", kRankUp},
        {"peers " + std::to_string(Stat_GetTotalPeerCount(task)), "", kRankPeers},
        {"left " + left, left, kRankLeft},
        {trackers.Summary(session), "", kRankTrackers},
    };
}

// Why DIR cannot take the torrent's files, in the system's words; empty when it can. access()
// answers for the user's rights; a file created and removed again also meets what it does not
// see (a read-only mount, an immutable folder, rights that root bypasses).
std::string UnwritableReason(const std::string& folder) {
    if (::access(folder.c_str(), W_OK) != 0) return std::strerror(errno);
    std::string probe = InFolder(folder, ".pellago-write-XXXXXX");
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    return {};
}

}  // namespace

int DownloadCommand(const std::vector<std::string>& args) {
    const char* command = "download";
    const CommandLine cl(args, With({"--peer", "--max-down", "--max-up"}, kCommonValues),
                         With({"--seed"}, kCommonFlags));
    if (!cl.ok()) return UsageError(command, cl.error());
    if (cl.positional().size() != 2) return UsageError(command, CommandSynopsis(command));
    SessionOptions options;
    if (int status = 0; !ParseCommon(command, cl, options, status)) return status;
    std::vector<std::pair<std::string, int>> peers;
    for (const std::string& text : cl.Values("--peer")) {
        std::pair<std::string, int> peer;
        if (!ParsePeer(text, peer))
            return UsageError(command, "--peer needs IP:PORT (IPv4), not '" + text + "'");
        peers.push_back(peer);
    }
    double max_down = 0;
    double max_up = 0;
    if (!ParseRateOption(command, cl, "--max-down", max_down) ||
        !ParseRateOption(command, cl, "--max-up", max_up)) {
        return kExitUsage;
    }
    if (std::string error; !cl.Passphrase(options.passphrase, error))
        return Failure(command, error);

    InterruptGuard guard;
    SwarmSession session(command);
    if (!session.OpenTorrent(options)) return kExitFailure;
    if (std::error_code error; !std::filesystem::create_directories(options.folder, error) && error)
        return Failure(command, "cannot create " + options.folder + ": " + error.message());
    if (const std::string reason = UnwritableReason(options.folder); !reason.empty())
        return Failure(command, "cannot write into " + options.folder + ": " + reason);
    if (!session.Start()) return kExitFailure;
    Downloader_SetFixMaxDownloadRate(session.task(), max_down);
    Downloader_SetFixMaxUploadRate(session.task(), max_up);

    if (const std::optional<int> status = WaitForRunning(command, session)) return *status;
    const uint64_t had = SelectedHave(session);
    std::printf("downloading %s into %s (%llu of %llu bytes present), listening on port %u\n",
                session.torrent().name.c_str(), session.destination().c_str(),
                static_cast<unsigned long long>(had),
                static_cast<unsigned long long>(session.torrent().total_length),
                static_cast<unsigned>(session.ListenPort()));
    std::fflush(stdout);
    session.AddPeers(peers);

    StatusLine status;
    TrackerView trackers(options.trackers, cl.Has("--verbose"));
    RateEstimator rate;
    const double started = Seconds();
    double last_dial = started;
    while (!Downloader_IsFinished(session.task())) {
        if (InterruptGuard::Interrupted()) {
            status.Finish();
            return Interrupted(command, session);
        }
        if (session.Failed()) {
            status.Finish();
            session.ReportFailure();
            return kExitFailure;
        }
        trackers.Update(session, status);
        status.Show(DownloadLine(session, trackers, rate));
        const double now = Seconds();
        const int32_t peers_known =
            Stat_GetTotalPeerCount(session.task()) + Stat_GetConnectingPeerCount(session.task());
        if (peers_known == 0 && now - last_dial >= kRedialSeconds) {
            session.AddPeers(peers);
            last_dial = now;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    // A tracker's answer may come within the last poll step: it is shown before the end.
    trackers.Update(session, status);
    status.Show(DownloadLine(session, trackers, rate), true);
    status.Finish();

    const double elapsed = Seconds() - started;
    const uint64_t have = SelectedHave(session);
    const uint64_t fetched = have > had ? have - had : 0;
    std::printf("complete: %s (%s fetched in %.1f s, %s/s)\n", session.destination().c_str(),
                HumanBytes(static_cast<double>(fetched)).c_str(), elapsed,
                HumanBytes(elapsed > 0 ? fetched / elapsed : 0).c_str());
    std::fflush(stdout);
    if (cl.Has("--seed")) return SeedUntilInterrupted(command, session, trackers);
    session.Close();
    return kExitOk;
}

int SeedCommand(const std::vector<std::string>& args) {
    const char* command = "seed";
    const CommandLine cl(args, With({"--max-up"}, kCommonValues), kCommonFlags);
    if (!cl.ok()) return UsageError(command, cl.error());
    if (cl.positional().size() != 2) return UsageError(command, CommandSynopsis(command));
    SessionOptions options;
    if (int status = 0; !ParseCommon(command, cl, options, status)) return status;
    double max_up = 0;
    if (!ParseRateOption(command, cl, "--max-up", max_up)) return kExitUsage;
    if (std::string error; !cl.Passphrase(options.passphrase, error))
        return Failure(command, error);

    InterruptGuard guard;
    SwarmSession session(command);
    if (!session.OpenTorrent(options)) return kExitFailure;
    // Nothing is created for a seed whose data is not there at all.
    if (std::error_code error; !std::filesystem::exists(session.destination(), error))
        return Failure(command, "no data at " + session.destination());
    if (!session.Start()) return kExitFailure;
    Downloader_SetFixMaxUploadRate(session.task(), max_up);

    if (const std::optional<int> status = WaitForRunning(command, session)) return *status;
    if (!Downloader_IsAllFinished(session.task())) {
        const int64_t have = Stat_GetTotalFileHaveSize(session.task());
        const uint64_t length = session.torrent().total_length;
        session.Close();
        return Failure(command, "the data in " + session.destination() + " is not complete: " +
                                    std::to_string(have) + " of " + std::to_string(length) +
                                    " bytes present (pellago check shows which files)");
    }
    TrackerView trackers(options.trackers, cl.Has("--verbose"));
    return SeedUntilInterrupted(command, session, trackers);
}

}  // namespace pellago
