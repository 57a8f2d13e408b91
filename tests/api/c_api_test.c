/* Drives the kernel's C interface from C, as a host written in C would: each family built so far
 * runs open -> use -> close. A missing export fails the link. argv[1] is a scratch folder. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kernel/api/velkor.h"

static int failures = 0;
static int checks = 0;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        ++checks;                                                                    \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

static void RecordLayouts(void) {
    CHECK(offsetof(PeerDataRecord, client) == 27);
    CHECK(offsetof(PeerDataRecord, have_bytes) == 96);
    CHECK(offsetof(PeerDataRecord, connected_seconds) == 128);
    CHECK(offsetof(PeerDataRecord, reserved) == 136);
    CHECK(offsetof(AnnounceDataRecord, attempts) == 516);
    CHECK(offsetof(AnnounceDataRecord, status) == 532);
    CHECK(offsetof(TorrentFileRecord, length) == 512);
}

static void WriteData(const char* path, size_t size) {
    FILE* f = fopen(path, "wb");
    CHECK(f != NULL);
    if (!f) return;
    for (size_t i = 0; i < size; ++i) fputc((int)((i * 7919u) >> 3) & 0xFF, f);
    fclose(f);
}

/* Makes a torrent of one file with the MT family and saves it. */
static void MakeTorrent(const char* data, const char* out) {
    VLK_HANDLE maker = VLK_MT_Open();
    CHECK(maker != NULL);
    const char* tier[] = {"http://127.0.0.1:6969/announce", "udp://127.0.0.1:6970/announce"};
    VLK_MT_SetFile(maker, data);
    VLK_MT_SetAnnounceUrl(maker, tier[0]);
    VLK_MT_AddAnnounceList(maker, tier, 2);
    VLK_MT_SetComments(maker, "from C");
    VLK_MT_SetPieceSize(maker, 32768);
    CHECK(VLK_MT_SetLangCodePage(maker, 0) == 0);
    CHECK(VLK_MT_MakeTorrent(maker) == 1);
    CHECK(VLK_MT_GetMTProgress(maker) == 100.0);
    CHECK(VLK_MT_SaveAsTorrentFile(maker, out, NULL) == 1);
    VLK_MT_Close(maker);
}

static void ReadTorrent(const char* path, size_t size) {
    VLK_HANDLE t = VLK_Torrent_Open(path, 0, NULL);
    CHECK(t != NULL);
    if (!t) return;
    CHECK(VLK_Torrent_IsFile(t) == 1);
    CHECK(strcmp(VLK_Torrent_GetTorrentName(t), "data.bin") == 0);
    CHECK(VLK_Torrent_GetFileSize(t) == (int64_t)size);
    CHECK(VLK_Torrent_GetPieceSize(t) == 32768);
    CHECK(VLK_Torrent_GetPieceCount(t) == (size + 32767) / 32768);
    CHECK(VLK_Torrent_GetFilesCount(t) == 1);
    TorrentFileRecord record;
    CHECK(VLK_Torrent_GetFiles(t, &record) == 1);
    CHECK(record.path[0] == '\0' && record.length == size);
    CHECK(strlen(VLK_Torrent_GetHexInfoHash(t)) == 60);
    CHECK(VLK_Torrent_GetInfoHash(t) != NULL && VLK_Torrent_GetPieceHashList(t) != NULL);
    CHECK(strcmp(VLK_Torrent_GetMainAnnounce(t), "http://127.0.0.1:6969/announce") == 0);
    CHECK(VLK_Torrent_GetAnnouncesCount(t) == 1);
    CHECK(VLK_Torrent_GetAnnounceSize(t, 0) == 2);
    CHECK(VLK_Torrent_GetAnnounceSize(t, 1) == -1);
    CHECK(strcmp(VLK_Torrent_GetAnnouncesVal(t, 0, 1), "udp://127.0.0.1:6970/announce") == 0);
    CHECK(VLK_Torrent_GetAnnouncesVal(t, 1, 0) == NULL);
    CHECK(strcmp(VLK_Torrent_GetComments(t), "from C") == 0);
    CHECK(VLK_Torrent_GetCreateTime(t) > 0);
    CHECK(VLK_Torrent_IsCipherTorrent(path) == 0);
    VLK_Torrent_Close(t);
    CHECK(VLK_Torrent_Open("/nonexistent/file.torrent", 0, NULL) == NULL);
}

/* The transfer totals and rates of a task that has moved nothing. */
static void TransferStatsAreZero(VLK_HANDLE d) {
    CHECK(VLK_Stat_GetDownloaded(d) == 0);
    CHECK(VLK_Stat_GetUploaded(d) == 0);
    CHECK(VLK_Stat_GetDownloadRate(d) == 0.0);
    CHECK(VLK_Stat_GetUploadRate(d) == 0.0);
    CHECK(VLK_Stat_GetLastDataSize(d) == 0);
}

static void CheckData(const char* torrent, const char* data, size_t size) {
    VLK_HANDLE d = VLK_Downloader_Open();
    CHECK(d != NULL);
    CHECK(VLK_Downloader_IsInit(d) == 0);
    TransferStatsAreZero(d); /* the measures have not started */
    CHECK(VLK_Downloader_Init(d, torrent, NULL, 0, 1, data, NULL, "c-api", NULL, NULL, 0) == 1);
    CHECK(VLK_Downloader_Init(d, torrent, NULL, 0, 1, data, NULL, "c-api", NULL, NULL, 0) == 0);
    CHECK(VLK_Downloader_IsOnlyCheckFile(d) == 1);
    CHECK(VLK_Downloader_Execute(d) != NULL);
    CHECK(VLK_Downloader_Execute(d) == NULL);
    for (int i = 0; i < 3000 && VLK_Downloader_GetState(d) != 5 && VLK_Downloader_GetState(d) != 6;
         ++i) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    CHECK(VLK_Downloader_GetState(d) == 5);
    CHECK(VLK_Downloader_GetThreadID(d) != 0);
    CHECK(VLK_Downloader_IsAllFinished(d) == 1);
    CHECK(VLK_Stat_GetTotalFileHaveSize(d) == (int64_t)size);
    CHECK(VLK_Stat_GetCheckPieceCount(d) == (int32_t)((size + 32767) / 32768));
    TransferStatsAreZero(d); /* a check moves no block over the network */
    /* The export writes at most VLK_MAX_LOG_PATH bytes. */
    char log_path[VLK_MAX_LOG_PATH] = {0};
    VLK_Stat_GetLogPathFileName(d, log_path);
    CHECK(strstr(log_path, "c-api.log") != NULL);
    CHECK(VLK_Downloader_Close(d) != 0);
}

int main(int argc, char** argv) {
    char scratch[] = "/tmp/vlk-c-api-XXXXXX";
    (void)argc;
    (void)argv;
    CHECK(mkdtemp(scratch) != NULL);
    char data[256], torrent[256], logs[256], command[600];
    snprintf(data, sizeof data, "%s/data.bin", scratch);
    snprintf(torrent, sizeof torrent, "%s/data.torrent", scratch);
    snprintf(logs, sizeof logs, "%s/logs", scratch);
    setenv("VELKOR_LOG_DIR", logs, 1);
    const size_t size = 100000;

    RecordLayouts();
    CHECK(VLK_Language_SetFile(NULL) == 0);
    WriteData(data, size);
    MakeTorrent(data, torrent);
    ReadTorrent(torrent, size);
    CheckData(torrent, data, size);

    snprintf(command, sizeof command, "rm -rf '%s'", scratch);
    CHECK(system(command) == 0);
    printf("%d passed, %d failed\n", checks - failures, failures);
    return failures ? 1 : 0;
}
