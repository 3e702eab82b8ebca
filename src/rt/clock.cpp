#include "rt/clock.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvi::rt {
namespace {
#ifdef TOLVI_TEST_HOOKS
std::atomic<double>& time_scale() {
  // Test processes started by tests may take the scale from the environment.
  static std::atomic<double> scale{[] {
    const char* s = std::getenv("TOLVI_TEST_TIME_SCALE");
    double v = s ? std::atof(s) : 1.0;
    return v > 0 ? v : 1.0;
  }()};
  return scale;
}
std::atomic<std::int64_t> g_wall_offset_ms{0};
std::atomic<std::int64_t> g_mono_offset_ns{0};

struct WaitLog {
  std::mutex mutex;
  std::condition_variable added;
  bool on = false;
  std::vector<std::chrono::nanoseconds> waits;
};
// Never destroyed: runtime threads may still begin waits while the process exits.
WaitLog& wait_log() {
  static auto* log = new WaitLog;
  return *log;
}
#endif
}  // namespace

MonoClock::time_point mono_now() {
#ifdef TOLVI_TEST_HOOKS
  return MonoClock::now() + std::chrono::nanoseconds(g_mono_offset_ns.load());
#else
  return MonoClock::now();
#endif
}

std::int64_t wall_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
#ifdef TOLVI_TEST_HOOKS
  ms += g_wall_offset_ms.load();
#endif
  return ms;
}

std::chrono::nanoseconds real_duration(std::chrono::nanoseconds d) {
#ifdef TOLVI_TEST_HOOKS
  double scale = time_scale().load();
  if (scale != 1.0) {
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(d.count()) / scale));
  }
#endif
  return d;
}

void sleep_for(std::chrono::nanoseconds d) {
  std::this_thread::sleep_for(begin_wait(d));
}

std::chrono::nanoseconds begin_wait(std::chrono::nanoseconds d) {
#ifdef TOLVI_TEST_HOOKS
  auto& log = wait_log();
  std::unique_lock lock(log.mutex);
  if (log.on) {
    log.waits.push_back(d);
    lock.unlock();
    log.added.notify_all();
  }
#endif
  return real_duration(d);
}

#ifdef TOLVI_TEST_HOOKS
namespace testing {
void set_time_scale(double scale) {
  time_scale().store(scale > 0 ? scale : 1.0);
}
void set_wall_offset_ms(std::int64_t offset_ms) {
  g_wall_offset_ms.store(offset_ms);
}

void advance_mono(std::chrono::nanoseconds d) {
  g_mono_offset_ns.fetch_add(d.count());
}

void record_waits(bool on) {
  auto& log = wait_log();
  std::lock_guard lock(log.mutex);
  log.on = on;
  if (on) log.waits.clear();
}

std::vector<std::chrono::nanoseconds> recorded_waits() {
  auto& log = wait_log();
  std::lock_guard lock(log.mutex);
  return log.waits;
}

std::vector<std::chrono::nanoseconds> await_recorded_waits(std::size_t count,
                                                           std::chrono::milliseconds real_limit) {
  auto& log = wait_log();
  std::unique_lock lock(log.mutex);
  log.added.wait_for(lock, real_limit, [&] { return log.waits.size() >= count; });
  return log.waits;
}
}  // namespace testing
#endif

std::uint64_t mono_ms() {
  static const MonoClock::time_point origin = mono_now();
  auto elapsed = mono_now() - origin;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace tolvi::rt
