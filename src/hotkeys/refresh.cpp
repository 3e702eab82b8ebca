#include "hotkeys/refresh.h"

#include "hotkeys/bindings.h"

namespace tolvi::hotkeys {

void refresh_bindings(shell::App* app, bool announce) {
  if (auto resolution = resolve_bindings()) apply_bindings(app, *resolution, announce);
}

}  // namespace tolvi::hotkeys
