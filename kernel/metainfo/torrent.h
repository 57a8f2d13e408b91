#pragma once
// Torrent: loads a torrent file, validates its metainfo strictly, converts its texts into the
// system code page (UTF-8) and exposes the result.
//
// Loading: read the file (at most kMaxTorrentFileSize bytes) -> unwrap a protected container
// when a passphrase is given -> decode the whole buffer as canonical bencode -> check the
// metainfo in a fixed order; the first failed check stores its message in last_error and the
// object returns to the not-open state. last_error survives resets so the caller can read why
// an open failed.
//
// Everything in the file is hostile input. Besides the usual checks the parser refuses what
// could escape the download folder or break storage later: names and path elements that are
// empty, "." or "..", or hold '/', '\' or a zero byte (also after code-page conversion), joined
// paths of kMaxJoinedPath bytes or more, two files that would be one file on disk (the same path
// after conversion, or a file that another file's path needs as a folder: they would share
// bytes and never both verify), an info dictionary with neither `length` nor `files`,
// file lengths whose sum overflows, and a `pieces` string whose hash count differs from the
// piece count the lengths give.
//
// Sizes are bounded so that a small hostile file cannot make the download allocate without
// limit: the piece length may be any value from 1 to kMaxPieceLength, and the piece state the
// download keeps (one entry per block of kBlockSize bytes, counted as pieces x blocks per piece)
// may have at most kMaxBlocks blocks.
//
// Hybrid v1+v2 torrents (the default of libtorrent 2.x) load as v1 torrents: the v2 keys
// (`file tree`, `meta version`, `piece layers`) are kept in the info dictionary, and so in the
// info hash, but not read. A v2-only torrent has no `pieces` and is refused. Pad files (BEP 47,
// `attr` holding 'p') stay in the file list and are marked.
//
// `announce` is optional: a torrent that lists its trackers in `announce-list` only, or has no
// tracker at all, loads with an empty main URL. A present `announce` must be a string URL.
//
// Not open: no root, single_file 1, no files, every number 0, every text empty, info hash zero.
// Texts handed out by the getters stay valid until the next Open or Reset.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/config/setting_defaults.h"
#include "kernel/metainfo/bencode.h"
#include "kernel/net/sha1.h"

namespace vlk {

struct TorrentFileEntry {
    std::string path;  // elements joined with '/', relative to the download folder; "" single-file
    uint64_t length = 0;
    // A pad file (its `attr` holds 'p'): filler that aligns the next file to a piece boundary.
    // It keeps its place in the file list, but its bytes are zeros and never exist on disk.
    bool pad = false;
};

class Torrent {
public:
    // Most entries a `files` list may have.
    static constexpr int32_t kMaxFiles = 32768;
    // Most elements in one file's path.
    static constexpr int32_t kMaxPathElements = 32;
    // Size of the joined-path buffer including its terminator: joined paths must be shorter.
    static constexpr size_t kMaxJoinedPath = 1040;
    // Largest piece length: 256 MiB (2^28), the largest piece mktorrent and the common clients
    // make. Checking reads a whole piece into one buffer, so the bound also bounds that buffer.
    static constexpr uint32_t kMaxPieceLength = uint32_t{256} << 20;
    // Unit of the block bound: the default slice a download requests and tracks.
    static constexpr uint32_t kBlockSize = static_cast<uint32_t>(kDownloadSliceSize.fallback);
    // Most blocks of kBlockSize: 2^25, enough for 512 GiB. The piece state keeps two bytes per
    // block and its resume section as many again, so each stays within 64 MiB.
    static constexpr uint64_t kMaxBlocks = uint64_t{1} << 25;
    // Most pieces: their 20-byte digests must fit one bencode string.
    static constexpr uint32_t kMaxPieceCount = (kMaxBencodeStringLength - 1) / 20;

    // Blocks of kBlockSize the piece state holds for piece_count pieces of piece_length bytes
    // (every piece counted as a full one). piece_length must not be 0.
    static constexpr uint64_t BlockCount(uint64_t piece_count, uint32_t piece_length) {
        return piece_count * ((uint64_t{piece_length} - 1) / kBlockSize + 1);
    }

    Torrent() = default;
    virtual ~Torrent() = default;
    Torrent(const Torrent&) = delete;
    Torrent& operator=(const Torrent&) = delete;

    // Loads and validates the torrent file at path. code_page 0 uses the file's own `codepage`
    // key if any. passphrase may be null; it is used only for a protected container.
    bool Open(const std::string& path, int32_t code_page, const char* passphrase);
    // As Open, for torrent bytes already in memory (after the file has been read).
    bool OpenFromBytes(std::string_view bytes, int32_t code_page, const char* passphrase);
    // Frees everything and returns to the not-open state; last_error is kept.
    void Reset();

    bool is_open() const { return root_ != nullptr; }
    const BencodeValue* root() const { return root_.get(); }
    bool single_file() const { return single_file_; }
    const std::vector<TorrentFileEntry>& files() const { return files_; }
    uint64_t total_length() const { return total_length_; }
    const std::string& name() const { return name_; }
    uint32_t piece_length() const { return piece_length_; }
    int32_t creation_date() const { return creation_date_; }
    // The "announce" URL; empty when the torrent has none (only "announce-list", or no tracker).
    const std::string& main_announce() const { return main_announce_; }
    const std::vector<std::vector<std::string>>& announce_tiers() const { return announce_tiers_; }
    const std::string& comment() const { return comment_; }
    const Sha1Hash& info_hash() const { return info_hash_; }
    // The info hash as 60 characters, "%XX" per byte.
    const std::string& info_hash_escaped() const { return info_hash_escaped_; }
    uint32_t piece_count() const { return piece_count_; }
    // piece_count 20-byte SHA-1 digests back to back, piece 0 first.
    const std::string& piece_hashes() const { return piece_hashes_; }
    int32_t code_page() const { return code_page_; }
    int32_t loaded_size() const { return loaded_size_; }
    const std::string& last_error() const { return last_error_; }

private:
    bool Parse(const BencodeValue& root);
    bool ParseAnnounce(const BencodeDictionary& root);
    bool ParseFiles(const BencodeDictionary& info);
    bool ParseSingleFile(const BencodeDictionary& info);
    bool ParseName(const BencodeDictionary& info);
    bool Fail(std::string message);
    // Text converted from code_page into the system code page; unchanged for code page 0 or a
    // failed conversion.
    static std::string Convert(std::string_view text, int32_t code_page);

    BencodePtr root_;
    bool single_file_ = true;
    std::vector<TorrentFileEntry> files_;
    uint64_t total_length_ = 0;
    std::string name_;
    uint32_t piece_length_ = 0;
    int32_t creation_date_ = 0;
    std::string main_announce_;
    std::vector<std::vector<std::string>> announce_tiers_;
    std::string comment_;
    Sha1Hash info_hash_{};
    std::string info_hash_escaped_;
    uint32_t piece_count_ = 0;
    std::string piece_hashes_;
    int32_t code_page_ = 0;
    int32_t loaded_size_ = 0;
    std::string last_error_;
};

}  // namespace vlk
