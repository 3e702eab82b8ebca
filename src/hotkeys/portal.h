#pragma once
// Hold-key edges from shortcut sources: the desktop portal's global shortcuts (Wayland) and the
// framework's global-shortcut plugin. The portal listener owns one GlobalShortcuts session for the
// life of the process, binds the hold chords that have a key to it, binds again whenever the
// bindings change, and turns the portal's Activated and Deactivated signals into key-machine
// edges. Only signals from the portal itself, for our own session, count.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hotkeys/chord.h"
#include "hotkeys/key_machine.h"
#include "rt/runtime.h"
#include "shell/plugins/global_shortcut.h"

namespace tolvi::hotkeys {

// "dictate", "ask", "draw" (exact, lower case); none for any other id.
std::optional<HoldKey> hold_key_from_id(std::string_view id);

// The plugin handler of a hold binding: its presses and releases become edges of `key`.
shell::plugins::ShortcutHandler on_shortcut_event(HoldKey key);

}  // namespace tolvi::hotkeys

namespace tolvi::hotkeys_linux {

using HoldBindings = std::vector<std::pair<hotkeys::HoldKey, hotkeys::Chord>>;

struct PortalShortcut {
  std::string id;                 // "dictate", "ask", "draw"
  std::string description;        // "Dictate", "Pen", "Draw"
  std::string preferred_trigger;  // "CTRL+LOGO+z"
  bool operator==(const PortalShortcut&) const = default;
};

// The portal entry of a hold binding; none for a chord without a key.
std::optional<PortalShortcut> portal_shortcut(hotkeys::HoldKey key, const hotkeys::Chord& chord);

// The latest hold bindings for the listener, with a wake-up on each replacement. Written by
// whoever applies bindings, read by the listener.
class BindingSlot {
 public:
  explicit BindingSlot(HoldBindings first = {}) : list_(std::move(first)) {}

  // Replaces the list and wakes the listener, which binds again when the portal's entries change.
  void replace(HoldBindings list);
  // A copy of the list, marked as seen.
  HoldBindings take();
  // The list was replaced since it was last taken.
  bool changed() const;

  // The listener's wake-up: replacements and portal messages notify it.
  rt::Notify& wake() { return wake_; }

 private:
  mutable std::mutex mutex_;
  HoldBindings list_;
  std::uint64_t version_ = 1;
  std::uint64_t seen_ = 0;
  rt::Notify wake_;
};

// Starts run_portal_shortcuts as a task of the async runtime and returns.
void spawn_portal_listener(std::shared_ptr<BindingSlot> slot);

// The listener; returns only after a failure, which it logs.
rt::Task<void> run_portal_shortcuts(std::shared_ptr<BindingSlot> slot);

}  // namespace tolvi::hotkeys_linux
