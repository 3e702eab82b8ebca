#include "hotkeys/refresh.h"

namespace tolvi::hotkeys {

// Applying bindings to the key sources comes with the key sources.
void refresh_bindings(shell::App*, bool) {}

}  // namespace tolvi::hotkeys
