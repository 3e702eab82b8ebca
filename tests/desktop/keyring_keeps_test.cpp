// What a dictation keeps (its words in the history, its clip to send again) while the desktop
// keyring, which gives the key they are sealed with, has stopped answering (its daemon stopped
// with SIGSTOP) or is locked, and what the pill says when the service, not the keyring, holds the
// words up: holds on the running program, and its quit.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "account/history/history.h"
#include "account/saved_dictations.h"
#include "account/secure_store.h"
#include "desktop/fake_notifications.h"
#include "fake/fake_brov.h"
#include "fake/fake_listen.h"
#include "settings/paths.h"
// Xlib's macros (None among them) last.
#include "desktop/hung_keyring_road.h"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;

// The kept history's texts, oldest first, as the program's next start would read them (with the
// key made before the program started: a read here must not make one of its own).
std::vector<std::string> kept_texts() {
  std::vector<std::string> texts;
  for (const auto& item : dictation_history::page_entries(50, std::nullopt, std::nullopt).items)
    texts.insert(texts.begin(), item.text);
  return texts;
}

// Holds made while the keyring does not answer, each as soon as the words of the one before are
// typed: the words of each are typed at once and in the order said (the session's token was read
// before), and their keeps in the history wait for the keyring's key. One read of the key outlasts
// the bus's wait (25 s); the keeps are made as soon as the keyring answers the next. A last hold
// whose words did not come (the service is away) leaves its clip to keep, which the data folder
// then refuses: the pill says so.
TEST(KeyringHangs, HoldsAreTypedAtOnceInOrderAndKeptOnceTheKeyringAnswers) {
  const std::vector<std::string> said = {"first words.", "then the second.", "and the third."};
  HungKeyringRoad road;
  ASSERT_TRUE(road.world.start());
  ASSERT_TRUE(road.world.signed_in_earlier());
  ASSERT_TRUE(dictation_history::history_key());
  say_in_turn(road.world, said);
  ASSERT_TRUE(road.start_program(std::nullopt, true));
  RunningProgram& program = road.program();
  RunningProgram& client = road.client();

  ASSERT_TRUE(road.stop_keyring());
  std::string typed;
  for (const std::string& words : said) {
    ASSERT_TRUE(hold_dictate_chord_speaking(program, 1000ms));
    typed += words;
    ASSERT_TRUE(road.until([&] { return received_text(client) == typed; }, 30s))
        << "typed while the keyring does not answer: " << received_text(client);
  }
  EXPECT_EQ(lines_with(program, "[dictation] start ignored"), 0u);
  // The last hold's words do not come: the service takes no upload, and every live socket
  // closes as soon as it opens (the one waiting for the next hold too).
  road.world.brov.answer("POST", std::string(fake::kUploadPath), fake::Answer::dropped());
  fake::ListenScript closing;
  closing.brk = fake::ListenScript::Break::Close;
  road.world.listen->script(closing);
  const auto sockets = road.world.listen->connections();
  for (std::size_t i = 0; i < sockets.size(); ++i)
    if (!sockets[i].closed) road.world.listen->close(i, 1000, "");
  std::filesystem::create_directories(*lib::app_data_dir());
  std::ofstream(*lib::app_data_dir() / offline::kPendingFolder) << "not a folder";
  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1000ms));
  ASSERT_TRUE(road.until([&] { return program.has_line("[trace] notice:SavedOffline"); }, 30s));
  ASSERT_TRUE(road.until(
      [&] { return program.has_line("[dictation] what was said waits to be kept"); }, 60s));
  road.keyring->resume();

  EXPECT_TRUE(polling({&program, &client}, [&] { return kept_texts() == said; }, 30s))
      << ::testing::PrintToString(kept_texts());
  EXPECT_TRUE(road.until(
      [&] { return pill_said(program, "Your words could not be kept"); }, 30s));
  EXPECT_FALSE(pill_said(program, "The service is slow"));
  EXPECT_EQ(received_text(client), typed);
}

// The program quits (a logout's SIGTERM) while the keeps of two dictations still wait for the
// keyring (paste last still brings the newest of them meanwhile): it ends within its bound, and says in its log and on the desktop how many dictations
// could not be kept, their words having been typed.
TEST(KeyringHangs, AQuitWhileKeepsWaitSaysHowManyCouldNotBeKept) {
  FakeNotifications notices;
  const std::string words = "before the quit.";
  HungKeyringRoad road;
  ASSERT_TRUE(road.start(words, true));
  RunningProgram& program = road.program();
  RunningProgram& client = road.client();

  ASSERT_TRUE(road.stop_keyring());
  for (const std::string& typed : {words, words + words}) {
    ASSERT_TRUE(hold_dictate_chord_speaking(program, 1000ms));
    ASSERT_TRUE(road.until([&] { return received_text(client) == typed; }, 30s))
        << received_text(client);
  }
  // Paste last brings the newest words, which still wait for their keep.
  {
    Keyboard keyboard;
    keyboard.press(XK_Alt_L);
    keyboard.press(XK_Shift_L);
    keyboard.tap(XK_v);
    keyboard.release(XK_Shift_L);
    keyboard.release(XK_Alt_L);
  }
  ASSERT_TRUE(road.until([&] { return received_text(client) == words + words + words; }, 30s))
      << "paste last while the keyring hangs: " << received_text(client);
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  // The notification service answers on this thread while the program ends.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (program.fd() >= 0 && std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    road.until([] { return false; }, 20ms);
  }
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  road.keyring->resume();

  ASSERT_LT(program.fd(), 0) << "the program did not end";
  EXPECT_TRUE(program.has_line(
      "[dictation] quit before the keyring gave this computer's key: 2 dictations could not be "
      "kept (2 typed and not in the history, 0 not sent)"));
  const auto told = std::find_if(notices.seen.begin(), notices.seen.end(), [](const auto& n) {
    return n.title == "Tolvi could not keep 2 dictations";
  });
  ASSERT_NE(told, notices.seen.end()) << notices.seen.size() << " notifications";
  EXPECT_EQ(told->body,
            "The keyring did not answer before Tolvi quit. 2 dictations typed meanwhile are not "
            "in your history.");
  EXPECT_FALSE(program.has_line("[app] the quit took longer than"));
}

// The keyring is locked after the program read the session's token (as a screen lock may lock
// it): a hold is typed with the token known, and its keep in the history waits for a key the
// locked keyring refuses at once. A quit (a logout's SIGTERM) says how many dictations could not
// be kept without waiting out its time for them: no read of the keyring is under way.
TEST(KeyringHangs, AQuitWithTheKeyringLockedSaysWhatCouldNotBeKeptWithoutWaiting) {
  FakeNotifications notices;
  const std::string words = "typed, then locked.";
  HungKeyringRoad road;
  ASSERT_TRUE(road.world.start());
  ASSERT_TRUE(road.world.signed_in_earlier());
  ASSERT_TRUE(dictation_history::history_key());
  ASSERT_TRUE(road.start_program(words, true));
  RunningProgram& program = road.program();
  RunningProgram& client = road.client();

  ASSERT_NO_FATAL_FAILURE(lock_default_collection());
  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1000ms));
  ASSERT_TRUE(road.until([&] { return received_text(client) == words; }, 30s))
      << received_text(client);
  ASSERT_TRUE(road.until(
      [&] {
        return program.has_line("[trace] session end hold 1") &&
               program.has_line("[dictation] what was said waits to be kept");
      },
      60s));
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  // The notification service answers on this thread while the program ends.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (program.fd() >= 0 && std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    road.until([] { return false; }, 20ms);
  }
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);

  ASSERT_LT(program.fd(), 0) << "the program did not end";
  EXPECT_TRUE(program.has_line(
      "[dictation] quit before the keyring gave this computer's key: 1 dictation could not be "
      "kept (1 typed and not in the history, 0 not sent)"));
  EXPECT_TRUE(std::any_of(notices.seen.begin(), notices.seen.end(), [](const auto& n) {
    return n.title == "Tolvi could not keep 1 dictation";
  })) << notices.seen.size() << " notifications";
  // A quit signal gives the words 6 s (4 s while the program holds the clipboard): one that
  // waited for the keep waited all of that.
  std::uint64_t waited = 0;
  for (const std::string& line : program.lines())
    if (const auto at = line.find("[dictation] quit waited "); at != std::string::npos)
      waited = std::stoull(line.substr(at + 24));
  EXPECT_LT(waited, 4000u) << "the quit waited for keeps the locked keyring could not make";
}

// The session's token is within a minute of its end, and the service does not answer its refresh
// for a while (a laptop woken on a slow network): the keyring is fine, so the pill says that the
// service is slow, not the keyring, and the clip is kept, then typed once the service answers.
TEST(KeyringHangs, ARefreshTheServiceIsSlowToAnswerIsNotToldAsTheKeyring) {
  const std::string words = "slow network, fine keyring.";
  HungKeyringRoad road;
  ASSERT_TRUE(road.world.start());
  ASSERT_TRUE(auth::store_tokens(fake::make_access_token(std::time(nullptr) + 30),
                                 std::string_view("refresh-1")));
  const auto renewed = [] {
    return fake::Answer::json(
        200, nlohmann::json{{"token", fake::make_access_token(std::time(nullptr) + 3600)},
                            {"refreshToken", "refresh-1"}}
                 .dump());
  };
  const std::string refresh_path = "/api/v1/auth/refresh";
  road.world.brov.answer("POST", refresh_path, fake::Answer::delayed(600s, renewed()));
  ASSERT_TRUE(road.start_program(words, true));
  RunningProgram& program = road.program();
  RunningProgram& client = road.client();

  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
  const bool kept = road.until([&] { return pill_said(program, "your words are kept"); }, 60s);
  road.world.brov.answer("POST", refresh_path, renewed());
  road.world.brov.answer_delayed_now();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(pill_said(program, "The service is slow"));
  EXPECT_FALSE(pill_said(program, "Waiting for the keyring"));
  EXPECT_TRUE(road.until([&] { return received_text(client) == words; }, 90s))
      << received_text(client);
}

// Uploads that wait for a token only the keyring can give (every token the service gives is
// within a minute of its end, so none is known to be usable): the pill says that it is the
// keyring, not the service, that holds the words up, and each clip waits in memory to be kept,
// is kept once the keyring answers, then sent and typed once. The first clip's keeper could not
// be started (as when the system has no thread to give): the next clip starts it.
TEST(KeyringHangs, ClipsTheKeyringHoldsUpSaySoAndAreEachKeptAndTypedOnce) {
  const std::string words = "held up by the keyring.";
  HungKeyringRoad road;
  ASSERT_TRUE(road.world.start());
  ASSERT_TRUE(road.signed_in_with_short_lived_tokens());
  // The live socket closes as soon as it opens: the words come by the upload.
  fake::ListenScript closing;
  closing.final_text = words;
  closing.brk = fake::ListenScript::Break::Close;
  road.world.say(closing);
  setenv("TOLVI_TEST_KEEPER_START_FAILS", "1", 1);
  const auto started = road.start_program(std::nullopt, true);
  unsetenv("TOLVI_TEST_KEEPER_START_FAILS");
  ASSERT_TRUE(started);
  RunningProgram& program = road.program();
  RunningProgram& client = road.client();

  ASSERT_TRUE(road.stop_keyring());
  // The second hold begins while the first waits, which then gives up and keeps its clip.
  ASSERT_TRUE(road.hold(1000ms));
  ASSERT_TRUE(road.hold(1500ms));
  ASSERT_TRUE(road.until([&] { return pill_said(program, "Waiting for the keyring"); }, 60s));
  road.keyring->resume();

  EXPECT_FALSE(pill_said(program, "The service is slow"));
  EXPECT_TRUE(program.has_line("[dictation] the keeper could not be started"));
  EXPECT_TRUE(road.until([&] { return received_text(client) == words + words; }, 60s))
      << received_text(client);
  road.until([] { return false; }, 2s);  // nothing more comes
  EXPECT_EQ(received_text(client), words + words);
  EXPECT_TRUE(kept_clips().empty()) << kept_clips().size() << " clips still kept";
}

}  // namespace
}  // namespace tolvi::testing
