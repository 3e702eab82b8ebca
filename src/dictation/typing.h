#pragma once
// Putting words into the window in front (keystrokes or a paste), the clipboard, and the
// active-window lookup through "xdotool".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/outcome.h"

namespace tolvi::dictation {

// A window and the process that owns it (0 when the process could not be told).
struct WindowPid {
  std::uint64_t window = 0;
  std::uint32_t pid = 0;
  bool operator==(const WindowPid&) const = default;
};

// Runs "xdotool" with `args` (no shell) and waits: its standard output as UTF-8 (bad bytes
// replaced), trimmed; none when it could not start or did not exit with success. Blocking.
std::optional<std::string> run_xdotool(const std::vector<std::string>& args);

// The window in front and its process; none when xdotool cannot tell the window. Blocking.
std::optional<WindowPid> active_window_pid();

// Reads "123" or "+123" as an unsigned number up to `max`; none for anything else.
std::optional<std::uint64_t> parse_xdotool_number(std::string_view text, std::uint64_t max);

// Types `words` into the window in front when it is still `window` (the one in front when the
// dictation began): the number of characters typed, or BrovFocused, FocusMoved or TypingFailed
// with the words left on the clipboard. Blocking.
std::expected<std::size_t, DictationOutcome> type_words(std::optional<WindowPid> window,
                                                        std::string_view words);

// Puts `text` on the clipboard, kept out of clipboard managers' history. Blocking; the error is
// one sentence.
std::expected<void, std::string> set_clipboard(std::string_view text);

}  // namespace tolvi::dictation
