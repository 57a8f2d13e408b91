#pragma once
// Small helpers shared by the storage tests: deterministic torrent data, its piece hashes, the
// bencoded torrent file for it, and a fake block source that plays the part of a peer.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/net/sha1.h"
#include "kernel/storage/piece_store.h"
#include "tests/storage/piece_store_inspector.h"
#include "tests/support/temp_dir.h"

namespace vlk::test {

// Deterministic bytes (xorshift), different for each seed.
inline std::vector<uint8_t> MakeData(uint64_t length, uint64_t seed) {
    std::vector<uint8_t> data(length);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& byte : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        byte = static_cast<uint8_t>(x >> 24);
    }
    return data;
}

inline std::string PieceHashes(const std::vector<uint8_t>& data, uint32_t piece_length) {
    std::string hashes;
    for (uint64_t at = 0; at < data.size(); at += piece_length) {
        const uint64_t n = std::min<uint64_t>(piece_length, data.size() - at);
        const Sha1Hash h = Sha1Of(data.data() + at, static_cast<size_t>(n));
        hashes.append(reinterpret_cast<const char*>(h.data()), h.size());
    }
    return hashes;
}

struct TestFile {
    std::string path;  // relative, '/' separated
    uint64_t length;
    bool pad = false;  // a pad file (attr "p"): zeros that never exist on disk
};

// Pad files hold zeros: clears their share of data.
inline void ZeroPadding(std::vector<uint8_t>& data, const std::vector<TestFile>& files) {
    uint64_t at = 0;
    for (const TestFile& file : files) {
        if (file.pad) std::fill_n(data.begin() + static_cast<ptrdiff_t>(at), file.length, 0);
        at += file.length;
    }
}

inline std::string BencodeString(const std::string& s) {
    return std::to_string(s.size()) + ":" + s;
}

// The torrent file for data split over files. One file and single_file make a single-file
// torrent named after it.
inline std::string TorrentBytes(const std::string& name, const std::vector<TestFile>& files,
                                uint32_t piece_length, const std::string& hashes,
                                bool single_file = false) {
    std::string info = "d";
    if (single_file) {
        info += "6:lengthi" + std::to_string(files.at(0).length) + "e";
    } else {
        info += "5:filesl";
        for (const TestFile& file : files) {
            info += file.pad ? "d4:attr1:p" : "d";
            info += "6:lengthi" + std::to_string(file.length) + "e4:pathl";
            size_t start = 0;
            while (start <= file.path.size()) {
                size_t end = file.path.find('/', start);
                if (end == std::string::npos) end = file.path.size();
                info += BencodeString(file.path.substr(start, end - start));
                start = end + 1;
            }
            info += "ee";
        }
        info += "e";
    }
    info += "4:name" + BencodeString(name);
    info += "12:piece lengthi" + std::to_string(piece_length) + "e";
    info += "6:pieces" + BencodeString(hashes) + "e";
    return "d8:announce" + BencodeString("http://127.0.0.1:1/announce") +
           "13:creation datei1700000000e4:info" + info + "e";
}

// Writes each file's share of data under folder (parents created); returns the paths. Pad files
// are not written (their paths are still returned).
inline std::vector<std::string> WriteFiles(const TempDir& dir, const std::string& folder,
                                           const std::vector<TestFile>& files,
                                           const std::vector<uint8_t>& data) {
    std::vector<std::string> paths;
    uint64_t at = 0;
    for (const TestFile& file : files) {
        const std::string name = folder.empty() ? file.path : folder + "/" + file.path;
        if (file.pad) {
            paths.push_back(dir.File(name));
        } else {
            paths.push_back(dir.Write(
                name, std::string(reinterpret_cast<const char*>(data.data()) + at, file.length)));
        }
        at += file.length;
    }
    return paths;
}

// Plays a peer that owns `data`: asks the store which blocks of a piece to request and hands
// them over through WriteBlock, as a peer connection would. A corrupting source flips one byte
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
        return store_.WriteBlock(PieceIndex(p), offset, block.data(), length).result;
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
