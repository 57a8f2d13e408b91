/* The public C interface of the Pellago downloader (libPellagoDownloader.so), the library a
 * host program links. It carries the Velkor kernel inside itself: when it loads, it writes the
 * kernel (PellagoUtil.so) and the default kernel configuration (config.ini) into its install
 * folder ($PELLAGO_HOME, else $XDG_DATA_HOME/Pellago, else ~/.local/share/Pellago) unless they
 * are there already (an existing file is never replaced), loads the kernel from there and binds
 * its 115 exports. A PellagoUtil.so of another build is kept and this build's kernel is written
 * beside it as PellagoUtil-<digest>.so and loaded; a folder or kernel file that is not the
 * user's own, or that group or others can write, is never loaded. What went wrong is one line
 * on standard error.
 *
 * Two interfaces:
 * - The kernel's own, passed through: each VLK_ function of velkor.h under its name without the
 *   prefix (Context_Init for VLK_Context_Init), same arguments, same result. While the kernel
 *   is not bound (it could not be written or loaded) every one of them returns 0, 0.0 or null
 *   and does nothing.
 * - One torrent downloaded into one folder (GetinitInfo ... OnExit below), driven by the
 *   wrapper: settings from a host INI file, a start-up watchdog that restarts a start that
 *   receives nothing, progress queries. Its messages are lines on standard error. All of it is
 *   serialised by one lock and may be called from any thread.
 */
#ifndef PELLAGO_DOWNLOADER_H
#define PELLAGO_DOWNLOADER_H

#include <stdint.h>

#include "velkor.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PELLAGO_BUILDING_WRAPPER)
#define PELLAGO_API __attribute__((visibility("default")))
#else
#define PELLAGO_API
#endif

/* ---- The kernel's interface, passed through (see velkor.h for each function) ---------------- */
PELLAGO_API int Context_Init(const char* config_path);
PELLAGO_API int Context_Release(void);
PELLAGO_API int Context_Run(void);
PELLAGO_API int Context_Stop(void);
PELLAGO_API int Context_IsInit(void);
PELLAGO_API int Context_IsRunning(void);
PELLAGO_API uint32_t Context_GetThreadID(void);
PELLAGO_API uint16_t Context_GetListenPort(void);
PELLAGO_API const char* Context_GetBindIP(void);

PELLAGO_API VLK_HANDLE Downloader_Open(void);
PELLAGO_API int Downloader_Close(VLK_HANDLE h);
PELLAGO_API int Downloader_Init(VLK_HANDLE h, const char* torrent_path, const uint8_t* alloc_flags,
                                int alloc_flags_count, int only_check_files,
                                const char* destination, const char* config_path,
                                const char* log_name, const char* resume_path,
                                const char* passphrase, int32_t code_page);
PELLAGO_API int Downloader_Release(VLK_HANDLE h);
PELLAGO_API void* Downloader_Execute(VLK_HANDLE h);
PELLAGO_API void Downloader_Pause(VLK_HANDLE h);
PELLAGO_API void Downloader_Resume(VLK_HANDLE h);
PELLAGO_API int Downloader_IsInit(VLK_HANDLE h);
PELLAGO_API int Downloader_GetState(VLK_HANDLE h);
PELLAGO_API int Downloader_IsOnlyCheckFile(VLK_HANDLE h);
PELLAGO_API int Downloader_IsFinished(VLK_HANDLE h);
PELLAGO_API int Downloader_IsAllFinished(VLK_HANDLE h);
PELLAGO_API void Downloader_AddSource(VLK_HANDLE h, const char* address, uint16_t port,
                                      const uint8_t* peer_id);
PELLAGO_API void Downloader_AddExtAnnounce(VLK_HANDLE h, const char* url);
PELLAGO_API void Downloader_ReannounceAll(VLK_HANDLE h);
PELLAGO_API int32_t Downloader_SetFilePriority(VLK_HANDLE h, int file_index, int priority,
                                               int apply_now);
PELLAGO_API int32_t Downloader_ForceFilePriority(VLK_HANDLE h);
PELLAGO_API int32_t Downloader_ChangeMaxUploads(VLK_HANDLE h, int max_uploads);
PELLAGO_API int32_t Downloader_SetFixMaxDownloadRate(VLK_HANDLE h, double limit);
PELLAGO_API int32_t Downloader_SetFixMaxUploadRate(VLK_HANDLE h, double limit);
PELLAGO_API uint32_t Downloader_GetThreadID(VLK_HANDLE h);
PELLAGO_API const char* Downloader_GetLastError(VLK_HANDLE h);

PELLAGO_API int32_t GlobalVar_AddTorrentSHA1(const char* key, VLK_HANDLE downloader);
PELLAGO_API int32_t GlobalVar_RemoveTorrentSHA1(const char* key);

PELLAGO_API int32_t Proxy_SetOnlyTracker(int only_tracker);
PELLAGO_API int32_t Proxy_SetType(int type);
PELLAGO_API int32_t Proxy_SetProxy(int type, const char* host, int port);
PELLAGO_API int32_t Proxy_SetAuthProxy(int type, const char* host, int port, const char* user,
                                       const char* password);
PELLAGO_API int Proxy_GetProxyType(void);

PELLAGO_API int Language_SetFile(const char* path);

PELLAGO_API int64_t Stat_GetTotalFileHaveSize(VLK_HANDLE h);
PELLAGO_API int64_t Stat_GetSelectedFileHaveSize(VLK_HANDLE h);
PELLAGO_API int64_t Stat_GetBadDataSize(VLK_HANDLE h);
PELLAGO_API int64_t Stat_GetDownloaded(VLK_HANDLE h);
PELLAGO_API int64_t Stat_GetUploaded(VLK_HANDLE h);
PELLAGO_API int64_t Stat_GetCheckPieceSize(VLK_HANDLE h);
PELLAGO_API int64_t Stat_GetAllocSpaceSize(VLK_HANDLE h);
PELLAGO_API int64_t Stat_GetWriteDiskCount(VLK_HANDLE h);
PELLAGO_API int64_t Stat_GetRealWriteDiskCount(VLK_HANDLE h);
PELLAGO_API int64_t Stat_GetReadDiskCount(VLK_HANDLE h);
PELLAGO_API int64_t Stat_GetRealReadDiskCount(VLK_HANDLE h);
PELLAGO_API int64_t Stat_GetFileHaveSize(VLK_HANDLE h, int file_index);
PELLAGO_API int32_t Stat_GetLastDataSize(VLK_HANDLE h);
PELLAGO_API int32_t Stat_GetTotalPeerCount(VLK_HANDLE h);
PELLAGO_API int32_t Stat_GetActivePeerCount(VLK_HANDLE h);
PELLAGO_API int32_t Stat_GetPassivePeerCount(VLK_HANDLE h);
PELLAGO_API int32_t Stat_GetConnectingPeerCount(VLK_HANDLE h);
PELLAGO_API int32_t Stat_GetSeedCount(VLK_HANDLE h);
PELLAGO_API int32_t Stat_GetUploadPeerCount(VLK_HANDLE h);
PELLAGO_API int32_t Stat_GetDownloadPeerCount(VLK_HANDLE h);
PELLAGO_API int32_t Stat_GetTotalAvailSeedCount(VLK_HANDLE h);
PELLAGO_API int32_t Stat_GetTotalAvailPeerCount(VLK_HANDLE h);
PELLAGO_API int32_t Stat_GetOldSeedPeerCount(VLK_HANDLE h);
PELLAGO_API int32_t Stat_GetCheckPieceCount(VLK_HANDLE h);
PELLAGO_API int32_t Stat_GetMaxCacheSize(VLK_HANDLE h);
PELLAGO_API int32_t Stat_GetUseCacheSize(VLK_HANDLE h);
PELLAGO_API double Stat_GetRunningTime(VLK_HANDLE h);
PELLAGO_API double Stat_GetDownloadTime(VLK_HANDLE h);
PELLAGO_API double Stat_GetLeftTime(VLK_HANDLE h);
PELLAGO_API double Stat_GetUploadRate(VLK_HANDLE h);
PELLAGO_API double Stat_GetDownloadRate(VLK_HANDLE h);
PELLAGO_API double Stat_GetHealthRate(VLK_HANDLE h);
PELLAGO_API double Stat_GetWriteDiskFrenq(VLK_HANDLE h);
PELLAGO_API double Stat_GetRealWriteDiskFrenq(VLK_HANDLE h);
PELLAGO_API double Stat_GetReadDiskFrenq(VLK_HANDLE h);
PELLAGO_API double Stat_GetRealReadDiskFrenq(VLK_HANDLE h);
PELLAGO_API void Stat_GetPieceState(VLK_HANDLE h, uint8_t* out);
PELLAGO_API void Stat_GetLogPathFileName(VLK_HANDLE h, char* out);
PELLAGO_API void Stat_GetPeerData(VLK_HANDLE h, PeerDataRecord* out, int32_t* count, int max_count);
PELLAGO_API void Stat_GetMiniPeerData(VLK_HANDLE h, MiniPeerRecord* out, int32_t* count,
                                      int max_count);
PELLAGO_API void Stat_GetAnnounceData(VLK_HANDLE h, AnnounceDataRecord* out, int32_t* count,
                                      int max_count);

PELLAGO_API VLK_HANDLE Torrent_Open(const char* path, int32_t code_page, const char* passphrase);
PELLAGO_API void Torrent_Close(VLK_HANDLE h);
PELLAGO_API int Torrent_IsCipherTorrent(const char* path);
PELLAGO_API int Torrent_IsFile(VLK_HANDLE h);
PELLAGO_API const char* Torrent_GetTorrentName(VLK_HANDLE h);
PELLAGO_API int Torrent_GetFilesCount(VLK_HANDLE h);
PELLAGO_API int Torrent_GetFiles(VLK_HANDLE h, TorrentFileRecord* records);
PELLAGO_API const uint8_t* Torrent_GetInfoHash(VLK_HANDLE h);
PELLAGO_API const char* Torrent_GetHexInfoHash(VLK_HANDLE h);
PELLAGO_API const char* Torrent_GetMainAnnounce(VLK_HANDLE h);
PELLAGO_API int Torrent_GetAnnouncesCount(VLK_HANDLE h);
PELLAGO_API int Torrent_GetAnnounceSize(VLK_HANDLE h, int tier);
PELLAGO_API const char* Torrent_GetAnnouncesVal(VLK_HANDLE h, int tier, int index);
PELLAGO_API const char* Torrent_GetComments(VLK_HANDLE h);
PELLAGO_API int32_t Torrent_GetCreateTime(VLK_HANDLE h);
PELLAGO_API uint32_t Torrent_GetPieceSize(VLK_HANDLE h);
PELLAGO_API int64_t Torrent_GetFileSize(VLK_HANDLE h);
PELLAGO_API uint32_t Torrent_GetPieceCount(VLK_HANDLE h);
PELLAGO_API const uint8_t* Torrent_GetPieceHashList(VLK_HANDLE h);
PELLAGO_API const char* Torrent_GetOpenError(void);

PELLAGO_API VLK_HANDLE MT_Open(void);
PELLAGO_API void MT_Close(VLK_HANDLE h);
PELLAGO_API int MT_MakeTorrent(VLK_HANDLE h);
PELLAGO_API void MT_StopMake(VLK_HANDLE h);
PELLAGO_API double MT_GetMTProgress(VLK_HANDLE h);
PELLAGO_API int MT_SaveAsTorrentFile(VLK_HANDLE h, const char* path, const char* passphrase);
PELLAGO_API void MT_SetAnnounceUrl(VLK_HANDLE h, const char* url);
PELLAGO_API void MT_AddAnnounceList(VLK_HANDLE h, const char* const* urls, int count);
PELLAGO_API void MT_ClearAnnounceList(VLK_HANDLE h);
PELLAGO_API void MT_SetComments(VLK_HANDLE h, const char* text);
PELLAGO_API void MT_SetPieceSize(VLK_HANDLE h, int32_t bytes);
PELLAGO_API void MT_SetFile(VLK_HANDLE h, const char* path);
PELLAGO_API void MT_SetPath(VLK_HANDLE h, const char* path);
PELLAGO_API int32_t MT_SetLangCodePage(VLK_HANDLE h, int32_t code_page);
PELLAGO_API const char* MT_GetLastError(VLK_HANDLE h);

/* ---- One torrent into one folder -------------------------------------------------------------
 *
 * Host INI file (the kernel's configuration file too when it has kernel sections such as
 * [Settings_IntType]; otherwise the kernel reads the install folder's config.ini):
 *   [Banner]      Main, HomePage   texts for the host (kept, not used)
 *   [APPSetting]  DownFolder       default destination folder
 *   [dll]         MaxUploadPeer    upload slots (10)
 *                 RetryCycle       seconds a start may receive nothing before it is restarted
 *                                  (15; 0: never restarted)
 *                 PeerSource, PeerPort   one peer to connect to once the download runs
 *                                        (none, 0)
 *
 * The task's resume file (<info hash>.status) and its log (Log/) are kept in the install folder.
 */

/* Reads the host INI at ini_path (the kernel's configuration file too when it has kernel
 * sections, else the install folder's config.ini is). */
PELLAGO_API void GetinitInfo(const char* ini_path);
/* The torrent file and the folder its data goes into. */
PELLAGO_API void SetDownInfo(const char* torrent_path, const char* dest_folder);
/* Starts the context and the download; 1 when it runs, 0 after printing why not. */
PELLAGO_API int StartDownLoad(void);
PELLAGO_API double GetDownloadRate(void);
PELLAGO_API double GetUploadRate(void);
/* The torrent's total length in bytes. */
PELLAGO_API int64_t GetToTalFileSize(void);
/* Bytes present and verified. */
PELLAGO_API int64_t GetTotalFileHaveSize(void);
PELLAGO_API int32_t GetTotalPeerCount(void);
/* Up to max_count records of the connected peers; *count says how many were written. */
PELLAGO_API void GetPeerData(PeerDataRecord* out, int32_t* count, int max_count);
/* Changes the upload slots of the download and writes MaxUploadPeer to the INI file. */
PELLAGO_API void SetMaxPeerCnt(int count);
/* Ends the download (the resume data is saved) and releases the context. */
PELLAGO_API void OnExit(void);

#ifdef __cplusplus
}
#endif

#endif /* PELLAGO_DOWNLOADER_H */
