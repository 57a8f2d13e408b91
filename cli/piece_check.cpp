/*
 * Verifies a torrent's pieces against their SHA-1 hashes. The constructor lays the files end to
 * end as spans of one byte stream. Run then lets workers claim runs of pieces from a shared
 * counter, gather a piece's bytes from the spans it crosses and set its flag in complete_. The
 * counting methods read those flags without a lock, so they belong after Run has joined its
 * threads. An absent or short file only leaves pieces incomplete; other read errors are kept per
 * span for FileError.
 */
#include "cli/piece_check.h"

#include <cryptopp/sha.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace pellago {

namespace {

// Pieces are handed out in runs of about this many bytes, so a worker reads on through its
// files instead of seeking between the other workers' pieces.
constexpr uint64_t kRunBytes = 4u << 20;
constexpr size_t kHashBytes = 20;

}  // namespace

// One thread's reading state: its piece buffer and the file it has open.
class PieceCheck::Worker {
public:
    explicit Worker(PieceCheck& check) : check_(check), buffer_(check.torrent_.piece_size) {}
    ~Worker() { CloseFile(); }
    // emplace_back needs a movable type. The moved-from worker is left with fd_ at -1, so its
    // destructor does not close the descriptor handed over.
    Worker(Worker&& other) noexcept
        : check_(other.check_),
          buffer_(std::move(other.buffer_)),
          span_(other.span_),
          fd_(std::exchange(other.fd_, -1)) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    Worker& operator=(Worker&&) = delete;

    // Fills the buffer span by span, then hashes it. With files of 10000 and 20000 bytes and
    // pieces of 16384, piece 0 takes 10000 bytes from the first file and 6384 from the second.
    bool CheckPiece(uint32_t piece) {
        const uint64_t start = check_.PieceStart(piece);
        const uint64_t length = check_.PieceLength(piece);
        if (length > buffer_.size()) return false;
        uint64_t done = 0;
        for (size_t i = check_.FirstSpan(start); done < length && i < check_.spans_.size(); ++i) {
            const Span& span = check_.spans_[i];
            const uint64_t from = start + done - span.offset;
            // Skips empty files, so a missing file of length zero cannot fail the piece.
            if (span.length <= from) continue;
            const uint64_t take = std::min(span.length - from, length - done);
            // The buffer still holds the previous piece, so the zeros must really be written.
            if (span.pad) {
                std::memset(buffer_.data() + done, 0, take);
            } else if (!Read(i, from, buffer_.data() + done, take)) {
                return false;
            }
            done += take;
        }
        // Spans that end before the piece does leave old bytes in the buffer's tail, so it is not
        // hashed.
        if (done != length) return false;
        uint8_t digest[kHashBytes];
        CryptoPP::SHA1().CalculateDigest(digest, buffer_.data(), length);
        return std::memcmp(digest, check_.torrent_.piece_hashes.data() + kHashBytes * piece,
                           kHashBytes) == 0;
    }

private:
    // Reads length bytes of span `index` at offset; false when the file is absent, short or
    // unreadable.
    bool Read(size_t index, uint64_t offset, uint8_t* out, uint64_t length) {
        if (!Open(index)) return false;
        while (length > 0) {
            const ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file ends early: the piece fails, but no error is recorded.
            if (n <= 0) {
                if (n < 0) Remember(index, errno);
                return false;
            }
            out += n;
            offset += static_cast<uint64_t>(n);
            length -= static_cast<uint64_t>(n);
        }
        return true;
    }

    bool Open(size_t index) {
        // A failed open is cached too, so the following pieces of the same file do not retry it.
        if (span_ == index) return fd_ >= 0;
        CloseFile();
        span_ = index;
        fd_ = ::open(check_.spans_[index].disk_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0 && errno != ENOENT && errno != ENOTDIR) Remember(index, errno);
        return fd_ >= 0;
    }

    // The exchange succeeds only while the value is still 0, so the first error stays even when
    // several workers fail on the same file.
    void Remember(size_t index, int error) {
        int none = 0;
        check_.spans_[index].error.compare_exchange_strong(none, error);
    }

    void CloseFile() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    PieceCheck& check_;
    std::vector<uint8_t> buffer_;
    // The span whose file is open (fd_ < 0: it could not be opened); none at first.
    size_t span_ = static_cast<size_t>(-1);
    int fd_ = -1;
};

// Keeps a reference to torrent, which must outlive this object. spans_ gets its final size at
// once, because a Span holds an atomic and cannot be moved by a growing vector.
PieceCheck::PieceCheck(const TorrentInfo& torrent, const std::string& destination)
    : torrent_(torrent), spans_(torrent.files.size()), complete_(torrent.piece_count, 0) {
    uint64_t offset = 0;
    for (size_t i = 0; i < spans_.size(); ++i) {
        const TorrentEntry& file = torrent.files[i];
        spans_[i].disk_path = torrent.single_file ? destination : destination + "/" + file.path;
        spans_[i].offset = offset;
        spans_[i].length = file.length;
        spans_[i].pad = file.pad;
        offset += file.length;
    }
    // Pieces of 262144 bytes give runs of 16; pieces above 4 MiB would give 0, hence the minimum
    // of 1.
    if (torrent.piece_size > 0)
        run_length_ = static_cast<uint32_t>(std::max<uint64_t>(1, kRunBytes / torrent.piece_size));
}

uint64_t PieceCheck::PieceStart(uint32_t piece) const {
    return static_cast<uint64_t>(piece) * torrent_.piece_size;
}

// The last piece may be shorter: with 30000 bytes in pieces of 16384, piece 1 has 13616.
uint64_t PieceCheck::PieceLength(uint32_t piece) const {
    const uint64_t start = PieceStart(piece);
    return start >= torrent_.total_length
               ? 0
               : std::min<uint64_t>(torrent_.piece_size, torrent_.total_length - start);
}

// Finds the last span whose offset is not past start. For offsets 0 and 10000, start 16384 gives
// index 1.
size_t PieceCheck::FirstSpan(uint64_t start) const {
    const auto after = std::upper_bound(spans_.begin(), spans_.end(), start,
                                        [](uint64_t at, const Span& s) { return at < s.offset; });
    return after == spans_.begin() ? 0 : static_cast<size_t>(after - spans_.begin() - 1);
}

void PieceCheck::Work(Worker& worker) {
    const uint32_t count = torrent_.piece_count;
    // A torrent whose hash list does not cover its pieces has no piece that can be verified.
    const bool hashes = torrent_.piece_hashes.size() >= kHashBytes * count;
    for (;;) {
        // Each fetch_add hands out a different run, so no two workers write the same element of
        // complete_.
        const uint32_t first = next_.fetch_add(run_length_);
        if (first >= count) return;
        const uint32_t end = static_cast<uint32_t>(
            std::min<uint64_t>(static_cast<uint64_t>(first) + run_length_, count));
        for (uint32_t piece = first; piece < end; ++piece) {
            complete_[piece] = hashes && worker.CheckPiece(piece) ? 1 : 0;
            // Relaxed is enough for a progress figure; the piece results reach the caller through
            // the joins in Run.
            checked_.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void PieceCheck::Run(unsigned threads) {
    // The buffers are made here, so nothing a worker thread runs allocates or throws.
    std::vector<Worker> workers;
    workers.reserve(std::max(threads, 1u));
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) workers.emplace_back(*this);
    std::vector<std::thread> running;
    for (size_t i = 1; i < workers.size(); ++i)
        running.emplace_back([this, &worker = workers[i]] { Work(worker); });
    // The calling thread is the first worker, so a count of 0 or 1 starts no extra thread.
    Work(workers[0]);
    for (std::thread& thread : running) thread.join();
}

int PieceCheck::FileError(size_t index) const {
    if (const int error = spans_[index].error.load(); error != 0) return error;
    const int fd = ::open(spans_[index].disk_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    uint8_t byte = 0;
    // Opening can succeed where reading fails, as with a directory, so one byte is tried.
    const bool readable = ::pread(fd, &byte, 1, 0) >= 0;
    // errno is taken before close, which may change it.
    const int error = readable ? 0 : errno;
    ::close(fd);
    return error;
}

uint32_t PieceCheck::CompletePieces() const {
    return static_cast<uint32_t>(std::count(complete_.begin(), complete_.end(), 1));
}

uint64_t PieceCheck::HaveBytes() const {
    uint64_t have = 0;
    for (uint32_t piece = 0; piece < complete_.size(); ++piece)
        if (complete_[piece]) have += PieceLength(piece);
    return have;
}

// Adds up the overlap of the file with its complete pieces. In the example of 10000 and 20000
// bytes, piece 0 alone gives the second file 16384 - 10000 = 6384.
uint64_t PieceCheck::FileHave(size_t index) const {
    const Span& span = spans_[index];
    if (span.length == 0 || torrent_.piece_size == 0) return 0;
    const uint64_t end = span.offset + span.length;
    uint64_t have = 0;
    for (uint64_t piece = span.offset / torrent_.piece_size;
         piece < complete_.size() && PieceStart(static_cast<uint32_t>(piece)) < end; ++piece) {
        if (!complete_[piece]) continue;
        const uint64_t start = PieceStart(static_cast<uint32_t>(piece));
        const uint64_t stop = start + PieceLength(static_cast<uint32_t>(piece));
        have += std::min(stop, end) - std::max(start, span.offset);
    }
    return have;
}

}  // namespace pellago
