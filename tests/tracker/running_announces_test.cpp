// The announces in flight: the limits per task and per process, the descriptors kept in reserve,
// and the order in which waiting announces go out, against loopback HTTP trackers.
#include "kernel/tracker/running_announces.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/net/event_loop.h"
#include "support/fake_http_server.h"

namespace vlk {
namespace {

using test::FakeHttpServer;

constexpr double kHangGuard = 20.0;

AnnounceRequest RequestTo(const std::string& url) {
    AnnounceRequest request;
    request.url = url;
    request.port = 6881;
    return request;
}

TEST(RunningAnnouncesTest, LimitsHoldTheRestBackAndAFullTaskDoesNotBlockTheOthers) {
    // Announces are started in the order given, each by task 'A' or 'B'; free is what the
    // descriptor count reads.
    struct Row {
        const char* what;
        AnnounceLimits limits;
        long free;
        std::string owners;
        size_t in_flight;
        size_t waiting;
    } rows[] = {
        {"per task", {2, 64, 0}, LONG_MAX, "AAAAA", 2, 3},
        {"a task at its limit lets a later task through", {2, 64, 0}, LONG_MAX, "AAAB", 3, 1},
        {"per process", {2, 3, 0}, LONG_MAX, "AAABB", 3, 2},
        {"descriptors below the reserve", {8, 64, 64}, 63, "AA", 0, 2},
        {"each launch takes a descriptor", {8, 64, 64}, 65, "AAAA", 2, 2},
    };
    for (const Row& row : rows) {
        // The tracker takes every request and never answers: what launched stays in flight.
        FakeHttpServer tracker({FakeHttpServer::Silent()});
        EventLoop loop;
        // Every announce in flight holds a descriptor, as its socket does.
        RunningAnnounces* counted = nullptr;
        RunningAnnounces announces(loop, row.limits, [&row, &counted] {
            return row.free == LONG_MAX ? LONG_MAX
                                        : row.free - static_cast<long>(counted->InFlight());
        });
        counted = &announces;
        const int task_a = 0;
        const int task_b = 0;
        for (char owner : row.owners) {
            announces.Start(owner == 'A' ? &task_a : &task_b, {}, RequestTo(tracker.Url("/a")),
                            nullptr);
        }
        loop.RunSync([] {});  // the starts were posted before this
        EXPECT_EQ(announces.InFlight(), row.in_flight) << row.what;
        EXPECT_EQ(announces.Waiting(), row.waiting) << row.what;
        EXPECT_EQ(announces.Count(), row.owners.size()) << row.what;
        EXPECT_TRUE(tracker.WaitForRequests(row.in_flight)) << row.what;
        EXPECT_FALSE(announces.Drain(0)) << row.what;
        EXPECT_EQ(announces.Count(), 0u) << row.what;
        EXPECT_EQ(announces.Waiting(), 0u) << row.what;
    }
}

// One at a time: each waits for the one before it, and one no longer wanted when its turn comes
// (its group was reset) ends there, unsent and without its outcome.
TEST(RunningAnnouncesTest, WaitingAnnouncesGoOutInOrderAsEarlierOnesEndUnlessNoLongerWanted) {
    FakeHttpServer tracker({FakeHttpServer::Status(200, "OK", "d8:intervali1800e5:peers0:e")});
    EventLoop loop;
    RunningAnnounces announces(loop, {1, 64, 0});
    const int task = 0;
    std::mutex lock;
    std::vector<std::string> ended;
    struct Row {
        std::string path;
        int wanted;  // -1: no test, 0: no longer wanted, 1: still wanted
    } rows[] = {{"/1", -1}, {"/2", 1}, {"/3", 0}, {"/4", -1}, {"/5", 0}};
    for (const Row& row : rows) {
        RunningAnnounces::Wanted wanted;
        if (row.wanted >= 0) wanted = [&row] { return row.wanted == 1; };
        announces.Start(
            &task, {}, RequestTo(tracker.Url(row.path)),
            [&, path = row.path](const AnnounceOutcome& outcome) {
                std::lock_guard hold(lock);
                ended.push_back(path + (outcome.Succeeded() ? "" : " failed"));
            },
            wanted);
    }
    ASSERT_TRUE(announces.WaitIdle(kHangGuard));
    const std::vector<std::string> sent = {"/1", "/2", "/4"};
    EXPECT_EQ(ended, sent);
    const std::vector<std::string> requests = tracker.Requests();
    ASSERT_EQ(requests.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(requests[i].rfind("GET " + sent[i] + "?", 0), 0u) << requests[i];
}

TEST(RunningAnnouncesTest, AnAnnounceHeldBackByTheReserveGoesOutOnceDescriptorsAreFree) {
    FakeHttpServer tracker({FakeHttpServer::Status(200, "OK", "d8:intervali1800e5:peers0:e")});
    EventLoop loop;
    std::atomic<long> free{10};
    RunningAnnounces announces(loop, {8, 64, 64}, [&free] { return free.load(); });
    const int task = 0;
    announces.Start(&task, {}, RequestTo(tracker.Url("/a")), nullptr);
    loop.RunSync([] {});
    EXPECT_EQ(announces.Waiting(), 1u);
    EXPECT_EQ(tracker.ConnectionCount(), 0u);
    free = 1000;  // the retry finds room
    ASSERT_TRUE(announces.WaitIdle(kHangGuard));
    EXPECT_EQ(tracker.Requests().size(), 1u);
}

TEST(RunningAnnouncesTest, FreeDescriptorsAreTheSoftLimitLessTheOpenOnes) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const long before = FreeDescriptorCount();
    ASSERT_GT(before, 0);
    if (limit.rlim_cur != RLIM_INFINITY) {
        EXPECT_LT(before, static_cast<long>(limit.rlim_cur));
    }
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const long with_pipe = FreeDescriptorCount();
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    if (limit.rlim_cur != RLIM_INFINITY) {
        EXPECT_EQ(with_pipe, before - 2);
    }
}

}  // namespace
}  // namespace vlk
