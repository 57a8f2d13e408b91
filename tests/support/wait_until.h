#pragma once
// WaitUntil: looks at a condition every few milliseconds until it holds, for what a test waits
// on that publishes no event of its own (a count the loop keeps, a row the host reads). The
// limit is a hang guard only; nothing asserts how long the wait took.
#include <chrono>
#include <thread>

namespace vlk::test {

template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds guard = std::chrono::seconds(120)) {
    const auto give_up = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace vlk::test
