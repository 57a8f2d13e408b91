// pellago check: how much of a torrent's data is present in a folder, piece by piece.
//
// A check never changes the folder it checks: the files are opened read-only under their plain
// names (no file cut, created, renamed or adopted, no resume file) and every piece is hashed
// here (see piece_check.h). A temporary file a download left ("<name>.qln!", ".bc!", ".bt!") is
// not read, and is named in a note so the user knows where the missing pieces may be.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/piece_check.h"
#include "cli/progress_bar.h"
#include "cli/torrent_info.h"
#include "cli/usage.h"

namespace pellago {

namespace {

// Temporary names under which downloads keep unfinished files.
constexpr const char* kTemporaryExtensions[] = {".qln!", ".bc!", ".bt!"};

// Runs the check on every core in a worker thread and draws the checked pieces until it ends.
void RunCheck(PieceCheck& check, uint32_t piece_count) {
    ProgressBar bar(stderr, "checking");
    const unsigned threads = std::max(std::thread::hardware_concurrency(), 1u);
    std::future<void> pass =
        std::async(std::launch::async, [&check, threads] { check.Run(threads); });
    // The bar is redrawn every 100 ms; the pass is waited for in shorter steps so the command
    // ends as soon as it does.
    for (int tick = 0;; ++tick) {
        const bool ended = pass.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready;
        if (ended || tick % 20 == 0) {
            const uint32_t checked = check.Checked();
            bar.Update(piece_count ? 100.0 * checked / piece_count : 100.0,
                       std::to_string(checked) + "/" + std::to_string(piece_count));
        }
        if (ended) break;
    }
    pass.get();
    bar.Finish();
}

bool PrintSummary(const TorrentInfo& torrent, const PieceCheck& check) {
    const uint32_t complete = check.CompletePieces();
    const uint64_t have = check.HaveBytes();
    std::printf("pieces complete: %u of %u\n", complete, torrent.piece_count);
    std::printf("bytes present:   %llu of %llu (%.2f%%)\n", static_cast<unsigned long long>(have),
                static_cast<unsigned long long>(torrent.total_length),
                torrent.total_length ? 100.0 * have / torrent.total_length : 100.0);
    std::printf("files:\n");
    for (size_t i = 0; i < torrent.files.size(); ++i) {
        const TorrentEntry& file = torrent.files[i];
        if (file.pad) continue;  // filler that exists on no disk
        std::printf("  %6.2f%%  %s\n",
                    file.length ? 100.0 * check.FileHave(i) / file.length : 100.0,
                    file.path.c_str());
    }
    return complete == torrent.piece_count;
}

std::string Shown(const std::string& path, const std::string& folder) {
    return path.compare(0, folder.size(), folder) == 0 ? path.substr(folder.size()) : path;
}

// Names the files that could not be read for another reason than their absence, and the
// temporary files beside incomplete files, which the check did not read.
void PrintNotes(const TorrentInfo& torrent, const PieceCheck& check, const std::string& folder) {
    for (size_t i = 0; i < torrent.files.size(); ++i) {
        const TorrentEntry& file = torrent.files[i];
        if (file.pad || check.FileHave(i) >= file.length) continue;
        if (const int error = check.FileError(i); error != 0) {
            std::printf("note: %s could not be read: %s\n",
                        Shown(check.DiskPath(i), folder).c_str(), std::strerror(error));
        }
        for (const char* extension : kTemporaryExtensions) {
            const std::string temp = check.DiskPath(i) + extension;
            struct stat st {};
            if (::stat(temp.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
            std::printf("note: %s was not read (a temporary file; check reads final names)\n",
                        Shown(temp, folder).c_str());
        }
    }
}

}  // namespace

int CheckCommand(const std::vector<std::string>& args) {
    const CommandLine cl(args, {"--passphrase", "--passphrase-file"}, {});
    if (!cl.ok()) return UsageError("check", cl.error());
    if (cl.positional().size() != 2) return UsageError("check", CommandSynopsis("check"));
    const std::string& torrent_path = cl.positional()[0];
    std::optional<std::string> passphrase;
    if (std::string error; !cl.Passphrase(passphrase, error)) return Failure("check", error);

    std::string error;
    const std::optional<TorrentInfo> torrent = ReadTorrent(torrent_path, 0, passphrase, error);
    if (!torrent) return Failure("check", torrent_path + ": " + error);

    // DIR is the folder that holds the torrent's file or its top folder, as other clients use it.
    const std::string& folder = cl.positional()[1];
    const std::string prefix = InFolder(folder, "");
    PieceCheck check(*torrent, torrent->Destination(folder));
    RunCheck(check, torrent->piece_count);
    const bool complete = PrintSummary(*torrent, check);
    PrintNotes(*torrent, check, prefix);
    return complete ? kExitOk : kExitFailure;
}

}  // namespace pellago
