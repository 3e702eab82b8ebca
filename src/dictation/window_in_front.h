#pragma once
// The window that has the focus, as "xdotool" names it.

#include <cstdint>
#include <optional>
#include <utility>

namespace tolvi::dictation {

// Window id and process id.
using WindowInFront = std::pair<std::uint64_t, std::uint32_t>;

// Blocking: the window in front, or none when the lookup fails.
std::optional<WindowInFront> active_window_pid();

}  // namespace tolvi::dictation
