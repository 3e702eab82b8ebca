// A user changes the dictate key in the running program: the settings window opened from a
// second launch, the Keys section clicked, a new chord recorded by pressing it through XTEST, the
// chord kept in hotkeys.json and shown in its row, and then the new chord dictates into a focused
// client while the old one no longer does.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <cstdlib>
#include <filesystem>

#include "fake/fake_listen.h"
// Xlib's macros (None among them) last.
#include "desktop/road_programs.h"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;

const std::string kWords = "a new key for my words";

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SettingsKeysRoad, AUserRecordsANewDictateChordAndDictatesWithIt) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  fake::ListenScript script;
  script.final_text = kWords;
  world.say(script);
  RoadPrograms road;
  ASSERT_TRUE(road.start("signed in"));
  RunningProgram& program = *road.program;

  // The user opens the settings from the launcher: a second launch hands over to the first.
  RunningProgram second({program_path()});
  ASSERT_TRUE(program.wait_for_line("[settings] shown ", 60s));
  std::optional<std::pair<int, int>> corner;
  ASSERT_TRUE(program.wait_until([&] { return (corner = settings_corner()).has_value(); }, 20s))
      << "no settings window on the screen";
  const auto [x0, y0] = *corner;

  // Keys in the sidebar, then the dictation key's Change, then "Record your own"; the page may
  // still be drawing, so the user clicks again until the program is asked to record.
  Keyboard keyboard;
  bool recording = false;
  for (int attempt = 0; attempt < 8 && !recording; ++attempt) {
    keyboard.click(x0 + 68, y0 + 145);
    std::this_thread::sleep_for(300ms);
    keyboard.click(x0 + 791, y0 + 163);
    std::this_thread::sleep_for(300ms);
    keyboard.click(x0 + 347, y0 + 390);
    recording = program.wait_for_line("[hotkeys] recording for dictate", 10s);
  }
  ASSERT_TRUE(recording) << "the program was never asked to record";

  // The new chord, held and let go.
  keyboard.press(XK_Alt_L);
  keyboard.press(XK_Super_L);
  std::this_thread::sleep_for(150ms);
  keyboard.release(XK_Super_L);
  keyboard.release(XK_Alt_L);
  ASSERT_TRUE(program.wait_for_line("[hotkeys] set dictate Alt+Super: bound", 20s));
  // The key file is written behind the answer, as the keys are applied.
  const auto key_file = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "dev.brov.dictation" / "hotkeys.json";
  EXPECT_TRUE(program.wait_until(
      [&] { return file_text(key_file).find("\"dictate\": \"Alt+Super\"") != std::string::npos; }, 10s))
      << file_text(key_file);

  // The user clicks back into the client, and holds the new chord while speaking.
  ASSERT_TRUE(announce_in_front(road.client->lines().front()));
  {
    unsigned long client = 0;
    ASSERT_EQ(std::sscanf(road.client->lines().front().c_str(), "ready %lu", &client), 1);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XSetInputFocus(d, client, RevertToParent, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
  }
  const std::size_t opened = lines_with(program, "[dictation] microphone open");
  keyboard.press(XK_Alt_L);
  keyboard.press(XK_Super_L);
  ASSERT_TRUE(program.wait_until([&] { return lines_with(program, "[dictation] microphone open") > opened; }, 20s));
  std::this_thread::sleep_for(1500ms);
  keyboard.release(XK_Super_L);
  keyboard.release(XK_Alt_L);
  ASSERT_TRUE(wait_reading({&program, &*road.client}, [&] { return received_text(*road.client) == kWords; }, 30s))
      << "received: " << received_text(*road.client);

  // The old chord no longer starts anything.
  const std::size_t starts = lines_with(program, "[dictation] microphone open");
  ASSERT_TRUE(hold_dictate_chord(1500ms));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(lines_with(program, "[dictation] microphone open"), starts);
  EXPECT_EQ(received_text(*road.client), kWords);
}

}  // namespace
}  // namespace tolvi::testing
