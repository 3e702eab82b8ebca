#pragma once
// The settings page's commands for the settings kept on this computer: the page's state, saving
// the settings with the cascade that makes the program follow them, login autostart, and the
// outside places the page opens (web pages, mail, the system's sound settings).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "rt/runtime.h"
#include "settings/store.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::settings_window {

using Answer = std::expected<nlohmann::ordered_json, std::string>;

// The contact link of the "contact" place: fixed, never built from outside text.
inline constexpr const char* kContactLink = "mailto:support@brov.dev";

// `settings_state`: SettingsState (version, os, prefs, microphones, autostart, autostartNote,
// history, site, accessibility).
rt::Task<Answer> settings_state(shell::App* app);
// `settings_set` (blocking): saves `prefs`, then deletes the kept history when it was turned off,
// renews the parked live connection when the language changed and tells the settings window.
Answer settings_set(shell::App* app, Prefs prefs);
// `settings_autostart`: turns login autostart on or off; answers whether it is on afterwards.
Answer settings_autostart(shell::App* app, bool on);
// `settings_open`: opens the place named by `what`; null, or the sentence saying why not.
rt::Task<Answer> settings_open(std::string what);

// The capture devices the page offers, the default first (blocking).
std::vector<std::string> list_microphones();
// Starts the desktop's sound settings; true when a program was started.
bool open_sound_settings();

// `history_page`: a page of the kept dictations, newest first ({items, next}).
rt::Task<Answer> history_page(std::optional<std::uint64_t> before,
                              std::optional<std::uint64_t> limit,
                              std::optional<std::string> query);
// `history_delete`: deletes the dictation kept at `at`; answers how many are still kept.
rt::Task<Answer> history_delete(std::uint64_t at);

}  // namespace tolvi::settings_window
