#pragma once
// The settings page's sign-in and sign-out.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tolvi::shell {
class App;
}

namespace tolvi::settings_window {

// Starts the browser sign-in (or arranges it for when the service is back); answers null.
std::expected<nlohmann::json, std::string> settings_sign_in(shell::App* app);
// What the page shows when the stored session could not be deleted.
inline constexpr std::string_view kSignOutFailed =
    "Sign-out did not finish: the keyring did not let go of your session, so you are still "
    "signed in. Try again in a moment.";

// Forgets the session and the organisation configuration, tells the tray and the settings
// page, and logs it; answers null. When the keyring keeps the session, logs why and answers
// kSignOutFailed, and nothing else changes. Blocks on the keyring: never on the GTK thread.
std::expected<nlohmann::json, std::string> settings_sign_out(shell::App* app);

}  // namespace tolvi::settings_window
