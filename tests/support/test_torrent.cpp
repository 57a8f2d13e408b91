/*
 * Builds the inputs of a torrent test out of one flat buffer and a list of files. The list is the
 * layout: ZeroPadding and WriteFiles walk it with a running offset, and a pad entry moves that
 * offset like any other file. WriteTorrent hashes the buffer and passes the hashes on to
 * TorrentBytes, so padding has to be zeroed before it runs, or the hashes would not match files
 * whose pads are zeros.
 */
#include "tests/support/test_torrent.h"

#include <algorithm>

#include "kernel/net/sha1.h"

namespace vlk::test {

std::string PieceHashes(std::span<const uint8_t> data, uint32_t piece_length) {
    std::string hashes;
    // The last piece is cut to what is left: 3024 bytes in pieces of 1024 hash as 1024, 1024 and
    // 976. piece_length must not be 0, since the offset would then never move.
    for (uint64_t at = 0; at < data.size(); at += piece_length) {
        const uint64_t n = std::min<uint64_t>(piece_length, data.size() - at);
        const Sha1Hash h = Sha1Of(data.data() + at, static_cast<size_t>(n));
        hashes.append(reinterpret_cast<const char*>(h.data()), h.size());
    }
    return hashes;
}

std::string PieceHashes(std::string_view data, uint32_t piece_length) {
    return PieceHashes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
        piece_length);
}

std::string UnmatchedHashes(uint64_t total, uint32_t piece_length) {
    // Rounds up, so a short last piece gets its hash too: (3024 + 1023) / 1024 = 3.
    const uint64_t count = (total + piece_length - 1) / piece_length;
    return std::string(count * 20, '\x5a');
}

void ZeroPadding(std::vector<uint8_t>& data, const std::vector<TestFile>& files) {
    uint64_t at = 0;
    for (const TestFile& file : files) {
        if (file.pad) std::fill_n(data.begin() + static_cast<ptrdiff_t>(at), file.length, 0);
        at += file.length;
    }
}

std::string BencodeString(std::string_view s) {
    return std::to_string(s.size()) + ":" + std::string(s);
}

std::string TorrentBytes(const std::string& name, const std::vector<TestFile>& files,
                         uint32_t piece_length, const std::string& hashes, bool single_file,
                         const std::string& announce) {
    // Bencoded dictionaries need their keys sorted, so the order of these appends matters.
    std::string info = "d";
    if (single_file) {
        info += "6:lengthi" + std::to_string(files.at(0).length) + "e";
    } else {
        info += "5:filesl";
        for (const TestFile& file : files) {
            info += file.pad ? "d4:attr1:p" : "d";
            info += "6:lengthi" + std::to_string(file.length) + "e4:pathl";
            size_t start = 0;
            // With <= an empty path still gives one component, "0:". "sub/b" gives "3:sub" and
            // "1:b"; start is then 6 and the loop ends.
            while (start <= file.path.size()) {
                size_t end = file.path.find('/', start);
                if (end == std::string::npos) end = file.path.size();
                info += BencodeString(std::string_view(file.path).substr(start, end - start));
                start = end + 1;
            }
            info += "ee";
        }
        info += "e";
    }
    info += "4:name" + BencodeString(name);
    info += "12:piece lengthi" + std::to_string(piece_length) + "e";
    info += "6:pieces" + BencodeString(hashes) + "e";
    return "d8:announce" + BencodeString(announce) + "13:creation datei1700000000e4:info" + info +
           "e";
}

std::string WriteTorrent(const TempDir& dir, const std::string& file_name, const std::string& name,
                         const std::vector<TestFile>& files, uint32_t piece_length,
                         std::span<const uint8_t> data, bool single_file) {
    return dir.Write(file_name, TorrentBytes(name, files, piece_length,
                                             PieceHashes(data, piece_length), single_file));
}

std::vector<std::string> WriteFiles(const TempDir& dir, const std::string& folder,
                                    const std::vector<TestFile>& files,
                                    std::span<const uint8_t> data) {
    std::vector<std::string> paths;
    uint64_t at = 0;
    for (const TestFile& file : files) {
        const std::string name = folder.empty() ? file.path : folder + "/" + file.path;
        if (file.pad) {
            // Keeps paths in step with files, so one index serves both.
            paths.push_back(dir.File(name));
        } else {
            paths.push_back(dir.Write(
                name, std::string(reinterpret_cast<const char*>(data.data()) + at, file.length)));
        }
        at += file.length;
    }
    return paths;
}

}  // namespace vlk::test
