#pragma once
// DownloadJob: one torrent downloaded into one folder, driven through the kernel on a host's
// behalf (the single-download interface of the wrapper). It keeps one context, one download
// task and the settings read from the host's INI file. The kernel's configuration file is that
// INI when it has kernel sections ([Settings_IntType] ...), else the install folder's
// config.ini.
//
//   idle --GetinitInfo, SetDownInfo--> configured --StartDownLoad--> running, watchdog started
//        --watchdog over--> running --OnExit--> idle
//
// The start-up watchdog ticks once a second after a start while RetryCycle is not 0. It ends at
// the first change of the bytes present; when they stay the same for RetryCycle ticks, the
// download is ended, the context released and the whole start made again.
//
// The peer of PeerSource/PeerPort is handed to the download once it runs: the kernel drops
// sources given while a task still starts or checks its files, so until then the same
// once-a-second timer looks again (it runs while the watchdog or the hand-over needs it).
//
// The kernel is reached only through the functions of a KernelBinding, which must outlive the
// job. Every member and the watchdog's tick take one lock, so a host may call from any thread.
// Messages for the user (why a start failed, followed by the kernel's reason) go to a sink, one
// line each. The task's resume file
// (<info hash>.status) and its log name (Log/Downloader.log; the kernel uses its title) are in
// the state folder, the wrapper's install folder.
//
// Destroying the job stops the watchdog's thread and calls nothing in the kernel: a host that
// ends without OnExit leaves the kernel to release its context itself at exit.

#include <cstdint>
#include <functional>
#include <string>

#include "kernel/api/velkor.h"
#include "kernel/platform/clock_source.h"
#include "kernel/platform/lock.h"
#include "wrapper/kernel_binding.h"
#include "wrapper/periodic_timer.h"

namespace pellago {

// The maker's web address, the default banner and home page of a host.
inline constexpr const char* kMakerAddress = "https://pellago.org";
// Where the failure messages send the user.
inline constexpr const char* kSupportAddress = "https://pellago.org/support";

// Receives one message line for the user.
using MessageSink = std::function<void(const std::string& line)>;

// What the host INI says (defaults where a key is missing).
struct JobSettings {
    std::string banner_main = kMakerAddress;  // [Banner] Main
    std::string home_page = kMakerAddress;    // [Banner] HomePage
    std::string down_folder;                  // [APPSetting] DownFolder, as given
    int max_upload_peer = 10;                 // [dll] MaxUploadPeer
    int retry_cycle = 15;                     // [dll] RetryCycle, seconds; 0: no watchdog
    std::string peer_source;                  // [dll] PeerSource
    int peer_port = 0;                        // [dll] PeerPort
};

class DownloadJob {
public:
    struct Options {
        std::string state_folder;  // resume files and the log name
        vlk::ClockSource clock;    // the watchdog's time; empty: the monotonic clock
        MessageSink messages;      // empty: messages are dropped
    };

    // The wrapper's job: the process's binding, the install folder, the monotonic clock and
    // messages on standard error.
    static DownloadJob& Instance();

    DownloadJob(const KernelBinding& kernel, Options options);
    DownloadJob(const DownloadJob&) = delete;
    DownloadJob& operator=(const DownloadJob&) = delete;

    // Keeps ini_path (the kernel's configuration file too) and reads the settings from it.
    void GetinitInfo(const char* ini_path);
    // The torrent file and the folder its data goes into; the passphrase is cleared.
    void SetDownInfo(const char* torrent_path, const char* dest_folder);
    // Starts the context and the download: 1 when the download runs, 0 after a message.
    int StartDownLoad();
    double GetDownloadRate();
    double GetUploadRate();
    int64_t GetToTalFileSize();
    int64_t GetTotalFileHaveSize();
    int32_t GetTotalPeerCount();
    void GetPeerData(PeerDataRecord* out, int32_t* count, int max_count);
    // New upload slots for the download and for MaxUploadPeer in section dll of the host INI.
    void SetMaxPeerCnt(int count);
    // Ends the download (saving its resume data) and releases the context.
    void OnExit();

    // The timer's once-a-second tick: the pending peer source, then the watchdog.
    void Tick();

    JobSettings Settings() const;
    bool IsWatchdogStarted() const;
    // Downloads started by this job, the watchdog's restarts included.
    int StartCount() const;
    // The once-a-second timer, for a test that drives it through a clock of its own.
    PeriodicTimer& Timer() { return timer_; }

private:
    // The kernel's configuration file: the host INI when it has kernel settings, else the
    // install folder's config.ini.
    std::string KernelConfigPath() const;
    bool StartContext();
    // Opens the torrent and starts its task; false with why in reason.
    bool OpenDownload(std::string& reason);
    void StartWatchdog();
    void StopWatchdog();
    void Watch();
    // Hands the peer source to the download once it runs; true when it is no longer pending.
    bool HandOverSource();
    void EndDownload();
    void ReleaseContext();
    void Report(const std::string& line) const;
    // The kernel function of slot (type Fn) asked about the download; 0 while there is none.
    template <class Fn>
    auto AskDownload(size_t slot);

    const KernelBinding& kernel_;
    const std::string state_folder_;
    const MessageSink messages_;
    mutable vlk::RecursiveLock lock_;

    std::string ini_path_;
    bool host_ini_has_kernel_settings_ = false;
    JobSettings settings_;
    std::string torrent_path_;
    std::string dest_folder_;
    std::string passphrase_;  // always empty here
    bool context_started_ = false;
    VLK_HANDLE downloader_ = nullptr;
    std::string hex_info_hash_;
    int64_t total_size_ = 0;
    uint32_t piece_count_ = 0;
    int start_count_ = 0;
    bool source_pending_ = false;

    // The watchdog: stall_count ticks without a change; last_have the bytes present at the
    // previous tick, kNoHaveYet until the first.
    static constexpr int64_t kNoHaveYet = 999999999999999;
    bool watchdog_started_ = false;
    int stall_count_ = 0;
    int64_t last_have_ = kNoHaveYet;
    PeriodicTimer timer_;  // last: its thread is joined before the fields it reaches go
};

}  // namespace pellago
