#pragma once
// TorrentInfo: what a torrent file holds, read through the kernel's Torrent functions and kept as
// plain values, so the commands hold no handle while they work.
//
// A torrent the kernel refuses is reported with its cause: the system's error when the file
// cannot be opened, else the reason the kernel gives (Torrent_GetOpenError).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellago {

// folder + '/' + name, without doubling a '/' that ends folder; name alone for no folder.
std::string InFolder(const std::string& folder, const std::string& name);

struct TorrentEntry {
    // Relative path joined with '/'; the torrent's name for a single-file torrent.
    std::string path;
    uint64_t length = 0;
    // Filler that aligns the next file to a piece boundary: it is never on any disk and counts
    // as zeros. Known by its path, as pad files are named: ".pad/<length>".
    bool pad = false;
};

struct TorrentInfo {
    std::string name;
    bool single_file = true;
    std::vector<TorrentEntry> files;
    // Every file's length, pad files too: the length of the pieces' data.
    uint64_t total_length = 0;
    uint32_t piece_size = 0;
    uint32_t piece_count = 0;
    // 20 bytes of SHA-1 per piece.
    std::vector<uint8_t> piece_hashes;
    std::array<uint8_t, 20> info_hash{};
    std::string main_announce;
    std::vector<std::vector<std::string>> tiers;
    std::string comment;
    int32_t creation_date = 0;

    // The info hash as 40 upper-case hex digits (the kernel's key for the torrent).
    std::string InfoHashHex() const;
    // Where the data lies in folder: its file (single-file torrent) or its top folder.
    std::string Destination(const std::string& folder) const { return InFolder(folder, name); }
};

// Reads the torrent at path; nothing, with error set to the cause in words, when it cannot.
std::optional<TorrentInfo> ReadTorrent(const std::string& path, int32_t code_page,
                                       const std::optional<std::string>& passphrase,
                                       std::string& error);

}  // namespace pellago
