#pragma once
// Torrent files for tests: the bencoded bytes of a single- or multi-file torrent (pad entries
// optional) over given data, its piece hashes, and the data written out as the files.
//
//   const std::vector<TestFile> files = {{"a.bin", 1000}, {"pad", 24, true}, {"sub/b", 2000}};
//   dir.Write("t.torrent", TorrentBytes("t", files, 1024, PieceHashes(data, 1024)));
//   WriteTorrent(dir, "t.torrent", "t", files, 1024, data);   // the same in one call
//   WriteFiles(dir, "dl", files, data);   // dl/a.bin, dl/sub/b (pad files are not written)

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vlk::test {

struct TestFile {
    std::string path;  // relative, '/' separated
    uint64_t length;
    bool pad = false;  // a pad file (attr "p"): zeros that never exist on disk
};

// The SHA-1 of every piece of data, concatenated (the "pieces" value).
std::string PieceHashes(std::span<const uint8_t> data, uint32_t piece_length);
std::string PieceHashes(std::string_view data, uint32_t piece_length);
// Piece hashes that no real data matches, for data of total bytes.
std::string UnmatchedHashes(uint64_t total, uint32_t piece_length);

// Pad files hold zeros: clears their share of data.
void ZeroPadding(std::vector<uint8_t>& data, const std::vector<TestFile>& files);

std::string BencodeString(std::string_view s);

// A tracker URL on a closed local port.
inline constexpr const char* kClosedAnnounce = "http://127.0.0.1:1/announce";

// The torrent file for data split over files, keys in canonical order, announcing to announce
// (a closed local port unless told). One file with single_file makes a single-file torrent (its
// "length" key, no "files" list); the torrent's name is then usually the file's name.
std::string TorrentBytes(const std::string& name, const std::vector<TestFile>& files,
                         uint32_t piece_length, const std::string& hashes, bool single_file = false,
                         const std::string& announce = kClosedAnnounce);
// Writes TorrentBytes over data (its piece hashes computed) as file_name in dir; returns the path.
std::string WriteTorrent(const TempDir& dir, const std::string& file_name, const std::string& name,
                         const std::vector<TestFile>& files, uint32_t piece_length,
                         std::span<const uint8_t> data, bool single_file = false);

// Writes each file's share of data under folder of dir (parents created); returns the paths.
// Pad files are not written (their paths are still returned).
std::vector<std::string> WriteFiles(const TempDir& dir, const std::string& folder,
                                    const std::vector<TestFile>& files,
                                    std::span<const uint8_t> data);

}  // namespace vlk::test
