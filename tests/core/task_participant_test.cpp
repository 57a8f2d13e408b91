#include "kernel/core/task_participant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "kernel/platform/manual_reset_event.h"

namespace vlk {
namespace {

constexpr int64_t kHangGuardMs = 60000;

// Appends its letter to a shared trace on every call and runs an optional action.
struct Letter : TaskParticipant {
    Letter(char letter, std::string& trace) : letter(letter), trace(trace) {}
    void Service(double) override {
        trace += letter;
        if (action) action();
    }
    void DownloadCompleted() override { trace += static_cast<char>(letter - 'a' + 'A'); }
    char letter;
    std::string& trace;
    std::function<void()> action;
};

TEST(TaskParticipants, CallsInRegistrationOrderOnceEach) {
    std::string trace;
    Letter a('a', trace), b('b', trace);
    TaskParticipants list;
    list.Register(&a);
    list.Register(&b);
    list.Register(&a);
    list.Register(nullptr);
    EXPECT_EQ(2u, list.Count());
    list.ServiceAll(1.0);
    list.TellCompleted();
    EXPECT_EQ("abAB", trace);
    list.Unregister(&a);
    list.Unregister(&a);  // not registered: nothing
    list.ServiceAll(2.0);
    EXPECT_EQ("abABb", trace);
}

// Changes made by a participant during a pass: one unregistered is not called later in that
// pass, one registered is first called in the next pass.
TEST(TaskParticipants, ChangesDuringAPassTakeEffectAtOnceOrNextPass) {
    std::string trace;
    Letter a('a', trace), b('b', trace), c('c', trace), d('d', trace);
    TaskParticipants list;
    a.action = [&] {
        list.Unregister(&b);
        list.Unregister(&a);
        list.Register(&d);
    };
    list.Register(&a);
    list.Register(&b);
    list.Register(&c);
    list.ServiceAll(1.0);
    EXPECT_EQ("ac", trace);
    list.ServiceAll(2.0);
    EXPECT_EQ("accd", trace);
}

// Unregistering from another thread while a pass calls the participant waits for the call to
// end, so the participant may be destroyed right afterwards.
TEST(TaskParticipants, UnregisterWaitsForTheRunningPass) {
    std::string trace;
    Letter a('a', trace);
    ManualResetEvent in_call, release;
    std::atomic<bool> call_ended{false};
    bool ended_when_unregistered = false;
    a.action = [&] {
        in_call.Set();
        release.Wait(kHangGuardMs);
        call_ended = true;
    };
    TaskParticipants list;
    list.Register(&a);
    std::thread pass([&] { list.ServiceAll(1.0); });
    ASSERT_TRUE(in_call.Wait(kHangGuardMs));
    std::thread remover([&] {
        list.Unregister(&a);
        ended_when_unregistered = call_ended;
    });
    release.Set();
    remover.join();
    pass.join();
    EXPECT_TRUE(ended_when_unregistered);
    EXPECT_EQ(0u, list.Count());
}

}  // namespace
}  // namespace vlk
