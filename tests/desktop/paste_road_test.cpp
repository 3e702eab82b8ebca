// Pasted words in the running program, at the edges a user meets: a window that takes the paste as
// nothing, a window busy while the focus moves on, a clipboard manager reading every clipboard, a
// copy of files made before the dictation, a copy made while the pasted words wait, a quit while
// the user's clipboard is still to come back, an application with two windows (busy, or where
// nothing takes the first words), a Tk window, one that reads through a second connection or late,
// and a copy too large or too slow to read at once. Each dictation is held through XTEST with the
// fake service answering, as in the other road tests.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/history/history.h"
#include "support/releases.h"
#include "util/fs.h"
// Xlib's macros (None among them) last.
#include "desktop/road.h"
#include "desktop/road_programs.h"
#include "desktop/shown_on_failure.h"
#include "desktop/clipboard_manager.h"
#include "desktop/copied_files.h"
#include "desktop/fake_tray_host.h"
#include "desktop/keyboard.h"
#include "desktop/screen.h"
#include <X11/extensions/Xfixes.h>

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;

std::string typed_line(const std::string& words) {
  return "[dictation] typed " + std::to_string(words.size()) + " characters";
}

// Paste last's keys (Alt+Shift+V), pressed through XTEST.
bool press_paste_last() {
  Keyboard keys;
  if (!keys.ok()) return false;
  keys.press(XK_Alt_L);
  keys.press(XK_Shift_L);
  keys.press(XK_v);
  keys.release(XK_v);
  keys.release(XK_Shift_L);
  keys.release(XK_Alt_L);
  return true;
}

// The newest kept dictation, as paste last reads it.
std::optional<std::string> newest_kept() {
  try {
    return dictation_history::latest_text();
  } catch (...) {
    return std::nullopt;
  }
}

// A test program started with the switches `env` set for it alone.
std::unique_ptr<RunningProgram> started_with(std::vector<std::string> args,
                                             const std::vector<std::string>& env) {
  for (const auto& name : env) setenv(name.c_str(), "1", 1);
  auto program = std::make_unique<RunningProgram>(std::move(args));
  for (const auto& name : env) unsetenv(name.c_str());
  return program;
}

// A GTK window with one text field, or (`label`) one that holds only a label.
std::unique_ptr<RunningProgram> gtk_window(bool label) {
  auto window = started_with({TOLVI_TEXT_FIELD},
                             label ? std::vector<std::string>{"TOLVI_TEXT_FIELD_LABEL"}
                                   : std::vector<std::string>{});
  if (!window->wait_for_line("ready ", 20s)) return nullptr;
  return window;
}

// The line of `program` that announces a window ("ready <window> <pid>", "second …"), as the
// "ready …" line the road helpers take; empty when there is none.
std::string window_line(const RunningProgram& program, const std::string& name) {
  for (const auto& line : program.lines())
    if (line.starts_with(name + " ")) return "ready " + line.substr(name.size() + 1);
  return "";
}

// The Tk window (a button and an entry), with where its entry is on the screen; none when it did
// not come up.
std::unique_ptr<RunningProgram> tk_window_with_entry(int& x, int& y) {
  auto tk = std::make_unique<RunningProgram>(
      std::vector<std::string>{"/usr/bin/python3", TOLVI_TEST_DIR "/desktop/tk_window/tk_window.py"});
  if (!tk->wait_for_line("entry ", 20s)) return nullptr;
  for (const auto& line : tk->lines()) std::sscanf(line.c_str(), "entry %d %d", &x, &y);
  return tk;
}

// The program, started at login and signed in, tracing its calls; none when it did not come up.
std::unique_ptr<RunningProgram> start_program() {
  auto program =
      std::make_unique<RunningProgram>(std::vector<std::string>{program_path(), "--autostart"});
  if (!program->wait_for_line("[app] ready: signed in", 60s)) return nullptr;
  return program;
}

struct PasteRoad : ::testing::Test {
  RoadWorld world;
  RoadPrograms road;
  void SetUp() override {
    setenv("TOLVI_TEST_TRACE_CALLS", "1", 1);
    ASSERT_TRUE(world.start());
    ASSERT_TRUE(world.signed_in_earlier());
  }
  // The key client in front (with the switches `env`) and the program up.
  void start_with_client(const std::vector<std::string>& env) {
    for (const auto& name : env) setenv(name.c_str(), "1", 1);
    const bool started = road.start("signed in");
    for (const auto& name : env) unsetenv(name.c_str());
    ASSERT_TRUE(started);
  }
  // The key client in front and the program up, then a dictation pasted into the client while it
  // is busy (stopped): its words are on their way, not fetched.
  void paste_into_busy_client() {
    ASSERT_TRUE(road.start("signed in"));
    road.client->signal(SIGSTOP);
    ASSERT_TRUE(hold_dictate_chord_speaking(*road.program, 1500ms));
    ASSERT_TRUE(road.program->wait_for_line("[dictation] typed ", 30s));
  }
};

// A window that runs but has nothing to type into takes the paste as nothing: the user learns at
// once that the words did not arrive (they are on the clipboard), and the next dictation, into a
// text field, goes without waiting for that paste.
TEST_F(PasteRoad, AWindowThatTakesThePasteAsNothingHoldsBackNoDictation) {
  ASSERT_TRUE(user_copies("copied by the user"));
  const std::string first = "words long enough to go by paste, into nothing";
  say_in_turn(world, {first, "short words"});
  auto label = gtk_window(true);
  auto field = gtk_window(false);
  ASSERT_TRUE(label && field);
  ASSERT_TRUE(return_to(label->lines().front()));
  auto program = start_program();
  ASSERT_TRUE(program);
  ShownOnFailure shown{*program, &*field};

  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line("[dictation] failed: typing_failed", 30s));
  EXPECT_TRUE(program->has_line(
      "[dictation] typing failed: the window in front did not fetch the pasted words"));
  EXPECT_TRUE(program->wait_for_line("[trace] notice:TypingFailed", 10s));
  EXPECT_EQ(selection_text("clipboard"), first);

  ASSERT_TRUE(return_to(field->lines().front()));
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line("[dictation] typed 11 characters", 30s));
  EXPECT_TRUE(wait_reading({&*program, &*field}, [&] { return field_text(*field) == "short words"; },
                           20s))
      << field_text(*field);
  EXPECT_FALSE(program->has_line("an earlier paste"));
  EXPECT_FALSE(program->has_line("pasted behind it"));
}

// Words not typed (the window in front took the paste as nothing), then words typed into another
// window: paste last pressed there brings the newest words to that window, not to the window of
// the dictation before, and the user's copy comes back afterwards.
TEST_F(PasteRoad, PasteLastAfterTypedWordsGoesToTheWindowInFront) {
  ASSERT_TRUE(user_copies("copied by the user"));
  const std::string first = "words long enough to go by paste, into nothing";
  const std::string second = "the second words, pasted into the text field";
  say_in_turn(world, {first, second});
  auto label = gtk_window(true);
  auto field = gtk_window(false);
  ASSERT_TRUE(label && field);
  ASSERT_TRUE(return_to(label->lines().front()));
  auto program = start_program();
  ASSERT_TRUE(program);
  ShownOnFailure shown{*program, &*field};

  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line("[dictation] not typed (typing_failed): the chip offers Paste",
                                     30s));
  ASSERT_TRUE(return_to(field->lines().front()));
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line(typed_line(second), 30s));
  ASSERT_TRUE(
      wait_reading({&*program, &*field}, [&] { return field_text(*field) == second; }, 20s))
      << field_text(*field);
  // Kept as the newest dictation, which paste last brings.
  ASSERT_TRUE(polling({&*program, &*field}, [&] { return newest_kept() == second; }, 20s));

  ASSERT_TRUE(press_paste_last());
  EXPECT_TRUE(program->wait_for_line("[dictation] paste last: typed ", 30s));
  EXPECT_TRUE(wait_reading({&*program, &*field},
                           [&] { return field_text(*field) == second + second; }, 20s))
      << field_text(*field);
  EXPECT_FALSE(program->has_line("[dictation] paste last: not typed"));
  EXPECT_TRUE(polling({&*program, &*field},
                      [] { return selection_text("clipboard") == "copied by the user"; }, 40s))
      << selection_text("clipboard");
}

// Words for a window that has not fetched an earlier paste (it is busy) wait for it, a short while;
// when the user clicks another window meanwhile, that window never gets them: they are left on the
// clipboard, and the busy window gets exactly the earlier words once it reads again.
TEST_F(PasteRoad, WordsBehindABusyWindowNeverGoWhereTheFocusMovedMeanwhile) {
  const std::string first = "the first words, long enough to go by paste";
  say_in_turn(world, {first, "second words"});
  auto field = gtk_window(false);
  ASSERT_TRUE(field);
  ASSERT_NO_FATAL_FAILURE(paste_into_busy_client());
  RunningProgram* program = &*road.program;
  RunningProgram& client = *road.client;
  ASSERT_TRUE(program->has_line(typed_line(first)));
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line(
      "[dictation] an earlier paste into the same window is not fetched yet", 30s));
  ASSERT_TRUE(return_to(field->lines().front()));
  ASSERT_TRUE(program->wait_for_line("[dictation] failed: focus_moved", 30s));
  EXPECT_EQ(selection_text("clipboard"), "second words");
  client.signal(SIGCONT);
  EXPECT_TRUE(wait_reading({&*program, &client}, [&] { return received_text(client) == first; },
                           20s))
      << received_text(client);
  wait_reading({&*program, &*field, &client}, [] { return false; }, 500ms);
  EXPECT_EQ(field_text(*field), "");
  EXPECT_EQ(received_text(client), first);
}

// What the user copied in a file manager (the files, their address, a plain text, formatted text)
// before a dictation, with a clipboard manager running (parcellite, which reads every clipboard at
// once): the window, reading its paste 3 s late, still gets the words and not the user's copy,
// and afterwards every form of the copy is back, byte for byte.
TEST_F(PasteRoad, AClipboardManagersReadIsNoFetchAndTheUsersCopyComesBackWhole) {
  RunningProgram manager({"/usr/bin/parcellite", "-n"});
  CopiedFiles files;
  ASSERT_TRUE(files.copy());
  const std::string words = "words long enough to go by paste, read late";
  say_in_turn(world, {words});
  setenv("TOLVI_PASTE_DELAY_MS", "3000", 1);
  const bool started = road.start("signed in");
  unsetenv("TOLVI_PASTE_DELAY_MS");
  ASSERT_TRUE(started);
  RunningProgram* program = &*road.program;
  RunningProgram& client = *road.client;

  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line("[dictation] the pasted words were fetched within", 30s));
  EXPECT_TRUE(wait_reading({&*program, &client}, [&] { return received_text(client) == words; },
                           20s))
      << received_text(client);
  // Told typed once the fetch came (within typing's wait for it).
  EXPECT_TRUE(program->wait_for_line(typed_line(words), 30s));
  for (const auto& [target, bytes] : files.forms)
    EXPECT_TRUE(polling(
        {&*program, &client}, [&] { return selection_text("clipboard", target) == bytes; }, 20s))
        << target << ": " << selection_text("clipboard", target);
  // Otherwise no clipboard manager read along, and the test proved nothing.
  EXPECT_EQ(manager.wait_exit(0ms), std::nullopt) << "parcellite ended during the test";
}

// The user copies something else while a busy window has not fetched the pasted words: their copy
// stays, the log says what happened, the pill says the words wait for paste last, and paste last's
// keys bring them.
TEST_F(PasteRoad, ACopyMadeWhileThePastedWordsWaitStaysAndPasteLastBringsThem) {
  const std::string words = "words long enough to go by paste, never fetched";
  say_in_turn(world, {words});
  ASSERT_NO_FATAL_FAILURE(paste_into_busy_client());
  RunningProgram* program = &*road.program;
  RunningProgram& client = *road.client;
  ASSERT_TRUE(user_copies("copied meanwhile"));
  ASSERT_TRUE(program->wait_for_line(
      "[dictation] the clipboard changed before the pasted words were fetched", 30s));
  EXPECT_TRUE(program->wait_for_line("[dictation] not typed (typing_failed): the chip offers Paste",
                                     10s));
  EXPECT_TRUE(program->wait_for_line("[trace] note:Not pasted \u00b7 Alt+Shift+V to paste", 10s));
  EXPECT_EQ(selection_text("clipboard"), "copied meanwhile");
  client.signal(SIGCONT);
  // It reads its paste now: what the clipboard holds, the user's copy.
  ASSERT_TRUE(wait_reading({&*program, &client},
                           [&] { return received_text(client) == "copied meanwhile"; }, 20s));

  ASSERT_TRUE(press_paste_last());
  EXPECT_TRUE(wait_reading({&*program, &client},
                           [&] { return received_text(client) == "copied meanwhile" + words; },
                           30s))
      << received_text(client);
}

// A quit while the user's clipboard is still to come back (the window the words were pasted into
// is busy) puts it back first, and hands it to the clipboard manager as the program ends.
TEST_F(PasteRoad, AQuitPutsTheUsersClipboardBackFirst) {
  ClipboardManager manager;
  ASSERT_TRUE(manager.ok());
  ASSERT_TRUE(user_copies("copied by the user"));
  say_in_turn(world, {"words long enough to go by paste, never fetched"});
  ASSERT_NO_FATAL_FAILURE(paste_into_busy_client());
  road.program->signal(SIGTERM);
  ASSERT_TRUE(road.program->wait_exit(30s));
  EXPECT_EQ(manager.kept()["UTF8_STRING"], "copied by the user");
}

// A quit with no clipboard manager, while the program serves the user's copy put back a while ago
// and read by nobody since: nothing will read it, so the quit does not wait, nor says it waited.
TEST_F(PasteRoad, AQuitWithNoReaderToWaitForNeitherWaitsNorSaysItWaited) {
  const std::string words = "words long enough to go by paste, fetched at once";
  ASSERT_TRUE(user_copies("copied by the user"));
  say_in_turn(world, {words});
  ASSERT_NO_FATAL_FAILURE(start_with_client({}));
  RunningProgram* program = &*road.program;
  RunningProgram& client = *road.client;
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line("[dictation] the pasted words were fetched within", 30s));
  ASSERT_TRUE(wait_reading({program, &client}, [&] { return received_text(client) == words; }, 20s));
  // The copy comes back 0.3 s after the paste; then it stands unread longer than the quit's 2 s.
  wait_reading({program, &client}, [] { return false; }, 3s);
  program->signal(SIGTERM);
  ASSERT_TRUE(program->wait_exit(30s));
  // It waited neither for words nor for a reader of the clipboard.
  EXPECT_FALSE(program->has_line("[dictation] quit waited"));
  EXPECT_TRUE(program->has_line("[trace] clipboard hand-over: not waited"));
  EXPECT_FALSE(program->has_line("[dictation] the clipboard was not read"));
  EXPECT_FALSE(program->has_line("[dictation] the clipboard was read"));
}

// Words pasted into a window of an application where nothing takes them, then other words into its
// text window: the text window gets its own words, once, never the earlier ones; whether the
// application answers the window manager (GTK: the first words are told as not typed at once) or
// not (bare X windows: they are taken as read late, and told as not pasted once the newer words
// take their place).
TEST_F(PasteRoad, TheNextWindowOfAnApplicationGetsItsOwnWordsNotTheEarlierOnes) {
  struct Case {
    const char* name;
    bool gtk;
  };
  for (const Case& c : {Case{"a GTK application", true}, Case{"a bare X client", false}}) {
    SCOPED_TRACE(c.name);
    const std::string first = "the first words, long enough to go by paste";
    const std::string second = "the second words, into the text window";
    say_in_turn(world, {first, second});
    auto app = c.gtk ? started_with({TOLVI_TEXT_FIELD}, {"TOLVI_TEXT_FIELD_SECOND"})
                     : started_with({TOLVI_KEY_CLIENT}, {"TOLVI_KEY_CLIENT_SECOND"});
    ASSERT_TRUE(app->wait_until(
        [&] { return !window_line(*app, "ready").empty() && !window_line(*app, "second").empty(); },
        20s));
    ASSERT_TRUE(return_to(window_line(*app, "second")));
    auto program = start_program();
    ASSERT_TRUE(program);
    ShownOnFailure shown{*program, &*app};
    const auto received = [&] { return c.gtk ? field_text(*app) : received_text(*app); };

    ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
    ASSERT_TRUE(program->wait_for_line(c.gtk ? "[dictation] failed: typing_failed"
                                             : typed_line(first),
                                       30s));
    ASSERT_TRUE(return_to(window_line(*app, "ready")));
    ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
    ASSERT_TRUE(program->wait_for_line(typed_line(second), 30s));
    EXPECT_TRUE(wait_reading({&*program, &*app}, [&] { return received() == second; }, 20s))
        << received();
    wait_reading({&*program, &*app}, [] { return false; }, 500ms);
    EXPECT_EQ(received(), second);
    if (!c.gtk) {
      EXPECT_TRUE(program->wait_for_line(
          "[dictation] the clipboard changed before the pasted words were fetched", 10s));
    }
  }
}

// Two windows (GTK entries) of one application that is busy (its process stopped) while words are
// pasted into the first and then into the second, and reads both pastes when it wakes 3 s later:
// each window gets its own words, once.
TEST_F(PasteRoad, EachWindowOfABusyApplicationGetsTheWordsPastedIntoIt) {
  const std::string first = "the first words, into the first window";
  const std::string second = "the second words, into the second window";
  say_in_turn(world, {first, second});
  auto app =
      started_with({TOLVI_TEXT_FIELD}, {"TOLVI_TEXT_FIELD_SECOND", "TOLVI_TEXT_FIELD_ENTRY"});
  ASSERT_TRUE(app->wait_until(
      [&] { return !window_line(*app, "ready").empty() && !window_line(*app, "second").empty(); },
      20s));
  ASSERT_TRUE(return_to(window_line(*app, "ready")));
  auto program = start_program();
  ASSERT_TRUE(program);
  ShownOnFailure shown{*program, &*app};

  app->signal(SIGSTOP);
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line(typed_line(first), 30s));
  ASSERT_TRUE(return_to(window_line(*app, "second")));
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line(typed_line(second), 30s));
  wait_reading({&*program, &*app}, [] { return false; }, 3s);
  app->signal(SIGCONT);
  const auto both = [&] {
    return field_text(*app) == first && field_text(*app, "second-text") == second;
  };
  EXPECT_TRUE(wait_reading({&*program, &*app}, both, 20s))
      << field_text(*app) << " | " << field_text(*app, "second-text");
  wait_reading({&*program, &*app}, [] { return false; }, 500ms);
  EXPECT_TRUE(both()) << field_text(*app) << " | " << field_text(*app, "second-text");
}

// A Tk window (it answers no ping, and its entry asks for the clipboard at CurrentTime): words
// pasted while its button has the focus go nowhere; the user clicks into its entry and dictates
// again, and the entry gets those words, once, not the ones the button passed over.
TEST_F(PasteRoad, ATkEntryGetsItsOwnWordsNotThoseItsButtonPassedOver) {
  const std::string first = "the first words, while the button has the focus";
  const std::string second = "the second words, into the entry";
  say_in_turn(world, {first, second});
  int x = 0, y = 0;
  auto tk_window = tk_window_with_entry(x, y);
  ASSERT_TRUE(tk_window);
  RunningProgram& tk = *tk_window;
  ASSERT_TRUE(return_to(window_line(tk, "ready")));
  auto program = start_program();
  ASSERT_TRUE(program);
  ShownOnFailure shown{*program, &tk};

  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line(typed_line(first), 30s));
  Keyboard mouse;
  ASSERT_TRUE(mouse.ok());
  mouse.click(x, y);
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line(typed_line(second), 30s));
  EXPECT_TRUE(wait_reading({&*program, &tk}, [&] { return field_text(tk) == second; }, 20s))
      << field_text(tk);
  wait_reading({&*program, &tk}, [] { return false; }, 500ms);
  EXPECT_EQ(field_text(tk), second);
}

// A Tk window busy (stopped) through its paste, while a dictation into another window is fetched
// and the user's copy comes back: when it wakes and reads, naming no time, it gets its own words,
// never the user's copy.
TEST_F(PasteRoad, ABusyTkWindowGetsItsOwnWordsAfterAnotherWindowsPasteBroughtTheCopyBack) {
  ASSERT_TRUE(user_copies("copied by the user"));
  const std::string first = "the first words, into the Tk entry";
  const std::string second = "the second words, into the text field";
  say_in_turn(world, {first, second});
  int x = 0, y = 0;
  auto tk_window = tk_window_with_entry(x, y);
  ASSERT_TRUE(tk_window);
  RunningProgram& tk = *tk_window;
  ASSERT_TRUE(return_to(window_line(tk, "ready")));
  Keyboard mouse;
  ASSERT_TRUE(mouse.ok());
  mouse.click(x, y);
  auto program = start_program();
  ASSERT_TRUE(program);
  ShownOnFailure shown{*program, &tk};

  tk.signal(SIGSTOP);
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line(typed_line(first), 30s));
  // The user clicks into another application's window.
  auto field = gtk_window(false);
  ASSERT_TRUE(field);
  ASSERT_TRUE(return_to(field->lines().front()));
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line(typed_line(second), 30s));
  ASSERT_TRUE(wait_reading({&*program, &*field}, [&] { return field_text(*field) == second; }, 20s));
  ASSERT_TRUE(polling({&*program, &*field},
                      [] { return selection_text("clipboard") == "copied by the user"; }, 20s));
  tk.signal(SIGCONT);
  EXPECT_TRUE(wait_reading({&*program, &tk}, [&] { return !field_text(tk).empty(); }, 20s));
  wait_reading({&*program, &tk}, [] { return false; }, 500ms);
  EXPECT_EQ(field_text(tk), first);
}

// The user copied a password (its owner marks it secret) before a dictation into a window that
// stays busy, then dictated into another window, whose paste was fetched: the password does not
// come back while the busy window's paste waits, neither then nor at that paste's 20 s cap (the
// window may read the clipboard when it wakes, where its words were meant to go). Once the window
// has read its words, the password comes back.
TEST_F(PasteRoad, ASecretCopyStaysAwayWhileABusyWindowsPasteIsNotFetched) {
  const std::string password = "correct horse battery staple";
  RunningProgram owner(
      {TOLVI_COPY_OWNER, "UTF8_STRING=" + password, "x-kde-passwordManagerHint=secret"});
  ASSERT_TRUE(owner.wait_for_line("ready", 20s));
  const std::string first = "words long enough to go by paste, for a busy window";
  const std::string second = "words long enough to go by paste, for the text field";
  say_in_turn(world, {first, second});
  auto field = gtk_window(false);
  ASSERT_TRUE(field);
  ASSERT_NO_FATAL_FAILURE(paste_into_busy_client());
  RunningProgram* program = &*road.program;
  RunningProgram& client = *road.client;
  ASSERT_TRUE(return_to(field->lines().front()));
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line(typed_line(second), 30s));
  ASSERT_TRUE(wait_reading({program, &*field}, [&] { return field_text(*field) == second; }, 20s));
  EXPECT_TRUE(program->wait_for_line("[dictation] the user's copy is marked secret", 20s));
  EXPECT_NE(selection_text("clipboard"), password);
  ASSERT_TRUE(program->wait_for_line("[dictation] the pasted words were not fetched within", 30s));
  wait_reading({program, &client}, [] { return false; }, 500ms);
  EXPECT_NE(selection_text("clipboard"), password);
  client.signal(SIGCONT);
  EXPECT_TRUE(wait_reading({program, &client}, [&] { return received_text(client) == first; },
                           20s))
      << received_text(client);
  EXPECT_TRUE(polling({program, &client}, [&] { return selection_text("clipboard") == password; },
                      20s));
}

// The user's own Ctrl+V a moment after a dictation pasted into a GTK text field pastes what the
// user had copied, not the words again.
TEST_F(PasteRoad, TheUsersOwnPasteAfterATypedDictationPastesTheirCopy) {
  ASSERT_TRUE(user_copies("copied by the user"));
  const std::string words = "words long enough to go by paste, into the text field";
  say_in_turn(world, {words});
  auto field = gtk_window(false);
  ASSERT_TRUE(field);
  ASSERT_TRUE(return_to(field->lines().front()));
  auto program = start_program();
  ASSERT_TRUE(program);
  ShownOnFailure shown{*program, &*field};
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line(typed_line(words), 30s));
  ASSERT_TRUE(wait_reading({&*program, &*field}, [&] { return field_text(*field) == words; }, 20s));
  ASSERT_TRUE(polling({&*program, &*field},
                      [] { return selection_text("clipboard") == "copied by the user"; }, 20s));
  Keyboard keys;
  keys.press(XK_Control_L);
  keys.tap(XK_v);
  keys.release(XK_Control_L);
  EXPECT_TRUE(wait_reading({&*program, &*field},
                           [&] { return field_text(*field) == words + "copied by the user"; }, 20s))
      << field_text(*field);
}

// An application that reads the clipboard through a second X connection of its own process (as
// some terminals do) fetches its words with that read: they count as typed, and arrive once.
TEST_F(PasteRoad, AReadThroughASecondConnectionOfTheSameProcessIsTheFetch) {
  const std::string words = "words long enough to go by paste, read elsewhere";
  say_in_turn(world, {words});
  ASSERT_NO_FATAL_FAILURE(start_with_client({"TOLVI_KEY_CLIENT_READER", "TOLVI_KEY_CLIENT_PING"}));
  RunningProgram* program = &*road.program;
  RunningProgram& client = *road.client;
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line("[dictation] the pasted words were fetched within", 30s));
  EXPECT_TRUE(program->wait_for_line(typed_line(words), 30s));
  EXPECT_TRUE(wait_reading({&*program, &client}, [&] { return received_text(client) == words; },
                           20s))
      << received_text(client);
  EXPECT_FALSE(program->has_line("typing failed"));
}

// A window that answers the window manager at once but reads its paste seconds later (its toolkit
// pastes from another thread): told at first that the words wait on the clipboard, the user then
// learns that they arrived (the offer to paste them is withdrawn), they arrive once, and the
// user's copy comes back.
TEST_F(PasteRoad, WordsReadAfterTheyWereToldAsNotTypedAreToldAsArrived) {
  ASSERT_TRUE(user_copies("copied by the user"));
  const std::string words = "words long enough to go by paste, read late";
  say_in_turn(world, {words});
  // Well after the verdict, which comes 2.5 s after the paste at the soonest.
  setenv("TOLVI_PASTE_DELAY_MS", "5000", 1);
  start_with_client({"TOLVI_KEY_CLIENT_PING"});
  unsetenv("TOLVI_PASTE_DELAY_MS");
  ASSERT_FALSE(HasFatalFailure());
  RunningProgram* program = &*road.program;
  RunningProgram& client = *road.client;
  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line("[dictation] failed: typing_failed", 30s));
  EXPECT_TRUE(program->wait_for_line("[dictation] the pasted words were fetched after all", 30s));
  EXPECT_TRUE(program->wait_for_line("[trace] paste-arrived", 10s));
  EXPECT_TRUE(wait_reading({&*program, &client}, [&] { return received_text(client) == words; },
                           20s))
      << received_text(client);
  EXPECT_TRUE(polling({&*program, &client},
                      [] { return selection_text("clipboard") == "copied by the user"; }, 20s));
  EXPECT_EQ(received_text(client), words);
}

// Short words dictated into a busy window behind an earlier paste it has not fetched are pasted
// behind it rather than typed past it: the window gets both in the order they were said, also
// where it reads each paste in steps whose later requests name the newer paste's time (a GTK text
// view: GTK never names an older time than it named before).
TEST_F(PasteRoad, ShortWordsBehindAnUnfetchedPasteArriveAfterIt) {
  const std::string first = "éèêëàâäôöûüùçîïÉÈÊËÀÂÄÔÖÛ";  // 25 letters: pasted
  const std::string second = "αβγδεζηθικ";                // 10: keys, were it not for the first
  struct Case {
    const char* name;
    bool gtk;
  };
  for (const Case& c : {Case{"a bare X client", false}, Case{"a GTK text view", true}}) {
    SCOPED_TRACE(c.name);
    say_in_turn(world, {first, second});
    auto app = c.gtk ? gtk_window(false) : started_with({TOLVI_KEY_CLIENT}, {});
    ASSERT_TRUE(app && app->wait_for_line("ready ", 20s));
    ASSERT_TRUE(return_to(window_line(*app, "ready")));
    auto program = start_program();
    ASSERT_TRUE(program);
    ShownOnFailure shown{*program, &*app};
    const auto received = [&] { return c.gtk ? field_text(*app) : received_text(*app); };

    app->signal(SIGSTOP);
    ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
    ASSERT_TRUE(program->wait_for_line("[dictation] typed 25 characters", 30s));
    ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
    ASSERT_TRUE(program->wait_for_line("these words are pasted behind it", 30s));
    ASSERT_TRUE(program->wait_for_line("[dictation] typed 10 characters", 30s));
    app->signal(SIGCONT);
    EXPECT_TRUE(wait_reading({&*program, &*app}, [&] { return received() == first + second; },
                             20s))
        << received();
  }
}

// Who takes the CLIPBOARD selection and when, as XFixes reports it to a client of the test's own,
// which can also ask for the clipboard naming a time of its choice.
class ClipboardOwners {
 public:
  ClipboardOwners() : d_(XOpenDisplay(nullptr)) {
    int error = 0;
    if (!d_ || !XFixesQueryExtension(d_, &event_base_, &error)) return;
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XFixesSelectSelectionInput(d_, DefaultRootWindow(d_), XInternAtom(d_, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask);
    XSync(d_, False);
  }
  ~ClipboardOwners() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return window_ != 0; }

  // The server times of the owner changes seen so far, oldest first.
  const std::vector<Time>& times() {
    take(false);
    return times_;
  }

  // Asks for the clipboard as UTF-8 text naming `time`: whether the owner answered (with the text
  // or a refusal) within `limit`.
  bool answered(Time time, std::chrono::milliseconds limit) {
    XConvertSelection(d_, XInternAtom(d_, "CLIPBOARD", False), XInternAtom(d_, "UTF8_STRING", False),
                      XInternAtom(d_, "TOLVI_READ", False), window_, time);
    XFlush(d_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (take(true)) return true;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 50);
    }
    return false;
  }

 private:
  // Takes the events that came; true when an answer to a request was among them.
  bool take(bool answers) {
    bool answer = false;
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == event_base_ + XFixesSelectionNotify)
        times_.push_back(reinterpret_cast<XFixesSelectionNotifyEvent&>(e).selection_timestamp);
      answer = answer || (answers && e.type == SelectionNotify);
    }
    return answer;
  }

  Display* d_;
  int event_base_ = 0;
  Window window_ = 0;
  std::vector<Time> times_;
};

// With no V on the keyboard (a Russian layout alone) the paste chord cannot be sent once the words
// are on the clipboard: they are forgotten and left there for the user. A read that names the time
// when the forgotten words were on the clipboard is answered, and the program goes on.
TEST_F(PasteRoad, AReadNamingTheTimeOfWordsWhosePasteFailedIsAnswered) {
  const std::string words = "words long enough to go by paste, on a keyboard without a V key.";
  say_in_turn(world, {words});
  ASSERT_TRUE(user_copies("copied by the user"));
  ASSERT_NO_FATAL_FAILURE(start_with_client({}));
  ASSERT_EQ(std::system("setxkbmap ru"), 0);
  ClipboardOwners owners;
  ASSERT_TRUE(owners.ok());

  ASSERT_TRUE(hold_dictate_chord_speaking(*road.program, 1500ms));
  ASSERT_TRUE(road.program->wait_for_line("[dictation] typing failed: no key for v", 30s));
  // The words were set for the paste, then again for the user.
  ASSERT_TRUE(wait_reading({&*road.program}, [&] { return owners.times().size() >= 2; }, 20s));
  EXPECT_TRUE(owners.answered(owners.times().front(), 20s));
  EXPECT_FALSE(road.program->wait_exit(1s)) << "the program ended";
  EXPECT_EQ(selection_text("clipboard"), words);
}

// A clipboard manager beside the program, the copy it holds as the newest, and how the program is
// told to quit (a quit signal, or Quit from the tray's menu).
struct ManagerCase {
  const char* name;
  std::vector<std::string> command;
  std::string (*newest)();
  bool from_tray = false;
};

void PrintTo(const ManagerCase& c, std::ostream* out) { *out << c.name; }

class QuitBesideAManager : public PasteRoad, public ::testing::WithParamInterface<ManagerCase> {
 protected:
  std::optional<RunningProgram> manager;
  std::optional<FakeTrayHost> tray;

  // The manager up, then (where the quit comes from the tray) a panel for the program's item.
  void start_manager() {
    manager.emplace(GetParam().command);
    ASSERT_TRUE(polling({&*manager}, [&] { return GetParam().newest() != "\x01"; }, 30s))
        << "the manager did not come up";
    if (GetParam().from_tray) tray.emplace();
  }
  // Asks the program to quit the case's way and waits for its end: how long it took, or none when
  // it did not end.
  std::optional<std::chrono::milliseconds> quit() {
    RunningProgram& program = *road.program;
    const std::string item = tray ? tray->wait_for_item(30s).value_or("") : "";
    if (tray && item.empty()) return std::nullopt;
    const auto asked = std::chrono::steady_clock::now();
    if (!tray) {
      program.signal(SIGTERM);
    } else if (!polling({&program}, [&] { return tray->click(item, "Quit Tolvi"); }, 30s)) {
      return std::nullopt;
    }
    if (!program.wait_exit(60s)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 asked);
  }
  // The whole quit's bound: the words' 12 s and 2 s for the end after a click in the tray; 6 s
  // and 2 s after a quit signal.
  std::chrono::milliseconds bound() const { return GetParam().from_tray ? 14s : 8s; }
};

// A quit while the user's copy is still to come back: the copy is put back and served until the
// manager is done reading it, so the manager keeps the user's copy, not the dictated words; and
// the quit ends by itself within its bound, whatever the manager does. Parcellite polls and then
// serves what it read; CopyQ reads form after form and keeps what it read at the top of its
// history; Xfce's clipman takes the clipboard of a program that ends, and never says it is done.
TEST_P(QuitBesideAManager, TheManagerKeepsTheUsersCopy) {
  const ManagerCase& manager_case = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_manager());
  ASSERT_TRUE(user_copies("copied by the user"));
  say_in_turn(world, {"words long enough to go by paste, never fetched"});
  ASSERT_NO_FATAL_FAILURE(paste_into_busy_client());
  ASSERT_TRUE(polling({&*manager}, [&] { return manager_case.newest() != "copied by the user"; },
                      20s))
      << "the manager never saw the dictated words";
  const auto took = quit();
  ASSERT_TRUE(took) << "the program did not end";
  EXPECT_LT(*took, bound());
  EXPECT_FALSE(road.program->has_line("[app] the quit took longer than"));
  EXPECT_TRUE(polling({&*manager}, [&] { return manager_case.newest() == "copied by the user"; },
                      20s))
      << manager_case.newest();
  EXPECT_EQ(manager->wait_exit(0ms), std::nullopt) << "the manager ended during the test";
}

// The user copied a password (its owner marks it secret) before a dictation pasted into a window
// that is busy through the quit: the copy is not put back while that paste waits, so the window,
// when it wakes, never pastes the password where the words were meant, even from a manager that
// serves the clipboard after the program has ended.
TEST_P(QuitBesideAManager, ASecretCopyIsNotPutBackForAWindowThatWakesAfterTheQuit) {
  const ManagerCase& manager_case = GetParam();
  const std::string password = "correct horse battery staple";
  ASSERT_NO_FATAL_FAILURE(start_manager());
  RunningProgram owner({TOLVI_COPY_OWNER, "UTF8_STRING=" + password,
                        "x-kde-passwordManagerHint=secret"});
  ASSERT_TRUE(owner.wait_for_line("ready", 20s));
  const std::string words = "words long enough to go by paste, for a busy window";
  say_in_turn(world, {words});
  ASSERT_NO_FATAL_FAILURE(paste_into_busy_client());
  RunningProgram& client = *road.client;
  ASSERT_TRUE(quit()) << "the program did not end";
  EXPECT_TRUE(road.program->has_line("[dictation] the user's copy is marked secret"));
  // A manager that serves the clipboard of a program that ended has taken it by now.
  polling({&*manager}, [&] { return !selection_text("clipboard").empty(); }, 10s);
  client.signal(SIGCONT);
  ASSERT_TRUE(client.wait_until(
      [&] {
        for (const auto& line : client.lines())
          if (line.starts_with("paste")) return true;
        return false;
      },
      20s));
  EXPECT_EQ(received_text(client).find(password), std::string::npos) << received_text(client);
  EXPECT_EQ(manager_case.newest().find(password), std::string::npos) << manager_case.newest();
}

// What `copyq read 0` prints; "\x01" while its server does not answer.
std::string copyq_newest() {
  const auto read = run_tool({"copyq", "read", "0"});
  return read.status == 0 ? read.out : "\x01";
}

// What the clipboard holds; "\x01" until clipman owns CLIPBOARD_MANAGER.
std::string clipman_newest() {
  if (!Screen().owned("CLIPBOARD_MANAGER")) return "\x01";
  return selection_text("clipboard");
}

INSTANTIATE_TEST_SUITE_P(
    Managers, QuitBesideAManager,
    ::testing::Values(
        ManagerCase{"parcellite",
                    {"/usr/bin/parcellite", "-n"},
                    [] { return selection_text("clipboard"); }},
        ManagerCase{"copyq", {"/usr/bin/copyq"}, copyq_newest},
        ManagerCase{"clipman", {"/usr/bin/xfce4-clipman"}, clipman_newest},
        ManagerCase{"clipman_tray", {"/usr/bin/xfce4-clipman"}, clipman_newest, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The user's copy of a long web page comes back whole after a pasted dictation: 12 MiB of
// formatted text beside its text, the formatted text given a moment late, as a browser does; and a
// few MiB of text offered under each of its names beside its formatted text (its text counts once
// towards what is kept).
TEST_F(PasteRoad, ALargeCopyComesBackWhole) {
  struct Case {
    const char* name;
    const char* slow;
    std::vector<std::pair<std::string, std::size_t>> forms;  // target, size
  };
  const std::size_t mib = 1 << 20;
  const Case cases[] = {
      {"a long page", "text/html=1500", {{"text/html", 12 * mib}, {"UTF8_STRING", mib}}},
      {"its text under every name",
       "",
       {{"text/html", 2 * mib},
        {"UTF8_STRING", 3 * mib},
        {"text/plain;charset=utf-8", 3 * mib},
        {"STRING", 3 * mib},
        {"TEXT", 3 * mib},
        {"text/plain", 3 * mib}}},
  };
  std::vector<std::string> said;
  for (const Case& c : cases) said.push_back(std::string("words long enough to go by paste, over ") + c.name);
  // Before the program starts: its first socket takes what the service will say.
  say_in_turn(world, said);
  ASSERT_NO_FATAL_FAILURE(start_with_client({}));
  RunningProgram* program = &*road.program;
  RunningProgram& client = *road.client;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {TOLVI_COPY_OWNER};
    for (const auto& [target, size] : c.forms) args.push_back(target + ":" + std::to_string(size));
    if (*c.slow) setenv("TOLVI_COPY_OWNER_SLOW", c.slow, 1);
    RunningProgram owner(args);
    unsetenv("TOLVI_COPY_OWNER_SLOW");
    ASSERT_TRUE(owner.wait_for_line("ready", 20s));
    std::map<std::string, std::string> copied;
    for (const auto& [target, size] : c.forms) {
      copied[target] = selection_text("clipboard", target);
      ASSERT_EQ(copied[target].size(), size) << target;
    }
    ASSERT_TRUE(return_to(client.lines().front()));
    const std::string before = received_text(client);
    ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
    ASSERT_TRUE(program->wait_for_line(typed_line(said[i]), 30s));
    EXPECT_TRUE(wait_reading({&*program, &client},
                             [&] { return received_text(client) == before + said[i]; }, 20s));
    EXPECT_TRUE(owner.wait_for_line("lost", 20s));
    for (const auto& [target, bytes] : copied)
      EXPECT_TRUE(polling({&*program, &client},
                          [&] { return selection_text("clipboard", target) == bytes; }, 20s))
          << target;
  }
}

// A copy whose owner answers slowly: a form it gives seconds late (a file manager's file
// addresses) still comes back with the rest; and where not even the text can be had in time,
// words that are safe as keys are typed rather than pasted over the copy, which stays with its
// owner. The owner, ended by any X error as Xlib's default error handler ends a program, outlives
// its late answer.
TEST_F(PasteRoad, ASlowCopyKeepsItsTextOrIsNotPastedOver) {
  struct Case {
    const char* name;
    const char* slow;
    bool pasted;
  };
  const Case cases[] = {{"the addresses late", "text/uri-list=3000", true},
                        {"the text late", "UTF8_STRING=4000", false}};
  std::vector<std::string> said;
  for (const Case& c : cases) said.push_back(std::string("words over a copy with ") + c.name);
  say_in_turn(world, said);
  ASSERT_NO_FATAL_FAILURE(start_with_client({}));
  RunningProgram* program = &*road.program;
  RunningProgram& client = *road.client;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string& words = said[i];
    CopiedFiles files;
    setenv("TOLVI_COPY_OWNER_SLOW", c.slow, 1);
    setenv("TOLVI_COPY_OWNER_XLIB_ERRORS", "1", 1);
    const bool copied = files.copy();
    unsetenv("TOLVI_COPY_OWNER_SLOW");
    unsetenv("TOLVI_COPY_OWNER_XLIB_ERRORS");
    ASSERT_TRUE(copied);
    ASSERT_TRUE(return_to(road.client->lines().front()));
    const std::string before = received_text(client);
    ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
    ASSERT_TRUE(program->wait_for_line(typed_line(words), 30s));
    EXPECT_TRUE(wait_reading({&*program, &client},
                             [&] { return received_text(client) == before + words; }, 20s))
        << received_text(client);
    const std::size_t pastes = std::count_if(client.lines().begin(), client.lines().end(),
                                             [](const auto& l) { return l.starts_with("paste "); });
    EXPECT_EQ(pastes, c.pasted ? i + 1 : i);
    if (c.pasted) {
      EXPECT_TRUE(files.owner->wait_for_line("lost", 20s));
      // Every form comes back, the one given late too.
      for (const auto& [target, bytes] : files.forms)
        EXPECT_TRUE(polling({&*program, &client},
                            [&] { return selection_text("clipboard", target) == bytes; }, 20s))
            << target << ": " << selection_text("clipboard", target);
    } else {
      files.owner->wait_until([] { return false; }, 500ms);
      EXPECT_FALSE(files.owner->has_line("lost"));
    }
    const std::string slow_target = std::string(c.slow).substr(0, std::string(c.slow).find('='));
    ASSERT_TRUE(files.owner->wait_for_line("answered " + slow_target, 20s));
    if (!c.pasted) {
      EXPECT_TRUE(polling({&*program, &*files.owner},
                          [] { return selection_text("clipboard") == "/home/user/notes.txt"; },
                          10s))
          << "the user's copy is gone";
    }
    files.owner->wait_until([] { return false; }, 500ms);
    EXPECT_EQ(files.owner->wait_exit(0ms), std::nullopt) << "the owner ended after its answer";
  }
}

// Words with a line break, into an ordinary window, over a copy whose owner does not give its text
// in time: typed, the line break would be a Return key (a chat window sends the message
// half-said). They are pasted all the same: the window gets the line break as text, never a
// Return key, and the log says that the user's copy could not be kept.
TEST_F(PasteRoad, WordsWithALineBreakArePastedOverACopyThatCannotBeKept) {
  const std::string words = "Dear team, the report is ready\nPlease read it before Monday";
  say_in_turn(world, {words});
  auto field = gtk_window(false);
  ASSERT_TRUE(field);
  ASSERT_TRUE(return_to(field->lines().front()));
  CopiedFiles files;
  setenv("TOLVI_COPY_OWNER_SLOW", "UTF8_STRING=20000", 1);
  const bool copied = files.copy();
  unsetenv("TOLVI_COPY_OWNER_SLOW");
  ASSERT_TRUE(copied);
  auto program = start_program();
  ASSERT_TRUE(program);
  ShownOnFailure shown{*program, &*field};

  ASSERT_TRUE(hold_dictate_chord_speaking(*program, 1500ms));
  ASSERT_TRUE(program->wait_for_line(typed_line(words), 30s));
  EXPECT_TRUE(wait_reading({&*program, &*field}, [&] { return field_text(*field) == words; }, 20s))
      << field_text(*field);
  EXPECT_TRUE(program->has_line("[dictation] the clipboard did not give the user's copy in time: "
                                "the words are pasted over it, and it could not be kept"));
  EXPECT_FALSE(field->has_line("key Return")) << "the line break went out as a Return key";
  EXPECT_FALSE(field->has_line("key KP_Enter"));
}

}  // namespace
}  // namespace tolvi::testing
