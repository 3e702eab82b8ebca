#include "dictation/hold.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "account/hooks.h"
#include "account/org_config.h"
#include "util/call_trace.h"
#include "dictation/engine.h"
#include "dictation/after_release.h"
#include "dictation/clip.h"
#include "dictation/keeps.h"
#include "dictation/level.h"
#include "dictation/pill.h"
#include "dictation/typing.h"
#include "dictation/state_events.h"
#include "dictation/live_session.h"
#include "dictation/links.h"
#include "net/origin.h"
#include "account/online.h"
#include "settings/store.h"
#include "shell/app.h"
#include "shell/clipboard.h"
#include "rt/clock.h"
#include "util/log.h"

namespace tolvi::dictation {

using namespace std::chrono_literals;
using nlohmann::json;

HoldSlot& HOLD_SLOT = *new HoldSlot;
KeyDownAt& KEY_DOWN_AT = *new KeyDownAt;
RecentStarts& RECENT_STARTS = *new RecentStarts;

std::atomic<bool> LISTENING{false};
std::atomic<bool> WORDS_PENDING{false};
std::atomic<bool> WAITING_ON_SERVER{false};
std::atomic<std::uint64_t> VERDICT_AWAITED{0};
std::atomic<std::uint64_t> HOLD_COUNTER{0};
std::atomic<bool> HANDS_FREE_NEXT{false};
std::atomic<bool> HANDS_FREE{false};
std::atomic<bool> FIRST_WORDS_SEEN{false};
std::atomic<bool> CANCEL_WRITING{false};
std::atomic<std::uint32_t> SILENT_HOLDS{0};

namespace {

// Whether the tray was last told that a hands-free dictation listens; under its mutex, so that
// the last change of the flags is the one told.
std::mutex g_tray_told_mutex;
bool g_tray_told_hands_free = false;

constexpr auto kOpenWait = 3s;
constexpr auto kSoundWait = 1500ms;
constexpr auto kSoundPoll = 5ms;
constexpr std::uint64_t kStartWindowMs = 10'000;
constexpr std::size_t kStartsInWindow = 5;
constexpr std::uint64_t kShortestHoldMs = 400;
constexpr const char* kFeature = "desktop_dictation";
// At a quit, how long the clipboard is served for a clipboard manager to take, at most.
constexpr std::chrono::milliseconds kHandOver{2000};
constexpr const char* kStillTypingNote = "Still typing your last words · hold again in a moment";

template <typename D>
std::uint64_t whole_ms(D d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t ms_since(rt::MonoClock::time_point t) {
  return whole_ms(rt::mono_now() - t);
}

std::int64_t whole_seconds(rt::MonoClock::duration d) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::vector<std::int16_t> clip_pcm(const Recorder& recorder) {
  ClipSamples clip = clip_samples(recorder);
  return pcm16_from_f32(resample_16k(clip.samples, clip.rate));
}

int clip_peak(std::span<const std::int16_t> pcm) {
  int peak = 0;
  for (std::int16_t s : pcm) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return peak;
}

// Each call into a neighbouring module is noted first, so tests can follow them.
void pill_state(shell::App* app, const json& state) {
  call_trace::note("pill:" + state.dump());
  push_pill_state(app, state);
}

void pill_show(shell::App* app, const json& state, std::optional<WindowInFront> window,
               std::uint64_t hold) {
  call_trace::note(fmt::format("show_pill:{} hold {}", state.dump(), hold));
  show_pill(app, state, window, hold);
}

void outcome_notice(shell::App* app, DictationOutcome::Kind kind, std::uint64_t hold) {
  const DictationOutcome outcome = DictationOutcome::of(kind);
  call_trace::note(fmt::format("notice:{} hold {}", outcome_debug(outcome), hold));
  show_outcome_notice(app, outcome, hold);
}

void device_event(std::string_view name, const json& fields) {
  call_trace::note(fmt::format("device_event:{} {}", name, fields.dump()));
  assist::record_device_event(name, fields);
}

void phase(shell::App* app, std::string_view name) {
  call_trace::note(fmt::format("state:{}", name));
  emit_state(app, name, std::nullopt, std::nullopt);
}

// Every change of LISTENING goes through here.
void set_listening(shell::App* app, bool on) {
  LISTENING.store(on);
  hands_free_changed(app);
}

void park() {
  call_trace::note("park_socket");
  dictation_live::park_socket(lib::api_origin());
}

std::optional<WindowInFront> window_in_front() {
  call_trace::note("active_window_pid");
  return active_window_pid();
}

// The parked session when a hold may take it, else a new one (or a failed one while the
// service's per-minute block runs); links the hold's samples and words to it.
std::shared_ptr<dictation_live::LiveSession> take_live_session(
    shell::App* app, const std::shared_ptr<Recorder>& recorder, std::uint64_t hold) {
  std::optional<dictation_live::ParkedSession> parked;
  {
    std::lock_guard lock(dictation_live::LIVE_SLOT.mutex);
    parked = std::exchange(dictation_live::LIVE_SLOT.parked, std::nullopt);
  }
  std::shared_ptr<dictation_live::LiveSession> live;
  if (parked && parked->session) {
    auto& s = *parked->session;
    const std::int64_t age = whole_seconds(rt::mono_now() - parked->parked_at);
    if (!s.closed.load() && !s.failed.load() && (s.ready.load() || age <= 11)) {
      util::log("[dictation] live: a warm session (ready: {}, parked {} s)", s.ready.load(), age);
      dictation_live::PARKED_LOSSES.store(0);
      live = parked->session;
    } else {
      s.release_failed();
    }
  }
  if (!live) {
    if (dictation_live::server_minute_running()) {
      util::log("[dictation] live: not opened, the server's minute is still running");
      call_trace::note("rate_limited_session");
      return dictation_live::rate_limited_session(kFeature);
    }
    util::log("[dictation] live: opening a session for {}", kFeature);
    call_trace::note("open_session");
    live = dictation_live::open_session(lib::api_origin(), kFeature);
  }
  auto source = std::make_shared<SampleSource>(SampleSource::for_hold(recorder));
  live->link(dictation_live::HoldLink{
      [source] { return take_new_samples(*source); },
      [app, hold](std::string text, bool polished) { on_first_words(app, std::move(text), polished, hold); },
  });
  park();
  return live;
}

// A refused start also drops a hands-free request made for it, so that a later ordinary hold
// does not come up locked.
void refuse_start() {
  HANDS_FREE_NEXT.store(false);
}

void start_hold(shell::App* app) {
  SessionGuard slot = lock_session();
  if (slot->has_value()) {
    util::log("[dictation] start ignored: a session is already open");
    refuse_start();
    return;
  }
  // Words sent that wait only for their paste's verdict hold nothing up: the new words go behind.
  const std::uint64_t awaited = VERDICT_AWAITED.load();
  const bool verdict_only = awaited != 0 && awaited == HOLD_COUNTER.load();
  if (WORDS_PENDING.load() && !WAITING_ON_SERVER.load() && !verdict_only) {
    util::log("[dictation] start ignored: still typing the last words");
    refuse_start();
    slot.unlock();
    // Otherwise the user speaks into nothing: say so, and that holding again will work.
    call_trace::note("show_note:" + std::string(kStillTypingNote));
    show_note(app, kStillTypingNote, false);
    return;
  }
  if (WORDS_PENDING.load()) {
    if (WAITING_ON_SERVER.load()) {
      util::log(
          "[dictation] start: the earlier hold is still waiting on the server; its words are kept "
          "and follow");
    } else {
      util::log("[dictation] start: the earlier hold's words are pasted and wait only to be "
                "fetched; these words go behind them");
    }
    WORDS_PENDING.store(false);
  }
  util::log("[dictation] start");
  {
    RecentStartsGuard starts = lock_recent_starts();
    const std::uint64_t now = rt::mono_ms();
    while (!starts->empty() && rt::ms_between(now, starts->front()) >= kStartWindowMs) {
      starts->pop_front();
    }
    if (starts->size() >= kStartsInWindow) {
      util::log("[dictation] stopped: {} starts in {} s with nothing said; the key may be stuck",
                kStartsInWindow, kStartWindowMs / 1000);
      refuse_start();
      return;
    }
    starts->push_back(now);
  }
  // Hands-free before listening: the tray is told of a hands-free start, never of a plain one.
  HANDS_FREE.store(HANDS_FREE_NEXT.exchange(false));
  set_listening(app, true);
  {
    std::lock_guard lock(KEY_DOWN_AT.mutex);
    KEY_DOWN_AT.at = rt::mono_now();
  }
  const std::optional<WindowInFront> window = window_in_front();
  const std::uint64_t hold = HOLD_COUNTER.fetch_add(1) + 1;
  FIRST_WORDS_SEEN.store(false);

  const settings_window::Prefs prefs = settings_window::settings_snapshot();
  pill_show(app,
            json{{"state", "press"},
                 {"locked", HANDS_FREE.load()},
                 {"sounds", sounds_on()},
                 {"volume", prefs.volume},
                 {"offline", !ONLINE.load()}},
            window, hold);

  auto recorder = std::make_shared<Recorder>();
  Capture capture = start_capture(recorder);
  std::shared_ptr<dictation_live::LiveSession> live = take_live_session(app, recorder, hold);

  const std::optional<CaptureReport> report =
      capture.report.recv_for(rt::real_duration(kOpenWait));
  if (!report || !report->has_value()) {
    if (!report) {
      util::log("[dictation] the microphone did not open within 3 s");
    } else {
      util::log("[dictation] the microphone did not open: {}", report->error());
    }
    device_event("dictation.failed", json{{"reason", "no_mic"}});
    live->release_failed();
    slot.unlock();
    set_listening(app, false);
    outcome_notice(app, DictationOutcome::Kind::NoMic, hold);
    return;
  }
  util::log("[dictation] microphone open");

  const auto opened = rt::mono_now();
  std::size_t scanned = 0;
  while (!recorder->sound_since(scanned) && rt::mono_now() - opened < kSoundWait) {
    rt::sleep_for(kSoundPoll);
  }

  *slot = HoldSession{window, std::move(capture.stop_capture), rt::mono_now(), recorder, hold,
                      live};
  slot.unlock();

  device_event("dictation.started", json::object());
  phase(app, "listening");
  spawn_level_thread(app, recorder, hold);
}

void end_hold(shell::App* app, bool cancel) {
  std::optional<HoldSession> taken;
  {
    SessionGuard slot = lock_session();
    taken = std::exchange(*slot, std::nullopt);
  }
  if (!taken) {
    // A stop after a refused start, a cancel with only the pill up, a toggle race: there is
    // nothing to end, and the flags belong to whoever else is running.
    util::log("[dictation] {} asked with no hold open: nothing to end", cancel ? "cancel" : "stop");
    return;
  }
  HoldSession hold = std::move(*taken);
  // Until the release is judged its words may be on their way: a quit in between waits for them.
  if (!cancel) WORDS_PENDING.store(true);
  set_listening(app, false);
  const std::uint64_t held = ms_since(hold.started);
  util::log("[dictation] {} after {} ms", cancel ? "cancelled" : "stop", held);

  if (cancel) {
    hold.live->release_failed();
    hold.stop_capture.release();
    phase(app, "cancelled");
    device_event("dictation.failed", json{{"reason", "cancelled"}, {"durationMs", held}});
    pill_state(app, json{{"state", "cancel"}});
    park();
    return;
  }

  const std::vector<std::int16_t> pcm = clip_pcm(*hold.recorder);
  const ReleaseKind kind = classify_release(pcm, held, FIRST_WORDS_SEEN.load());
  if (kind != ReleaseKind::Speech) {
    hold.live->release_failed();
    hold.stop_capture.release();
    WORDS_PENDING.store(false);
    util::log("[dictation] quiet hold ({} ms, peak {}): ignored", held, clip_peak(pcm));
    phase(app, "cancelled");
    std::uint32_t count = SILENT_HOLDS.load() + 1;
    const bool third = count >= 3;
    if (third || kind == ReleaseKind::Quiet) count = 0;
    SILENT_HOLDS.store(count);
    if (third && kind == ReleaseKind::Silence) {
      util::log("[dictation] the microphone gave only silence {} holds running: said once", 3);
      outcome_notice(app, DictationOutcome::Kind::MicDead, hold.hold);
    } else {
      pill_state(app, json{{"state", "cancel"}, {"kind", "quiet"}});
    }
    park();
    return;
  }

  SILENT_HOLDS.store(0);
  bool typing = FIRST_WORDS_SEEN.load();
  if (!typing) typing = !trim_to_speech(clip_pcm(*hold.recorder)).empty();
  WORDS_PENDING.store(true);
  CANCEL_WRITING.store(false);
  if (typing) {
    pill_state(app, json{{"state", "typing"}});
    phase(app, "writing");
  }
  park();
  call_trace::note(fmt::format("spawn_session hold {} held {} typing {} samples {}", hold.hold,
                               held, typing, hold.recorder->size()));
  spawn_session(std::move(hold), app, held, typing);
}

}  // namespace

SessionGuard lock_session() {
  return SessionGuard(HOLD_SLOT);
}

RecentStartsGuard lock_recent_starts() {
  return RecentStartsGuard(RECENT_STARTS);
}

void start_dictation(shell::App* app, bool start) {
  if (start) {
    start_hold(app);
  } else {
    end_hold(app, false);
  }
}

void stop_dictation(shell::App* app, bool cancel) {
  end_hold(app, cancel);
}

void hands_free_changed(shell::App* app) {
  {
    std::lock_guard lock(g_tray_told_mutex);
    const bool hands_free = LISTENING.load() && HANDS_FREE.load();
    if (hands_free == g_tray_told_hands_free) return;
    g_tray_told_hands_free = hands_free;
  }
  call_trace::note("tray_changed");
  hooks::tray_changed(app);
}

void toggle_dictation(shell::App* app) {
  const bool starting = !LISTENING.load();
  util::log("[dictation] toggle: {}", starting ? "start (hands-free)" : "stop");
  std::thread([app, starting] {
    if (starting) {
      rt::sleep_for(200ms);
      HANDS_FREE_NEXT.store(true);
      start_dictation(app, true);
    } else {
      start_dictation(app, false);
    }
  }).detach();
}

void pill_ready_or_retract(shell::App* app, bool ready) {
  if (LISTENING.load() || WORDS_PENDING.load()) return;
  if (!ready) {
    pill_state(app, json{{"state", "retract"}});
    return;
  }
  const EngineLinks links = engine_links();
  if ((links.dictation_off_reason && links.dictation_off_reason()) || !links.signed_in ||
      !links.signed_in()) {
    return;
  }
  park();
  const std::optional<WindowInFront> window = window_in_front();
  const settings_window::Prefs prefs = settings_window::settings_snapshot();
  pill_show(app, json{{"state", "ready"}, {"sounds", sounds_on()}, {"volume", prefs.volume}},
            window, HOLD_COUNTER.load());
}

bool dictating() {
  if (LISTENING.load() || WORDS_PENDING.load() || words_on_their_way() || pastes_settling())
    return true;
  // The chord is down, or a first tap may still become a double tap, and the hold is not open
  // yet: the window in front is about to be noted.
  const EngineLinks links = engine_links();
  return links.hold_on_its_way && links.hold_on_its_way();
}

void quit_after_words(shell::App* app, std::chrono::milliseconds limit) {
  // The quit's time runs from when it was asked, ending an open hold included.
  const auto asked = rt::mono_now();
  if (LISTENING.load()) {
    util::log("[dictation] quit asked mid-hold: the hold ends and its words are typed first");
    stop_dictation(app, false);
  }
  // While this program holds the clipboard, or will once a paste settles, the last part of the
  // quit's time is the clipboard's (below).
  const auto hand_over = limit > 2 * kHandOver ? kHandOver : limit / 2;
  const auto words_limit = [&] {
    return shell::clipboard_served() || pastes_settling() ? limit - hand_over : limit;
  };
  // A pasted text is fetched from us by its target a moment after the paste keys: leaving
  // before that loses it. What waits to be kept is waited for while the keyring is asked for its
  // key, not while a keyring that refused it is left alone.
  while ((WORDS_PENDING.load() || sessions_running() || keeps_under_way() || pastes_settling()) &&
         rt::mono_now() - asked < words_limit())
    rt::sleep_for(50ms);
  const std::uint64_t waited = ms_since(asked);
  if (waited >= 100) util::log("[dictation] quit waited {} ms for the last words", waited);
  tell_keeps_lost(app);
  // The user's clipboard, saved before a paste, must not leave with us: put back, then offered to
  // clipboard managers.
  put_back_clipboard_now();
  switch (shell::hand_over_clipboard(hand_over)) {
    case shell::HandOver::Read:
      util::log("[dictation] the clipboard was read by another application before the quit");
      break;
    case shell::HandOver::NotRead:
      util::log("[dictation] the clipboard was not read within {} ms of the quit",
                hand_over.count());
      break;
    case shell::HandOver::NothingServed:
      call_trace::note("clipboard hand-over: nothing served");
      break;
    case shell::HandOver::NotWaited:
      call_trace::note("clipboard hand-over: not waited");
      break;
  }
  call_trace::note("app exit 0");
  if (app) app->exit(0);
}

void end_quit_within(std::chrono::seconds bound, void (*end)(int), int status) {
  std::thread([bound, end, status] {
    pthread_setname_np(pthread_self(), "quit-bound");
    rt::sleep_for(bound);
    util::log("[app] the quit took longer than {} s: ending now", bound.count());
    end(status);
  }).detach();
}

bool sounds_on() {
  const char* env = std::getenv("BROV_DICTATION_SOUNDS");
  if (env && std::string_view(env) == "0") return false;
  return settings_window::settings_snapshot().sounds;
}

ReleaseKind classify_release(std::span<const std::int16_t> clip, std::uint64_t held_ms,
                             bool first_words_seen) {
  if (held_ms < kShortestHoldMs) return ReleaseKind::Quiet;
  if (clip.empty()) return ReleaseKind::Silence;
  const auto [lo, hi] = std::minmax_element(clip.begin(), clip.end());
  if (static_cast<int>(*hi) - static_cast<int>(*lo) < 3) return ReleaseKind::Silence;
  if (first_words_seen) return ReleaseKind::Speech;
  const std::vector<double> frames = frame_rms(clip, kFrameSamples);
  const double threshold = frame_threshold(frames, 120.0);
  const auto voiced = std::count_if(frames.begin(), frames.end(),
                                    [&](double v) { return v > threshold; });
  return voiced * 20 < 150 ? ReleaseKind::Quiet : ReleaseKind::Speech;
}

}  // namespace tolvi::dictation
