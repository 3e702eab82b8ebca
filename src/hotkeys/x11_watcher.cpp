#include "hotkeys/x11_watcher.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "util/log.h"

// Last: Xlib's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace tolvi::hotkeys {

std::optional<HoldKey> find_modifier_binding(
    const std::vector<std::pair<HoldKey, Chord>>& chords, std::uint8_t mask,
    std::uint8_t plain_side) {
  for (const auto& [key, chord] : chords) {
    if (chord.key) continue;
    if (chord.mods & kRightMark) {
      const std::uint8_t bits = chord.mods & ~kRightMark;
      if (mask == chord.mods && (plain_side & bits) == 0) return key;
    } else if ((mask & ~kRightMark) == chord.mods) {
      return key;
    }
  }
  return std::nullopt;
}

}  // namespace tolvi::hotkeys

namespace tolvi::hotkeys_linux {
namespace {

using namespace hotkeys;

constexpr int kLockAttempts = 256;

std::atomic<const std::atomic<bool>*> g_bare_ctrl{nullptr};
std::atomic<const std::atomic<bool>*> g_single_modifier{nullptr};
std::atomic<bool> g_forward{false};

bool read_flag(const std::atomic<const std::atomic<bool>*>& source) {
  const auto* flag = source.load();
  return flag != nullptr && flag->load();
}

void log_failure(const std::string& why) {
  util::log("[hotkeys] X11 keys cannot be watched: {}", why);
}

// The second connection, used only for the spare keycode's tap.
struct XTestConnection {
  std::mutex mutex;
  Display* display = nullptr;
};
XTestConnection& XTEST_CONNECTION = *new XTestConnection();

void tap_spare_keycode() {
  const std::uint8_t spare = SPARE_KEYCODE.load();
  if (spare == 0) return;
  std::lock_guard lock(XTEST_CONNECTION.mutex);
  Display* display = XTEST_CONNECTION.display;
  if (display == nullptr) return;
  XTestFakeKeyEvent(display, spare, True, CurrentTime);
  XTestFakeKeyEvent(display, spare, False, CurrentTime);
  XFlush(display);
}

void replace_xtest_connection(Display* display) {
  std::lock_guard lock(XTEST_CONNECTION.mutex);
  if (XTEST_CONNECTION.display != nullptr) XCloseDisplay(XTEST_CONNECTION.display);
  XTEST_CONNECTION.display = display;
}

// The running watcher's stop switch.
struct Control {
  int wake_fd = -1;
  std::promise<void> ended;
  std::shared_future<void> ended_future = ended.get_future().share();
};
std::mutex g_control_mutex;
std::shared_ptr<Control> g_control;

void ignore_io_exit(Display*, void*) {
  // A lost connection ends the watcher (its poll sees the hang-up), never the process.
}

}  // namespace

void set_dictate_flags(const std::atomic<bool>* bare_ctrl,
                       const std::atomic<bool>* single_modifier) {
  g_bare_ctrl.store(bare_ctrl);
  g_single_modifier.store(single_modifier);
}

void forward_raw_keys(bool on) {
  g_forward.store(on);
}

std::uint8_t KeyReader::held_mask() const {
  std::uint8_t mask = 0;
  for (const auto& down : modifiers_down_) {
    mask |= down.bit;
    if (down.right_hand) mask |= kRightMark;
  }
  return mask;
}

std::uint8_t KeyReader::plain_mask() const {
  std::uint8_t mask = 0;
  for (const auto& down : modifiers_down_) {
    if (!down.right_hand) mask |= down.bit;
  }
  return mask;
}

bool KeyReader::on_raw_key(std::uint8_t keycode, bool press, const RawKey& key) {
  const bool is_modifier = key.modifier != 0;
  // Modifiers are tracked per key, so that of two keys for one bit the bit stays while either
  // is down.
  const std::uint8_t before = held_mask();
  bool repeat = false;
  bool released_joined_hold = false;
  bool first_press = false;
  if (is_modifier) {
    auto it = std::find_if(modifiers_down_.begin(), modifiers_down_.end(),
                           [&](const DownModifier& d) { return d.keycode == keycode; });
    if (press && it == modifiers_down_.end()) {
      first_press = true;
      modifiers_down_.push_back({keycode, key.modifier, key.right_hand});
    } else if (!press && it != modifiers_down_.end()) {
      released_joined_hold = it->joined_hold;
      modifiers_down_.erase(it);
    }
    MODIFIERS_HELD.mask.store(held_mask());
  } else {
    auto it = std::find(keys_down_.begin(), keys_down_.end(), key.name);
    repeat = press && it != keys_down_.end();
    if (press && !repeat) keys_down_.push_back(key.name);
    if (!press && it != keys_down_.end()) keys_down_.erase(it);
  }
  const std::uint8_t after = held_mask();
  const std::uint8_t changed = before ^ after;

  KEY_EVENT_COUNTS.seen.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t now = mono_ms();
  const bool hold_open = hold_open_or_coming();
  const std::uint8_t held = MODIFIERS_HELD.mask.load();

  if (g_forward.load()) {
    if (is_modifier && changed != 0) {
      send_key_message(ModifierEdge{changed, press});
    } else if (!is_modifier && !repeat && key.chord_name) {
      send_key_message(KeyEdge{*key.chord_name, press});
    }
  }

  if (!key_state_exists()) return false;
  std::optional<KeyStateGuard> guard;
  for (int attempt = 0; attempt < kLockAttempts && !guard; ++attempt) {
    guard = try_lock_key_state();
  }
  if (!guard) {
    KEY_EVENT_COUNTS.busy_skips.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  KeyState& state = **guard;
  if (!hold_open) {
    state.started = false;
    state.hands_free = false;
  }
  state.bare_ctrl = read_flag(g_bare_ctrl);
  state.single_modifier = read_flag(g_single_modifier);
  if (!is_modifier && press && state.single_modifier) state.first_tap_at.reset();

  // A release lost earlier (a busy lock) is caught up with before this event counts.
  send_actions(reconcile_modifiers(state, held, is_modifier ? changed : 0, now));

  std::vector<Action> out;
  bool tap = false;
  if (is_modifier) {
    std::uint8_t gained = after & ~before;
    std::uint8_t lost = before & ~after;
    if (first_press) {
      // A press gives its bit, also when another key for it is down already.
      gained |= static_cast<std::uint8_t>(key.modifier | (key.right_hand ? kRightMark : 0));
      if (state.active_chord && (state.mods & key.modifier)) {
        for (auto& down : modifiers_down_) {
          if (down.keycode == keycode) down.joined_hold = true;
        }
      }
    } else if (!press && !released_joined_hold) {
      // Letting go of either of two keys for one modifier lets the modifier go: both Ctrl keys
      // held for Ctrl+Super, one let go, ends the hold.
      lost |= key.modifier;
    }
    const std::uint8_t mods = static_cast<std::uint8_t>((state.mods | gained) & ~lost);
    if (mods != state.mods) {
      const std::uint8_t mods_changed = mods ^ state.mods;
      state.mods = mods;
      if (!state.active_chord) {
        if (press && state.held_keys.empty() && !state.spoiled) {
          if (auto hold = find_modifier_binding(state.modifier_chords, mods, plain_mask())) {
            state.active_chord = *hold;
            // Every key down now is part of this chord, also one that joined an earlier one.
            for (auto& down : modifiers_down_) down.joined_hold = false;
            out = on_hold_key_down(state, *hold, now, /*immediate=*/false);
            tap = true;
          }
        }
      } else if (changes_active_chord(state, mods_changed)) {
        const HoldKey active = *state.active_chord;
        state.active_chord.reset();
        if (press) {
          // A modifier joined the chord: it is now some other shortcut.
          out = break_hold_chord(state, active);
          auto up = on_hold_key_up(state, active, now);
          out.insert(out.end(), up.begin(), up.end());
          state.spoiled = true;
        } else {
          out = on_hold_key_up(state, active, now);
        }
      }
      if (state.mods == 0 && state.held_keys.empty()) state.spoiled = false;
    }
  } else if (!press) {
    std::erase(state.held_keys, key.name);
    if (state.mods == 0 && state.held_keys.empty()) state.spoiled = false;
  } else if (std::find(state.held_keys.begin(), state.held_keys.end(), key.name) ==
             state.held_keys.end()) {
    state.held_keys.push_back(key.name);
    if (state.active_chord) {
      const HoldKey active = *state.active_chord;
      state.active_chord.reset();
      out = break_hold_chord(state, active);
      auto up = on_hold_key_up(state, active, now);
      out.insert(out.end(), up.begin(), up.end());
    }
    state.spoiled = true;
  }

  auto timers = check_hold_timers(state, now);
  out.insert(out.end(), timers.begin(), timers.end());
  std::vector<Action> queued = take_queued(state);
  bool waiting = false;
  for (HoldKey hold : kHoldKeys) {
    const HoldKeyState& k = state.at(hold);
    if (k.down && !k.fired && !k.broken) waiting = true;
  }
  guard.reset();

  send_actions(queued);
  send_actions(out);
  if (waiting) wake_hold_timer();
  return tap;
}

void watch_x11_keys(std::promise<bool> ready) {
  auto control = std::make_shared<Control>();
  auto finish = [&control] {
    std::lock_guard lock(g_control_mutex);
    if (control->wake_fd >= 0) close(control->wake_fd);
    if (g_control == control) g_control.reset();
    control->ended.set_value();
  };

  const char* name = std::getenv("DISPLAY");
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    log_failure(fmt::format("the X display {} cannot be opened", name ? name : ""));
    ready.set_value(false);
    finish();
    return;
  }
  XSetIOErrorExitHandler(display, ignore_io_exit, nullptr);
  auto fail = [&](const std::string& why) {
    log_failure(why);
    XCloseDisplay(display);
    ready.set_value(false);
    finish();
  };

  int xi_opcode = 0, first_event = 0, first_error = 0;
  if (!XQueryExtension(display, "XInputExtension", &xi_opcode, &first_event, &first_error)) {
    fail("the X server has no XInput extension");
    return;
  }
  // From 2.1 on the server sends raw events also while another client (or our own press
  // shortcut) holds a keyboard grab; asking for 2.0 would leave every key of a grabbed chord
  // unseen and its modifiers read as held.
  int major = 2, minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success) {
    fail(fmt::format("the X server has XInput {}.{}, not 2.2", major, minor));
    return;
  }

  int min_keycode = 0, max_keycode = 0;
  XDisplayKeycodes(display, &min_keycode, &max_keycode);
  int per_keycode = 0;
  KeySym* mapping = XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode),
                                        max_keycode - min_keycode + 1, &per_keycode);
  if (mapping == nullptr || per_keycode <= 0) {
    if (mapping) XFree(mapping);
    fail("the keyboard mapping cannot be read");
    return;
  }
  // keysyms[keycode]: the first keysym listed for it.
  std::array<std::uint32_t, 256> keysyms{};
  std::uint8_t spare = 0;
  for (int code = max_keycode; code >= min_keycode; --code) {
    const KeySym* listed = mapping + static_cast<std::ptrdiff_t>(code - min_keycode) * per_keycode;
    if (code <= 255) keysyms[code] = static_cast<std::uint32_t>(listed[0]);
    if (spare == 0 && code <= 255 &&
        std::all_of(listed, listed + per_keycode, [](KeySym s) { return s == NoSymbol; })) {
      spare = static_cast<std::uint8_t>(code);
    }
  }
  XFree(mapping);
  if (spare != 0) {
    SPARE_KEYCODE.store(spare);
    replace_xtest_connection(XOpenDisplay(name));
  }

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  if (XISelectEvents(display, DefaultRootWindow(display), &mask, 1) != Success) {
    fail("raw key events cannot be selected");
    return;
  }
  XFlush(display);

  control->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard lock(g_control_mutex);
    g_control = control;
  }
  MODIFIERS_HELD.listening.store(true);
  ready.set_value(true);

  KeyReader reader;
  std::string failure;
  bool stopping = false;
  while (!stopping && failure.empty()) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != xi_opcode) continue;
      if (cookie->evtype != XI_RawKeyPress && cookie->evtype != XI_RawKeyRelease) continue;
      if (!XGetEventData(display, cookie)) continue;
      const int keycode = static_cast<const XIRawEvent*>(cookie->data)->detail;
      const bool press = cookie->evtype == XI_RawKeyPress;
      XFreeEventData(display, cookie);
      if (keycode < 0 || keycode > 255) continue;
      const std::uint8_t spare_now = SPARE_KEYCODE.load();
      if (spare_now != 0 && keycode == spare_now) continue;  // our own tap coming back
      auto key = raw_key_from_keysym(keysyms[keycode]);
      if (!key) continue;
      if (reader.on_raw_key(static_cast<std::uint8_t>(keycode), press, *key)) {
        tap_spare_keycode();
      }
    }
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {control->wake_fd, POLLIN, 0}};
    if (poll(fds, control->wake_fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
      failure = "waiting for X events failed";
    } else if (fds[1].revents & POLLIN) {
      stopping = true;
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      failure = "the connection to the X server was lost";
    }
  }
  if (!failure.empty()) log_failure(failure);
  if (stopping) replace_xtest_connection(nullptr);
  XCloseDisplay(display);
  finish();
}

WatcherLaunch launch_x11_key_watcher() {
  std::promise<bool> ready;
  WatcherLaunch launch{ready.get_future(), std::chrono::steady_clock::now()};
  std::thread thread([ready = std::move(ready)]() mutable { watch_x11_keys(std::move(ready)); });
  pthread_setname_np(thread.native_handle(), "x11-keys");
  thread.detach();
  return launch;
}

bool x11_key_watcher_report(WatcherLaunch& launch) {
  if (!launch.answer.valid()) return false;
  if (launch.answer.wait_until(launch.launched + std::chrono::seconds(3)) != std::future_status::ready)
    return false;
  return launch.answer.get();
}

bool start_x11_key_watcher() {
  WatcherLaunch launch = launch_x11_key_watcher();
  return x11_key_watcher_report(launch);
}

void stop_x11_key_watcher() {
  std::shared_future<void> ended;
  {
    std::lock_guard lock(g_control_mutex);
    if (!g_control) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t wrote = write(g_control->wake_fd, &one, sizeof one);
    ended = g_control->ended_future;
  }
  ended.wait();
}

}  // namespace tolvi::hotkeys_linux
