#include "app/setup.h"
#include "windows/settings_window.h"
#include "shell/app.h"
#include "shell/main_thread.h"

namespace tolvi::settings_window {

void open_settings(shell::App* app, std::string section) {
  if (app != nullptr) lib::open_settings_window(*app, section);
}

void settings_changed(shell::App* app) {
  // The cached account view arrives with the account view itself.
  if (app == nullptr) return;
  shell::run_on_main([app] {
    if (app->has_window("settings")) {
      app->eval("settings", "window.brovSettingsChanged&&window.brovSettingsChanged()");
    }
  });
}

}  // namespace tolvi::settings_window
