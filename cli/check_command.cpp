// pellago check: how much of a torrent's data is present in a folder, piece by piece.
//
// A check never changes the folder it checks: the storage is opened read-only (no file cut,
// created, renamed or adopted, no resume file), unlike the kernel's only-check mode of a
// download, which prepares the folder for downloading. Files are read under their plain names
// only; a temporary file a download left ("<name>.qln!", ".bc!", ".bt!") is not read, and is
// named in a note so the user knows where the missing pieces may be.

#include <chrono>
#include <cstdio>
#include <future>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/progress_bar.h"
#include "kernel/metainfo/torrent.h"
#include "kernel/platform/file_util.h"
#include "kernel/platform/manual_reset_event.h"
#include "kernel/storage/download_statistics.h"
#include "kernel/storage/download_storage.h"
#include "kernel/storage/file_ops.h"

namespace pellago {

namespace {

constexpr char kUsage[] = "usage: pellago check FILE.torrent DIR [--passphrase P]";

// Temporary names under which downloads keep unfinished files.
constexpr const char* kTemporaryExtensions[] = {".qln!", ".bc!", ".bt!"};

// Runs the checking pass in a worker thread and draws the checked pieces until it ends.
void RunCheck(vlk::DownloadStorage& storage) {
    const uint32_t piece_count = storage.store().PieceCount();
    ProgressBar bar(stderr, "checking");
    std::future<bool> pass =
        std::async(std::launch::async, [&storage] { return storage.CheckAll(); });
    // The bar is redrawn every 100 ms; the pass is waited for in shorter steps so the command
    // ends as soon as it does.
    for (int tick = 0;; ++tick) {
        const bool ended = pass.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready;
        if (ended || tick % 20 == 0) {
            const uint32_t checked = storage.store().CheckedPieces();
            bar.Update(piece_count ? 100.0 * checked / piece_count : 100.0,
                       std::to_string(checked) + "/" + std::to_string(piece_count));
        }
        if (ended) break;
    }
    pass.get();
    bar.Finish();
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
        if (file.pad) continue;  // filler that exists on no disk
        const uint64_t file_have = stats.FileHaveSize(static_cast<int>(i));
        std::printf("  %6.2f%%  %s\n", file.length ? 100.0 * file_have / file.length : 100.0,
                    torrent.single_file() ? torrent.name().c_str() : file.path.c_str());
    }
    return complete == torrent.piece_count();
}

// Names the temporary files beside incomplete files, which the check did not read.
void PrintUnreadTemporaryFiles(const vlk::DownloadStorage& storage, const vlk::Torrent& torrent,
                               const vlk::DownloadStatistics& stats, const std::string& folder) {
    const std::vector<std::string>& paths = storage.file_paths();
    for (size_t i = 0; i < paths.size() && i < torrent.files().size(); ++i) {
        const vlk::TorrentFileEntry& file = torrent.files()[i];
        if (file.pad || stats.FileHaveSize(static_cast<int>(i)) >= file.length) continue;
        for (const char* extension : kTemporaryExtensions) {
            const std::string temp = paths[i] + extension;
            if (!vlk::FileExists(temp) || vlk::IsDirectory(temp)) continue;
            const std::string shown =
                temp.compare(0, folder.size(), folder) == 0 ? temp.substr(folder.size()) : temp;
            std::printf("note: %s was not read (a temporary file; check reads final names)\n",
                        shown.c_str());
        }
    }
}

}  // namespace

int CheckCommand(const std::vector<std::string>& args) {
    const CommandLine cl(args, {"--passphrase", "--passphrase-file"}, {});
    if (!cl.ok()) return UsageError("check", cl.error());
    if (cl.positional().size() != 2) return UsageError("check", kUsage);
    const std::string& torrent_path = cl.positional()[0];
    std::optional<std::string> passphrase;
    if (std::string error; !cl.Passphrase(passphrase, error)) return Failure("check", error);

    // Read the torrent here first so that a bad file is reported with the parser's own text.
    vlk::Torrent torrent;
    if (!torrent.Open(torrent_path, 0, passphrase ? passphrase->c_str() : nullptr))
        return Failure("check", torrent_path + ": " + torrent.last_error());

    // DIR is the folder that holds the torrent's file or its top folder, as other clients use it.
    const std::string folder = cl.positional()[1];
    const std::string destination = vlk::JoinPath(folder, torrent.name());
    vlk::ManualResetEvent running(true);
    vlk::DownloadStorage storage;
    if (storage.OpenReadOnly(torrent_path, nullptr, &running, destination,
                             passphrase ? *passphrase : std::string(),
                             0) != vlk::StorageOpenResult::kOk) {
        return Failure(
            "check", "failed to open the data in " + destination + ": " + storage.LastErrorText());
    }
    RunCheck(storage);
    const vlk::DownloadStatistics stats(storage.store());
    const bool complete = PrintSummary(torrent, stats);
    PrintUnreadTemporaryFiles(storage, torrent, stats,
                              folder.empty() || folder.back() == '/' ? folder : folder + "/");
    storage.Close();
    return complete ? kExitOk : kExitFailure;
}

}  // namespace pellago
