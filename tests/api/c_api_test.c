/* Drives the kernel's C interface from C, as a host written in C would: each family built so far
 * runs open -> use -> close. A missing export fails the link. argv[1] is a scratch folder. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "kernel/api/velkor.h"

/* Plain counters, touched only on the main thread: OpenOnOtherThread hands its results back for
   the main thread to check. A failed check does not stop the run; main turns the count into the
   exit code. */
static int failures = 0;
static int checks = 0;

/* The condition is evaluated exactly once, so calls with side effects such as Init, Close and send
   can stand inside it. The do-while makes the macro a single statement that takes a semicolon,
   also under an if. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        ++checks;                                                                    \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* A host reads these records by byte offset, so a field that is moved or resized would still
   compile but give it wrong data. The numbers pin the layout as a C compiler sees it. */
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
    /* The content depends on the index alone, so each run makes the same file. Byte 1 is 7919 >> 3
       = 989, whose low eight bits are 221. */
    for (size_t i = 0; i < size; ++i) fputc((int)((i * 7919u) >> 3) & 0xFF, f);
    fclose(f);
}

/* Makes a torrent of one file with the MT family and saves it. */
static void MakeTorrent(const char* data, const char* out) {
    VLK_HANDLE maker = VLK_MT_Open();
    CHECK(maker != NULL);
    /* ReadTorrent expects these values back: the first address as the main announce, and both
       together as one tier of two. */
    const char* tier[] = {"http://127.0.0.1:6969/announce", "udp://127.0.0.1:6970/announce"};
    VLK_MT_SetFile(maker, data);
    VLK_MT_SetAnnounceUrl(maker, tier[0]);
    VLK_MT_AddAnnounceList(maker, tier, 2);
    VLK_MT_SetComments(maker, "from C");
    /* The 100000 bytes main asks for make three full pieces of 32768 and a last one of 1696. */
    VLK_MT_SetPieceSize(maker, 32768);
    CHECK(VLK_MT_SetLangCodePage(maker, 0) == 0);
    CHECK(VLK_MT_MakeTorrent(maker) == 1);
    CHECK(VLK_MT_GetMTProgress(maker) == 100.0);
    CHECK(VLK_MT_SaveAsTorrentFile(maker, out, NULL) == 1);
    VLK_MT_Close(maker);
}

/* Each failure of the MT family leaves its reason; a success clears it. */
static void MakerErrors(const char* data, const char* scratch) {
    VLK_HANDLE maker = VLK_MT_Open();
    CHECK(strcmp(VLK_MT_GetLastError(maker), "") == 0);
    VLK_MT_SetFile(maker, data);
    /* No announce address is set yet, and that is the reason the text must name. The same handle
       then succeeds once it has one, which shows that a failure does not spoil the maker. */
    CHECK(VLK_MT_MakeTorrent(maker) == 0);
    CHECK(strstr(VLK_MT_GetLastError(maker), "announce") != NULL);
    VLK_MT_SetAnnounceUrl(maker, "http://127.0.0.1:6969/announce");
    CHECK(VLK_MT_MakeTorrent(maker) == 1);
    CHECK(strcmp(VLK_MT_GetLastError(maker), "") == 0);
    char target[300];
    snprintf(target, sizeof target, "%s/no-such-folder/out.torrent", scratch);
    /* The torrent itself is made by now, so only the missing folder can make the save fail. */
    CHECK(VLK_MT_SaveAsTorrentFile(maker, target, NULL) == 0);
    CHECK(strstr(VLK_MT_GetLastError(maker), "no-such-folder") != NULL);
    VLK_MT_Close(maker);
}

/* Carries the path into the thread and the outcome back. The text is copied into the struct,
   because the main thread asking for it would get its own text instead. */
struct OpenInThread {
    const char* path;
    int opened;
    char error[256];
};

static void* OpenOnOtherThread(void* argument) {
    struct OpenInThread* job = (struct OpenInThread*)argument;
    VLK_HANDLE t = VLK_Torrent_Open(job->path, 0, NULL);
    job->opened = t != NULL;
    /* Has to run on the thread that did the open, and before anything else there could replace the
       text. A longer text is cut to 255 characters. */
    snprintf(job->error, sizeof job->error, "%s", VLK_Torrent_GetOpenError());
    if (t) VLK_Torrent_Close(t);
    return NULL;
}

/* VLK_Torrent_Open tells why it returned null, per thread. */
static void TorrentOpenErrors(const char* good, const char* scratch) {
    char bad[300];
    snprintf(bad, sizeof bad, "%s/bad.torrent", scratch);
    FILE* f = fopen(bad, "wb");
    CHECK(f != NULL);
    if (f) {
        /* Sound but for its piece length of 0. */
        fputs(
            "d8:announce20:http://127.0.0.1:1/a4:infod6:lengthi5e4:name1:a"
            "12:piece lengthi0e6:pieces0:ee",
            f);
        fclose(f);
    }
    /* The good torrent comes after two failures, so its empty text shows that a success clears
       what an earlier open left behind. */
    struct {
        const char* path;
        const char* reason; /* a part of the text; NULL: the open succeeds and the text is "" */
    } rows[] = {
        {"/nonexistent/file.torrent", "Failed to open torrent file"},
        {bad, "bad metainfo"},
        {good, NULL},
        {scratch, "Failed to open torrent file"}, /* a folder */
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        VLK_HANDLE t = VLK_Torrent_Open(rows[i].path, 0, NULL);
        const char* error = VLK_Torrent_GetOpenError();
        CHECK(error != NULL);
        if (rows[i].reason == NULL) {
            CHECK(t != NULL);
            CHECK(error != NULL && strcmp(error, "") == 0);
        } else {
            CHECK(t == NULL);
            CHECK(error != NULL && strstr(error, rows[i].reason) != NULL);
            /* CHECK prints only the expression, so the row and the text actually received are
               added here. */
            if (error == NULL || strstr(error, rows[i].reason) == NULL)
                fprintf(stderr, "  row %zu: \"%s\"\n", i, error ? error : "(null)");
        }
        if (t) VLK_Torrent_Close(t);
    }
    /* The text is the calling thread's: a success elsewhere leaves this thread's failure. */
    CHECK(VLK_Torrent_Open(bad, 0, NULL) == NULL);
    struct OpenInThread job = {good, 0, {0}};
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, OpenOnOtherThread, &job) == 0);
    /* The join keeps job, a local of this function, alive for as long as the thread writes to it,
       and makes its fields ready to read. */
    pthread_join(thread, NULL);
    CHECK(job.opened == 1 && strcmp(job.error, "") == 0);
    CHECK(strstr(VLK_Torrent_GetOpenError(), "bad metainfo") != NULL);
}

static void ReadTorrent(const char* path, size_t size) {
    VLK_HANDLE t = VLK_Torrent_Open(path, 0, NULL);
    CHECK(t != NULL);
    if (!t) return;
    CHECK(VLK_Torrent_IsFile(t) == 1);
    CHECK(strcmp(VLK_Torrent_GetTorrentName(t), "data.bin") == 0);
    CHECK(VLK_Torrent_GetFileSize(t) == (int64_t)size);
    CHECK(VLK_Torrent_GetPieceSize(t) == 32768);
    /* Rounds up to whole pieces: (100000 + 32767) / 32768 gives 4. */
    CHECK(VLK_Torrent_GetPieceCount(t) == (size + 32767) / 32768);
    CHECK(VLK_Torrent_GetFilesCount(t) == 1);
    TorrentFileRecord record;
    CHECK(VLK_Torrent_GetFiles(t, &record) == 1);
    /* For a torrent of one file the record's path is empty; the file's name is the torrent name
       checked above. */
    CHECK(record.path[0] == '\0' && record.length == size);
    /* Sixty characters for a hash of 20 bytes is three per byte, so this text is not the 40-digit
       key that SeedToOnePeer builds. */
    CHECK(strlen(VLK_Torrent_GetHexInfoHash(t)) == 60);
    CHECK(VLK_Torrent_GetInfoHash(t) != NULL && VLK_Torrent_GetPieceHashList(t) != NULL);
    CHECK(strcmp(VLK_Torrent_GetMainAnnounce(t), "http://127.0.0.1:6969/announce") == 0);
    CHECK(VLK_Torrent_GetAnnouncesCount(t) == 1);
    CHECK(VLK_Torrent_GetAnnounceSize(t, 0) == 2);
    /* There is one tier, so index 1 is past the end: the size is then -1, and the address below is
       NULL. */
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
    /* A second Init on the same handle is refused, and so is a second Execute below; neither
       disturbs the task, which still has to end in state 5. */
    CHECK(VLK_Downloader_Init(d, torrent, NULL, 0, 1, data, NULL, "c-api", NULL, NULL, 0) == 0);
    CHECK(VLK_Downloader_IsOnlyCheckFile(d) == 1);
    CHECK(VLK_Downloader_Execute(d) != NULL);
    CHECK(VLK_Downloader_Execute(d) == NULL);
    /* Polls every 10 ms for at most 3000 rounds, about 30 seconds. States 5 and 6 both end a task,
       6 being the failure DownloaderErrors expects; after a timeout the check below fails instead
       of the test hanging. */
    for (int i = 0; i < 3000 && VLK_Downloader_GetState(d) != 5 && VLK_Downloader_GetState(d) != 6;
         ++i) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    CHECK(VLK_Downloader_GetState(d) == 5);
    CHECK(VLK_Downloader_GetThreadID(d) != 0);
    CHECK(VLK_Downloader_IsAllFinished(d) == 1);
    /* The data file is the one the torrent was made from, so the check must find every byte and go
       through all 4 pieces. */
    CHECK(VLK_Stat_GetTotalFileHaveSize(d) == (int64_t)size);
    CHECK(VLK_Stat_GetCheckPieceCount(d) == (int32_t)((size + 32767) / 32768));
    TransferStatsAreZero(d); /* a check moves no block over the network */
    /* The export writes at most VLK_MAX_LOG_PATH bytes. */
    char log_path[VLK_MAX_LOG_PATH] = {0};
    VLK_Stat_GetLogPathFileName(d, log_path);
    /* The log takes its name from the "c-api" given to Init. */
    CHECK(strstr(log_path, "c-api.log") != NULL);
    CHECK(VLK_Downloader_Close(d) != 0);
}

/* Returns on a timeout too and reports nothing, so the caller has to check the state itself. */
static void WaitForEnd(VLK_HANDLE d) {
    for (int i = 0; i < 3000 && VLK_Downloader_GetState(d) != 5 && VLK_Downloader_GetState(d) != 6;
         ++i) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
}

/* A task that cannot start says why: the refused Init, the refused Execute, the torrent that
 * does not parse and the destination that cannot be made all leave their reason. */
static void DownloaderErrors(const char* torrent, const char* data, const char* scratch) {
    char bad[300], blocked[300];
    snprintf(bad, sizeof bad, "%s/bad.torrent", scratch); /* written by TorrentOpenErrors */
    /* The destination folder would have to be made below a file. */
    snprintf(blocked, sizeof blocked, "%s/sub/data.bin", data);

    VLK_HANDLE d = VLK_Downloader_Open();
    CHECK(strcmp(VLK_Downloader_GetLastError(d), "") == 0);
    CHECK(VLK_Downloader_Execute(d) == NULL);
    CHECK(strstr(VLK_Downloader_GetLastError(d), "not initialised") != NULL);
    /* Init accepts a torrent that does not parse. The fault shows only after Execute, as state 6
       with its text. This success also clears the reason the refused Execute left. */
    CHECK(VLK_Downloader_Init(d, bad, NULL, 0, 1, scratch, NULL, "c-api-err", NULL, NULL, 0) == 1);
    CHECK(strcmp(VLK_Downloader_GetLastError(d), "") == 0);
    CHECK(VLK_Downloader_Init(d, bad, NULL, 0, 1, scratch, NULL, "c-api-err", NULL, NULL, 0) == 0);
    CHECK(strstr(VLK_Downloader_GetLastError(d), "already initialised") != NULL);
    /* A handle from Execute means that the task was started, not that it will succeed. */
    CHECK(VLK_Downloader_Execute(d) != NULL);
    WaitForEnd(d);
    CHECK(VLK_Downloader_GetState(d) == 6);
    CHECK(strstr(VLK_Downloader_GetLastError(d), "bad metainfo") != NULL);
    CHECK(VLK_Downloader_Close(d) != 0);

    /* A new handle for the second case: the first one has been used up by its Init and its run. */
    d = VLK_Downloader_Open();
    CHECK(VLK_Downloader_Init(d, torrent, NULL, 0, 0, blocked, NULL, "c-api-err", NULL, NULL, 0) ==
          1);
    CHECK(VLK_Downloader_Execute(d) != NULL);
    WaitForEnd(d);
    CHECK(VLK_Downloader_GetState(d) == 6);
    const char* error = VLK_Downloader_GetLastError(d);
    CHECK(strstr(error, "20:") != NULL); /* ENOTDIR, with the system's text */
    CHECK(strstr(error, data) != NULL);
    if (strstr(error, data) == NULL || strstr(error, "20:") == NULL)
        fprintf(stderr, "  destination error: \"%s\"\n", error);
    CHECK(VLK_Downloader_Close(d) != 0);
}

/* The proxy settings: setting the type alone keeps the rest; a null host counts as empty. The
   settings end direct, so the transfer below does not go through a proxy. */
static void ProxySettings(void) {
    /* These calls take no handle, so the settings hold for the whole process. The first check
       relies on nothing having set a proxy before. */
    CHECK(VLK_Proxy_GetProxyType() == 0);
    VLK_Proxy_SetAuthProxy(2, "127.0.0.1", 1080, "user", NULL);
    VLK_Proxy_SetType(3);
    CHECK(VLK_Proxy_GetProxyType() == 3);
    VLK_Proxy_SetOnlyTracker(1);
    VLK_Proxy_SetProxy(4, NULL, 8080);
    CHECK(VLK_Proxy_GetProxyType() == 4);
    VLK_Proxy_SetProxy(0, NULL, 0);
    VLK_Proxy_SetOnlyTracker(0);
    CHECK(VLK_Proxy_GetProxyType() == 0);
}

static void Pause10ms(void) {
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
}

/* A stream socket may deliver the bytes in parts, so the loop goes on until all n are there. A
   closed connection (0) or an error (negative) gives 0, and out may then be partly filled. */
static int ReadExactly(int fd, unsigned char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, out + got, n - got, 0);
        if (r <= 0) return 0;
        got += (size_t)r;
    }
    return 1;
}

/* A peer connects to the context's listener; the handshake is routed to the seeding task, which
 * answers with its own handshake and bitfield and lists the peer. */
static void SeedToOnePeer(const char* scratch, const char* torrent, const char* data) {
    char config[300];
    snprintf(config, sizeof config, "%s/kernel.ini", scratch);
    FILE* f = fopen(config, "w");
    CHECK(f != NULL);
    fputs(
        "[Settings_IntType]\nupnp_support=0\nport=0\nminport=30000\nmaxport=32000\n"
        "[Settings_StrType]\nbind_ip=127.0.0.1\n",
        f);
    fclose(f);
    CHECK(VLK_Context_Init(config) == 1);
    CHECK(VLK_Context_Init(config) == 0);
    CHECK(VLK_Context_Run() == 1);
    CHECK(strcmp(VLK_Context_GetBindIP(), "127.0.0.1") == 0);
    const uint16_t port = VLK_Context_GetListenPort();
    CHECK(port >= 30000 && port <= 32000);

    VLK_HANDLE t = VLK_Torrent_Open(torrent, 0, NULL);
    CHECK(t != NULL);
    unsigned char info_hash[20];
    /* The pointer comes from t, so the bytes are copied out before t is closed. */
    memcpy(info_hash, VLK_Torrent_GetInfoHash(t), 20);
    VLK_Torrent_Close(t);
    char key[41];
    /* Each byte becomes two digits and a terminator, and the next round overwrites that
       terminator. Byte 19 fills places 38 and 39 and ends the text at 40, hence the 41 characters. */
    for (int i = 0; i < 20; ++i) snprintf(key + 2 * i, 3, "%02X", info_hash[i]);

    VLK_HANDLE d = VLK_Downloader_Open();
    /* The destination already holds the complete data, so the task has nothing to fetch and should
       come to state 3, seeding. */
    CHECK(VLK_Downloader_Init(d, torrent, NULL, 0, 0, data, config, "c-api-seed", NULL, NULL, 0) ==
          1);
    /* The key links the info hash to this task, and has to be there before the peer's handshake
       arrives, which names the torrent by that hash alone. */
    VLK_GlobalVar_AddTorrentSHA1(key, d);
    CHECK(VLK_Downloader_Execute(d) != NULL);
    for (int i = 0; i < 3000 && VLK_Downloader_GetState(d) != 3; ++i) Pause10ms();
    CHECK(VLK_Downloader_GetState(d) == 3);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK(connect(fd, (struct sockaddr*)&address, sizeof address) == 0);
    /* A BitTorrent handshake is 1 + 19 + 8 + 20 + 20 = 68 bytes: the length 19, the protocol name,
       eight reserved bytes left zero by the initialiser, the info hash from 28 and the peer id
       from 48. */
    unsigned char hello[68] = {19};
    memcpy(hello + 1, "BitTorrent protocol", 19);
    memcpy(hello + 28, info_hash, 20);
    memcpy(hello + 48, "-LT2000-c-api-peer-1", 20);
    CHECK(send(fd, hello, sizeof hello, 0) == (ssize_t)sizeof hello);
    /* Room for the handshake, the 4-byte length of the next message and its id, 73 bytes in all.
       The id is therefore at offset 72, and 5 is the protocol's number for a bitfield. */
    unsigned char answer[68 + 4 + 1];
    CHECK(ReadExactly(fd, answer, sizeof answer));
    CHECK(memcmp(answer + 28, info_hash, 20) == 0);
    CHECK(memcmp(answer + 48, "*QLN065-", 8) == 0);
    CHECK(answer[68 + 4] == 5); /* the bitfield follows */

    PeerDataRecord records[4];
    /* Starts at a value that no list of peers can have, so the loop below ends only once the
       export has written 1. */
    int32_t count = -1;
    for (int i = 0; i < 3000 && VLK_Stat_GetTotalPeerCount(d) != 1; ++i) Pause10ms();
    CHECK(VLK_Stat_GetTotalPeerCount(d) == 1);
    /* The peer connected to the task, so it counts as passive, and its record says that the
       connection was not initiated locally. */
    CHECK(VLK_Stat_GetPassivePeerCount(d) == 1);
    CHECK(VLK_Stat_GetActivePeerCount(d) == 0);
    for (int i = 0; i < 3000 && count != 1; ++i) {
        VLK_Stat_GetPeerData(d, records, &count, 4);
        if (count != 1) Pause10ms();
    }
    CHECK(count == 1);
    CHECK(memcmp(records[0].peer_id, "-LT2000-c-api-peer-1", 20) == 0);
    /* The client name is derived from the start of the peer id, "-LT2000-", one number for each of
       its four digits. */
    CHECK(strcmp(records[0].client, "LibTorrent 2.0.0.0") == 0);
    CHECK(records[0].initiated_locally == 0);
    CHECK(records[0].ip == htonl(INADDR_LOOPBACK));
    /* The last argument is the room in records. With none, the count comes back as 0 although the
       peer was listed a moment ago. */
    VLK_Stat_GetPeerData(d, records, &count, 0);
    CHECK(count == 0);
    close(fd);

    /* The key goes before the task is closed, so that no handshake is routed to a closed handle. */
    VLK_GlobalVar_RemoveTorrentSHA1(key);
    CHECK(VLK_Downloader_Close(d) != 0);
    CHECK(VLK_Context_Stop() == 1);
    CHECK(VLK_Context_Stop() == 0);
    /* Stop succeeds once and is then refused, yet the context still reports itself running. Only
       after Release is it no longer initialised. */
    CHECK(VLK_Context_IsRunning() == 1);
    VLK_Context_Release();
    CHECK(VLK_Context_IsInit() == 0);
}

int main(int argc, char** argv) {
    /* mkdtemp replaces the six X characters in place, so this must be a writable array, and the
       paths below can be built only after the call. */
    char scratch[] = "/tmp/vlk-c-api-XXXXXX";
    (void)argc;
    (void)argv;
    CHECK(mkdtemp(scratch) != NULL);
    char data[256], torrent[256], logs[256], command[600];
    snprintf(data, sizeof data, "%s/data.bin", scratch);
    snprintf(torrent, sizeof torrent, "%s/data.torrent", scratch);
    snprintf(logs, sizeof logs, "%s/logs", scratch);
    /* Set before the first call into the kernel, so that the logs land in the scratch folder and
       go with it. */
    setenv("VELKOR_LOG_DIR", logs, 1);
    const size_t size = 100000;

    RecordLayouts();
    CHECK(VLK_Language_SetFile(NULL) == 0);
    ProxySettings();
    /* The order counts from here on: the data makes the torrent, the later tests read both, and
       DownloaderErrors reuses the bad torrent that TorrentOpenErrors writes. */
    WriteData(data, size);
    MakeTorrent(data, torrent);
    ReadTorrent(torrent, size);
    MakerErrors(data, scratch);
    TorrentOpenErrors(torrent, scratch);
    CheckData(torrent, data, size);
    DownloaderErrors(torrent, data, scratch);
    SeedToOnePeer(scratch, torrent, data);

    snprintf(command, sizeof command, "rm -rf '%s'", scratch);
    /* Removes the folder before the totals are printed, so a failed clean-up counts as a failure
       as well. */
    CHECK(system(command) == 0);
    printf("%d passed, %d failed\n", checks - failures, failures);
    return failures ? 1 : 0;
}
