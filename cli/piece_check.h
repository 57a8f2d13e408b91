#pragma once
// PieceCheck: which pieces of a torrent's data are present in a folder, found by reading the
// files read-only and comparing each piece's SHA-1 with the torrent's. Nothing is created,
// changed or renamed; pad files are never looked for on disk (they count as zeros).
//
// The pieces are shared out in runs of consecutive pieces among worker threads (one per core),
// each reading with its own buffer and keeping its current file open across the run.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/torrent_info.h"

namespace pellago {

class PieceCheck {
public:
    // destination: the torrent's file (single-file torrent) or its top folder.
    PieceCheck(const TorrentInfo& torrent, const std::string& destination);

    // Checks every piece on `threads` threads; returns when all are checked. Checked() may be
    // read from another thread meanwhile.
    void Run(unsigned threads);
    uint32_t Checked() const { return checked_.load(std::memory_order_relaxed); }

    // After Run:
    uint32_t CompletePieces() const;
    // Bytes of the complete pieces.
    uint64_t HaveBytes() const;
    // Bytes of file `index` that lie in complete pieces.
    uint64_t FileHave(size_t index) const;
    // Where file `index` is read from.
    const std::string& DiskPath(size_t index) const { return spans_[index].disk_path; }
    // The error that keeps file `index` from being read: the one met while checking, else the
    // one opening it meets (a file whose pieces were all lost to another is never read). 0 when
    // it reads, or is absent.
    int FileError(size_t index) const;

private:
    struct Span {
        std::string disk_path;
        uint64_t offset = 0;
        uint64_t length = 0;
        bool pad = false;
        // The first error other than "no such file" met while reading it.
        std::atomic<int> error{0};
    };
    class Worker;

    uint64_t PieceStart(uint32_t piece) const;
    uint64_t PieceLength(uint32_t piece) const;
    // Spans overlapping [start, start + length): the index of the first.
    size_t FirstSpan(uint64_t start) const;
    void Work(Worker& worker);

    const TorrentInfo& torrent_;
    std::vector<Span> spans_;
    std::vector<uint8_t> complete_;
    std::atomic<uint32_t> next_{0};
    std::atomic<uint32_t> checked_{0};
    uint32_t run_length_ = 1;
};

}  // namespace pellago
