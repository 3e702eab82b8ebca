#pragma once
// The tray icon "brov-dictation": its image (dimmed while the service cannot be reached), its
// tooltip, its menu for the current state, what the menu items and a click on the icon do, and the
// four state readers the menu is built from, which other parts of the program read too.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/tray.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::tray {

inline constexpr std::string_view kTrayId = "brov-dictation";

// What the keyring says about the account: whether a session is stored and the e-mail it names.
// Any thread; never asks to unlock the keyring.
struct AccountState {
  bool signed_in = false;
  std::optional<std::string> email;
  // The keyring did not answer: the rest is what it said last (is_signed_in).
  bool unanswered = false;
};
AccountState read_account_state();

// Builds the tray icon with its menu (for `account`, read by the caller), image, tooltip and
// handlers (GTK thread); the error's text when it cannot be made. An icon that no tray host shows
// yet is made all the same: it shows once a host starts.
std::expected<void, std::string> create_tray(shell::App* app, const AccountState& account);

// What the menu is built from, read fresh at each build.
struct MenuInputs {
  bool signed_in = false;
  std::optional<std::string> off_reason;
  std::optional<std::string> email;
  bool listening = false;
  bool online = true;
  std::size_t saved = 0;
  bool operator==(const MenuInputs&) const = default;
};

// The one refresh entry, from any thread: tells the tray panel, reads the current state on the
// blocking pool, then rebuilds the icon's menu, image and tooltip from it on the GTK thread.
void tray_changed(shell::App* app);
// GTK thread: replaces the menu, then the image, then the tooltip; with no icon, nothing.
void refresh_tray(shell::App* app, const MenuInputs& inputs);
MenuInputs read_menu_inputs();
// The same with the account's part already read.
MenuInputs read_menu_inputs(const AccountState& account);
// The same without asking the keyring: the account and the saved count as the readers found
// them last. None before the keyring first answered about the account.
std::optional<MenuInputs> remembered_menu_inputs();
// The menu for a state.
shell::TrayMenu menu_for(const MenuInputs& inputs);
// Sets the menu on the icon; false when it was not taken.
bool set_tray_menu(shell::TrayIcon& icon, const shell::TrayMenu& menu);

// The built-in image, decoded at each call; while offline every alpha is scaled down to about
// 45 % (alpha * 235935 >> 19). None when the image cannot be decoded.
std::optional<shell::TrayImage> tray_icon_image();
// The image for an online state, and the dimming rule on its own.
std::optional<shell::TrayImage> tray_icon_image(bool online);
std::uint8_t offline_alpha(std::uint8_t alpha);
// "Tolvi", with " · offline" while the service cannot be reached.
std::string tray_tooltip(bool online);

// The menu's actions, by item id (GTK thread).
void on_tray_menu_event(shell::App* app, std::string_view id);
// A left-button release on the icon opens the settings window on "general"; nothing else acts.
void on_tray_icon_event(shell::App* app, const shell::TrayIconEvent& event);

// Whether a session is stored. Never asks to unlock the keyring; when the keyring gives no
// answer, the last answer it gave (before any: yes when it did not answer at all, as one still
// coming up at a login, no when it refused, locked or not there).
bool is_signed_in();
// The same for the key-down cue, which must not wait on a keyring that does not answer: the
// keyring's answer when it comes at once, else the last answer a read gave (before any, as
// is_signed_in).
bool is_signed_in_at_key_down();
// The organisation's reason while dictation is turned off, else none.
std::optional<std::string> dictation_off_reason();
// The e-mail in the stored access token's payload, for display only: the token is not verified
// here, so nothing else in it is used. When the keyring does not answer, the last one read.
std::optional<std::string> signed_in_email();
// The e-mail in a token's payload (the text between its first and second "."), or none.
std::optional<std::string> email_in_token(std::string_view token);
// The number of dictations saved while offline.
std::size_t saved_count();
// The account as is_signed_in and signed_in_email found it last (none before the keyring first
// answered), and the count saved_count gave last.
std::optional<AccountState> last_account_state();
std::size_t last_saved_count();

}  // namespace tolvi::tray
