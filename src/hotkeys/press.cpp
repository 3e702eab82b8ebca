#include "hotkeys/press.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "dictation/engine.h"
#include "hotkeys/bindings.h"
#include "hotkeys/shortcut_text.h"
#include "shell/builtin_plugins.h"
#include "util/log.h"

namespace tolvi::hotkeys {
namespace {

namespace plugins = shell::plugins;

constexpr const char* kTaken = "Another app on this computer already uses these keys.";

// What the plugin must be told to unregister before an action is bound again.
struct PressRegistry {
  std::mutex mutex;
  std::array<std::optional<plugins::Accelerator>, 2> registered;
};
PressRegistry& press_registry() {
  static auto* r = new PressRegistry();
  return *r;
}

std::size_t index_of(PressAction action) {
  return static_cast<std::size_t>(action);
}

std::string chord_text(PressAction action) {
  auto guard = lock_bindings();
  if (!*guard) return press_presets(action, Os::Linux).front();
  return press_chord(action, (*guard)->saved, Os::Linux);
}

plugins::GlobalShortcuts* shortcuts_of(shell::App* app) {
  auto* plugin = app ? app->plugin<shell::GlobalShortcut>() : nullptr;
  return plugin ? plugin->shortcuts() : nullptr;
}

plugins::ShortcutHandler handler_for(shell::App* app, PressAction action) {
  if (action == PressAction::Toggle) {
    return [app](const plugins::Accelerator&, plugins::ShortcutState state) {
      if (state != plugins::ShortcutState::Pressed) return;
      util::log("[hotkeys] backup key: dictation");
      dictation::toggle_dictation(app);
    };
  }
  return [app](const plugins::Accelerator&, plugins::ShortcutState state) {
    if (state == plugins::ShortcutState::Pressed) {
      util::log("[hotkeys] paste last {}", "pressed");
      dictation::ask_paste_last(app, false);
    } else {
      util::log("[hotkeys] paste last {}", "let go");
    }
  };
}

// Registers `accelerator`; the refusal's words for the log line when it is not bound. Only a grab
// another client holds is "taken": with no X display to grab on, nothing took the keys.
std::optional<std::string> register_press(shell::App* app, plugins::GlobalShortcuts* shortcuts,
                                          const plugins::Accelerator& accelerator,
                                          PressAction action) {
  if (!shortcuts) {
    auto* plugin = app ? app->plugin<shell::GlobalShortcut>() : nullptr;
    const std::string why = plugin && !plugin->unavailable().empty() ? plugin->unavailable()
                                                                      : "there is no X display";
    return fmt::format("is not bound: press shortcuts need an X server, and {}", why);
  }
  auto done = shortcuts->register_shortcut(accelerator, handler_for(app, action));
  if (done) return std::nullopt;
  if (done.error().kind == plugins::ShortcutError::Kind::Taken)
    return std::string("is taken by another app");
  return "is not bound: " + done.error().message;
}

std::optional<std::string>& saved_slot(Saved& saved, PressAction action) {
  return action == PressAction::Toggle ? saved.toggle : saved.paste_last;
}

}  // namespace

std::string toggle_chord_text() {
  return chord_text(PressAction::Toggle);
}

std::string paste_last_chord_text() {
  return chord_text(PressAction::PasteLast);
}

bool bind_press_shortcut(shell::App* app, PressAction action) {
  plugins::GlobalShortcuts* shortcuts = shortcuts_of(app);
  PressRegistry& registry = press_registry();
  {
    std::lock_guard lock(registry.mutex);
    auto previous = std::exchange(registry.registered[index_of(action)], std::nullopt);
    if (previous && shortcuts) (void)shortcuts->unregister(*previous);
  }

  const char* words = action == PressAction::Toggle ? "start and stop" : "paste last";
  const std::string text = chord_text(action);
  bool bound = false;
  if (auto accelerator = parse_shortcut(text)) {
    const auto refused = register_press(app, shortcuts, *accelerator, action);
    bound = !refused;
    util::log("[hotkeys] {} {} {}", words, text, refused.value_or("bound"));
    if (bound) {
      std::lock_guard lock(registry.mutex);
      registry.registered[index_of(action)] = std::move(*accelerator);
    }
  } else if (action == PressAction::PasteLast) {
    util::log("[hotkeys] paste last {}: not a key chord", text);
  }
  press_bound(action).store(bound);
  return bound;
}

std::expected<void, std::string> set_press_chord(shell::App* app, PressAction action,
                                                 const std::optional<Chord>& chord) {
  std::optional<std::string> previous;
  {
    auto guard = lock_bindings();
    if (*guard) {
      previous = saved_press_chord(action, (*guard)->saved);
      auto& slot = saved_slot((*guard)->saved, action);
      slot.reset();
      if (chord) slot = hotkey_label(*chord);
    }
  }
  if (bind_press_shortcut(app, action)) {
    auto guard = lock_bindings();
    if (*guard) write_saved(**guard);
    return {};
  }
  {
    auto guard = lock_bindings();
    if (*guard) saved_slot((*guard)->saved, action) = previous;
  }
  bind_press_shortcut(app, action);
  return std::unexpected(std::string(kTaken));
}

}  // namespace tolvi::hotkeys
