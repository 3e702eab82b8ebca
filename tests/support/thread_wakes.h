#pragma once
// How often the process's threads have woken: each thread's voluntary context switches (it gave
// up the processor to wait), read from /proc. Being preempted on a busy machine does not count.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace tolvi::testing {

// The voluntary switches of each thread named `name`, by thread id.
inline std::map<std::string, long> thread_switches(const std::string& name) {
  std::map<std::string, long> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string thread;
    std::getline(comm, thread);
    if (thread != name) continue;
    std::ifstream status(task.path() / "status");
    long switches = 0;
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:"))
        switches += std::atol(line.c_str() + line.find(':') + 1);
    out[task.path().filename().string()] = switches;
  }
  return out;
}

// The switches of `name`'s threads once they have gone to sleep: two looks 20 ms apart agree
// (or `limit` has come).
inline std::map<std::string, long> settled_switches(const std::string& name,
                                                    std::chrono::steady_clock::time_point limit) {
  auto seen = thread_switches(name);
  for (auto again = seen;; seen = again) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    again = thread_switches(name);
    if (again == seen || std::chrono::steady_clock::now() > limit) return seen;
  }
}

inline long total_switches(const std::map<std::string, long>& switches) {
  long sum = 0;
  for (const auto& [thread, n] : switches) sum += n;
  return sum;
}

}  // namespace tolvi::testing
