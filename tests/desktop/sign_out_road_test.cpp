// A user signs out in the running program's settings window right after a dictation, then holds
// the dictate chord again. The live socket the program had opened ahead for that hold, with the
// account's token, is closed at the sign-out and takes none of its audio: the hold ends with
// "Sign in to dictate" and types nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake/fake_listen.h"
// Xlib's macros (None among them) last.
#include "desktop/road_programs.h"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;

// Where the General section's Sign out button is in the settings window (window px), right of
// the account's plan.
constexpr int kSignOutX = 778;
constexpr int kSignOutY = 179;

bool pill_said(const RunningProgram& program, const std::string& text) {
  return std::any_of(program.lines().begin(), program.lines().end(), [&](const std::string& l) {
    return l.starts_with("[trace] pill_call:") && l.find(text) != std::string::npos;
  });
}

TEST(SignOutRoad, ASignOutClosesTheSocketOpenedAheadAndTheNextHoldSendsItNothing) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  const std::string words = "said before signing out";
  fake::ListenScript script;
  script.final_text = words;
  world.say(script);
  setenv("TOLVI_TEST_TRACE_CALLS", "1", 1);  // what the pill is told
  RoadPrograms road;
  const bool started = road.start("signed in");
  unsetenv("TOLVI_TEST_TRACE_CALLS");
  ASSERT_TRUE(started);
  RunningProgram& program = *road.program;
  RunningProgram& client = *road.client;

  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
  ASSERT_TRUE(wait_reading({&program, &client}, [&] { return received_text(client) == words; }, 30s))
      << received_text(client);
  // The program opens a socket ahead for the next hold.
  ASSERT_TRUE(polling(
      {&program, &client},
      [&] {
        const auto connections = world.listen->connections();
        return connections.size() >= 2 && !connections.back().closed;
      },
      30s))
      << "no socket was opened ahead";

  // The user opens the settings from the launcher (they open on General) and clicks Sign out; the
  // page may still be drawing, so the user clicks again until it answers.
  RunningProgram second({program_path()});
  ASSERT_TRUE(program.wait_for_line("[settings] shown ", 60s));
  std::optional<std::pair<int, int>> corner;
  ASSERT_TRUE(program.wait_until([&] { return (corner = settings_corner()).has_value(); }, 20s))
      << "no settings window on the screen";
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ok());
  bool signed_out = false;
  for (int attempt = 0; attempt < 8 && !signed_out; ++attempt) {
    keyboard.click(corner->first + kSignOutX, corner->second + kSignOutY);
    signed_out = wait_reading(
        {&program, &client}, [&] { return program.has_line("[auth] signed out"); }, 5s);
  }
  ASSERT_TRUE(signed_out) << "the sign-out was never asked for";
  const std::vector<fake::ListenConnection> at_sign_out = world.listen->connections();

  // Back in the application, the user holds the chord and speaks.
  ASSERT_TRUE(return_to(client.lines().front()));
  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
  EXPECT_TRUE(wait_reading(
      {&program, &client}, [&] { return pill_said(program, "Sign in to dictate"); }, 30s));
  EXPECT_TRUE(program.has_line("[dictation] failed: signed_out"));
  EXPECT_EQ(received_text(client), words);
  // Every socket opened before the sign-out is closed and got no audio since; none opened after.
  const std::vector<fake::ListenConnection> now = world.listen->connections();
  ASSERT_EQ(now.size(), at_sign_out.size());
  for (std::size_t i = 0; i < now.size(); ++i) {
    SCOPED_TRACE("socket " + std::to_string(i));
    EXPECT_TRUE(now[i].closed);
    EXPECT_EQ(now[i].audio_bytes(), at_sign_out[i].audio_bytes());
  }
}

}  // namespace
}  // namespace tolvi::testing
