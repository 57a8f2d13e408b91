/*
 * Opens a torrent through the kernel, copies all it needs into a TorrentInfo and closes it again.
 * ReadTorrent is the way in: on success Describe gathers the values, with Files and Tiers for the
 * lists; on failure RefusalCause looks for the most telling reason. The copies are what let the
 * result outlive the kernel's handle.
 */
#include "cli/torrent_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/kernel_handles.h"
#include "pellago_downloader.h"

namespace pellago {

namespace {

// Turns a null from the kernel into an empty text, as building a std::string from null is
// undefined.
std::string Text(const char* text) {
    return text ? std::string(text) : std::string();
}

// rfind from position 0 is a prefix test: ".pad/16" matches, "music/.pad/16" does not.
bool IsPadPath(const std::string& path) {
    return path.rfind(".pad/", 0) == 0;
}

// The file's own open error in the kernel's words with the system's text beside them; empty
// when the file opens as a file.
std::string OpenError(const std::string& path) {
    int error = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
    } else {
        struct stat st {};
        if (::fstat(fd, &st) != 0) error = errno;
        // Opening a directory for reading succeeds on POSIX, so it has to be told apart by its
        // type.
        if (error == 0 && S_ISDIR(st.st_mode)) error = EISDIR;
        ::close(fd);
    }
    if (error == 0) return {};
    char text[64];
    // A missing file on Linux gives "Failed to open torrent file, error:2 (No such file or
    // directory)".
    std::snprintf(text, sizeof(text), "Failed to open torrent file, error:%d", error);
    return std::string(text) + " (" + std::strerror(error) + ")";
}

// kernel_reason: what Torrent_GetOpenError said right after the open failed.
std::string RefusalCause(const std::string& path, const std::string& kernel_reason,
                         const std::optional<std::string>& passphrase) {
    // The order decides which cause is told: the file itself, then a missing kernel, then the
    // kernel's own reason. The test for a protected torrent is reached only when those three are
    // silent.
    if (std::string error = OpenError(path); !error.empty()) return error;
    if (std::string missing = KernelMissingReason(); !missing.empty()) return missing;
    if (!kernel_reason.empty()) return kernel_reason;
    if (Torrent_IsCipherTorrent(path.c_str()))
        return passphrase ? "the passphrase does not open this protected torrent"
                          : "a protected torrent: give its passphrase";
    return "not a torrent file the kernel can read";
}

std::vector<TorrentEntry> Files(VLK_HANDLE torrent, const std::string& name, bool single_file) {
    const int count = Torrent_GetFilesCount(torrent);
    // A negative count from the kernel is treated as no files, since the cast would otherwise ask
    // for a huge vector.
    std::vector<TorrentFileRecord> records(static_cast<size_t>(count > 0 ? count : 0));
    if (!records.empty()) Torrent_GetFiles(torrent, records.data());
    std::vector<TorrentEntry> files;
    files.reserve(records.size());
    for (const TorrentFileRecord& record : records) {
        TorrentEntry entry;
        // The length is bounded by 512, so a path that fills its field without a closing zero is
        // not read past its end.
        entry.path = single_file ? name : std::string(record.path, strnlen(record.path, 512));
        entry.length = record.length;
        // A single-file torrent is never padding, even when its name starts with ".pad/".
        entry.pad = !single_file && IsPadPath(entry.path);
        files.push_back(std::move(entry));
    }
    return files;
}

// Keeps the kernel's tier order. A negative tier count gives no tiers, and a tier of size 0 or
// less stays in the list as an empty one.
std::vector<std::vector<std::string>> Tiers(VLK_HANDLE torrent) {
    std::vector<std::vector<std::string>> tiers(
        static_cast<size_t>(std::max(Torrent_GetAnnouncesCount(torrent), 0)));
    for (size_t tier = 0; tier < tiers.size(); ++tier) {
        const int size = Torrent_GetAnnounceSize(torrent, static_cast<int>(tier));
        for (int index = 0; index < size; ++index)
            tiers[tier].push_back(
                Text(Torrent_GetAnnouncesVal(torrent, static_cast<int>(tier), index)));
    }
    return tiers;
}

TorrentInfo Describe(VLK_HANDLE torrent) {
    TorrentInfo info;
    info.name = Text(Torrent_GetTorrentName(torrent));
    info.single_file = Torrent_IsFile(torrent) != 0;
    // Needs name and single_file from the two lines above, as a single file takes the torrent's
    // name for its path.
    info.files = Files(torrent, info.name, info.single_file);
    info.total_length = static_cast<uint64_t>(Torrent_GetFileSize(torrent));
    info.piece_size = Torrent_GetPieceSize(torrent);
    info.piece_count = Torrent_GetPieceCount(torrent);
    // piece_count must be set by now, for it decides how much is copied: 3 pieces give 60 bytes.
    // With a null list piece_hashes stays empty.
    if (const uint8_t* hashes = Torrent_GetPieceHashList(torrent))
        info.piece_hashes.assign(hashes, hashes + 20 * static_cast<size_t>(info.piece_count));
    // Without a hash from the kernel info_hash keeps its initial zeros.
    if (const uint8_t* hash = Torrent_GetInfoHash(torrent))
        std::memcpy(info.info_hash.data(), hash, info.info_hash.size());
    info.main_announce = Text(Torrent_GetMainAnnounce(torrent));
    info.tiers = Tiers(torrent);
    info.comment = Text(Torrent_GetComments(torrent));
    info.creation_date = Torrent_GetCreateTime(torrent);
    return info;
}

}  // namespace

std::string InFolder(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string TorrentInfo::InfoHashHex() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (const uint8_t byte : info_hash) {
        // The high half comes first, so the byte 175 becomes "AF", and 5 keeps its leading zero as
        // "05".
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 15]);
    }
    return hex;
}

std::optional<TorrentInfo> ReadTorrent(const std::string& path, int32_t code_page,
                                       const std::optional<std::string>& passphrase,
                                       std::string& error) {
    // The handle lives until this function returns, after Describe has copied everything out of
    // it.
    const TorrentHandle torrent(
        Torrent_Open(path.c_str(), code_page, passphrase ? passphrase->c_str() : nullptr));
    if (!torrent) {
        // The reason is kept per thread until this thread's next open.
        error = RefusalCause(path, Text(Torrent_GetOpenError()), passphrase);
        return std::nullopt;
    }
    return Describe(torrent.get());
}

}  // namespace pellago
