#pragma once
// The program clock. Every wait and time reading of the program goes through here so that test
// builds can run waits faster and set the wall clock; the shipped program reads the real clocks.

#include <chrono>
#include <cstdint>

namespace tolvi::rt {

using MonoClock = std::chrono::steady_clock;

// The program's monotonic instant.
MonoClock::time_point mono_now();

// Milliseconds since the Unix epoch (the wall clock).
std::int64_t wall_ms();

// How long a wait of `d` in program time lasts in real time (equal to `d` outside tests).
std::chrono::nanoseconds real_duration(std::chrono::nanoseconds d);

// Blocks the calling thread for `d` of program time.
void sleep_for(std::chrono::nanoseconds d);

#ifdef TOLVI_TEST_HOOKS
namespace testing {
// Program time runs `scale` times faster than real time for waits (1 = real time).
void set_time_scale(double scale);
// Shifts the wall clock by `offset_ms` (negative sets it back).
void set_wall_offset_ms(std::int64_t offset_ms);
}  // namespace testing
#endif

}  // namespace tolvi::rt
