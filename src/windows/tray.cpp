#include "windows/tray.h"

namespace tolvi::tray {

// The tray icon comes with the windows and tray issue.
void tray_changed(shell::App*) {}

}  // namespace tolvi::tray
