/* The public C interface of the Velkor kernel (libVelkorAPI.so).
 *
 * A host drives the kernel only through these functions. Handles are opaque pointers created by
 * the kernel and closed exactly once by the host; they are never validated. Texts are
 * zero-terminated UTF-8 strings. Flags are 1 (yes/success) or 0 (no/failure). Records copied out
 * are little-endian and packed exactly as the static assertions below state.
 *
 * Calling order: VLK_Context_Init, VLK_Context_Run; per torrent VLK_Downloader_Open,
 * VLK_Downloader_Init, VLK_GlobalVar_AddTorrentSHA1, VLK_Downloader_Execute; to end a torrent
 * VLK_GlobalVar_RemoveTorrentSHA1 and VLK_Downloader_Close; finally VLK_Context_Stop and
 * VLK_Context_Release. The Torrent and MT families are independent of the context.
 */
#ifndef VELKOR_API_VELKOR_H
#define VELKOR_API_VELKOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VLK_BUILDING_KERNEL)
#define VLK_EXPORT __attribute__((visibility("default")))
#else
#define VLK_EXPORT
#endif

typedef void* VLK_HANDLE;

/* The most bytes VLK_Stat_GetLogPathFileName writes: the log file's path and its terminating
 * zero. The kernel opens no log whose path is longer (the log then stays closed and the path
 * written is empty), so a buffer of this size always holds the whole path. */
#define VLK_MAX_LOG_PATH 1024

#pragma pack(push, 1)

/* One connected peer, 392 bytes. */
typedef struct PeerDataRecord {
    uint32_t ip;   /* IPv4 address, network byte order */
    uint16_t port; /* TCP port, host order */
    uint8_t peer_id[20];
    uint8_t initiated_locally; /* 1 when this side opened the connection */
    char client[69];           /* client description, zero-terminated and zero-padded */
    uint64_t have_bytes;       /* sum of the lengths of the pieces the peer announced */
    float download_rate;       /* bytes per second */
    float upload_rate;         /* bytes per second */
    uint64_t downloaded;
    uint64_t uploaded;
    float connected_seconds; /* -1 before the connection is made */
    float peer_have_rate;    /* bytes per second of pieces the peer completes */
    char reserved[256];      /* always zero */
} PeerDataRecord;

/* One peer address, 6 bytes. */
typedef struct MiniPeerRecord {
    uint32_t ip;   /* network byte order */
    uint16_t port; /* host order */
} MiniPeerRecord;

/* One tracker URL of an announce tier, 1044 bytes. */
typedef struct AnnounceDataRecord {
    char url[512];
    uint8_t connecting; /* 1 while the tier is connecting to this URL */
    uint8_t in_use;     /* 1 for the first URL of its tier */
    uint8_t zero[2];
    int32_t attempts; /* announces that ended, successful or failed */
    int32_t failures;
    float next_announce_in; /* seconds, 0 when none is due */
    float last_answer_time; /* seconds since 1970 */
    char status[512];
} AnnounceDataRecord;

/* One file of a torrent, 520 bytes. */
typedef struct TorrentFileRecord {
    char path[512]; /* relative path joined with '/', empty for a single-file torrent */
    uint64_t length;
} TorrentFileRecord;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(PeerDataRecord) == 392, "PeerDataRecord layout");
static_assert(sizeof(MiniPeerRecord) == 6, "MiniPeerRecord layout");
static_assert(sizeof(AnnounceDataRecord) == 1044, "AnnounceDataRecord layout");
static_assert(sizeof(TorrentFileRecord) == 520, "TorrentFileRecord layout");
#else
_Static_assert(sizeof(PeerDataRecord) == 392, "PeerDataRecord layout");
_Static_assert(sizeof(MiniPeerRecord) == 6, "MiniPeerRecord layout");
_Static_assert(sizeof(AnnounceDataRecord) == 1044, "AnnounceDataRecord layout");
_Static_assert(sizeof(TorrentFileRecord) == 520, "TorrentFileRecord layout");
#endif

/* ---- Context: the process-wide listener and peer identity ---- */
VLK_EXPORT int VLK_Context_Init(const char* config_path);
VLK_EXPORT int VLK_Context_Release(void);
VLK_EXPORT int VLK_Context_Run(void);
VLK_EXPORT int VLK_Context_Stop(void);
VLK_EXPORT int VLK_Context_IsInit(void);
VLK_EXPORT int VLK_Context_IsRunning(void);
VLK_EXPORT uint32_t VLK_Context_GetThreadID(void);
VLK_EXPORT uint16_t VLK_Context_GetListenPort(void);
VLK_EXPORT const char* VLK_Context_GetBindIP(void);

/* ---- Downloader: one torrent's download task ---- */
VLK_EXPORT VLK_HANDLE VLK_Downloader_Open(void);
VLK_EXPORT int VLK_Downloader_Close(VLK_HANDLE h);
VLK_EXPORT int VLK_Downloader_Init(VLK_HANDLE h, const char* torrent_path,
                                   const uint8_t* alloc_flags, int alloc_flags_count,
                                   int only_check_files, const char* destination,
                                   const char* config_path, const char* log_name,
                                   const char* resume_path, const char* passphrase,
                                   int32_t code_page);
VLK_EXPORT int VLK_Downloader_Release(VLK_HANDLE h);
VLK_EXPORT void* VLK_Downloader_Execute(VLK_HANDLE h);
VLK_EXPORT void VLK_Downloader_Pause(VLK_HANDLE h);
VLK_EXPORT void VLK_Downloader_Resume(VLK_HANDLE h);
VLK_EXPORT int VLK_Downloader_IsInit(VLK_HANDLE h);
VLK_EXPORT int VLK_Downloader_GetState(VLK_HANDLE h);
VLK_EXPORT int VLK_Downloader_IsOnlyCheckFile(VLK_HANDLE h);
VLK_EXPORT int VLK_Downloader_IsFinished(VLK_HANDLE h);
VLK_EXPORT int VLK_Downloader_IsAllFinished(VLK_HANDLE h);
VLK_EXPORT void VLK_Downloader_AddSource(VLK_HANDLE h, const char* address, uint16_t port,
                                         const uint8_t* peer_id);
VLK_EXPORT void VLK_Downloader_AddExtAnnounce(VLK_HANDLE h, const char* url);
VLK_EXPORT void VLK_Downloader_ReannounceAll(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Downloader_SetFilePriority(VLK_HANDLE h, int file_index, int priority,
                                                  int apply_now);
VLK_EXPORT int32_t VLK_Downloader_ForceFilePriority(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Downloader_ChangeMaxUploads(VLK_HANDLE h, int max_uploads);
VLK_EXPORT int32_t VLK_Downloader_SetFixMaxDownloadRate(VLK_HANDLE h, double limit);
VLK_EXPORT int32_t VLK_Downloader_SetFixMaxUploadRate(VLK_HANDLE h, double limit);
VLK_EXPORT uint32_t VLK_Downloader_GetThreadID(VLK_HANDLE h);

/* ---- GlobalVar: routing of incoming peers by info hash (40 upper-case hex digits) ---- */
VLK_EXPORT int32_t VLK_GlobalVar_AddTorrentSHA1(const char* key, VLK_HANDLE downloader);
VLK_EXPORT int32_t VLK_GlobalVar_RemoveTorrentSHA1(const char* key);

/* ---- Proxy: process-wide proxy settings ---- */
VLK_EXPORT int32_t VLK_Proxy_SetOnlyTracker(int only_tracker);
VLK_EXPORT int32_t VLK_Proxy_SetType(int type);
VLK_EXPORT int32_t VLK_Proxy_SetProxy(int type, const char* host, int port);
VLK_EXPORT int32_t VLK_Proxy_SetAuthProxy(int type, const char* host, int port, const char* user,
                                          const char* password);
VLK_EXPORT int VLK_Proxy_GetProxyType(void);

/* ---- Language: translation file for log messages ---- */
VLK_EXPORT int VLK_Language_SetFile(const char* path);

/* ---- Stat: statistics of one download task ---- */
VLK_EXPORT int64_t VLK_Stat_GetTotalFileHaveSize(VLK_HANDLE h);
VLK_EXPORT int64_t VLK_Stat_GetSelectedFileHaveSize(VLK_HANDLE h);
VLK_EXPORT int64_t VLK_Stat_GetBadDataSize(VLK_HANDLE h);
VLK_EXPORT int64_t VLK_Stat_GetDownloaded(VLK_HANDLE h);
VLK_EXPORT int64_t VLK_Stat_GetUploaded(VLK_HANDLE h);
VLK_EXPORT int64_t VLK_Stat_GetCheckPieceSize(VLK_HANDLE h);
VLK_EXPORT int64_t VLK_Stat_GetAllocSpaceSize(VLK_HANDLE h);
VLK_EXPORT int64_t VLK_Stat_GetWriteDiskCount(VLK_HANDLE h);
VLK_EXPORT int64_t VLK_Stat_GetRealWriteDiskCount(VLK_HANDLE h);
VLK_EXPORT int64_t VLK_Stat_GetReadDiskCount(VLK_HANDLE h);
VLK_EXPORT int64_t VLK_Stat_GetRealReadDiskCount(VLK_HANDLE h);
VLK_EXPORT int64_t VLK_Stat_GetFileHaveSize(VLK_HANDLE h, int file_index);
VLK_EXPORT int32_t VLK_Stat_GetLastDataSize(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetTotalPeerCount(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetActivePeerCount(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetPassivePeerCount(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetConnectingPeerCount(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetSeedCount(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetUploadPeerCount(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetDownloadPeerCount(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetTotalAvailSeedCount(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetTotalAvailPeerCount(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetOldSeedPeerCount(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetCheckPieceCount(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetMaxCacheSize(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetUseCacheSize(VLK_HANDLE h);
VLK_EXPORT double VLK_Stat_GetRunningTime(VLK_HANDLE h);
VLK_EXPORT double VLK_Stat_GetDownloadTime(VLK_HANDLE h);
VLK_EXPORT double VLK_Stat_GetLeftTime(VLK_HANDLE h);
VLK_EXPORT double VLK_Stat_GetUploadRate(VLK_HANDLE h);
VLK_EXPORT double VLK_Stat_GetDownloadRate(VLK_HANDLE h);
VLK_EXPORT double VLK_Stat_GetHealthRate(VLK_HANDLE h);
VLK_EXPORT double VLK_Stat_GetWriteDiskFrenq(VLK_HANDLE h);
VLK_EXPORT double VLK_Stat_GetRealWriteDiskFrenq(VLK_HANDLE h);
VLK_EXPORT double VLK_Stat_GetReadDiskFrenq(VLK_HANDLE h);
VLK_EXPORT double VLK_Stat_GetRealReadDiskFrenq(VLK_HANDLE h);
/* Writes one byte per piece of the torrent (nothing before the files are open). */
VLK_EXPORT void VLK_Stat_GetPieceState(VLK_HANDLE h, uint8_t* out);
/* Writes at most VLK_MAX_LOG_PATH bytes to out. */
VLK_EXPORT void VLK_Stat_GetLogPathFileName(VLK_HANDLE h, char* out);
VLK_EXPORT void VLK_Stat_GetPeerData(VLK_HANDLE h, PeerDataRecord* out, int32_t* count,
                                     int max_count);
VLK_EXPORT void VLK_Stat_GetMiniPeerData(VLK_HANDLE h, MiniPeerRecord* out, int32_t* count,
                                         int max_count);
VLK_EXPORT void VLK_Stat_GetAnnounceData(VLK_HANDLE h, AnnounceDataRecord* out, int32_t* count,
                                         int max_count);

/* ---- Torrent: read-only view of one torrent file ---- */
VLK_EXPORT VLK_HANDLE VLK_Torrent_Open(const char* path, int32_t code_page, const char* passphrase);
VLK_EXPORT void VLK_Torrent_Close(VLK_HANDLE h);
VLK_EXPORT int VLK_Torrent_IsCipherTorrent(const char* path);
VLK_EXPORT int VLK_Torrent_IsFile(VLK_HANDLE h);
VLK_EXPORT const char* VLK_Torrent_GetTorrentName(VLK_HANDLE h);
VLK_EXPORT int VLK_Torrent_GetFilesCount(VLK_HANDLE h);
/* Writes VLK_Torrent_GetFilesCount records. */
VLK_EXPORT int VLK_Torrent_GetFiles(VLK_HANDLE h, TorrentFileRecord* records);
VLK_EXPORT const uint8_t* VLK_Torrent_GetInfoHash(VLK_HANDLE h);
VLK_EXPORT const char* VLK_Torrent_GetHexInfoHash(VLK_HANDLE h);
VLK_EXPORT const char* VLK_Torrent_GetMainAnnounce(VLK_HANDLE h);
VLK_EXPORT int VLK_Torrent_GetAnnouncesCount(VLK_HANDLE h);
VLK_EXPORT int VLK_Torrent_GetAnnounceSize(VLK_HANDLE h, int tier);
VLK_EXPORT const char* VLK_Torrent_GetAnnouncesVal(VLK_HANDLE h, int tier, int index);
VLK_EXPORT const char* VLK_Torrent_GetComments(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Torrent_GetCreateTime(VLK_HANDLE h);
VLK_EXPORT uint32_t VLK_Torrent_GetPieceSize(VLK_HANDLE h);
VLK_EXPORT int64_t VLK_Torrent_GetFileSize(VLK_HANDLE h);
VLK_EXPORT uint32_t VLK_Torrent_GetPieceCount(VLK_HANDLE h);
VLK_EXPORT const uint8_t* VLK_Torrent_GetPieceHashList(VLK_HANDLE h);

/* ---- MT: making a torrent file from a file or a folder ---- */
VLK_EXPORT VLK_HANDLE VLK_MT_Open(void);
VLK_EXPORT void VLK_MT_Close(VLK_HANDLE h);
VLK_EXPORT int VLK_MT_MakeTorrent(VLK_HANDLE h);
VLK_EXPORT void VLK_MT_StopMake(VLK_HANDLE h);
VLK_EXPORT double VLK_MT_GetMTProgress(VLK_HANDLE h);
VLK_EXPORT int VLK_MT_SaveAsTorrentFile(VLK_HANDLE h, const char* path, const char* passphrase);
VLK_EXPORT void VLK_MT_SetAnnounceUrl(VLK_HANDLE h, const char* url);
VLK_EXPORT void VLK_MT_AddAnnounceList(VLK_HANDLE h, const char* const* urls, int count);
VLK_EXPORT void VLK_MT_ClearAnnounceList(VLK_HANDLE h);
VLK_EXPORT void VLK_MT_SetComments(VLK_HANDLE h, const char* text);
VLK_EXPORT void VLK_MT_SetPieceSize(VLK_HANDLE h, int32_t bytes);
VLK_EXPORT void VLK_MT_SetFile(VLK_HANDLE h, const char* path);
VLK_EXPORT void VLK_MT_SetPath(VLK_HANDLE h, const char* path);
VLK_EXPORT int32_t VLK_MT_SetLangCodePage(VLK_HANDLE h, int32_t code_page);

#ifdef __cplusplus
}
#endif

#endif /* VELKOR_API_VELKOR_H */
