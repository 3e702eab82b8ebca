#pragma once
// The window that has the focus, as the window manager names it on the root window
// (_NET_ACTIVE_WINDOW) and the process that owns it (_NET_WM_PID): the answers "xdotool
// getactivewindow" and "getwindowpid" give, asked of the X server in-process. Where no window
// manager names one (none runs, or one such as twm that keeps no _NET_ACTIVE_WINDOW) and the
// session is not Wayland, the application window that holds the X input focus (under the pointer
// while the focus follows the pointer).

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvi::dictation {

// A top-level window and the process that owns it (0 when unknown).
struct FrontWindow {
  std::uint64_t window = 0;
  std::uint32_t pid = 0;
  bool operator==(const FrontWindow&) const = default;
};
using WindowInFront = FrontWindow;

// Blocking (a few X round trips, on a connection of its own): the window in front, or none when
// none is named (see above) or the X server does not answer within 2 s.
std::optional<FrontWindow> active_window_pid();

// The window in front as active_window_pid gives it, and whether it pastes with Shift+Insert: by
// its WM_CLASS or by the name of its process (/proc/<pid>/comm), either found by
// pastes_with_shift_insert.
struct FrontTarget {
  FrontWindow window;
  bool shift_insert = false;
};
std::optional<FrontTarget> active_window_target();

// Whether `name` (a WM_CLASS name or a process name; case does not matter) is one of the common
// terminals: xterm, uxterm, urxvt, rxvt, gnome-terminal, konsole, xfce4-terminal, lxterminal,
// mate-terminal, qterminal, sakura, terminator, tilix, kitty, alacritty, wezterm, st,
// terminology, tilda, guake, yakuake, kgx (GNOME Console), ptyxis, foot, roxterm,
// cool-retro-term, deepin-terminal, x-terminal-emulator. Terminals paste with Shift+Insert, not
// Ctrl+V, which they take as a control byte.
bool is_terminal_name(std::string_view name);

// Whether an application of that name (a WM_CLASS name or a process name; case does not matter)
// pastes with Shift+Insert, not Ctrl+V: the common terminals (is_terminal_name); Emacs, where C-v
// scrolls and Shift+Insert yanks the clipboard; gvim, where Ctrl+V in Insert mode takes the next
// key as it is and Shift+Insert pastes PRIMARY (as Debian maps it).
bool pastes_with_shift_insert(std::string_view name);

// The same for process `pid`, by its name.
bool process_pastes_with_shift_insert(std::uint32_t pid);

#ifdef TOLVI_TEST_HOOKS
namespace testing {
// Makes active_window_pid answer `front` without asking the X server (tests without one); an
// empty outer value goes back to the real answer.
void set_window_in_front(std::optional<std::optional<FrontWindow>> front);
}  // namespace testing
#endif

}  // namespace tolvi::dictation
