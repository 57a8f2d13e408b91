// The Context family (the process's one listener and peer identity) and the GlobalVar family
// (which task an incoming peer is routed to, by info hash). Handles are not validated.

#include <string_view>

#include "kernel/api/export_guard.h"
#include "kernel/api/velkor.h"
#include "kernel/core/context.h"
#include "kernel/core/downloader.h"
#include "kernel/core/global_var.h"

extern "C" {

// Forwards C calls to two process-wide objects, TheContext() and TheGlobalVar(), with bool results
// flattened to 1 or 0. Each body runs in GuardedCall, so an exception becomes the failure value;
// __func__ is taken outside the lambda so that the log names the export.
int VLK_Context_Init(const char* config_path) {
    return vlk::GuardedCall(__func__, 0,
                            [&] { return vlk::TheContext().Init(config_path) ? 1 : 0; });
}

int VLK_Context_Release(void) {
    return vlk::GuardedCall(__func__, 0, [] { return vlk::TheContext().Release(); });
}

int VLK_Context_Run(void) {
    return vlk::GuardedCall(__func__, 0, [] { return vlk::TheContext().Run() ? 1 : 0; });
}

int VLK_Context_Stop(void) {
    return vlk::GuardedCall(__func__, 0, [] { return vlk::TheContext().Stop() ? 1 : 0; });
}

int VLK_Context_IsInit(void) {
    return vlk::GuardedCall(__func__, 0, [] { return vlk::TheContext().IsInit() ? 1 : 0; });
}

int VLK_Context_IsRunning(void) {
    return vlk::GuardedCall(__func__, 0, [] { return vlk::TheContext().IsRunning() ? 1 : 0; });
}

uint32_t VLK_Context_GetThreadID(void) {
    return vlk::GuardedCall<uint32_t>(__func__, 0, [] { return vlk::TheContext().ThreadId(); });
}

uint16_t VLK_Context_GetListenPort(void) {
    return vlk::GuardedCall<uint16_t>(__func__, 0, [] { return vlk::TheContext().ListenPort(); });
}

// A caught exception yields an empty string, not null.
const char* VLK_Context_GetBindIP(void) {
    return vlk::GuardedCall<const char*>(__func__, "",
                                         [] { return vlk::TheContext().BindIpText(); });
}

int32_t VLK_GlobalVar_AddTorrentSHA1(const char* key, VLK_HANDLE downloader) {
    return vlk::GuardedCall<int32_t>(__func__, 0, [&] {
        // Building a string_view from null is undefined, so a null key returns 0, the same value
        // as a refusal or an exception.
        if (key == nullptr) return 0;
        // The void pointer must become a Downloader first: the conversion to the base class can
        // then adjust the address, which a direct cast to the sink would skip.
        vlk::IncomingConnectionSink* task = static_cast<vlk::Downloader*>(downloader);
        return vlk::TheGlobalVar().AddTorrent(std::string_view(key), task) ? 1 : 0;
    });
}

int32_t VLK_GlobalVar_RemoveTorrentSHA1(const char* key) {
    return vlk::GuardedCall<int32_t>(__func__, 0, [&] {
        if (key == nullptr) return 0;
        // The key ends at its first zero byte, as in AddTorrentSHA1.
        return vlk::TheGlobalVar().RemoveTorrent(std::string_view(key)) ? 1 : 0;
    });
}

}  // extern "C"
