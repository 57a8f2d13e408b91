// The single-download interface: one torrent into one folder, driven by the wrapper's
// DownloadJob. Every body runs inside GuardedCall, so nothing thrown crosses to the host.

#include <cstdio>

#include "kernel/api/export_guard.h"
#include "wrapper/download_job.h"
#include "wrapper/kernel_binding.h"
#include "wrapper/pellago_downloader.h"

namespace pellago {

DownloadJob& DownloadJob::Instance() {
    // The binding is complete before the job is made, so it is destroyed after the job: the
    // watchdog's thread is joined before the kernel is unloaded.
    const KernelBinding& kernel = KernelBinding::Instance();
    static DownloadJob job(kernel,
                           {kernel.Folder(), vlk::DefaultClock(), [](const std::string& line) {
                                std::fprintf(stderr, "%s\n", line.c_str());
                                std::fflush(stderr);
                            }});
    return job;
}

namespace {

DownloadJob& Job() {
    return DownloadJob::Instance();
}

}  // namespace

}  // namespace pellago

extern "C" {

void GetinitInfo(const char* ini_path) {
    vlk::GuardedCall(__func__, [&] { pellago::Job().GetinitInfo(ini_path); });
}

void SetDownInfo(const char* torrent_path, const char* dest_folder) {
    vlk::GuardedCall(__func__, [&] { pellago::Job().SetDownInfo(torrent_path, dest_folder); });
}

int StartDownLoad(void) {
    return vlk::GuardedCall(__func__, 0, [] { return pellago::Job().StartDownLoad(); });
}

double GetDownloadRate(void) {
    return vlk::GuardedCall(__func__, 0.0, [] { return pellago::Job().GetDownloadRate(); });
}

double GetUploadRate(void) {
    return vlk::GuardedCall(__func__, 0.0, [] { return pellago::Job().GetUploadRate(); });
}

int64_t GetToTalFileSize(void) {
    return vlk::GuardedCall<int64_t>(__func__, 0, [] { return pellago::Job().GetToTalFileSize(); });
}

int64_t GetTotalFileHaveSize(void) {
    return vlk::GuardedCall<int64_t>(__func__, 0,
                                     [] { return pellago::Job().GetTotalFileHaveSize(); });
}

int32_t GetTotalPeerCount(void) {
    return vlk::GuardedCall<int32_t>(__func__, 0,
                                     [] { return pellago::Job().GetTotalPeerCount(); });
}

void GetPeerData(PeerDataRecord* out, int32_t* count, int max_count) {
    vlk::GuardedCall(__func__, [&] { pellago::Job().GetPeerData(out, count, max_count); });
}

void SetMaxPeerCnt(int count) {
    vlk::GuardedCall(__func__, [&] { pellago::Job().SetMaxPeerCnt(count); });
}

void OnExit(void) {
    vlk::GuardedCall(__func__, [] { pellago::Job().OnExit(); });
}

}  // extern "C"
