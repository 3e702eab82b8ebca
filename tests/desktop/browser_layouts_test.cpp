// Pasted words in Debian's Chromium and Firefox ESR where the first keyboard layout has no Latin
// letters (Russian, then US): the V key gives м in the group in use and v only in the second. The
// page's script stays busy a while from the release of the dictation chord; the words arrive once,
// and the user's own Ctrl+V afterwards (Ctrl and the V key, as the user's fingers press them)
// pastes the user's copy. In Firefox, a paste right after short words typed as keys arrives too.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Xlib's macros (None among them) last.
#include "desktop/road.h"
#include "desktop/road_programs.h"
#include "desktop/browser.h"
#include "desktop/shown_on_failure.h"
#include <X11/extensions/XTest.h>

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;

const std::string kCopy = "copied by the user";

struct Case {
  int busy_ms;        // the page's script, from the release
  std::string said;   // up to 20 characters: typed as keys; 64: pasted
  bool user_pastes;   // the user's own Ctrl+V afterwards
};

// Page busy half a second and two seconds from the release, each followed by the user's Ctrl+V.
const std::vector<Case> kBusyPages = {
    {500, "Words said into a page busy for half a second, pasted by Ctrl+V.", true},
    {2000, "Words said into a page busy for two seconds, pasted by Ctrl+V...", true},
};

// Then short words typed as keys, through keycodes lent to their letters, and a paste right
// after. Firefox takes the group in use for the Latin one while a keycode gives "a" there: it
// reads the user's own V key as м, so no Ctrl+V of the user's follows.
std::vector<Case> after_short_words(std::vector<Case> cases) {
  cases.push_back({0, "Say a short thing", false});
  cases.push_back({500, "Words said right after short words were typed as keys, pasted...", false});
  return cases;
}

std::string typed_line(const std::string& words) {
  return "[dictation] typed " + std::to_string(words.size()) + " characters";
}

struct BrowserLayouts : ::testing::Test {
  RoadWorld world;
  std::unique_ptr<Browser> browser;
  std::unique_ptr<RunningProgram> program;
  std::optional<ShownOnFailure> shown;
  Display* keys = nullptr;  // the user's keyboard
  KeyCode ctrl = 0, v = 0;  // its Ctrl and V keys

  void SetUp() override {
    setenv("TOLVI_TEST_TRACE_CALLS", "1", 1);
    ASSERT_EQ(std::system("setxkbmap -layout ru,us"), 0);
    keys = XOpenDisplay(nullptr);
    ASSERT_TRUE(keys);
    ctrl = XKeysymToKeycode(keys, XK_Control_L);
    v = XKeysymToKeycode(keys, XK_v);  // in the second group: no keycode is lent yet
    ASSERT_TRUE(world.start());
    ASSERT_TRUE(world.signed_in_earlier());
  }
  // The next test on this X server starts from the server's own layout.
  void TearDown() override {
    if (keys) XCloseDisplay(keys);
    (void)std::system("setxkbmap -layout us");
  }

  void user_presses_ctrl_v() {
    for (const auto& [code, down] : {std::pair{ctrl, true}, {v, true}, {v, false}, {ctrl, false}}) {
      XTestFakeKeyEvent(keys, code, down ? True : False, CurrentTime);
      XSync(keys, False);
    }
  }

  // The cases in turn into one browser: the field ends up with every case's words once, and the
  // user's copy after each case the user pastes after.
  void run(Browser::Kind kind, const std::vector<Case>& cases) {
    ASSERT_TRUE(user_copies(kCopy));
    std::string steps;
    std::vector<std::string> said;
    for (const Case& c : cases) {
      steps += (steps.empty() ? "" : ",") + std::to_string(c.busy_ms);
      said.push_back(c.said);
    }
    say_in_turn(world, said);
    browser = Browser::start(kind, steps);
    ASSERT_TRUE(browser) << "the browser did not show its page";
    ASSERT_TRUE(browser->in_front());
    program = std::make_unique<RunningProgram>(
        std::vector<std::string>{program_path(), "--autostart"});
    shown.emplace(ShownOnFailure{*program, &browser->program()});
    ASSERT_TRUE(program->wait_for_line("[app] ready: signed in", 60s));

    std::string expected;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.said);
      ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
      ASSERT_TRUE(program->wait_for_line(typed_line(c.said), 30s));
      expected += c.said;
      EXPECT_TRUE(field_becomes(expected)) << browser->field().value_or("");
      ASSERT_TRUE(copy_back()) << selection_text("clipboard");
      EXPECT_EQ(settled_field(), expected);
      if (!c.user_pastes) continue;
      user_presses_ctrl_v();
      expected += kCopy;
      EXPECT_TRUE(field_becomes(expected)) << browser->field().value_or("");
      EXPECT_EQ(settled_field(), expected);
    }
    EXPECT_FALSE(program->has_line("[dictation] failed: typing_failed"));
  }

  bool field_becomes(const std::string& text) {
    return polling({&*program, &browser->program()}, [&] { return browser->field() == text; },
                   30s);
  }
  // The page's field once nothing more came for a moment.
  std::string settled_field() {
    polling({&*program, &browser->program()}, [] { return false; }, 1500ms);
    return browser->field().value_or("(no title)");
  }
  bool copy_back() {
    return polling({&*program, &browser->program()},
                   [] { return selection_text("clipboard") == kCopy; }, 30s);
  }
};

TEST_F(BrowserLayouts, ChromiumGetsTheWordsOnceUnderANonLatinFirstLayout) {
  run(Browser::Kind::Chromium, kBusyPages);
}

TEST_F(BrowserLayouts, FirefoxGetsTheWordsOnceUnderANonLatinFirstLayout) {
  run(Browser::Kind::Firefox, after_short_words(kBusyPages));
}

}  // namespace
}  // namespace tolvi::testing
