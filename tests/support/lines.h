#pragma once
// Small helpers for tests that read log lines and wait for another thread.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/log.h"

namespace tolvi::testing {

inline bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

inline bool any_starts_with(const std::vector<std::string>& v, const std::string& s) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& x) { return x.starts_with(s); });
}

// Polls `f` every 2 ms until it holds or `limit` (real time) has passed.
template <typename F>
bool wait_until(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Keeps every log line written while it lives. The destructor gives the lines back to standard
// output under the log's own lock, so no thread writes into a capture that is gone. With `echo`
// each line is also printed on standard error, for reading a failing case.
class LogCapture {
 public:
  explicit LogCapture(bool echo = false) {
    util::set_log_sink([this, echo](std::string_view line) {
      if (echo) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { util::set_log_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // The lines so far, forgotten here.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tolvi::testing
