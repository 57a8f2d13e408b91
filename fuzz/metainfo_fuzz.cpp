// Parses arbitrary bytes as a torrent file. An accepted torrent must hold only paths that stay
// inside the download folder and exactly one piece hash per piece.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kernel/metainfo/torrent.h"

namespace {

bool SafeRelativePath(std::string_view path) {
    if (path.empty()) return true;  // the single file of a single-file torrent
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        const std::string_view element = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (element.empty() || element == "." || element == ".." ||
            element.find('\\') != std::string_view::npos ||
            element.find('\0') != std::string_view::npos) {
            return false;
        }
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    vlk::Torrent torrent;
    if (!torrent.OpenFromBytes(input, 0, "fuzz")) {
        if (torrent.is_open() || torrent.last_error().empty()) std::abort();
        return 0;
    }
    if (torrent.piece_hashes().size() != uint64_t{torrent.piece_count()} * 20) std::abort();
    if (torrent.name() == "." || torrent.name() == "..") std::abort();
    if (torrent.name().find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        std::abort();
    uint64_t total = 0;
    for (const auto& file : torrent.files()) {
        if (!SafeRelativePath(file.path)) std::abort();
        total += file.length;
    }
    if (total != torrent.total_length()) std::abort();
    return 0;
}
