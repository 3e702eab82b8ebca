#include "windows/account_commands.h"

#include "account/org_config.h"
#include "account/secure_store.h"
#include "account/sign_in.h"
#include "dictation/live_session.h"
#include "util/call_trace.h"
#include "util/log.h"
#include "windows/settings_window.h"
#include "windows/tray/tray.h"

namespace tolvi::settings_window {

std::expected<nlohmann::json, std::string> settings_sign_in(shell::App* app) {
  auth_flow::open_sign_in(app);
  return nullptr;
}

std::expected<nlohmann::json, std::string> settings_sign_out(shell::App* app) {
  // Tokens left in the keyring are still a session: nothing may say it ended.
  if (auto forgotten = auth::forget_session(); !forgotten) {
    util::log("[auth] sign-out failed: {}", forgotten.error());
    return std::unexpected(std::string(kSignOutFailed));
  }
  // A socket opened ahead with the account's token would still take the next hold's audio.
  dictation_live::close_sessions_at_sign_out();
  assist::clear_org_config();
  call_trace::note("tray_changed");
  tray::tray_changed(app);
  call_trace::note("settings_changed");
  settings_changed(app);
  util::log("[auth] signed out");
  return nullptr;
}

}  // namespace tolvi::settings_window
