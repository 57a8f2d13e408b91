#pragma once
// Downloader: one torrent being downloaded or seeded. It owns every per-torrent component
// (settings, log, timed tasks, rate measures, storage, statistics); the process's event loop
// runs its passes.
//
// Life cycle and states (State()):
//
//   Open (0) --Init--> 0 --Execute--> 1 starting --storage open--> 2 opening/checking
//        2 --start-up done--> 3 running <--Pause/Resume--> 4 paused
//        2 --only-check done--> 5 files checked
//        1/2 --torrent or files cannot be opened--> 6 failed
//        any --Release--> 7 stopped, then back to "not initialised" (Init may run again)
//
// Threads: the host calls the public operations from its own threads. Execute starts the
// start-up (open the files, the checking pass) on a start-up thread of the task's own, so the
// loop never waits for a disk while a task opens; when it is done the task joins the loop, which
// then runs every pass and every timed task. The start-up thread ends there: an idle task holds
// no thread. Release stops the start-up (its waits are bounded and watch the run event), takes
// the task off the loop (waiting for a pass that is running) and closes everything.
//
// Start-up: open the torrent and the files (state 1 -> 2), run the checking pass when the resume
// data does not match or only checking was asked for, apply the host's file priorities, queue
// the periodic tasks (cache sizer every 10 s, automatic upload limit every 60 s), then state 3
// (or 5, and the task never joins the loop, in only-check mode). Release drops the tasks this
// object queued for itself, so a task initialised again does not run them twice.
//
// A pass, RunOnce(now):
//
//   Service(now) on every registered participant -> completion (once per run) -> at most one due
//   timed task
//
// On the loop a pass runs when a peer's socket is ready (the connection manager's epoll set is
// watched), when WakeUp() is called (its eventfd is watched), or at the pass timer: the next
// timed task, and while peers are connected at most kBusyPassMs after the previous pass
// (kIdlePassMs when no data moved for a while). A task with no peers sleeps until its next
// timed task. All time comes from the clock given at
// construction (the monotonic clock by default), so a test drives the task with a manual clock:
// StartUpOnCallerThread, then RunOnce pass by pass.
//
// Limits: the download and the upload limit in force are the rates of two token buckets (see
// token_bucket.h), one per direction for the whole task. Each request spends its block from the
// download bucket and each block sent spends from the upload bucket; an empty bucket holds new
// requests or the next block back until the task's clock has refilled a block. The engine has no
// limit per peer, so the peers of a task share its buckets first come, first served. The buckets
// belong to the passes: they take the limit in force (an atomic the host sets) when they are used.
//
// Host threads: what a host reads (Figures: the Stat family, the finished queries) is the
// snapshot the loop publishes at the end of a pass (at most every kPublishSeconds while passes
// come often, at once when the state changed, and once more kPublishSeconds after the last
// one so a change is never left unpublished); off the loop (starting, checking, failed,
// released) no pass runs and the values are read when asked, so checking progress shows. So a
// host read never waits for a pass or a disk write. The limits are atomics, read back at once.
// AddSource, ChangeMaxUploads and file priorities are posted to the loop while the task is on
// it (OnTaskThread) and applied on the caller's thread otherwise, serialised with the hand-over
// to the loop by handover_lock_; a posted job that finds the task gone from the loop is
// dropped, so none runs after Release.
//
// Locks: state_lock_ guards the state changes, the options and the start flags. A state change
// and the stop made by Release are both taken under it, so a released task always ends in state
// 7 and never flips back to "running"; the state and the run flag are atomics, read without it.
// handover_lock_ guards on_loop_'s changes and the host's file priorities, and, while the task is
// off the loop, every touch of the loop-owned components (picker, rate measures, participants,
// trackers, connections), which take no lock of their own: start-up, release, the host's calls
// applied on its own thread and the host's snapshot all hold it then. While the task is on the
// loop they are bound to the loop thread (OwnerThread) and hosts read only the published
// snapshot. Lock order: state_lock_, then handover_lock_, then the store's and the groups' locks.
// No lock is held while Release waits for the loop, and a pass takes neither lock but for a state
// change and the copy of the file priorities.
//
// Failures: nothing thrown leaves start-up or a pass. Both run inside a catch-all, which sets
// state 6 and logs "Failed to run the download task, error:%s" (level 0) with the exception's
// text; the task leaves the loop and the process goes on.
//
// Pause and Resume change the state in states 0-4 only: a task that failed (6), finished its
// check (5) or was stopped (7) keeps that state, so a failure is never reported as running.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/config/log_file.h"
#include "kernel/config/settings_store.h"
#include "kernel/core/incoming_connection_sink.h"
#include "kernel/core/task_participant.h"
#include "kernel/core/task_snapshot.h"
#include "kernel/core/task_trackers.h"
#include "kernel/net/event_loop.h"
#include "kernel/peer/peer_host.h"
#include "kernel/peer/peer_queue.h"
#include "kernel/platform/clock_source.h"
#include "kernel/platform/lock.h"
#include "kernel/platform/manual_reset_event.h"
#include "kernel/platform/timed_task_queue.h"
#include "kernel/platform/wakeup_event.h"
#include "kernel/storage/disk_jobs.h"
#include "kernel/transfer/choker.h"
#include "kernel/transfer/peer_download.h"
#include "kernel/transfer/rate_measure.h"
#include "kernel/transfer/request_registry.h"
#include "kernel/transfer/task_picker.h"
#include "kernel/transfer/token_bucket.h"

namespace vlk {

class CacheBudget;
class ConnectionManager;
class DownloadStorage;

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

class Downloader final : public IncomingConnectionSink, public PeerHost, public DownloadServices {
public:
    // While peers are connected, the longest time between two passes: short while data moves
    // (limits, pipelines and block sends are looked after pass by pass), longer once nothing
    // moved for kBusySeconds (only the connections' timers are due then).
    static constexpr int64_t kBusyPassMs = 10;
    static constexpr int64_t kIdlePassMs = 100;
    static constexpr double kBusySeconds = 2.0;
    // The shortest time between two snapshots the loop publishes without a state change.
    static constexpr double kPublishSeconds = 0.1;

    // Told of every change of State(), with the new state, on the thread that made it and with
    // the state lock held: it must not wait for another thread that takes that lock.
    using StateObserver = std::function<void(DownloaderState)>;

    // clock empty = the monotonic clock. It times the timed tasks and the passes.
    explicit Downloader(ClockSource clock = {});
    ~Downloader() override;
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // All selected data present; 0 unless running, paused or checked, and 0 once the store has
    // failed (PieceStore::HasFailed).
    int IsFinished() const;
    // Every byte of the torrent present; 0 as for IsFinished.
    int IsAllFinished() const;
    // A connection accepted by the context, its handshake head already in the receive buffer.
    void AddIncomingConnection(std::unique_ptr<ConnectionSocket> socket) override;
    // A peer address from the host, a tracker or another peer (peer_id null when unknown); it
    // passes the connection manager's filter into the queue of addresses to dial (posted to the
    // loop while the task is on it). source: who offered it, kept in the peer list.
    void AddSource(const char* ip, int port, const uint8_t* peer_id,
                   PeerSource source = PeerSource::kHost);
    // Queues callback(context) on the task's timed tasks, delay_ms from now, and wakes the loop
    // so that its wait takes the new task into account. Returns 1.
    int AddTask(TimedTaskCallback callback, void* context, double delay_ms);

    // Stores the options, loads the settings, starts the rate measures and opens the log.
    // False when already initialised (nothing changes).
    bool Init(const DownloaderOptions& options);
    // Starts the task: start-up on its start-up thread, then the passes on the event loop.
    // Returns an opaque non-null value, or null when the task was already started, is not
    // initialised or no thread could start.
    void* Execute();
    // Stops the task (start-up ended, taken off the loop), closes storage (saving resume data),
    // clears the rate measures, lets the cache sizer start over and returns the object to the
    // not-initialised condition. Returns 1; does nothing on a task that is not initialised.
    // Called from a pass or timed task of this same task, it only stops it; a later Release from
    // another thread (or the destructor) finishes the job.
    int Release();

    // Runs start-up on the caller's thread instead of on the loop; the caller then
    // drives the task with RunOnce (tests do, with a manual clock). True when the task is
    // running; false when it is not initialised, was already started, failed, was stopped or
    // only checked its files.
    bool StartUpOnCallerThread();
    // One pass at now (seconds of the task's clock): services every participant, passes the
    // completion on once per run, and runs the head timed task when it is due. True when a timed
    // task ran. Only one thread runs passes: the event loop, or the caller that started the
    // task with StartUpOnCallerThread.
    bool RunOnce(double now);
    // Ends the loop's current or next wait at once (a socket became ready). Any thread.
    void WakeUp() override;
    // The task's clock.
    double Now() const override;

    // Participants are serviced by every pass (see task_participant.h); unregistering waits for
    // a pass that is calling them.
    void RegisterParticipant(TaskParticipant* participant);
    void UnregisterParticipant(TaskParticipant* participant);

    // Replaces the state observer (empty: none). The observer must stay valid until it is
    // replaced or the task is destroyed.
    void SetStateObserver(StateObserver observer);

    void Pause();
    void Resume();

    bool IsInit() const;
    // The task is on the loop: its passes run there and host calls are posted to it.
    bool OnLoop() const { return on_loop_.load(); }
    DownloaderState State() const;
    // What a host reads: the snapshot the loop published while the task is on the loop, values
    // read now otherwise. Any thread; never waits for a pass.
    std::shared_ptr<const TaskSnapshot> Figures();
    // Finished queries as a host sees them: IsFinished and IsAllFinished on Figures().
    int HostIsFinished();
    int HostIsAllFinished();
    bool IsOnlyCheckFile() const;
    // System id of the thread that runs the task's passes (the event loop's); 0 before Execute.
    uint32_t ThreadId() const;
    // Why the task last failed: Init refused, Execute could not start the task, or what put it
    // in state 6 (the torrent's or the storage's error text, a fatal disk error, an exception).
    // Empty when it has not failed since the last successful Init. Any thread.
    std::string LastError() const;
    // LastError copied into this object's host buffer; valid until the next call of this.
    const char* HostLastError();
    // Keeps text as the task's last failure. Any thread.
    void NoteError(std::string text);

    // Sets a file's priority (1 high, 0 normal, -1 low, -2 skip). With apply_now exactly 1 the
    // priority task is queued at once. Returns 1 on success, 0 for an unknown file or a priority
    // outside -2..1. Priorities set before the files are open are applied when they open.
    // While the task is on the loop the priority reaches the files through a job posted to it.
    int32_t SetFilePriority(int file_index, int priority, int apply_now);
    // The priority the host last set for a file; 0 when it set none.
    int FilePriority(int file_index) const;
    // Queues the priority task at once. Returns 1.
    int32_t ForceFilePriority();
    // Host limits in bytes per second (0 or less: unlimited); they set the buckets' rates. The
    // result has no meaning.
    int32_t SetFixMaxDownloadRate(double limit);
    int32_t SetFixMaxUploadRate(double limit);
    // The limits in force (the automatic upload limit may lower the upload one) and the host's.
    double DownloadLimit() const;
    double UploadLimit() const;
    double DownloadLimitSetting() const;
    double UploadLimitSetting() const;

    // The automatic upload limit: while downloading, 1.5 times the download rate but never
    // below kAutomaticUploadFloor, unless the host's own limit is positive and not above that;
    // once the selected files are complete only the host's own limit (none when 0) applies.
    // Returns the new upload limit in force.
    static constexpr double kAutomaticUploadFloor = 102400;
    static double AutomaticUploadLimit(double download_rate, bool selected_complete,
                                       double upload_limit, double upload_limit_setting);

    // Seconds since the task was reset (Open or Init).
    double RunningTime() const;
    std::string LogPath() const;

    TimedTaskQueue& Tasks() override { return tasks_; }
    RateMeasure& DownloadMeasure() { return download_measure_; }
    RateMeasure& UploadMeasure() { return upload_measure_; }
    DownloadStorage& Storage() { return *storage_; }
    ConnectionManager& Connections() { return *connections_; }
    const ConnectionManager& Connections() const { return *connections_; }

    // PeerHost.
    bool IsActive() const override;
    bool IsPaused() const override;
    DownloadServices* Transfer() override { return this; }
    Choker* PeerChoker() override { return &choker_; }
    // The choker's upload slots (n <= 0: unlimited), posted to the loop while the task is on it.
    // Returns 1.
    int32_t ChangeMaxUploads(int n);
    // Trackers: one more single-URL announce group (any state), and an announce of every group
    // now. Both are posted to the loop while the task is on it.
    void AddExtAnnounce(const char* url);
    void ReannounceAll();
    const TaskTrackers& Trackers() const { return *trackers_; }
    // The swarm's availability of the torrent's pieces in percent; 0 before start-up.
    double HealthRate() const { return picker_.AvailablePercent(); }

    // DownloadServices.
    PiecePicking* Picker() override;
    RequestRegistry& Requests() override { return requests_; }
    bool DownloadLimitReached() override;
    bool DownloadLimited() const override { return DownloadLimit() > 0; }
    void CountRequested(uint64_t bytes) override;
    bool SelectedComplete() const override { return IsFinished() != 0; }
    void CountReceived(uint64_t bytes, double rate_since) override;
    void CountRedundant(uint64_t bytes) override { redundant_bytes_ += bytes; }
    // Bytes of requested blocks that arrived once the task already had them.
    uint64_t RedundantBytes() const { return redundant_bytes_.load(); }
    void FatalWriteError(int error) override;
    void PieceCompleted(uint32_t piece) override;
    void PieceFailed(uint32_t piece) override;
    double SnubTime() const override;
    // On the loop the piece is verified on a disk worker and its verdict applied in a later
    // pass; driven by its caller, the task verifies it at once.
    void VerifyPiece(PieceStore& store, uint32_t piece, uint32_t offset) override;
    bool HasAllData() const override { return IsAllFinished() != 0; }
    LogFile& Log() override { return log_; }
    const SettingsStore& Settings() const override { return settings_; }
    WakeupEvent& Wakeup() { return wakeup_; }
    PieceStore* OpenStore() override;
    Sha1Hash InfoHash() const override;
    LocalEndpoint Local() const override;
    bool UploadLimitReached() override;
    void CountUploaded(uint64_t bytes) override;
    // On the loop a piece that is not in the read cache is read on a disk worker.
    UploadRead ReadForUpload(const BlockRequest& request, uint8_t* out) override;

private:
    class TrackerView;
    // What a posted job checks, on the loop, before it touches the task: the task may be gone.
    struct LoopLink {
        bool attached = false;
    };

    void Reset();
    void ApplySettings();
    // Runs job on the loop when the task is on it (dropped if it leaves first), else at once on
    // the caller's thread, serialised with the hand-over to the loop.
    void OnTaskThread(std::function<void()> job);
    // Posts job to the loop, dropped there if the task left it; handover_lock_ held, on_loop_.
    void PostLocked(std::function<void()> job);
    // Copies what a host reads; on the thread that owns the components.
    std::shared_ptr<const TaskSnapshot> BuildSnapshot();
    // Loop thread, end of a pass: publishes when the state changed or kPublishSeconds passed
    // since the last publication, else leaves it to a later pass.
    void PublishIfDue();
    void Publish();
    // The loop-owned components' owner check: the loop thread while the task is on it, none off
    // it (every thread that touches them then holds handover_lock_).
    void BindOwners(std::thread::id owner);
    // Sets the state and tells the observer; state_lock_ must be held.
    void ChangeState(DownloaderState state);
    // Sets the state when the task has not been stopped; false when it has.
    bool SetStateIfRunning(DownloaderState state);
    void SetState(DownloaderState state);
    // Logs the storage's error text at level 0, then enters state 6 (nothing once stopped).
    void FailStartUp();
    bool IsRunning() const;
    // The start-up thread: start-up, then the task joins the loop.
    void StartUpMain();
    // Turns an exception that reached start-up or a pass into state 6 and a log line.
    void FailWithException(const char* what) noexcept;
    bool StartUp();
    // Start-up and the only-check ending; true when the passes are to run.
    bool Begin();
    // Loop thread: watches the peers' sockets and the wake-up, and runs the first pass.
    void Attach();
    // Loop thread: ends every watch and the pass timer (nothing of this task runs afterwards).
    void Detach();
    // Loop thread: one pass with the sockets' events, then the pass timer is set again.
    void LoopPass();
    // Seconds until the next pass is due without any event.
    double NextPassDelay() const;
    void ApplyFilePriorities();
    static void PriorityTask(void* context);
    static void CacheSizerTask(void* context);
    static void PeerCountTask(void* context);
    static void DepartedSeedsTask(void* context);
    static void UploadLimitTask(void* context);
    // Applies AutomaticUploadLimit with the current download rate.
    void UpdateUploadLimit();
    void BeginAnnouncing();
    void StopAnnouncing();
    TrackerIdentity Identity() const;
    uint32_t RerequestInterval() const;
    // Thread of the passes: the buckets, at the limits in force.
    TokenBucket& DownloadBucket();
    TokenBucket& UploadBucket();

    mutable RecursiveLock state_lock_;
    mutable std::mutex handover_lock_;
    bool is_init_ = false;
    // Set by Execute or StartUpOnCallerThread: the task has begun and cannot begin again.
    bool thread_started_ = false;
    // Changed under state_lock_, read without it.
    std::atomic<DownloaderState> state_{DownloaderState::kOpened};
    // The run event is set (the task has not been stopped); changed with it under state_lock_.
    std::atomic<bool> running_{false};
    StateObserver state_observer_;
    DownloaderOptions options_;
    double start_time_ = 0;
    std::atomic<double> download_limit_setting_{0};
    std::atomic<double> upload_limit_setting_{0};
    std::atomic<double> download_limit_{0};
    std::atomic<double> upload_limit_{0};
    // Thread of the passes: refilled at download_limit_ and upload_limit_ from the task's clock
    // (DownloadBucket, UploadBucket).
    TokenBucket download_bucket_;
    TokenBucket upload_bucket_;
    // Thread of the passes: the participants were told of the completion in this run.
    bool completed_announced_ = false;
    // The selected files were found complete in this run (the automatic upload limit was
    // lifted then).
    bool selected_complete_seen_ = false;
    // The loop's thread id once Execute ran; read by the host without the lock.
    std::atomic<uint32_t> thread_id_{0};
    std::atomic<uint64_t> redundant_bytes_{0};
    // The last failure text and its copy handed to the host; a leaf lock, taken under any other.
    mutable std::mutex error_lock_;
    std::string last_error_;
    std::string host_error_;
    // Priorities the host set, by file index (applied to the files when they are open); under
    // handover_lock_.
    std::vector<std::pair<uint32_t, int8_t>> file_priorities_;
    // Files of the open torrent (0 while it is not open), for the per-file have sizes.
    std::atomic<uint32_t> file_count_{0};
    // Set on the loop by Attach and Detach, under handover_lock_.
    std::atomic<bool> on_loop_{false};
    const std::shared_ptr<LoopLink> link_ = std::make_shared<LoopLink>();
    TaskSnapshotSlot published_;

    // Members, constructed in this order and destroyed in reverse.
    RateMeasure download_measure_;
    RateMeasure upload_measure_;
    SettingsStore settings_;
    LogFile log_;
    TimedTaskQueue tasks_;
    TaskParticipants participants_;
    std::unique_ptr<DownloadStorage> storage_;
    std::unique_ptr<CacheBudget> cache_budget_;
    RequestRegistry requests_;
    TaskPicker picker_;
    Choker choker_;
    // Peers go before storage: connections read blocks from the store until they are closed.
    std::unique_ptr<ConnectionManager> connections_;
    std::unique_ptr<TrackerView> tracker_view_;
    std::unique_ptr<TaskTrackers> trackers_;

    // Exists between Init and Release: set = keep running. Release resets it and signals
    // wakeup_, which brings the next pass at once.
    std::unique_ptr<ManualResetEvent> running_event_;
    WakeupEvent wakeup_;
    std::thread startup_thread_;
    // The task's work on the disk workers; their results come back to the passes. Goes first:
    // the jobs use the store, and wake the task when done.
    DiskJobs disk_jobs_{[this] { wakeup_.Signal(); }};
    // Loop thread: pieces being read for uploads, and those whose read failed (the next
    // request of such a piece fails, as a read on the spot would have).
    std::set<uint32_t> loading_pieces_;
    std::set<uint32_t> unreadable_pieces_;

    // Loop thread only: the watches and the pass timer while the task is on the loop.
    bool attached_ = false;
    bool in_pass_ = false;
    // When a block last arrived or went out (task clock).
    double last_transfer_time_ = -1e18;
    // The last publication: when (loop clock) and at which state;
    // a later one is due.
    double last_publish_time_ = -1e18;
    DownloaderState published_state_ = DownloaderState::kOpened;
    bool publish_pending_ = false;
    EventLoop::WatchId sockets_watch_ = 0;
    EventLoop::WatchId wakeup_watch_ = 0;
    EventLoop::TimerId pass_timer_ = 0;
};

}  // namespace vlk
