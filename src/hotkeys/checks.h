#pragma once
// Whether a chord may be used: the rules for the hold keys (held while speaking, so modifiers
// alone are welcome) and for the press actions (pressed once, so they need a real key), the
// chords the desktop keeps for itself, the ranked presets, and the full checks the settings page
// asks for, with a suggestion when a chord is refused and a warning when it is worth a word.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hotkeys/chord.h"
#include "hotkeys/key_machine.h"
#include "hotkeys/saved.h"

namespace tolvi::hotkeys {

enum class PressAction : std::uint8_t { Toggle = 0, PasteLast = 1 };

// What a colliding chord already does: "dictate", "start and stop dictation" ...
const char* collision_word(HoldKey key);
const char* collision_word(PressAction action);

// A hold binding as the rules see it.
struct HoldChord {
  HoldKey key = HoldKey::Dictate;
  Chord chord;
};

// The answer of a check, as the settings page receives it.
struct KeyCheck {
  bool ok = false;
  std::optional<std::string> reason;                   // why the chord is refused
  std::optional<std::vector<std::string>> suggestion;  // key caps of a preset that would do
  std::optional<std::string> warning;                  // a remark on an accepted chord
};
// {"ok", "reason", "suggestion", "warning"} in that order.
nlohmann::ordered_json key_check_json(const KeyCheck& check);

// The hold rule set: none when the chord is accepted, else the sentence that refuses it.
std::optional<std::string> check_chord(Os os, HoldKey key, const Chord& chord,
                                       std::span<const HoldChord> bindings,
                                       bool modifier_only_watchable);

// The press rule set; `other` is the current chord of the other press action.
std::optional<std::string> check_tap_chord(Os os, PressAction action, const Chord& chord,
                                           std::span<const HoldChord> bindings,
                                           const std::optional<Chord>& other);

// The note on a chord the desktop keeps for itself.
std::optional<std::string> find_reserved_note(Os os, const Chord& chord);

// Parses a fixed list of chord texts in order; a text that does not parse is a broken
// invariant and ends the process.
std::vector<Chord> parse_ranked_chords(std::span<const std::string_view> texts);

// The ranked presets of a hold key; the first is its default.
std::vector<Chord> hold_presets(Os os, HoldKey key);
// The ranked presets of a press action, as texts.
std::vector<std::string> press_presets(PressAction action, Os os);
// The choices offered for the dictation key.
std::vector<Chord> hold_cards(Os os);

// The saved chord text of a press action when it is present and not blank.
std::optional<std::string> saved_press_chord(PressAction action, const Saved& saved);
// The saved press chord, else the action's default.
std::string press_chord(PressAction action, const Saved& saved, Os os);

// What the full checks read from the current bindings.
struct CheckBindings {
  std::vector<HoldChord> hold;
  bool pairs = false;  // modifier-only chords can be watched on this computer
  Saved saved;
};
// Where the full checks take a copy of the current bindings from (under the bindings lock);
// the source gives none while no bindings record exists. Until one is set there are none.
using CheckBindingsSource = std::optional<CheckBindings> (*)();
void set_check_bindings_source(CheckBindingsSource source);

// The complete checks behind the settings page's key commands.
KeyCheck check_hold_chord(HoldKey key, std::string_view text);
KeyCheck check_press_chord(PressAction action, std::string_view text);
// The same against the given bindings (none: no bindings record yet).
KeyCheck check_hold_chord_with(HoldKey key, std::string_view text,
                               const std::optional<CheckBindings>& bindings);
KeyCheck check_press_chord_with(PressAction action, std::string_view text,
                                const std::optional<CheckBindings>& bindings);

}  // namespace tolvi::hotkeys
