#pragma once
// The key recorder: while the settings page asks for a new chord, the keys the user holds down
// grow the chord key by key, and letting go reports it. Escape alone cancels, Backspace alone
// asks for the default back. Every step is pushed to the settings window as "hotkeys:rec"; the
// recorder stores nothing itself.
//
// Two inputs feed it: raw key messages on the key queue (the X11 key watcher forwards them while a
// recording runs) and the key events the settings page forwards (hotkeys_page_key).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "hotkeys/chord.h"
#include "hotkeys/key_machine.h"
#include "util/queue.h"

namespace tolvi::hotkeys {

// The recording in progress; kept in the bindings record, absent while not recording.
struct RecorderState {
  std::vector<std::string> held_keys;  // non-modifier keys now down, each once
  std::optional<std::string> key;      // the chord's key so far (the last key pressed)
  std::uint8_t best = 0;               // the chord's modifiers so far
  std::uint8_t held = 0;               // the modifiers now down

  bool operator==(const RecorderState&) const = default;
};

// What one message did to the recording.
enum class RecordStep : std::uint8_t { Live, Commit, Cancel, Clear, Nothing };
// "live", "commit", "cancel", "clear"; "" for Nothing.
const char* record_step_word(RecordStep step);
// Commit, cancel and clear end the recording.
bool ends_recording(RecordStep step);

struct RecordOutcome {
  RecordStep step = RecordStep::Nothing;
  std::optional<Chord> chord;  // live and commit only

  bool operator==(const RecordOutcome&) const = default;
};

// One step of the recorder for a key or modifier edge (an action gives Nothing).
RecordOutcome record_step(RecorderState& state, const KeyMessage& message);

// The "hotkeys:rec" payload: {"step", "chord", "caps"} in that order.
nlohmann::ordered_json record_event_json(const RecordOutcome& outcome);

// Starts (a fresh state, even over a running recording) or ends the recording, when the bindings
// record exists. The X11 key watcher forwards raw keys exactly while a recording runs.
void set_recording(bool on);

// Ends the recording when the step does so, and emits "hotkeys:rec" once the application is known.
void record_hotkey(const RecordOutcome& outcome);

// Runs one message through the recording, if one runs; the step and its ending happen under one
// hold of the bindings lock, so a recording started meanwhile is never ended by an older step.
// The event is emitted after the lock is released.
void feed_recorder(const KeyMessage& message);

// The recorder thread's body: reads the key queue until every sender is gone.
void recorder_loop(Receiver<KeyMessage> keys);

// The page commands.
std::expected<nlohmann::json, std::string> hotkeys_record(bool on,
                                                          const std::optional<std::string>& action);
std::expected<nlohmann::json, std::string> hotkeys_page_key(const std::string& code, bool down);

}  // namespace tolvi::hotkeys
