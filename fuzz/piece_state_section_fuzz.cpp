// The piece-state and file sections of resume data: whatever the bytes, a restore either refuses
// them or leaves states whose counts agree with their blocks, and requests keep working.
//
// Input: 2 bytes piece count (1..64), 1 byte blocks per full piece (1..8), 1 byte short last piece
// (its blocks, 0 = full), 1 byte file count (1..8); then the file section (8 bytes per file) and
// the piece-state section.

#include <cstdint>
#include <vector>

#include "kernel/storage/file_progress.h"
#include "kernel/storage/piece_states.h"

namespace {

constexpr uint32_t kBlock = 16;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void CheckConsistent(const vlk::PieceStates& states) {
    uint64_t unrequested_total = 0;
    const std::vector<uint8_t> bits = states.Bitfield();
    for (uint32_t p = 0; p < states.PieceCount(); ++p) {
        const vlk::PieceIndex piece(p);
        uint32_t unrequested = 0;
        uint32_t received = 0;
        for (uint32_t b = 0; b < states.BlockCountOf(piece); ++b) {
            const vlk::BlockState s = states.BlockStateOf(piece, b * kBlock);
            unrequested += s == vlk::BlockState::kNotRequested;
            received += s == vlk::BlockState::kReceived;
        }
        Check(states.UnrequestedOf(piece) == unrequested);
        Check(states.ReceivedOf(piece) == received);
        Check(states.GetPercent(piece) <= 100);
        Check(((bits[p / 8] >> (7 - p % 8)) & 1) == states.IsComplete(piece));
        unrequested_total += unrequested;
    }
    Check(states.BlocksToRequest() == unrequested_total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint32_t pieces = (uint32_t{data[0]} | uint32_t{data[1]} << 8) % 64 + 1;
    const uint32_t blocks = data[2] % 8 + 1;
    const uint32_t last_blocks = data[3] % (blocks + 1);
    const uint32_t files = data[4] % 8 + 1;
    data += 5;
    size -= 5;
    const uint32_t piece_length = blocks * kBlock;
    uint64_t total = uint64_t{pieces} * piece_length;
    if (last_blocks != 0) total -= (blocks - last_blocks) * kBlock + 3;

    vlk::FileProgress progress;
    progress.Init(piece_length);
    for (uint32_t i = 0; i < files; ++i) {
        progress.AddFile(i + 1 == files ? total - total / files * (files - 1) : total / files, 0);
    }
    const size_t file_section = std::min<size_t>(size, files * 8);
    if (progress.RestoreSection(data, file_section)) {
        Check(progress.TotalHave() <= progress.TotalLength());
    }
    data += file_section;
    size -= file_section;

    vlk::PieceStates states;
    Check(states.Init(total, piece_length, kBlock));
    states.RestoreSection(data, size);
    CheckConsistent(states);
    uint32_t offset = 0;
    uint32_t length = 0;
    for (uint32_t p = 0; p < states.PieceCount(); ++p) {
        const vlk::PieceIndex piece(p);
        while (states.NextRequest(piece, offset, length)) {
            Check(offset + length <= states.LengthOf(piece));
            states.SetBlockReceived(piece, offset, true);
        }
        if (p % 2) states.SetPieceResult(piece, p % 4 == 1);
    }
    CheckConsistent(states);
    return 0;
}
