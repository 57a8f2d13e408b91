// A download task on the process's event loop, with many real connections: its release returns
// while blocks are being written, and nothing of the task runs afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/core/downloader.h"
#include "kernel/net/connection_socket.h"
#include "kernel/net/event_loop.h"
#include "kernel/peer/connection_manager.h"
#include "kernel/platform/byte_order.h"
#include "kernel/storage/download_storage.h"
#include "support/raw_peer.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_torrent.h"

namespace vlk {
namespace {

using test::RawPeer;
using test::TestPeerId;

constexpr auto kHangGuard = std::chrono::seconds(120);
constexpr uint32_t kPieceLength = 16384;
constexpr uint32_t kPieces = 256;
constexpr int kIdlePeers = 1000;
constexpr int kServingPeers = 8;

std::string U32(uint32_t value) {
    std::string bytes(4, '\0');
    WriteBigEndian32(reinterpret_cast<uint8_t*>(bytes.data()), value);
    return bytes;
}

std::string Frame(uint8_t id, const std::string& payload = "") {
    return U32(static_cast<uint32_t>(payload.size() + 1)) + static_cast<char>(id) + payload;
}

// Polls done() with a hang guard: the loop publishes no event for what these tests wait on
// (a connection count, bytes counted), so the test looks again every few milliseconds.
template <typename Predicate>
bool WaitUntil(Predicate done) {
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A remote that has every piece: it unchokes and answers each request with the block, on a
// thread of its own, until the task closes the connection.
class ServingPeer {
public:
    ServingPeer(const std::string& data) : data_(data) {}
    ~ServingPeer() {
        stop_ = true;
        peer_.Shutdown();
        if (thread_.joinable()) thread_.join();
    }
    RawPeer& peer() { return peer_; }

    void Start() {
        thread_ = std::thread([this] { Serve(); });
    }

private:
    void Serve() {
        std::string all(kPieces / 8, '\xff');
        if (!peer_.Send(Frame(5, all)) || !peer_.Send(Frame(1))) return;
        while (!stop_ && !peer_.closed()) {
            if (!peer_.AnswerRequests(data_, kPieceLength)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    const std::string& data_;
    RawPeer peer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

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
    test::TempDir dir;
    setenv("VELKOR_LOG_DIR", (dir.path() + "/logs/").c_str(), 1);
    const std::string data = test::MakeText(size_t{kPieces} * kPieceLength, 7);
    const std::string torrent = dir.Write(
        "loop.torrent", test::TorrentBytes("file.bin", {{"file.bin", data.size()}}, kPieceLength,
                                           test::PieceHashes(data, kPieceLength), true));
    const std::string config = dir.Write("config.ini",
                                         "[Settings_IntType]\nupnp_support=0\nmax_allow_in=2000\n"
                                         "[Settings_FloatType]\nmax_download_rate=1000000.0\n");
    Downloader task;
    DownloaderOptions options;
    options.torrent_path = torrent;
    options.dest_path = dir.File("out/file.bin");
    options.config_path = config;
    options.log_name = "loop";
    options.resume_path = dir.File("loop.resume");
    ASSERT_TRUE(task.Init(options));
    ASSERT_NE(nullptr, task.Execute());
    ASSERT_TRUE(WaitUntil([&] { return task.State() == DownloaderState::kRunning; }));
    const Sha1Hash info_hash = task.InfoHash();

    ConnectionSocket listener;
    ASSERT_TRUE(listener.CreateNonBlocking());
    ASSERT_TRUE(listener.Bind(0, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen(64));
    auto connect = [&](RawPeer& peer, int n) {
        ASSERT_TRUE(peer.Connect(listener.LocalPort()));
        auto socket = std::make_unique<ConnectionSocket>();
        ASSERT_TRUE(WaitUntil([&] { return listener.AcceptInto(*socket); }));
        task.AddIncomingConnection(std::move(socket));
        ASSERT_TRUE(peer.SendHandshake(info_hash, TestPeerId(static_cast<uint64_t>(n))));
    };
    std::vector<std::unique_ptr<RawPeer>> idle;
    for (int i = 0; i < kIdlePeers; ++i) {
        idle.push_back(std::make_unique<RawPeer>());
        connect(*idle.back(), i);
    }
    std::vector<std::unique_ptr<ServingPeer>> serving;
    for (int i = 0; i < kServingPeers; ++i) {
        serving.push_back(std::make_unique<ServingPeer>(data));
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
    unsetenv("VELKOR_LOG_DIR");
}

TEST(TaskOnLoop, PiecesAreHashedOnDiskWorkersAndTheirVerdictsReachThePasses) {
    test::TempDir dir;
    setenv("VELKOR_LOG_DIR", (dir.path() + "/logs/").c_str(), 1);
    const std::string data = test::MakeText(size_t{kPieces} * kPieceLength, 9);
    const std::string torrent = dir.Write(
        "hash.torrent", test::TorrentBytes("file.bin", {{"file.bin", data.size()}}, kPieceLength,
                                           test::PieceHashes(data, kPieceLength), true));
    const std::string config = dir.Write("config.ini", "[Settings_IntType]\nupnp_support=0\n");
    Downloader task;
    DownloaderOptions options;
    options.torrent_path = torrent;
    options.dest_path = dir.File("out/file.bin");
    options.config_path = config;
    options.log_name = "hash";
    options.resume_path = dir.File("hash.resume");
    ASSERT_TRUE(task.Init(options));
    ASSERT_NE(nullptr, task.Execute());
    ASSERT_TRUE(WaitUntil([&] { return task.State() == DownloaderState::kRunning; }));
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
    ASSERT_TRUE(listener.CreateNonBlocking());
    ASSERT_TRUE(listener.Bind(0, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen(4));
    ServingPeer seeder(data);
    ASSERT_TRUE(seeder.peer().Connect(listener.LocalPort()));
    auto socket = std::make_unique<ConnectionSocket>();
    ASSERT_TRUE(WaitUntil([&] { return listener.AcceptInto(*socket); }));
    task.AddIncomingConnection(std::move(socket));
    ASSERT_TRUE(seeder.peer().SendHandshake(task.InfoHash(), TestPeerId(1)));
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
    unsetenv("VELKOR_LOG_DIR");
}

}  // namespace
}  // namespace vlk
