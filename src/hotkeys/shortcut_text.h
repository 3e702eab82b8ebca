#pragma once
// Chords as the global-shortcut plugin takes them: the shortcut text ("Ctrl+Alt+Space") and its
// parse into the plugin's accelerator (X modifier masks and a keysym name).

#include <optional>
#include <string>
#include <string_view>

#include "hotkeys/chord.h"
#include "shell/plugins/global_shortcut.h"

namespace tolvi::hotkeys {

// The chord's Ctrl, Alt, Shift and Super names in that order, then its key, joined with "+".
// Fn and the right-hand mark have no place in it.
std::string shortcut_text(const Chord& chord);

// Parses a shortcut text: modifier names (any case) and exactly one key, last. None when the text
// has no key, two keys, or a name a grab cannot express (Fn, a right-hand modifier).
std::optional<shell::plugins::Accelerator> parse_shortcut(std::string_view text);

}  // namespace tolvi::hotkeys
