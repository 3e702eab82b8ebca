#include "dictation/live_session.h"

#include "dictation/live_clock.h"

namespace tolvi::dictation_live {

std::atomic<bool> LIVE_AT_NEXT_INPUT{false};

namespace {
std::mutex g_server_minute_mutex;
std::optional<rt::MonoClock::time_point> g_server_minute;  // SERVER_MINUTE

std::mutex g_last_activity_mutex;
std::optional<rt::MonoClock::time_point> g_last_activity;  // LAST_ACTIVITY

#ifdef TOLVI_TEST_HOOKS
std::mutex g_idle_override_mutex;
std::optional<std::uint64_t> g_idle_override;
#endif
}  // namespace

void block_sockets_until(rt::MonoClock::time_point until) {
  std::lock_guard lock(g_server_minute_mutex);
  g_server_minute = until;
}

bool server_minute_running() {
  std::lock_guard lock(g_server_minute_mutex);
  return g_server_minute && *g_server_minute > rt::mono_now();
}

// Until the desktop's own idle time is asked for, the time since the program last noted
// activity stands in for it.
std::uint64_t user_idle_seconds() {
#ifdef TOLVI_TEST_HOOKS
  {
    std::lock_guard lock(g_idle_override_mutex);
    if (g_idle_override) return *g_idle_override;
  }
#endif
  std::lock_guard lock(g_last_activity_mutex);
  if (!g_last_activity) {
    g_last_activity = rt::mono_now();
    return 0;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(program_since(*g_last_activity)).count());
}

#ifdef TOLVI_TEST_HOOKS
namespace testing {
void set_idle_seconds(std::optional<std::uint64_t> seconds) {
  std::lock_guard lock(g_idle_override_mutex);
  g_idle_override = seconds;
}
void clear_server_minute() {
  std::lock_guard lock(g_server_minute_mutex);
  g_server_minute.reset();
}
}  // namespace testing
#endif

}  // namespace tolvi::dictation_live
