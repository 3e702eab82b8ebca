#pragma once
// The program clock. Every wait and time reading of the program goes through here so that test
// builds can run waits faster and set the wall clock; the shipped program reads the real clocks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvi::rt {

using MonoClock = std::chrono::steady_clock;

// The program's monotonic instant.
MonoClock::time_point mono_now();

// Milliseconds since the Unix epoch (the wall clock).
std::int64_t wall_ms();

// Whole milliseconds of the program clock since a process-wide instant taken at first use.
std::uint64_t mono_ms();
// a - b, or 0 when b is later.
constexpr std::uint64_t ms_between(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// How long a wait of `d` in program time lasts in real time (equal to `d` outside tests).
std::chrono::nanoseconds real_duration(std::chrono::nanoseconds d);

// Blocks the calling thread for `d` of program time.
void sleep_for(std::chrono::nanoseconds d);

// For a pause of `d` in program time (a delay such as sleep_for or rt::sleep, not a time-out):
// returns its real duration; test builds record `d` (testing::record_waits).
std::chrono::nanoseconds begin_wait(std::chrono::nanoseconds d);

#ifdef TOLVI_TEST_HOOKS
namespace testing {
// Program time runs `scale` times faster than real time for waits (1 = real time).
void set_time_scale(double scale);
// Shifts the wall clock by `offset_ms` (negative sets it back).
void set_wall_offset_ms(std::int64_t offset_ms);
// Moves the monotonic clock forward by `d` (program time passing without waiting).
void advance_mono(std::chrono::nanoseconds d);
// Starts (clearing the list) or stops recording the program-time length of every pause that
// begins (sleep_for, rt::sleep, rt::Notify::wait_for), so that a test can check a schedule with a
// large time scale instead of waiting.
void record_waits(bool on);
// The pauses recorded so far, in the order they began.
std::vector<std::chrono::nanoseconds> recorded_waits();
// Blocks until at least `count` pauses are recorded or `real_limit` of real time has passed;
// returns the recorded pauses.
std::vector<std::chrono::nanoseconds> await_recorded_waits(std::size_t count,
                                                           std::chrono::milliseconds real_limit);
}  // namespace testing
#endif

}  // namespace tolvi::rt
