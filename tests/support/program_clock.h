#pragma once
// Helpers for tests that drive the program clock (rt/clock.h test hooks): they learn that the
// program has begun a pause before they move the clock over it, instead of guessing how long
// that takes on a busy machine.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

#include "rt/clock.h"
#include "support/lines.h"

namespace tolvi::testing {

// How many pauses of `d` have begun since recording started (rt::testing::record_waits).
inline std::size_t pauses_of(std::chrono::nanoseconds d) {
  const auto waits = rt::testing::recorded_waits();
  return static_cast<std::size_t>(std::count(waits.begin(), waits.end(), d));
}

// Waits until at least `count` pauses of `d` have begun.
inline bool wait_for_pauses(std::chrono::nanoseconds d, std::size_t count = 1,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return wait_until([&] { return pauses_of(d) >= count; }, limit);
}

// While it lives and `go_on()` holds, moves the stopped program clock over each pause of `d` as
// soon as one begins: a loop that ticks every `d` runs tick after tick, each `d` of program time
// after the last, however fast or slow the machine runs it. Other pauses stay where they are until
// the test moves them. Bound it (`go_on`) to the work the ticks are for: unbounded, program time
// would run ahead of anything real the loop also waits for.
class PausePump {
 public:
  // Pauses begun before it was made are not its own; those begun after, however late its thread
  // starts, are.
  PausePump(std::chrono::nanoseconds d, std::function<bool()> go_on)
      : go_on_(std::move(go_on)),
        seen_(rt::testing::recorded_waits().size()),
        thread_([this, d] { run(d); }) {}
  ~PausePump() {
    stop_.store(true);
    thread_.join();
  }
  PausePump(const PausePump&) = delete;
  PausePump& operator=(const PausePump&) = delete;

 private:
  void run(std::chrono::nanoseconds d) {
    std::size_t seen = seen_;
    while (!stop_.load()) {
      const auto waits = rt::testing::await_recorded_waits(seen + 1, std::chrono::milliseconds(20));
      if (waits.size() < seen) seen = 0;  // recording started again
      const bool begun = std::find(waits.begin() + static_cast<std::ptrdiff_t>(seen), waits.end(),
                                   d) != waits.end();
      seen = waits.size();
      if (begun && go_on_()) rt::testing::advance_mono(d);
    }
  }

  std::function<bool()> go_on_;
  std::atomic<bool> stop_{false};
  const std::size_t seen_;
  std::thread thread_;
};

}  // namespace tolvi::testing
