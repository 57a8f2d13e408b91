/*
 * Reads the monotonic and real-time clocks through one helper and cuts nanoseconds down to whole
 * milliseconds, never rounding up.
 */
#include "kernel/platform/clock.h"

#include <cstdio>
#include <ctime>

namespace vlk {

namespace {

timespec Now(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return ts;
}

}  // namespace

int64_t MonotonicMs() {
    const timespec ts = Now(CLOCK_MONOTONIC);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

double MonotonicSeconds() {
    const int64_t ms = MonotonicMs();
    // Whole seconds and the remainder are added separately: 12345 ms gives 12 + 345 * 0.001 =
    // 12.345.
    return static_cast<double>(ms / 1000) + static_cast<double>(ms % 1000) * 0.001;
}

double WallSeconds() {
    const timespec ts = Now(CLOCK_REALTIME);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000000) * 0.001;
}

std::string LocalTimestamp17() {
    const timespec ts = Now(CLOCK_REALTIME);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char text[96];
    // The date fields and the milliseconds come from the same reading, so they cannot straddle a
    // second. tm_year counts from 1900 and tm_mon from 0.
    std::snprintf(text, sizeof text, "%4d%02d%02d%02d%02d%02d%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ts.tv_nsec / 1000000));
    return text;
}

}  // namespace vlk
