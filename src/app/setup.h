#pragma once
// The normal mode's application: the setup hook and the settings window's opening.

#include <string_view>

#include "shell/app.h"

namespace tolvi::lib {

// The setup hook: runs once on the GTK thread while the application is built.
std::expected<void, std::string> setup_app(shell::App& app, bool launched_at_login);

// Shows the window labelled "settings" on `section` (brought forward when it exists, made when
// it does not), from any thread; returns at once.
void open_settings_window(shell::App& app, std::string_view section);

}  // namespace tolvi::lib
