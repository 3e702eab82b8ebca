#pragma once
// The settings page's key commands: show the keys, check a chord, set or reset one, the ranked
// choices, and the "trying keys" switch. Each answers JSON or fails with one sentence for the
// page. They wait for locks and for the shortcut plugin, so callers run them off the async
// runtime's threads.

#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "hotkeys/bindings.h"
#include "hotkeys/checks.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::hotkeys {

using CommandAnswer = std::expected<nlohmann::ordered_json, std::string>;

// While set, and the settings window has the focus, the action runner only reports the actions
// of the keys the user is trying.
inline std::atomic<bool> TRYING_KEYS{false};

// "dictate", "ask", "draw" name the hold keys; "toggle" and "pasteLast" (or "paste_last") the
// press actions. Letter case counts.
using KeyAction = std::variant<HoldKey, PressAction>;
std::optional<KeyAction> action_from_name(std::string_view word);

// The re-application thread's body after a hold chord is set: writes the key file and installs
// the resolution (or, without one, only shows the view).
void reapply_bindings(shell::App* app, const std::optional<Resolution>& resolution);

CommandAnswer hotkeys_view();
CommandAnswer hotkeys_set(shell::App* app, const std::string& action, const std::string& chord);
CommandAnswer hotkeys_check(const std::string& action, const std::string& chord);
CommandAnswer hotkeys_reset(shell::App* app, const std::string& action);
CommandAnswer hotkeys_choices();
CommandAnswer hotkeys_clashes();
// `window` is the calling window's label; only the settings window may switch.
CommandAnswer hotkeys_trying(const std::string& window, bool on);

}  // namespace tolvi::hotkeys
