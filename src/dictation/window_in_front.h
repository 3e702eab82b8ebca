#pragma once
// The window that has the focus, as "xdotool" names it.

#include <cstdint>
#include <optional>

namespace tolvi::dictation {

// A top-level window and the process that owns it (0 when unknown).
struct FrontWindow {
  std::uint64_t window = 0;
  std::uint32_t pid = 0;
  bool operator==(const FrontWindow&) const = default;
};
using WindowInFront = FrontWindow;

// Blocking: the window in front, or none when the lookup fails.
std::optional<FrontWindow> active_window_pid();

}  // namespace tolvi::dictation
