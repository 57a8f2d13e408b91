// pellago make: a new torrent from a file or a folder, with a progress bar and Ctrl-C to stop.

#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/progress_bar.h"
#include "kernel/metainfo/torrent_maker.h"
#include "kernel/platform/manual_reset_event.h"

namespace pellago {

namespace {

constexpr char kUsage[] =
    "usage: pellago make SOURCE -o OUT.torrent -t URL [-t URL ...] [--tier URL,URL] "
    "[--piece-size N|auto] [--comment TEXT] [--passphrase P] [--force]";

std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string part =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!part.empty()) parts.push_back(part);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

// Trackers: the first -t is the main announce URL. When more than one tracker is given, every
// -t becomes a tier of its own in the announce list, followed by each --tier in order.
bool SetTrackers(const CommandLine& cl, vlk::TorrentMaker& maker) {
    const std::vector<std::string> urls = cl.Values("-t");
    std::vector<std::vector<std::string>> tiers;
    for (const std::string& tier : cl.Values("--tier")) tiers.push_back(SplitCommas(tier));
    if (urls.empty()) {
        if (tiers.empty() || tiers[0].empty()) return false;
        maker.SetAnnounceUrl(tiers[0][0]);
    } else {
        maker.SetAnnounceUrl(urls[0]);
    }
    if (urls.size() + tiers.size() <= 1) return true;
    for (const std::string& url : urls) maker.AddAnnounceList({url});
    for (auto& tier : tiers) {
        if (!tier.empty()) maker.AddAnnounceList(std::move(tier));
    }
    return true;
}

bool SetPieceSize(const CommandLine& cl, vlk::TorrentMaker& maker) {
    const auto text = cl.Value("--piece-size");
    if (!text || *text == "auto") {
        maker.SetPieceSize(vlk::TorrentMaker::kAutomaticPieceSize);
        return true;
    }
    long long bytes = 0;
    if (!cl.IntValue("--piece-size", bytes) || bytes < 16384 || bytes > (1LL << 30) ||
        (bytes & (bytes - 1)) != 0) {
        return false;
    }
    maker.SetPieceSize(static_cast<int32_t>(bytes));
    return true;
}

// Hashes on this thread while a watcher thread draws progress and turns Ctrl-C into a stop.
bool MakeWithProgress(vlk::TorrentMaker& maker) {
    InterruptGuard guard;
    vlk::ManualResetEvent done;
    ProgressBar bar(stderr, "hashing");
    std::thread watcher([&] {
        do {
            if (InterruptGuard::Interrupted()) maker.StopMake();
            bar.Update(maker.Progress());
        } while (!done.Wait(50));
    });
    const bool made = maker.MakeTorrent();
    done.Set();
    watcher.join();
    if (made) bar.Update(100);
    bar.Finish();
    return made;
}

}  // namespace

int MakeCommand(const std::vector<std::string>& args) {
    const CommandLine cl(
        args,
        {"-o", "-t", "--tier", "--piece-size", "--comment", "--passphrase", "--passphrase-file"},
        {"--force"});
    // The whole command line is judged before anything on disk is looked at.
    if (!cl.ok()) return UsageError("make", cl.error());
    if (cl.positional().size() != 1 || !cl.Value("-o")) return UsageError("make", kUsage);
    const std::string source = cl.positional()[0];
    const std::string out = *cl.Value("-o");
    vlk::TorrentMaker maker;
    if (!SetTrackers(cl, maker)) return UsageError("make", "give at least one tracker URL with -t");
    if (!SetPieceSize(cl, maker)) {
        return UsageError("make",
                          "--piece-size must be 'auto' or a power of two from 16384 to 1073741824");
    }
    if (const auto comment = cl.Value("--comment")) maker.SetComments(*comment);

    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return Failure("make", "source not found: " + source);
    if (S_ISDIR(st.st_mode)) {
        maker.SetPath(source);
    } else {
        maker.SetFile(source);
    }
    const size_t slash = out.rfind('/');
    const std::string out_folder = slash == std::string::npos ? "." : out.substr(0, slash + 1);
    if (::stat(out_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Failure("make", "the output folder does not exist: " + out_folder);
    if (!cl.Has("--force") && ::stat(out.c_str(), &st) == 0)
        return Failure("make", out + " exists (use --force to replace it)");

    std::optional<std::string> passphrase;
    if (std::string error; !cl.Passphrase(passphrase, error)) return Failure("make", error);

    if (!MakeWithProgress(maker)) {
        if (InterruptGuard::Interrupted()) {
            std::fprintf(stderr, "pellago make: stopped, nothing written\n");
            return kExitInterrupted;
        }
        return Failure("make", maker.LastError());
    }
    if (!maker.SaveAsTorrentFile(out, passphrase ? passphrase->c_str() : nullptr))
        return Failure("make", maker.LastError());
    std::printf("wrote %s (%llu bytes of data)\n", out.c_str(),
                static_cast<unsigned long long>(maker.total_length()));
    return kExitOk;
}

}  // namespace pellago
