#pragma once
// The kind of desktop session decides where hold-key edges come from: raw X11 keys, or the
// desktop portal's global shortcuts under Wayland.

#include "util/session_kind.h"

namespace tolvi::hotkeys {

using util::is_wayland;

}  // namespace tolvi::hotkeys
