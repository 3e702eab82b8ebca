#pragma once
// The press shortcuts: toggle (start and stop a hands-free dictation) and pasteLast (type the last
// dictation again), registered with the global-shortcut plugin in every kind of session. A change
// of chord that cannot be registered is undone and the previous chord registered again.

#include <array>
#include <atomic>
#include <expected>
#include <optional>
#include <string>

#include "hotkeys/checks.h"
#include "hotkeys/chord.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::hotkeys {

// Per press action (toggle, pasteLast): its shortcut is registered. The key view shows a row
// whose flag is false as not working.
inline std::array<std::atomic<bool>, 2> PRESS_BOUND{true, true};
inline std::atomic<bool>& press_bound(PressAction action) {
  return PRESS_BOUND[static_cast<std::size_t>(action)];
}

// Registers (or registers again) the action's current chord; whether it is now registered.
bool bind_press_shortcut(shell::App* app, PressAction action);

// Stores a new chord for the action (none: back to the default) and registers it. When that
// fails the previous chord comes back, is registered again, and the error is the sentence for
// the page; the key file is then not written.
std::expected<void, std::string> set_press_chord(shell::App* app, PressAction action,
                                                 const std::optional<Chord>& chord);

// The current toggle chord text ("Ctrl+Alt+Space" before the bindings exist).
std::string toggle_chord_text();
// The current pasteLast chord text ("Alt+Shift+V" before the bindings exist).
std::string paste_last_chord_text();

}  // namespace tolvi::hotkeys
