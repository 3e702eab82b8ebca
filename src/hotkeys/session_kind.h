#pragma once
// The kind of desktop session decides where hold-key edges come from: raw X11 keys, or the
// desktop portal's global shortcuts under Wayland.

namespace tolvi::hotkeys {

// Wayland when WAYLAND_DISPLAY is set (even empty), else when XDG_SESSION_TYPE is exactly
// "wayland". Read from the environment at each call.
bool is_wayland();

}  // namespace tolvi::hotkeys
