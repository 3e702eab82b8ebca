// Dictation on a Wayland desktop: a headless GNOME compositor (mutter) with Xwayland, the program
// started as a session starts it (WAYLAND_DISPLAY and DISPLAY set, no GDK_BACKEND) and signed in,
// an X11 window in front (a GTK text field, then xterm). The dictation key such a session gets,
// Ctrl+Super+Z, is held through the compositor's own keyboard (its remote-desktop interface on
// the session bus, as the user's keyboard goes through the compositor) and through XTEST on
// Xwayland; short words, long words and a line break must reach the window, each hold must end
// at the release, and the user's copy must be back on the clipboard afterwards, for X11 and
// Wayland readers; with the letter let go before Ctrl and Super, the words wait for them. With a
// native Wayland window in front, keys sent through the X server reach nothing: the words are left
// on the clipboard instead, and the pill says so. With a DISPLAY that names no X server the
// program runs on the Wayland display, where its pill must never take the keyboard. Under weston,
// whose window manager takes any window not override-redirect from its creation for one to manage
// and focus, the words reach the X11 window in front all the same.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "unit/child_process.h"
// Xlib's macros (None among them) last.
#include "desktop/fake_portal.h"
#include "desktop/road.h"
#include "desktop/shown_on_failure.h"
#include "desktop/terminal.h"
#include "desktop/wayland_desktop.h"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;

TEST(WaylandRoad, WordsReachAnX11WindowAndEachHoldEndsAtTheRelease) {
  Compositor desktop;
  ASSERT_TRUE(desktop.start());
  CompositorSeat compositor_keys;
  ASSERT_TRUE(compositor_keys.open()) << compositor_keys.error();
  const auto through_compositor = [&](bool down) {
    return dictate_key([&](KeySym k, bool d) { return compositor_keys.send(k, d); }, down);
  };

  setenv("TOLVI_TEST_TRACE_CALLS", "1", 1);
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  const std::vector<std::string> said = {
      "short words",
      "words long enough to go by paste, on Wayland",
      "the first line\nand the second",
  };
  say_in_turn(world, [&] {
    std::vector<std::string> all = said;
    all.insert(all.end(), said.begin(), said.end());
    return all;
  }());

  RunningProgram program({program_path(), "--autostart"});
  ShownOnFailure shown{program};
  ASSERT_TRUE(program.wait_for_line("[app] ready: signed in", 60s));

  const std::string copied = "copied by the user";
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "xterm" : "GTK text field on X11");
    ASSERT_EQ(
        std::system(
            ("printf '" + copied + "' | xclip -selection clipboard -i >/dev/null 2>&1").c_str()),
        0);
    std::optional<RunningProgram> field;
    Terminal term;
    std::string ready;
    if (terminal) {
      ASSERT_TRUE(term.start("xterm"));
      ready = term.ready;
    } else {
      field.emplace(std::vector<std::string>{TOLVI_TEXT_FIELD});
      ASSERT_TRUE(field->wait_for_line("ready ", 20s));
      ready = field->lines().front();
    }
    RunningProgram& window = terminal ? *term.program : *field;
    const auto received = [&] { return terminal ? Terminal::received() : field_text(*field); };
    ASSERT_TRUE(bring_to_front(ready));

    std::string expected;
    for (std::size_t i = 0; i < said.size(); ++i) {
      // Each road with each kind of words, over the two windows.
      const bool by_compositor = (i + (terminal ? 1 : 0)) % 2 == 0;
      SCOPED_TRACE(said[i] + (by_compositor ? ", keys through the compositor" : ", keys by XTEST"));
      const std::size_t stops = lines_with(program, "[dictation] stop after ");
      ASSERT_TRUE(hold_dictate_chord_speaking(
          program, 1500ms,
          by_compositor ? std::function<bool(bool)>(through_compositor)
                        : std::function<bool(bool)>(dictate_key_by_xtest)));
      // A hold that missed its release listens on until its ceiling: the next would be refused.
      ASSERT_TRUE(program.wait_until(
          [&] { return lines_with(program, "[dictation] stop after ") > stops; }, 20s))
          << "the hold did not end at the release";
      expected += said[i];
      EXPECT_TRUE(polling(
          {&program, &window}, [&] { return received() == expected; }, 30s))
          << received();
    }
    EXPECT_TRUE(polling(
        {&program, &window}, [&] { return selection_text("clipboard") == copied; }, 40s))
        << selection_text("clipboard");
  }
  // A native Wayland application reads it too: the compositor carries the X11 clipboard over.
  EXPECT_EQ(wayland_clipboard(), copied);
}

// Ctrl+Super+Z through the compositor's own keyboard, the letter let go first and Ctrl and Super
// a moment later, as hands often do: the words wait until no key of the chord is down, then reach
// the GTK text field and xterm whole. Typed while Ctrl was down, the field would insert nothing
// and xterm would read control bytes (Ctrl+L, Ctrl+R, Ctrl+D to the shell).
TEST(WaylandRoad, TheWordsWaitForCtrlAndSuperLetGoAfterTheLetter) {
  Compositor desktop;
  ASSERT_TRUE(desktop.start());
  CompositorSeat compositor_keys;
  ASSERT_TRUE(compositor_keys.open()) << compositor_keys.error();
  const auto send = [&](KeySym k, bool d) { return compositor_keys.send(k, d); };
  // Down: Ctrl, Super and Z; up: Z alone.
  const auto letter_up_first = [&](bool down) {
    return down ? dictate_key(send, true) : send(XK_z, false);
  };

  setenv("TOLVI_TEST_TRACE_CALLS", "1", 1);
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  const std::string words = "hello there friend";
  say_in_turn(world, {words, words});

  RunningProgram program({program_path(), "--autostart"});
  ShownOnFailure shown{program};
  ASSERT_TRUE(program.wait_for_line("[app] ready: signed in", 60s));

  const std::string waits =
      "[dictation] a modifier key is still down: the keys wait for it to be let go";
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "xterm" : "GTK text field on X11");
    std::optional<RunningProgram> field;
    Terminal term;
    std::string ready;
    if (terminal) {
      ASSERT_TRUE(term.start("xterm"));
      ready = term.ready;
    } else {
      field.emplace(std::vector<std::string>{TOLVI_TEXT_FIELD});
      ASSERT_TRUE(field->wait_for_line("ready ", 20s));
      ready = field->lines().front();
    }
    RunningProgram& window = terminal ? *term.program : *field;
    const auto received = [&] { return terminal ? Terminal::received() : field_text(*field); };
    ASSERT_TRUE(bring_to_front(ready));

    const std::size_t waited = lines_with(program, waits);
    const std::size_t typed = lines_with(program, "[dictation] typed ");
    ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms, letter_up_first));
    // Ctrl and Super come up once the program has the words to send: it says it waits for them,
    // or (not waiting) that it typed the words.
    const bool due = program.wait_until(
        [&] {
          return lines_with(program, waits) > waited ||
                 lines_with(program, "[dictation] typed ") > typed;
        },
        30s);
    ASSERT_TRUE(send(XK_Super_L, false) && send(XK_Control_L, false));
    ASSERT_TRUE(due);
    EXPECT_TRUE(polling(
        {&program, &window}, [&] { return received() == words; }, 30s))
        << received();
    EXPECT_GT(lines_with(program, waits), waited);
  }
}

// A native Wayland window in front (a GTK window on the compositor itself): the X server names no
// window in front, and keys and a paste chord sent through it reach nothing. The hold comes
// through the desktop portal's global shortcuts; short words (keys) and long words (a paste) are
// both left on the clipboard, for Wayland readers too, and the pill says "Copied", not "typed".
TEST(WaylandRoad, WordsForANativeWaylandWindowAreLeftOnTheClipboard) {
  Compositor desktop;
  ASSERT_TRUE(desktop.start());
  CompositorSeat compositor_keys;
  ASSERT_TRUE(compositor_keys.open()) << compositor_keys.error();
  FakePortal portal;

  setenv("TOLVI_TEST_TRACE_CALLS", "1", 1);
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  const std::vector<std::string> said = {"short words", "words long enough to go by paste"};
  say_in_turn(world, said);
  ASSERT_EQ(std::system("printf 'copied by the user' | xclip -selection clipboard -i "
                        ">/dev/null 2>&1"),
            0);

  RunningProgram program({program_path(), "--autostart"});
  ShownOnFailure shown{program};
  ASSERT_TRUE(program.wait_for_line("[app] ready: signed in", 60s));
  ASSERT_FALSE(portal.binds(1).empty()) << "the program bound no portal shortcut";

  // An X11 window in front first: the X server names it.
  RunningProgram x11_field({TOLVI_TEXT_FIELD});
  ASSERT_TRUE(x11_field.wait_for_line("ready ", 20s));
  ASSERT_TRUE(bring_to_front(x11_field.lines().front()));
  ASSERT_TRUE(polling(
      {&program, &x11_field}, [] { return x_active_window().value_or(0) != 0; }, 10s));

  // Then a native Wayland window, which the compositor gives the keyboard as it opens.
  setenv("GDK_BACKEND", "wayland", 1);
  RunningProgram field({TOLVI_TEXT_FIELD});
  unsetenv("GDK_BACKEND");
  ASSERT_TRUE(field.wait_for_line("ready ", 20s));
  // The compositor gave it the keyboard: a key of the compositor's arrives there.
  const auto only_user_keys = [&] {
    const std::string text = field_text(field);
    return !text.empty() && text.find_first_not_of('a') == std::string::npos;
  };
  ASSERT_TRUE(polling(
      {&program, &field},
      [&] {
        if (only_user_keys()) return true;
        compositor_keys.send(XK_a, true);
        compositor_keys.send(XK_a, false);
        std::this_thread::sleep_for(1s);
        return only_user_keys();
      },
      30s))
      << field_text(field);
  // The compositor names no X11 window in front while a Wayland window has the focus.
  ASSERT_TRUE(polling(
      {&program, &field}, [] { return x_active_window() == 0ul; }, 10s))
      << x_active_window().value_or(0);

  const auto through_portal = [&](bool down) {
    portal.signal("dictate", down);
    return true;
  };
  for (const std::string& words : said) {
    SCOPED_TRACE(words);
    const auto ended = [&] {
      return lines_with(program, "[dictation] typed ") +
             lines_with(program, "[dictation] failed: ");
    };
    const std::size_t before = ended();
    const std::size_t copied = lines_with(program, "[trace] notice:TypingFailed");
    ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms, through_portal));
    ASSERT_TRUE(program.wait_until([&] { return ended() > before; }, 30s));
    EXPECT_TRUE(program.wait_until(
        [&] { return lines_with(program, "[trace] notice:TypingFailed") > copied; }, 10s))
        << "not told copied";
    // The compositor carries the X11 clipboard over to Wayland readers.
    EXPECT_TRUE(polling(
        {&program, &field}, [&] { return wayland_clipboard() == words; }, 20s))
        << wayland_clipboard();
  }
  EXPECT_EQ(lines_with(program, "[dictation] typed "), 0u);
  EXPECT_EQ(lines_with(program,
                       "[dictation] no X11 window is in front (a Wayland window has the "
                       "focus): the words are left on the clipboard"),
            said.size());
  // The user's copy does not come back over words the user may still paste.
  EXPECT_TRUE(only_user_keys()) << field_text(field);
  EXPECT_EQ(field_text(x11_field), "");
  EXPECT_EQ(wayland_clipboard(), said.back());
  EXPECT_EQ(selection_text("clipboard"), said.back());
}

// A DISPLAY that names no X server beside the compositor's Wayland display: the program runs on
// the Wayland display, where a window it shows is a top-level that the compositor gives the
// keyboard. A native Wayland text field in front keeps the keyboard through a hold (started
// through the portal, the pill's turn come and gone) and after the words were due: the keys the
// user types meanwhile reach it.
TEST(WaylandRoad, OnTheWaylandDisplayThePillNeverTakesTheKeyboard) {
  Compositor desktop;
  ASSERT_TRUE(desktop.start());
  CompositorSeat compositor_keys;
  ASSERT_TRUE(compositor_keys.open()) << compositor_keys.error();
  const auto user_types = [&](KeySym key) {
    return compositor_keys.send(key, true) && compositor_keys.send(key, false);
  };
  FakePortal portal;

  setenv("TOLVI_TEST_TRACE_CALLS", "1", 1);
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  say_in_turn(world, {"short words"});

  setenv("GDK_BACKEND", "wayland", 1);
  RunningProgram field({TOLVI_TEXT_FIELD});
  unsetenv("GDK_BACKEND");
  ASSERT_TRUE(field.wait_for_line("ready ", 20s));
  // The compositor gave it the keyboard as it opened: a key of the compositor's arrives there.
  ASSERT_TRUE(polling(
      {&field},
      [&] {
        if (!field_text(field).empty()) return true;
        user_types(XK_a);
        std::this_thread::sleep_for(1s);
        return !field_text(field).empty();
      },
      30s));
  const std::string before = field_text(field);
  ASSERT_EQ(before.find_first_not_of('a'), std::string::npos) << before;

  const std::string x_display = std::getenv("DISPLAY");
  setenv("DISPLAY", display_of_nobody().c_str(), 1);
  RunningProgram program({program_path(), "--autostart"});
  setenv("DISPLAY", x_display.c_str(), 1);
  ShownOnFailure shown{program};
  ASSERT_TRUE(program.wait_for_line("[app] ready: signed in", 60s));
  ASSERT_TRUE(program.wait_for_line("[dictation] the pill's page is ready", 60s));
  ASSERT_FALSE(portal.binds(1).empty()) << "the program bound no portal shortcut";

  const auto ended = [&] {
    return lines_with(program, "[dictation] typed ") + lines_with(program, "[dictation] failed: ");
  };
  // The user types b while holding, once the pill's turn has come.
  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms, [&](bool down) {
    if (!down && !user_types(XK_b)) return false;
    portal.signal("dictate", down);
    return true;
  }));
  EXPECT_GT(lines_with(program, "[dictation] pill shown "), 0u);
  ASSERT_TRUE(program.wait_until([&] { return ended() > 0; }, 30s));
  // And c once the words were due.
  ASSERT_TRUE(user_types(XK_c));
  EXPECT_TRUE(polling(
      {&program, &field}, [&] { return field_text(field) == before + "bc"; }, 20s))
      << field_text(field);
}

// weston with Xwayland, an X11 text field in front (weston focuses it as it opens), the user's
// text copied, Ctrl+Super+Z held through XTEST: short and long words reach the field, which keeps
// the focus, and the user's copy comes back. weston manages none of the program's windows (it
// logs that it "did not see map request" for a window it manages that was mapped without one).
TEST(WaylandRoad, UnderWestonTheWordsReachTheX11WindowInFront) {
  Weston desktop;
  ASSERT_TRUE(desktop.start()) << desktop.said();
  setenv("TOLVI_TEST_TRACE_CALLS", "1", 1);
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  const std::vector<std::string> said = {"short words",
                                         "words long enough to go by paste, under weston"};
  say_in_turn(world, said);

  RunningProgram program({program_path(), "--autostart"});
  ShownOnFailure shown{program};
  ASSERT_TRUE(program.wait_for_line("[app] ready: signed in", 60s));
  ASSERT_TRUE(program.wait_for_line("[dictation] the pill's page is ready", 60s));
  const std::string copied = "copied by the user";
  ASSERT_EQ(
      std::system(
          ("printf '" + copied + "' | xclip -selection clipboard -i >/dev/null 2>&1").c_str()),
      0);
  RunningProgram field({TOLVI_TEXT_FIELD});
  ASSERT_TRUE(field.wait_for_line("ready ", 20s));
  const std::string ready = field.lines().front();
  ASSERT_TRUE(polling({&program, &field}, [&] { return has_x_focus(ready); }, 20s));

  std::string expected;
  for (const std::string& words : said) {
    SCOPED_TRACE(words);
    const std::size_t stops = lines_with(program, "[dictation] stop after ");
    ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms, dictate_key_by_xtest));
    ASSERT_TRUE(program.wait_until(
        [&] { return lines_with(program, "[dictation] stop after ") > stops; }, 20s))
        << "the hold did not end at the release";
    expected += words;
    EXPECT_TRUE(polling({&program, &field}, [&] { return field_text(field) == expected; }, 30s))
        << field_text(field);
  }
  EXPECT_TRUE(polling(
      {&program, &field}, [&] { return selection_text("clipboard") == copied; }, 40s))
      << selection_text("clipboard");
  EXPECT_TRUE(has_x_focus(ready));
  EXPECT_EQ(desktop.said().find("did not see map request"), std::string::npos) << desktop.said();
}

}  // namespace
}  // namespace tolvi::testing
