#include "settings_window.h"

namespace tolvi::settings_window {

// The settings window comes with the windows and tray issue.
void open_settings(shell::App*, std::string) {}
void settings_changed(shell::App*) {}

}  // namespace tolvi::settings_window
