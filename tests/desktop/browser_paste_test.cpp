// Pasted words in the browsers people use, Debian's Chromium and Firefox ESR, on a page whose
// script stays busy for a while from the release of the dictation chord (as a busy web
// application's long task does), or where nothing editable has the focus; and the user's own
// Ctrl+V afterwards. Each dictation is held through XTEST with the fake service answering, as in
// the other road tests.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros (None among them) last.
#include "desktop/road.h"
#include "desktop/road_programs.h"
#include "desktop/browser.h"
#include "desktop/keyboard.h"
#include "desktop/shown_on_failure.h"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;

// 64 characters each: pasted.
const std::string kFirst = "The first words of a dictation, into a web page that is busy....";
const std::string kSecond = "The second words of a dictation, long enough to go by a paste...";
const std::string kThird = "Third words, said while nothing editable had the focus on a page";
const std::string kCopy = "copied by the user";

// The user's own Ctrl+V (or another key with Ctrl).
void user_presses_ctrl(KeySym key) {
  Keyboard keys;
  keys.press(XK_Control_L);
  keys.tap(key);
  keys.release(XK_Control_L);
}

std::string typed_line(const std::string& words) {
  return "[dictation] typed " + std::to_string(words.size()) + " characters";
}

struct BrowserPaste : ::testing::Test {
  RoadWorld world;
  std::unique_ptr<Browser> browser;
  std::unique_ptr<RunningProgram> program;
  std::optional<ShownOnFailure> shown;

  void SetUp() override {
    setenv("TOLVI_TEST_TRACE_CALLS", "1", 1);
    ASSERT_TRUE(world.start());
    ASSERT_TRUE(world.signed_in_earlier());
  }
  // The browser on the page with `steps`, in front, and the program up and ready.
  void start(Browser::Kind kind, const std::string& steps, const std::vector<std::string>& said) {
    say_in_turn(world, said);
    browser = Browser::start(kind, steps);
    ASSERT_TRUE(browser) << "the browser did not show its page";
    ASSERT_TRUE(browser->in_front());
    program = std::make_unique<RunningProgram>(
        std::vector<std::string>{program_path(), "--autostart"});
    shown.emplace(ShownOnFailure{*program, &browser->program()});
    ASSERT_TRUE(program->wait_for_line("[app] ready: signed in", 60s));
  }
  // Waits until the page's field holds `text`.
  bool field_becomes(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return polling({&*program, &browser->program()}, [&] { return browser->field() == text; },
                   limit);
  }
  // The page's field once nothing more came for a moment.
  std::string settled_field() {
    polling({&*program, &browser->program()}, [] { return false; }, 1500ms);
    return browser->field().value_or("(no title)");
  }
  // Waits until the user's copy is back on the clipboard.
  bool copy_back() {
    return polling({&*program, &browser->program()},
                   [] { return selection_text("clipboard") == kCopy; }, 30s);
  }
};

// Chromium's browser process reads the clipboard at every Ctrl+V, naming no time, whatever has
// the focus and while the page's script runs; the page reads the paste for itself when it gets to
// it. A page busy 5 s from the release gets the words once, never the user's copy; a page that is
// not busy gets them at once, and the user's own Ctrl+V afterwards pastes the user's copy; and
// words pasted while nothing editable had the focus are not lost: the user's own Ctrl+V in the
// field pastes them.
TEST_F(BrowserPaste, ChromiumGetsTheWordsOnceAndTheUsersPasteGetsWhatItShould) {
  ASSERT_TRUE(user_copies(kCopy));
  ASSERT_NO_FATAL_FAILURE(start(Browser::Kind::Chromium, "5000,0,away", {kFirst, kSecond, kThird}));

  // Busy 5 s.
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line(typed_line(kFirst), 30s));
  EXPECT_TRUE(field_becomes(kFirst)) << browser->field().value_or("");
  EXPECT_TRUE(copy_back()) << selection_text("clipboard");
  EXPECT_EQ(settled_field(), kFirst);

  // Not busy, then the user's own Ctrl+V once the user's copy is back.
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line(typed_line(kSecond), 30s));
  EXPECT_TRUE(field_becomes(kFirst + kSecond)) << browser->field().value_or("");
  ASSERT_TRUE(copy_back()) << selection_text("clipboard");
  user_presses_ctrl(XK_v);
  EXPECT_TRUE(field_becomes(kFirst + kSecond + kCopy)) << browser->field().value_or("");

  // Nothing editable has the focus: the words stay to be pasted by the user into the field.
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line(typed_line(kThird), 30s));
  EXPECT_EQ(settled_field(), kFirst + kSecond + kCopy);
  Keyboard keys;
  keys.tap(XK_F8);
  user_presses_ctrl(XK_v);
  EXPECT_TRUE(field_becomes(kFirst + kSecond + kCopy + kThird)) << browser->field().value_or("");
}

// Firefox reads only when the page pastes, and its own process answers the window manager at once
// while the page's script runs. A page busy 1.2 s is told typed, and the user's own Ctrl+V
// afterwards pastes the user's copy. A page busy 6 s is told "not typed"; the user who follows the
// notice and presses Ctrl+V while the page is still busy gets the words, never the old copy, and a
// dictation whose words arrived is not counted as failed.
TEST_F(BrowserPaste, FirefoxIsToldTypedWhileBusyAMomentAndNeverGetsTheOldCopy) {
  ASSERT_TRUE(user_copies(kCopy));
  ASSERT_NO_FATAL_FAILURE(start(Browser::Kind::Firefox, "1200,6000", {kFirst, kSecond}));

  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line("[trace] session end hold ", 30s));
  EXPECT_TRUE(program->has_line(typed_line(kFirst)));
  EXPECT_FALSE(program->has_line("[dictation] failed: typing_failed"));
  EXPECT_TRUE(field_becomes(kFirst)) << browser->field().value_or("");
  ASSERT_TRUE(copy_back()) << selection_text("clipboard");
  user_presses_ctrl(XK_v);
  EXPECT_TRUE(field_becomes(kFirst + kCopy)) << browser->field().value_or("");

  const std::size_t finished = lines_with(*program, "[trace] device_event:dictation.finished");
  const std::size_t failed = lines_with(*program, "[dictation] failed: typing_failed");
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_until(
      [&] { return lines_with(*program, "[dictation] failed: typing_failed") > failed; }, 30s));
  user_presses_ctrl(XK_v);
  EXPECT_TRUE(polling({&*program, &browser->program()},
                      [&] { return browser->field()->starts_with(kFirst + kCopy + kSecond); },
                      30s))
      << browser->field().value_or("");
  EXPECT_TRUE(program->wait_for_line("[trace] paste-arrived", 30s));
  EXPECT_TRUE(copy_back()) << selection_text("clipboard");
  const std::string field = settled_field();
  EXPECT_EQ(field.find(kCopy, kFirst.size() + kCopy.size()), std::string::npos) << field;
  EXPECT_TRUE(program->wait_until(
      [&] {
        return lines_with(*program, "[trace] device_event:dictation.finished") > finished;
      },
      30s));
  EXPECT_FALSE(program->has_line("[trace] device_event:dictation.failed"));
}

}  // namespace
}  // namespace tolvi::testing
