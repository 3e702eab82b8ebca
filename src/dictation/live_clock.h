#pragma once
// Program time for the live layer: instants are read from the monotonic clock, and lengths of
// time are turned into program time, which test builds run faster than real time.

#include <chrono>
#include <string>

#include "rt/clock.h"

namespace tolvi::dictation_live {

// `real` of real time as program time.
inline std::chrono::nanoseconds to_program(std::chrono::nanoseconds real) {
  using namespace std::chrono_literals;
  auto one_second = rt::real_duration(1s).count();
  if (one_second <= 0) return real;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(
      static_cast<double>(real.count()) * 1e9 / static_cast<double>(one_second)));
}

// Program time since `then`, never negative.
inline std::chrono::nanoseconds program_since(rt::MonoClock::time_point then) {
  auto real = rt::mono_now() - then;
  return real.count() > 0 ? to_program(real) : std::chrono::nanoseconds(0);
}

// The instant `d` of program time after `from`.
inline rt::MonoClock::time_point program_after(rt::MonoClock::time_point from,
                                               std::chrono::nanoseconds d) {
  return from + std::chrono::duration_cast<rt::MonoClock::duration>(rt::real_duration(d));
}

// The UTC time of day as "HH:MM:SS.mmmZ".
std::string clock_stamp();

}  // namespace tolvi::dictation_live
