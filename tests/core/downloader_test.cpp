#include "kernel/core/downloader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/api/velkor.h"
#include "kernel/config/language_table.h"
#include "kernel/net/encoding.h"
#include "kernel/net/sha1.h"
#include "kernel/platform/clock_source.h"
#include "kernel/platform/manual_reset_event.h"
#include "kernel/platform/thread_id.h"
#include "kernel/platform/worker_pool.h"
#include "kernel/storage/download_storage.h"
#include "kernel/storage/resume_file.h"
#include "support/kernel_library.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_torrent.h"
#include "tests/storage/piece_store_internals.h"
#include "tests/support/store_fixture.h"

namespace vlk {
namespace {

using test::PieceHashes;
using test::ReadFile;
using test::TempDir;
using test::TorrentBytes;

// Longest wait for an event of a threaded test; reached only when the code under test hangs.
constexpr int64_t kHangGuardMs = 120000;

bool IsFinal(DownloaderState state) {
    return state == DownloaderState::kRunning || state == DownloaderState::kChecked ||
           state == DownloaderState::kFailed || state == DownloaderState::kStopped;
}

// Follows a task's states through its state observer, so a test waits for a state instead of
// polling for it. It must outlive the tasks it watches (declare it first). action, when given,
// runs on the changing thread right after each change is recorded.
class StateWatch {
public:
    using Action = std::function<void(DownloaderState)>;
    explicit StateWatch(Action action = {}) : action_(std::move(action)) {}

    void Attach(Downloader& task) {
        // Read before taking mutex_: the observer takes mutex_ under the task's state lock.
        const DownloaderState current = task.State();
        {
            std::lock_guard hold(mutex_);
            latest_ = current;
        }
        task.SetStateObserver([this](DownloaderState state) { Changed(state); });
    }
    // Waits until the latest state satisfies done; false when the hang guard ran out.
    bool WaitFor(const std::function<bool(DownloaderState)>& done) {
        std::unique_lock hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(kHangGuardMs),
                                 [&] { return done(latest_); });
    }
    bool WaitFor(DownloaderState state) {
        return WaitFor([state](DownloaderState latest) { return latest == state; });
    }
    std::vector<DownloaderState> Seen() const {
        std::lock_guard hold(mutex_);
        return seen_;
    }

private:
    void Changed(DownloaderState state) {
        {
            std::lock_guard hold(mutex_);
            latest_ = state;
            seen_.push_back(state);
        }
        changed_.notify_all();
        if (action_) action_(state);
    }

    Action action_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    DownloaderState latest_ = DownloaderState::kOpened;
    std::vector<DownloaderState> seen_;
};

// A participant that records what the passes tell it.
struct RecordingParticipant : TaskParticipant {
    void Service(double now) override { serviced_at.push_back(now); }
    void DownloadCompleted() override { ++completions; }
    std::vector<double> serviced_at;
    int completions = 0;
};

void SetEvent(void* context) {
    static_cast<ManualResetEvent*>(context)->Set();
}
void AppendX(void* context) {
    *static_cast<std::string*>(context) += 'x';
}
void AppendY(void* context) {
    *static_cast<std::string*>(context) += 'y';
}

// A temp folder holding the config (no UPnP), the logs (VELKOR_LOG_DIR) and the torrents.
class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = dir_.Write("config.ini",
                             "[Settings_IntType]\nupnp_support=0\n[Settings_FloatType]\n"
                             "max_download_rate=1000.0\nmax_upload_rate=2000.0\n");
        setenv("VELKOR_LOG_DIR", (dir_.path() + "/logs/").c_str(), 1);
    }
    void TearDown() override { unsetenv("VELKOR_LOG_DIR"); }

    DownloaderOptions Options(const std::string& torrent, const std::string& dest) const {
        DownloaderOptions options;
        options.torrent_path = torrent;
        options.dest_path = dest;
        options.config_path = config_;
        options.log_name = "task";
        options.resume_path = dir_.File("task.resume");
        return options;
    }

    // A single-file torrent over `data`, stored complete at <dir>/data/name.
    std::string CompleteSingleFile(const std::string& data, uint32_t piece_length,
                                   std::string& dest) {
        dest = dir_.Write("data/file.bin", data);
        return dir_.Write("single.torrent",
                          TorrentBytes("file.bin", {{"file.bin", data.size()}}, piece_length,
                                       PieceHashes(data, piece_length), true));
    }

    // A sparse single file of `length` zero bytes whose hashes never match.
    std::string SparseUnmatched(uint64_t length, uint32_t piece_length, std::string& dest) {
        dest = dir_.File("big.bin");
        EXPECT_EQ(0, truncate(dir_.Write("big.bin", "").c_str(), static_cast<off_t>(length)));
        return dir_.Write("big.torrent",
                          TorrentBytes("big.bin", {{"big.bin", length}}, piece_length,
                                       test::UnmatchedHashes(length, piece_length), true));
    }

    // Starts the thread and waits for the end of start-up (an only-check task passes through
    // state 3 on its way to 5). watch_ follows the task from here.
    DownloaderState RunToFinal(Downloader& task) {
        watch_.Attach(task);
        const bool only_check = task.IsOnlyCheckFile();
        EXPECT_NE(nullptr, task.Execute());
        EXPECT_TRUE(watch_.WaitFor([only_check](DownloaderState state) {
            return IsFinal(state) && !(only_check && state == DownloaderState::kRunning);
        }));
        return task.State();
    }

    TempDir dir_;
    std::string config_;
    // Declared before the tasks of a test, so it outlives them.
    StateWatch watch_;
};

TEST_F(DownloaderTest, LifecycleCallsOutOfOrderAreRefused) {
    Downloader task;
    // Not initialised: release does nothing, execute does not start.
    EXPECT_EQ(1, task.Release());
    EXPECT_EQ(DownloaderState::kOpened, task.State());
    EXPECT_FALSE(task.IsInit());
    EXPECT_EQ("", task.LastError());
    EXPECT_EQ(nullptr, task.Execute());
    EXPECT_EQ("The task is not initialised", task.LastError());
    EXPECT_FALSE(task.StartUpOnCallerThread());
    EXPECT_EQ(0u, task.ThreadId());

    DownloaderOptions options = Options(dir_.File("missing.torrent"), "");
    options.only_check = true;
    ASSERT_TRUE(task.Init(options));
    EXPECT_EQ("", task.LastError()) << "a successful Init starts without a failure";
    DownloaderOptions other = options;
    other.only_check = false;
    EXPECT_FALSE(task.Init(other));  // second Init changes nothing
    EXPECT_EQ("The task is already initialised; release it first", task.LastError());
    EXPECT_TRUE(task.IsOnlyCheckFile());
    EXPECT_EQ(DownloaderState::kOpened, task.State());

    watch_.Attach(task);
    EXPECT_NE(nullptr, task.Execute());
    EXPECT_NE(0u, task.ThreadId());
    EXPECT_EQ(nullptr, task.Execute());  // already started
    EXPECT_STREQ("The task was already started", task.HostLastError());
    EXPECT_FALSE(task.StartUpOnCallerThread());  // started by its thread
    EXPECT_TRUE(watch_.WaitFor(DownloaderState::kFailed));

    EXPECT_EQ(1, task.Release());
    EXPECT_EQ(DownloaderState::kStopped, task.State());
    EXPECT_FALSE(task.IsInit());
    EXPECT_EQ(0u, task.ThreadId());
    // Released tasks may be initialised again.
    EXPECT_TRUE(task.Init(other));
}

TEST_F(DownloaderTest, MissingTorrentFailsAndLogsUnderThePathDigest) {
    Downloader task;
    DownloaderOptions options = Options(dir_.File("missing.torrent"), dir_.File("out"));
    options.log_name.clear();
    ASSERT_TRUE(task.Init(options));
    EXPECT_EQ(DownloaderState::kFailed, RunToFinal(task));
    EXPECT_EQ(0, task.IsFinished());
    EXPECT_EQ(0, task.IsAllFinished());

    const Sha1Hash digest = Sha1Of(options.torrent_path.data(), options.torrent_path.size());
    const std::string expected = dir_.path() + "/logs/" + HexUpper(digest.data(), 20) + ".log";
    EXPECT_EQ(expected, task.LogPath());
    const std::string log = ReadFile(expected);
    EXPECT_NE(std::string::npos, log.find("0\t")) << log;
    EXPECT_NE(std::string::npos, log.find("Failed to open torrent file!")) << log;
    // The host reads why without the log: the torrent's own reason.
    EXPECT_EQ("Failed to open torrent file, error:" + std::to_string(ENOENT), task.LastError());
    EXPECT_FALSE(std::filesystem::exists(dir_.File("out")));
}

TEST_F(DownloaderTest, TorrentEscapingTheDestinationIsRefused) {
    const std::string data(100, 'x');
    const std::string torrent = dir_.Write(
        "escape.torrent",
        TorrentBytes("pack", {{"ok.bin", 50}, {"../evil.bin", 50}}, 64, PieceHashes(data, 64)));
    Downloader task;
    ASSERT_TRUE(task.Init(Options(torrent, dir_.File("dest/inner"))));
    EXPECT_EQ(DownloaderState::kFailed, RunToFinal(task));
    task.Release();
    EXPECT_FALSE(std::filesystem::exists(dir_.File("dest/evil.bin")));
    EXPECT_FALSE(std::filesystem::exists(dir_.File("dest/inner/ok.bin")));
}

TEST_F(DownloaderTest, UnusableDestinationFailsWithTheSystemReason) {
    // A destination below a regular file fails for every user, root included (ENOTDIR).
    const std::string data(3000, 'd');
    const std::string blocker = dir_.Write("blocker", "a file, not a folder");
    const std::string torrent =
        dir_.Write("multi.torrent", TorrentBytes("pack", {{"a.bin", 1000}, {"sub/b.bin", 2000}},
                                                 1024, PieceHashes(data, 1024)));
    DownloaderOptions options = Options(torrent, blocker + "/sub");
    options.allocation_flags = {1, 1};
    Downloader task;
    ASSERT_TRUE(task.Init(options));
    EXPECT_EQ(DownloaderState::kFailed, RunToFinal(task));
    const std::string log = ReadFile(task.LogPath());
    EXPECT_NE(std::string::npos, log.find("Failed to open destination files(directory)!")) << log;
    EXPECT_NE(std::string::npos, log.find(std::to_string(ENOTDIR) + ":Not a directory")) << log;
    // The host's text names the file as well as the reason.
    const std::string error = task.LastError();
    EXPECT_NE(std::string::npos, error.find(std::to_string(ENOTDIR) + ":Not a directory")) << error;
    EXPECT_NE(std::string::npos, error.find(blocker + "/sub")) << error;
}

TEST_F(DownloaderTest, AStoreThatGivesUpFailsTheTaskAndLogsTheErrorWithTheFile) {
    // While the task runs, the folder of its file becomes a regular file: every write fails
    // with ENOTDIR, which a retry might mend in general, so blocks keep coming back. The store
    // gives up after a bounded number of failed writes; the request pipeline then fails the
    // task (FatalWriteError), and the log says which file and why at level 0.
    const std::string data = test::MakeText(3 * 16384, 5);
    const std::string torrent = dir_.Write(
        "sub.torrent",
        TorrentBytes("pack", {{"sub/a.bin", data.size()}}, 16384, PieceHashes(data, 16384)));
    Downloader task;
    ASSERT_TRUE(task.Init(Options(torrent, dir_.File("out"))));
    ASSERT_EQ(DownloaderState::kRunning, RunToFinal(task));
    dir_.Write("out/sub", "a file where the folder goes");
    PieceStore& store = task.Storage().store();
    BlockWriteOutcome outcome;
    for (int attempt = 0; attempt < 100 && !outcome.fatal; ++attempt) {
        BlockOffset offset;
        uint32_t length = 0;
        ASSERT_TRUE(store.NextRequest(PieceIndex(0), offset, length));
        outcome = test::WriteAndVerify(store, PieceIndex(0), offset.value,
                                       reinterpret_cast<const uint8_t*>(data.data()) + offset.value,
                                       length);
    }
    ASSERT_TRUE(outcome.fatal);
    EXPECT_EQ(ENOTDIR, outcome.error);
    EXPECT_EQ(0, task.IsFinished());
    task.FatalWriteError(outcome.error);
    EXPECT_TRUE(watch_.WaitFor(DownloaderState::kFailed));
    const std::string error = task.LastError();
    EXPECT_NE(std::string::npos, error.find(dir_.File("out/sub/a.bin"))) << error;
    EXPECT_NE(std::string::npos, error.find(std::to_string(ENOTDIR) + ":Not a directory")) << error;
    task.Release();
    EXPECT_EQ(error, task.LastError()) << "the reason outlives the release";
    const std::string log = ReadFile(task.LogPath());
    std::istringstream lines(log);
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
        found |= line.rfind("0\t", 0) == 0 &&
                 line.find(dir_.File("out/sub/a.bin")) != std::string::npos &&
                 line.find(std::to_string(ENOTDIR) + ":Not a directory") != std::string::npos;
    }
    EXPECT_TRUE(found) << log;
}

TEST_F(DownloaderTest, OnlyCheckEndsCheckedWithCompleteStatistics) {
    std::string data(5 * 16384 + 1000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    std::string dest;
    const std::string torrent = CompleteSingleFile(data, 16384, dest);
    Downloader task;
    // The storage values a host sees, read from the task's piece store.
    const PieceStore& store = task.Storage().store();
    DownloaderOptions options = Options(torrent, dest);
    options.only_check = true;
    ASSERT_TRUE(task.Init(options));
    // Before the files open every storage value reads 0.
    EXPECT_EQ(0u, store.Statistics().total_have);
    EXPECT_EQ(0u, store.Statistics().checked_pieces);
    EXPECT_EQ(0u, store.Statistics().cache_capacity);
    EXPECT_TRUE(store.PiecePercents().empty());

    EXPECT_EQ(DownloaderState::kChecked, RunToFinal(task));
    EXPECT_TRUE(task.IsOnlyCheckFile());
    EXPECT_EQ(1, task.IsFinished());
    EXPECT_EQ(1, task.IsAllFinished());
    EXPECT_EQ(data.size(), store.Statistics().total_have);
    EXPECT_EQ(data.size(), store.Statistics().selected_have);
    EXPECT_EQ(data.size(), store.FileHave(FileIndex(0)));
    EXPECT_EQ(0u, store.FileHave(FileIndex(1)));
    EXPECT_EQ(6u, store.Statistics().checked_pieces);
    EXPECT_EQ(data.size(), store.Statistics().checked_bytes);
    EXPECT_EQ(0u, store.Statistics().bad_bytes);
    EXPECT_EQ(12u * 1024 * 1024, store.Statistics().cache_capacity);
    EXPECT_EQ(std::vector<uint8_t>(6, 100), store.PiecePercents());
    EXPECT_EQ(0.0, store.Statistics().left_time);
    // Pause and Resume do not hide a finished check.
    task.Resume();
    EXPECT_EQ(DownloaderState::kChecked, task.State());
    const std::string log = ReadFile(task.LogPath());
    EXPECT_NE(std::string::npos, log.find("Checking destination files(directory)...")) << log;
}

TEST_F(DownloaderTest, RunPauseResumeAndCleanCloseWritesResumeData) {
    std::string data(4 * 32768 + 5, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
    std::string dest;
    const std::string torrent = CompleteSingleFile(data, 32768, dest);
    const DownloaderOptions options = Options(torrent, dest);
    {
        Downloader task;
        ASSERT_TRUE(task.Init(options));
        EXPECT_EQ(DownloaderState::kRunning, RunToFinal(task));
        EXPECT_EQ(1, task.IsAllFinished());
        task.Pause();
        EXPECT_EQ(DownloaderState::kPaused, task.State());
        EXPECT_EQ(1, task.IsFinished());
        task.Resume();
        EXPECT_EQ(DownloaderState::kRunning, task.State());
        // The loop runs timed tasks while running.
        EXPECT_EQ(1, task.ForceFilePriority());
        ManualResetEvent ran;
        EXPECT_EQ(1, task.AddTask(&SetEvent, &ran, 0));
        EXPECT_TRUE(ran.Wait(kHangGuardMs));
        EXPECT_EQ(1, task.Release());
        EXPECT_EQ(DownloaderState::kStopped, task.State());
        EXPECT_EQ(0, task.IsFinished());
    }
    std::vector<uint64_t> fingerprints;
    std::vector<uint8_t> blob;
    ASSERT_TRUE(ReadResumeFile(options.resume_path, fingerprints, blob));
    EXPECT_EQ(1u, fingerprints.size());

    // The next start restores the state from the resume file instead of checking.
    Downloader again;
    ASSERT_TRUE(again.Init(options));
    EXPECT_EQ(DownloaderState::kRunning, RunToFinal(again));
    EXPECT_EQ(1, again.IsAllFinished());
    const std::string log = ReadFile(again.LogPath());
    EXPECT_NE(std::string::npos, log.find("Set old BitField successfully...")) << log;
    EXPECT_EQ(std::string::npos, log.find("Checking destination files(directory)...")) << log;
}

TEST_F(DownloaderTest, PauseDuringCheckingHoldsUntilStartUpEnds) {
    std::string dest;
    const std::string torrent = SparseUnmatched(uint64_t{32} << 20, 1 << 20, dest);
    // The host pauses the moment the task enters state 2, before the check runs.
    Downloader* host = nullptr;
    StateWatch watch([&host](DownloaderState state) {
        if (state != DownloaderState::kChecking) return;
        host->Pause();
        EXPECT_EQ(DownloaderState::kPaused, host->State());
        EXPECT_EQ(0, host->IsAllFinished());
    });
    Downloader task;
    host = &task;
    watch.Attach(task);
    ASSERT_TRUE(task.Init(Options(torrent, dest)));
    ASSERT_NE(nullptr, task.Execute());
    ASSERT_TRUE(watch.WaitFor(DownloaderState::kRunning));
    EXPECT_EQ((std::vector<DownloaderState>{DownloaderState::kStarting, DownloaderState::kChecking,
                                            DownloaderState::kPaused, DownloaderState::kRunning}),
              watch.Seen());
    EXPECT_EQ(32u, task.Storage().store().Statistics().checked_pieces);
    EXPECT_EQ(0u, task.Storage().store().Statistics().total_have);
    EXPECT_EQ(0, task.IsFinished());
}

TEST_F(DownloaderTest, CloseDuringCheckingOfALargeFileReturnsPromptly) {
    // A close that waited for the whole check of this sparse file (many seconds of hashing)
    // would find the check complete and save its result as resume data; a close that stops the
    // check leaves none.
    std::string dest;
    const std::string torrent = SparseUnmatched(uint64_t{16} << 30, 16 << 20, dest);
    ManualResetEvent checking;
    StateWatch watch([&checking](DownloaderState state) {
        if (state == DownloaderState::kChecking || IsFinal(state)) checking.Set();
    });
    auto task = std::make_unique<Downloader>();
    watch.Attach(*task);
    ASSERT_TRUE(task->Init(Options(torrent, dest)));
    ASSERT_NE(nullptr, task->Execute());
    ASSERT_TRUE(checking.Wait(kHangGuardMs));
    ASSERT_EQ(DownloaderState::kChecking, watch.Seen().back()) << ReadFile(task->LogPath());
    // As VLK_Downloader_Close: release and destroy.
    auto closed = std::async(std::launch::async, [&task] { task.reset(); });
    ASSERT_EQ(std::future_status::ready, closed.wait_for(std::chrono::milliseconds(kHangGuardMs)))
        << "the close waits for the check of the whole file";
    EXPECT_EQ(DownloaderState::kStopped, watch.Seen().back());
    // A stopped pass never records its partial picture as resume data.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("task.resume")));
}

size_t ProcessThreadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

TEST_F(DownloaderTest, RunningTasksShareTheEventLoopAndHoldNoThreadOfTheirOwn) {
    constexpr int kTasks = 12;
    const size_t threads_before = ProcessThreadCount();
    std::vector<std::unique_ptr<StateWatch>> watches;
    std::vector<std::unique_ptr<Downloader>> tasks;
    for (int i = 0; i < kTasks; ++i) {
        const std::string data = test::MakeText(3 * 16384, static_cast<uint32_t>(i + 1));
        const std::string dest = dir_.Write("seed" + std::to_string(i) + "/file.bin", data);
        const std::string torrent = dir_.Write("seed" + std::to_string(i) + ".torrent",
                                               TorrentBytes("file.bin", {{"file.bin", data.size()}},
                                                            16384, PieceHashes(data, 16384), true));
        watches.push_back(std::make_unique<StateWatch>());
        tasks.push_back(std::make_unique<Downloader>());
        watches.back()->Attach(*tasks.back());
        DownloaderOptions options = Options(torrent, dest);
        options.log_name = "task" + std::to_string(i);
        options.resume_path = dir_.File("task" + std::to_string(i) + ".resume");
        ASSERT_TRUE(tasks.back()->Init(options));
        ASSERT_NE(nullptr, tasks.back()->Execute());
    }
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(watches[static_cast<size_t>(i)]->WaitFor(DownloaderState::kRunning));
        EXPECT_EQ(tasks.front()->ThreadId(), tasks[static_cast<size_t>(i)]->ThreadId());
        EXPECT_EQ(1, tasks[static_cast<size_t>(i)]->IsAllFinished());
    }
    EXPECT_NE(CurrentThreadId(), tasks.front()->ThreadId());
    // Each start-up thread ends once its task is on the loop; what may stay is the loop and
    // the hashing pool the checking passes used.
    const size_t allowed = threads_before + 1 + HashingPool().size();
    // A thread's end raises no event here: look again every 10 ms, up to the hang guard.
    for (int64_t waited = 0; ProcessThreadCount() > allowed && waited < kHangGuardMs; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(ProcessThreadCount(), allowed);
    for (auto& task : tasks) EXPECT_EQ(1, task->Release());
}

TEST_F(DownloaderTest, PrioritiesSetBeforeStartApplyWhenFilesOpen) {
    // Two files; only the first is present. Deselecting the second makes the task finished.
    const std::string data = test::MakeText(2 * 16384, 13);
    dir_.Write("pack/first.bin", data.substr(0, 16384));
    const std::string torrent = dir_.Write(
        "pack.torrent", TorrentBytes("pack", {{"first.bin", 16384}, {"second.bin", 16384}}, 16384,
                                     PieceHashes(data, 16384)));
    // Driven pass by pass on this thread, at a time that does not move.
    ManualClock clock;
    Downloader task(clock.Source());
    ASSERT_TRUE(task.Init(Options(torrent, dir_.File("pack"))));
    struct Row {
        int file;
        int priority;
        int32_t result;
    };
    const Row rows[] = {{1, -2, 1}, {0, 2, 0}, {0, -3, 0}, {-1, 0, 0}};
    for (const Row& row : rows) {
        EXPECT_EQ(row.result, task.SetFilePriority(row.file, row.priority, 0))
            << row.file << " " << row.priority;
    }
    ASSERT_TRUE(task.StartUpOnCallerThread());
    EXPECT_EQ(DownloaderState::kRunning, task.State());
    EXPECT_EQ(1, task.IsFinished());
    EXPECT_EQ(0, task.IsAllFinished());
    EXPECT_EQ(16384u, task.Storage().store().Statistics().selected_have);
    // Start-up queued the cache sizer and the tracker's first tick at once; the upload limit
    // task waits 60 s.
    EXPECT_TRUE(task.RunOnce(clock.Now()));
    EXPECT_TRUE(task.RunOnce(clock.Now()));
    EXPECT_FALSE(task.RunOnce(clock.Now()));
    // With the files open an unknown index is refused and queues nothing; apply_now queues the
    // priority task, which the next pass runs.
    EXPECT_EQ(0, task.SetFilePriority(2, 0, 1));
    EXPECT_FALSE(task.RunOnce(clock.Now()));
    EXPECT_EQ(1, task.SetFilePriority(1, 0, 1));
    EXPECT_EQ(0, task.IsFinished());
    EXPECT_TRUE(task.RunOnce(clock.Now()));
    EXPECT_FALSE(task.RunOnce(clock.Now()));
    EXPECT_EQ(1, task.ForceFilePriority());
    EXPECT_TRUE(task.RunOnce(clock.Now()));
    EXPECT_EQ(0, task.IsFinished());
}

// One pass: every participant is serviced with the pass's time, the completion is told once
// per run, and at most one due timed task runs; the timed tasks follow the task's clock.
TEST_F(DownloaderTest, APassServicesParticipantsAndRunsOneDueTask) {
    std::string dest;
    const std::string torrent = CompleteSingleFile(std::string(40000, 'p'), 16384, dest);
    ManualClock clock;
    Downloader task(clock.Source());
    RecordingParticipant first, second;
    task.RegisterParticipant(&first);
    task.RegisterParticipant(&second);
    task.RegisterParticipant(&first);  // once only
    task.RegisterParticipant(nullptr);
    ASSERT_TRUE(task.Init(Options(torrent, dest)));
    ASSERT_TRUE(task.StartUpOnCallerThread());

    EXPECT_TRUE(task.RunOnce(clock.Now()));  // the cache sizer, queued at once by start-up
    EXPECT_EQ(std::vector<double>{clock.Now()}, first.serviced_at);
    EXPECT_EQ(std::vector<double>{clock.Now()}, second.serviced_at);
    EXPECT_EQ(1, first.completions);
    EXPECT_EQ(1, second.completions);
    EXPECT_TRUE(task.RunOnce(clock.Now()));  // the tracker's first tick, also queued at once

    std::string ran;
    // Due before the peer dialer's first run (300 ms after start-up).
    task.AddTask(&AppendX, &ran, 100);
    task.AddTask(&AppendY, &ran, 100);
    clock.Advance(0.099);
    EXPECT_FALSE(task.RunOnce(clock.Now()));
    EXPECT_EQ("", ran);
    clock.Advance(0.001);
    EXPECT_TRUE(task.RunOnce(clock.Now()));
    EXPECT_EQ("x", ran);
    EXPECT_TRUE(task.RunOnce(clock.Now()));
    EXPECT_EQ("xy", ran);
    EXPECT_FALSE(task.RunOnce(clock.Now()));

    task.UnregisterParticipant(&second);
    EXPECT_FALSE(task.RunOnce(clock.Now()));
    EXPECT_EQ(7u, first.serviced_at.size());
    EXPECT_EQ(6u, second.serviced_at.size());
    EXPECT_EQ(1, first.completions);  // told once per run

    // A new run tells the completion again.
    EXPECT_EQ(1, task.Release());
    ASSERT_TRUE(task.Init(Options(torrent, dest)));
    ASSERT_TRUE(task.StartUpOnCallerThread());
    task.RunOnce(clock.Now());
    EXPECT_EQ(2, first.completions);
    task.UnregisterParticipant(&first);
}

// The limits in force decide what the task's buckets grant: the requests the download side may
// send (DownloadLimitReached / CountRequested) and the blocks the upload side may send
// (UploadLimitReached / CountUploaded). Driven as the peers drive them: at each step of the
// task's clock (1/16 s), blocks go while the limit is not reached; over ten seconds the bytes
// granted stay within the limit (plus the one-second burst the bucket starts with), and do not
// fall short of it by more than a block. The limit comes from the settings or from the host,
// which overrides the settings while the task runs.
TEST_F(DownloaderTest, ALimitCapsTheBytesGrantedOverTheTaskClock) {
    constexpr double kBlock = 16384;
    constexpr int kSeconds = 10;
    constexpr int kStepsPerSecond = 16;
    // More blocks than any limited step grants: an unlimited direction reaches this.
    constexpr int kBlocksPerStepCap = 100;
    enum class Direction { kDownload, kUpload };
    struct Row {
        const char* what;
        const char* settings;  // Settings_FloatType lines
        Direction direction;
        double host_limit;  // < 0: the host sets nothing
        double limit;       // in force; 0 = unlimited
    };
    const Row rows[] = {
        {"download limit from the settings", "max_download_rate=65536\n", Direction::kDownload, -1,
         65536},
        {"upload limit from the settings", "max_upload_rate=40000\n", Direction::kUpload, -1,
         40000},
        {"the host lowers the download limit", "max_download_rate=500000\n", Direction::kDownload,
         32768, 32768},
        {"the host raises the upload limit", "max_upload_rate=20000\n", Direction::kUpload, 100000,
         100000},
        {"the host lifts the download limit", "max_download_rate=20000\n", Direction::kDownload, 0,
         0},
        {"no limit anywhere", "", Direction::kUpload, -1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        config_ = dir_.Write("limits.ini", std::string("[Settings_IntType]\nupnp_support=0\n"
                                                       "[Settings_FloatType]\n") +
                                               row.settings);
        ManualClock clock;
        Downloader task(clock.Source());
        ASSERT_TRUE(task.Init(Options(dir_.File("missing.torrent"), "")));
        const bool download = row.direction == Direction::kDownload;
        if (row.host_limit >= 0) {
            if (download)
                task.SetFixMaxDownloadRate(row.host_limit);
            else
                task.SetFixMaxUploadRate(row.host_limit);
        }
        const auto reached = [&] {
            return download ? task.DownloadLimitReached() : task.UploadLimitReached();
        };
        const auto spend = [&] {
            if (download)
                task.CountRequested(static_cast<uint64_t>(kBlock));
            else
                task.CountUploaded(static_cast<uint64_t>(kBlock));
        };
        double granted = 0;
        bool capped = false;
        for (int step = 0; step < kSeconds * kStepsPerSecond; ++step) {
            int blocks = 0;
            while (!reached() && blocks < kBlocksPerStepCap) {
                spend();
                granted += kBlock;
                ++blocks;
            }
            capped = capped || blocks == kBlocksPerStepCap;
            clock.Advance(1.0 / kStepsPerSecond);
        }
        if (row.limit <= 0) {
            EXPECT_TRUE(capped) << "an unlimited direction held a block back";
            continue;
        }
        EXPECT_FALSE(capped);
        const double burst = std::max(row.limit, kBlock);
        EXPECT_LE(granted, row.limit * kSeconds + burst);
        EXPECT_GE(granted, row.limit * kSeconds - kBlock);
    }
}

void ThrowBadAlloc(void*) {
    throw std::bad_alloc();
}
void ThrowNumber(void*) {
    throw 7;
}

TEST_F(DownloaderTest, AnExceptionOnTheTaskThreadFailsTheTaskWithALogLine) {
    // A timed task runs on the task thread inside the loop, as the periodic tasks do; what it
    // throws must end in state 6 and a log line, never in std::terminate. The second row logs
    // through a language file.
    std::string dest;
    const std::string torrent = CompleteSingleFile(std::string(20000, 'e'), 16384, dest);
    const std::string language =
        dir_.Write("lang.ini",
                   "[Velkor strings]\nFailed to run the download task, error:%s="
                   "Tache en echec, erreur:%s\n");
    struct Row {
        TimedTaskCallback thrower;
        bool translated;
        const char* line;  // the logged text at level 0
    };
    const Row rows[] = {
        {&ThrowBadAlloc, false, "Failed to run the download task, error:std::bad_alloc<"},
        {&ThrowNumber, true, "Tache en echec, erreur:unknown exception<"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        if (row.translated) LanguageTable::Instance().SetFile(language.c_str());
        Downloader task;
        ASSERT_TRUE(task.Init(Options(torrent, dest)));
        ASSERT_EQ(DownloaderState::kRunning, RunToFinal(task));
        EXPECT_EQ(1, task.AddTask(row.thrower, nullptr, 0));
        EXPECT_TRUE(watch_.WaitFor(DownloaderState::kFailed));
        LanguageTable::Instance().Clear();
        const std::string log = ReadFile(task.LogPath());
        const size_t at = log.find(row.line);
        ASSERT_NE(std::string::npos, at) << log;
        const size_t line_start = log.rfind('\n', at);
        EXPECT_EQ("0\t", log.substr(line_start == std::string::npos ? 0 : line_start + 1, 2));
        // A failed task stays failed and can be released and started again.
        task.Resume();
        EXPECT_EQ(DownloaderState::kFailed, task.State());
        EXPECT_EQ(1, task.Release());
        ASSERT_TRUE(task.Init(Options(torrent, dest)));
        EXPECT_EQ(DownloaderState::kRunning, RunToFinal(task));
    }
}

TEST_F(DownloaderTest, TheCacheSizerStartsOverAfterReleaseAndInit) {
    // A complete download seeds: the sizer's first run gives the write cache budget / 6, less
    // than the 6 MiB the cache opens with. A task started again must size its caches at once,
    // not 120 s after the previous run acted.
    std::string dest;
    const std::string torrent = CompleteSingleFile(std::string(40000, 's'), 16384, dest);
    // The clock does not move between the runs: only a sizer that starts over acts again.
    ManualClock clock;
    Downloader task(clock.Source());
    const WriteCache& cache = Inspect(task.Storage().store()).write_cache();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(task.Init(Options(torrent, dest)));
        ASSERT_TRUE(task.StartUpOnCallerThread());
        EXPECT_EQ(kDefaultCacheCapacity, cache.Capacity());
        EXPECT_TRUE(task.RunOnce(clock.Now()));
        EXPECT_LT(cache.Capacity(), kDefaultCacheCapacity);
        EXPECT_EQ(1, task.Release());
    }
}

TEST(AutomaticUploadLimitTest, FollowsTheDownloadRateUnlessTheHostLimitIsLower) {
    struct Row {
        double download_rate;
        bool complete;
        double limit;
        double setting;
        double expected;
    };
    const Row rows[] = {
        {30000, false, 0, 0, 102400},            // 1.5 x rate below the floor
        {68000, false, 0, 0, 102400},            // still below: never less than a slower one
        {80000, false, 0, 0, 120000},            // 1.5 x rate
        {40000, false, 50000, 50000, 50000},     // the host's smaller limit wins
        {40000, false, 200000, 200000, 102400},  // the host's larger limit gives way
        {0, true, 60000, 80000, 80000},          // complete: the host's limit comes back
        {0, true, 102400, 0, 0},                 // complete without a host limit: lifted
        {0, true, 102400, 50000, 50000},         // complete: only the host's limit
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.expected, Downloader::AutomaticUploadLimit(row.download_rate, row.complete,
                                                                 row.limit, row.setting))
            << row.download_rate << " " << row.complete << " " << row.setting;
    }
    // A faster download never gets a lower limit.
    double previous = 0;
    for (double rate = 0; rate <= 400000; rate += 500) {
        const double limit = Downloader::AutomaticUploadLimit(rate, false, 0, 0);
        EXPECT_GE(limit, previous) << rate;
        previous = limit;
    }
}

TEST_F(DownloaderTest, AutomaticUploadLimitIsLiftedOnceTheSelectedFilesComplete) {
    // Two pieces, the second missing on disk; no host limits.
    std::string data(2 * 16384, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
    const std::string dest = dir_.Write("data/file.bin", data.substr(0, 16384));
    const std::string torrent =
        dir_.Write("half.torrent", TorrentBytes("file.bin", {{"file.bin", data.size()}}, 16384,
                                                PieceHashes(data, 16384), true));
    DownloaderOptions options = Options(torrent, dest);
    options.config_path = dir_.Write("plain.ini", "[Settings_IntType]\nupnp_support=0\n");
    ManualClock clock;
    Downloader task(clock.Source());
    ASSERT_TRUE(task.Init(options));
    ASSERT_TRUE(task.StartUpOnCallerThread());
    ASSERT_EQ(0, task.IsFinished());
    clock.Advance(60);
    while (task.RunOnce(clock.Now())) {
        // one due timed task per pass: the upload limit task is among them
    }
    EXPECT_EQ(Downloader::kAutomaticUploadFloor, task.UploadLimit());

    const auto* second = reinterpret_cast<const uint8_t*>(data.data() + 16384);
    ASSERT_EQ(BlockWriteResult::kPieceVerified,
              test::WriteAndVerify(task.Storage().store(), PieceIndex(1), 0, second, 16384).result);
    task.RunOnce(clock.Now());
    EXPECT_EQ(1, task.IsFinished());
    EXPECT_EQ(0, task.UploadLimit());
    task.Release();
}

// The Downloader and Stat families as a host sees them, through the shared kernel.
TEST_F(DownloaderTest, ExportsDriveAnOnlyCheckTask) {
    const test::KernelLibrary k;
    ASSERT_TRUE(k.IsLoaded()) << k.Error();
    ASSERT_TRUE(k.VLK_Downloader_Open && k.VLK_Downloader_Close && k.VLK_Stat_GetLogPathFileName);
    const auto& VLK_Downloader_Open = k.VLK_Downloader_Open;
    const auto& VLK_Downloader_Init = k.VLK_Downloader_Init;
    const auto& VLK_Downloader_Execute = k.VLK_Downloader_Execute;
    const auto& VLK_Downloader_IsOnlyCheckFile = k.VLK_Downloader_IsOnlyCheckFile;
    const auto& VLK_Downloader_IsAllFinished = k.VLK_Downloader_IsAllFinished;
    const auto& VLK_Downloader_Release = k.VLK_Downloader_Release;
    const auto& VLK_Downloader_Close = k.VLK_Downloader_Close;
    const auto& VLK_Stat_GetTotalFileHaveSize = k.VLK_Stat_GetTotalFileHaveSize;
    const auto& VLK_Stat_GetCheckPieceCount = k.VLK_Stat_GetCheckPieceCount;
    const auto& VLK_Stat_GetPieceState = k.VLK_Stat_GetPieceState;
    const auto& VLK_Stat_GetLogPathFileName = k.VLK_Stat_GetLogPathFileName;

    std::string data(3 * 16384 - 10, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    std::string dest;
    const std::string torrent = CompleteSingleFile(data, 16384, dest);
    VLK_HANDLE h = VLK_Downloader_Open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(1, VLK_Downloader_Release(h));  // not initialised: nothing to release
    {
        // The flags are copied: the caller's buffer may go away at once.
        auto flags = std::make_unique<uint8_t[]>(1);
        flags[0] = 1;
        ASSERT_EQ(1, VLK_Downloader_Init(h, torrent.c_str(), flags.get(), 1, 1, dest.c_str(),
                                         config_.c_str(), "api", nullptr, nullptr, 0));
    }
    EXPECT_EQ(0, VLK_Downloader_Init(h, torrent.c_str(), nullptr, 0, 0, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, 0));
    // The handle is the task object: the test follows its states as a wrapper would.
    watch_.Attach(*static_cast<Downloader*>(h));
    EXPECT_NE(nullptr, VLK_Downloader_Execute(h));
    EXPECT_EQ(nullptr, VLK_Downloader_Execute(h));
    EXPECT_TRUE(watch_.WaitFor(DownloaderState::kChecked));
    EXPECT_EQ(5, k.VLK_Downloader_GetState(h));
    EXPECT_EQ(1, VLK_Downloader_IsOnlyCheckFile(h));
    EXPECT_EQ(1, VLK_Downloader_IsAllFinished(h));
    EXPECT_EQ(static_cast<int64_t>(data.size()), VLK_Stat_GetTotalFileHaveSize(h));
    EXPECT_EQ(3, VLK_Stat_GetCheckPieceCount(h));
    uint8_t percents[4] = {7, 7, 7, 7};
    VLK_Stat_GetPieceState(h, percents);
    EXPECT_EQ((std::vector<uint8_t>{100, 100, 100, 7}),
              std::vector<uint8_t>(percents, percents + 4));
    char log_path[4096];
    std::memset(log_path, 'x', sizeof log_path);
    VLK_Stat_GetLogPathFileName(h, log_path);
    EXPECT_EQ(dir_.path() + "/logs/api.log", std::string(log_path));
    EXPECT_NE(0, VLK_Downloader_Close(h));
}

// VLK_Stat_GetLogPathFileName has no buffer length: it never writes more than VLK_MAX_LOG_PATH
// bytes, because a log whose path would be longer is not opened.
TEST_F(DownloaderTest, TheLogPathExportStaysWithinVlkMaxLogPath) {
    const test::KernelLibrary k;
    ASSERT_TRUE(k.IsLoaded()) << k.Error();
    ASSERT_TRUE(k.VLK_Downloader_Open && k.VLK_Downloader_Init && k.VLK_Stat_GetLogPathFileName);
    std::string folder = dir_.path();
    while (folder.size() < 900) folder += "/" + std::string(100, 'f');
    folder += "/";
    setenv("VELKOR_LOG_DIR", folder.c_str(), 1);
    const size_t fitting_name = VLK_MAX_LOG_PATH - 1 - folder.size() - 4;  // ".log"
    struct Row {
        size_t name_length;
        size_t written;  // path bytes before the terminator
    };
    const Row rows[] = {{fitting_name, VLK_MAX_LOG_PATH - 1}, {fitting_name + 1, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name_length);
        VLK_HANDLE h = k.VLK_Downloader_Open();
        ASSERT_NE(h, nullptr);
        const std::string name(row.name_length, 'n');
        ASSERT_EQ(1,
                  k.VLK_Downloader_Init(h, dir_.File("t.torrent").c_str(), nullptr, 0, 0, nullptr,
                                        config_.c_str(), name.c_str(), nullptr, nullptr, 0));
        std::vector<char> out(2 * VLK_MAX_LOG_PATH, 'x');
        k.VLK_Stat_GetLogPathFileName(h, out.data());
        EXPECT_EQ(row.written, std::strlen(out.data()));
        EXPECT_EQ(std::string(VLK_MAX_LOG_PATH, 'x'),
                  std::string(out.begin() + VLK_MAX_LOG_PATH, out.end()));
        if (row.written > 0) {
            EXPECT_EQ(folder + name + ".log", std::string(out.data()));
        }
        EXPECT_NE(0, k.VLK_Downloader_Close(h));
    }
}

// The transfer totals and rates exported from the task's two rate measures. Nothing moves
// blocks yet, so the test counts bytes into the measures of the task behind the handle (the
// handle is the Downloader object).
TEST_F(DownloaderTest, TransferExportsFollowTheTaskMeasures) {
    const test::KernelLibrary k;
    ASSERT_TRUE(k.IsLoaded()) << k.Error();
    ASSERT_TRUE(k.VLK_Downloader_Open && k.VLK_Stat_GetDownloaded && k.VLK_Stat_GetUploaded &&
                k.VLK_Stat_GetDownloadRate && k.VLK_Stat_GetUploadRate &&
                k.VLK_Stat_GetLastDataSize);
    const auto& VLK_Downloader_Open = k.VLK_Downloader_Open;
    const auto& VLK_Downloader_Init = k.VLK_Downloader_Init;
    const auto& VLK_Downloader_Release = k.VLK_Downloader_Release;
    const auto& VLK_Downloader_Close = k.VLK_Downloader_Close;
    const auto& VLK_Stat_GetDownloaded = k.VLK_Stat_GetDownloaded;
    const auto& VLK_Stat_GetUploaded = k.VLK_Stat_GetUploaded;
    const auto& VLK_Stat_GetDownloadRate = k.VLK_Stat_GetDownloadRate;
    const auto& VLK_Stat_GetUploadRate = k.VLK_Stat_GetUploadRate;
    const auto& VLK_Stat_GetLastDataSize = k.VLK_Stat_GetLastDataSize;

    VLK_HANDLE h = VLK_Downloader_Open();
    ASSERT_NE(h, nullptr);
    Downloader& task = *static_cast<Downloader*>(h);
    struct Expected {
        int64_t downloaded, uploaded;
        // Upper bounds of the rates: bytes over the head start (fudge) of the measure. The
        // download measure's fudge is 1 s, the upload measure's the setting (5 s by default).
        double download_rate_max, upload_rate_max;
    };
    auto expect = [&](const char* when, const Expected& e) {
        SCOPED_TRACE(when);
        EXPECT_EQ(e.downloaded, VLK_Stat_GetDownloaded(h));
        EXPECT_EQ(e.uploaded, VLK_Stat_GetUploaded(h));
        const double download_rate = VLK_Stat_GetDownloadRate(h);
        const double upload_rate = VLK_Stat_GetUploadRate(h);
        EXPECT_LE(download_rate, e.download_rate_max);
        EXPECT_LE(upload_rate, e.upload_rate_max);
        EXPECT_EQ(e.downloaded > 0, download_rate > 0);
        EXPECT_EQ(e.uploaded > 0, upload_rate > 0);
        EXPECT_EQ(0, VLK_Stat_GetLastDataSize(h));
    };
    expect("before Init", {0, 0, 0, 0});
    ASSERT_EQ(1, VLK_Downloader_Init(h, dir_.File("t.torrent").c_str(), nullptr, 0, 0, nullptr,
                                     config_.c_str(), "rates", nullptr, nullptr, 0));
    expect("started, nothing counted", {0, 0, 0, 0});
    task.DownloadMeasure().Update(10000);
    task.UploadMeasure().Update(3000);
    task.DownloadMeasure().Update(uint64_t{5} << 32);
    expect("counted", {int64_t{10000} + (int64_t{5} << 32), 3000,
                       (10000.0 + 5.0 * 4294967296.0) / 1.0, 3000.0 / 5.0});
    EXPECT_EQ(1, VLK_Downloader_Release(h));
    expect("released", {0, 0, 0, 0});
    EXPECT_NE(0, VLK_Downloader_Close(h));
}

}  // namespace
}  // namespace vlk
