// A download task on the process's event loop, with many real connections: its release returns
// while blocks are being written, and nothing of the task runs afterwards; a host reads what the
// loop publishes and its calls are posted to the loop, so it never waits for it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/core/downloader.h"
#include "kernel/core/task_snapshot.h"
#include "kernel/net/connection_socket.h"
#include "kernel/net/event_loop.h"
#include "kernel/peer/connection_manager.h"
#include "kernel/storage/download_storage.h"
#include "support/raw_peer.h"
#include "support/serving_peer.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_torrent.h"
#include "support/wait_until.h"

namespace vlk {
namespace {

using test::RawPeer;
using test::ServingPeer;
using test::TestPeerId;

constexpr auto kHangGuard = std::chrono::seconds(120);
constexpr uint32_t kPieceLength = 16384;
constexpr uint32_t kPieces = 256;
constexpr int kIdlePeers = 1000;
constexpr int kServingPeers = 8;

using test::WaitUntil;

// A task on the loop with a torrent of kPieces pieces, none of them present.
class LoopTask {
public:
    explicit LoopTask(const std::string& data, const std::string& extra_config = "") {
        setenv("VELKOR_LOG_DIR", (dir_.path() + "/logs/").c_str(), 1);
        const std::string torrent =
            dir_.Write("loop.torrent",
                       test::TorrentBytes("file.bin", {{"file.bin", data.size()}}, kPieceLength,
                                          test::PieceHashes(data, kPieceLength), true));
        options_.torrent_path = torrent;
        options_.dest_path = dir_.File("out/file.bin");
        options_.config_path =
            dir_.Write("config.ini", "[Settings_IntType]\nupnp_support=0\n" + extra_config);
        options_.log_name = "loop";
        options_.resume_path = dir_.File("loop.resume");
    }
    ~LoopTask() { unsetenv("VELKOR_LOG_DIR"); }

    // Starts the task and waits until it runs on the loop (start-up enters state 3 a moment
    // before it hands the task to the loop).
    bool Start(Downloader& task) {
        return task.Init(options_) && task.Execute() != nullptr && WaitUntil([&] {
                   return task.State() == DownloaderState::kRunning && task.OnLoop();
               });
    }

private:
    test::TempDir dir_;
    DownloaderOptions options_;
};

// A non-blocking listener on 127.0.0.1 whose accepted sockets are handed to tasks.
void ListenOnLoopback(ConnectionSocket& listener, int backlog) {
    ASSERT_TRUE(listener.CreateNonBlocking());
    ASSERT_TRUE(listener.Bind(0, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen(backlog));
}

// Hands a peer connected to the task's side of a listening socket to the task.
void ConnectPeer(Downloader& task, ConnectionSocket& listener, RawPeer& peer, int n) {
    ASSERT_TRUE(peer.Connect(listener.LocalPort()));
    auto socket = std::make_unique<ConnectionSocket>();
    ASSERT_TRUE(WaitUntil([&] { return listener.AcceptInto(*socket); }));
    task.AddIncomingConnection(std::move(socket));
    ASSERT_TRUE(peer.SendHandshake(task.InfoHash(), TestPeerId(static_cast<uint64_t>(n))));
}

struct AfterRelease {
    Downloader* task = nullptr;
    std::atomic<bool> released{false};
    std::atomic<int> ran_after{0};
};

void Tick(void* context) {
    auto* probe = static_cast<AfterRelease*>(context);
    if (probe->released.load()) ++probe->ran_after;
    probe->task->AddTask(&Tick, probe, 1);
}

TEST(TaskOnLoop, ReleaseWithAThousandConnectionsAndBlocksArrivingReturnsAndNothingRunsAfter) {
    const std::string data = test::MakeText(size_t{kPieces} * kPieceLength, 7);
    LoopTask setup(data, "max_allow_in=2000\n[Settings_FloatType]\nmax_download_rate=1000000.0\n");
    Downloader task;
    ASSERT_TRUE(setup.Start(task));

    ConnectionSocket listener;
    ListenOnLoopback(listener, 64);
    auto connect = [&](RawPeer& peer, int n) { ConnectPeer(task, listener, peer, n); };
    std::vector<std::unique_ptr<RawPeer>> idle;
    for (int i = 0; i < kIdlePeers; ++i) {
        idle.push_back(std::make_unique<RawPeer>());
        connect(*idle.back(), i);
    }
    std::vector<std::unique_ptr<ServingPeer>> serving;
    for (int i = 0; i < kServingPeers; ++i) {
        serving.push_back(std::make_unique<ServingPeer>(data, kPieceLength));
        connect(serving.back()->peer(), kIdlePeers + i);
        serving.back()->Start();
    }
    ASSERT_TRUE(WaitUntil([&] {
        return task.Connections().Counts().connected == kIdlePeers + kServingPeers &&
               task.DownloadMeasure().Total() > 0;
    }));

    AfterRelease probe;
    probe.task = &task;
    task.AddTask(&Tick, &probe, 0);
    auto released = std::async(std::launch::async, [&] { return task.Release(); });
    ASSERT_EQ(std::future_status::ready, released.wait_for(kHangGuard));
    EXPECT_EQ(1, released.get());
    probe.released = true;
    // Two rounds of the loop: a timer or watch of the task left behind would have fired.
    EventLoop::Instance().RunSync([] {});
    EventLoop::Instance().RunSync([] {});
    EXPECT_EQ(0, probe.ran_after.load());
    EXPECT_EQ(DownloaderState::kStopped, task.State());
    EXPECT_EQ(0u, task.Connections().ConnectionCount());
    for (auto& peer : idle) EXPECT_TRUE(peer->WaitClosed());
}

TEST(TaskOnLoop, PiecesAreHashedOnDiskWorkersAndTheirVerdictsReachThePasses) {
    const std::string data = test::MakeText(size_t{kPieces} * kPieceLength, 9);
    LoopTask setup(data);
    Downloader task;
    ASSERT_TRUE(setup.Start(task));
    std::thread::id loop_thread;
    EventLoop::Instance().RunSync([&] { loop_thread = std::this_thread::get_id(); });
    std::atomic<int> hashed{0};
    std::atomic<int> hashed_on_loop{0};
    // Set before any block arrives.
    task.Storage().store().SetVerifyHook([&](PieceIndex) {
        ++hashed;
        if (std::this_thread::get_id() == loop_thread) ++hashed_on_loop;
    });

    ConnectionSocket listener;
    ListenOnLoopback(listener, 4);
    ServingPeer seeder(data, kPieceLength);
    ConnectPeer(task, listener, seeder.peer(), 1);
    seeder.Start();

    // The picker hears of a piece only from a verdict that came back to a pass.
    auto picker_complete = [&] {
        bool complete = false;
        EventLoop::Instance().RunSync(
            [&] { complete = task.Picker() != nullptr && task.Picker()->AllComplete(); });
        return complete;
    };
    ASSERT_TRUE(WaitUntil(picker_complete));
    EXPECT_EQ(kPieces, static_cast<uint32_t>(hashed.load()));
    EXPECT_EQ(0, hashed_on_loop.load());
    EXPECT_EQ(1, task.Release());
}

// Holds the loop in a job until Release(): the host's calls meanwhile must not wait for it. The
// job keeps the gate alive, so the blocker may go before the job has returned.
class LoopBlocker {
public:
    LoopBlocker() {
        std::future<void> entered = gate_->entered.get_future();
        EventLoop::Instance().Post([gate = gate_, released = released_] {
            gate->entered.set_value();
            released.wait();
        });
        entered.wait();
    }
    ~LoopBlocker() { Release(); }
    void Release() {
        if (!done_.exchange(true)) gate_->released.set_value();
    }

private:
    struct Gate {
        std::promise<void> entered;
        std::promise<void> released;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::shared_future<void> released_ = gate_->released.get_future().share();
    std::atomic<bool> done_{false};
};

// A host thread reads every figure while the task downloads from two serving peers: the totals
// never go back, stay within the torrent, and the reads go on while the loop is held in a job.
TEST(TaskOnLoop, HostReadsDuringADownloadAreMonotonicAndNeverWaitForTheLoop) {
    const std::string data = test::MakeText(size_t{kPieces} * kPieceLength, 11);
    LoopTask setup(data);
    Downloader task;
    ASSERT_TRUE(setup.Start(task));
    ConnectionSocket listener;
    ListenOnLoopback(listener, 8);
    std::vector<std::unique_ptr<ServingPeer>> serving;
    for (int i = 0; i < 2; ++i) {
        serving.push_back(std::make_unique<ServingPeer>(data, kPieceLength));
        ConnectPeer(task, listener, serving.back()->peer(), i);
        serving.back()->Start();
    }

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    auto reader = std::async(std::launch::async, [&] {
        uint64_t downloaded = 0, have = 0, checked = 0;
        bool consistent = true;
        while (!stop.load()) {
            const std::shared_ptr<const TaskSnapshot> f = task.Figures();
            consistent = consistent && f->downloaded >= downloaded && f->store.total_have >= have &&
                         f->store.checked_pieces >= checked && f->store.total_have <= data.size() &&
                         f->store.selected_have <= f->store.selected_length &&
                         f->peers.size() <= static_cast<size_t>(f->counts.connected) &&
                         f->piece_percents.size() == kPieces;
            downloaded = f->downloaded;
            have = f->store.total_have;
            checked = f->store.checked_pieces;
            consistent = consistent && task.HostIsAllFinished() >= 0 &&
                         task.State() >= DownloaderState::kRunning;
            ++reads;
        }
        return consistent;
    });

    // While the loop is held, the host reads on and its setters return.
    {
        LoopBlocker blocker;
        const uint64_t before = reads.load();
        ASSERT_TRUE(WaitUntil([&] { return reads.load() > before + 100; }));
        auto setters = std::async(std::launch::async, [&] {
            task.SetFixMaxUploadRate(123456);
            task.AddSource("127.0.0.1", 1, nullptr);
            task.ChangeMaxUploads(4);
            task.Pause();
            task.Resume();
            return task.UploadLimit();
        });
        ASSERT_EQ(std::future_status::ready, setters.wait_for(kHangGuard));
        EXPECT_EQ(123456, setters.get());
    }

    ASSERT_TRUE(WaitUntil([&] { return task.HostIsAllFinished() == 1; }));
    const std::shared_ptr<const TaskSnapshot> done = task.Figures();
    EXPECT_EQ(data.size(), done->store.total_have);
    EXPECT_LE(data.size(), done->downloaded);
    stop = true;
    ASSERT_EQ(std::future_status::ready, reader.wait_for(kHangGuard));
    EXPECT_TRUE(reader.get());
    EXPECT_EQ(1, task.Release());
    EXPECT_EQ(0u, task.Figures()->downloaded);
}

// A setter posted to the loop: the host reads its value back at once, the pass acts on it and
// the published figures show it.
TEST(TaskOnLoop, APostedSetterReadsBackAtOnceAndReachesThePass) {
    const std::string data = test::MakeText(size_t{kPieces} * kPieceLength, 12);
    LoopTask setup(data);
    Downloader task;
    ASSERT_TRUE(setup.Start(task));
    EXPECT_EQ(0, task.HostIsFinished());
    {
        // Posted behind a held loop: nothing reached the files yet, the host still reads its own.
        LoopBlocker blocker;
        EXPECT_EQ(1, task.SetFilePriority(0, kPriorityNotWanted, 1));
        EXPECT_EQ(0, task.SetFilePriority(1, 0, 1));  // the torrent has one file
        EXPECT_EQ(kPriorityNotWanted, task.FilePriority(0));
        EXPECT_EQ(0, task.HostIsFinished());
        task.SetFixMaxDownloadRate(5000);
        EXPECT_EQ(5000, task.DownloadLimit());
    }
    // Nothing selected: the selected files are complete once the pass applied the priority.
    ASSERT_TRUE(WaitUntil([&] { return task.HostIsFinished() == 1; }));
    EXPECT_EQ(0u, task.Figures()->store.selected_length);
    EXPECT_EQ(0, task.HostIsAllFinished());
    EXPECT_TRUE(task.DownloadLimited());
}

// Jobs posted while the task leaves the loop are dropped: after Release none of them runs, and
// the task can go away at once.
TEST(TaskOnLoop, ReleaseWithPostedJobsInFlightRunsNoneAfterwards) {
    const std::string data = test::MakeText(size_t{kPieces} * kPieceLength, 13);
    LoopTask setup(data);
    auto task = std::make_unique<Downloader>();
    ASSERT_TRUE(setup.Start(*task));
    std::atomic<bool> released{false};
    std::atomic<int> calls{0};
    auto hammer = std::async(std::launch::async, [&] {
        for (int n = 1; !released.load(); ++n) {
            task->ChangeMaxUploads(n);
            calls = n;
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return calls.load() > 10; }));
    auto release = std::async(std::launch::async, [&] { return task->Release(); });
    ASSERT_EQ(std::future_status::ready, release.wait_for(kHangGuard));
    EXPECT_EQ(1, release.get());
    released = true;
    ASSERT_EQ(std::future_status::ready, hammer.wait_for(kHangGuard));
    const int after = task->PeerChoker()->MaxUploads();
    // Two rounds of the loop: a job left behind would have run.
    EventLoop::Instance().RunSync([] {});
    EventLoop::Instance().RunSync([] {});
    EXPECT_EQ(after, task->PeerChoker()->MaxUploads());
    // Posted after the release, the jobs run on the host's thread; none is left for the loop.
    task->ChangeMaxUploads(3);
    task.reset();
    EventLoop::Instance().RunSync([] {});
}

}  // namespace
}  // namespace vlk
