#pragma once
// Downloader: one torrent being downloaded or seeded. It owns every per-torrent component
// (settings, log, timed tasks, rate measures, storage, statistics) and one task thread that
// drives them.
//
// Life cycle and states (State()):
//
//   Open (0) --Init--> 0 --Execute--> 1 starting --storage open--> 2 opening/checking
//        2 --start-up done--> 3 running <--Pause/Resume--> 4 paused
//        2 --only-check done--> 5 files checked
//        1/2 --torrent or files cannot be opened--> 6 failed
//        any --Release--> 7 stopped, then back to "not initialised" (Init may run again)
//
// Threads: the host calls the public operations from its own threads; the task thread runs
// start-up, the 10 ms loop and every timed task. The thread is a std::thread owned by the
// object: Release (and the destructor) signal it to stop and join it; it is never killed. Every
// wait on the task thread is bounded and watches the stop or run event (the checking pass and
// pre-allocation poll the run event between steps), so a join returns promptly even during the
// check of a large file.
//
// Start-up on the task thread: open the torrent and the files (state 1 -> 2), run the checking
// pass when the resume data does not match or only checking was asked for, apply the host's file
// priorities, queue the periodic tasks (cache sizer every 10 s, automatic upload limit every
// 60 s), then state 3 (or 5 and the thread ends in only-check mode). The loop then runs at most
// one due timed task per pass and waits up to 10 ms for the stop event. Release drops the tasks
// this object queued for itself, so a task initialised again does not run them twice.
//
// Locks: state_lock_ guards the state, the flags and the limits. A state change made by the task
// thread and the stop made by Release are both taken under it together with the run event, so a
// released task always ends in state 7 and never flips back to "running".
//
// Failures: nothing thrown on the task thread leaves it. Start-up, the loop and the timed tasks
// run inside one catch-all at the thread entry, which sets state 6 and logs "Failed to run the
// download task, error:%s" (level 0) with the exception's text; the process goes on.
//
// Pause and Resume change the state in states 0-4 only: a task that failed (6), finished its
// check (5) or was stopped (7) keeps that state, so a failure is never reported as running.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/config/log_file.h"
#include "kernel/config/settings_store.h"
#include "kernel/core/timed_task_queue.h"
#include "kernel/platform/lock.h"
#include "kernel/platform/manual_reset_event.h"
#include "kernel/transfer/rate_measure.h"

namespace vlk {

class CacheBudget;
class DownloadStorage;
class DownloadStatistics;

enum class DownloaderState : int {
    kOpened = 0,
    kStarting = 1,
    kChecking = 2,
    kRunning = 3,
    kPaused = 4,
    kChecked = 5,
    kFailed = 6,
    kStopped = 7,
};

// What the host passes to Init. Empty texts mean "not given".
struct DownloaderOptions {
    std::string torrent_path;
    std::vector<uint8_t> allocation_flags;  // one byte per file
    bool only_check = false;
    std::string dest_path;
    std::string config_path;
    std::string log_name;
    std::string resume_path;
    std::string passphrase;
    int32_t code_page = 0;
};

class Downloader {
public:
    // The loop waits this long for the stop event between two passes.
    static constexpr int64_t kLoopWaitMs = 10;

    Downloader();
    virtual ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Virtual operations.
    // All selected data present; 0 unless running, paused or checked.
    virtual int IsFinished() const;
    // Every byte of the torrent present; 0 unless running, paused or checked.
    virtual int IsAllFinished() const;
    // Queues callback(context) on the task's timed tasks, delay_ms from now. Returns 1.
    virtual int AddTask(TimedTaskCallback callback, void* context, double delay_ms);

    // Stores the options, loads the settings, starts the rate measures and opens the log.
    // False when already initialised (nothing changes).
    bool Init(const DownloaderOptions& options);
    // Starts the task thread. Returns an opaque non-null value for the thread, or null when the
    // thread was already started, the task is not initialised or the thread could not start.
    void* Execute();
    // Stops the thread (joined), closes storage (saving resume data), clears the rate measures,
    // lets the cache sizer start over and returns the object to the not-initialised condition.
    // Returns 1; does nothing on a task that is not initialised.
    int Release();

    void Pause();
    void Resume();

    bool IsInit() const;
    DownloaderState State() const;
    bool IsOnlyCheckFile() const;
    // System id of the task thread; 0 before Execute.
    uint32_t ThreadId() const;

    // Sets a file's priority (1 high, 0 normal, -1 low, -2 skip). With apply_now exactly 1 the
    // priority task is queued at once. Returns 1 on success, 0 for an unknown file or a priority
    // outside -2..1. Priorities set before the files are open are applied when they open.
    int32_t SetFilePriority(int file_index, int priority, int apply_now);
    // Queues the priority task at once. Returns 1.
    int32_t ForceFilePriority();
    // Host limits in bytes per second (0 or less: unlimited). The result has no meaning.
    int32_t SetFixMaxDownloadRate(double limit);
    int32_t SetFixMaxUploadRate(double limit);
    double DownloadLimit() const;
    double UploadLimit() const;
    double DownloadLimitSetting() const;
    double UploadLimitSetting() const;

    // The limits in force compared with the task's measured rates (0 or less: unlimited).
    bool DownloadLimitExceeded();
    bool UploadLimitExceeded();
    // The automatic upload limit: while downloading, 1.5 times the download rate but never
    // below 51200 (102400 when 1.5 times the rate is below 51200), unless the host's own limit
    // is positive and not above that; once the selected files are complete the host's limit is
    // restored when it is higher. Returns the new upload limit in force.
    static double AutomaticUploadLimit(double download_rate, bool selected_complete,
                                       double upload_limit, double upload_limit_setting);

    // Seconds since the task was reset (Open or Init).
    double RunningTime() const;
    std::string LogPath() const;

    SettingsStore& Settings() { return settings_; }
    LogFile& Log() { return log_; }
    TimedTaskQueue& Tasks() { return tasks_; }
    RateMeasure& DownloadMeasure() { return download_measure_; }
    RateMeasure& UploadMeasure() { return upload_measure_; }
    DownloadStorage& Storage() { return *storage_; }
    const DownloadStatistics& Statistics() const { return *statistics_; }

    // How many times the priority task ran (it turns file priorities into piece weights once
    // the piece picker exists).
    uint32_t PriorityTaskRuns() const;

private:
    void Reset();
    void ApplySettings();
    // Sets the state when the task has not been stopped; false when it has.
    bool SetStateIfRunning(DownloaderState state);
    void SetState(DownloaderState state);
    bool IsRunning() const;
    void ThreadMain();
    // Start-up, then the loop; ThreadMain runs it and catches whatever it throws.
    void RunTask();
    // Turns an exception that reached the thread entry into state 6 and a log line.
    void FailWithException(const char* what) noexcept;
    bool StartUp();
    void RunLoop();
    void ApplyFilePriorities();
    static void PriorityTask(void* context);
    static void CacheSizerTask(void* context);
    static void UploadLimitTask(void* context);

    mutable RecursiveLock state_lock_;
    bool is_init_ = false;
    bool thread_started_ = false;
    DownloaderState state_ = DownloaderState::kOpened;
    DownloaderOptions options_;
    int bitstorm_mode_ = 1;
    double start_time_ = 0;
    double download_limit_setting_ = 0;
    double upload_limit_setting_ = 0;
    double download_limit_ = 0;
    double upload_limit_ = 0;
    bool completed_announced_ = false;
    // Written by the task thread as it starts, read by the host without the lock.
    std::atomic<uint32_t> thread_id_{0};
    uint32_t priority_task_runs_ = 0;
    // Priorities the host set, by file index (applied to the files when they are open).
    std::vector<std::pair<uint32_t, int8_t>> file_priorities_;

    // Members, constructed in this order and destroyed in reverse.
    RateMeasure download_measure_;
    RateMeasure upload_measure_;
    SettingsStore settings_;
    LogFile log_;
    TimedTaskQueue tasks_;
    std::unique_ptr<DownloadStorage> storage_;
    std::unique_ptr<DownloadStatistics> statistics_;
    std::unique_ptr<CacheBudget> cache_budget_;

    // Exist between Init and Release. running_event_ set = keep running; stop_event_ set = the
    // loop must end.
    std::unique_ptr<ManualResetEvent> running_event_;
    std::unique_ptr<ManualResetEvent> stop_event_;
    ManualResetEvent thread_ready_;
    std::thread thread_;
};

}  // namespace vlk
