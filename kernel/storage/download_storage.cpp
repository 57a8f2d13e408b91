/*
 * Turns a torrent and a destination into an open piece store, and carries the piece state from one
 * run to the next. Both public opens lead to OpenStorage, which builds paths, settles file names,
 * opens the store and then tries the resume data. The caller next runs CheckAll if NeedsCheck()
 * says so, and then FinishOpening. Two flags steer the rest: resume_mismatch_ asks for a check,
 * while state_known_ allows Close to save. Paths, lengths, pad flags and allocate flags are
 * parallel lists sharing one file index.
 */
#include "kernel/storage/download_storage.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "kernel/config/setting_defaults.h"
#include "kernel/platform/error_text.h"
#include "kernel/storage/file_ops.h"
#include "kernel/storage/resume_file.h"

namespace vlk {

namespace {

// Temporary extensions adopted at open, in the order they are tried.
constexpr const char* kAdoptedExtensions[] = {".qln!", ".bc!", ".bt!"};

// A null settings pointer yields the setting's fallback, which is how the read-only opening runs
// on defaults.
int64_t ReadSetting(const SettingsStore* settings, const IntSetting& setting) {
    return settings ? settings->Get(setting) : setting.fallback;
}

}  // namespace

// Judges the text alone, element by element, without looking at the disk. "a/../b" is refused
// because one element is exactly "..", while "a..b" passes.
bool DownloadStorage::IsSafeRelativePath(const std::string& relative) {
    if (relative.empty() || relative.front() == '/') return false;
    if (relative.find('\0') != std::string::npos || relative.find('\\') != std::string::npos) {
        return false;
    }
    size_t start = 0;
    // The <= lets a trailing slash be seen: for "a/" start reaches 2, equal to the size, and the
    // empty last element is refused.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string_view element(relative.data() + start, end - start);
        if (element.empty() || element == "." || element == "..") return false;
        start = end + 1;
    }
    return true;
}

// Fills both lists with one entry per file, in torrent order. A torrent that is not open still
// gives one path, with length 0, provided the destination is not empty.
bool DownloadStorage::BuildPaths(const Torrent& torrent, const std::string& torrent_path,
                                 const std::string& destination,
                                 std::vector<std::string>& paths_out,
                                 std::vector<uint64_t>& lengths_out) {
    paths_out.clear();
    lengths_out.clear();
    std::string dest = destination;
    if (dest.empty()) {
        // The name becomes a single path element beside the torrent file, so a slash is refused
        // here even though entry paths may contain one.
        if (!torrent.is_open() || !IsSafeRelativePath(torrent.name()) ||
            torrent.name().find('/') != std::string::npos) {
            return false;
        }
        dest = SplitPath(torrent_path).directory + torrent.name();
    }
    if (!torrent.is_open() || torrent.single_file()) {
        // dest cannot be empty here, since it was either given or ends in the checked, non-empty
        // name, so back() is valid.
        if (dest.back() == '/') {
            const std::string stem = SplitPath(torrent_path).stem;
            if (!IsSafeRelativePath(stem) || stem.find('/') != std::string::npos) return false;
            dest += stem;
        }
        paths_out.push_back(dest);
        lengths_out.push_back(torrent.is_open() ? torrent.total_length() : 0);
        return true;
    }
    if (dest.back() != '/') dest += '/';
    for (const TorrentFileEntry& entry : torrent.files()) {
        if (!IsSafeRelativePath(entry.path)) {
            // Entries before the bad one were already added; clearing both lists keeps a refused
            // torrent from leaving a partial result.
            paths_out.clear();
            lengths_out.clear();
            return false;
        }
        paths_out.push_back(dest + entry.path);
        lengths_out.push_back(entry.length);
    }
    return !paths_out.empty();
}

// Has to follow the same single-file and multi-file split as BuildPaths, because callers index the
// flags by path position without a bounds check.
std::vector<uint8_t> DownloadStorage::PadFlags(const Torrent& torrent) {
    std::vector<uint8_t> flags;
    if (!torrent.is_open() || torrent.single_file()) return std::vector<uint8_t>(1, 0);
    for (const TorrentFileEntry& entry : torrent.files()) flags.push_back(entry.pad ? 1 : 0);
    return flags;
}

// With 262144-byte pieces, a setting of 200000 is out of range and gives 65536, while 131072 is
// kept. With 16384-byte pieces both end as 16384.
uint32_t DownloadStorage::ChooseSliceSize(int64_t setting, uint32_t piece_length) {
    uint64_t size = static_cast<uint64_t>(setting);
    // A negative setting turns into a huge number in the cast above, but this branch replaces it
    // before it is used.
    if (setting <= 0 || setting > kMaxSliceSize) {
        size = std::min<uint64_t>(piece_length, kFallbackSliceSize);
    }
    // A block never spans pieces.
    return static_cast<uint32_t>(std::min<uint64_t>(size, piece_length));
}

void DownloadStorage::Log(int level, const char* english_format, ...) {
    if (!log_) return;
    va_list arguments;
    va_start(arguments, english_format);
    log_->WriteV(level, english_format, arguments);
    va_end(arguments);
}

StorageOpenResult DownloadStorage::Open(
    const std::string& torrent_path, LogFile* log, const SettingsStore* settings,
    const ManualResetEvent* run_event, std::span<const uint8_t> allocate_flags,
    const std::string& destination, const std::string& resume_path, const std::string& passphrase,
    int32_t code_page, bool skip_resume) {
    return OpenStorage(torrent_path, log, settings, run_event, allocate_flags, destination,
                       resume_path, passphrase, code_page, skip_resume, false);
}

StorageOpenResult DownloadStorage::OpenReadOnly(const std::string& torrent_path, LogFile* log,
                                                const ManualResetEvent* run_event,
                                                const std::string& destination,
                                                const std::string& passphrase, int32_t code_page) {
    // Null settings, no allocate flags and an empty resume path go with the read-only flag, so
    // neither configuration nor saved state influences this opening.
    return OpenStorage(torrent_path, log, nullptr, run_event, {}, destination, std::string(),
                       passphrase, code_page, true, true);
}

void DownloadStorage::AdoptTemporaryFiles(const std::vector<uint8_t>& pad_flags) {
    // Each pass runs only when the previous one did not rename the last file (the last one that
    // is not padding).
    size_t last = file_paths_.size();
    while (last > 0 && pad_flags[last - 1]) --last;
    for (const char* extension : kAdoptedExtensions) {
        bool renamed_last = false;
        for (size_t i = 0; i < file_paths_.size(); ++i) {
            if (pad_flags[i]) continue;
            const std::string temp = file_paths_[i] + extension;
            if (!FileExists(temp) || IsDirectory(temp)) continue;
            if (RenameOver(temp, file_paths_[i]) && i + 1 == last) renamed_last = true;
        }
        if (renamed_last) break;
    }
}

StorageOpenResult DownloadStorage::OpenStorage(
    const std::string& torrent_path, LogFile* log, const SettingsStore* settings,
    const ManualResetEvent* run_event, std::span<const uint8_t> allocate_flags,
    const std::string& destination, const std::string& resume_path, const std::string& passphrase,
    int32_t code_page, bool skip_resume, bool read_only) {
    // Must come first: it saves and closes the previous task using the members that are
    // overwritten below, and its Reset would wipe the new values.
    Close();
    read_only_ = read_only;
    torrent_error_.clear();
    log_ = log;
    settings_ = settings;
    run_event_ = run_event;
    torrent_path_ = torrent_path;
    destination_ = destination;
    resume_path_ = resume_path;
    if (!torrent_.Open(torrent_path, code_page,
                       passphrase.empty() ? nullptr : passphrase.c_str())) {
        // Copied before Reset clears the torrent. Reset leaves torrent_error_ alone, so
        // LastErrorText can still explain the failure afterwards.
        torrent_error_ = torrent_.last_error();
        Reset();
        return StorageOpenResult::kTorrentFailed;
    }

    std::vector<uint64_t> lengths;
    if (!BuildPaths(torrent_, torrent_path, destination, file_paths_, lengths)) {
        torrent_error_ = "a file path leaves the destination folder";
        Log(0, "Failed to open destination files(directory)!");
        Log(1, "Reason: %s ", ("-1:" + torrent_error_).c_str());
        Reset();
        return StorageOpenResult::kStorageFailed;
    }

    const std::vector<uint8_t> pad_flags = PadFlags(torrent_);
    if (!read_only_) {
        // Adoption comes before the temporary names are applied. Data found under another
        // extension thus moves to the plain path first and is then renamed together with the rest.
        AdoptTemporaryFiles(pad_flags);
        if (ReadSetting(settings_, kAddQlnExtFile) != 0) {
            for (size_t i = 0; i < file_paths_.size(); ++i) {
                if (pad_flags[i]) continue;
                std::string& path = file_paths_[i];
                const std::string temp = path + kTempExtension;
                if (FileExists(path) && !IsDirectory(path)) RenameOver(path, temp);
                // The path changes even when no plain file existed, so the store is given the
                // temporary name for files that have yet to be created.
                path = temp;
            }
        }
    }

    const uint32_t piece_length = torrent_.piece_length();
    const uint32_t slice_size =
        ChooseSliceSize(ReadSetting(settings_, kDownloadSliceSize), piece_length);
    // Starts with a zero for every file, then copies only as many flags as both sides have: two
    // flags for five files leave the last three at 0.
    allocate_flags_.assign(file_paths_.size(), 0);
    if (ReadSetting(settings_, kPreallocDiskSpace) != 0) {
        std::copy_n(allocate_flags.begin(), std::min(allocate_flags.size(), allocate_flags_.size()),
                    allocate_flags_.begin());
    }

    Log(3, "Opening destination files(directory)...");
    const bool opened =
        read_only_ ? store_.OpenReadOnly(file_paths_, lengths, piece_length, slice_size,
                                         torrent_.piece_hashes(), run_event_, pad_flags)
                   : store_.Open(file_paths_, lengths, allocate_flags_, piece_length, slice_size,
                                 torrent_.piece_hashes(), run_event_, pad_flags);
    if (!opened) {
        Log(0, "Failed to open destination files(directory)!");
        Log(1, "Reason: %s ", LastErrorText().c_str());
        // Taken while the store still holds its error, because Reset closes it. torrent_error_ is
        // empty up to here, so the text comes from the store's errno.
        torrent_error_ = LastErrorText();
        Reset();
        return StorageOpenResult::kStorageFailed;
    }
    Log(3, "Opened destination files(directory) successfully");
    if (!read_only_) TryResume(skip_resume);
    return StorageOpenResult::kOk;
}

void DownloadStorage::TryResume(bool skip_resume) {
    // Starts from "needs a check", so every early return below leaves the checking pass required.
    resume_mismatch_ = true;
    std::vector<uint64_t> saved;
    std::vector<uint8_t> blob;
    if (resume_path_.empty() || !ReadResumeFile(resume_path_, saved, blob)) return;
    if (!UnbindBlob(blob, torrent_.info_hash())) return;
    // file_paths_ already holds the names chosen by this opening, and the store is open, so the
    // comparison sees the files as opening left them.
    if (saved != ComputeFingerprints(file_paths_)) return;
    // state_known_ stays false on this path: the pieces were not restored, so Close saves nothing
    // unless CheckAll runs to its end.
    if (skip_resume) {
        // The task checks anyway; the files are known to be unchanged.
        resume_mismatch_ = false;
        return;
    }
    if (!store_.RestoreState(blob.data(), blob.size())) return;
    resume_mismatch_ = false;
    state_known_ = true;
    Log(3, "Set old BitField successfully...");
}

bool DownloadStorage::CheckAll() {
    if (!store_.IsOpen()) return false;
    const bool finished = store_.CheckAll();
    // A stopped pass also withdraws a state restored earlier, so Close then leaves the resume file
    // as it was. NeedsCheck() keeps its answer from the opening.
    state_known_ = finished;
    return finished;
}

bool DownloadStorage::FinishOpening() {
    // With no open store or in read-only mode there is nothing to order or rename, which counts as
    // success.
    if (!store_.IsOpen() || read_only_) return true;
    // Resume data may hold a complete file whose pieces were never put in order (a move that
    // failed before the download stopped): order it now, or fail, before the name says "done".
    if (!store_.OrderCompleteFiles()) return false;
    store_.StripCompleteExtensions();
    return true;
}

std::string DownloadStorage::LastErrorText() const {
    if (!store_.IsOpen() && !torrent_error_.empty()) return torrent_error_;
    if (store_.IsOpen()) {
        std::string text = store_.LastErrorText();
        if (!text.empty()) return text;
    }
    // Reached when neither source has a text. Errno 2 gives "2:" followed by the system message,
    // and code 0 gives just "0:".
    const int code = store_.LastError();
    char text[64];
    std::snprintf(text, sizeof(text), "%ld:", static_cast<long>(code));
    return text + SystemErrorText(code);
}

void DownloadStorage::Close() {
    if (store_.IsOpen() && !read_only_) {
        // The order matters: cached data is flushed before the state is captured, the state is
        // captured while the store is open, and fingerprints are computed only after it closes, so
        // they describe the files after the last write.
        store_.FlushAll();
        std::vector<uint8_t> blob;
        if (state_known_) store_.SaveState(blob);
        store_.Close();
        // An empty blob means the state was not known or nothing was produced; no file is written
        // then.
        if (!blob.empty() && !resume_path_.empty()) {
            BindBlob(blob, torrent_.info_hash());
            const FileWriteResult saved =
                WriteResumeFile(resume_path_, ComputeFingerprints(file_paths_), blob);
            // The previous resume file is still in place; the next start checks or restores
            // from it. The log tells why the state of this run was lost.
            if (!saved.ok()) {
                Log(0, "Failed to save resume file!");
                Log(1, "Reason: %s ", ErrorWithCode(saved.error, ErrorText(saved.error)).c_str());
            }
        }
    }
    // Kept until last because saving still needs the info hash, the paths and the log.
    Reset();
}

// Also runs after failed openings and straight after Close has closed the store, so it must work
// from a partly set up state.
void DownloadStorage::Reset() {
    store_.Close();
    torrent_.Reset();
    torrent_path_.clear();
    destination_.clear();
    resume_path_.clear();
    log_ = nullptr;
    settings_ = nullptr;
    run_event_ = nullptr;
    allocate_flags_.clear();
    file_paths_.clear();
    resume_mismatch_ = true;
    read_only_ = false;
    state_known_ = false;
}

}  // namespace vlk
