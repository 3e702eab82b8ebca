// Pasted words in the browsers people use, Debian's Chromium and Firefox ESR, on a page whose
// script stays busy for a while from the release of the dictation chord (as a busy web
// application's long task does), or where nothing editable has the focus; and the user's own
// Ctrl+V, afterwards or while the page is still busy. Each dictation is held through XTEST with
// the fake service answering, as in the other road tests. What the page's field holds is checked
// whole: words that arrive twice are as wrong as words that never come.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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

// 64 characters of dictation number `n`: pasted.
std::string numbered(int n) {
  std::string words = "Dictation number " + std::to_string(n) + " into a page, busy for a moment or not";
  words.resize(64, '.');
  return words;
}

// Every processor kept busy for as long as the test runs, as other work beside it does.
struct CpuLoad {
  CpuLoad() {
    const long cpus = std::max(2L, sysconf(_SC_NPROCESSORS_ONLN));
    started = std::system(("stress-ng --cpu " + std::to_string(8 * cpus) +
                           " --timeout 600 >/dev/null 2>&1 & echo $! > \"$HOME/load.pid\"")
                              .c_str()) == 0;
  }
  ~CpuLoad() { std::system("kill \"$(cat \"$HOME/load.pid\")\" 2>/dev/null"); }
  bool started = false;
};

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
  // Dictates `words` into the page and waits until the program is done with them: told typed
  // (true) or not typed.
  bool dictate_told_typed(const std::string& words, std::chrono::milliseconds limit = 60s) {
    const std::size_t ended = lines_with(*program, "[trace] session end hold ");
    const std::size_t typed = lines_with(*program, typed_line(words));
    if (!hold_dictate_chord_speaking(*program, 1500ms)) return false;
    program->wait_until(
        [&] { return lines_with(*program, "[trace] session end hold ") > ended; }, limit);
    return lines_with(*program, typed_line(words)) > typed;
  }
};

// However long its page is busy from the release, up to a moment after the paste key, a
// Chromium page gets each dictation's words once, is told typed, and the user's copy comes back
// after each: the clipboard never changes hands while the page reads its paste.
TEST_F(BrowserPaste, ChromiumGetsEachDictationOnceHoweverLongItsPageIsBusy) {
  ASSERT_TRUE(user_copies(kCopy));
  const std::vector<int> busy{0, 100, 200, 300, 400, 500, 600, 700, 800};
  std::vector<std::string> said;
  std::string steps;
  for (std::size_t i = 0; i < busy.size(); ++i) {
    said.push_back(numbered(static_cast<int>(i)));
    steps += (i ? "," : "") + std::to_string(busy[i]);
  }
  ASSERT_NO_FATAL_FAILURE(start(Browser::Kind::Chromium, steps, said));
  std::string field;
  for (std::size_t i = 0; i < busy.size(); ++i) {
    SCOPED_TRACE("busy " + std::to_string(busy[i]) + " ms");
    EXPECT_TRUE(dictate_told_typed(said[i]));
    field += said[i];
    EXPECT_TRUE(field_becomes(field)) << browser->field().value_or("");
    ASSERT_TRUE(copy_back()) << selection_text("clipboard");
    EXPECT_EQ(settled_field(), field);
    field = browser->field().value_or(field);
  }
}

// On a machine loaded far beyond its processors, a Chromium page that is not busy itself gets
// each dictation's words once.
TEST_F(BrowserPaste, ChromiumGetsEachDictationOnceOnALoadedMachine) {
  ASSERT_TRUE(user_copies(kCopy));
  const std::vector<std::string> said{numbered(1), numbered(2), numbered(3), numbered(4),
                                      numbered(5)};
  ASSERT_NO_FATAL_FAILURE(start(Browser::Kind::Chromium, "", said));
  CpuLoad load;
  ASSERT_TRUE(load.started);
  std::string field;
  for (const auto& words : said) {
    EXPECT_TRUE(dictate_told_typed(words, 120s));
    field += words;
    EXPECT_TRUE(field_becomes(field, 60s)) << browser->field().value_or("");
    ASSERT_TRUE(polling({&*program, &browser->program()},
                        [] { return selection_text("clipboard") == kCopy; }, 60s));
    EXPECT_EQ(settled_field(), field);
    field = browser->field().value_or(field);
  }
}

// Two dictations into a Chromium page whose script stays busy 6 s from the first release, the
// second said while the first waits: the page gets both, once each, in the order said, and
// neither is counted as failed.
TEST_F(BrowserPaste, TwoDictationsIntoABusyChromiumPageArriveOnceEachInOrder) {
  ASSERT_TRUE(user_copies(kCopy));
  ASSERT_NO_FATAL_FAILURE(start(Browser::Kind::Chromium, "6000,0", {kFirst, kSecond}));
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  // The first words are pasted (on the clipboard for the page), then the user holds again.
  ASSERT_TRUE(polling({&*program, &browser->program()},
                      [] { return selection_text("clipboard") == kFirst; }, 30s));
  wait_reading({&*program}, [] { return false; }, 500ms);
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  EXPECT_TRUE(field_becomes(kFirst + kSecond, 60s)) << browser->field().value_or("");
  EXPECT_TRUE(copy_back()) << selection_text("clipboard");
  EXPECT_EQ(settled_field(), kFirst + kSecond);
  EXPECT_TRUE(program->wait_until(
      [&] { return lines_with(*program, "[trace] device_event:dictation.finished") >= 2; }, 30s));
  EXPECT_FALSE(program->has_line("[trace] device_event:dictation.failed"));
}

// A dictation into a Chromium page busy 6 s, then at once one into Firefox: Chromium does not
// paste a key that old, and the program does not say its words were typed; Firefox gets its own.
TEST_F(BrowserPaste, ChromiumIsNotToldTypedWhenItsPageNeverReadsThePaste) {
  ASSERT_TRUE(user_copies(kCopy));
  ASSERT_NO_FATAL_FAILURE(start(Browser::Kind::Chromium, "6000", {kFirst, kSecond}));
  auto firefox = Browser::start(Browser::Kind::Firefox, "");
  ASSERT_TRUE(firefox);
  ASSERT_TRUE(browser->in_front());
  EXPECT_FALSE(dictate_told_typed(kFirst));
  ASSERT_TRUE(firefox->in_front());
  EXPECT_TRUE(dictate_told_typed(kSecond));
  EXPECT_TRUE(polling({&*program, &firefox->program()}, [&] { return firefox->field() == kSecond; },
                      30s))
      << firefox->field().value_or("");
  EXPECT_EQ(settled_field(), "");
}

// The user's own Ctrl+V pressed while a page is still busy with a dictation's paste, before the
// program said anything of it (the words, then the user's copy) and after it said the words were
// left to paste (the words once in all). Chromium pastes for a second paste key what it read for
// the first while the clipboard keeps its owner: there the user's copy may be missing, never the
// words doubled.
TEST_F(BrowserPaste, TheUsersCtrlVIntoABusyPageNeverPastesTheWordsTwice) {
  for (const Browser::Kind kind : {Browser::Kind::Chromium, Browser::Kind::Firefox}) {
    const bool chromium = kind == Browser::Kind::Chromium;
    SCOPED_TRACE(chromium ? "Chromium" : "Firefox");
    ASSERT_TRUE(user_copies(kCopy));
    ASSERT_NO_FATAL_FAILURE(start(kind, "4500,4500", {kFirst, kSecond}));
    std::string field;
    struct Round {
      std::string words;
      std::chrono::milliseconds after;
      bool copy;  // the user's copy is due after the words
    };
    for (const Round& round : {Round{kFirst, 1500ms, true}, Round{kSecond, 3500ms, false}}) {
      SCOPED_TRACE("Ctrl+V " + std::to_string(round.after.count()) + " ms after the release");
      ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
      std::this_thread::sleep_for(round.after);
      user_presses_ctrl(XK_v);
      field += round.words;
      ASSERT_TRUE(polling({&*program, &browser->program()},
                          [&] { return browser->field()->starts_with(field); }, 30s))
          << browser->field().value_or("");
      ASSERT_TRUE(copy_back()) << selection_text("clipboard");
      const std::string now = settled_field();
      if (chromium) {
        EXPECT_TRUE(now == field || (round.copy && now == field + kCopy)) << now;
      } else {
        EXPECT_EQ(now, round.copy ? field + kCopy : field);
      }
      field = now;
    }
    shown.reset();
    program.reset();
    browser.reset();
  }
}

// Firefox's page stays busy with a dictation's paste; the user's own Ctrl+V meanwhile in another
// window, which had no words pasted into it, pastes the user's copy there; and Firefox gets its
// words once.
TEST_F(BrowserPaste, TheUsersPasteElsewhereWhileFirefoxIsBusyGetsTheUsersCopy) {
  ASSERT_TRUE(user_copies(kCopy));
  RunningProgram other({TOLVI_TEXT_FIELD});
  ASSERT_TRUE(other.wait_for_line("ready ", 20s));
  ASSERT_NO_FATAL_FAILURE(start(Browser::Kind::Firefox, "5000", {kFirst}));
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line("[trace] type_words:", 30s));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(return_to(other.lines().front()));
  user_presses_ctrl(XK_v);
  EXPECT_TRUE(wait_reading({&*program, &other}, [&] { return field_text(other) == kCopy; }, 20s))
      << field_text(other);
  EXPECT_TRUE(field_becomes(kFirst)) << browser->field().value_or("");
  EXPECT_TRUE(copy_back()) << selection_text("clipboard");
  EXPECT_EQ(settled_field(), kFirst);
  EXPECT_EQ(field_text(other), kCopy);
}

// Nothing editable has the focus of a Chromium page: the dictation is told not typed and its
// words are left for the user. The user clicks into the field and presses Ctrl+V: the words; and
// Ctrl+V again at once: the user's copy.
TEST_F(BrowserPaste, ChromiumWithNothingEditableLeavesTheWordsForTheFirstCtrlVOnly) {
  ASSERT_TRUE(user_copies(kCopy));
  ASSERT_NO_FATAL_FAILURE(start(Browser::Kind::Chromium, "away", {kThird}));
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line("[dictation] failed: typing_failed", 30s));
  EXPECT_EQ(settled_field(), "");
  Keyboard keys;
  keys.tap(XK_F8);
  user_presses_ctrl(XK_v);
  EXPECT_TRUE(field_becomes(kThird)) << browser->field().value_or("");
  user_presses_ctrl(XK_v);
  EXPECT_TRUE(field_becomes(kThird + kCopy)) << browser->field().value_or("");
  EXPECT_EQ(settled_field(), kThird + kCopy);
  EXPECT_TRUE(program->wait_for_line("[trace] paste-arrived", 30s));
}

// Chromium's browser process reads the clipboard at every Ctrl+V, naming no time, whatever has
// the focus and while the page's script runs; the page reads the paste for itself when it gets to
// it. A page busy 5 s from the release is told "not typed" when its read has not come 2.5 s after
// the paste, gets the words once, never the user's copy, and the dictation then counts as typed; a
// page that is not busy gets them at once and is told typed, and the user's own Ctrl+V afterwards
// pastes the user's copy.
TEST_F(BrowserPaste, ChromiumGetsTheWordsOnceAndTheUsersPasteGetsWhatItShould) {
  ASSERT_TRUE(user_copies(kCopy));
  ASSERT_NO_FATAL_FAILURE(start(Browser::Kind::Chromium, "5000,0", {kFirst, kSecond}));

  // Busy 5 s.
  EXPECT_FALSE(dictate_told_typed(kFirst));
  EXPECT_TRUE(field_becomes(kFirst)) << browser->field().value_or("");
  EXPECT_TRUE(program->wait_for_line("[trace] paste-arrived", 30s));
  EXPECT_TRUE(copy_back()) << selection_text("clipboard");
  EXPECT_EQ(settled_field(), kFirst);

  // Not busy, then the user's own Ctrl+V once the user's copy is back.
  EXPECT_TRUE(dictate_told_typed(kSecond));
  EXPECT_TRUE(field_becomes(kFirst + kSecond)) << browser->field().value_or("");
  ASSERT_TRUE(copy_back()) << selection_text("clipboard");
  user_presses_ctrl(XK_v);
  EXPECT_TRUE(field_becomes(kFirst + kSecond + kCopy)) << browser->field().value_or("");
  EXPECT_EQ(settled_field(), kFirst + kSecond + kCopy);
  EXPECT_FALSE(program->has_line("[trace] device_event:dictation.failed"));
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
  EXPECT_EQ(settled_field(), kFirst + kCopy + kSecond);
  EXPECT_TRUE(program->wait_until(
      [&] {
        return lines_with(*program, "[trace] device_event:dictation.finished") > finished;
      },
      30s));
  EXPECT_FALSE(program->has_line("[trace] device_event:dictation.failed"));
}

}  // namespace
}  // namespace tolvi::testing
