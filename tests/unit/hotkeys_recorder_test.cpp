// The key recorder: the steps a sequence of key edges gives, the event it reports, and the page's
// key events starting and ending a recording.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hotkeys/bindings.h"
#include "hotkeys/recorder.h"
#include "temp_dir.h"

namespace {

using namespace tolvi::hotkeys;
using Texts = std::vector<std::string>;

KeyMessage mod(std::uint8_t bits, bool down) {
  return ModifierEdge{bits, down};
}
KeyMessage key(const char* name, bool down) {
  return KeyEdge{name, down};
}

std::string describe(const RecordOutcome& outcome) {
  if (outcome.step == RecordStep::Nothing) return "-";
  std::string out = record_step_word(outcome.step);
  if (outcome.chord) out += " " + hotkey_label(*outcome.chord);
  return out;
}

TEST(HotkeysRecorder, StepsOfKeySequences) {
  struct Case {
    std::string name;
    std::vector<KeyMessage> messages;
    Texts want;
  };
  const std::vector<Case> cases = {
      {"two modifiers",
       {mod(kCtrl, true), mod(kSuper, true), mod(kSuper, false), mod(kCtrl, false)},
       {"live Ctrl", "live Ctrl+Super", "live Ctrl+Super", "commit Ctrl+Super"}},
      {"modifiers and a key",
       {mod(kCtrl, true), mod(kAlt, true), key("A", true), key("A", false), mod(kAlt, false),
        mod(kCtrl, false)},
       {"live Ctrl", "live Ctrl+Alt", "live Ctrl+Alt+A", "live Ctrl+Alt+A", "live Ctrl+Alt+A",
        "commit Ctrl+Alt+A"}},
      {"a key takes the modifiers held when it goes down",
       {mod(kCtrl, true), mod(kAlt, true), mod(kAlt, false), key("A", true), key("A", false),
        mod(kCtrl, false)},
       {"live Ctrl", "live Ctrl+Alt", "live Ctrl+Alt", "live Ctrl+A", "live Ctrl+A",
        "commit Ctrl+A"}},
      {"as many modifiers replace the best so far, fewer do not",
       {mod(kCtrl, true), mod(kShift, true), mod(kShift, false), mod(kAlt, true),
        mod(kAlt, false), mod(kCtrl, false)},
       {"live Ctrl", "live Ctrl+Shift", "live Ctrl+Shift", "live Ctrl+Alt", "live Ctrl+Alt",
        "commit Ctrl+Alt"}},
      {"Escape alone cancels", {key("Escape", true), key("Escape", false)}, {"cancel", "-"}},
      {"Escape with Ctrl is a key",
       {mod(kCtrl, true), key("Escape", true), key("Escape", false), mod(kCtrl, false)},
       {"live Ctrl", "live Ctrl+Escape", "live Ctrl+Escape", "commit Ctrl+Escape"}},
      {"Backspace alone clears", {key("Backspace", true)}, {"clear"}},
      {"Backspace after a key is a key",
       {key("A", true), key("Backspace", true), key("A", false), key("Backspace", false)},
       {"live A", "live Backspace", "live Backspace", "commit Backspace"}},
      {"Right Ctrl alone keeps its side",
       {mod(kRightCtrl, true), mod(kRightCtrl, false)},
       {"live RightCtrl", "commit RightCtrl"}},
      {"Right Alt alone keeps its side",
       {mod(kRightAlt, true), mod(kRightAlt, false)},
       {"live RightAlt", "commit RightAlt"}},
      {"Right Ctrl with a key is Ctrl",
       {mod(kRightCtrl, true), key("A", true), key("A", false), mod(kRightCtrl, false)},
       {"live RightCtrl", "live Ctrl+A", "live Ctrl+A", "commit Ctrl+A"}},
      {"a release with nothing recorded does nothing",
       {key("A", false), mod(kCtrl, false)},
       {"-", "-"}},
      {"actions are no input", {Action::dictate_start()}, {"-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderState state;
    Texts got;
    for (const KeyMessage& m : c.messages) got.push_back(describe(record_step(state, m)));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(state, RecorderState{}) << "everything is up again";
  }
}

TEST(HotkeysRecorder, TheEventCarriesStepChordAndCaps) {
  const RecordOutcome commit{RecordStep::Commit, parse_hotkey("Ctrl+Super").value()};
  EXPECT_EQ(record_event_json(commit).dump(),
            R"({"step":"commit","chord":"Ctrl+Super","caps":["Ctrl","Super"]})");
  const RecordOutcome live{RecordStep::Live, Chord{std::nullopt, kRightCtrl}};
  EXPECT_EQ(record_event_json(live).dump(),
            R"({"step":"live","chord":"RightCtrl","caps":["Right Ctrl"]})");
  for (RecordStep step : {RecordStep::Cancel, RecordStep::Clear}) {
    EXPECT_EQ(record_event_json({step, std::nullopt}).dump(),
              std::string(R"({"step":")") + record_step_word(step) +
                  R"(","chord":null,"caps":[]})");
  }
}

std::optional<RecorderState> recording() {
  return lock_bindings()->value().recording;
}

// The page's key codes: modifiers by their code names, keys by the typed character or code.
TEST(HotkeysRecorder, PageKeysFeedOnlyARunningRecordingAndAnEndingStepStopsIt) {
  tolvi::testing::TempDir dir;
  // Before the key file is read there is nothing to record into.
  set_recording(true);
  EXPECT_EQ(hotkeys_page_key("ControlLeft", true), nullptr);
  load_bindings(dir / "hotkeys.json");

  EXPECT_EQ(hotkeys_page_key("ControlLeft", true), nullptr);
  EXPECT_EQ(recording(), std::nullopt);

  ASSERT_EQ(hotkeys_record(true, std::nullopt), nullptr);
  hotkeys_page_key("ControlLeft", true);
  hotkeys_page_key("MetaLeft", true);
  hotkeys_page_key("Dead", true);  // unknown codes are ignored
  EXPECT_EQ(recording(), (RecorderState{{}, std::nullopt, kCtrl | kSuper, kCtrl | kSuper}));
  // Starting again starts from nothing; the keys still held count only from their next edge.
  hotkeys_record(true, "toggle");
  EXPECT_EQ(recording(), RecorderState{});
  hotkeys_page_key("a", true);
  EXPECT_EQ(recording(), (RecorderState{{"A"}, "A", 0, 0}));
  hotkeys_page_key("a", false);
  EXPECT_EQ(recording(), std::nullopt) << "the commit ends the recording";

  for (const char* code : {"Escape", "Backspace"}) {
    hotkeys_record(true, std::nullopt);
    hotkeys_page_key(code, true);
    EXPECT_EQ(recording(), std::nullopt) << code;
  }
  hotkeys_record(true, std::nullopt);
  hotkeys_page_key("ControlRight", true);
  EXPECT_EQ(recording(), (RecorderState{{}, std::nullopt, kRightCtrl, kRightCtrl}));
  ASSERT_EQ(hotkeys_record(false, std::nullopt), nullptr);
  EXPECT_EQ(recording(), std::nullopt);
}

}  // namespace
