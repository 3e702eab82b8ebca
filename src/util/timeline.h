#pragma once
// The start-up timeline, for the start-up benchmark.

#include <string_view>

namespace tolvi::util {

// With BROV_STARTUP_TIMELINE set in the environment, logs "[startup] <step> at <ms>" with the
// monotonic clock in milliseconds, so a benchmark can lay the start-up steps against the time it
// started the program. Without it, nothing.
void startup_step(std::string_view step);

}  // namespace tolvi::util
