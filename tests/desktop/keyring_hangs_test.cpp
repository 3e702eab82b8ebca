// A user's actions while the desktop keyring has stopped answering (its daemon stopped with
// SIGSTOP, as a busy or wedged keyring looks to the program): a hold of the dictate chord on the
// running program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "fake/fake_brov.h"
#include "fake/fake_listen.h"
#include "keyring/keyring_helpers.h"
// Xlib's macros (None among them) last.
#include "desktop/road_programs.h"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;

// Whether a trace line of the program shows the pill in `state` ("[trace] show_pill:{...}").
bool pill_shown(const RunningProgram& program, const std::string& state) {
  for (const auto& line : program.lines())
    if (line.find("[trace] show_pill:") != std::string::npos &&
        line.find("\"state\":\"" + state + "\"") != std::string::npos)
      return true;
  return false;
}

// The hold's key-down cue asks whether a session is stored; it must not wait on the keyring for
// that. The pill comes up and the hold lasts as long as the keys are held; once the keyring is
// back, the words are typed.
TEST(KeyringHangs, AHoldShowsThePillAtOnceAndDictates) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  setenv("TOLVI_TEST_TRACE_CALLS", "1", 1);
  const std::string words = "hello while the keyring sleeps";
  fake::ListenScript script;
  script.final_text = words;
  world.say(script);
  RoadPrograms road;
  ASSERT_TRUE(road.start("signed in"));
  RunningProgram& program = *road.program;
  RunningProgram& client = *road.client;
  const pid_t daemon = keyring_daemon_pid();
  ASSERT_GT(daemon, 0);

  std::optional<Stopped> keyring;
  ASSERT_TRUE(keyring.emplace(daemon).ok());
  ASSERT_TRUE(dictate_chord(true));
  // The bus gives up on an unanswered keyring call after 25 s: a start that waited on the keyring
  // could not open the microphone within this wait, however loaded the machine.
  const bool open = wait_reading(
      {&program, &client}, [&] { return program.has_line("[dictation] microphone open"); }, 20s);
  if (open) std::this_thread::sleep_for(1500ms);  // the user speaks
  ASSERT_TRUE(dictate_chord(false));
  const bool ready_cue = pill_shown(program, "ready");
  const bool press = pill_shown(program, "press");
  const bool ended = open && wait_reading({&program, &client}, [&] {
    return program.has_line("[dictation] stop after ");
  }, 30s);
  keyring->resume();

  ASSERT_TRUE(open) << "the hold waited on the keyring";
  EXPECT_TRUE(ended);
  EXPECT_TRUE(press) << "no pill while the keyring did not answer";
  EXPECT_TRUE(ready_cue) << "the key-down cue forgot the session it had read";
  EXPECT_FALSE(program.has_line("[dictation] quiet hold (")) << "the hold was cut short";
  EXPECT_TRUE(wait_reading({&program, &client}, [&] { return received_text(client) == words; },
                           30s))
      << received_text(client);
}

}  // namespace
}  // namespace tolvi::testing
