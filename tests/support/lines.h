#pragma once
// Small helpers for tests that read log lines and wait for another thread.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace tolvi::testing
