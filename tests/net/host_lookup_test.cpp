#include "kernel/net/host_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "kernel/net/event_loop.h"
#include "kernel/platform/manual_reset_event.h"

namespace vlk {
namespace {

constexpr int64_t kHangGuardMs = 30000;

// Runs one lookup started on the loop thread and waits for its result.
class OneLookup {
public:
    explicit OneLookup(EventLoop& loop) : loop(loop) {}

    EventLoop& loop;
    std::unique_ptr<HostLookup> lookup;  // loop thread only
    std::optional<LookupResult> result;  // written on the loop, read after done is set
    bool started = false;
    bool ran_inline = false;
    bool on_loop_thread = false;
    ManualResetEvent done;

    LookupResult Run(const std::string& name) {
        loop.RunSync([&] {
            lookup = HostLookup::Start(loop, name, [&](const LookupResult& r) {
                ran_inline = !started;
                on_loop_thread = loop.IsLoopThread();
                result = r;
                lookup.reset();  // an owner may drop its lookup from the callback
                done.Set();
            });
            started = true;
        });
        EXPECT_TRUE(done.Wait(kHangGuardMs));
        loop.RunSync([] {});
        return result.value_or(LookupResult{});
    }
};

TEST(HostLookup, ResolvesNamesAndDottedTextThroughTheLoop) {
    EventLoop loop;
    struct Row {
        const char* name;
        uint32_t first_octet;  // of the address expected
    };
    const Row rows[] = {{"127.0.0.1", 127}, {"10.1.2.3", 10}, {"localhost", 127}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OneLookup one(loop);
        const LookupResult result = one.Run(row.name);
        ASSERT_TRUE(result.ok) << result.error_text;
        EXPECT_EQ(row.first_octet, ntohl(result.ip) >> 24);
        EXPECT_FALSE(one.ran_inline);
        EXPECT_TRUE(one.on_loop_thread);
    }
    OneLookup dotted(loop);
    EXPECT_EQ(htonl(0x0A010203u), dotted.Run("10.1.2.3").ip);
}

TEST(HostLookup, AnUnknownNameFailsWithACodeAndText) {
    EventLoop loop;
    OneLookup one(loop);
    const LookupResult result = one.Run("no-such-host.invalid");
    EXPECT_FALSE(result.ok);
    EXPECT_NE(0, result.error);
    EXPECT_FALSE(result.error_text.empty());
    EXPECT_TRUE(one.on_loop_thread);
}

TEST(HostLookup, CancelledLookupsNeverCallBackAndLaterLookupsStillWork) {
    EventLoop loop;
    constexpr int kCancelled = 200;
    int late_calls = 0;  // loop thread only
    loop.RunSync([&] {
        for (int i = 0; i < kCancelled; ++i) {
            const char* name = i % 3 == 0 ? "127.0.0.1" : (i % 3 == 1 ? "localhost" : "x.invalid");
            auto lookup = HostLookup::Start(loop, name, [&](const LookupResult&) { ++late_calls; });
            if (i % 2 == 0) lookup->Cancel();  // the other half is cancelled by destruction
        }
    });
    // Lookups queued after the cancelled ones: when they all answered, the pool has taken every
    // cancelled one before them.
    std::vector<std::unique_ptr<HostLookup>> lookups(kLookupThreads * 2);
    int answered = 0;
    int ok = 0;
    ManualResetEvent all_done;
    loop.RunSync([&] {
        for (auto& lookup : lookups) {
            lookup = HostLookup::Start(loop, "localhost", [&](const LookupResult& r) {
                ok += r.ok ? 1 : 0;
                if (++answered == static_cast<int>(lookups.size())) all_done.Set();
            });
        }
    });
    ASSERT_TRUE(all_done.Wait(kHangGuardMs));
    loop.RunSync([&] {
        EXPECT_EQ(static_cast<int>(lookups.size()), ok);
        EXPECT_EQ(0, late_calls);
        lookups.clear();
    });
}

}  // namespace
}  // namespace vlk
