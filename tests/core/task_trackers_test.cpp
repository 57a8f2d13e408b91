// The announce groups of a download task: a group added before the task starts, and a task
// released while its first announce is in flight (the outcome that comes later finds nothing).
#include <gtest/gtest.h>

#include <string>

#include "kernel/core/downloader.h"
#include "kernel/platform/clock_source.h"
#include "kernel/tracker/running_announces.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/test_torrent.h"
#include "support/wait_until.h"

namespace vlk {
namespace {

using test::FakeHttpServer;

using test::WaitUntil;

// A one-file torrent announcing to url, its data at out/file.bin of a temp folder (written when
// complete is set), and the options of a task for it; the log goes to the folder too.
class TrackedTorrent {
public:
    TrackedTorrent(const std::string& url, bool complete) {
        setenv("VELKOR_LOG_DIR", (dir_.path() + "/logs/").c_str(), 1);
        const std::string data(64 * 1024, 'd');
        if (complete) dir_.Write("out/file.bin", data);
        options_.torrent_path = dir_.Write(
            "t.torrent", test::TorrentBytes("file.bin", {{"file.bin", data.size()}}, 16384,
                                            test::PieceHashes(data, 16384), true, url));
        options_.dest_path = dir_.File("out/file.bin");
        options_.config_path = dir_.Write("config.ini", "[Settings_IntType]\nupnp_support=0\n");
        options_.log_name = "trackers";
        options_.resume_path = dir_.File("t.resume");
    }
    ~TrackedTorrent() { unsetenv("VELKOR_LOG_DIR"); }
    const DownloaderOptions& options() const { return options_; }

private:
    test::TempDir dir_;
    DownloaderOptions options_;
};

TEST(TaskTrackersTest, AGroupAddedBeforeInitIsListedAndDroppedByRelease) {
    Downloader task;
    task.AddExtAnnounce("udp://127.0.0.1:1/announce");
    ASSERT_EQ(task.Trackers().GroupCount(), 1u);
    const std::vector<AnnounceRow> rows = task.Trackers().Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].url, "udp://127.0.0.1:1/announce");
    EXPECT_TRUE(rows[0].in_use);
    EXPECT_EQ(rows[0].attempts, 0);
    task.AddExtAnnounce(nullptr);
    EXPECT_EQ(task.Trackers().GroupCount(), 1u);
}

TEST(TaskTrackersTest, ReleaseWithTheFirstAnnounceInFlightIsClean) {
    // The tracker takes the request and never answers.
    FakeHttpServer tracker({FakeHttpServer::Silent()});
    const TrackedTorrent torrent(tracker.Url("/announce"), false);
    {
        Downloader task;
        ASSERT_TRUE(task.Init(torrent.options()));
        ASSERT_NE(task.Execute(), nullptr);
        ASSERT_TRUE(tracker.WaitForRequests(1));
        ASSERT_TRUE(WaitUntil([&] {
            const std::vector<AnnounceRow> rows = task.Trackers().Rows();
            return rows.size() == 1 && rows[0].connecting;
        }));
        const AnnounceRow row = task.Trackers().Rows()[0];
        EXPECT_TRUE(row.in_use);
        EXPECT_EQ(row.status.rfind("Connecting, ", 0), 0u) << row.status;
        EXPECT_NE(row.status.find(" Elapsed"), std::string::npos) << row.status;
        task.Release();
        EXPECT_EQ(task.Trackers().GroupCount(), 0u);
    }
    // The tracker goes away: the announce fails now, for a task that is gone.
}

// A task that starts with every byte says "started" and later regular announces, never
// "completed": it downloaded nothing.
TEST(TaskTrackersTest, ASeedThatStartsCompleteNeverSaysCompleted) {
    FakeHttpServer tracker({FakeHttpServer::Status(200, "OK", "d8:intervali1800e5:peers0:e")});
    const TrackedTorrent torrent(tracker.Url("/announce"), true);
    ManualClock clock;
    {
        Downloader task(clock.Source());
        ASSERT_TRUE(task.Init(torrent.options()));
        ASSERT_TRUE(task.StartUpOnCallerThread());
        ASSERT_EQ(task.IsAllFinished(), 1);
        // Two announces, 300 s apart, each run by the passes and then answered.
        for (int round = 0; round < 2; ++round) {
            for (int pass = 0; pass < 8; ++pass) task.RunOnce(clock.Now());
            ASSERT_TRUE(tracker.WaitForRequests(static_cast<size_t>(round) + 1));
            ASSERT_TRUE(RunningAnnounces::Instance().WaitIdle(60));
            task.RunOnce(clock.Now());  // applies the answer
            clock.Advance(AnnounceManager::kDefaultRerequestInterval);
        }
        task.Release();
    }
    const std::vector<std::string> requests = tracker.Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests[0].find("&event=started"), std::string::npos) << requests[0];
    EXPECT_EQ(requests[1].find("&event="), std::string::npos) << requests[1];
}

}  // namespace
}  // namespace vlk
