// Stand-ins for the calls of modules that do not exist yet: the pill and its notices, the phase
// events, the live session, the session after release and the window lookup. Each only leaves a
// log line (callers note their calls for tests); replace each with the module's own body when it
// lands.
#include "dictation/not_built_yet.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "dictation/engine.h"
#include "dictation/after_release.h"
#include "dictation/hold.h"
#include "dictation/pill.h"
#include "dictation/state_events.h"
#include "dictation/window_in_front.h"
#include "dictation/live.h"
#include "dictation/live_session.h"
#include "shell/app.h"
#include "dictation/links.h"
#include "util/log.h"

namespace tolvi {

#ifdef TOLVI_TEST_HOOKS
void not_built_yet::testing::set_answers(bool signed_in, std::optional<std::string> off_reason,
                                         bool server_minute) {
  dictation::EngineLinks links = dictation::engine_links();
  links.signed_in = [signed_in] { return signed_in; };
  links.dictation_off_reason = [off_reason] { return off_reason; };
  dictation::set_engine_links(std::move(links));
  if (server_minute) {
    dictation_live::block_sockets_until(rt::mono_now() + std::chrono::seconds(60));
  } else {
    dictation_live::testing::clear_server_minute();
  }
}
#endif

namespace dictation {

std::atomic<bool> PILL_PAGE_READY{false};

void push_pill_state(shell::App*, const nlohmann::json& state) {
  util::log("[dictation] pill state {} (the pill is not built yet)", state.dump());
}

void show_note(shell::App*, std::string text, bool good) {
  util::log("[dictation] note \"{}\" ({}) (the pill is not built yet)", text,
            good ? "good" : "bad");
}

bool create_pill_window(shell::App*) {
  util::log("[dictation] no pill window (the pill is not built yet)");
  return false;
}

void show_pill(shell::App*, const nlohmann::json& state, std::optional<WindowInFront>,
               std::uint64_t hold) {
  util::log("[dictation] pill shown {} for hold {} (the pill is not built yet)", state.dump(),
            hold);
}

// Called every 16 ms while the page is ready, which it never is until the pill exists.
void eval_in_pill(shell::App*, std::string) {}

void show_outcome_notice(shell::App*, const DictationOutcome& outcome, std::uint64_t hold) {
  util::log("[dictation] notice {} for hold {} (the notices are not built yet)",
            outcome_debug(outcome), hold);
}

void on_first_words(shell::App*, std::string words, bool polished) {
  util::log("[dictation] live words ({} bytes, polished {}) (not shown yet)", words.size(),
            polished);
}

void emit_state(shell::App*, std::string_view phase, std::optional<std::uint64_t>,
                std::optional<std::string>) {
  util::log("[dictation] phase {} (the state event is not built yet)", phase);
}

// The level event goes out every 16 ms, so this one emits for real instead of logging.
void emit_event(shell::App* app, std::string event, nlohmann::json payload) {
  if (app) app->emit(std::move(event), std::move(payload));
}

void spawn_session(HoldSession hold, shell::App*, std::uint64_t held_ms, bool typing_shown) {
  util::log(
      "[dictation] the session after release is not built yet: hold {} ({} ms, typing {}) dropped",
      hold.hold, held_ms, typing_shown);
}

}  // namespace dictation

namespace dictation_live {

LiveSlot& LIVE_SLOT = *new LiveSlot;
std::atomic<std::uint32_t> PARKED_LOSSES{0};

std::shared_ptr<LiveSession> open_session(std::string, const char* feature) {
  util::log("[dictation] live: sessions are not built yet");
  auto s = std::make_shared<LiveSession>();
  s->feature = feature;
  return s;
}

void park_socket(std::string) {
  util::log("[dictation] live: no session parked (sessions are not built yet)");
}

rt::Task<void> watch_presence(std::string) {
  util::log("[dictation] live: nobody watches for the user's return (not built yet)");
  co_return;
}

std::shared_ptr<LiveSession> rate_limited_session(const char* feature) {
  auto s = std::make_shared<LiveSession>();
  s->feature = feature;
  s->failed.store(true);
  s->closed.store(true);
  return s;
}

}  // namespace dictation_live

}  // namespace tolvi
