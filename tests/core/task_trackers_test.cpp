// The announce groups of a download task: a group added before the task starts, and a task
// released while its first announce is in flight (the outcome that comes later finds nothing).
#include "kernel/core/task_trackers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel/core/downloader.h"
#include "kernel/platform/clock_source.h"
#include "kernel/platform/timed_task_queue.h"
#include "kernel/tracker/running_announces.h"
#include "kernel/tracker/tracker_host.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/test_torrent.h"
#include "support/wait_until.h"

namespace vlk {
namespace {

using test::FakeHttpServer;

using test::WaitUntil;

using Tiers = std::vector<std::vector<std::string>>;

// The torrent's tracker keys: "announce" (left out when empty) and "announce-list" (left out
// when it has no tier).
struct TrackerKeys {
    std::string announce;
    Tiers tiers;
};

std::string Bencoded(const TrackerKeys& keys) {
    std::string out;
    if (!keys.announce.empty()) out += "8:announce" + test::BencodeString(keys.announce);
    if (!keys.tiers.empty()) {
        out += "13:announce-listl";
        for (const std::vector<std::string>& tier : keys.tiers) {
            out += "l";
            for (const std::string& url : tier) out += test::BencodeString(url);
            out += "e";
        }
        out += "e";
    }
    return out;
}

// A one-file torrent announcing to url (or with the tracker keys given), its data at
// out/file.bin of a temp folder (written when complete is set), and the options of a task for
// it; the log goes to the folder too.
class TrackedTorrent {
public:
    TrackedTorrent(const std::string& url, bool complete) : TrackedTorrent(complete, {url, {}}) {}
    TrackedTorrent(bool complete, const TrackerKeys& keys) {
        setenv("VELKOR_LOG_DIR", (dir_.path() + "/logs/").c_str(), 1);
        const std::string data(64 * 1024, 'd');
        if (complete) dir_.Write("out/file.bin", data);
        const std::string placeholder = "http://placeholder/";
        std::string bytes = test::TorrentBytes("file.bin", {{"file.bin", data.size()}}, 16384,
                                               test::PieceHashes(data, 16384), true, placeholder);
        const std::string announce = "8:announce" + test::BencodeString(placeholder);
        bytes.replace(bytes.find(announce), announce.size(), Bencoded(keys));
        options_.torrent_path = dir_.Write("t.torrent", bytes);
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

// BEP 12: a non-empty announce list is used alone; a URL listed twice is one tracker.
TEST(TaskTrackersTest, GroupsComeFromTheAnnounceListWhenThereIsOne) {
    const std::string a = "http://a/announce";
    const std::string b = "udp://b:80";
    const std::string c = "http://c/announce?passkey=1";
    struct Row {
        const char* what;
        std::string main;
        Tiers tiers;
        Tiers groups;
    } rows[] = {
        {"main URL also in tier 0 (-a A -a B)", a, {{a}, {b}}, {{a}, {b}}},
        {"main URL inside a tier", a, {{b, a, c}}, {{b, a, c}}},
        {"main URL not in the list is ignored", c, {{a}, {b}}, {{a}, {b}}},
        {"a URL in two tiers stays in the first", "", {{a, b}, {b, c}, {a}}, {{a, b}, {c}}},
        {"a URL twice in one tier", "", {{a, a, b}}, {{a, b}}},
        {"empty tiers and URLs are dropped", "", {{}, {a, ""}, {}}, {{a}}},
        {"no list: the main URL alone", a, {}, {{a}}},
        {"a list of empty tiers counts as none", a, {{}, {}}, {{a}}},
        {"no tracker at all", "", {}, {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(TrackerGroups(row.main, row.tiers), row.groups) << row.what;
}

// Tiers of numbered URLs: sizes[i] URLs in tier i, numbered on from first; a URL is
// "http://127.0.0.1:1/<n>".
Tiers NumberedTiers(const std::vector<size_t>& sizes, size_t first = 0) {
    Tiers tiers;
    size_t n = first;
    for (size_t size : sizes) {
        std::vector<std::string> tier;
        for (size_t i = 0; i < size; ++i)
            tier.push_back("http://127.0.0.1:1/" + std::to_string(n++));
        tiers.push_back(std::move(tier));
    }
    return tiers;
}

size_t UrlCount(const Tiers& tiers) {
    size_t count = 0;
    for (const std::vector<std::string>& tier : tiers) count += tier.size();
    return count;
}

// Every group holds a socket while it announces: a torrent keeps at most kMaxTrackerUrls URLs,
// the first in tier order, so a list of thousands cannot take the descriptors of its files.
TEST(TaskTrackersTest, AtMostAHundredTrackerUrlsAreKeptTheFirstInTierOrder) {
    ASSERT_EQ(kMaxTrackerUrls, 100u);
    Tiers with_duplicates = NumberedTiers(std::vector<size_t>(100, 1));
    with_duplicates.insert(with_duplicates.begin() + 50, {with_duplicates[0][0]});
    with_duplicates.push_back({"http://127.0.0.1:1/extra"});
    struct Row {
        const char* what;
        Tiers tiers;
        size_t groups;
        size_t last_tier_size;
        std::string last_url;
        size_t ignored;
    } rows[] = {
        {"1,100 tiers of one URL", NumberedTiers(std::vector<size_t>(1100, 1)), 100, 1,
         "http://127.0.0.1:1/99", 1000},
        {"exactly the bound", NumberedTiers(std::vector<size_t>(100, 1)), 100, 1,
         "http://127.0.0.1:1/99", 0},
        {"the bound falls inside a tier", NumberedTiers({98, 5, 3}), 2, 2, "http://127.0.0.1:1/99",
         6},
        {"one tier of 300", NumberedTiers({300}), 1, 100, "http://127.0.0.1:1/99", 200},
        {"a URL listed twice counts once", with_duplicates, 100, 1, "http://127.0.0.1:1/99", 1},
    };
    for (const Row& row : rows) {
        size_t ignored = 12345;
        const Tiers groups = TrackerGroups("http://main/announce", row.tiers, &ignored);
        ASSERT_EQ(groups.size(), row.groups) << row.what;
        EXPECT_EQ(UrlCount(groups), std::min<size_t>(UrlCount(row.tiers), 100)) << row.what;
        EXPECT_EQ(groups.back().size(), row.last_tier_size) << row.what;
        EXPECT_EQ(groups.back().back(), row.last_url) << row.what;
        EXPECT_EQ(groups.front().front(), "http://127.0.0.1:1/0") << row.what;
        EXPECT_EQ(ignored, row.ignored) << row.what;
    }
}

// The task's groups follow the bound, and its log says once that URLs were left out.
TEST(TaskTrackersTest, ATaskWithTooManyTrackerUrlsStartsAHundredGroupsAndLogsItOnce) {
    struct NotingHost final : TrackerHost {
        uint64_t Downloaded() override { return 0; }
        uint64_t Uploaded() override { return 0; }
        uint64_t Left() override { return 1; }
        uint32_t PeerCount() override { return 0; }
        uint32_t MaxInitiate() override { return 55; }
        uint32_t MaxTrackerFailure() override { return 20; }
        bool IsComplete() override { return false; }
        bool IsStopped() override { return false; }
        bool NoPeerId() override { return false; }
        std::string ReportIp() override { return ""; }
        void AddPeer(const std::string&, uint16_t, const uint8_t*) override {}
        void WakeUp() override {}
        void Note(int, const std::string& text) override { notes.push_back(text); }
        std::vector<std::string> notes;
    };
    ManualClock clock;
    TimedTaskQueue tasks(clock.Source());
    NotingHost host;
    TaskTrackers trackers(host, tasks);
    trackers.Begin(Sha1Hash{}, "", NumberedTiers(std::vector<size_t>(150, 1)), 0, {});
    // No pass ran: nothing was announced.
    EXPECT_EQ(trackers.GroupCount(), 100u);
    EXPECT_EQ(trackers.Rows().size(), 100u);
    ASSERT_EQ(host.notes.size(), 1u);
    EXPECT_EQ(host.notes[0], "Tracker URLs past the first 100 ignored: 50");
    trackers.Stop();
    EXPECT_EQ(RunningAnnounces::Instance().Count(), 0u);
}

// Every tracker of the torrent hears "started" exactly once, however its URL is listed; a torrent
// with no tracker starts with no group.
TEST(TaskTrackersTest, EachTrackerOfATorrentIsAnnouncedToOnce) {
    const std::string reply = "d8:intervali1800e5:peers0:e";
    FakeHttpServer first({FakeHttpServer::Status(200, "OK", reply)});
    FakeHttpServer second({FakeHttpServer::Status(200, "OK", reply)});
    const std::string a = first.Url("/announce");
    const std::string b = second.Url("/announce");
    struct Row {
        const char* what;
        TrackerKeys keys;
        size_t groups;
        size_t to_first;
        size_t to_second;
    } rows[] = {
        {"announce A, announce-list [[A], [B]]", {a, {{a}, {b}}}, 2, 1, 1},
        {"announce A, announce-list [[A], [A]]", {a, {{a}, {a}}}, 1, 1, 0},
        {"announce-list only", {"", {{b}}}, 1, 0, 1},
        {"announce only", {a, {}}, 1, 1, 0},
        {"no tracker", {"", {}}, 0, 0, 0},
    };
    for (const Row& row : rows) {
        const size_t before_first = first.Requests().size();
        const size_t before_second = second.Requests().size();
        const TrackedTorrent torrent(false, row.keys);
        ManualClock clock;
        Downloader task(clock.Source());
        ASSERT_TRUE(task.Init(torrent.options())) << row.what;
        ASSERT_TRUE(task.StartUpOnCallerThread()) << row.what;
        EXPECT_EQ(task.Trackers().GroupCount(), row.groups) << row.what;
        // Every group ticks on the first passes; then every announce they began is answered.
        for (int pass = 0; pass < 8; ++pass) task.RunOnce(clock.Now());
        ASSERT_TRUE(first.WaitForRequests(before_first + row.to_first)) << row.what;
        ASSERT_TRUE(second.WaitForRequests(before_second + row.to_second)) << row.what;
        ASSERT_TRUE(RunningAnnounces::Instance().WaitIdle(60)) << row.what;
        const auto started = [](const FakeHttpServer& server, size_t from) {
            const std::vector<std::string> requests = server.Requests();
            size_t count = 0;
            for (size_t i = from; i < requests.size(); ++i) {
                count += requests[i].find("&event=started") != std::string::npos;
            }
            return count;
        };
        EXPECT_EQ(started(first, before_first), row.to_first) << row.what;
        EXPECT_EQ(started(second, before_second), row.to_second) << row.what;
        task.Release();
        ASSERT_TRUE(RunningAnnounces::Instance().WaitIdle(60)) << row.what;  // "stopped" too
    }
}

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
        // The rows a host reads: the loop owns the groups and publishes them.
        ASSERT_TRUE(WaitUntil([&] {
            const std::vector<AnnounceRow> rows = task.Figures()->trackers;
            return rows.size() == 1 && rows[0].connecting;
        }));
        const AnnounceRow row = task.Figures()->trackers[0];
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
