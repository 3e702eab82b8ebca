#pragma once
// The normal mode's application: the setup hook.

#include <string_view>

#include "shell/app.h"

namespace tolvi::lib {

// The setup hook: runs once on the GTK thread while the application is built.
std::expected<void, std::string> setup_app(shell::App& app, bool launched_at_login);

// Starts the update loop on the async runtime: a first check after 30 s, then every six hours.
void spawn_update_check(shell::App& app);

}  // namespace tolvi::lib
