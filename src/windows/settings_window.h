#pragma once
// The settings window, as the rest of the program asks for it.

#include <string>

namespace tolvi::shell {
class App;
}

namespace tolvi::settings_window {

// Shows the settings window on `section` (from any thread; returns at once).
void open_settings(shell::App* app, std::string section);

// Drops the cached account view and tells an open settings page that the settings changed.
void settings_changed(shell::App* app);

}  // namespace tolvi::settings_window
