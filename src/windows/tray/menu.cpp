// The tray menu for each state: who is signed in and why dictation may be off, the offline line,
// dictate, paste last, send saved, settings and quit.
#include <fmt/format.h>

#include "account/online.h"
#include "dictation/hold.h"
#include "windows/tray/tray.h"

namespace tolvi::tray {

namespace {

using shell::TrayMenuItem;

std::string status_text(const MenuInputs& in) {
  if (!in.signed_in) return "Not signed in";
  if (in.off_reason)
    return *in.off_reason == "self_off" ? "Dictation is off"
                                        : "Your organization turned dictation off";
  if (in.email) return fmt::format("Signed in as {}", *in.email);
  return "Signed in";
}

MenuInputs inputs_for(const AccountState& account, std::size_t saved) {
  MenuInputs in;
  in.signed_in = account.signed_in;
  in.off_reason = dictation_off_reason();
  in.email = account.email;
  // Only hands-free listening is told to the tray (a hold's start and end are not): a plain hold
  // read by a refresh for another reason would leave "Stop dictating" standing after it.
  in.listening = dictation::LISTENING.load() && dictation::HANDS_FREE.load();
  in.online = dictation::ONLINE.load();
  in.saved = saved;
  return in;
}

}  // namespace

MenuInputs read_menu_inputs() { return read_menu_inputs(read_account_state()); }

MenuInputs read_menu_inputs(const AccountState& account) {
  return inputs_for(account, saved_count());
}

std::optional<MenuInputs> remembered_menu_inputs() {
  const std::optional<AccountState> account = last_account_state();
  if (!account) return std::nullopt;
  return inputs_for(*account, last_saved_count());
}

shell::TrayMenu menu_for(const MenuInputs& in) {
  shell::TrayMenu menu;
  menu.push_back(TrayMenuItem::item("dictation.status", status_text(in), false));
  if (!in.signed_in) {
    menu.push_back(TrayMenuItem::item("dictation.signin", "Sign in", true));
  } else {
    if (!in.online)
      menu.push_back(TrayMenuItem::item("dictation.net", "Offline · will retry", false));
    menu.push_back(TrayMenuItem::divider());
    menu.push_back(TrayMenuItem::item("dictation.dictate",
                                      in.listening ? "Stop dictating" : "Dictate",
                                      !in.off_reason.has_value()));
    menu.push_back(TrayMenuItem::item("dictation.paste-last", "Paste last dictation", true));
    if (in.saved > 0)
      menu.push_back(TrayMenuItem::item(
          "dictation.send-saved", fmt::format("Send saved dictations ({})", in.saved), in.online));
  }
  menu.push_back(TrayMenuItem::divider());
  menu.push_back(TrayMenuItem::item("dictation.settings", "Settings", true));
  menu.push_back(TrayMenuItem::item("dictation.quit", "Quit Tolvi", true));
  return menu;
}

bool set_tray_menu(shell::TrayIcon& icon, const shell::TrayMenu& menu) {
  return icon.set_menu(menu);
}

}  // namespace tolvi::tray
