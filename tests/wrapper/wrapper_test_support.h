#pragma once
// What the wrapper tests share: the images the wrapper carries (read from the build), and a
// clock the test moves while the watchdog's thread reads it.

#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <string>

#include "kernel/platform/clock_source.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "wrapper/kernel_binding.h"
#include "wrapper/periodic_timer.h"

namespace pellago::test {

// The stripped kernel and the default configuration, as built into the wrapper.
inline const std::string& KernelImage() {
    static const std::string bytes = vlk::test::ReadFile(PELLAGO_KERNEL_IMAGE_FILE);
    return bytes;
}
inline const std::string& ConfigImage() {
    static const std::string bytes = vlk::test::ReadFile(VLK_SOURCE_DIR "/config/config.ini");
    return bytes;
}
inline std::span<const uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline InstallImages Images() {
    return {Bytes(KernelImage()), Bytes(ConfigImage())};
}

class SharedClock {
public:
    void Advance(double seconds) { now_.store(now_.load() + seconds); }
    vlk::ClockSource Source() {
        return [this] { return now_.load(); };
    }

private:
    std::atomic<double> now_{1000.0};
};

// Moves the clock by seconds and waits until the timer has ended one more tick.
inline ::testing::AssertionResult TickAfter(SharedClock& clock, PeriodicTimer& timer,
                                            double seconds) {
    const uint64_t before = timer.TickCount();
    clock.Advance(seconds);
    timer.Wake();
    if (!vlk::test::WaitUntil([&] { return timer.TickCount() > before; }))
        return ::testing::AssertionFailure() << "no tick after " << seconds << " s";
    return ::testing::AssertionSuccess();
}

}  // namespace pellago::test
