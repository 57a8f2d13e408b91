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
 *
 * Units: sizes, offsets and byte counts are bytes; rates and rate limits are bytes per second
 * (a limit of 0 or less means unlimited); times are seconds. No export throws: a failure inside
 * the kernel is written to the process log and the export returns the failure value its comment
 * names. Why a task, a torrent open or a torrent make failed is told by
 * VLK_Downloader_GetLastError, VLK_Torrent_GetOpenError and VLK_MT_GetLastError.
 *
 * Task states (VLK_Downloader_GetState):
 *   0 opened or initialised, not started     4 paused: peers stay connected, no block is
 *   1 starting (opening the torrent)           requested or uploaded
 *   2 opening and checking the files         5 files checked (only-check mode finished)
 *   3 running: downloading or seeding        6 failed (VLK_Downloader_GetLastError tells why)
 *                                            7 stopped (released, or stopped while starting)
 *   0 -> 1 -> 2 -> 3 <-> 4;  2 -> 5 with only_check_files;  1, 2, 3, 4 -> 6;  any -> 7.
 *   Pause and Resume change only states 0-4.
 *
 * File priorities (VLK_Downloader_SetFilePriority): 1 high, 0 normal (the default), -1 low,
 * -2 skip (not downloaded, but for pieces it shares with wanted files; it does not count in
 * the selected sizes).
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
/* Loads the settings of config_path (null or missing: the built-in defaults), sets the peer id,
 * opens the listening socket (a failure to listen is logged and leaves the context initialised
 * without one) and maps the port through UPnP when configured. 1; 0 when already initialised. */
VLK_EXPORT int VLK_Context_Init(const char* config_path);
/* Stops the context when it runs and closes the listener and pending connections. 1; 0 when it
 * was not initialised. */
VLK_EXPORT int VLK_Context_Release(void);
/* Starts accepting and routing incoming peers. 1; 0 when not initialised, already running or
 * it could not start. */
VLK_EXPORT int VLK_Context_Run(void);
/* Stops accepting. 1; 0 when it was not running. */
VLK_EXPORT int VLK_Context_Stop(void);
/* 1 between a successful VLK_Context_Init and VLK_Context_Release, else 0. */
VLK_EXPORT int VLK_Context_IsInit(void);
/* 1 once VLK_Context_Run succeeded (it stays 1 after Stop, until Release), else 0. */
VLK_EXPORT int VLK_Context_IsRunning(void);
/* System id of the thread that accepts incoming peers; 0 before VLK_Context_Run. */
VLK_EXPORT uint32_t VLK_Context_GetThreadID(void);
/* The port listened on; without a listening socket the last port tried or configured. */
VLK_EXPORT uint16_t VLK_Context_GetListenPort(void);
/* The address listened on as text; "" when bound to every interface; never null. */
VLK_EXPORT const char* VLK_Context_GetBindIP(void);

/* ---- Downloader: one torrent's download task ---- */
/* A new task in state 0; null when it cannot be made. Close it with VLK_Downloader_Close. */
VLK_EXPORT VLK_HANDLE VLK_Downloader_Open(void);
/* Releases the task (as VLK_Downloader_Release) and destroys it; h is invalid afterwards.
 * Remove its VLK_GlobalVar key first. Returns 1. */
VLK_EXPORT int VLK_Downloader_Close(VLK_HANDLE h);
/* Configures the task; nothing starts before VLK_Downloader_Execute. Returns 1; 0 when already
 * initialised (VLK_Downloader_GetLastError tells why).
 * torrent_path: the torrent file. passphrase: for a protected torrent file (null: none).
 * destination (null or "": the torrent's name beside the torrent file):
 *   single-file torrent: the path of the data file itself; a path ending in '/' names a folder,
 *   and the file in it takes the torrent file's name without its extension;
 *   multi-file torrent: the folder that holds the torrent's files, at their paths from the
 *   torrent directly below it (no folder of the torrent's name is added).
 *   With the setting add_qln_ext_file, files lack the extension ".qln!" until complete.
 * alloc_flags: alloc_flags_count bytes, one per file in the torrent's order: 1 = give the file
 *   its whole size on disk before downloading, 0 = sparse; missing bytes count as 0, and they
 *   apply only when the setting prealloc_disk_space is non-zero (null: none). Copied; the caller
 *   may free them on return.
 * only_check_files: 1 = check the files against the torrent and stop in state 5 (no peers, no
 *   trackers); 0 = download and seed.
 * config_path: the task's settings file (null or missing: the built-in defaults).
 * log_name: the log file's title (null: the 40-digit SHA-1 of the torrent_path text).
 * resume_path: where resume data is read and saved (null: none; the files are then checked).
 * code_page: the code page the torrent's texts (name, paths, trackers, comment) are written in,
 *   converted from it to UTF-8 (65001 is UTF-8; 936, 1252 ... are the Windows code pages); 0 =
 *   the torrent's own "codepage" key, if any, else the texts are taken as they are. */
VLK_EXPORT int VLK_Downloader_Init(VLK_HANDLE h, const char* torrent_path,
                                   const uint8_t* alloc_flags, int alloc_flags_count,
                                   int only_check_files, const char* destination,
                                   const char* config_path, const char* log_name,
                                   const char* resume_path, const char* passphrase,
                                   int32_t code_page);
/* Stops the task (state 7), closes its peers, saves resume data and closes the files; the task
 * may then be initialised again. Returns 1, also when it was not initialised. */
VLK_EXPORT int VLK_Downloader_Release(VLK_HANDLE h);
/* Starts the task: it opens and checks its files on a start-up thread, then runs on the
 * kernel's event loop. Returns an opaque non-null value (not a thread handle; only compare it
 * with null) on success; null when not initialised, already started, or it could not start
 * (VLK_Downloader_GetLastError tells why). */
VLK_EXPORT void* VLK_Downloader_Execute(VLK_HANDLE h);
/* State 4: peers stay connected, no block is requested or uploaded. No effect in states 5-7. */
VLK_EXPORT void VLK_Downloader_Pause(VLK_HANDLE h);
/* State 3 again. No effect in states 5-7. */
VLK_EXPORT void VLK_Downloader_Resume(VLK_HANDLE h);
/* 1 between a successful VLK_Downloader_Init and VLK_Downloader_Release, else 0. */
VLK_EXPORT int VLK_Downloader_IsInit(VLK_HANDLE h);
/* The state number 0-7 (top of this file); 6 when it cannot be read. */
VLK_EXPORT int VLK_Downloader_GetState(VLK_HANDLE h);
/* The only_check_files flag of Init; 0 when not initialised. */
VLK_EXPORT int VLK_Downloader_IsOnlyCheckFile(VLK_HANDLE h);
/* 1 when every selected file (priority not -2) is complete, in states 3-5; else 0. */
VLK_EXPORT int VLK_Downloader_IsFinished(VLK_HANDLE h);
/* 1 when every byte of the torrent is present, in states 3-5; else 0. */
VLK_EXPORT int VLK_Downloader_IsAllFinished(VLK_HANDLE h);
/* A peer to dial: dotted IPv4 address, TCP port and its 20-byte id (null: unknown). Addresses
 * the filter refuses (port 0, our own, the task not running or paused ...) are dropped
 * silently. */
VLK_EXPORT void VLK_Downloader_AddSource(VLK_HANDLE h, const char* address, uint16_t port,
                                         const uint8_t* peer_id);
/* One more tracker URL, announced to as a tier of its own. */
VLK_EXPORT void VLK_Downloader_AddExtAnnounce(VLK_HANDLE h, const char* url);
/* Announces to every tracker tier now. */
VLK_EXPORT void VLK_Downloader_ReannounceAll(VLK_HANDLE h);
/* Sets file file_index's priority (1 high, 0 normal, -1 low, -2 skip). The files take it at
 * once; the pieces are ranked by it when apply_now is 1, else at the next
 * VLK_Downloader_ForceFilePriority. Priorities set before the files are open apply when they
 * open. 1; 0 for an unknown file or a priority outside -2..1. */
VLK_EXPORT int32_t VLK_Downloader_SetFilePriority(VLK_HANDLE h, int file_index, int priority,
                                                  int apply_now);
/* Ranks the pieces by the file priorities set so far, at once. Returns 1. */
VLK_EXPORT int32_t VLK_Downloader_ForceFilePriority(VLK_HANDLE h);
/* Upload slots of the choker (0 or less: unlimited). Returns 1. */
VLK_EXPORT int32_t VLK_Downloader_ChangeMaxUploads(VLK_HANDLE h, int max_uploads);
/* The task's download limit in bytes per second (0 or less: unlimited), replacing the
 * setting max_download_rate. The result carries no meaning. */
VLK_EXPORT int32_t VLK_Downloader_SetFixMaxDownloadRate(VLK_HANDLE h, double limit);
/* The task's upload limit in bytes per second (0 or less: unlimited), replacing the setting
 * max_upload_rate; while downloading, the automatic upload limit may hold it lower. The result
 * carries no meaning. */
VLK_EXPORT int32_t VLK_Downloader_SetFixMaxUploadRate(VLK_HANDLE h, double limit);
/* System id of the thread that runs the task (the kernel's event loop); 0 before Execute. */
VLK_EXPORT uint32_t VLK_Downloader_GetThreadID(VLK_HANDLE h);
/* Why the task last failed: why VLK_Downloader_Init returned 0, why VLK_Downloader_Execute
 * returned null, or why the task entered state 6, for example "bad metainfo - bad piece
 * length!" or a disk error such as 'Cannot write "/data/a.bin": 28:No space left on device'
 * (the operation, the file, the error number and its text). "" when the task has not failed
 * since its last successful VLK_Downloader_Init; never null. The text stays valid until the
 * next call of this function on the handle or its close. Any thread, also while the task
 * runs. */
VLK_EXPORT const char* VLK_Downloader_GetLastError(VLK_HANDLE h);

/* ---- GlobalVar: routing of incoming peers by info hash ----
 * A key is the torrent's info hash in either form a host holds: 40 hexadecimal digits (upper or
 * lower case; the 20 bytes of VLK_Torrent_GetInfoHash written out) or the 60-character escaped
 * form VLK_Torrent_GetHexInfoHash returns ("%XX" for each byte). Both name the same entry. */
/* Routes incoming peers whose handshake carries key's info hash to downloader (replacing an
 * earlier task of that key). Returns 1; 0 (nothing registered) when key is null or in neither
 * form, as such a key could never match a handshake. */
VLK_EXPORT int32_t VLK_GlobalVar_AddTorrentSHA1(const char* key, VLK_HANDLE downloader);
/* Ends the routing for key. Returns 1 (also when nothing was registered under it); 0 when key is
 * null or in neither form. */
VLK_EXPORT int32_t VLK_GlobalVar_RemoveTorrentSHA1(const char* key);

/* ---- Proxy: process-wide proxy settings ----
 * Types: 0 none (direct), 1 SOCKS4, 2 SOCKS4a, 3 SOCKS5, 4 HTTP CONNECT. They apply to tracker
 * announces and outgoing peer connections made afterwards. The setters' results carry no
 * meaning. */
/* 1: only tracker announces go through the proxy; 0: peer connections too. */
VLK_EXPORT int32_t VLK_Proxy_SetOnlyTracker(int only_tracker);
/* Changes the type alone, keeping host, port and credentials. */
VLK_EXPORT int32_t VLK_Proxy_SetType(int type);
/* Type, host and port, without credentials (null host: none). */
VLK_EXPORT int32_t VLK_Proxy_SetProxy(int type, const char* host, int port);
/* Type, host, port, user and password (null texts: empty). */
VLK_EXPORT int32_t VLK_Proxy_SetAuthProxy(int type, const char* host, int port, const char* user,
                                          const char* password);
/* The type in force, 0-4. */
VLK_EXPORT int VLK_Proxy_GetProxyType(void);

/* ---- Language: translation file for log messages ---- */
/* Log messages are translated through the "Velkor strings" section of the INI file at path
 * from now on. 1; 0 when path is null or longer than 4095 bytes. */
VLK_EXPORT int VLK_Language_SetFile(const char* path);

/* ---- Stat: statistics of one download task ----
 * Any thread, at any time: values come from the last snapshot the task published. The storage
 * values are 0 before the task's files are open; every value is 0 when it cannot be read. */
/* Bytes of the torrent present (verified pieces). */
VLK_EXPORT int64_t VLK_Stat_GetTotalFileHaveSize(VLK_HANDLE h);
/* Bytes present of the selected files (priority not -2). */
VLK_EXPORT int64_t VLK_Stat_GetSelectedFileHaveSize(VLK_HANDLE h);
/* Bytes received in pieces that failed their SHA-1 check. */
VLK_EXPORT int64_t VLK_Stat_GetBadDataSize(VLK_HANDLE h);
/* Bytes of blocks received from peers in this run. */
VLK_EXPORT int64_t VLK_Stat_GetDownloaded(VLK_HANDLE h);
/* Bytes of blocks sent to peers in this run. */
VLK_EXPORT int64_t VLK_Stat_GetUploaded(VLK_HANDLE h);
/* Bytes checked so far by the checking pass. */
VLK_EXPORT int64_t VLK_Stat_GetCheckPieceSize(VLK_HANDLE h);
/* Bytes of disk space prepared while opening the files (also while they are still opening). */
VLK_EXPORT int64_t VLK_Stat_GetAllocSpaceSize(VLK_HANDLE h);
/* Blocks asked of the store to write, and piece writes actually made to disk. */
VLK_EXPORT int64_t VLK_Stat_GetWriteDiskCount(VLK_HANDLE h);
VLK_EXPORT int64_t VLK_Stat_GetRealWriteDiskCount(VLK_HANDLE h);
/* Blocks asked of the store to read, and piece reads actually made from disk. */
VLK_EXPORT int64_t VLK_Stat_GetReadDiskCount(VLK_HANDLE h);
VLK_EXPORT int64_t VLK_Stat_GetRealReadDiskCount(VLK_HANDLE h);
/* Bytes present of file file_index (torrent order); 0 for an unknown index. */
VLK_EXPORT int64_t VLK_Stat_GetFileHaveSize(VLK_HANDLE h, int file_index);
/* Always 0 (kept for compatibility). */
VLK_EXPORT int32_t VLK_Stat_GetLastDataSize(VLK_HANDLE h);
/* Connections up (both directions), those we opened, those the peer opened, and our
 * connection attempts in progress. */
VLK_EXPORT int32_t VLK_Stat_GetTotalPeerCount(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetActivePeerCount(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetPassivePeerCount(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetConnectingPeerCount(VLK_HANDLE h);
/* Connected seeds, peers we upload to and peers we download from, as sampled every 10 s. */
VLK_EXPORT int32_t VLK_Stat_GetSeedCount(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetUploadPeerCount(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetDownloadPeerCount(VLK_HANDLE h);
/* Seeds and peers the trackers last reported in all. */
VLK_EXPORT int32_t VLK_Stat_GetTotalAvailSeedCount(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetTotalAvailPeerCount(VLK_HANDLE h);
/* Seeds that left within the last hour. */
VLK_EXPORT int32_t VLK_Stat_GetOldSeedPeerCount(VLK_HANDLE h);
/* Pieces checked so far by the checking pass. */
VLK_EXPORT int32_t VLK_Stat_GetCheckPieceCount(VLK_HANDLE h);
/* Capacity of the disk caches and the bytes they hold. */
VLK_EXPORT int32_t VLK_Stat_GetMaxCacheSize(VLK_HANDLE h);
VLK_EXPORT int32_t VLK_Stat_GetUseCacheSize(VLK_HANDLE h);
/* Seconds since the task was opened or initialised. */
VLK_EXPORT double VLK_Stat_GetRunningTime(VLK_HANDLE h);
/* Seconds from the start of the download to the latest new block. */
VLK_EXPORT double VLK_Stat_GetDownloadTime(VLK_HANDLE h);
/* Estimated seconds until the selected files are complete; 0 when unknown or done. */
VLK_EXPORT double VLK_Stat_GetLeftTime(VLK_HANDLE h);
/* Current rates in bytes per second. */
VLK_EXPORT double VLK_Stat_GetUploadRate(VLK_HANDLE h);
VLK_EXPORT double VLK_Stat_GetDownloadRate(VLK_HANDLE h);
/* Percent (0-100) of the pieces present here or announced by at least one connected peer. */
VLK_EXPORT double VLK_Stat_GetHealthRate(VLK_HANDLE h);
/* Per second: store writes asked, disk writes made, store reads asked, disk reads made. */
VLK_EXPORT double VLK_Stat_GetWriteDiskFrenq(VLK_HANDLE h);
VLK_EXPORT double VLK_Stat_GetRealWriteDiskFrenq(VLK_HANDLE h);
VLK_EXPORT double VLK_Stat_GetReadDiskFrenq(VLK_HANDLE h);
VLK_EXPORT double VLK_Stat_GetRealReadDiskFrenq(VLK_HANDLE h);
/* Writes one byte per piece of the torrent, the percent (0-100) of the piece present; writes
 * nothing before the files are open. out must hold VLK_Torrent_GetPieceCount bytes. */
VLK_EXPORT void VLK_Stat_GetPieceState(VLK_HANDLE h, uint8_t* out);
/* Writes the log file's path, at most VLK_MAX_LOG_PATH bytes with its terminating zero. */
VLK_EXPORT void VLK_Stat_GetLogPathFileName(VLK_HANDLE h, char* out);
/* The record copiers write at most max_count records to out and their number to *count (0 when
 * out or count is null or max_count is 0 or less). */
/* One record per connection whose handshake is done, in connection order. */
VLK_EXPORT void VLK_Stat_GetPeerData(VLK_HANDLE h, PeerDataRecord* out, int32_t* count,
                                     int max_count);
/* Address and port of each connection we opened whose handshake is done. */
VLK_EXPORT void VLK_Stat_GetMiniPeerData(VLK_HANDLE h, MiniPeerRecord* out, int32_t* count,
                                         int max_count);
/* One record per tracker URL, tier by tier. */
VLK_EXPORT void VLK_Stat_GetAnnounceData(VLK_HANDLE h, AnnounceDataRecord* out, int32_t* count,
                                         int max_count);

/* ---- Torrent: read-only view of one torrent file ----
 * The texts returned stay valid until the handle is closed. */
/* Opens and checks the torrent file at path (code_page as for VLK_Downloader_Init; passphrase
 * for a protected file, null: none). A handle; null when the file cannot be read or is not a
 * valid torrent (VLK_Torrent_GetOpenError tells why). */
VLK_EXPORT VLK_HANDLE VLK_Torrent_Open(const char* path, int32_t code_page, const char* passphrase);
/* Destroys the handle. */
VLK_EXPORT void VLK_Torrent_Close(VLK_HANDLE h);
/* 1 when the file at path is a protected (passphrase) torrent container; 0 otherwise or when
 * it cannot be read. */
VLK_EXPORT int VLK_Torrent_IsCipherTorrent(const char* path);
/* 1 for a single-file torrent, 0 for a multi-file one. */
VLK_EXPORT int VLK_Torrent_IsFile(VLK_HANDLE h);
/* The torrent's name (the file's name, or the top folder's); null when it cannot be read. */
VLK_EXPORT const char* VLK_Torrent_GetTorrentName(VLK_HANDLE h);
/* Files of a multi-file torrent, 1 for a single-file one. */
VLK_EXPORT int VLK_Torrent_GetFilesCount(VLK_HANDLE h);
/* Writes VLK_Torrent_GetFilesCount records and returns their number; 0 when records is null. */
VLK_EXPORT int VLK_Torrent_GetFiles(VLK_HANDLE h, TorrentFileRecord* records);
/* The 20-byte info hash. */
VLK_EXPORT const uint8_t* VLK_Torrent_GetInfoHash(VLK_HANDLE h);
/* The info hash escaped, "%XX" per byte: 60 characters. */
VLK_EXPORT const char* VLK_Torrent_GetHexInfoHash(VLK_HANDLE h);
/* The main announce URL; "" when the torrent has none. */
VLK_EXPORT const char* VLK_Torrent_GetMainAnnounce(VLK_HANDLE h);
/* Tiers of the announce list; 0 when it has none. */
VLK_EXPORT int VLK_Torrent_GetAnnouncesCount(VLK_HANDLE h);
/* URLs in tier; -1 for a tier that does not exist. */
VLK_EXPORT int VLK_Torrent_GetAnnounceSize(VLK_HANDLE h, int tier);
/* URL index of tier; null when either does not exist. */
VLK_EXPORT const char* VLK_Torrent_GetAnnouncesVal(VLK_HANDLE h, int tier, int index);
/* The comment; "" when there is none. */
VLK_EXPORT const char* VLK_Torrent_GetComments(VLK_HANDLE h);
/* Creation date in seconds since 1970. */
VLK_EXPORT int32_t VLK_Torrent_GetCreateTime(VLK_HANDLE h);
/* Bytes per piece. */
VLK_EXPORT uint32_t VLK_Torrent_GetPieceSize(VLK_HANDLE h);
/* Bytes of all files together. */
VLK_EXPORT int64_t VLK_Torrent_GetFileSize(VLK_HANDLE h);
VLK_EXPORT uint32_t VLK_Torrent_GetPieceCount(VLK_HANDLE h);
/* The pieces' SHA-1 digests, 20 bytes each, VLK_Torrent_GetPieceCount of them. */
VLK_EXPORT const uint8_t* VLK_Torrent_GetPieceHashList(VLK_HANDLE h);
/* Why the last VLK_Torrent_Open on the calling thread returned null, for example "bad metainfo -
 * bad piece length!" or "Failed to open torrent file, error:2" (the error number); "" after a
 * successful open and before any open; never null. Kept per thread: valid until the calling
 * thread's next VLK_Torrent_Open. */
VLK_EXPORT const char* VLK_Torrent_GetOpenError(void);

/* ---- MT: making a torrent file from a file or a folder ---- */
/* A new maker (piece size 32768, no source, no trackers); null when it cannot be made. */
VLK_EXPORT VLK_HANDLE VLK_MT_Open(void);
/* Destroys the maker. */
VLK_EXPORT void VLK_MT_Close(VLK_HANDLE h);
/* Reads and hashes the source on the caller's thread. 1; 0 when it fails or is stopped
 * (VLK_MT_GetLastError tells why). */
VLK_EXPORT int VLK_MT_MakeTorrent(VLK_HANDLE h);
/* Ends a running VLK_MT_MakeTorrent at its next check (which then returns 0). Any thread. */
VLK_EXPORT void VLK_MT_StopMake(VLK_HANDLE h);
/* Progress of the make, 0-100. Any thread. */
VLK_EXPORT double VLK_MT_GetMTProgress(VLK_HANDLE h);
/* Writes the made torrent to path, as a protected container when passphrase is not null or
 * "". 1; 0 when nothing was made or it cannot be written (VLK_MT_GetLastError tells why). */
VLK_EXPORT int VLK_MT_SaveAsTorrentFile(VLK_HANDLE h, const char* path, const char* passphrase);
VLK_EXPORT void VLK_MT_SetAnnounceUrl(VLK_HANDLE h, const char* url);
/* Appends one announce-list tier made of the count URLs. */
VLK_EXPORT void VLK_MT_AddAnnounceList(VLK_HANDLE h, const char* const* urls, int count);
VLK_EXPORT void VLK_MT_ClearAnnounceList(VLK_HANDLE h);
VLK_EXPORT void VLK_MT_SetComments(VLK_HANDLE h, const char* text);
/* Bytes per piece; -1 chooses it from the total size. */
VLK_EXPORT void VLK_MT_SetPieceSize(VLK_HANDLE h, int32_t bytes);
/* The source is this one file. */
VLK_EXPORT void VLK_MT_SetFile(VLK_HANDLE h, const char* path);
/* The source is this folder tree. */
VLK_EXPORT void VLK_MT_SetPath(VLK_HANDLE h, const char* path);
/* The code page the torrent's texts are written in (0: as they are, UTF-8); returns the value
 * stored. */
VLK_EXPORT int32_t VLK_MT_SetLangCodePage(VLK_HANDLE h, int32_t code_page);
/* Why the last VLK_MT_MakeTorrent or VLK_MT_SaveAsTorrentFile on this maker returned 0, for
 * example "No announce URL is set" or 'Cannot create a file in /out/: 13:Permission denied';
 * "" when the last of them succeeded or neither ran; never null. Valid until the next call of
 * this function on the handle or its close. */
VLK_EXPORT const char* VLK_MT_GetLastError(VLK_HANDLE h);

#ifdef __cplusplus
}
#endif

#endif /* VELKOR_API_VELKOR_H */
