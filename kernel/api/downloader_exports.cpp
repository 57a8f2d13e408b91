// The Downloader family: one download task per handle. A handle is a Downloader created by
// VLK_Downloader_Open and destroyed by VLK_Downloader_Close; handles are not validated.

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/api/export_guard.h"
#include "kernel/api/velkor.h"
#include "kernel/core/downloader.h"
#include "kernel/core/global_var.h"

namespace {

vlk::Downloader& D(VLK_HANDLE h) {
    return *static_cast<vlk::Downloader*>(h);
}

std::string Text(const char* text) {
    return text ? std::string(text) : std::string();
}

}  // namespace

extern "C" {

VLK_HANDLE VLK_Downloader_Open(void) {
    return vlk::GuardedCall<VLK_HANDLE>(__func__, nullptr, [] {
        return static_cast<VLK_HANDLE>(std::make_unique<vlk::Downloader>().release());
    });
}

int VLK_Downloader_Close(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 1, [&] {
        std::unique_ptr<vlk::Downloader> downloader(static_cast<vlk::Downloader*>(h));
        // Released first, without the routing lock: the release waits for the event loop, which
        // may be routing a connection under that lock. The task is off the loop and its resume
        // data saved afterwards; a connection routed to it meanwhile is refused.
        downloader->Release();
        // Held while the task goes away, so the loop cannot hand it a connection.
        std::lock_guard routing(vlk::TheGlobalVar().RoutingLock());
        downloader.reset();
        return 1;
    });
}

int VLK_Downloader_Init(VLK_HANDLE h, const char* torrent_path, const uint8_t* alloc_flags,
                        int alloc_flags_count, int only_check_files, const char* destination,
                        const char* config_path, const char* log_name, const char* resume_path,
                        const char* passphrase, int32_t code_page) {
    return vlk::GuardedCall(__func__, 0, [&] {
        vlk::DownloaderOptions options;
        options.torrent_path = Text(torrent_path);
        // The flags are copied, so the caller may free them on return.
        if (alloc_flags != nullptr && alloc_flags_count > 0)
            options.allocation_flags.assign(alloc_flags, alloc_flags + alloc_flags_count);
        options.only_check = only_check_files != 0;
        options.dest_path = Text(destination);
        options.config_path = Text(config_path);
        options.log_name = Text(log_name);
        options.resume_path = Text(resume_path);
        options.passphrase = Text(passphrase);
        options.code_page = code_page;
        try {
            return D(h).Init(options) ? 1 : 0;
        } catch (const std::exception& error) {
            // The guard logs and returns 0; the host reads why through GetLastError.
            D(h).NoteError(std::string("Init failed: ") + error.what());
            throw;
        }
    });
}

int VLK_Downloader_Release(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 1, [&] { return D(h).Release(); });
}

void* VLK_Downloader_Execute(VLK_HANDLE h) {
    return vlk::GuardedCall<void*>(__func__, nullptr, [&] { return D(h).Execute(); });
}

void VLK_Downloader_Pause(VLK_HANDLE h) {
    vlk::GuardedCall(__func__, [&] { D(h).Pause(); });
}

void VLK_Downloader_Resume(VLK_HANDLE h) {
    vlk::GuardedCall(__func__, [&] { D(h).Resume(); });
}

int VLK_Downloader_IsInit(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 0, [&] { return D(h).IsInit() ? 1 : 0; });
}

int VLK_Downloader_GetState(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, static_cast<int>(vlk::DownloaderState::kFailed),
                            [&] { return static_cast<int>(D(h).State()); });
}

int VLK_Downloader_IsOnlyCheckFile(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 0, [&] { return D(h).IsOnlyCheckFile() ? 1 : 0; });
}

int VLK_Downloader_IsFinished(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 0, [&] { return D(h).HostIsFinished(); });
}

int VLK_Downloader_IsAllFinished(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 0, [&] { return D(h).HostIsAllFinished(); });
}

int32_t VLK_Downloader_SetFilePriority(VLK_HANDLE h, int file_index, int priority, int apply_now) {
    return vlk::GuardedCall(__func__, 0,
                            [&] { return D(h).SetFilePriority(file_index, priority, apply_now); });
}

int32_t VLK_Downloader_ForceFilePriority(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 0, [&] { return D(h).ForceFilePriority(); });
}

int32_t VLK_Downloader_SetFixMaxDownloadRate(VLK_HANDLE h, double limit) {
    return vlk::GuardedCall(__func__, 0, [&] { return D(h).SetFixMaxDownloadRate(limit); });
}

int32_t VLK_Downloader_SetFixMaxUploadRate(VLK_HANDLE h, double limit) {
    return vlk::GuardedCall(__func__, 0, [&] { return D(h).SetFixMaxUploadRate(limit); });
}

uint32_t VLK_Downloader_GetThreadID(VLK_HANDLE h) {
    return vlk::GuardedCall(__func__, 0u, [&] { return D(h).ThreadId(); });
}

const char* VLK_Downloader_GetLastError(VLK_HANDLE h) {
    return vlk::GuardedCall<const char*>(__func__, "", [&] { return D(h).HostLastError(); });
}

int32_t VLK_Downloader_ChangeMaxUploads(VLK_HANDLE h, int max_uploads) {
    return vlk::GuardedCall<int32_t>(__func__, 0,
                                     [&] { return D(h).ChangeMaxUploads(max_uploads); });
}

void VLK_Downloader_AddExtAnnounce(VLK_HANDLE h, const char* url) {
    vlk::GuardedCall(__func__, 0, [&] {
        D(h).AddExtAnnounce(url);
        return 0;
    });
}

void VLK_Downloader_ReannounceAll(VLK_HANDLE h) {
    vlk::GuardedCall(__func__, 0, [&] {
        D(h).ReannounceAll();
        return 0;
    });
}

void VLK_Downloader_AddSource(VLK_HANDLE h, const char* address, uint16_t port,
                              const uint8_t* peer_id) {
    vlk::GuardedCall(__func__, 0, [&] {
        D(h).AddSource(address, port, peer_id);
        return 0;
    });
}

}  // extern "C"
