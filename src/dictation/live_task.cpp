// The life of a live session: its task, which runs one socket after another and decides on
// reconnects; the parked session kept warm for the next hold; the warm start and the watch for
// the user's return.

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include "dictation/join_words.h"
#include "dictation/live.h"
#include "dictation/live_clock.h"
#include "dictation/live_socket.h"
#include "dictation/live_task.h"
#include "util/log.h"

namespace tolvi::dictation_live {

LiveSlot& LIVE_SLOT = *new LiveSlot;
std::atomic<std::uint32_t> PARKED_LOSSES{0};

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMaxReconnects = 3;
constexpr std::uint32_t kMaxParkedLosses = 3;
constexpr std::string_view kDictationFeature = "desktop_dictation";
constexpr char kPerMinuteText[] =
    "You have dictated more than this minute allows. Wait a moment and try again.";

// The sessions whose task runs, parked, linked to a hold or let go and still closing: a sign-out
// closes each of them.
std::mutex g_running_mutex;
std::vector<std::weak_ptr<LiveSession>> g_running;

void note_running(const std::shared_ptr<LiveSession>& session) {
  std::lock_guard lock(g_running_mutex);
  std::erase_if(g_running, [](const std::weak_ptr<LiveSession>& s) {
    auto held = s.lock();
    return !held || held->closed.load();
  });
  g_running.push_back(session);
}

// Moves the final words of a broken socket into `carried` and forgets the rest; gives how many
// samples those words covered (0 when no final segment was carried).
std::uint64_t carry_final_words(LiveWords& w) {
  std::vector<std::string> pieces = final_segment_texts(w.segments, w.polished_segments);
  for (const auto& piece : pieces) w.carried = dictation_format::join_with_space(w.carried, piece);
  std::uint64_t advance = pieces.empty() ? 0 : w.committed_bytes / 2;
  std::string carried = std::move(w.carried);
  w = LiveWords{};
  w.carried = std::move(carried);
  return advance;
}

// Runs one socket, turning an escaped exception into a fatal end so that the session always
// closes.
rt::Task<SocketEnd> run_socket(const std::string& api_origin,
                               const std::shared_ptr<LiveSession>& session, SentAudio& audio) {
  try {
    auto running = run_live_socket(api_origin, session, audio);
    co_return co_await std::move(running);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return SocketEnd::fatal(e.what());
  } catch (const std::exception& e) {
    co_return SocketEnd::fatal(e.what());
  }
}

}  // namespace

void set_error(LiveSession& session, std::string text) {
  std::lock_guard lock(session.error_mutex);
  session.error = std::move(text);
}

rt::Task<void> drive_live_session(std::string api_origin, std::shared_ptr<LiveSession> session) {
  SentAudio audio;
  std::uint32_t made = 0;
  std::optional<std::string> error;
  for (;;) {
    auto running = run_socket(api_origin, session, audio);
    SocketEnd end = co_await std::move(running);
    if (end.kind == SocketEnd::Kind::Done) break;
    if (end.kind == SocketEnd::Kind::Fatal) {
      error = std::move(end.text);
      break;
    }
    const bool linked = session->linked();
    bool complete = false;
    {
      std::lock_guard lock(session->words_mutex);
      complete = session->words.final_after_end;
    }
    if (!linked) {
      session->lost_while_parked.store(true);
      if (!complete) error = std::move(end.text);
      break;
    }
    if (complete) break;  // the words are all in
    if (made >= kMaxReconnects) {
      error = std::move(end.text);
      break;
    }
    ++made;
    session->reconnects.store(made);
    session->ready.store(false);
    std::uint64_t advance = 0;
    {
      std::lock_guard lock(session->words_mutex);
      advance = carry_final_words(session->words);
    }
    audio.resend_from = std::min<std::uint64_t>(audio.resend_from + advance, audio.samples.size());
    util::log("[dictation] live reconnect {}: {}; resending {} ms after the last final words ({})",
              made, log_safe(end.text), (audio.samples.size() - audio.resend_from) * 1000 / 16000,
              clock_stamp());
  }

  if (error) {
    util::log("[dictation] live words unavailable: {} ({})", log_safe(*error), clock_stamp());
    set_error(*session, *error);
    session->failed.store(true);
  }
  session->closed.store(true);
  session->words_changed.notify();

  // A parked socket that broke is replaced after a growing pause, a few times in a row.
  if (session->linked() || !session->lost_while_parked.load() || session->released.load() ||
      std::string_view(session->feature) != kDictationFeature || server_minute_running()) {
    co_return;
  }
  const std::uint32_t n = PARKED_LOSSES.fetch_add(1) + 1;
  if (n > kMaxParkedLosses) {
    util::log("[dictation] live: the parked socket was lost {} times in a row; the next hold opens one",
              n);
    co_return;
  }
  const std::chrono::seconds pause(1u << n);
  util::log("[dictation] live: the parked socket was lost; another opens in {} s", pause.count());
  co_await rt::sleep(pause);
  park_socket(std::move(api_origin));
}

void spawn_live_task(std::string api_origin, std::shared_ptr<LiveSession> session) {
  rt::spawn(drive_live_session(std::move(api_origin), std::move(session)));
}

std::shared_ptr<LiveSession> open_session(std::string api_origin, const char* feature) {
  auto session = std::make_shared<LiveSession>();
  session->feature = feature;
  note_running(session);
  spawn_live_task(std::move(api_origin), session);
  return session;
}

std::shared_ptr<LiveSession> rate_limited_session(const char* feature) {
  auto session = std::make_shared<LiveSession>();
  session->feature = feature;
  set_error(*session, kPerMinuteText);
  session->failed.store(true);
  session->closed.store(true);
  return session;
}

void park_socket(std::string api_origin) {
  note_activity();
  LIVE_AT_NEXT_INPUT.store(false);
  if (server_minute_running()) return;
  std::lock_guard lock(LIVE_SLOT.mutex);
  if (LIVE_SLOT.parked && LIVE_SLOT.parked->session) {
    LiveSession& s = *LIVE_SLOT.parked->session;
    if (!s.closed.load() && !s.failed.load()) return;
    s.release_failed();
  }
  // Starting the task does not wait, so the slot is held only briefly.
  LIVE_SLOT.parked = ParkedSession{open_session(std::move(api_origin), kDictationFeature.data()),
                                   rt::mono_now()};
}

void renew_parked_socket(std::string api_origin) {
  // While the service's minute runs nothing could take its place: the parked one stays.
  if (server_minute_running()) return;
  {
    std::lock_guard lock(LIVE_SLOT.mutex);
    if (LIVE_SLOT.parked && LIVE_SLOT.parked->session) LIVE_SLOT.parked->session->release_failed();
  }
  park_socket(std::move(api_origin));
}

void close_sessions_at_sign_out() {
  {
    std::lock_guard lock(LIVE_SLOT.mutex);
    LIVE_SLOT.parked.reset();
  }
  std::vector<std::shared_ptr<LiveSession>> open;
  {
    std::lock_guard lock(g_running_mutex);
    for (const auto& s : g_running)
      if (auto held = s.lock(); held && !held->closed.load()) open.push_back(std::move(held));
    g_running.clear();
  }
  for (const auto& session : open) session->sign_out();
  if (!open.empty())
    util::log("[dictation] live: {} socket(s) opened with the account's token closed at sign-out",
              open.size());
}

void warm_start(std::string api_base) {
  const std::uint64_t idle = user_idle_seconds();
  if (idle < 600) {
    park_socket(std::move(api_base));
    return;
  }
  want_live_at_next_input();
  util::log(
      "[dictation] live: started with the computer untouched for {} s; a session opens at the "
      "first input",
      idle);
}

rt::Task<void> watch_presence(std::string api_origin) {
  for (;;) {
    // With no session wanted there is nothing to look for: sleep until one is, then look every
    // 5 s as before.
    while (!LIVE_AT_NEXT_INPUT.load()) co_await live_wanted_signal().wait();
    co_await rt::sleep(5s);
    if (!LIVE_AT_NEXT_INPUT.load()) continue;
    // The idle query may block on the X server: it runs on the blocking pool.
    const std::uint64_t idle = co_await rt::blocking(&user_idle_seconds);
    if (idle >= 5 || server_minute_running()) continue;
    if (!LIVE_AT_NEXT_INPUT.exchange(false)) continue;
    util::log("[dictation] live: someone is back at the computer; a session opens for the next "
              "press ({})",
              clock_stamp());
    park_socket(api_origin);
  }
}

}  // namespace tolvi::dictation_live
