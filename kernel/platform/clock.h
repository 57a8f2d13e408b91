#pragma once
// Time sources. Protocol timers and task delays use the monotonic clock so a change of the wall
// clock cannot stall or rush them; dates and log timestamps use the wall clock.

#include <cstdint>
#include <string>

namespace vlk {

// Milliseconds on a monotonic clock with an arbitrary origin.
int64_t MonotonicMs();
// Seconds on the monotonic clock, millisecond resolution.
double MonotonicSeconds();
// Wall clock: whole seconds since 1970 plus milliseconds.
double WallSeconds();
// Local time as 17 digits: year, month, day, hour, minute, second, millisecond.
std::string LocalTimestamp17();

}  // namespace vlk
