#include "hotkeys/recorder.h"

#include <algorithm>
#include <bit>
#include <variant>

#include "hotkeys/bindings.h"
#include "hotkeys/key_view.h"
#include "hotkeys/text.h"
#include "hotkeys/x11_watcher.h"
#include "util/log.h"

namespace tolvi::hotkeys {
namespace {

// The right-hand mark survives only in Right Ctrl or Right Alt alone.
Chord recorded_chord(const std::optional<std::string>& key, std::uint8_t best) {
  const bool right_alone = !key && (best == kRightCtrl || best == kRightAlt);
  return Chord{key, right_alone ? best : static_cast<std::uint8_t>(best & ~kRightMark)};
}

RecordOutcome after_change(RecorderState& s) {
  if (s.held != 0 || !s.held_keys.empty()) return {RecordStep::Live, recorded_chord(s.key, s.best)};
  if (s.best == 0 && !s.key) return {};
  RecordOutcome out{RecordStep::Commit, recorded_chord(s.key, s.best)};
  s.key.reset();
  s.best = 0;
  return out;
}

RecordOutcome modifier_step(RecorderState& s, const ModifierEdge& edge) {
  if (edge.down) {
    s.held |= edge.mask;
    if (!s.key && std::popcount(s.held) >= std::popcount(s.best)) s.best = s.held;
  } else {
    s.held &= static_cast<std::uint8_t>(~edge.mask);
  }
  return after_change(s);
}

RecordOutcome key_step(RecorderState& s, const KeyEdge& edge) {
  auto it = std::find(s.held_keys.begin(), s.held_keys.end(), edge.name);
  if (!edge.down) {
    if (it != s.held_keys.end()) s.held_keys.erase(it);
    return after_change(s);
  }
  if (s.held == 0 && s.best == 0 && !s.key) {
    if (edge.name == "Backspace") return {RecordStep::Clear, std::nullopt};
    if (edge.name == "Escape") return {RecordStep::Cancel, std::nullopt};
  }
  if (it == s.held_keys.end()) s.held_keys.push_back(edge.name);
  s.key = edge.name;
  s.best = s.held;
  return after_change(s);
}

void emit_step(const RecordOutcome& outcome) {
  shell::App* const* app = HOTKEY_APP.get();
  if (!app || !*app) return;
  emit_to_settings(*app, "hotkeys:rec", record_event_json(outcome));
}

// Turns the watcher's forwarding on or off with the recording.
void follow_recording(bool recording) {
  hotkeys_linux::forward_raw_keys(recording);
}

}  // namespace

const char* record_step_word(RecordStep step) {
  switch (step) {
    case RecordStep::Live:
      return "live";
    case RecordStep::Commit:
      return "commit";
    case RecordStep::Cancel:
      return "cancel";
    case RecordStep::Clear:
      return "clear";
    case RecordStep::Nothing:
      return "";
  }
  return "";
}

bool ends_recording(RecordStep step) {
  return step == RecordStep::Commit || step == RecordStep::Cancel || step == RecordStep::Clear;
}

RecordOutcome record_step(RecorderState& state, const KeyMessage& message) {
  if (const auto* mods = std::get_if<ModifierEdge>(&message)) return modifier_step(state, *mods);
  if (const auto* key = std::get_if<KeyEdge>(&message)) return key_step(state, *key);
  return {};
}

nlohmann::ordered_json record_event_json(const RecordOutcome& outcome) {
  nlohmann::ordered_json out;
  out["step"] = record_step_word(outcome.step);
  if (outcome.chord) {
    out["chord"] = hotkey_label(*outcome.chord);
    out["caps"] = key_label(*outcome.chord, Os::Linux);
  } else {
    out["chord"] = nullptr;
    out["caps"] = nlohmann::ordered_json::array();
  }
  return out;
}

void set_recording(bool on) {
  auto guard = lock_bindings();
  if (!*guard) return;
  if (on) {
    (*guard)->recording = RecorderState{};
  } else {
    (*guard)->recording.reset();
  }
  follow_recording(on);
}

void record_hotkey(const RecordOutcome& outcome) {
  if (ends_recording(outcome.step)) {
    auto guard = lock_bindings();
    if (*guard) {
      (*guard)->recording.reset();
      follow_recording(false);
    }
  }
  emit_step(outcome);
}

void feed_recorder(const KeyMessage& message) {
  RecordOutcome outcome;
  {
    auto guard = lock_bindings();
    if (!*guard || !(*guard)->recording) return;
    outcome = record_step(*(*guard)->recording, message);
    if (ends_recording(outcome.step)) {
      (*guard)->recording.reset();
      follow_recording(false);
    }
  }
  if (outcome.step != RecordStep::Nothing) emit_step(outcome);
}

void recorder_loop(Receiver<KeyMessage> keys) {
  while (auto message = keys.recv()) {
    if (std::holds_alternative<Action>(*message)) continue;
    feed_recorder(*message);
  }
}

std::expected<nlohmann::json, std::string> hotkeys_record(
    bool on, const std::optional<std::string>& action) {
  if (on) util::log("[hotkeys] recording for {}", action.value_or("dictate"));
  set_recording(on);
  return nullptr;
}

std::expected<nlohmann::json, std::string> hotkeys_page_key(const std::string& code, bool down) {
  KeyMessage message;
  if (auto bits = modifier_from_token(text::ascii_lower(code))) {
    message = ModifierEdge{*bits, down};
  } else if (auto name = named_key_from_token(code)) {
    message = KeyEdge{std::move(*name), down};
  } else {
    return nullptr;
  }
  feed_recorder(message);
  return nullptr;
}

}  // namespace tolvi::hotkeys
