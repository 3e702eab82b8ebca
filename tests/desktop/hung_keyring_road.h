#pragma once
// The running program beside the key client, signed in or not, with the desktop keyring's daemon
// found so that a test can stop it (SIGSTOP: a busy or wedged keyring, as the program sees it).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/secure_store.h"
#include "fake/fake_brov.h"
#include "fake/fake_listen.h"
#include "keyring/keyring_helpers.h"
// Xlib's macros (None among them) last.
#include "desktop/road_programs.h"

namespace tolvi::testing {

// Whether a pill call of the program so far holds `text`.
inline bool pill_said(const RunningProgram& program, const std::string& text) {
  return std::any_of(program.lines().begin(), program.lines().end(), [&](const std::string& l) {
    return l.starts_with("[trace] pill_call:") && l.find(text) != std::string::npos;
  });
}

struct HungKeyringRoad {
  RoadWorld world;
  RoadPrograms road;
  pid_t daemon = 0;
  std::optional<Stopped> keyring;  // resumed first at the end

  // Starts the world and the program, the service saying `words` (set none to script it before
  // calling), signed in or out.
  ::testing::AssertionResult start(std::optional<std::string> words, bool signed_in) {
    if (!world.start()) return ::testing::AssertionFailure() << "the world did not start";
    if (signed_in && !world.signed_in_earlier())
      return ::testing::AssertionFailure() << "no session stored";
    return start_program(std::move(words), signed_in);
  }
  // The same, once the world has started and the test has stored what it needs.
  ::testing::AssertionResult start_program(std::optional<std::string> words, bool signed_in) {
    return start_program_until(std::move(words), signed_in ? "signed in" : "signed out",
                               std::chrono::seconds(60));
  }
  // The same, the program's ready line going on with `ready` within `limit`.
  ::testing::AssertionResult start_program_until(std::optional<std::string> words,
                                                 const std::string& ready,
                                                 std::chrono::seconds limit) {
    setenv("TOLVI_TEST_TRACE_CALLS", "1", 1);
    if (words) {
      fake::ListenScript script;
      script.final_text = *words;
      world.say(script);
    }
    if (!road.start(ready, limit))
      return ::testing::AssertionFailure() << "the program did not come up";
    daemon = keyring_daemon_pid();
    if (daemon <= 0) return ::testing::AssertionFailure() << "no keyring daemon";
    return ::testing::AssertionSuccess();
  }
  // Signs in with tokens that are always within a minute of their end, as the service gives
  // them too: no access token is ever usable without asking the keyring (or the service) again.
  bool signed_in_with_short_lived_tokens() {
    const auto short_lived = [] { return fake::make_access_token(std::time(nullptr) + 30); };
    world.brov.handle("POST", "/api/v1/auth/refresh", [short_lived](const fake::RecordedRequest&) {
      return fake::Answer::json(
          200, nlohmann::json{{"token", short_lived()}, {"refreshToken", "refresh-1"}}.dump());
    });
    return static_cast<bool>(auth::store_tokens(short_lived(), std::string_view("refresh-1")));
  }
  bool stop_keyring() { return keyring.emplace(daemon).ok(); }
  RunningProgram& program() { return *road.program; }
  RunningProgram& client() { return *road.client; }
  template <typename Done>
  bool until(Done done, std::chrono::milliseconds limit) {
    return wait_reading({&*road.program, &*road.client}, done, limit);
  }
  // A hold that speaks for `speak`, held again while a start is refused (a start while the words
  // before are on their way, and not waiting on the service, is refused: the user holds again);
  // true once its session began.
  ::testing::AssertionResult hold(std::chrono::milliseconds speak) {
    using namespace std::chrono_literals;
    RunningProgram& p = program();
    const std::size_t opened = lines_with(p, "[dictation] microphone open");
    const std::size_t sessions = lines_with(p, "[trace] spawn_session hold ");
    bool open = false;
    for (int attempt = 0; attempt < 40 && !open; ++attempt) {
      const std::size_t refused = lines_with(p, "[dictation] start ignored");
      if (!dictate_chord(true)) return ::testing::AssertionFailure() << "no key down";
      open = until(
                 [&] {
                   return lines_with(p, "[dictation] microphone open") > opened ||
                          lines_with(p, "[dictation] start ignored") > refused;
                 },
                 20s) &&
             lines_with(p, "[dictation] microphone open") > opened;
      if (open) std::this_thread::sleep_for(speak);
      if (!dictate_chord(false)) return ::testing::AssertionFailure() << "no key up";
      if (!open) until([] { return false; }, 500ms);
    }
    if (!open) return ::testing::AssertionFailure() << "the hold never started";
    if (!until([&] { return lines_with(p, "[trace] spawn_session hold ") > sessions; }, 20s))
      return ::testing::AssertionFailure() << "no session after the hold";
    return ::testing::AssertionSuccess();
  }
};

}  // namespace tolvi::testing
