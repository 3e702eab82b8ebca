#pragma once
// The kind of desktop session: hold-key edges come from raw X11 keys or from the desktop portal's
// global shortcuts under Wayland, and under Wayland a window in front may be no X11 window.

namespace tolvi::util {

// Wayland when WAYLAND_DISPLAY is set (even empty), else when XDG_SESSION_TYPE is exactly
// "wayland". Read from the environment at each call.
bool is_wayland();

}  // namespace tolvi::util
