/* A host program of the wrapper: linked against libPellagoDownloader.so and nothing else, run
 * by the wrapper tests as a process of its own with its own PELLAGO_HOME. Prints one
 * "name=value" line per result.
 *
 *   wrapper_host port                   the listening port the context would use (0: unbound)
 *   wrapper_host unbound                pass-throughs of every result kind, and a start
 *   wrapper_host compare TORRENT FILE   Torrent_GetFileSize(TORRENT) and the progress of making
 *                                       a torrent of FILE, through the wrapper and through the
 *                                       kernel file of the install folder loaded directly
 *   wrapper_host start INI TORRENT DIR  a single download started with the host INI, and the
 *                                       port its context listens on
 */
#include <dlfcn.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "wrapper/pellago_downloader.h"

static int Port(void) {
    printf("port=%u\n", (unsigned)Context_GetListenPort());
    return 0;
}

/* Safe to call while the kernel is not bound: every result must be 0 or null. */
static int Unbound(void) {
    int32_t count = -7;
    printf("Context_IsInit=%d\n", Context_IsInit());
    printf("Context_GetThreadID=%u\n", (unsigned)Context_GetThreadID());
    printf("Context_GetBindIP=%p\n", (const void*)Context_GetBindIP());
    printf("Downloader_Open=%p\n", Downloader_Open());
    printf("Downloader_Execute=%p\n", Downloader_Execute(NULL));
    printf("Stat_GetDownloaded=%" PRId64 "\n", Stat_GetDownloaded(NULL));
    printf("Stat_GetDownloadRate=%g\n", Stat_GetDownloadRate(NULL));
    printf("Torrent_Open=%p\n", Torrent_Open("missing.torrent", 0, NULL));
    printf("Torrent_GetFileSize=%" PRId64 "\n", Torrent_GetFileSize(NULL));
    printf("Torrent_GetInfoHash=%p\n", (const void*)Torrent_GetInfoHash(NULL));
    printf("MT_GetMTProgress=%g\n", MT_GetMTProgress(NULL));
    Downloader_Pause(NULL);
    PeerDataRecord records[4];
    Stat_GetPeerData(NULL, records, &count, 4);
    printf("Stat_GetPeerData_count=%d\n", (int)count);
    SetDownInfo("missing.torrent", ".");
    printf("StartDownLoad=%d\n", StartDownLoad());
    printf("GetTotalFileHaveSize=%" PRId64 "\n", GetTotalFileHaveSize());
    OnExit();
    return 0;
}

static int Compare(const char* torrent_path, const char* file_path) {
    char kernel_path[4096];
    snprintf(kernel_path, sizeof kernel_path, "%s/PellagoUtil.so", getenv("PELLAGO_HOME"));
    /* The same file the wrapper loaded: dlopen hands back the module already in the process. */
    void* kernel = dlopen(kernel_path, RTLD_NOW | RTLD_LOCAL);
    if (kernel == NULL) return 2;
    int64_t (*file_size)(VLK_HANDLE) =
        (int64_t(*)(VLK_HANDLE))dlsym(kernel, "VLK_Torrent_GetFileSize");
    double (*progress)(VLK_HANDLE) = (double (*)(VLK_HANDLE))dlsym(kernel, "VLK_MT_GetMTProgress");
    if (file_size == NULL || progress == NULL) return 3;

    VLK_HANDLE torrent = Torrent_Open(torrent_path, 0, NULL);
    printf("wrapper_size=%" PRId64 "\n", Torrent_GetFileSize(torrent));
    printf("kernel_size=%" PRId64 "\n", file_size(torrent));
    Torrent_Close(torrent);

    VLK_HANDLE maker = MT_Open();
    MT_SetFile(maker, file_path);
    MT_SetAnnounceUrl(maker, "http://127.0.0.1:1/announce");
    MT_SetPieceSize(maker, 16384);
    printf("made=%d\n", MT_MakeTorrent(maker));
    printf("wrapper_progress=%.17g\n", MT_GetMTProgress(maker));
    printf("kernel_progress=%.17g\n", progress(maker));
    MT_Close(maker);
    dlclose(kernel);
    return 0;
}

static int Start(const char* ini_path, const char* torrent_path, const char* folder) {
    GetinitInfo(ini_path);
    SetDownInfo(torrent_path, folder);
    printf("start=%d\n", StartDownLoad());
    printf("port=%u\n", (unsigned)Context_GetListenPort());
    OnExit();
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "port") == 0) return Port();
    if (argc == 2 && strcmp(argv[1], "unbound") == 0) return Unbound();
    if (argc == 4 && strcmp(argv[1], "compare") == 0) return Compare(argv[2], argv[3]);
    if (argc == 5 && strcmp(argv[1], "start") == 0) return Start(argv[2], argv[3], argv[4]);
    fprintf(stderr,
            "usage: wrapper_host port | unbound | compare TORRENT FILE | start INI TORRENT "
            "DIR\n");
    return 2;
}
