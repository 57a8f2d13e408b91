// Resume data comes from disk and may be damaged or crafted: decoding a resume file and
// restoring a state blob into an opened piece store must never crash, and a refused blob must
// never leave the store half restored.

#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/platform/manual_reset_event.h"
#include "kernel/storage/piece_store.h"
#include "kernel/storage/resume_file.h"

namespace {

// A store over three small files (one of them large enough to get slots), opened once.
vlk::PieceStore& Store() {
    static vlk::ManualResetEvent run(true);
    static vlk::PieceStore store;
    static bool opened = [] {
        char folder[] = "/tmp/vlk-resume-fuzz-XXXXXX";
        if (!mkdtemp(folder)) abort();
        const std::vector<std::string> paths = {
            std::string(folder) + "/a", std::string(folder) + "/b", std::string(folder) + "/c"};
        const std::vector<uint64_t> lengths = {5000, 300000, 17};
        const std::vector<uint8_t> flags = {0, 0, 0};
        constexpr uint32_t kPieceLength = 32768;
        const uint32_t pieces = (5000 + 300000 + 17 + kPieceLength - 1) / kPieceLength;
        const std::string hashes(size_t{pieces} * 20, '\x5a');
        return store.Open(paths, lengths, flags, kPieceLength, 16384, hashes, &run);
    }();
    if (!opened) abort();
    return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint64_t> fingerprints;
    std::vector<uint8_t> blob;
    if (vlk::DecodeResumeFile(data, size, fingerprints, blob)) {
        Store().RestoreState(blob.data(), blob.size());
    }
    vlk::PieceStore& store = Store();
    const uint32_t before = store.CheckedPieces();
    // A refused blob leaves the store as it was or as fresh as after opening, never half restored.
    if (!store.RestoreState(data, size) && store.CheckedPieces() != before &&
        store.CheckedPieces() != 0) {
        abort();
    }
    return 0;
}
