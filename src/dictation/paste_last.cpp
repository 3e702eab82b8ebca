#include "dictation/paste_last.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "account/history/history.h"
#include "dictation/after_release.h"
#include "dictation/engine.h"
#include "dictation/hold.h"
#include "dictation/keeps.h"
#include "dictation/keystrokes.h"
#include "dictation/pill.h"
#include "dictation/links.h"
#include "dictation/live_clock.h"
#include "dictation/notices.h"
#include "dictation/outcome.h"
#include "dictation/paste.h"
#include "dictation/state_events.h"
#include "settings/store.h"
#include "shell/app.h"
#include "util/call_trace.h"
#include "util/log.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>

namespace tolvi::dictation {

LastDictationSlot& LAST_DICTATION = *new LastDictationSlot;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = DictationOutcome::Kind;

constexpr auto kFreshFor = 300s;
constexpr auto kTrayDelay = 120ms;
constexpr auto kPointerWait = 200ms;
constexpr const char* kDefaultPasteChord = "Alt+Shift+V";

// One paste last at a time: two would type the same words twice, into each other.
std::atomic<bool> g_paste_running{false};

class PasteRunning {
 public:
  PasteRunning() = default;
  PasteRunning(const PasteRunning&) = delete;
  PasteRunning& operator=(const PasteRunning&) = delete;
  ~PasteRunning() { g_paste_running.store(false); }
};

std::optional<std::string> newest_kept_text() {
  // Words typed a moment ago may still wait for their keep (the keyring is slow to give the key).
  if (auto waiting = newest_words_waiting()) return waiting;
  try {
    return dictation_history::latest_text();
  } catch (...) {
    return std::nullopt;
  }
}

std::expected<std::size_t, DictationOutcome> type_again(std::optional<FrontWindow> window,
                                                        std::string text, bool wait_first) {
  try {
    if (wait_first) rt::sleep_for(kTrayDelay);
    call_trace::note(fmt::format("type_words:{}{}", text,
                                 window ? fmt::format(" into {}", window->window) : ""));
    return run_typing(window, text);
  } catch (...) {
    return std::unexpected(DictationOutcome::of(Kind::TypingFailed));
  }
}

std::optional<ScreenPoint> query_pointer() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  Window root = 0;
  Window child = 0;
  int x = 0;
  int y = 0;
  int wx = 0;
  int wy = 0;
  unsigned mask = 0;
  std::optional<ScreenPoint> at;
  if (XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask))
    at = ScreenPoint{static_cast<double>(x), static_cast<double>(y)};
  XCloseDisplay(display);
  return at;
}

}  // namespace

void emit_state(shell::App* app, std::string_view phase, std::optional<std::uint64_t> words,
                std::optional<std::string> reason) {
  json payload{{"phase", phase}};
  if (words) payload["words"] = *words;
  if (reason) payload["reason"] = std::move(*reason);
  try {
    emit_event(app, "dictation://state", std::move(payload));
  } catch (...) {
  }
}

void emit_event(shell::App* app, std::string event, nlohmann::json payload) {
  if (app) app->emit(std::move(event), std::move(payload));
}

std::string paste_last_chord() {
  const EngineLinks links = engine_links();
  if (links.paste_last_chord) return links.paste_last_chord();
  return kDefaultPasteChord;
}

std::optional<ScreenPoint> cursor_position(shell::App*) {
  // Asked on a connection of its own, so a busy or hung X server costs the caller at most the
  // wait below.
  auto answer = std::make_shared<std::promise<std::optional<ScreenPoint>>>();
  std::future<std::optional<ScreenPoint>> at = answer->get_future();
  std::thread([answer] { answer->set_value(query_pointer()); }).detach();
  if (at.wait_for(kPointerWait) != std::future_status::ready) return std::nullopt;
  return at.get();
}

void offer_paste_chip(shell::App* app, const std::string& reason,
                      std::optional<FrontWindow> window) {
  static std::once_flag withdrawal;
  std::call_once(withdrawal, [] {
    dictation_history::set_paste_offer_withdrawal([] {
      std::lock_guard lock(LAST_DICTATION.mutex);
      LAST_DICTATION.last.at.reset();
    });
  });
  {
    std::lock_guard lock(LAST_DICTATION.mutex);
    LAST_DICTATION.last.window = window;
    if (window) {
      LAST_DICTATION.last.at = rt::mono_now();
    } else {
      LAST_DICTATION.last.at.reset();
    }
  }
  util::log("[dictation] not typed ({}): the chip offers Paste", reason);
  const std::optional<ScreenPoint> pointer = cursor_position(app);
  json payload{{"chord", paste_last_chord()},
               {"pointer", pointer ? json{{"x", pointer->x}, {"y", pointer->y}} : json(nullptr)},
               {"reason", reason}};
  call_trace::note("not-typed:" + payload.dump());
  emit_event(app, "dictation:not-typed", std::move(payload));
}

void forget_paste_target() {
  std::lock_guard lock(LAST_DICTATION.mutex);
  LAST_DICTATION.last = {};
}

rt::Task<void> paste_last(shell::App* app, bool from_tray) {
  if (g_paste_running.exchange(true)) {
    util::log("[dictation] paste last: one is already running, this one is dropped");
    co_return;
  }
  PasteRunning running;
  std::optional<std::string> text;
  try {
    auto read = rt::blocking(&newest_kept_text);
    text = co_await std::move(read);
  } catch (...) {
    text.reset();
  }
  if (!text) {
    util::log("[dictation] paste last: nothing kept");
    call_trace::note("state:error nothing_kept");
    emit_state(app, "error", std::nullopt, std::string("nothing_kept"));
    if (!LISTENING.load()) {
      call_trace::note("note:Nothing to paste yet \u00b7 dictate something first");
      show_note(app, "Nothing to paste yet \u00b7 dictate something first", false);
    }
    co_return;
  }
  util::log("[dictation] paste last: {} characters kept, typing them", code_points(*text).size());

  std::optional<FrontWindow> window;
  bool fresh = false;
  {
    std::lock_guard lock(LAST_DICTATION.mutex);
    window = LAST_DICTATION.last.window;
    const auto at = std::exchange(LAST_DICTATION.last.at, std::nullopt);
    fresh = at && dictation_live::program_since(*at) < kFreshFor;
  }
  std::expected<std::size_t, DictationOutcome> typed =
      std::unexpected(DictationOutcome::of(Kind::TypingFailed));
  try {
    auto type = rt::blocking(&type_again, fresh ? window : std::nullopt, std::move(*text),
                             from_tray && fresh);
    typed = co_await std::move(type);
  } catch (...) {
  }
  if (typed) {
    util::log("[dictation] paste last: typed {} characters", *typed);
    co_return;
  }
  const std::string reason = outcome_reason(typed.error());
  util::log("[dictation] paste last: not typed ({})", reason);
  const Kind kind = typed.error().kind;
  if (kind == Kind::FocusMoved || kind == Kind::BrovFocused || kind == Kind::TypingFailed) {
    auto offer = rt::blocking(&offer_paste_chip, app, reason, std::optional<FrontWindow>());
    co_await std::move(offer);
  }
}

// Words told as not pasted reached their window after all: nothing may invite a second paste.
void withdraw_paste_offer(shell::App* app, const MissedPaste& arrived) {
  {
    std::lock_guard lock(LAST_DICTATION.mutex);
    LAST_DICTATION.last.at.reset();
  }
  util::log("[dictation] the words arrived after all: the paste offer is withdrawn");
  call_trace::note("paste-arrived");
  if (HOLD_COUNTER.load() != arrived.hold || LISTENING.load() || WORDS_PENDING.load()) return;
  NOTICE_SHOWN.store(false);
  hide_pill(app);
}

void watch_missed_pastes(shell::App* app) {
  set_missed_paste_handler([app](const MissedPaste& missed) {
    if (missed.arrived) {
      withdraw_paste_offer(app, missed);
      return;
    }
    offer_paste_chip(app, outcome_reason(DictationOutcome::of(Kind::TypingFailed)), missed.window);
    if (LISTENING.load()) return;  // the pill is busy with the new hold
    // Paste last types the newest kept dictation: with nothing kept, it has nothing to bring.
    const std::string note = settings_window::settings_snapshot().history
                                 ? fmt::format("Not pasted \u00b7 {} to paste", paste_last_chord())
                                 : std::string("Your words were not pasted");
    call_trace::note("note:" + note);
    show_note(app, note, false);
  });
}

void spawn_paste_last(shell::App* app, bool from_tray) {
  rt::spawn([app, from_tray]() { return paste_last(app, from_tray); });
}

void ask_paste_last(shell::App* app, bool from_tray) {
  util::log("[dictation] paste last: asked ({})", from_tray ? "from the tray" : "by its keys");
  spawn_paste_last(app, from_tray);
}

}  // namespace tolvi::dictation
