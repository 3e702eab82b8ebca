#include "hotkeys/key_view.h"

#include "hotkeys/bindings.h"
#include "hotkeys/press.h"
#include "shell/app.h"

namespace tolvi::hotkeys {
namespace {

using Ordered = nlohmann::ordered_json;

constexpr const char* kSelfOff = "You turned this off in Settings.";
constexpr const char* kOrgOff = "Turned off by your organization.";
constexpr const char* kPressTaken =
    "Another app is using these keys, so they do nothing here. Choose others.";

const char* hold_how(HoldKey key, const Chord& chord) {
  switch (key) {
    case HoldKey::Dictate:
      return "Hold to talk. Tap twice to keep going, tap again to stop.";
    case HoldKey::Ask:
      return "Hold to talk. While holding, drag over what you mean. Tap to type.";
    case HoldKey::Draw:
      return chord.key ? "Press to mark up your screen." : "Tap to mark up your screen.";
  }
  return "";
}

KeyRow hold_row(const HoldBinding& binding, const Bindings& record) {
  KeyRow row;
  row.action = hold_key_word(binding.key);
  row.label = hold_key_label(binding.key);
  row.how = hold_how(binding.key, binding.chord);
  row.caps = key_label(binding.chord, Os::Linux);
  row.chord = hotkey_label(binding.chord);
  row.default_caps = key_label(hold_presets(Os::Linux, binding.key).front(), Os::Linux);
  row.source = row_source_word(binding.source);
  row.locked = record.locked;
  if (const auto& off = record.off[static_cast<std::size_t>(binding.key)]) {
    row.off = *off == "self_off" ? kSelfOff : kOrgOff;
  }
  return row;
}

std::optional<KeyRow> press_row(PressAction action, const Saved& saved) {
  auto chord = parse_hotkey(press_chord(action, saved, Os::Linux));
  if (!chord) return std::nullopt;
  const bool toggle = action == PressAction::Toggle;
  KeyRow row;
  row.action = toggle ? "toggle" : "pasteLast";
  row.label = toggle ? "Start and stop" : "Paste last dictation";
  row.how = toggle ? "Press to start. Press again to stop."
                   : "Press to type your last dictation again.";
  row.caps = key_label(*chord, Os::Linux);
  row.chord = hotkey_label(*chord);
  if (auto preset = parse_hotkey(press_presets(action, Os::Linux).front())) {
    row.default_caps = key_label(*preset, Os::Linux);
  }
  row.source = saved_press_chord(action, saved) ? "mine" : "default";
  if (!press_bound(action).load()) row.off = kPressTaken;
  return row;
}

Ordered row_value(const KeyRow& row) {
  Ordered out;
  out["action"] = row.action;
  out["label"] = row.label;
  out["how"] = row.how;
  out["caps"] = row.caps;
  out["chord"] = row.chord;
  out["defaultCaps"] = row.default_caps;
  out["source"] = row.source;
  out["locked"] = row.locked;
  out["off"] = row.off ? Ordered(*row.off) : Ordered(nullptr);
  return out;
}

Ordered choice_list(const std::vector<ChordChoice>& choices) {
  Ordered out = Ordered::array();
  for (const auto& [text, caps] : choices) out.push_back(Ordered::array({text, caps}));
  return out;
}

ChordChoice choice_of(const Chord& chord) {
  return {hotkey_label(chord), key_label(chord, Os::Linux)};
}

std::vector<std::string> caps_of(const std::string& text) {
  auto chord = parse_hotkey(text);
  return chord ? key_label(*chord, Os::Linux) : std::vector<std::string>();
}

}  // namespace

KeysView keys_view_rows() {
  KeysView view;
  auto guard = lock_bindings();
  if (!*guard) return view;
  const Bindings& record = **guard;
  for (const HoldBinding& binding : record.hold) view.rows.push_back(hold_row(binding, record));
  for (PressAction action : {PressAction::Toggle, PressAction::PasteLast}) {
    if (auto row = press_row(action, record.saved)) view.rows.push_back(std::move(*row));
  }
  view.pairs = record.pairs;
  return view;
}

void write_os_field(Ordered& out) {
  out["os"] = "linux";
}

Ordered keys_view_value(const KeysView& view) {
  Ordered out;
  write_os_field(out);
  Ordered rows = Ordered::array();
  for (const KeyRow& row : view.rows) rows.push_back(row_value(row));
  out["rows"] = std::move(rows);
  out["pairs"] = view.pairs;
  return out;
}

std::string keys_view_json(const KeysView& view) {
  return keys_view_value(view).dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::vector<ChordChoice> press_choices(PressAction action) {
  std::vector<ChordChoice> out;
  for (const std::string& text : press_presets(action, Os::Linux)) {
    if (auto chord = parse_hotkey(text)) out.push_back(choice_of(*chord));
  }
  return out;
}

KeyChoices key_choices() {
  KeyChoices out;
  for (const Chord& card : hold_cards(Os::Linux)) out.hold.push_back(choice_of(card));
  out.toggle = caps_of(toggle_chord_text());
  out.paste_last = caps_of(paste_last_chord_text());
  out.toggle_choices = press_choices(PressAction::Toggle);
  out.paste_choices = press_choices(PressAction::PasteLast);
  return out;
}

Ordered key_choices_value(const KeyChoices& choices) {
  Ordered out;
  write_os_field(out);
  out["hold"] = choice_list(choices.hold);
  out["toggle"] = choices.toggle;
  out["pasteLast"] = choices.paste_last;
  out["toggleChoices"] = choice_list(choices.toggle_choices);
  out["pasteChoices"] = choice_list(choices.paste_choices);
  return out;
}

void emit_to_settings(shell::App* app, const std::string& event, nlohmann::ordered_json payload) {
  if (app) app->emit_to("settings", event, std::move(payload));
}

void emit_hotkeys_view(shell::App* app) {
  if (!app) return;
  emit_to_settings(app, "hotkeys:view", keys_view_value(keys_view_rows()));
}

}  // namespace tolvi::hotkeys
