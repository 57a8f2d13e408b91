// The MT family: makes new torrent files. A handle is a TorrentMaker created by VLK_MT_Open.
// VLK_MT_MakeTorrent runs on the caller's thread; VLK_MT_StopMake and VLK_MT_GetMTProgress may
// be called from another thread meanwhile.

#include <memory>
#include <string>
#include <vector>

#include "kernel/api/export_guard.h"
#include "kernel/api/velkor.h"
#include "kernel/metainfo/torrent_maker.h"

namespace {

// Turns flat C calls into calls on one maker object, so a host in any language can build a torrent
// without seeing a C++ type. The host sets the source, piece size, trackers and texts, then makes
// the torrent and saves it, all on the same handle. The handle is the object's address, cast back
// without a check, so it must come from the open call and must not be used after close. Null texts
// become empty strings before they reach the setters.
vlk::TorrentMaker& M(VLK_HANDLE h) {
    return *static_cast<vlk::TorrentMaker*>(h);
}

std::string TextOf(const char* text) {
    return text == nullptr ? std::string() : text;
}

}  // namespace

extern "C" {

VLK_HANDLE VLK_MT_Open(void) {
    return vlk::GuardedCall<VLK_HANDLE>(__func__, nullptr, [] {
        // The unique_ptr owns the maker until release hands it to the host, which must give it
        // back through VLK_MT_Close.
        return static_cast<VLK_HANDLE>(std::make_unique<vlk::TorrentMaker>().release());
    });
}

void VLK_MT_Close(VLK_HANDLE h) {
    vlk::GuardedCall(__func__, [&] {
        // Taking the pointer into a unique_ptr destroys the maker when the lambda ends; a null
        // handle destroys nothing.
        std::unique_ptr<vlk::TorrentMaker> maker(static_cast<vlk::TorrentMaker*>(h));
    });
}

int VLK_MT_MakeTorrent(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 0, [&] { return M(h).MakeTorrent() ? 1 : 0; });
}

void VLK_MT_StopMake(VLK_HANDLE h) {
    vlk::GuardedCall(__func__, [&] { M(h).StopMake(); });
}

double VLK_MT_GetMTProgress(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 0.0, [&] { return M(h).Progress(); });
}

int VLK_MT_SaveAsTorrentFile(VLK_HANDLE h, const char* path, const char* passphrase) {
    return vlk::GuardedCall(__func__, 0, [&] {
        // The && binds tighter than ?:, so a null path gives 0 without touching the maker. The
        // passphrase goes on as it is, null included.
        return path != nullptr && M(h).SaveAsTorrentFile(path, passphrase) ? 1 : 0;
    });
}

void VLK_MT_SetAnnounceUrl(VLK_HANDLE h, const char* url) {
    vlk::GuardedCall(__func__, [&] { M(h).SetAnnounceUrl(TextOf(url)); });
}

void VLK_MT_AddAnnounceList(VLK_HANDLE h, const char* const* urls, int count) {
    vlk::GuardedCall(__func__, [&] {
        if (urls == nullptr || count <= 0) return;
        std::vector<std::string> tier;
        for (int i = 0; i < count; ++i) {
            // Null entries are skipped, so the tier can be shorter than count: {a, null, b} with
            // count 3 gives a tier of two URLs, in the order given.
            if (urls[i] != nullptr) tier.emplace_back(urls[i]);
        }
        M(h).AddAnnounceList(std::move(tier));
    });
}

void VLK_MT_ClearAnnounceList(VLK_HANDLE h) {
    vlk::GuardedCall(__func__, [&] { M(h).ClearAnnounceList(); });
}

void VLK_MT_SetComments(VLK_HANDLE h, const char* text) {
    vlk::GuardedCall(__func__, [&] { M(h).SetComments(TextOf(text)); });
}

void VLK_MT_SetPieceSize(VLK_HANDLE h, int32_t bytes) {
    vlk::GuardedCall(__func__, [&] { M(h).SetPieceSize(bytes); });
}

void VLK_MT_SetFile(VLK_HANDLE h, const char* path) {
    vlk::GuardedCall(__func__, [&] { M(h).SetFile(TextOf(path)); });
}

void VLK_MT_SetPath(VLK_HANDLE h, const char* path) {
    vlk::GuardedCall(__func__, [&] { M(h).SetPath(TextOf(path)); });
}

int32_t VLK_MT_SetLangCodePage(VLK_HANDLE h, int32_t code_page) {
    return vlk::GuardedCall(__func__, code_page, [&] { return M(h).SetLangCodePage(code_page); });
}

const char* VLK_MT_GetLastError(VLK_HANDLE h) {
    // The fallback is an empty literal, not null, so the host can print the result without a test.
    return vlk::GuardedCall<const char*>(__func__, "", [&] { return M(h).HostLastError(); });
}

}  // extern "C"
