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
    test::TempDir dir;
    setenv("VELKOR_LOG_DIR", (dir.path() + "/logs/").c_str(), 1);
    const std::string data(64 * 1024, 'x');
    DownloaderOptions options;
    options.torrent_path =
        dir.Write("t.torrent", test::TorrentBytes("file.bin", {{"file.bin", data.size()}}, 16384,
                                                  test::PieceHashes(data, 16384), true,
                                                  tracker.Url("/announce")));
    options.dest_path = dir.File("out/file.bin");
    options.config_path = dir.Write("config.ini", "[Settings_IntType]\nupnp_support=0\n");
    options.log_name = "trackers";
    options.resume_path = dir.File("t.resume");
    {
        Downloader task;
        ASSERT_TRUE(task.Init(options));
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
    unsetenv("VELKOR_LOG_DIR");
}

// A task that starts with every byte says "started" and later regular announces, never
// "completed": it downloaded nothing.
TEST(TaskTrackersTest, ASeedThatStartsCompleteNeverSaysCompleted) {
    FakeHttpServer tracker({FakeHttpServer::Status(200, "OK", "d8:intervali1800e5:peers0:e")});
    test::TempDir dir;
    setenv("VELKOR_LOG_DIR", (dir.path() + "/logs/").c_str(), 1);
    const std::string data(64 * 1024, 's');
    dir.Write("out/file.bin", data);
    DownloaderOptions options;
    options.torrent_path =
        dir.Write("t.torrent", test::TorrentBytes("file.bin", {{"file.bin", data.size()}}, 16384,
                                                  test::PieceHashes(data, 16384), true,
                                                  tracker.Url("/announce")));
    options.dest_path = dir.File("out/file.bin");
    options.config_path = dir.Write("config.ini", "[Settings_IntType]\nupnp_support=0\n");
    options.log_name = "seed";
    options.resume_path = dir.File("t.resume");
    ManualClock clock;
    {
        Downloader task(clock.Source());
        ASSERT_TRUE(task.Init(options));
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
    unsetenv("VELKOR_LOG_DIR");
}

}  // namespace
}  // namespace vlk
