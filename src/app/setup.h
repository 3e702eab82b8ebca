#pragma once
// The normal mode's application: the setup hook.

#include <string_view>

#include "shell/app.h"

namespace tolvi::lib {

// The setup hook: runs once on the GTK thread while the application is built.
std::expected<void, std::string> setup_app(shell::App& app, bool launched_at_login);

}  // namespace tolvi::lib
