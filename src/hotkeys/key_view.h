#pragma once
// What the settings page shows of the keys: one row per bound hold key and per press action
// (their caps, canonical text, default, where the chord came from and why it may do nothing),
// and the ranked choices it offers. Computed on demand from the bindings record.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hotkeys/checks.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::hotkeys {

struct KeyRow {
  std::string action;  // "dictate", "ask", "draw", "toggle", "pasteLast"
  std::string label;
  std::string how;
  std::vector<std::string> caps;
  std::string chord;
  std::vector<std::string> default_caps;
  std::string source;  // "default", "org", "mine", "fallback"
  bool locked = false;
  std::optional<std::string> off;  // why the keys do nothing here, as the page says it

  bool operator==(const KeyRow&) const = default;
};

struct KeysView {
  std::vector<KeyRow> rows;
  bool pairs = false;

  bool operator==(const KeysView&) const = default;
};

// The view of the current bindings, read under the bindings lock; empty before the record exists.
KeysView keys_view_rows();

// Adds "os": "linux".
void write_os_field(nlohmann::ordered_json& out);
// {"os", "rows", "pairs"}; each row's members in the order of KeyRow (defaultCaps for
// default_caps).
nlohmann::ordered_json keys_view_value(const KeysView& view);
// The view as compact JSON text.
std::string keys_view_json(const KeysView& view);

// A chord as the choices list it: [canonical text, caps].
using ChordChoice = std::pair<std::string, std::vector<std::string>>;

struct KeyChoices {
  std::vector<ChordChoice> hold;
  std::vector<std::string> toggle;      // caps of the current chord; empty when it does not parse
  std::vector<std::string> paste_last;  // the same
  std::vector<ChordChoice> toggle_choices;
  std::vector<ChordChoice> paste_choices;
};

// The presets of a press action that parse, in rank order.
std::vector<ChordChoice> press_choices(PressAction action);
KeyChoices key_choices();
// {"os", "hold", "toggle", "pasteLast", "toggleChoices", "pasteChoices"}.
nlohmann::ordered_json key_choices_value(const KeyChoices& choices);

// Sends an event to the window labelled "settings"; nothing happens when it is missing.
void emit_to_settings(shell::App* app, const std::string& event, nlohmann::ordered_json payload);
// Sends the current view as "hotkeys:view" to the settings window.
void emit_hotkeys_view(shell::App* app);

}  // namespace tolvi::hotkeys
