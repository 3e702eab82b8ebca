// Keys pressed on the running program the way a user presses them, through XTEST on a real X
// server: the press shortcuts and then the dictate chord, the press shortcuts with their own key
// let go last, a double tap whatever the pace of its last key, and a hold that comes while the
// last words are still being typed. The program runs
// signed in against the fake service, with a focused client that receives what it types.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake/fake_listen.h"
// Xlib's macros (None among them) last.
#include "desktop/road_programs.h"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;

const std::string kWords = "hello from the keys";

using KeyStep = std::pair<KeySym, bool>;  // a key and whether it goes down

void press(const std::vector<KeyStep>& steps) {
  Keyboard keyboard;
  for (const auto& [key, down] : steps) keyboard.send(key, down);
}

// A quick tap of the dictate chord.
std::vector<KeyStep> dictate_tap() {
  return {{XK_Control_L, true}, {XK_Super_L, true}, {XK_Super_L, false}, {XK_Control_L, false}};
}

class KeysRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.start());
    ASSERT_TRUE(world_.signed_in_earlier());
    setenv("TOLVI_TEST_TRACE_CALLS", "1", 1);
    fake::ListenScript script;
    script.final_text = kWords;
    script.words_after_end = words_after_end_;
    world_.say(script);
    ASSERT_TRUE(road_.start("signed in"));
  }

  // Waits until the client has received the words `times` times in all.
  bool typed(std::size_t times) {
    std::string want;
    for (std::size_t i = 0; i < times; ++i) want += kWords;
    const bool got = wait_reading({&*program_, &*client_},
                                  [&] { return received_text(*client_) == want; }, 30s);
    EXPECT_TRUE(got) << "received: " << received_text(*client_);
    return got;
  }
  // Waits for the `nth` line (1-based) that contains `text`.
  bool said(const std::string& text, std::size_t nth = 1) {
    return wait_reading(
        {&*program_, &*client_},
        [&] {
          std::size_t seen = 0;
          for (const auto& line : program_->lines())
            if (line.find(text) != std::string::npos) ++seen;
          return seen >= nth;
        },
        20s);
  }

  std::chrono::milliseconds words_after_end_{0};
  RoadWorld world_;
  RoadPrograms road_;
  std::optional<RunningProgram>& client_ = road_.client;
  std::optional<RunningProgram>& program_ = road_.program;
};

// The press shortcuts are grabs; while one is held the key watcher must still see every key, or
// it takes their modifiers for held (typing fails) and their key for down (the chord is spoiled).
TEST_F(KeysRoad, AfterEachPressShortcutTheDictateChordDictatesAtOnce) {
  const std::vector<KeyStep> paste_last_keys_last = {
      {XK_Alt_L, true},  {XK_Shift_L, true}, {XK_v, true},
      {XK_v, false},     {XK_Shift_L, false}, {XK_Alt_L, false}};
  const std::vector<KeyStep> paste_last_modifiers_first = {
      {XK_Alt_L, true},    {XK_Shift_L, true},  {XK_v, true},
      {XK_Alt_L, false},   {XK_Shift_L, false}, {XK_v, false}};
  const std::vector<KeyStep> start_and_stop_modifiers_first = {
      {XK_Control_L, true},  {XK_Alt_L, true},  {XK_space, true},
      {XK_Control_L, false}, {XK_Alt_L, false}, {XK_space, false}};
  std::size_t words = 0;
  std::size_t pastes = 0;

  // Paste last with nothing kept yet, then with the words of the hold before.
  for (const auto* keys : {&paste_last_keys_last, &paste_last_modifiers_first}) {
    press(*keys);
    ASSERT_TRUE(said(pastes == 0 ? "[dictation] paste last: nothing kept"
                                 : "[dictation] paste last: typed ",
                     1));
    if (pastes++ > 0) {
      ASSERT_TRUE(typed(++words));
    }
    ASSERT_TRUE(hold_dictate_chord_speaking(*program_, 1500ms));
    ASSERT_TRUE(typed(++words)) << "the dictate chord after paste last's keys";
  }

  // Start and stop: a hands-free hold, ended by the same keys.
  press(start_and_stop_modifiers_first);
  ASSERT_TRUE(said("[dictation] toggle: start (hands-free)"));
  ASSERT_TRUE(said("[dictation] microphone open", 3));
  std::this_thread::sleep_for(1500ms);  // the user speaks
  press(start_and_stop_modifiers_first);
  ASSERT_TRUE(typed(++words));
  ASSERT_TRUE(hold_dictate_chord_speaking(*program_, 1500ms));
  ASSERT_TRUE(typed(++words)) << "the dictate chord after the start-and-stop keys";
}

// The press shortcuts are grabs: from the press of their key to its release the X server gives
// every key of the keyboard to the program. Hands often let go of the modifiers first: paste last
// and the stop of a hands-free dictation send the words once the chord's own key is up too.
TEST_F(KeysRoad, ThePressShortcutsSendTheWordsOnceTheirOwnKeyIsUpToo) {
  const std::string waits = "[dictation] the key of a chord the program grabs is still down";
  // Presses the chord and lets go of its modifiers; its key comes up once the program has the
  // words to send: it says it waits for the key, or (not waiting) that it sent them.
  const auto key_up_last = [&](std::vector<KeySym> modifiers, KeySym key, const std::string& sent) {
    const std::size_t waited = lines_with(*program_, waits);
    const std::size_t told = lines_with(*program_, sent);
    Keyboard keyboard;
    for (KeySym modifier : modifiers) keyboard.press(modifier);
    keyboard.press(key);
    for (KeySym modifier : modifiers) keyboard.release(modifier);
    const bool ready = wait_reading(
        {&*program_, &*client_},
        [&] { return lines_with(*program_, waits) > waited || lines_with(*program_, sent) > told; },
        30s);
    keyboard.release(key);
    return ready;
  };
  ASSERT_TRUE(hold_dictate_chord_speaking(*program_, 1500ms));
  ASSERT_TRUE(typed(1));

  ASSERT_TRUE(key_up_last({XK_Alt_L, XK_Shift_L}, XK_v, "[dictation] paste last: typed "));
  ASSERT_TRUE(typed(2)) << "paste last with V let go last";

  press({{XK_Control_L, true},
         {XK_Alt_L, true},
         {XK_space, true},
         {XK_space, false},
         {XK_Alt_L, false},
         {XK_Control_L, false}});
  ASSERT_TRUE(said("[dictation] toggle: start (hands-free)"));
  ASSERT_TRUE(said("[dictation] microphone open", 2));
  std::this_thread::sleep_for(1500ms);  // the user speaks
  ASSERT_TRUE(key_up_last({XK_Control_L, XK_Alt_L}, XK_space, "[dictation] typed "));
  ASSERT_TRUE(typed(3)) << "the stop of hands-free with Space let go last";
}

// A double tap locks dictation on, and the next tap stops it. The chord goes up with its first
// key; its second key may come up at once or well after, while the action runner is still busy
// with the key-down cue.
TEST_F(KeysRoad, ADoubleTapRunsHandsFreeUntilTheNextTapWhateverThePaceOfItsLastKey) {
  std::size_t holds = 0;
  for (const auto second_up_after : {0ms, 30ms, 150ms}) {
    SCOPED_TRACE(second_up_after.count());
    press(dictate_tap());
    std::this_thread::sleep_for(100ms);
    Keyboard keyboard;
    keyboard.press(XK_Control_L);
    keyboard.press(XK_Super_L);
    keyboard.release(XK_Super_L);
    std::this_thread::sleep_for(second_up_after);
    keyboard.release(XK_Control_L);
    ASSERT_TRUE(said("[dictation] microphone open", ++holds));
    std::this_thread::sleep_for(1500ms);  // the user speaks, hands free
    press(dictate_tap());
    EXPECT_TRUE(said("[dictation] stop after ", holds)) << "the tap did not stop the dictation";
    ASSERT_TRUE(typed(holds));
  }
}

class KeysRoadSlowWords : public KeysRoad {
 protected:
  void SetUp() override {
    // The words come three seconds after the end: the hold's words are pending that long, long
    // enough for the next hold to meet them even when the keys wait on a busy machine.
    words_after_end_ = 3000ms;
    KeysRoad::SetUp();
  }
};

// A hold begun right after a release, while the last words are still on their way, is refused;
// the pill says so, so that the user does not speak into nothing.
TEST_F(KeysRoadSlowWords, AHoldRefusedWhileTheLastWordsAreTypedIsToldOnThePill) {
  ASSERT_TRUE(hold_dictate_chord_speaking(*program_, 1500ms));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(hold_dictate_chord(1s));
  ASSERT_TRUE(said("[dictation] start ignored: still typing the last words"));
  EXPECT_TRUE(said(R"("state":"note","text":"Still typing your last words · hold again in a moment"})"));
  ASSERT_TRUE(typed(1));
  // Holding again once the words are in works.
  ASSERT_TRUE(hold_dictate_chord_speaking(*program_, 1500ms));
  ASSERT_TRUE(typed(2));
}

}  // namespace
}  // namespace tolvi::testing
