#pragma once
// The live speech session as the hold sees it: the session record, the link a hold streams
// through, and the parking slot that keeps one session warm for the next hold.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt/clock.h"

namespace tolvi::dictation_live {

// What a hold hands its live session: where new 16 kHz samples come from and where the words go.
struct HoldLink {
  std::function<std::vector<std::int16_t>()> pull_samples;
  std::function<void(std::string text, bool from_polish)> on_words;
};

struct LiveSession {
  std::string feature;
  std::mutex hold_link_mutex;
  std::optional<HoldLink> hold_link;
  std::atomic<bool> ready{false};
  std::atomic<bool> opened{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> lost_while_parked{false};
  std::atomic<bool> released{false};

  // The owner lets go and the session is never reused.
  void release_failed() {
    released.store(true);
    failed.store(true);
  }
};

struct ParkedSession {
  std::shared_ptr<LiveSession> session;
  rt::MonoClock::time_point parked_at;
};
struct LiveSlot {
  std::mutex mutex;
  std::optional<ParkedSession> parked;
};
// The one parked session; never destroyed.
extern LiveSlot& LIVE_SLOT;
// Parked sockets lost in a row.
extern std::atomic<std::uint32_t> PARKED_LOSSES;

// A new session whose task is already running.
std::shared_ptr<LiveSession> open_session(std::string api_origin, const char* feature);
// Readies a parked session for the next hold.
void park_socket(std::string api_origin);
// True while the service's per-minute block runs.
bool server_minute_running();
// A session born failed and closed: the hold's words come by the upload way.
std::shared_ptr<LiveSession> rate_limited_session(const char* feature);

}  // namespace tolvi::dictation_live
