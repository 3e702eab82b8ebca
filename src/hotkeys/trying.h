#pragma once
// Set while the settings page tries keys: the action runner then only reports the actions as
// long as the settings window has the keyboard focus.

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvi::shell {
class App;
}

namespace tolvi::hotkeys {

extern std::atomic<bool> TRYING_KEYS;

// Emits `event` to the window labelled "settings"; a failed emit is ignored.
void emit_to_settings(shell::App* app, std::string event, nlohmann::json payload);

}  // namespace tolvi::hotkeys
