#pragma once
// TorrentMaker builds a new torrent from one file or from a folder tree: it collects the files,
// hashes them piece by piece with SHA-1 and assembles the metainfo dictionary, which it can then
// save as a plain torrent file or, with a passphrase, as a protected container.
//
// Made dictionary (keys in canonical order):
//   announce, announce-list (when tiers were added), codepage (always), comment (when set),
//   creation date, info { files | length, name, piece length, pieces }
//
// Folder scan: entries of one folder are ordered by name compared byte by byte, a folder's name
// taking a trailing '\' in the comparison (so a file "a0" comes before the folder "a", as '0' <
// '\'); a sub-folder is scanned where it falls in that order. The order is part of the info
// hash, so the same folder always gives the same torrent.
// Folders whose name begins with '.' are skipped, hidden files are kept. Only regular files
// (also through symbolic links) are taken; links to folders, devices, pipes and sockets are
// left out, so a scan can neither loop nor block. A file's `path` is its path below the source
// folder split at '/'.
//
// Before anything is hashed the made torrent must be one the parser (torrent.h) opens: names
// without '\', a piece size of at most Torrent::kMaxPieceLength, at most Torrent::kMaxPieceCount
// pieces and Torrent::kMaxBlocks blocks; finally the dictionary, with placeholder digests, is
// encoded and opened as a Torrent, so nothing is hashed for hours to give a file that no reader
// accepts.
//
// Progress runs 0..100 (folder: 1 while scanning, 10 after it, 20 when the file list is built;
// single file: 20; hashing fills 20..100) and is read under the lock from any thread. StopMake
// from another thread ends a running MakeTorrent at its next check; MakeTorrent then fails and
// nothing is kept. Every failure leaves the result empty and a message in last_error.
//
// Hashing splits the data into groups of whole pieces of about 1 MiB. The calling thread and up
// to three jobs on the shared HashingPool() (none when there are only a few MiB) each claim the
// next group, read it and digest it, so one thread's reading overlaps another's hashing. The
// caller hashes too, so a pool busy with other work slows a make down but never stalls it; a
// job the pool had not started when the groups ran out is dropped. Each file is opened once by
// the thread that reaches it and read straight through; a file that vanished, cannot be read or
// became shorter since the scan fails the make with its path in last_error. Anything thrown
// while hashing (on the caller's thread too) ends the make as a failure with last_error set;
// nothing leaves a thread.
//
// Saving replaces the target in one step (WriteFileAtomically), so a failed save never leaves a
// partial file nor destroys an existing one.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/metainfo/bencode.h"
#include "kernel/platform/lock.h"
#include "kernel/platform/manual_reset_event.h"

namespace vlk {

class TorrentMaker {
public:
    static constexpr int32_t kDefaultPieceSize = 32768;
    // Piece size value that selects AutomaticPieceSize.
    static constexpr int32_t kAutomaticPieceSize = -1;

    TorrentMaker() = default;
    TorrentMaker(const TorrentMaker&) = delete;
    TorrentMaker& operator=(const TorrentMaker&) = delete;

    // Source is one file.
    void SetFile(const std::string& path);
    // Source is a folder tree.
    void SetPath(const std::string& path);
    // Bytes per piece; kAutomaticPieceSize picks it from the total length.
    void SetPieceSize(int32_t bytes);
    void SetAnnounceUrl(const std::string& url);
    // Appends one announce-list tier made of these URLs.
    void AddAnnounceList(std::vector<std::string> urls);
    void ClearAnnounceList();
    void SetComments(const std::string& text);
    // Code page the texts are written in (0 keeps them as they are); returns the value stored.
    int32_t SetLangCodePage(int32_t code_page);

    // Builds the dictionary on the caller's thread; false on failure or stop.
    bool MakeTorrent();
    // Ends a running MakeTorrent at its next check; callable from any thread.
    void StopMake();
    // 0..100; callable from any thread.
    double Progress() const;
    // Writes the made torrent to path; a non-empty passphrase selects the protected container.
    bool SaveAsTorrentFile(const std::string& path, const char* passphrase);

    // Why the last MakeTorrent or SaveAsTorrentFile failed; empty after success.
    std::string LastError() const;
    // LastError copied into this maker's host buffer; valid until the next call of this.
    const char* HostLastError();
    // The made dictionary, or null when nothing is made.
    const BencodeDictionary* result() const { return result_.get(); }
    uint64_t total_length() const { return total_length_; }

    // Piece size chosen for a total length of total bytes.
    static int32_t AutomaticPieceSize(uint64_t total);

    // Called on a hashing thread before each read of the source, with the read's position in
    // the joined data. Tests use it to inject faults into the hashing threads.
    void SetReadHook(std::function<void(uint64_t position)> hook) { read_hook_ = std::move(hook); }

private:
    struct SourceFile {
        std::string path;      // full path on disk
        std::string relative;  // path below the source folder, '/' separated
        uint64_t length = 0;
    };

    class SourceReader;

    bool Fail(std::string message);
    void SetProgress(double value);
    // Sets progress unless it is already higher (hashing threads finish pieces out of order).
    void RaiseProgress(double value);
    bool Stopped() const { return stop_event_.IsSet(); }
    bool MakeTorrentUnguarded();
    bool ScanFolder(const std::string& folder, const std::string& relative, int depth);
    // Fails unless the parser opens result (with placeholder digests in its info).
    bool CheckParserOpens(const BencodeDictionary& result);
    bool HashPieces(int32_t piece_size, std::string& pieces);

    mutable RecursiveLock lock_;  // guards progress_ and last_error_
    std::string source_;
    bool single_file_ = true;
    std::string announce_;
    std::vector<std::vector<std::string>> tiers_;
    std::string comment_;
    int32_t piece_size_ = kDefaultPieceSize;
    int32_t code_page_ = 0;
    uint64_t total_length_ = 0;
    double progress_ = 0;
    ManualResetEvent stop_event_;
    std::vector<SourceFile> files_;
    std::unique_ptr<BencodeDictionary> result_;
    std::string last_error_;
    std::string host_error_;  // the copy HostLastError hands out
    std::function<void(uint64_t)> read_hook_;
};

}  // namespace vlk
