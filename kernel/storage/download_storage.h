#pragma once
// DownloadStorage: the storage side of one download task. It opens the task's torrent, works
// out the destination paths, adopts temporary files left by earlier runs (or other clients),
// opens the PieceStore, and restores the piece state from the resume file when the files are
// unchanged. Closing flushes, saves the resume file and closes the files.
//
// Destination paths ('/' separators):
//   destination empty  -> folder of the torrent file + the torrent's name
//   single-file        -> destination; when it ends in '/', plus the torrent file's name
//                         without its extension ("x.iso.torrent" -> "x.iso")
//   multi-file         -> destination + '/' + each entry's relative path
// Every relative part that comes from the torrent (name, entry paths) must stay inside the
// destination folder: no absolute path, no empty, "." or ".." element, no '\' or NUL byte.
// A torrent that breaks this is refused (checked again here although the metainfo parser
// refuses such names already).
//
// Opening, in order: adopt "<path>.qln!", else "<path>.bc!", else "<path>.bt!" files (the
// temporary file replaces the path); with `add_qln_ext_file` rename every file to
// "<path>.qln!" and use those names; choose the slice size (`download_slice_size`, a value of 0
// or above 131072 becomes min(piece_length, 65536), and never above the piece length); clear
// the allocate flags unless `prealloc_disk_space`; open the store; then read the resume file.
//
// Resume: the file must be valid, bound to this torrent's info hash (see resume_file.h), hold
// one fingerprint per file equal to the files now on disk, and its state must fit the torrent.
// Only then is the state restored (unless skip_resume) and NeedsCheck() false. Anything else
// leaves NeedsCheck() true and the task runs the checking pass. The resume file is written at
// close only when the piece state is fully known (restored or completely checked), so a pass
// stopped half way never records its partial picture as the truth. It replaces the previous
// file in one step (see WriteResumeFile), so a failed or interrupted save keeps the old one.
//
// Pad files of the torrent (attr 'p') keep their paths and places but are never touched on disk:
// no temporary name is adopted or added for them, and the store treats them as zeros.
//
// Read-only opening (OpenReadOnly, for a check that must not change the folder it checks): the
// files are opened read-only under their plain names; no temporary file is adopted or renamed,
// no file is cut, created or pre-allocated, no folder is made, and no resume file is read or
// written. NeedsCheck() is true, CheckAll() finds the pieces without reordering anything, and
// Close() writes nothing. Data that sits only in a temporary file ("<path>.qln!" ...) is not
// read, so its pieces count as missing.
//
// Log lines (level): "Opening destination files(directory)..." (3), "Opened destination
// files(directory) successfully" (3), "Set old BitField successfully..." (3),
// "Failed to open destination files(directory)!" (0) then "Reason: %s " (1) with "%ld:%s";
// at close, "Failed to save resume file!" (0) then "Reason: %s " (1) with "%ld:%s" of the
// errno when the resume file cannot be written (the previous one stays as it was).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kernel/config/log_file.h"
#include "kernel/config/settings_store.h"
#include "kernel/metainfo/torrent.h"
#include "kernel/platform/manual_reset_event.h"
#include "kernel/storage/piece_store.h"

namespace vlk {

enum class StorageOpenResult { kOk, kTorrentFailed, kStorageFailed };

class DownloadStorage {
public:
    // Largest slice size taken from the settings as it is.
    static constexpr int64_t kMaxSliceSize = 131072;
    // Slice size used instead of a bad setting (capped at the piece length).
    static constexpr uint32_t kFallbackSliceSize = 65536;

    DownloadStorage() = default;
    ~DownloadStorage() { Close(); }
    DownloadStorage(const DownloadStorage&) = delete;
    DownloadStorage& operator=(const DownloadStorage&) = delete;

    // log and settings may be null (no logging, every setting at its default); run_event may be
    // null. allocate_flags holds one byte per file (missing bytes count as 0). On failure
    // everything is reset; the result tells whether the torrent or the files failed.
    StorageOpenResult Open(const std::string& torrent_path, LogFile* log,
                           const SettingsStore* settings, const ManualResetEvent* run_event,
                           std::span<const uint8_t> allocate_flags, const std::string& destination,
                           const std::string& resume_path, const std::string& passphrase,
                           int32_t code_page, bool skip_resume);
    // The read-only opening described above. log may be null; the settings are the defaults.
    StorageOpenResult OpenReadOnly(const std::string& torrent_path, LogFile* log,
                                   const ManualResetEvent* run_event,
                                   const std::string& destination, const std::string& passphrase,
                                   int32_t code_page);
    // Flushes, saves the resume file, closes the files and forgets everything (a read-only
    // storage only closes and forgets).
    void Close();

    // True unless the resume file was read, matched and restored.
    bool NeedsCheck() const { return resume_mismatch_; }
    // The checking pass (PieceStore::CheckAll); false when stopped.
    bool CheckAll();
    // After the check (or restore): every complete file's region is put in order, then the
    // complete files lose ".qln!". False when a region could not be ordered (the store has
    // failed; LastErrorText tells why): nothing is renamed then.
    bool FinishOpening();

    bool IsOpen() const { return store_.IsOpen(); }
    bool IsReadOnly() const { return read_only_; }
    const Torrent& torrent() const { return torrent_; }
    const std::vector<std::string>& file_paths() const { return file_paths_; }
    PieceStore& store() { return store_; }
    const PieceStore& store() const { return store_; }
    // While open, the store's last error text (naming the operation and the file when a file
    // operation failed); else the torrent's or the failed open's error text, or "%ld:%s" of the
    // store's last errno.
    std::string LastErrorText() const;

    // The destination paths for a torrent (exposed for tests); false when an entry would leave
    // the destination folder.
    static bool BuildPaths(const Torrent& torrent, const std::string& torrent_path,
                           const std::string& destination, std::vector<std::string>& paths_out,
                           std::vector<uint64_t>& lengths_out);
    // One byte per file of BuildPaths, 1 for a pad file.
    static std::vector<uint8_t> PadFlags(const Torrent& torrent);
    // True when relative stays inside the folder it is joined to.
    static bool IsSafeRelativePath(const std::string& relative);
    // The slice size rule above.
    static uint32_t ChooseSliceSize(int64_t setting, uint32_t piece_length);

private:
    // Writes an English message (translated by the log) when a log is attached.
    void Log(int level, const char* english_format, ...) __attribute__((format(printf, 3, 4)));
    StorageOpenResult OpenStorage(const std::string& torrent_path, LogFile* log,
                                  const SettingsStore* settings, const ManualResetEvent* run_event,
                                  std::span<const uint8_t> allocate_flags,
                                  const std::string& destination, const std::string& resume_path,
                                  const std::string& passphrase, int32_t code_page,
                                  bool skip_resume, bool read_only);
    // Adopts temporary files left for the destination paths (see the class comment).
    void AdoptTemporaryFiles(const std::vector<uint8_t>& pad_flags);
    void TryResume(bool skip_resume);
    void Reset();

    Torrent torrent_;
    std::string torrent_path_;
    std::string destination_;
    std::string resume_path_;
    LogFile* log_ = nullptr;
    const SettingsStore* settings_ = nullptr;
    const ManualResetEvent* run_event_ = nullptr;
    std::vector<uint8_t> allocate_flags_;
    std::vector<std::string> file_paths_;
    bool resume_mismatch_ = true;
    bool read_only_ = false;
    // The piece state is fully known (restored from resume data or checked to the end).
    bool state_known_ = false;
    std::string torrent_error_;
    PieceStore store_;
};

}  // namespace vlk
