// Pasted words in the running program, at the edges a user meets: a window that takes the paste as
// nothing, a window busy while the focus moves on, a clipboard manager reading every clipboard, a
// copy of files made before the dictation, a copy made while the pasted words wait, and a quit
// while the user's clipboard is still to come back. Each dictation is held through XTEST with the
// fake service answering, as in the other road tests.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/fs.h"
// Xlib's macros (None among them) last.
#include "desktop/road.h"
#include "desktop/road_programs.h"
#include "desktop/shown_on_failure.h"
#include "desktop/clipboard_manager.h"
#include "desktop/copied_files.h"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;

// The user copied `text` in another application (xclip serves it).
bool user_copies(const std::string& text) {
  if (std::system(("printf '%s' '" + text + "' | xclip -selection clipboard -i >/dev/null 2>&1")
                      .c_str()) != 0)
    return false;
  for (int i = 0; i < 400; ++i) {
    if (selection_text("clipboard") == text) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string typed_line(const std::string& words) {
  return "[dictation] typed " + std::to_string(words.size()) + " characters";
}

// A GTK window with one text field, or (`label`) one that holds only a label.
std::unique_ptr<RunningProgram> gtk_window(bool label) {
  if (label) setenv("TOLVI_TEXT_FIELD_LABEL", "1", 1);
  auto window = std::make_unique<RunningProgram>(std::vector<std::string>{TOLVI_TEXT_FIELD});
  unsetenv("TOLVI_TEXT_FIELD_LABEL");
  if (!window->wait_for_line("ready ", 20s)) return nullptr;
  return window;
}

// The text field's text as it stands now.
std::string field_text(const RunningProgram& field) {
  std::string text;
  for (const auto& line : field.lines())
    if (line.starts_with("text ")) {
      text.clear();
      for (std::size_t i = 5; i + 1 < line.size(); i += 2)
        text.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
  return text;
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
  EXPECT_FALSE(program->has_line("go anyway"));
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
  EXPECT_TRUE(program->has_line(typed_line(words)));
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

  Keyboard keys;
  ASSERT_TRUE(keys.ok());
  keys.press(XK_Alt_L);
  keys.press(XK_Shift_L);
  keys.press(XK_v);
  keys.release(XK_v);
  keys.release(XK_Shift_L);
  keys.release(XK_Alt_L);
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

}  // namespace
}  // namespace tolvi::testing
