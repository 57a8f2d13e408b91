// Torrent loading speed: builds a torrent of nearly 20 MiB in memory (32,768 files with deep
// paths and 100,000 piece hashes), writes it to a temporary file and times repeated
// Torrent::Open (read, strict decode, validation, re-encoding of the info dictionary and its
// SHA-1). Also times decoding and encoding alone. Prints MB/s for each.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kernel/metainfo/bencode.h"
#include "kernel/metainfo/torrent.h"

namespace {

// Builds one bencoded torrent string and feeds the same bytes to two timing loops: the first opens
// it from disk through Torrent, the second decodes it from a ByteStream and encodes the result
// again. Each figure is the fastest of kRounds runs, so a round slowed by other load does not
// count. A failed open, decode or round trip ends the program with exit code 1 before any rate is
// printed.
constexpr int kFiles = 32768;
constexpr int kPieces = 100000;
constexpr uint64_t kPieceLength = 262144;
constexpr uint64_t kFileLength = kPieces * kPieceLength / kFiles;  // 800,000: divides exactly
constexpr int kRounds = 5;

std::string Str(const std::string& s) {
    return std::to_string(s.size()) + ":" + s;
}

// The file number and level make each element distinct; padding to 176 bytes gives the torrent its
// bulk. With its "176:" prefix an element takes 180 bytes, so the three levels add 540 bytes per
// file.
std::string Element(int file, int level) {
    std::string s = "dir" + std::to_string(level) + "_" + std::to_string(file) + "_";
    s.resize(176, static_cast<char>('a' + (file + level) % 26));
    return s;
}

// Keys are written in ascending byte order, as bencode requires, and the literal length prefixes
// must match their text: the announce URL is 30 bytes.
std::string BuildTorrent() {
    std::string info = "d5:filesl";
    for (int i = 0; i < kFiles; ++i) {
        info += "d6:lengthi" + std::to_string(kFileLength) + "e4:pathl";
        for (int level = 0; level < 3; ++level) info += Str(Element(i, level));
        info += "ee";
    }
    info += "e4:name5:bench12:piece lengthi" + std::to_string(kPieceLength) + "e6:pieces";
    std::string pieces(static_cast<size_t>(kPieces) * 20, '\0');
    // Filler, not digests of real data: i = 1 gives 131 >> 3 = 16.
    for (size_t i = 0; i < pieces.size(); ++i) pieces[i] = static_cast<char>(i * 131 >> 3);
    info += Str(pieces) + "e";
    return "d8:announce30:http://127.0.0.1:6969/announce13:creation datei1700000000e4:info" + info +
           "e";
}

template <typename Body>
double Seconds(Body&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    const std::string bytes = BuildTorrent();
    char path[] = "/tmp/vlk-bencode-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 1;
    close(fd);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the first Open.
    std::ofstream(path, std::ios::binary) << bytes;
    const double mb = static_cast<double>(bytes.size()) / 1e6;
    std::printf("torrent: %zu bytes, %d files, %d pieces\n", bytes.size(), kFiles, kPieces);

    double open_best = 1e9;
    bool ok = true;
    for (int round = 0; round < kRounds; ++round) {
        vlk::Torrent torrent;
        // Open stands left of && so that it still runs, and is timed, after an earlier round
        // failed.
        open_best =
            std::min(open_best, Seconds([&] { ok = torrent.Open(path, 0, nullptr) && ok; }));
        if (!ok) std::fprintf(stderr, "open failed: %s\n", torrent.last_error().c_str());
    }
    // Removed before the check so that a failed run leaves no file behind.
    unlink(path);
    if (!ok) return 1;

    vlk::ByteStream stream;
    stream.Write(bytes);
    double decode_best = 1e9;
    double encode_best = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        vlk::BencodePtr value;  // freed outside the timed part
        decode_best = std::min(decode_best, Seconds([&] { value = vlk::DecodeBuffer(stream); }));
        if (!value) return 1;
        vlk::ByteStream out;
        encode_best = std::min(encode_best, Seconds([&] { value->Encode(out); }));
        // The input is already in canonical form, so encoding the decoded value must reproduce it
        // byte for byte.
        if (out.view() != bytes) return 1;
    }
    std::printf("Torrent::Open  %8.1f MB/s (%.1f ms)\n", mb / open_best, open_best * 1e3);
    std::printf("decode         %8.1f MB/s (%.1f ms)\n", mb / decode_best, decode_best * 1e3);
    std::printf("encode         %8.1f MB/s (%.1f ms)\n", mb / encode_best, encode_best * 1e3);
    return 0;
}
