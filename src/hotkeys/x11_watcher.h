#pragma once
// The X11 key watcher: reads every key press and release of the display as raw XInput2 events on
// the root window, without grabbing anything, and drives the key machine when the modifiers held
// match a hold binding made of modifiers alone ("Ctrl+Super", Ctrl alone, Right Ctrl alone).
// It runs on a thread of its own; everything the key machine sees goes through its lock and the
// action queue, like every other key source.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hotkeys/chord.h"
#include "hotkeys/key_machine.h"
#include "hotkeys/x11_keys.h"

namespace tolvi::hotkeys {

struct ModifiersHeld {
  // Set once the watcher listens; never cleared.
  std::atomic<bool> listening{false};
  // The modifiers read as held (Chord bits), with the right-hand mark while a right Ctrl or Alt
  // key is down. A bit stays while any key that gives it is down.
  std::atomic<std::uint8_t> mask{0};
};
// Written only by the watcher; the typing step and the level thread read it without locks.
inline ModifiersHeld MODIFIERS_HELD;

struct KeyEventCounts {
  std::atomic<std::uint64_t> seen{0};        // raw events whose key has a symbol
  std::atomic<std::uint64_t> busy_skips{0};  // dropped because the key machine stayed busy
};
inline KeyEventCounts KEY_EVENT_COUNTS;

// The highest keycode without any keysym (0: none); tapped after a modifier-only chord starts so
// that the desktop does not take the lone modifiers' release for a shortcut of its own.
inline std::atomic<std::uint8_t> SPARE_KEYCODE{0};

// The first binding without a key whose chord the held modifiers make. `mask` is the watcher's
// `mods`; `plain_side` holds the bits held by a left (or sideless) key. A right-hand binding
// (Right Ctrl, Right Alt alone) matches only while its bit is held by the right key alone; any
// other binding ignores the side.
std::optional<HoldKey> find_modifier_binding(
    const std::vector<std::pair<HoldKey, Chord>>& chords, std::uint8_t mask,
    std::uint8_t plain_side);

}  // namespace tolvi::hotkeys

namespace tolvi::hotkeys_linux {

// Where the watcher reads whether the Dictate chord is Ctrl alone and whether it is one modifier
// alone (flags the binding resolver keeps). Until set, both read false.
void set_dictate_flags(const std::atomic<bool>* bare_ctrl, const std::atomic<bool>* single_modifier);

// While on, the watcher also hands every key and modifier edge to the key recorder (through the
// key queue). The recorder's owner turns it on for a recording and off after.
void forward_raw_keys(bool on);

// The watcher's reading of decoded raw events: its record of the keys down and its steps on the
// key machine. Used by the watcher thread alone (and by benchmarks).
class KeyReader {
 public:
  // One raw event; true when the spare keycode should be tapped now (a chord just started).
  bool on_raw_key(std::uint8_t keycode, bool press, const RawKey& key);

 private:
  struct DownModifier {
    std::uint8_t keycode;
    std::uint8_t bit;
    bool right_hand;
    // Went down during a chord that already held its bit (the other Ctrl pressed during a
    // Ctrl+Super hold): neither its press nor its release changes that chord. A chord that starts
    // while it is down counts it as its own.
    bool joined_hold = false;
  };
  std::uint8_t held_mask() const;
  std::uint8_t plain_mask() const;

  std::vector<DownModifier> modifiers_down_;
  std::vector<std::string> keys_down_;  // for the recorder: only first presses are forwarded
};

// The thread body: true on `ready` once listening, false when it fails before. Returns only on a
// failure or after stop_x11_key_watcher.
void watch_x11_keys(std::promise<bool> ready);

// Starts the watcher on a thread named "x11-keys" and waits at most 3 s for its report: true when
// raw keys are being watched.
bool start_x11_key_watcher();

// The same in two halves, so the caller can do other work while the watcher connects: `launch`
// starts the thread, `report` waits for its answer until 3 s after the launch.
struct WatcherLaunch {
  std::future<bool> answer;
  std::chrono::steady_clock::time_point launched;
};
WatcherLaunch launch_x11_key_watcher();
bool x11_key_watcher_report(WatcherLaunch& launch);

// Ends a running watcher and waits for its thread to finish (tests).
void stop_x11_key_watcher();

}  // namespace tolvi::hotkeys_linux
