// The tray icon's life: made once at start-up, refreshed after each change the program tells it
// of, and what its menu items and a click on it do.
#include "windows/tray/tray.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "account/online.h"
#include "account/sign_in.h"
#include "dictation/engine.h"
#include "rt/runtime.h"
#include "shell/app.h"
#include "shell/main_thread.h"
#include "windows/settings_window.h"
#include "windows/tray/tray_window.h"

namespace tolvi::tray {

std::expected<void, std::string> create_tray(shell::App* app, const AccountState& account) {
  if (app == nullptr) return std::unexpected(std::string("no application to hold the tray"));
  shell::TrayIconOptions options;
  options.id = std::string(kTrayId);
  options.title = app->config().product_name;
  options.menu = menu_for(read_menu_inputs(account));
  if (auto image = tray_icon_image()) {
    options.image = std::move(*image);
  } else if (!app->config().icon_rgba.empty()) {
    options.image = shell::TrayImage{32, 32, app->config().icon_rgba};
  } else {
    return std::unexpected(std::string("the tray needs the window icon"));
  }
  options.tooltip = tray_tooltip(true);
  options.on_menu_event = [](shell::App& a, const std::string& id) { on_tray_menu_event(&a, id); };
  options.on_icon_event = [](shell::App& a, const shell::TrayIconEvent& e) {
    on_tray_icon_event(&a, e);
  };
  auto made = shell::create_tray_icon(*app, std::move(options));
  if (!made) return std::unexpected(made.error());
  return {};
}

namespace {

// Refreshes asked for, numbered in order, and the newest put on the icon (GTK thread): a read that
// finishes after a newer one has been shown is dropped.
std::atomic<std::uint64_t> g_refresh_asked{0};
std::uint64_t g_refresh_shown = 0;
std::optional<MenuInputs> g_inputs_shown;

void show_refresh(shell::App* app, std::uint64_t asked, MenuInputs inputs) {
  shell::run_on_main([app, asked, inputs = std::move(inputs)] {
    if (asked < g_refresh_shown) return;
    // The keyring's answer said what was already shown: no second layout.
    if (asked == g_refresh_shown && g_inputs_shown == inputs) return;
    g_refresh_shown = asked;
    g_inputs_shown = inputs;
    refresh_tray(app, inputs);
  });
}

rt::Task<void> refresh_from_current_state(shell::App* app, std::uint64_t asked) {
  // The keyring may be slow to answer or hung: the menu is built at once from what it said last,
  // so that the dictate item follows listening meanwhile, and again once it has answered (read
  // on the blocking pool, never on the GTK thread).
  if (std::optional<MenuInputs> known = remembered_menu_inputs())
    show_refresh(app, asked, std::move(*known));
  MenuInputs inputs = co_await rt::blocking([] { return read_menu_inputs(); });
  show_refresh(app, asked, std::move(inputs));
}

}  // namespace

void tray_changed(shell::App* app) {
  tray_window::emit_tray_state(app);
  if (app == nullptr) return;
  rt::spawn(refresh_from_current_state(app, ++g_refresh_asked));
}

void refresh_tray(shell::App* app, const MenuInputs& inputs) {
  shell::TrayIcon* icon = app ? shell::find_tray_icon(*app, kTrayId) : nullptr;
  if (icon == nullptr) return;
  // Each step on its own: what was set before stays when one is refused.
  (void)set_tray_menu(*icon, menu_for(inputs));
  if (auto image = tray_icon_image(inputs.online)) (void)icon->set_image(*image);
  (void)icon->set_tooltip(tray_tooltip(inputs.online));
}

void on_tray_menu_event(shell::App* app, std::string_view id) {
  if (id == "dictation.quit") {
    tray_window::quit_app(app);
  } else if (id == "dictation.signin") {
    auth_flow::open_sign_in(app);
  } else if (id == "dictation.dictate") {
    dictation::toggle_dictation(app);
  } else if (id == "dictation.settings") {
    settings_window::open_settings(app, "general");
  } else if (id == "dictation.paste-last") {
    dictation::ask_paste_last(app, true);
  } else if (id == "dictation.send-saved") {
    tray_window::send_saved_task(app);
  }
  // "dictation.status", "dictation.net" and anything else: nothing.
}

void on_tray_icon_event(shell::App* app, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::TrayButton::Left &&
      event.state == shell::TrayButtonState::Up)
    settings_window::open_settings(app, "general");
}

}  // namespace tolvi::tray
