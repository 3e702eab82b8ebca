#pragma once
// The settings window, as the rest of the program asks for it.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvi::shell {
class App;
}

namespace tolvi::lib {

// Shows the window labelled "settings" on `section` (brought forward when it exists, made when
// it does not), from any thread; returns at once.
void open_settings_window(shell::App& app, std::string_view section);

// The settings page's dark flag, loaded once from the page-dark file on first use.
bool page_dark();

// The body of the `settings_page_dark` command.
std::expected<nlohmann::json, std::string> settings_page_dark(bool dark);

}  // namespace tolvi::lib

namespace tolvi::settings_window {

// Shows the settings window on `section` (from any thread; returns at once).
void open_settings(shell::App* app, std::string section);

// Drops the cached account view and tells an open settings page that the settings changed.
void settings_changed(shell::App* app);

}  // namespace tolvi::settings_window
