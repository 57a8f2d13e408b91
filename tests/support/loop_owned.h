#pragma once
// Helpers for tests of objects that live on an event loop: LoopOwned makes and destroys the
// object on the loop thread; Completion catches the one result of an asynchronous call and
// lets the test thread wait for it (hang guard only, never a measurement).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "kernel/net/event_loop.h"
#include "tests/support/loopback.h"

namespace vlk::test {

template <class T>
class LoopOwned {
public:
    template <class... Args>
    explicit LoopOwned(EventLoop& loop, Args&&... args) : loop_(loop) {
        loop_.RunSync([&] { object_ = std::make_unique<T>(loop_, std::forward<Args>(args)...); });
    }
    ~LoopOwned() {
        loop_.RunSync([&] { object_.reset(); });
    }
    LoopOwned(const LoopOwned&) = delete;
    LoopOwned& operator=(const LoopOwned&) = delete;

    T& operator*() { return *object_; }
    T* operator->() { return object_.get(); }

private:
    EventLoop& loop_;
    std::unique_ptr<T> object_;
};

// One result delivered on the loop thread; Callback() may be called once.
template <class Result>
class Completion {
public:
    auto Callback() {
        return [this](const Result& result) { promise_.set_value(result); };
    }
    // The result, or a failed test when it did not come within the hang guard.
    Result Wait() {
        auto future = promise_.get_future();
        if (future.wait_for(std::chrono::milliseconds(kHangGuardMs)) != std::future_status::ready) {
            ADD_FAILURE() << "no result within the hang guard";
            return Result{};
        }
        return future.get();
    }

private:
    std::promise<Result> promise_;
};

}  // namespace vlk::test
