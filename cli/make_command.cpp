// pellago make: a new torrent from a file or a folder, with a progress bar and Ctrl-C to stop.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/kernel_handles.h"
#include "cli/progress_bar.h"
#include "cli/usage.h"

namespace pellago {

namespace {

// The maker's piece size value that picks the size from the total length.
constexpr int32_t kAutomaticPieceSize = -1;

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

// Trackers: the first -t (without -t, the first URL of the first --tier) is the main announce
// URL. When more than one URL is given, every -t becomes a tier of its own in the announce list,
// followed by each --tier in order, so every URL given lands in the torrent.
void AddTier(VLK_HANDLE maker, const std::vector<std::string>& urls) {
    std::vector<const char*> texts;
    for (const std::string& url : urls) texts.push_back(url.c_str());
    MT_AddAnnounceList(maker, texts.data(), static_cast<int>(texts.size()));
}

bool SetTrackers(const CommandLine& cl, VLK_HANDLE maker) {
    const std::vector<std::string> urls = cl.Values("-t");
    std::vector<std::vector<std::string>> tiers;
    for (const std::string& tier : cl.Values("--tier")) tiers.push_back(SplitCommas(tier));
    if (urls.empty()) {
        if (tiers.empty() || tiers[0].empty()) return false;
        MT_SetAnnounceUrl(maker, tiers[0][0].c_str());
    } else {
        MT_SetAnnounceUrl(maker, urls[0].c_str());
    }
    // A single URL needs no announce list; any more, -t or --tier, all go into it.
    size_t count = urls.size();
    for (const auto& tier : tiers) count += tier.size();
    if (count <= 1) return true;
    for (const std::string& url : urls) AddTier(maker, {url});
    for (const auto& tier : tiers) {
        if (!tier.empty()) AddTier(maker, tier);
    }
    return true;
}

bool SetPieceSize(const CommandLine& cl, VLK_HANDLE maker) {
    const auto text = cl.Value("--piece-size");
    if (!text || *text == "auto") {
        MT_SetPieceSize(maker, kAutomaticPieceSize);
        return true;
    }
    long long bytes = 0;
    if (!cl.IntValue("--piece-size", bytes) || bytes < 16384 || bytes > (1LL << 30) ||
        (bytes & (bytes - 1)) != 0) {
        return false;
    }
    MT_SetPieceSize(maker, static_cast<int32_t>(bytes));
    return true;
}

// Hashes on this thread while a watcher thread draws progress and turns Ctrl-C into a stop.
bool MakeWithProgress(VLK_HANDLE maker) {
    InterruptGuard guard;
    std::promise<void> done;
    ProgressBar bar(stderr, "hashing");
    std::thread watcher([&bar, maker, ended = done.get_future()] {
        do {
            if (InterruptGuard::Interrupted()) MT_StopMake(maker);
            bar.Update(MT_GetMTProgress(maker));
        } while (ended.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
    });
    const bool made = MT_MakeTorrent(maker) != 0;
    done.set_value();
    watcher.join();
    if (made) bar.Update(100);
    bar.Finish();
    return made;
}

// Why the maker refused the source. A listing that fails, a folder without files and a name a
// torrent cannot carry are told here in terms of the source; anything else in the kernel's own
// words (MT_GetLastError).
std::string MakeFailureCause(const std::string& source, const std::string& kernel_reason) {
    namespace fs = std::filesystem;
    const auto backslash = [](const fs::path& path) {
        return path.filename().string().find('\\') != std::string::npos;
    };
    if (backslash(fs::path(source)))
        return "a name holding '\\' cannot be carried in a torrent: " + source;
    std::error_code error;
    if (fs::is_directory(source, error)) {
        bool any_file = false;
        fs::recursive_directory_iterator it(source, error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (backslash(it->path()))
                return "a name holding '\\' cannot be carried in a torrent: " + it->path().string();
            any_file = any_file || it->is_regular_file();
        }
        if (error) return "cannot list the folder " + source + ": " + error.message();
        if (!any_file) return "the source folder holds no files: " + source;
    }
    return "the kernel refused to make a torrent of " + source + ": " + kernel_reason;
}

// The maker's reason for its last failure; a fixed text when it gives none.
std::string MakerError(VLK_HANDLE maker) {
    const char* reason = MT_GetLastError(maker);
    return reason && *reason ? std::string(reason) : std::string("the kernel gave no reason");
}

}  // namespace

int MakeCommand(const std::vector<std::string>& args) {
    const CommandLine cl(
        args,
        {"-o", "-t", "--tier", "--piece-size", "--comment", "--passphrase", "--passphrase-file"},
        {"--force"});
    // The whole command line is judged before anything on disk is looked at.
    if (!cl.ok()) return UsageError("make", cl.error());
    if (cl.positional().size() != 1 || !cl.Value("-o"))
        return UsageError("make", CommandSynopsis("make"));
    const std::string source = cl.positional()[0];
    const std::string out = *cl.Value("-o");
    const MakerHandle maker(MT_Open());
    if (!maker) {
        const std::string missing = KernelMissingReason();
        return Failure("make",
                       missing.empty() ? "the kernel could not start a torrent maker" : missing);
    }
    if (!SetTrackers(cl, maker.get()))
        return UsageError("make", "give at least one tracker URL with -t");
    if (!SetPieceSize(cl, maker.get())) {
        return UsageError("make",
                          "--piece-size must be 'auto' or a power of two from 16384 to 1073741824");
    }
    if (const auto comment = cl.Value("--comment")) MT_SetComments(maker.get(), comment->c_str());

    struct stat st {};
    if (::stat(source.c_str(), &st) != 0)
        return Failure("make", "source not found: " + source + " (" + std::strerror(errno) + ")");
    if (S_ISDIR(st.st_mode)) {
        MT_SetPath(maker.get(), source.c_str());
    } else {
        MT_SetFile(maker.get(), source.c_str());
    }
    const size_t slash = out.rfind('/');
    const std::string out_folder = slash == std::string::npos ? "." : out.substr(0, slash + 1);
    if (::stat(out_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Failure("make", "the output folder does not exist: " + out_folder);
    if (!cl.Has("--force") && ::stat(out.c_str(), &st) == 0)
        return Failure("make", out + " exists (use --force to replace it)");

    std::optional<std::string> passphrase;
    if (std::string error; !cl.Passphrase(passphrase, error)) return Failure("make", error);

    if (!MakeWithProgress(maker.get())) {
        if (InterruptGuard::Interrupted()) {
            std::fprintf(stderr, "pellago make: stopped, nothing written\n");
            return kExitInterrupted;
        }
        return Failure("make", MakeFailureCause(source, MakerError(maker.get())));
    }
    if (!MT_SaveAsTorrentFile(maker.get(), out.c_str(),
                              passphrase ? passphrase->c_str() : nullptr)) {
        return Failure("make", "cannot write " + out + ": " + MakerError(maker.get()));
    }
    // The length of the data, as the torrent written says it.
    const TorrentHandle written(
        Torrent_Open(out.c_str(), 0, passphrase ? passphrase->c_str() : nullptr));
    if (!written) return Failure("make", "the torrent written to " + out + " cannot be read back");
    std::printf("wrote %s (%llu bytes of data)\n", out.c_str(),
                static_cast<unsigned long long>(Torrent_GetFileSize(written.get())));
    return kExitOk;
}

}  // namespace pellago
