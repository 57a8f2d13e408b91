#pragma once
// The store side of the storage tests: a fake block source that plays the part of a peer
// delivering a torrent's data to a PieceStore, and a real disk error on demand.

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <vector>

#include "kernel/storage/piece_store.h"
#include "tests/storage/piece_store_internals.h"

namespace vlk::test {

// Makes every write to a regular file fail with EFBIG while it lives: a real disk error without a
// fake file layer. The process's file size limit is 0 and SIGXFSZ is ignored.
class NoRoomForWrites {
public:
    NoRoomForWrites() {
        getrlimit(RLIMIT_FSIZE, &saved_);
        saved_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit none = saved_;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_FSIZE, &none);
    }
    ~NoRoomForWrites() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, saved_signal_);
    }
    NoRoomForWrites(const NoRoomForWrites&) = delete;
    NoRoomForWrites& operator=(const NoRoomForWrites&) = delete;

private:
    rlimit saved_{};
    void (*saved_signal_)(int) = SIG_DFL;
};

// Writes a block as a task does: the write, then the verification it handed out when the block
// completed its piece. Returns the verdict (with the write's errno when the verdict has none),
// or what the write reported when it handed nothing out.
inline BlockWriteOutcome WriteAndVerify(PieceStore& store, PieceIndex piece, uint32_t offset,
                                        const uint8_t* data, uint32_t length) {
    const BlockWriteOutcome written = store.WriteBlock(piece, offset, data, length);
    if (!written.verify) return written;
    BlockWriteOutcome verdict = store.VerifyStoredPiece(piece, offset);
    if (written.error != 0) verdict.error = written.error;
    return verdict;
}

// Plays a peer that owns `data`: asks the store which blocks of a piece to request and hands
// them over through WriteAndVerify, as a peer connection would. A corrupting source flips one byte
// of the piece's first block.
class FakeBlockSource {
public:
    FakeBlockSource(PieceStore& store, const std::vector<uint8_t>& data)
        : store_(store), data_(data) {}

    // Requests and delivers the next block of piece p; nothing when none is left to request.
    std::optional<BlockWriteResult> DeliverNextBlock(uint32_t p, bool corrupt = false) {
        BlockOffset next;
        uint32_t length = 0;
        if (!store_.NextRequest(PieceIndex(p), next, length)) return std::nullopt;
        const uint32_t offset = next.value;
        const uint64_t at = uint64_t{p} * store_.PieceLength() + offset;
        std::vector<uint8_t> block(data_.begin() + static_cast<ptrdiff_t>(at),
                                   data_.begin() + static_cast<ptrdiff_t>(at + length));
        if (corrupt && offset == 0) block[0] ^= 0x5A;
        return WriteAndVerify(store_, PieceIndex(p), offset, block.data(), length).result;
    }

    // Requests and delivers the blocks of piece p still to request, one round (a piece that
    // fails its hash is not fetched again). Returns the result of the last block.
    BlockWriteResult DeliverPiece(uint32_t p, bool corrupt = false) {
        BlockWriteResult last = BlockWriteResult::kIgnored;
        const uint32_t blocks = store_.BlockCountOf(PieceIndex(p));
        for (uint32_t i = 0; i < blocks; ++i) {
            const std::optional<BlockWriteResult> result = DeliverNextBlock(p, corrupt);
            if (!result) break;
            last = *result;
        }
        return last;
    }

private:
    PieceStore& store_;
    const std::vector<uint8_t>& data_;
};

}  // namespace vlk::test
