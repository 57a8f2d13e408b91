#include "kernel/core/downloader.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <optional>

#include "kernel/config/setting_defaults.h"
#include "kernel/core/context.h"
#include "kernel/core/global_var.h"
#include "kernel/net/encoding.h"
#include "kernel/net/sha1.h"
#include "kernel/peer/connection_manager.h"
#include "kernel/platform/clock.h"
#include "kernel/storage/cache_budget.h"
#include "kernel/storage/download_storage.h"
#include "kernel/tracker/tracker_host.h"

namespace vlk {

namespace {

// The automatic upload limit is recomputed this often.
constexpr double kUploadLimitTaskDelayMs = 60000;
// The peer-count sampler counts seeds, download and upload peers this often.
constexpr double kPeerCountTaskDelayMs = 10000;
// The memory of departed seeds forgets old entries this often.
constexpr double kDepartedSeedsTaskDelayMs = 600000;
// Fudge of the download measure (the upload measure's comes from the settings).
constexpr double kDownloadRateFudge = 1.0;

bool HasProgress(DownloaderState state) {
    return state == DownloaderState::kRunning || state == DownloaderState::kPaused ||
           state == DownloaderState::kChecked;
}

}  // namespace

// What the announce groups read of the task and where their peers go.
class Downloader::TrackerView final : public TrackerHost {
public:
    explicit TrackerView(Downloader& task) : task_(task) {}

    uint64_t Downloaded() override { return task_.download_measure_.Total(); }
    uint64_t Uploaded() override { return task_.upload_measure_.Total(); }
    uint64_t Left() override {
        if (!task_.storage_->IsOpen()) return 0;
        const StoreStatistics stats = task_.storage_->store().Statistics();
        return stats.total_length > stats.total_have ? stats.total_length - stats.total_have : 0;
    }
    uint32_t PeerCount() override {
        return static_cast<uint32_t>(task_.connections_->ConnectionCount());
    }
    uint32_t MaxInitiate() override {
        return static_cast<uint32_t>(std::max<int64_t>(task_.settings_.Get(kMaxInitiate), 0));
    }
    // A negative setting reads as a huge count: no URL is ever given up.
    uint32_t MaxTrackerFailure() override {
        return static_cast<uint32_t>(task_.settings_.Get(kMaxTrackerFailure));
    }
    bool IsComplete() override { return task_.IsAllFinished() != 0; }
    bool IsStopped() override { return !task_.IsRunning(); }
    bool NoPeerId() override { return task_.settings_.Get(kNoPeerId) == 1; }
    std::string ReportIp() override { return task_.settings_.Get(kReportIp); }
    void AddPeer(const std::string& ip, uint16_t port, const uint8_t* peer_id) override {
        task_.AddSource(ip.c_str(), port, peer_id, PeerSource::kTracker);
    }
    void WakeUp() override { task_.WakeUp(); }
    bool UdpTrackersWithoutProxy() override {
        return task_.settings_.Get(kUdpTrackersWithoutProxy) != 0;
    }
    void Note(int level, const std::string& text) override {
        task_.log_.Write(level, "%s", text.c_str());
    }

private:
    Downloader& task_;
};

Downloader::Downloader(ClockSource clock)
    // The limits and the rates read the task's clock, like its timed tasks and passes.
    : download_bucket_([this] { return tasks_.Now(); }),
      upload_bucket_([this] { return tasks_.Now(); }),
      download_measure_([this] { return tasks_.Now(); }),
      upload_measure_([this] { return tasks_.Now(); }),
      tasks_(std::move(clock)),
      storage_(std::make_unique<DownloadStorage>()),
      // The sizer's pauses between actions run on the task's clock, like its timed tasks.
      cache_budget_(std::make_unique<CacheBudget>([this] { return tasks_.Now(); })),
      connections_(std::make_unique<ConnectionManager>(*this)),
      tracker_view_(std::make_unique<TrackerView>(*this)),
      trackers_(std::make_unique<TaskTrackers>(*tracker_view_, tasks_)) {
    Reset();
}

// Releasing ends start-up and takes the task off the loop, so nothing runs for it afterwards.
Downloader::~Downloader() {
    Release();
}

void Downloader::Reset() {
    ScopedLock guard(state_lock_);
    is_init_ = false;
    thread_started_ = false;
    ChangeState(DownloaderState::kOpened);
    options_ = DownloaderOptions{};
    start_time_ = WallSeconds();
    download_limit_setting_ = upload_limit_setting_ = 0;
    download_limit_ = upload_limit_ = 0;
    completed_announced_ = false;
    selected_complete_seen_ = false;
    thread_id_ = 0;
}

bool Downloader::Init(const DownloaderOptions& options) {
    {
        ScopedLock guard(state_lock_);
        if (is_init_) {
            NoteError("The task is already initialised; release it first");
            return false;
        }
        Reset();
        NoteError({});
        {
            std::lock_guard hold(handover_lock_);
            file_priorities_.clear();
        }
        options_ = options;
        running_event_ = std::make_unique<ManualResetEvent>(true);
        running_ = true;
        // A wake-up left over from the previous run would only cost one early pass; drop it.
        wakeup_.Clear();
        ApplySettings();
        is_init_ = true;
    }
    // Outside the state lock: a re-choke asks the task's state.
    choker_.Init(
        &tasks_, [this] { return IsFinished() != 0; }, static_cast<int>(settings_.Get(kMaxUploads)),
        static_cast<int>(settings_.Get(kMinUploads)));
    return true;
}

void Downloader::ApplySettings() {
    // Loading also empties the store when the file is missing (or no path was given), so a
    // task initialised again never keeps the settings of its previous run.
    settings_.Load(options_.config_path.c_str());

    const double period = settings_.Get(kMaxRatePeriod);
    {
        // Off the loop: a host's snapshot reads the measures under the same lock.
        std::lock_guard hold(handover_lock_);
        download_measure_.Start(period, kDownloadRateFudge);
        upload_measure_.Start(period, settings_.Get(kUploadRateFudge));
    }

    // The log is named after the host's log name, or else after the SHA-1 of the torrent path
    // text, so two tasks for different torrent files never share a log.
    std::string name = options_.log_name;
    if (name.empty()) {
        const Sha1Hash digest = Sha1Of(options_.torrent_path.data(), options_.torrent_path.size());
        name = HexUpper(digest.data(), digest.size());
    }
    log_.Close();
    log_.SetName(name, false);
    log_.Open();

    download_limit_setting_ = settings_.Get(kMaxDownloadRate);
    upload_limit_setting_ = settings_.Get(kMaxUploadRate);
    download_limit_ = download_limit_setting_.load();
    upload_limit_ = upload_limit_setting_.load();
}

void* Downloader::Execute() {
    ScopedLock guard(state_lock_);
    if (!is_init_) {
        NoteError("The task is not initialised");
        return nullptr;
    }
    if (thread_started_ || startup_thread_.joinable()) {
        NoteError("The task was already started");
        return nullptr;
    }
    const uint32_t loop_thread = EventLoop::Instance().ThreadId();
    if (loop_thread == 0) {
        NoteError("The event loop is not running");
        return nullptr;
    }
    try {
        startup_thread_ = std::thread([this] { StartUpMain(); });
    } catch (const std::exception& error) {
        NoteError(std::string("The task's start-up thread could not start: ") + error.what());
        return nullptr;
    }
    thread_started_ = true;
    thread_id_ = loop_thread;
    return this;
}

int Downloader::Release() {
    {
        ScopedLock guard(state_lock_);
        // Nothing runs before Init or after a completed release.
        if (!running_event_) return 1;
        running_event_->Reset();
        running_ = false;
        ChangeState(DownloaderState::kStopped);
    }
    // Brings a pass at once; it sees the reset run event and takes the task off the loop.
    wakeup_.Signal();

    // A pass or timed task of this task that releases it cannot wait for itself, and the pass
    // still uses the connections and storage: the task is only told to stop, and a later Release
    // from another thread (or the destructor) finishes the job.
    EventLoop& loop = EventLoop::Instance();
    if (loop.IsLoopThread() && in_pass_) return 1;
    if (startup_thread_.joinable()) {
        if (startup_thread_.get_id() == std::this_thread::get_id()) return 1;
        // Every wait of start-up is bounded and watches the run event reset above.
        startup_thread_.join();
    }
    // Queued after the start-up's hand-over to the loop, so nothing of this task runs on the
    // loop once it returns. A task that never went to the loop (not executed, or driven by its
    // caller) has nothing there.
    if (thread_id_.load() != 0) loop.RunSync([this] { Detach(); });
    // The disk work of the passes ends before the files close; what it would have reported
    // is moot now.
    disk_jobs_.Finish();
    StopAnnouncing();
    loading_pieces_.clear();
    unreadable_pieces_.clear();

    {
        // A host call applied on its own thread meanwhile waits for the peers to be gone.
        std::lock_guard hold(handover_lock_);
        connections_->Stop();
        choker_.Reset();
        picker_.Reset();
        requests_.Clear();
        download_measure_.Clear();
        upload_measure_.Clear();
    }
    file_count_ = 0;
    storage_->Close();
    redundant_bytes_ = 0;
    // The cache sizer acts on the first run of a new start, not 120 s after the previous one.
    cache_budget_->Reset();
    // Periodic tasks of this run would otherwise pile up when the task is initialised again.
    tasks_.RemoveTasksFor(this);

    ScopedLock guard(state_lock_);
    running_event_.reset();
    thread_started_ = false;
    thread_id_ = 0;
    is_init_ = false;
    return 1;
}

// The state is an atomic the passes read: the change is made here, so the host reads it back at
// once, and the wake-up brings a pass that acts on it and publishes.
void Downloader::Pause() {
    {
        ScopedLock guard(state_lock_);
        if (static_cast<int>(state_.load()) <= static_cast<int>(DownloaderState::kPaused))
            ChangeState(DownloaderState::kPaused);
    }
    WakeUp();
}

void Downloader::Resume() {
    {
        ScopedLock guard(state_lock_);
        if (static_cast<int>(state_.load()) <= static_cast<int>(DownloaderState::kPaused))
            ChangeState(DownloaderState::kRunning);
    }
    WakeUp();
}

void Downloader::SetStateObserver(StateObserver observer) {
    ScopedLock guard(state_lock_);
    state_observer_ = std::move(observer);
}

void Downloader::ChangeState(DownloaderState state) {
    if (state_ == state) return;
    state_ = state;
    if (state_observer_) state_observer_(state);
}

bool Downloader::IsInit() const {
    ScopedLock guard(state_lock_);
    return is_init_;
}

DownloaderState Downloader::State() const {
    // Written under state_lock_; a host's read never waits for the loop.
    return state_.load();
}

bool Downloader::IsOnlyCheckFile() const {
    ScopedLock guard(state_lock_);
    return options_.only_check;
}

uint32_t Downloader::ThreadId() const {
    return thread_id_.load();
}

std::shared_ptr<const TaskSnapshot> Downloader::Figures() {
    if (on_loop_.load()) return published_.Load();
    // No pass runs: the task starts or checks (its progress shows), was only checked, failed or
    // was released. The components take no lock: off the loop every thread that touches them
    // holds handover_lock_, and the task does not join the loop meanwhile.
    std::lock_guard hold(handover_lock_);
    if (on_loop_.load()) return published_.Load();
    return BuildSnapshot();
}

int Downloader::HostIsFinished() {
    return HasProgress(State()) && Figures()->SelectedComplete() ? 1 : 0;
}

int Downloader::HostIsAllFinished() {
    return HasProgress(State()) && Figures()->AllComplete() ? 1 : 0;
}

std::shared_ptr<const TaskSnapshot> Downloader::BuildSnapshot() {
    auto snapshot = std::make_shared<TaskSnapshot>();
    ReadStorageFigures(storage_->store(), file_count_.load(), *snapshot);
    snapshot->downloaded = download_measure_.Total();
    snapshot->uploaded = upload_measure_.Total();
    snapshot->download_rate = download_measure_.Rate();
    snapshot->upload_rate = upload_measure_.Rate();
    snapshot->counts = connections_->Counts();
    snapshot->kinds = connections_->LastPeerKinds();
    snapshot->health_rate = picker_.AvailablePercent();
    snapshot->departed_seeds = connections_->DepartedSeedCount();
    snapshot->peers = connections_->Snapshot(SIZE_MAX);
    snapshot->outgoing = connections_->OutgoingEndpoints(SIZE_MAX);
    snapshot->trackers = trackers_->Rows();
    snapshot->total_seeds = trackers_->TotalSeeds();
    snapshot->total_peers = trackers_->TotalPeers();
    return snapshot;
}

void Downloader::Publish() {
    std::shared_ptr<const TaskSnapshot> snapshot = BuildSnapshot();
    published_state_ = State();
    published_.Store(std::move(snapshot));
    last_publish_time_ = EventLoop::Now();
    publish_pending_ = false;
}

void Downloader::PublishIfDue() {
    // A tracker's answer is shown at once, like a state change: a host reads its rows only here.
    const bool answered = trackers_->TakeAnswered();
    if (answered || State() != published_state_ ||
        EventLoop::Now() - last_publish_time_ >= kPublishSeconds) {
        Publish();
    } else {
        publish_pending_ = true;
    }
}

void Downloader::OnTaskThread(std::function<void()> job) {
    // On the loop with the task attached, the caller owns the task already.
    if (EventLoop::Instance().IsLoopThread() && link_->attached) {
        job();
        return;
    }
    std::lock_guard hold(handover_lock_);
    if (on_loop_.load()) {
        PostLocked(std::move(job));
    } else {
        job();
    }
}

void Downloader::PostLocked(std::function<void()> job) {
    EventLoop::Instance().Post([this, link = link_, job = std::move(job)] {
        // Released since: the task may be gone, only the link is still there.
        if (!link->attached) return;
        job();
        // A pass acts on the change and publishes it.
        WakeUp();
    });
}
int Downloader::IsFinished() const {
    if (!HasProgress(State())) return 0;
    const StoreStatistics stats = storage_->store().Statistics();
    // A failed store may count a file whose bytes are out of order: nothing is finished.
    if (!stats.open || stats.failed) return 0;
    return stats.selected_have >= stats.selected_length ? 1 : 0;
}

int Downloader::IsAllFinished() const {
    if (!HasProgress(State())) return 0;
    const StoreStatistics stats = storage_->store().Statistics();
    if (!stats.open || stats.failed) return 0;
    return stats.total_have >= stats.total_length ? 1 : 0;
}

int Downloader::AddTask(TimedTaskCallback callback, void* context, double delay_ms) {
    tasks_.AddTask(callback, context, delay_ms);
    wakeup_.Signal();
    return 1;
}

int32_t Downloader::SetFilePriority(int file_index, int priority, int apply_now) {
    if (file_index < 0 || priority < kPriorityNotWanted || priority > 1) return 0;
    const auto index = static_cast<uint32_t>(file_index);
    {
        std::lock_guard hold(handover_lock_);
        if (on_loop_.load()) {
            // The files are open while the task is on the loop: their count is known.
            if (index >= file_count_.load()) return 0;
            PostLocked([this, index, priority] {
                storage_->store().SetFilePriority(FileIndex(index), priority);
            });
        } else {
            const std::optional<bool> taken =
                storage_->store().SetFilePriority(FileIndex(index), priority);
            if (taken && !*taken) return 0;
        }
        // Before the files are open the index cannot be checked (the torrent is read during
        // start-up); an unknown index is then ignored when the priorities are applied.
        // Remember it, so that it also holds after the files are opened again.
        auto it = std::find_if(file_priorities_.begin(), file_priorities_.end(),
                               [index](const auto& entry) { return entry.first == index; });
        if (it != file_priorities_.end()) {
            it->second = static_cast<int8_t>(priority);
        } else {
            file_priorities_.emplace_back(index, static_cast<int8_t>(priority));
        }
    }
    // Queued behind the job above, so the task applies the priority the host just set.
    if (apply_now == 1) return AddTask(&Downloader::PriorityTask, this, 0);
    return 1;
}

int Downloader::FilePriority(int file_index) const {
    std::lock_guard hold(handover_lock_);
    for (const auto& [index, priority] : file_priorities_) {
        if (static_cast<int>(index) == file_index) return priority;
    }
    return 0;
}

int32_t Downloader::ForceFilePriority() {
    return AddTask(&Downloader::PriorityTask, this, 0);
}

void Downloader::ApplyFilePriorities() {
    std::vector<std::pair<uint32_t, int8_t>> priorities;
    {
        std::lock_guard hold(handover_lock_);
        priorities = file_priorities_;
    }
    // An unknown index is refused by the store and ignored here.
    for (const auto& [index, priority] : priorities) {
        storage_->store().SetFilePriority(FileIndex(index), priority);
    }
}

void Downloader::PriorityTask(void* context) {
    // The files' priorities, then the pieces' weights.
    auto* self = static_cast<Downloader*>(context);
    self->ApplyFilePriorities();
    self->picker_.ApplyPriorities();
}

void Downloader::PeerCountTask(void* context) {
    auto* self = static_cast<Downloader*>(context);
    self->AddTask(&Downloader::PeerCountTask, self, kPeerCountTaskDelayMs);
    self->connections_->SamplePeerKinds();
}

void Downloader::DepartedSeedsTask(void* context) {
    auto* self = static_cast<Downloader*>(context);
    self->AddTask(&Downloader::DepartedSeedsTask, self, kDepartedSeedsTaskDelayMs);
    self->connections_->PruneDepartedSeeds(self->Now());
}

void Downloader::CacheSizerTask(void* context) {
    auto* self = static_cast<Downloader*>(context);
    self->AddTask(&Downloader::CacheSizerTask, self, kCacheResizeTaskDelayMs);
    self->storage_->store().ResizeCaches(*self->cache_budget_);
}

double Downloader::AutomaticUploadLimit(double download_rate, bool selected_complete,
                                        double upload_limit, double upload_limit_setting) {
    // A seed uploads as fast as the host lets it: the automatic limit only keeps a download's
    // uploads in proportion while it still needs the swarm.
    if (selected_complete) return upload_limit_setting;
    // The floor keeps the limit rising with the rate: a slow download is never held to less
    // than a faster one.
    const double automatic = std::max(download_rate * 1.5, kAutomaticUploadFloor);
    if (upload_limit_setting > 0 && upload_limit_setting <= automatic) return upload_limit;
    return automatic;
}

void Downloader::UpdateUploadLimit() {
    const double rate = download_measure_.Rate();
    const bool complete = IsFinished() != 0;
    // A limit the host sets meanwhile wins: the exchange fails when the limit changed.
    double limit = upload_limit_.load();
    upload_limit_.compare_exchange_strong(
        limit, AutomaticUploadLimit(rate, complete, limit, upload_limit_setting_.load()));
}

void Downloader::UploadLimitTask(void* context) {
    auto* self = static_cast<Downloader*>(context);
    self->AddTask(&Downloader::UploadLimitTask, self, kUploadLimitTaskDelayMs);
    self->UpdateUploadLimit();
}

// The limits are atomics the passes read: the host's value holds at once, with no job posted.
int32_t Downloader::SetFixMaxDownloadRate(double limit) {
    download_limit_setting_ = limit;
    download_limit_ = limit;
    return 1;
}

int32_t Downloader::SetFixMaxUploadRate(double limit) {
    upload_limit_setting_ = limit;
    upload_limit_ = limit;
    return 1;
}

namespace {

// The bucket at the limit in force (a changed limit keeps what the bucket earned so far).
TokenBucket& AtLimit(TokenBucket& bucket, double limit) {
    if (bucket.Rate() != limit) bucket.SetRate(limit);
    return bucket;
}

}  // namespace

TokenBucket& Downloader::DownloadBucket() {
    return AtLimit(download_bucket_, download_limit_.load());
}

TokenBucket& Downloader::UploadBucket() {
    return AtLimit(upload_bucket_, upload_limit_.load());
}

double Downloader::DownloadLimit() const {
    return download_limit_.load();
}

double Downloader::UploadLimit() const {
    return upload_limit_.load();
}

double Downloader::DownloadLimitSetting() const {
    return download_limit_setting_.load();
}

double Downloader::UploadLimitSetting() const {
    return upload_limit_setting_.load();
}

double Downloader::RunningTime() const {
    ScopedLock guard(state_lock_);
    return WallSeconds() - start_time_;
}

std::string Downloader::LogPath() const {
    return log_.Path();
}

bool Downloader::IsRunning() const {
    return running_.load();
}

bool Downloader::SetStateIfRunning(DownloaderState state) {
    ScopedLock guard(state_lock_);
    if (!running_) return false;
    ChangeState(state);
    return true;
}

void Downloader::SetState(DownloaderState state) {
    ScopedLock guard(state_lock_);
    // Release owns the final word: a stopped task stays stopped.
    if (state_ == DownloaderState::kStopped) return;
    ChangeState(state);
}

bool Downloader::StartUp() {
    if (!SetStateIfRunning(DownloaderState::kStarting)) return false;

    DownloaderOptions options;
    {
        ScopedLock guard(state_lock_);
        options = options_;
    }
    const StorageOpenResult opened =
        storage_->Open(options.torrent_path, &log_, &settings_, running_event_.get(),
                       options.allocation_flags, options.dest_path, options.resume_path,
                       options.passphrase, options.code_page, options.only_check);
    if (opened != StorageOpenResult::kOk) {
        if (opened == StorageOpenResult::kTorrentFailed)
            log_.Write(0, "Failed to open torrent file!");
        FailStartUp();
        return false;
    }
    file_count_ = static_cast<uint32_t>(storage_->torrent().files().size());
    if (!SetStateIfRunning(DownloaderState::kChecking)) return false;

    if (storage_->NeedsCheck() || options.only_check) {
        log_.Write(3, "Checking destination files(directory)...");
        storage_->CheckAll();
    }
    if (!storage_->FinishOpening()) {
        FailStartUp();
        return false;
    }
    if (!IsRunning()) return false;

    ApplyFilePriorities();
    {
        // A host's snapshot reads the picker meanwhile, under the same lock.
        std::lock_guard hold(handover_lock_);
        picker_.Start(storage_->store(), static_cast<uint32_t>(std::max<int64_t>(
                                             settings_.Get(kRarestFirstCutoff), 0)));
    }
    AddTask(&Downloader::CacheSizerTask, this, 0);
    AddTask(&Downloader::UploadLimitTask, this, kUploadLimitTaskDelayMs);
    {
        // A paused task takes sources while it starts: the host's land before or after this.
        std::lock_guard hold(handover_lock_);
        connections_->Start();
    }
    AddTask(&Downloader::PeerCountTask, this, kPeerCountTaskDelayMs);
    AddTask(&Downloader::DepartedSeedsTask, this, kDepartedSeedsTaskDelayMs);
    return SetStateIfRunning(DownloaderState::kRunning);
}

void Downloader::StartUpMain() {
    // Nothing may leave the thread: an exception here would end the host process. Whatever
    // start-up throws (an allocation that fails, a fault of a checking worker handed over by the
    // checking pass) fails the task instead.
    bool run = false;
    try {
        run = Begin();
    } catch (const std::exception& error) {
        FailWithException(error.what());
    } catch (...) {
        FailWithException("unknown exception");
    }
    {
        // The last values start-up leaves, for the host until the loop's first pass publishes.
        std::lock_guard hold(handover_lock_);
        Publish();
    }
    if (run) EventLoop::Instance().Post([this] { Attach(); });
}

void Downloader::FailWithException(const char* what) noexcept {
    // The line goes first, so a host that sees state 6 finds the reason in the log.
    try {
        log_.Write(0, "Failed to run the download task, error:%s", what);
        NoteError(std::string("Failed to run the download task, error:") + what);
    } catch (...) {
        // The line is lost; the state below still tells the host.
    }
    try {
        SetState(DownloaderState::kFailed);
    } catch (...) {
    }
}

std::string Downloader::LastError() const {
    std::lock_guard hold(error_lock_);
    return last_error_;
}

const char* Downloader::HostLastError() {
    std::lock_guard hold(error_lock_);
    host_error_ = last_error_;
    return host_error_.c_str();
}

void Downloader::NoteError(std::string text) {
    std::lock_guard hold(error_lock_);
    last_error_ = std::move(text);
}

void Downloader::FailStartUp() {
    const std::string error = storage_->LastErrorText();
    // For the host, the store's own text where it tells the same error with the operation and
    // the file ('Cannot create "/x/y": 20:Not a directory' for "20:Not a directory").
    std::string reason = storage_->store().LastErrorText();
    if (error.empty() || reason.size() <= error.size() ||
        reason.compare(reason.size() - error.size(), error.size(), error) != 0)
        reason = error;
    if (reason.empty()) reason = "The destination files could not be opened";
    ScopedLock guard(state_lock_);
    // Release owns the final word: a stopped task stays stopped and logs no failure.
    if (state_ == DownloaderState::kStopped) return;
    // The line and the text go first, so a host that sees state 6 finds the reason.
    if (!error.empty()) log_.Write(0, "%s", error.c_str());
    NoteError(std::move(reason));
    ChangeState(DownloaderState::kFailed);
}

bool Downloader::Begin() {
    if (!StartUp()) return false;
    if (IsOnlyCheckFile()) {
        SetStateIfRunning(DownloaderState::kChecked);
        return false;
    }
    // Running, and not only checking: the trackers are told, and learn whether the data was
    // all there to begin with.
    BeginAnnouncing();
    return true;
}

bool Downloader::StartUpOnCallerThread() {
    {
        ScopedLock guard(state_lock_);
        if (!is_init_ || thread_started_) return false;
        thread_started_ = true;
    }
    return Begin();
}

bool Downloader::RunOnce(double now) {
    connections_->ServiceAll(now);
    participants_.ServiceAll(now);
    // The selected files just became complete: the automatic upload limit goes at once, not
    // at the limit task's next run.
    if (!selected_complete_seen_ && IsFinished()) {
        selected_complete_seen_ = true;
        UpdateUploadLimit();
    }
    if (!completed_announced_ && IsAllFinished()) {
        completed_announced_ = true;
        participants_.TellCompleted();
    }
    return tasks_.Poll(now);
}

void Downloader::Attach() {
    if (attached_ || !IsRunning()) return;
    EventLoop& loop = EventLoop::Instance();
    sockets_watch_ = loop.Watch(connections_->PollFd(), EPOLLIN, [this](uint32_t) { LoopPass(); });
    wakeup_watch_ = loop.Watch(wakeup_.fd(), EPOLLIN, [this](uint32_t) { LoopPass(); });
    attached_ = true;
    link_->attached = true;
    {
        std::lock_guard hold(handover_lock_);
        BindOwners(std::this_thread::get_id());
        on_loop_ = true;
    }
    LoopPass();
}

void Downloader::Detach() {
    if (!attached_) return;
    EventLoop& loop = EventLoop::Instance();
    loop.Unwatch(sockets_watch_);
    loop.Unwatch(wakeup_watch_);
    loop.CancelTimer(pass_timer_);
    sockets_watch_ = wakeup_watch_ = 0;
    pass_timer_ = 0;
    attached_ = false;
    // Jobs posted until now find the task gone; later host calls run on their own threads.
    link_->attached = false;
    std::lock_guard hold(handover_lock_);
    on_loop_ = false;
    BindOwners(std::thread::id());
}

void Downloader::BindOwners(std::thread::id owner) {
    download_measure_.BindOwner(owner);
    upload_measure_.BindOwner(owner);
    picker_.BindOwner(owner);
    participants_.BindOwner(owner);
    trackers_->BindOwner(owner);
    connections_->BindOwner(owner);
}

void Downloader::LoopPass() {
    if (!attached_) return;
    EventLoop& loop = EventLoop::Instance();
    loop.CancelTimer(pass_timer_);
    pass_timer_ = 0;
    if (!IsRunning()) {
        Detach();
        return;
    }
    bool failed = false;
    in_pass_ = true;
    try {
        // Consumed before the pass looks for the work that came with it.
        wakeup_.Clear();
        disk_jobs_.RunCompleted();
        connections_->PollNow();
        RunOnce(tasks_.Now());
        connections_->SyncInterest();
    } catch (const std::exception& error) {
        FailWithException(error.what());
        failed = true;
    } catch (...) {
        FailWithException("unknown exception");
        failed = true;
    }
    in_pass_ = false;
    if (failed || !IsRunning()) {
        Detach();
        return;
    }
    PublishIfDue();
    const double delay = NextPassDelay();
    if (std::isfinite(delay)) {
        pass_timer_ = loop.AddTimer(delay, [this] {
            pass_timer_ = 0;
            LoopPass();
        });
    }
}

double Downloader::NextPassDelay() const {
    double delay = tasks_.SecondsUntilNextDue();
    // A publication left for later needs a pass. (The periodic tasks bring one every 10 s, which
    // publishes the rates decaying while nothing moves.)
    if (publish_pending_) {
        delay =
            std::min(delay, std::max(0.0, last_publish_time_ + kPublishSeconds - EventLoop::Now()));
    }
    // Connections have their own timers, limits and pipelines to look after between events.
    if (connections_->ConnectionCount() > 0) {
        const bool moving = tasks_.Now() - last_transfer_time_ < kBusySeconds;
        delay = std::min(delay, static_cast<double>(moving ? kBusyPassMs : kIdlePassMs) / 1000.0);
    }
    return delay;
}

void Downloader::VerifyPiece(PieceStore& store, uint32_t piece, uint32_t offset) {
    // A task its caller drives (not on the loop) has no pass that runs disk completions: it
    // verifies on its own thread.
    if (!attached_) {
        DownloadServices::VerifyPiece(store, piece, offset);
        return;
    }
    const bool handed_out = disk_jobs_.Submit([this, &store, piece, offset]() -> DiskJobs::Done {
        const BlockWriteOutcome outcome = store.VerifyStoredPiece(PieceIndex(piece), offset);
        return [this, piece, outcome] { ApplyPieceVerdict(*this, piece, outcome); };
    });
    // The disk workers took no job (the pool is going away, or memory or threads ran out): the
    // loop does not hash in their place. The verification is dropped, which makes the piece
    // fetchable again, and its outcome goes the verdict's usual way.
    if (!handed_out) {
        ApplyPieceVerdict(*this, piece, store.DropVerification(PieceIndex(piece), ECANCELED));
    }
}

PeerHost::UploadRead Downloader::ReadForUpload(const BlockRequest& request, uint8_t* out) {
    PieceStore* store = OpenStore();
    if (store == nullptr) return UploadRead::kFailed;
    const PieceIndex piece(request.index);
    switch (store->ReadCachedBlock(piece, request.begin, request.length, out)) {
        case PieceStore::CachedRead::kCopied:
            return UploadRead::kReady;
        case PieceStore::CachedRead::kFailed:
            return UploadRead::kFailed;
        case PieceStore::CachedRead::kNotCached:
            break;
    }
    // A task its caller drives (not on the loop) has no pass that runs disk completions: it
    // reads on its own thread.
    if (!attached_) return PeerHost::ReadForUpload(request, out);
    if (loading_pieces_.contains(request.index)) return UploadRead::kPending;
    if (unreadable_pieces_.erase(request.index) > 0) return UploadRead::kFailed;
    const uint32_t index = request.index;
    const bool handed_out = disk_jobs_.Submit([this, store, index]() -> DiskJobs::Done {
        const bool loaded = store->LoadPiece(PieceIndex(index));
        return [this, index, loaded] {
            loading_pieces_.erase(index);
            if (!loaded) unreadable_pieces_.insert(index);
        };
    });
    // The disk workers took no job: the loop does not read in their place, and the block
    // cannot be served.
    if (!handed_out) return UploadRead::kFailed;
    loading_pieces_.insert(index);
    return UploadRead::kPending;
}

void Downloader::WakeUp() {
    wakeup_.Signal();
}

double Downloader::Now() const {
    return tasks_.Now();
}

void Downloader::RegisterParticipant(TaskParticipant* participant) {
    participants_.Register(participant);
}

void Downloader::UnregisterParticipant(TaskParticipant* participant) {
    participants_.Unregister(participant);
}

void Downloader::AddIncomingConnection(std::unique_ptr<ConnectionSocket> socket) {
    connections_->AcceptIncoming(std::move(socket));
}

void Downloader::AddSource(const char* ip, int port, const uint8_t* peer_id, PeerSource source) {
    if (ip == nullptr) return;
    std::optional<PeerId> id;
    if (peer_id != nullptr) id = PeerId::FromBytes(peer_id);
    OnTaskThread([this, address = std::string(ip), port, id, source] {
        connections_->AddSource(address, port, id, source);
    });
}

bool Downloader::IsActive() const {
    const DownloaderState state = state_.load();
    return running_ && (state == DownloaderState::kRunning || state == DownloaderState::kPaused);
}

bool Downloader::IsPaused() const {
    return state_.load() == DownloaderState::kPaused;
}

PieceStore* Downloader::OpenStore() {
    return storage_->IsOpen() ? &storage_->store() : nullptr;
}

Sha1Hash Downloader::InfoHash() const {
    return storage_->torrent().info_hash();
}

LocalEndpoint Downloader::Local() const {
    LocalEndpoint local;
    local.peer_id = TheGlobalVar().LocalPeerId();
    local.bind_ip = TheContext().BindIp();
    local.listen_port = TheContext().ListenPort();
    return local;
}

bool Downloader::UploadLimitReached() {
    return !UploadBucket().CanTake(TokenBucket::kMinBurst);
}

void Downloader::CountUploaded(uint64_t bytes) {
    last_transfer_time_ = tasks_.Now();
    UploadBucket().Take(static_cast<double>(bytes));
    // The first bytes start the measure's span now rather than at Init.
    if (upload_measure_.Total() == 0) upload_measure_.Restart(0);
    upload_measure_.Update(bytes);
}

PiecePicking* Downloader::Picker() {
    return picker_.IsReady() ? &picker_ : nullptr;
}

int32_t Downloader::ChangeMaxUploads(int n) {
    OnTaskThread([this, n] { choker_.ChangeMaxUploads(n); });
    return 1;
}

bool Downloader::DownloadLimitReached() {
    return !DownloadBucket().CanTake(TokenBucket::kMinBurst);
}

void Downloader::CountRequested(uint64_t bytes) {
    DownloadBucket().Take(static_cast<double>(bytes));
}

void Downloader::CountReceived(uint64_t bytes, double rate_since) {
    last_transfer_time_ = tasks_.Now();
    // The task's measure starts with the first peer measure that received a block.
    if (download_measure_.Total() == 0) download_measure_.Restart(rate_since);
    download_measure_.Update(bytes);
}

void Downloader::FatalWriteError(int /*error*/) {
    const std::string error = storage_->LastErrorText();
    {
        ScopedLock guard(state_lock_);
        if (!running_) return;
        // The line goes first, so a host that sees state 6 (and may release the task at once)
        // finds the reason in the log.
        if (!error.empty()) log_.Write(0, "%s", error.c_str());
        NoteError(error.empty() ? std::string("A fatal disk write error") : error);
        ChangeState(DownloaderState::kFailed);
        // The loop ends; Release then closes everything.
        running_event_->Reset();
        running_ = false;
    }
    wakeup_.Signal();
}

void Downloader::PieceCompleted(uint32_t piece) {
    connections_->BroadcastHave(piece);
}

void Downloader::PieceFailed(uint32_t piece) {
    connections_->BroadcastFailed(piece);
}

double Downloader::SnubTime() const {
    return settings_.Get(kSnubTime);
}

}  // namespace vlk

namespace vlk {

TrackerIdentity Downloader::Identity() const {
    const LocalEndpoint local = Local();
    TrackerIdentity identity;
    identity.peer_id = local.peer_id.bytes;
    identity.port = local.listen_port;
    return identity;
}

uint32_t Downloader::RerequestInterval() const {
    const double seconds = settings_.Get(kRerequestInterval);
    if (!(seconds > 0)) return 0;
    return static_cast<uint32_t>(std::min(seconds, 4294967295.0));
}

void Downloader::BeginAnnouncing() {
    const Torrent& torrent = storage_->torrent();
    // Off the loop, as the host's additions and snapshots are.
    std::lock_guard hold(handover_lock_);
    participants_.Register(trackers_.get());
    trackers_->Begin(torrent.info_hash(), torrent.main_announce(), torrent.announce_tiers(),
                     RerequestInterval(), Identity());
}

void Downloader::StopAnnouncing() {
    {
        // Off the loop, as the host's additions and snapshots are.
        std::lock_guard hold(handover_lock_);
        participants_.Unregister(trackers_.get());
        // "stopped" goes out with the totals of this run; outcomes still on their way find no
        // group.
        trackers_->Stop();
    }
    EventLoop& loop = EventLoop::Instance();
    if (!loop.IsLoopThread()) loop.RunSync([] {});
}

void Downloader::AddExtAnnounce(const char* url) {
    if (url == nullptr) return;
    OnTaskThread([this, text = std::string(url)] {
        const bool open = storage_->IsOpen();
        const Sha1Hash info_hash = open ? storage_->torrent().info_hash() : Sha1Hash{};
        trackers_->AddExtAnnounce(text, open ? &info_hash : nullptr, RerequestInterval(),
                                  Identity());
    });
    wakeup_.Signal();
}

void Downloader::ReannounceAll() {
    OnTaskThread([this] { trackers_->ReannounceAll(); });
}

}  // namespace vlk
