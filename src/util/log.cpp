#include "util/log.h"
#include "util/timeline.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tolvi::util {
namespace {
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& log_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}
}  // namespace

void log_line(std::string_view line) {
  std::lock_guard lock(log_mutex());
  if (auto& sink = log_sink()) {
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void startup_step(std::string_view step) {
  static const bool on = std::getenv("BROV_STARTUP_TIMELINE") != nullptr;
  if (!on) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  log_line(fmt::format("[startup] {} at {:.1f}",
                       step, std::chrono::duration<double, std::milli>(now).count()));
}

void set_log_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(log_mutex());
  log_sink() = std::move(sink);
}

}  // namespace tolvi::util
