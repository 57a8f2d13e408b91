#include "kernel/core/downloader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kernel/api/velkor.h"
#include "kernel/config/language_table.h"
#include "kernel/net/encoding.h"
#include "kernel/net/sha1.h"
#include "kernel/storage/download_statistics.h"
#include "kernel/storage/download_storage.h"
#include "kernel/storage/resume_file.h"
#include "support/temp_dir.h"
#include "tests/storage/piece_store_inspector.h"

namespace vlk {
namespace {

using test::ReadFile;
using test::TempDir;
using Clock = std::chrono::steady_clock;

std::string B(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}
std::string I(uint64_t value) {
    return "i" + std::to_string(value) + "e";
}

struct TorrentFile {
    std::vector<std::string> path;  // elements; one element for a single-file torrent
    std::string data;               // contents, or empty with `length` for sparse files
    uint64_t length = 0;
};

std::string HashesOf(const std::string& bytes, uint32_t piece_length) {
    std::string hashes;
    for (size_t at = 0; at < bytes.size(); at += piece_length) {
        const Sha1Hash h =
            Sha1Of(bytes.data() + at, std::min<size_t>(piece_length, bytes.size() - at));
        hashes.append(reinterpret_cast<const char*>(h.data()), h.size());
    }
    return hashes;
}

// Bencode text of a torrent; keys in canonical (sorted) order.
std::string TorrentText(const std::string& name, const std::vector<TorrentFile>& files,
                        uint32_t piece_length, const std::string& hashes) {
    std::string info = "d";
    if (files.size() == 1 && files[0].path.size() == 1) {
        info += B("length") + I(files[0].length);
    } else {
        info += B("files") + "l";
        for (const TorrentFile& file : files) {
            info += "d" + B("length") + I(file.length) + B("path") + "l";
            for (const std::string& element : file.path) info += B(element);
            info += "ee";
        }
        info += "e";
    }
    info +=
        B("name") + B(name) + B("piece length") + I(piece_length) + B("pieces") + B(hashes) + "e";
    return "d" + B("announce") + B("http://127.0.0.1:1/announce") + B("creation date") +
           I(1700000000) + B("info") + info + "e";
}

// Pieces that no real data matches, for checks that must find nothing.
std::string FakeHashes(uint64_t total, uint32_t piece_length) {
    const uint64_t count = (total + piece_length - 1) / piece_length;
    return std::string(count * 20, '\x5a');
}

bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 20000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

bool IsFinal(DownloaderState state) {
    return state == DownloaderState::kRunning || state == DownloaderState::kChecked ||
           state == DownloaderState::kFailed || state == DownloaderState::kStopped;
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
                          TorrentText("file.bin", {{{"file.bin"}, data, data.size()}}, piece_length,
                                      HashesOf(data, piece_length)));
    }

    // A sparse single file of `length` zero bytes whose hashes never match.
    std::string SparseUnmatched(uint64_t length, uint32_t piece_length, std::string& dest) {
        dest = dir_.File("big.bin");
        EXPECT_EQ(0, truncate(dir_.Write("big.bin", "").c_str(), static_cast<off_t>(length)));
        return dir_.Write("big.torrent",
                          TorrentText("big.bin", {{{"big.bin"}, "", length}}, piece_length,
                                      FakeHashes(length, piece_length)));
    }

    static DownloaderState RunToFinal(Downloader& task) {
        EXPECT_NE(nullptr, task.Execute());
        EXPECT_TRUE(WaitFor([&] { return IsFinal(task.State()); }));
        return task.State();
    }

    TempDir dir_;
    std::string config_;
};

TEST_F(DownloaderTest, LifecycleCallsOutOfOrderAreRefused) {
    Downloader task;
    // Not initialised: release does nothing, execute does not start.
    EXPECT_EQ(1, task.Release());
    EXPECT_EQ(DownloaderState::kOpened, task.State());
    EXPECT_FALSE(task.IsInit());
    EXPECT_EQ(nullptr, task.Execute());
    EXPECT_EQ(0u, task.ThreadId());

    DownloaderOptions options = Options(dir_.File("missing.torrent"), "");
    options.only_check = true;
    ASSERT_TRUE(task.Init(options));
    DownloaderOptions other = options;
    other.only_check = false;
    EXPECT_FALSE(task.Init(other));  // second Init changes nothing
    EXPECT_TRUE(task.IsOnlyCheckFile());
    EXPECT_EQ(DownloaderState::kOpened, task.State());

    EXPECT_NE(nullptr, task.Execute());
    EXPECT_NE(0u, task.ThreadId());
    EXPECT_EQ(nullptr, task.Execute());  // already started
    EXPECT_TRUE(WaitFor([&] { return task.State() == DownloaderState::kFailed; }));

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
    EXPECT_FALSE(std::filesystem::exists(dir_.File("out")));
}

TEST_F(DownloaderTest, TorrentEscapingTheDestinationIsRefused) {
    const std::string data(100, 'x');
    const std::string torrent =
        dir_.Write("escape.torrent",
                   TorrentText("pack", {{{"ok.bin"}, data, 50}, {{"..", "evil.bin"}, data, 50}}, 64,
                               HashesOf(data, 64)));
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
        dir_.Write("multi.torrent",
                   TorrentText("pack", {{{"a.bin"}, data, 1000}, {{"sub", "b.bin"}, data, 2000}},
                               1024, HashesOf(data, 1024)));
    DownloaderOptions options = Options(torrent, blocker + "/sub");
    options.allocation_flags = {1, 1};
    Downloader task;
    ASSERT_TRUE(task.Init(options));
    EXPECT_EQ(DownloaderState::kFailed, RunToFinal(task));
    const std::string log = ReadFile(task.LogPath());
    EXPECT_NE(std::string::npos, log.find("Failed to open destination files(directory)!")) << log;
    EXPECT_NE(std::string::npos, log.find(std::to_string(ENOTDIR) + ":Not a directory")) << log;
}

TEST_F(DownloaderTest, OnlyCheckEndsCheckedWithCompleteStatistics) {
    std::string data(5 * 16384 + 1000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    std::string dest;
    const std::string torrent = CompleteSingleFile(data, 16384, dest);
    Downloader task;
    const DownloadStatistics& stats = task.Statistics();
    DownloaderOptions options = Options(torrent, dest);
    options.only_check = true;
    ASSERT_TRUE(task.Init(options));
    // Before the files open every storage value reads 0.
    EXPECT_EQ(0u, stats.TotalFileHaveSize());
    EXPECT_EQ(0u, stats.CheckPieceCount());
    EXPECT_EQ(0u, stats.MaxCacheSize());
    EXPECT_TRUE(stats.PieceStatePercents().empty());

    EXPECT_EQ(DownloaderState::kChecked, RunToFinal(task));
    EXPECT_TRUE(task.IsOnlyCheckFile());
    EXPECT_EQ(1, task.IsFinished());
    EXPECT_EQ(1, task.IsAllFinished());
    EXPECT_EQ(data.size(), stats.TotalFileHaveSize());
    EXPECT_EQ(data.size(), stats.SelectedFileHaveSize());
    EXPECT_EQ(data.size(), stats.FileHaveSize(0));
    EXPECT_EQ(0u, stats.FileHaveSize(1));
    EXPECT_EQ(0u, stats.FileHaveSize(-1));
    EXPECT_EQ(6u, stats.CheckPieceCount());
    EXPECT_EQ(data.size(), stats.CheckPieceSize());
    EXPECT_EQ(0u, stats.BadDataSize());
    EXPECT_EQ(12u * 1024 * 1024, stats.MaxCacheSize());
    EXPECT_EQ(std::vector<uint8_t>(6, 100), stats.PieceStatePercents());
    EXPECT_EQ(0.0, stats.LeftTime());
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
        EXPECT_TRUE(WaitFor([&] { return task.PriorityTaskRuns() == 1; }));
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
    const std::string torrent = SparseUnmatched(uint64_t{256} << 20, 1 << 20, dest);
    Downloader task;
    ASSERT_TRUE(task.Init(Options(torrent, dest)));
    ASSERT_NE(nullptr, task.Execute());
    ASSERT_TRUE(WaitFor([&] { return task.State() == DownloaderState::kChecking; }));
    task.Pause();
    EXPECT_EQ(DownloaderState::kPaused, task.State());
    EXPECT_EQ(0, task.IsAllFinished());
    ASSERT_TRUE(WaitFor([&] { return task.State() == DownloaderState::kRunning; }, 60000));
    EXPECT_EQ(256u, task.Statistics().CheckPieceCount());
    EXPECT_EQ(0u, task.Statistics().TotalFileHaveSize());
    EXPECT_EQ(0, task.IsFinished());
}

TEST_F(DownloaderTest, CloseDuringCheckingOfALargeFileReturnsPromptly) {
    std::string dest;
    const std::string torrent = SparseUnmatched(uint64_t{2} << 30, 4 << 20, dest);
    auto task = std::make_unique<Downloader>();
    ASSERT_TRUE(task->Init(Options(torrent, dest)));
    ASSERT_NE(nullptr, task->Execute());
    ASSERT_TRUE(WaitFor([&] { return task->State() == DownloaderState::kChecking; }));
    const auto start = Clock::now();
    task.reset();  // as VLK_Downloader_Close: release and destroy
    const auto elapsed = Clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(1));
    // A stopped pass never records its partial picture as resume data.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("task.resume")));
}

TEST_F(DownloaderTest, PrioritiesSetBeforeStartApplyWhenFilesOpen) {
    // Two files; only the first is present. Deselecting the second makes the task finished.
    std::string data(2 * 16384, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
    dir_.Write("pack/first.bin", data.substr(0, 16384));
    const std::string torrent =
        dir_.Write("pack.torrent",
                   TorrentText("pack", {{{"first.bin"}, "", 16384}, {{"second.bin"}, "", 16384}},
                               16384, HashesOf(data, 16384)));
    Downloader task;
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
    EXPECT_EQ(DownloaderState::kRunning, RunToFinal(task));
    EXPECT_EQ(1, task.IsFinished());
    EXPECT_EQ(0, task.IsAllFinished());
    EXPECT_EQ(16384u, task.Statistics().SelectedFileHaveSize());
    // With the files open an unknown index is refused; apply_now queues the priority task.
    EXPECT_EQ(0, task.SetFilePriority(2, 0, 1));
    EXPECT_EQ(1, task.SetFilePriority(1, 0, 1));
    EXPECT_TRUE(WaitFor([&] { return task.PriorityTaskRuns() >= 1; }));
    EXPECT_EQ(0, task.IsFinished());
}

TEST_F(DownloaderTest, RateLimitsComeFromSettingsAndHost) {
    Downloader task;
    ASSERT_TRUE(task.Init(Options(dir_.File("missing.torrent"), "")));
    EXPECT_EQ(1000.0, task.DownloadLimit());
    EXPECT_EQ(2000.0, task.UploadLimit());
    struct Row {
        double download;
        double upload;
    };
    const Row rows[] = {{0.0, 0.0}, {-5.0, 123456.5}, {50000.0, 1.0}};
    for (const Row& row : rows) {
        task.SetFixMaxDownloadRate(row.download);
        task.SetFixMaxUploadRate(row.upload);
        EXPECT_EQ(row.download, task.DownloadLimit());
        EXPECT_EQ(row.download, task.DownloadLimitSetting());
        EXPECT_EQ(row.upload, task.UploadLimit());
        EXPECT_EQ(row.upload, task.UploadLimitSetting());
    }
    EXPECT_TRUE(task.DownloadMeasure().IsStarted());
    EXPECT_EQ(0.0, task.DownloadMeasure().Rate());
    EXPECT_GE(task.RunningTime(), 0.0);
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
        EXPECT_TRUE(WaitFor([&] { return task.State() == DownloaderState::kFailed; }));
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
    Downloader task;
    const WriteCache& cache = Inspect(task.Storage().store()).write_cache();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(task.Init(Options(torrent, dest)));
        ASSERT_EQ(DownloaderState::kRunning, RunToFinal(task));
        EXPECT_TRUE(WaitFor([&] { return cache.Capacity() < kDefaultCacheCapacity; }));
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
        {30000, false, 0, 0, 102400},           // 1.5 x rate below 51200
        {40000, false, 0, 0, 60000},            // 1.5 x rate
        {40000, false, 50000, 50000, 50000},    // the host's smaller limit wins
        {40000, false, 200000, 200000, 60000},  // the host's larger limit gives way
        {0, true, 60000, 80000, 80000},         // complete: the host's limit comes back
        {0, true, 60000, 0, 60000},             // complete without a host limit: kept
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.expected, Downloader::AutomaticUploadLimit(row.download_rate, row.complete,
                                                                 row.limit, row.setting))
            << row.download_rate << " " << row.complete << " " << row.setting;
    }
}

// The Downloader and Stat families as a host sees them, through the shared kernel.
TEST_F(DownloaderTest, ExportsDriveAnOnlyCheckTask) {
    void* lib = dlopen(VLK_KERNEL_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
#define VLK_SYMBOL(name) auto name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name))
    VLK_SYMBOL(VLK_Downloader_Open);
    VLK_SYMBOL(VLK_Downloader_Init);
    VLK_SYMBOL(VLK_Downloader_Execute);
    VLK_SYMBOL(VLK_Downloader_GetState);
    VLK_SYMBOL(VLK_Downloader_IsOnlyCheckFile);
    VLK_SYMBOL(VLK_Downloader_IsAllFinished);
    VLK_SYMBOL(VLK_Downloader_Release);
    VLK_SYMBOL(VLK_Downloader_Close);
    VLK_SYMBOL(VLK_Stat_GetTotalFileHaveSize);
    VLK_SYMBOL(VLK_Stat_GetCheckPieceCount);
    VLK_SYMBOL(VLK_Stat_GetPieceState);
    VLK_SYMBOL(VLK_Stat_GetLogPathFileName);
#undef VLK_SYMBOL
    ASSERT_TRUE(VLK_Downloader_Open && VLK_Downloader_Close && VLK_Stat_GetLogPathFileName);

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
    EXPECT_NE(nullptr, VLK_Downloader_Execute(h));
    EXPECT_EQ(nullptr, VLK_Downloader_Execute(h));
    EXPECT_TRUE(WaitFor([&] { return VLK_Downloader_GetState(h) == 5; }));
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
    dlclose(lib);
}

// The transfer totals and rates exported from the task's two rate measures. Nothing moves
// blocks yet, so the test counts bytes into the measures of the task behind the handle (the
// handle is the Downloader object).
TEST_F(DownloaderTest, TransferExportsFollowTheTaskMeasures) {
    void* lib = dlopen(VLK_KERNEL_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
#define VLK_SYMBOL(name) auto name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name))
    VLK_SYMBOL(VLK_Downloader_Open);
    VLK_SYMBOL(VLK_Downloader_Init);
    VLK_SYMBOL(VLK_Downloader_Release);
    VLK_SYMBOL(VLK_Downloader_Close);
    VLK_SYMBOL(VLK_Stat_GetDownloaded);
    VLK_SYMBOL(VLK_Stat_GetUploaded);
    VLK_SYMBOL(VLK_Stat_GetDownloadRate);
    VLK_SYMBOL(VLK_Stat_GetUploadRate);
    VLK_SYMBOL(VLK_Stat_GetLastDataSize);
#undef VLK_SYMBOL
    ASSERT_TRUE(VLK_Downloader_Open && VLK_Stat_GetDownloaded && VLK_Stat_GetUploaded &&
                VLK_Stat_GetDownloadRate && VLK_Stat_GetUploadRate && VLK_Stat_GetLastDataSize);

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
    dlclose(lib);
}

}  // namespace
}  // namespace vlk
