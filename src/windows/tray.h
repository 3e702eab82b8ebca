#pragma once
// The tray icon, as far as the account and service layer calls it.

namespace tolvi::shell {
class App;
}

namespace tolvi::tray {

// Refreshes the tray icon, its menu and tooltip, and the resting pill from the current state.
void tray_changed(shell::App* app);

}  // namespace tolvi::tray
