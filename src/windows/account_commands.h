#pragma once
// The settings page's sign-in and sign-out.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace tolvi::shell {
class App;
}

namespace tolvi::settings_window {

// Starts the browser sign-in (or arranges it for when the service is back); answers null.
std::expected<nlohmann::json, std::string> settings_sign_in(shell::App* app);
// Forgets the session and the organisation configuration, tells the tray and the settings
// page, and logs it; answers null. Blocks on the keyring: never on the GTK thread.
std::expected<nlohmann::json, std::string> settings_sign_out(shell::App* app);

}  // namespace tolvi::settings_window
