// The Torrent family: a read-only view of one torrent file. A handle is a Torrent created by
// VLK_Torrent_Open; failed opens return null, so every handle a host holds is open.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "kernel/api/export_guard.h"
#include "kernel/api/velkor.h"
#include "kernel/metainfo/protected_container.h"
#include "kernel/metainfo/torrent.h"

namespace {

// Wraps one parsed torrent in a handle and hands out its fields as C numbers, copied records or
// pointers. Opening parses the file and gives the object to the host; the getters then read from
// it until close destroys it. Text and hash getters return pointers into the object, so a host
// that needs them longer must copy them first. The reason for a failed open can't live in a handle
// that was never returned, so it is kept in a string for each thread.
vlk::Torrent& T(VLK_HANDLE h) {
    return *static_cast<vlk::Torrent*>(h);
}

// Why the calling thread's last VLK_Torrent_Open failed; empty after a success.
thread_local std::string open_error;

}  // namespace

extern "C" {

VLK_HANDLE VLK_Torrent_Open(const char* path, int32_t code_page, const char* passphrase) {
    // Stays when the open throws (the guard returns null).
    open_error = "The torrent could not be read: the kernel failed while opening it";
    // The return type is spelled out because the lambda returns both nullptr and a pointer, from
    // which no single type could be deduced.
    return vlk::GuardedCall<VLK_HANDLE>(__func__, nullptr, [&]() -> VLK_HANDLE {
        if (path == nullptr) {
            open_error = "No torrent file name was given";
            return nullptr;
        }
        // Owned here until release at the end, so a failed open or an exception destroys the
        // half-built object.
        auto torrent = std::make_unique<vlk::Torrent>();
        if (!torrent->Open(path, code_page, passphrase)) {
            // The text is copied out before the return below destroys the torrent that holds it.
            open_error = torrent->last_error();
            // An empty message would read as success to the host, so a failure without a text gets
            // a general one.
            if (open_error.empty()) open_error = "The torrent could not be opened";
            return nullptr;
        }
        // Cleared only once the open has succeeded, which replaces the message set in advance at
        // the top.
        open_error.clear();
        return torrent.release();
    });
}

void VLK_Torrent_Close(VLK_HANDLE h) {
    vlk::GuardedCall(__func__, [&] {
        std::unique_ptr<vlk::Torrent> torrent(static_cast<vlk::Torrent*>(h));
        // Reset runs before the destructor, which follows when the unique_ptr leaves the scope. A
        // null handle skips both.
        if (torrent) torrent->Reset();
    });
}

int VLK_Torrent_IsCipherTorrent(const char* path) {
    return vlk::GuardedCall(
        __func__, 0, [&] { return path != nullptr && vlk::IsProtectedTorrentFile(path) ? 1 : 0; });
}

int VLK_Torrent_IsFile(VLK_HANDLE h) {
    // The fallback here is 1, so a failed read is reported as a single-file torrent.
    return vlk::GuardedCall(__func__, 1, [&] { return T(h).single_file() ? 1 : 0; });
}

const char* VLK_Torrent_GetTorrentName(VLK_HANDLE h) {
    return vlk::GuardedCall<const char*>(__func__, nullptr, [&] { return T(h).name().c_str(); });
}

int VLK_Torrent_GetFilesCount(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 0, [&] { return static_cast<int>(T(h).files().size()); });
}

int VLK_Torrent_GetFiles(VLK_HANDLE h, TorrentFileRecord* records) {
    return vlk::GuardedCall(__func__, 0, [&] {
        const auto& files = T(h).files();
        // Null records give 0 and write nothing. There is no capacity argument: the array must
        // have room for VLK_Torrent_GetFilesCount records.
        if (records == nullptr) return 0;
        for (size_t i = 0; i < files.size(); ++i) {
            TorrentFileRecord& record = records[i];
            // Zeroes the path field so that the copied bytes are always followed by a terminator;
            // an empty path becomes an empty string.
            std::memset(&record, 0, sizeof(record));
            // Paths of 512 bytes or more are cut to 511 so the terminator always fits.
            const size_t n = std::min(files[i].path.size(), sizeof(record.path) - 1);
            std::memcpy(record.path, files[i].path.data(), n);
            const uint64_t length = files[i].length;
            // Copied as bytes, since the packed record gives no alignment guarantee for its 8-byte
            // length.
            std::memcpy(&record.length, &length, sizeof(length));
        }
        return static_cast<int>(files.size());
    });
}

const uint8_t* VLK_Torrent_GetInfoHash(VLK_HANDLE h) {
    return vlk::GuardedCall<const uint8_t*>(__func__, nullptr, [&]() -> const uint8_t* {
        // Without an open torrent the result is null, so a host can't mistake an unset hash for a
        // real one.
        return T(h).is_open() ? T(h).info_hash().data() : nullptr;
    });
}

const char* VLK_Torrent_GetHexInfoHash(VLK_HANDLE h) {
    return vlk::GuardedCall<const char*>(__func__, nullptr,
                                         [&] { return T(h).info_hash_escaped().c_str(); });
}

const char* VLK_Torrent_GetMainAnnounce(VLK_HANDLE h) {
    return vlk::GuardedCall<const char*>(__func__, nullptr,
                                         [&] { return T(h).main_announce().c_str(); });
}

int VLK_Torrent_GetAnnouncesCount(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 0,
                            [&] { return static_cast<int>(T(h).announce_tiers().size()); });
}

int VLK_Torrent_GetAnnounceSize(VLK_HANDLE h, int tier) {
    return vlk::GuardedCall(__func__, -1, [&] {
        const auto& tiers = T(h).announce_tiers();
        // The sign is tested before the cast to size_t. With 2 tiers, 0 and 1 are accepted and 2
        // gives -1, which keeps a tier that doesn't exist apart from one with 0 URLs.
        if (tier < 0 || static_cast<size_t>(tier) >= tiers.size()) return -1;
        return static_cast<int>(tiers[static_cast<size_t>(tier)].size());
    });
}

const char* VLK_Torrent_GetAnnouncesVal(VLK_HANDLE h, int tier, int index) {
    return vlk::GuardedCall<const char*>(__func__, nullptr, [&]() -> const char* {
        const auto& tiers = T(h).announce_tiers();
        if (tier < 0 || static_cast<size_t>(tier) >= tiers.size()) return nullptr;
        const auto& urls = tiers[static_cast<size_t>(tier)];
        // Both indexes are checked, outer then inner, so a host can also walk a tier by asking
        // until it gets null.
        if (index < 0 || static_cast<size_t>(index) >= urls.size()) return nullptr;
        return urls[static_cast<size_t>(index)].c_str();
    });
}

const char* VLK_Torrent_GetComments(VLK_HANDLE h) {
    return vlk::GuardedCall<const char*>(__func__, nullptr, [&] { return T(h).comment().c_str(); });
}

int32_t VLK_Torrent_GetCreateTime(VLK_HANDLE h) {
    return vlk::GuardedCall<int32_t>(__func__, 0, [&] { return T(h).creation_date(); });
}

uint32_t VLK_Torrent_GetPieceSize(VLK_HANDLE h) {
    return vlk::GuardedCall<uint32_t>(__func__, 0, [&] { return T(h).piece_length(); });
}

int64_t VLK_Torrent_GetFileSize(VLK_HANDLE h) {
    return vlk::GuardedCall<int64_t>(__func__, 0,
                                     [&] { return static_cast<int64_t>(T(h).total_length()); });
}

uint32_t VLK_Torrent_GetPieceCount(VLK_HANDLE h) {
    return vlk::GuardedCall<uint32_t>(__func__, 0, [&] { return T(h).piece_count(); });
}

const uint8_t* VLK_Torrent_GetPieceHashList(VLK_HANDLE h) {
    return vlk::GuardedCall<const uint8_t*>(__func__, nullptr, [&]() -> const uint8_t* {
        if (!T(h).is_open()) return nullptr;
        // Presents the digests as one flat run of bytes: the digest of piece i starts at byte 20 *
        // i, so that of piece 3 starts at byte 60.
        return reinterpret_cast<const uint8_t*>(T(h).piece_hashes().data());
    });
}

const char* VLK_Torrent_GetOpenError(void) {
    // The pointer leads into the calling thread's own string, so the reason must be asked for on
    // the thread that made the open, before it opens again.
    return vlk::GuardedCall<const char*>(__func__, "", [] { return open_error.c_str(); });
}

}  // extern "C"
