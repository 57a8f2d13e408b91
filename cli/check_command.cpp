// pellago check: how much of a torrent's data is present in a folder, piece by piece.

#include <chrono>
#include <cstdio>
#include <thread>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/progress_bar.h"
#include "kernel/core/downloader.h"
#include "kernel/metainfo/torrent.h"
#include "kernel/platform/file_util.h"
#include "kernel/storage/download_statistics.h"

namespace pellago {

namespace {

constexpr char kUsage[] = "usage: pellago check FILE.torrent DIR [--passphrase P]";

int Fail(const std::string& message) {
    std::fprintf(stderr, "pellago check: %s\n", message.c_str());
    return 1;
}

// Runs the download task in only-check mode and draws the checked pieces until it ends.
vlk::DownloaderState RunCheck(vlk::Downloader& task, uint32_t piece_count) {
    ProgressBar bar(stderr, "checking");
    task.Execute();
    // The bar is redrawn every 100 ms; the state is polled more often so the command ends as
    // soon as the check does.
    for (int tick = 0;; ++tick) {
        const vlk::DownloaderState state = task.State();
        const bool ended =
            state == vlk::DownloaderState::kChecked || state == vlk::DownloaderState::kFailed;
        if (ended || tick % 20 == 0) {
            const uint32_t checked = task.Statistics().CheckPieceCount();
            bar.Update(piece_count ? 100.0 * checked / piece_count : 100.0,
                       std::to_string(checked) + "/" + std::to_string(piece_count));
        }
        if (ended) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bar.Finish();
    return task.State();
}

bool PrintSummary(const vlk::Torrent& torrent, const vlk::DownloadStatistics& stats) {
    uint32_t complete = 0;
    for (const uint8_t percent : stats.PieceStatePercents()) complete += percent == 100 ? 1 : 0;
    const uint64_t have = stats.TotalFileHaveSize();
    std::printf("pieces complete: %u of %u\n", complete, torrent.piece_count());
    std::printf("bytes present:   %llu of %llu (%.2f%%)\n", static_cast<unsigned long long>(have),
                static_cast<unsigned long long>(torrent.total_length()),
                torrent.total_length() ? 100.0 * have / torrent.total_length() : 100.0);
    std::printf("files:\n");
    for (size_t i = 0; i < torrent.files().size(); ++i) {
        const vlk::TorrentFileEntry& file = torrent.files()[i];
        const uint64_t file_have = stats.FileHaveSize(static_cast<int>(i));
        std::printf("  %6.2f%%  %s\n", file.length ? 100.0 * file_have / file.length : 100.0,
                    torrent.single_file() ? torrent.name().c_str() : file.path.c_str());
    }
    return complete == torrent.piece_count();
}

}  // namespace

int CheckCommand(const std::vector<std::string>& args) {
    const CommandLine cl(args, {"--passphrase", "--passphrase-file"}, {});
    if (!cl.ok()) return Fail(cl.error());
    if (cl.positional().size() != 2) return Fail(kUsage);
    const std::string& torrent_path = cl.positional()[0];
    std::optional<std::string> passphrase;
    if (std::string error; !cl.Passphrase(passphrase, error)) return Fail(error);

    // Read the torrent here first so that a bad file is reported with the parser's own text.
    vlk::Torrent torrent;
    if (!torrent.Open(torrent_path, 0, passphrase ? passphrase->c_str() : nullptr))
        return Fail(torrent_path + ": " + torrent.last_error());

    // DIR is the folder that holds the torrent's file or its top folder, as other clients use it.
    vlk::DownloaderOptions options;
    options.torrent_path = torrent_path;
    options.only_check = true;
    options.dest_path = vlk::JoinPath(cl.positional()[1], torrent.name());
    options.allocation_flags.assign(torrent.files().size(), 0);
    if (passphrase) options.passphrase = *passphrase;
    vlk::Downloader task;
    if (!task.Init(options)) return Fail("the check could not be started");
    if (RunCheck(task, torrent.piece_count()) == vlk::DownloaderState::kFailed) {
        const std::string log = task.LogPath();
        return Fail("failed to open the data in " + options.dest_path +
                    (log.empty() ? std::string() : " (details in " + log + ")"));
    }
    const bool complete = PrintSummary(torrent, task.Statistics());
    task.Release();
    return complete ? 0 : 1;
}

}  // namespace pellago
