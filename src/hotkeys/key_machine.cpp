#include "hotkeys/key_machine.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "rt/clock.h"
#include "util/log.h"

namespace tolvi::hotkeys {
namespace {

using namespace std::chrono_literals;

// A press that lasts this long is a hold.
constexpr std::uint64_t kHoldStartMs = 250;
// A quick tap of Ctrl alone may last this long.
constexpr std::uint64_t kBareCtrlTapMs = 500;
// Two quick taps whose releases are at most this far apart lock dictation on.
constexpr std::uint64_t kDoubleTapMs = 400;
// A single-modifier chord's second press must come this soon after the first release.
constexpr std::uint64_t kSecondPressMs = 650;
// After a lock, presses this soon are the same gesture, not a stop.
constexpr std::uint64_t kAfterLockMs = 700;
// A hands-free single-modifier dictation stops on a tap shorter than this.
constexpr std::uint64_t kStopTapMs = 500;
// A second press released sooner than this locks hands-free.
constexpr std::uint64_t kLockReleaseMs = 300;
constexpr std::uint64_t kAskHoldMs = 300;
constexpr std::uint64_t kDrawTapMs = 700;

std::atomic<bool (*)()> g_listening_probe{nullptr};
// Starts on the action queue or being run.
std::atomic<int> g_starts_coming{0};
// dictate_chord_pending of the shared state, as its lock was last let go.
std::atomic<bool> g_chord_pending{false};
// second_tap_until of the shared state, as its lock was last let go (0: no first tap).
std::atomic<std::uint64_t> g_second_tap_until{0};

// A window above in real milliseconds. The windows are program time, so that a test build that
// slows the program's clock down stretches them as it stretches the hold timer's waits.
std::uint64_t real_ms(std::uint64_t window) {
  const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
      rt::real_duration(std::chrono::milliseconds(window)));
  return static_cast<std::uint64_t>(real.count());
}

bool opens_a_hold(const Action& action) {
  return action.kind == Action::Kind::DictateStart || action.kind == Action::Kind::DictateLock;
}

const char* kind_name(Action::Kind kind) {
  switch (kind) {
    case Action::Kind::DictateStart:
      return "DictateStart";
    case Action::Kind::DictateStop:
      return "DictateStop";
    case Action::Kind::DictateCancel:
      return "DictateCancel";
    case Action::Kind::DictateLock:
      return "DictateLock";
    case Action::Kind::Ask:
      return "Ask";
    case Action::Kind::Draw:
      return "Draw";
    case Action::Kind::Ready:
      return "Ready";
    case Action::Kind::Retract:
      return "Retract";
  }
  return "?";
}

const char* hold_key_name(HoldKey key) {
  switch (key) {
    case HoldKey::Dictate:
      return "Dictate";
    case HoldKey::Ask:
      return "Ask";
    case HoldKey::Draw:
      return "Draw";
  }
  return "?";
}

const char* gesture_name(AskGesture g) {
  switch (g) {
    case AskGesture::Hold:
      return "Hold";
    case AskGesture::Tap:
      return "Tap";
    case AskGesture::Release:
      return "Release";
  }
  return "?";
}

void append(std::vector<Action>& to, const std::vector<Action>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

const char* hold_key_word(HoldKey key) {
  switch (key) {
    case HoldKey::Dictate:
      return "dictate";
    case HoldKey::Ask:
      return "ask";
    case HoldKey::Draw:
      return "draw";
  }
  return "?";
}

const char* hold_key_label(HoldKey key) {
  switch (key) {
    case HoldKey::Dictate:
      return "Dictate";
    case HoldKey::Ask:
      return "Pen";
    case HoldKey::Draw:
      return "Draw";
  }
  return "";
}

std::string debug_text(const Action& action) {
  std::string text = kind_name(action.kind);
  switch (action.kind) {
    case Action::Kind::Ask:
      text += fmt::format("({})", gesture_name(action.gesture()));
      break;
    case Action::Kind::Ready:
    case Action::Kind::Retract:
      text += fmt::format("({})", hold_key_name(action.hold_key()));
      break;
    default:
      break;
  }
  return text;
}

void ThreadParker::park() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return token_; });
  token_ = false;
}

void ThreadParker::unpark() {
  {
    std::lock_guard lock(mutex_);
    token_ = true;
  }
  cv_.notify_one();
}

void install_key_state() {
  KEY_STATE.get_or_init([] { return std::make_unique<KeyStateCell>(); });
}

bool key_state_exists() {
  return KEY_STATE.get() != nullptr;
}

KeyStateGuard::~KeyStateGuard() {
  // Still under the lock: the last one to let it go publishes last.
  if (!lock_.owns_lock()) return;
  g_chord_pending.store(dictate_chord_pending(*state_));
  g_second_tap_until.store(second_tap_until(*state_).value_or(0));
}

std::optional<KeyStateGuard> lock_key_state() {
  const auto* cell = KEY_STATE.get();
  if (!cell) return std::nullopt;
  KeyStateCell& c = **cell;
  return KeyStateGuard(std::unique_lock(c.mutex), c.state);
}

std::optional<KeyStateGuard> try_lock_key_state() {
  const auto* cell = KEY_STATE.get();
  if (!cell) return std::nullopt;
  KeyStateCell& c = **cell;
  std::unique_lock lock(c.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return KeyStateGuard(std::move(lock), c.state);
}

void set_listening_probe(bool (*probe)()) {
  g_listening_probe.store(probe);
}

bool listening() {
  auto probe = g_listening_probe.load();
  return probe ? probe() : false;
}

bool hold_open_or_coming() {
  return g_starts_coming.load() > 0 || listening();
}

void action_ran(const Action& action) {
  if (!opens_a_hold(action)) return;
  // Never below none: a start handed to a runner some other way was never counted.
  int coming = g_starts_coming.load();
  while (coming > 0 && !g_starts_coming.compare_exchange_weak(coming, coming - 1)) {
  }
}

bool dictate_chord_pending(const KeyState& state) {
  const HoldKeyState& d = state.at(HoldKey::Dictate);
  if (!d.down || d.broken) return false;
  return d.fired || (!state.bare_ctrl && !state.hands_free);
}

std::optional<std::uint64_t> second_tap_until(const KeyState& state) {
  if (!state.first_tap_at) return std::nullopt;
  // A lone modifier's second press must come in time; another chord's second release.
  return *state.first_tap_at + real_ms(state.single_modifier ? kSecondPressMs : kDoubleTapMs);
}

bool hold_on_its_way_at(std::uint64_t now) {
  if (g_chord_pending.load() || g_starts_coming.load() > 0) return true;
  const std::uint64_t until = g_second_tap_until.load();
  return until != 0 && now <= until;
}

bool hold_on_its_way() {
  return hold_on_its_way_at(mono_ms());
}

void queue_retract(KeyState& state, HoldKey key) {
  bool& mark = state.ready_mark(key);
  if (mark) {
    mark = false;
    state.queued.push_back(Action::retract(key));
  }
}

std::vector<Action> take_queued(KeyState& state) {
  std::vector<Action> out;
  out.swap(state.queued);
  return out;
}

std::vector<Action> on_hold_key_down(KeyState& state, HoldKey key, std::uint64_t now,
                                     bool immediate) {
  HoldKeyState& k = state.at(key);
  if (k.down) return {};  // a repeat, or the same press from a second source
  k.down = true;
  k.pressed_at = now;
  k.broken = false;
  k.fired = false;
  k.immediate = immediate;
  k.double_tap = false;

  switch (key) {
    case HoldKey::Draw:
      if (immediate) {
        k.fired = true;
        return {Action::draw()};
      }
      return {};
    case HoldKey::Ask:
      state.ready_mark(HoldKey::Ask) = true;
      state.queued.push_back(Action::ready(HoldKey::Ask));
      return {};
    case HoldKey::Dictate:
      break;
  }

  if (state.single_modifier && !state.hands_free) {
    // A lone modifier is pressed all the time while typing: it starts on a quick second press.
    if (!state.started && state.first_tap_at &&
        ms_between(now, *state.first_tap_at) <= real_ms(kSecondPressMs)) {
      std::uint64_t gap = ms_between(now, *state.first_tap_at);
      k.fired = true;
      k.double_tap = true;
      state.started = true;
      state.first_tap_at.reset();
      state.lock_at = now;
      util::log("[hotkeys] ctrl press 2 after {} ms: start", gap);
      return {Action::dictate_start()};
    }
    return {};
  }
  if (!state.hands_free && !state.single_modifier && !state.started) {
    state.ready_mark(HoldKey::Dictate) = true;
    state.queued.push_back(Action::ready(HoldKey::Dictate));
  }
  return {};
}

std::vector<Action> on_hold_key_up(KeyState& state, HoldKey key, std::uint64_t now) {
  HoldKeyState& k = state.at(key);
  if (!k.down) return {};
  const bool broken = k.broken;
  const bool fired = k.fired;
  const bool immediate = k.immediate;
  const bool double_tap = k.double_tap;
  const std::uint64_t held = ms_between(now, k.pressed_at);
  k.down = false;
  k.broken = false;
  k.fired = false;
  k.immediate = false;
  k.double_tap = false;

  switch (key) {
    case HoldKey::Ask:
      if (fired || broken || held >= real_ms(kAskHoldMs)) {
        queue_retract(state, HoldKey::Ask);
      } else {
        state.ready_mark(HoldKey::Ask) = false;
      }
      if (fired && !broken) return {Action::ask(AskGesture::Release)};
      if (!fired && !broken && held < real_ms(kAskHoldMs)) return {Action::ask(AskGesture::Tap)};
      return {};
    case HoldKey::Draw:
      queue_retract(state, HoldKey::Draw);
      if (!immediate && !broken && held <= real_ms(kDrawTapMs)) return {Action::draw()};
      return {};
    case HoldKey::Dictate:
      break;
  }

  queue_retract(state, HoldKey::Dictate);
  if (broken) return {};
  if (state.hands_free && state.single_modifier) {
    std::uint64_t gap = state.lock_at ? ms_between(k.pressed_at, *state.lock_at) : k.pressed_at;
    if (gap < real_ms(kAfterLockMs)) {
      util::log("[hotkeys] ctrl press ignored {} ms after lock", gap);
      return {};
    }
    if (held < real_ms(kStopTapMs)) {
      util::log("[hotkeys] ctrl tap: stop");
      state.started = false;
      state.hands_free = false;
      return {Action::dictate_stop()};
    }
    return {};
  }
  if (state.hands_free) {
    state.started = false;
    state.hands_free = false;
    return {Action::dictate_stop()};
  }
  if (fired) {
    if (held < real_ms(kLockReleaseMs) && double_tap) {
      state.hands_free = true;
      util::log("[hotkeys] ctrl let go after {} ms: hands-free", held);
      return {Action::dictate_lock()};
    }
    state.started = false;
    if (state.single_modifier) {
      util::log("[hotkeys] ctrl let go after {} ms: hold to talk, stop", held);
    }
    return {Action::dictate_stop()};
  }
  const std::uint64_t tap_limit = real_ms(state.bare_ctrl ? kBareCtrlTapMs : kHoldStartMs);
  if (held < tap_limit) {
    if (state.first_tap_at && !state.single_modifier) {
      if (ms_between(now, *state.first_tap_at) > real_ms(kDoubleTapMs)) {
        state.first_tap_at = now;  // too late: this tap is the new first one
        return {};
      }
      state.first_tap_at.reset();
      state.lock_at = now;
      state.started = true;
      state.hands_free = true;
      return {Action::dictate_lock()};
    }
    state.first_tap_at = now;
    if (state.single_modifier) util::log("[hotkeys] ctrl tap 1");
    return {};
  }
  return {};  // a long press that never fired
}

std::vector<Action> check_hold_timers(KeyState& state, std::uint64_t now) {
  std::vector<Action> out;
  HoldKeyState& d = state.at(HoldKey::Dictate);
  if (d.down && !state.bare_ctrl && !d.broken && !d.fired &&
      ms_between(now, d.pressed_at) >= real_ms(kHoldStartMs) && !state.hands_free) {
    d.fired = true;
    state.ready_mark(HoldKey::Dictate) = false;  // the cue stays: the hold goes on from it
    state.started = true;
    state.first_tap_at.reset();
    out.push_back(Action::dictate_start());
  }
  HoldKeyState& a = state.at(HoldKey::Ask);
  if (a.down && !a.broken && !a.fired && ms_between(now, a.pressed_at) >= real_ms(kAskHoldMs)) {
    a.fired = true;
    state.ready_mark(HoldKey::Ask) = false;
    out.push_back(Action::ask(AskGesture::Hold));
  }
  return out;
}

std::vector<Action> break_hold_chord(KeyState& state, HoldKey key) {
  HoldKeyState& k = state.at(key);
  if (!k.down || k.broken) return {};
  queue_retract(state, key);
  k.broken = true;
  switch (key) {
    case HoldKey::Dictate:
      state.first_tap_at.reset();
      if (k.fired && state.started && !state.hands_free) {
        state.started = false;
        return {Action::dictate_cancel()};
      }
      return {};
    case HoldKey::Ask:
      if (k.fired) return {Action::ask(AskGesture::Release)};
      return {};
    case HoldKey::Draw:
      return {};
  }
  return {};
}

bool changes_active_chord(const KeyState& state, std::uint8_t changed) {
  if (!state.active_chord) return changed != 0;
  std::uint8_t relevant = static_cast<std::uint8_t>(~kRightMark);
  for (const auto& [key, chord] : state.modifier_chords) {
    if (key == *state.active_chord && (chord.mods & kRightMark)) relevant = 0xff;
  }
  return (changed & relevant) != 0;
}

std::vector<Action> reconcile_modifiers(KeyState& state, std::uint8_t held, std::uint8_t extra,
                                        std::uint64_t now) {
  const std::uint8_t present = held | extra;
  const std::uint8_t before = state.mods;
  state.mods &= present;
  if (state.mods == before) return {};
  std::vector<Action> out;
  if (state.active_chord && changes_active_chord(state, before ^ state.mods)) {
    HoldKey key = *state.active_chord;
    state.active_chord.reset();
    out = on_hold_key_up(state, key, now);
  }
  if (state.mods == 0 && state.held_keys.empty()) state.spoiled = false;
  return out;
}

std::vector<Action> shortcut_edge(KeyState& state, HoldKey key, bool down, std::uint64_t now,
                                  bool hold_open) {
  if (!hold_open) {
    // A dictation ended elsewhere leaves no hands-free state behind.
    state.started = false;
    state.hands_free = false;
  }
  std::vector<Action> edge = down ? on_hold_key_down(state, key, now, /*immediate=*/true)
                                  : on_hold_key_up(state, key, now);
  std::vector<Action> timers = check_hold_timers(state, now);
  std::vector<Action> out = take_queued(state);
  append(out, edge);
  append(out, timers);
  return out;
}

void on_key_event(HoldKey key, bool down) {
  on_key_event_at(key, down, mono_ms());
}

void on_key_event_at(HoldKey key, bool down, std::uint64_t now) {
  std::vector<Action> out;
  if (auto guard = lock_key_state()) {
    out = shortcut_edge(**guard, key, down, now, hold_open_or_coming());
  }
  send_actions(out);
  if (down) wake_hold_timer();
}

void send_key_message(KeyMessage message) {
  const auto* sender =
      std::holds_alternative<Action>(message) ? ACTION_SENDER.get() : KEY_SENDER.get();
  if (!sender) return;  // before the queues exist the message is dropped
  // Counted before it is offered, so that the runner never finds it uncounted.
  const Action* action = std::get_if<Action>(&message);
  const bool start = action && opens_a_hold(*action);
  if (start) g_starts_coming.fetch_add(1);
  if (!sender->try_send(std::move(message)) && start) g_starts_coming.fetch_sub(1);
}

void send_actions(const std::vector<Action>& actions) {
  for (const Action& a : actions) send_key_message(a);
}

std::vector<Action> hold_timer_check(std::uint64_t now) {
  if (auto guard = lock_key_state()) return check_hold_timers(**guard, now);
  return {};
}

void wake_hold_timer() {
  if (const auto* target = KEY_TARGET.get()) (*target)->unpark();
}

void hold_timer_loop(std::shared_ptr<ThreadParker> self) {
  for (;;) {
    try {
      self->park();
      rt::sleep_for(255ms);
      send_actions(hold_timer_check(mono_ms()));
      rt::sleep_for(50ms);
      send_actions(hold_timer_check(mono_ms()));
    } catch (const std::exception& e) {
      util::log("[hotkeys] the hold timer went on after an error: {}", e.what());
    } catch (...) {
      // Nothing may end this thread; the next wake looks again.
    }
  }
}

void start_hold_timer() {
  auto parker = std::make_shared<ThreadParker>();
  if (!KEY_TARGET.set(parker)) return;  // already running
  std::thread(hold_timer_loop, std::move(parker)).detach();
}

}  // namespace tolvi::hotkeys
