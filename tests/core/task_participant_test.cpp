#include "kernel/core/task_participant.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vlk {
namespace {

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

}  // namespace
}  // namespace vlk
