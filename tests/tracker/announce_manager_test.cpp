// The announce groups against a loopback HTTP tracker: URL selection over a tier, the timing
// table on a manual clock, the events, and the keys that route outcomes to their group.
#include "kernel/tracker/announce_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kernel/net/proxy_settings.h"
#include "kernel/platform/clock_source.h"
#include "kernel/platform/random.h"
#include "kernel/platform/timed_task_queue.h"
#include "kernel/tracker/running_announces.h"
#include "kernel/tracker/tracker_host.h"
#include "support/fake_http_server.h"
#include "support/fake_udp_tracker.h"
#include "support/loopback.h"

namespace vlk {
namespace {

using test::FakeHttpServer;

constexpr double kHangGuard = 20.0;

struct HostStub final : TrackerHost {
    uint64_t Downloaded() override { return 1000; }
    uint64_t Uploaded() override { return 2000; }
    uint64_t Left() override { return complete ? 0 : 3000; }
    uint32_t PeerCount() override { return 0; }
    uint32_t MaxInitiate() override { return 55; }
    uint32_t MaxTrackerFailure() override { return max_failures; }
    bool IsComplete() override { return complete; }
    bool IsStopped() override { return false; }
    bool NoPeerId() override { return true; }
    std::string ReportIp() override { return ""; }
    void WakeUp() override {}
    bool UdpTrackersWithoutProxy() override { return udp_direct; }
    void AddPeer(const std::string& ip, uint16_t port, const uint8_t*) override {
        std::lock_guard hold(lock);
        peers.emplace_back(ip, port);
    }

    uint32_t max_failures = 20;
    bool complete = false;
    bool udp_direct = false;
    std::mutex lock;
    std::vector<std::pair<std::string, uint16_t>> peers;
};

// A compact reply naming 127.0.0.1:6881.
std::string Reply(const std::string& extra = "") {
    return "d8:intervali1800e" + extra + "5:peers6:" + std::string("\x7f\x00\x00\x01\x1a\xe1", 6) +
           "e";
}

// Keeps the URLs of a group in the order given.
class UnshuffledGroup {
public:
    UnshuffledGroup() : source_([this] { return next_++; }) {}

private:
    int next_ = 0;
    ScopedRandomSource source_;
};

class AnnounceManagerTest : public ::testing::Test {
protected:
    std::shared_ptr<AnnounceManager> Group(std::vector<std::string> urls) {
        UnshuffledGroup unshuffled;
        auto manager = std::make_shared<AnnounceManager>();
        AnnounceGroup group;
        group.host = &host_;
        group.tasks = &tasks_;
        group.urls = std::move(urls);
        group.port = 6881;
        manager->Setup(group);
        groups_.push_back(manager);
        return manager;
    }

    // Runs the due tick, waits until its announce (if any) has ended and applies the outcome,
    // as the task's next pass does.
    void Tick() {
        tasks_.Poll();
        ASSERT_TRUE(RunningAnnounces::Instance().WaitIdle(kHangGuard));
        for (const auto& group : groups_) group->Service(clock_.Now());
    }

    void TearDown() override {
        for (const auto& group : groups_) group->Reset();
        ASSERT_TRUE(RunningAnnounces::Instance().WaitIdle(kHangGuard));
    }

    // A loopback port that refuses connections: bound once by the system, then let go.
    static std::string DeadUrl() {
        Socket probe;
        EXPECT_TRUE(probe.Create(SOCK_STREAM));
        EXPECT_TRUE(probe.Bind(0, test::kLoopback));
        return "http://127.0.0.1:" + std::to_string(probe.LocalPort()) + "/announce";
    }

    ManualClock clock_;
    TimedTaskQueue tasks_{clock_.Source()};
    HostStub host_;
    std::vector<std::shared_ptr<AnnounceManager>> groups_;
};

TEST_F(AnnounceManagerTest, KeyIsTheDigestOfTheUrlsTheIndexAndTheInfoHash) {
    Sha1Hash hash{};
    hash[0] = 0xAB;
    const std::string key = AnnounceManager::KeyOf({"http://a/announce", "udp://b:1"}, 0, hash);
    ASSERT_EQ(key.size(), 40u);
    EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(key, AnnounceManager::KeyOf({"http://a/announce", "udp://b:1"}, 0, hash));
    EXPECT_NE(key, AnnounceManager::KeyOf({"http://a/announce", "udp://b:1"}, 1, hash));
    EXPECT_NE(key, AnnounceManager::KeyOf({"udp://b:1", "http://a/announce"}, 0, hash));

    // Equal groups share the key; the later one holds it, and resetting the earlier one
    // leaves it there.
    auto first = Group({"http://127.0.0.1:1/a"});
    auto second = Group({"http://127.0.0.1:1/a"});
    ASSERT_EQ(first->key(), second->key());
    EXPECT_EQ(AnnounceManagerRegistry::Instance().Acquire(second->key()), second);
    const std::string shared_key = second->key();
    first->Reset();
    EXPECT_EQ(AnnounceManagerRegistry::Instance().Acquire(shared_key), second);
    second->Reset();
    EXPECT_EQ(AnnounceManagerRegistry::Instance().Acquire(shared_key), nullptr);
}

TEST_F(AnnounceManagerTest, FirstAnnounceSaysStartedWithLastZeroAndHandsOverThePeers) {
    FakeHttpServer tracker({FakeHttpServer::Status(200, "OK", Reply())});
    auto group = Group({tracker.Url("/announce")});
    group->Start();
    Tick();

    ASSERT_EQ(tracker.Requests().size(), 1u);
    const std::string request = tracker.Requests()[0];
    EXPECT_NE(request.find("&last=0&"), std::string::npos) << request;
    EXPECT_NE(request.find("&event=started"), std::string::npos) << request;
    EXPECT_NE(request.find("&numwant=200&no_peer_id=1&compact=1"), std::string::npos) << request;
    EXPECT_NE(request.find("&uploaded=2000&downloaded=1000&left=3000"), std::string::npos);
    const AnnounceView view = group->Read();
    ASSERT_EQ(view.entries.size(), 1u);
    EXPECT_EQ(view.entries[0].status, "Ok, Add 1 peers into peers queue");
    EXPECT_EQ(view.entries[0].attempts, 1);
    EXPECT_EQ(view.entries[0].failures, 0);
    EXPECT_GT(view.entries[0].last_attempt, 0);
    EXPECT_FALSE(view.announcing);
    std::lock_guard hold(host_.lock);
    ASSERT_EQ(host_.peers.size(), 1u);
    EXPECT_EQ(host_.peers[0], (std::pair<std::string, uint16_t>("127.0.0.1", 6881)));
}

TEST_F(AnnounceManagerTest, AFailingUrlGoesToTheEndUntilTheFirstSuccessAndStaysFirstAfter) {
    FakeHttpServer tracker({FakeHttpServer::Status(200, "OK", Reply())});
    const std::string dead_a = DeadUrl();
    const std::string dead_b = DeadUrl();
    const std::string good = tracker.Url("/announce");
    auto group = Group({dead_a, dead_b, good});
    group->Start();

    Tick();  // the first announce goes out at once: dead_a is refused
    AnnounceView view = group->Read();
    ASSERT_EQ(view.entries.size(), 3u);
    EXPECT_EQ(view.entries[0].url, dead_b);
    EXPECT_EQ(view.entries[2].url, dead_a);
    EXPECT_EQ(view.entries[2].status, "111:Connection refused");
    EXPECT_EQ(view.entries[2].attempts, 1);
    EXPECT_EQ(view.entries[2].failures, 1);
    EXPECT_EQ(view.entries[2].retry_delay, 20u);

    // No peer and no success yet: the next try waits 30 s, on the first tick at most 10 s early.
    clock_.Advance(10);
    Tick();
    EXPECT_EQ(group->Read().entries[0].attempts, 0);
    EXPECT_NEAR(group->Read().seconds_to_next, 20, 0.001);
    clock_.Advance(10);
    Tick();  // dead_b is refused
    view = group->Read();
    EXPECT_EQ(view.entries[0].url, good);
    EXPECT_EQ(view.entries[2].url, dead_b);

    clock_.Advance(30);
    Tick();  // good answers
    EXPECT_EQ(group->Read().entries[0].status, "Ok, Add 1 peers into peers queue");

    // After the first success a failing URL stays in use, retried at the interval.
    tracker.Script({FakeHttpServer::Status(404, "Not Found")});
    clock_.Advance(AnnounceManager::kDefaultRerequestInterval);
    Tick();
    view = group->Read();
    EXPECT_EQ(view.entries[0].url, good);
    EXPECT_EQ(view.entries[0].status, "404:not found");
    EXPECT_EQ(view.entries[0].attempts, 2);
    EXPECT_EQ(view.entries[0].failures, 1);
}

TEST_F(AnnounceManagerTest, MaxTrackerFailureZeroNeverAnnounces) {
    FakeHttpServer tracker({FakeHttpServer::Status(200, "OK", Reply())});
    host_.max_failures = 0;
    auto group = Group({tracker.Url("/announce")});
    group->Start();
    Tick();
    EXPECT_EQ(tracker.ConnectionCount(), 0u);
    EXPECT_EQ(group->Read().entries[0].status, "Could not make connection to tracker!");
}

TEST_F(AnnounceManagerTest, CompletedGoesOutOnceAfterTheFirstSuccessAndStoppedOnClose) {
    FakeHttpServer tracker({FakeHttpServer::Status(200, "OK", Reply())});
    auto group = Group({tracker.Url("/announce")});
    // The download completes before any announce went through: nothing is sent for it yet.
    group->OnDownloadComplete();
    EXPECT_EQ(RunningAnnounces::Instance().Count(), 0u);
    group->Start();
    Tick();
    clock_.Advance(AnnounceManager::kDefaultRerequestInterval);
    Tick();
    EXPECT_TRUE(group->completed_sent());
    clock_.Advance(AnnounceManager::kDefaultRerequestInterval);
    Tick();
    group->OnStop();
    ASSERT_TRUE(RunningAnnounces::Instance().WaitIdle(kHangGuard));

    const std::vector<std::string> requests = tracker.Requests();
    ASSERT_EQ(requests.size(), 4u);
    const char* expected[] = {"&event=started", "&event=completed", nullptr, "&event=stopped"};
    for (size_t i = 0; i < requests.size(); ++i) {
        if (expected[i] != nullptr) {
            EXPECT_NE(requests[i].find(expected[i]), std::string::npos) << i << requests[i];
        } else {
            EXPECT_EQ(requests[i].find("&event="), std::string::npos) << i << requests[i];
        }
    }
    // The outcome of "stopped" is not recorded.
    EXPECT_EQ(group->Read().entries[0].attempts, 3);
}

TEST_F(AnnounceManagerTest, MinIntervalOnlyEverLowersTheRerequestInterval) {
    struct Case {
        const char* extra;
        uint32_t rerequest;
    };
    for (const Case& c : {Case{"12:min intervali60e", 60}, Case{"12:min intervali600e", 300}}) {
        FakeHttpServer tracker({FakeHttpServer::Status(200, "OK", Reply(c.extra))});
        auto group = Group({tracker.Url("/announce")});
        group->Start();
        Tick();
        EXPECT_EQ(group->rerequest_interval(), c.rerequest) << c.extra;
        EXPECT_EQ(group->interval(), 1800u);
        group->Reset();
    }
}

// A UDP announce cannot go through the proxy: while one is set for trackers a UDP URL is skipped,
// with a status that says why and not a datagram sent, unless the host lets it go direct. An
// HTTP URL of the same group is used instead.
TEST_F(AnnounceManagerTest, UdpTrackersAreSkippedWhileAProxyIsSetUnlessAllowedDirect) {
    constexpr const char* kSkipped = "-1:UDP tracker skipped: a proxy is set";
    struct Row {
        const char* what;
        bool proxy;
        bool udp_direct;
        bool announces;
    } rows[] = {
        {"no proxy", false, false, true},
        {"proxy set", true, false, false},
        {"proxy set, UDP allowed direct", true, true, true},
    };
    for (const Row& row : rows) {
        test::FakeUdpTracker tracker;
        if (row.proxy) ProxyConfig::Instance().SetProxy(3, "127.0.0.1", 1);
        host_.udp_direct = row.udp_direct;
        auto group = Group({tracker.Url()});
        group->Start();
        Tick();
        group->ReannounceNow();  // the event calls bypass the URL selection
        ASSERT_TRUE(RunningAnnounces::Instance().WaitIdle(kHangGuard));
        group->Service(clock_.Now());
        const TrackerEntry entry = group->Read().entries[0];
        if (row.announces) {
            EXPECT_EQ(entry.status, "Ok, Add 0 peers into peers queue") << row.what;
            EXPECT_EQ(entry.attempts, 2) << row.what;
            EXPECT_EQ(tracker.Requests().size(), 4u) << row.what;  // connect, announce, twice
        } else {
            EXPECT_EQ(entry.status, kSkipped) << row.what;
            EXPECT_EQ(entry.attempts, 0) << row.what;
            // Every announce started has ended: none was, so nothing was sent.
            EXPECT_TRUE(tracker.Requests().empty()) << row.what;
        }
        group->Reset();
        ProxyConfig::Instance().Clear();
    }

    // A group of a UDP and an HTTP tracker announces to the HTTP one through the proxy.
    FakeHttpServer proxy({FakeHttpServer::Tunnel("HTTP/1.1 200 OK\r\n\r\n",
                                                 FakeHttpServer::Status(200, "OK", Reply()))});
    test::FakeUdpTracker udp;
    host_.udp_direct = false;
    ProxyConfig::Instance().SetProxy(4, "127.0.0.1", proxy.port());
    auto group = Group({udp.Url(), "http://127.0.0.1:1/announce"});
    group->Start();
    Tick();
    ProxyConfig::Instance().Clear();
    const AnnounceView view = group->Read();
    ASSERT_EQ(view.entries.size(), 2u);
    EXPECT_EQ(view.entries[0].url, "http://127.0.0.1:1/announce");
    EXPECT_EQ(view.entries[0].status, "Ok, Add 1 peers into peers queue");
    EXPECT_EQ(view.entries[1].status, kSkipped);
    EXPECT_TRUE(udp.Requests().empty());
}

}  // namespace
}  // namespace vlk
