// A user's actions while the desktop keyring has stopped answering (its daemon stopped with
// SIGSTOP, as a busy or wedged keyring looks to the program): holds of the dictate chord on the
// running program, its tray menu, and the settings page's Sign out button.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/secure_store.h"
#include "account/session_tokens.h"
#include "desktop/fake_tray_host.h"
#include "fake/fake_brov.h"
#include "fake/fake_listen.h"
#include "harness.h"
#include "keyring/keyring_helpers.h"
#include "settings_page.h"
#include "support/lines.h"
#include "windows/account_commands.h"
#include "windows/settings_window.h"
#include "windows/tray/tray.h"
// Xlib's macros (None among them) last.
#include "desktop/hung_keyring_road.h"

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
  const std::string words = "hello while the keyring sleeps";
  HungKeyringRoad road;
  ASSERT_TRUE(road.start(words, true));
  RunningProgram& program = road.program();
  RunningProgram& client = road.client();

  ASSERT_TRUE(road.stop_keyring());
  ASSERT_TRUE(dictate_chord(true));
  // The bus gives up on an unanswered keyring call after 25 s: a start that waited on the keyring
  // could not open the microphone within this wait, however loaded the machine.
  const bool open = wait_reading(
      {&program, &client}, [&] { return program.has_line("[dictation] microphone open"); }, 20s);
  if (open) std::this_thread::sleep_for(1500ms);  // the user speaks
  ASSERT_TRUE(dictate_chord(false));
  const bool ready_cue = pill_shown(program, "ready");
  const bool press = pill_shown(program, "press");
  const bool ended = open && wait_reading(
                                 {&program, &client},
                                 [&] { return program.has_line("[dictation] stop after "); }, 30s);
  road.keyring->resume();

  ASSERT_TRUE(open) << "the hold waited on the keyring";
  EXPECT_TRUE(ended);
  EXPECT_TRUE(press) << "no pill while the keyring did not answer";
  EXPECT_TRUE(ready_cue) << "the key-down cue forgot the session it had read";
  EXPECT_FALSE(program.has_line("[dictation] quiet hold (")) << "the hold was cut short";
  EXPECT_TRUE(wait_reading(
      {&program, &client}, [&] { return received_text(client) == words; }, 30s))
      << received_text(client);
}

// Signing out from the settings page while the keyring does not answer for longer than the bus
// waits (25 s): the session stays in the keyring, so the page says the sign-out did not finish,
// and nothing says or shows that the user signed out.
TEST(KeyringHangs, ASignOutTheKeyringDidNotTakeIsToldOnThePageAndChangesNothing) {
  ASSERT_TRUE(start_keyring());
  fake::ScopedFakeBrov brov;
  const std::string access = fake::make_access_token(4102444800, "ada@example.com");
  ASSERT_TRUE(auth::store_tokens(access, std::string_view("refresh-1")));
  const pid_t daemon = keyring_daemon_pid();
  ASSERT_GT(daemon, 0);
  LogCapture log;
  std::optional<Stopped> keyring;

  Harness h;
  h.load_web_folder();
  h.limit = 150s;
  const std::string scenario = std::string(kProgramPagePrelude) + R"JS(
(async () => {
  await until(() => document.querySelector('#account.signed-in'), 60000);
  let changed = 0;
  const pageHook = window.brovSettingsChanged;
  window.brovSettingsChanged = () => { changed += 1; if (pageHook) pageHook(); };
  await window.__TOLVI__.invoke('stop_keyring');
  const out = [...document.querySelectorAll('#account button')].find((b) => b.textContent === 'Sign out');
  out.click();
  // Its answer comes once the keyring's delete has failed or done.
  await until(() => !out.disabled, 90000);
  await sleep(300);
  const note = document.getElementById('note');
  report('result', { note: note.textContent, bad: note.classList.contains('bad'), changed,
                     card: document.getElementById('account').className });
})().catch((e) => report('result', { crash: String(e) }));
)JS";
  h.extra = [&](shell::Call& call, shell::App&) {
    if (call.command != "stop_keyring") return false;
    keyring.emplace(daemon);
    call.reply.ok(nullptr);
    return true;
  };
  h.done = [](Harness& x) { return x.reports.contains("result"); };
  h.start = [&](shell::App& app) {
    settings_window::open_settings(&app, "general");
    app.eval("settings", scenario);
  };
  ASSERT_EQ(h.run(), 0);
  ASSERT_TRUE(keyring && keyring->ok());
  keyring->resume();

  const Json& r = h.reports["result"];
  ASSERT_FALSE(r.contains("crash")) << r;
  EXPECT_EQ(r["note"], std::string(settings_window::kSignOutFailed));
  EXPECT_EQ(r["bad"], true);
  EXPECT_EQ(r["card"], "card account signed-in");
  EXPECT_EQ(r["changed"], 0) << "the page was told of a change";
  const auto lines = log.lines();
  EXPECT_FALSE(contains(lines, "[auth] signed out"));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("[auth] sign-out failed: the keychain did not delete it (");
  })) << ::testing::PrintToString(lines);
  // The session is still there for the tray, the account view and the next start.
  EXPECT_EQ(auth::read_session_entry(auth::kAccessTokenEntry, auth::MayPrompt::No), access);
  EXPECT_EQ(auth::read_session_entry(auth::kRefreshTokenEntry, auth::MayPrompt::No), "refresh-1");
  EXPECT_TRUE(tray::is_signed_in());
}

// The keyring stays stopped for longer than the bus waits for its answers (25 s a call), and no
// access token is usable without asking it: the reads of the session begun meanwhile fail, and
// that says nothing about the session. A hold made then still shows the ready cue and sends its
// words (no "Sign in to dictate"); each hold's words are typed once.
TEST(KeyringHangs, AReadTheKeyringNeverAnsweredLeavesTheUserSignedIn) {
  const std::string words = "still signed in.";
  HungKeyringRoad road;
  ASSERT_TRUE(road.world.start());
  ASSERT_TRUE(road.signed_in_with_short_lived_tokens());
  ASSERT_TRUE(road.start_program(words, true));
  RunningProgram& program = road.program();
  RunningProgram& client = road.client();
  const auto ready_cues = [&] {
    return std::count_if(program.lines().begin(), program.lines().end(), [](const std::string& l) {
      return l.starts_with("[trace] show_pill:") &&
             l.find("\"state\":\"ready\"") != std::string::npos;
    });
  };

  ASSERT_TRUE(road.stop_keyring());
  // A first hold asks the keyring at its key-down; the two reads of that question (the access
  // token, then the refresh token) each wait out the bus.
  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
  road.until([] { return false; }, 60s);

  const auto cues_before = ready_cues();
  const std::size_t ended_before = lines_with(program, "[trace] session end hold ");
  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
  const bool ready_cue = ready_cues() > cues_before;
  const bool settled = road.until(
      [&] { return lines_with(program, "[trace] session end hold ") > ended_before; }, 60s);
  road.keyring->resume();

  EXPECT_TRUE(ready_cue) << "the key-down cue took the failed read for a signed-out user";
  ASSERT_TRUE(settled);
  EXPECT_FALSE(program.has_line("[dictation] failed: signed_out"));
  EXPECT_TRUE(road.until([&] { return received_text(client) == words + words; }, 60s))
      << received_text(client);
}

// The keyring stops answering before the program starts, as a keyring slow to come up at a login
// looks to it: the start's read of the session waits out the bus and says nothing of a sign-out.
// A hold made then is taken as signed in and waits for the keyring ("Waiting for the keyring"),
// its clip kept in memory; once the keyring answers, its words are sent and typed, and so are
// those of the next hold.
TEST(KeyringHangs, AProgramStartedBeforeTheKeyringAnswersSendsItsHoldsOnceItDoes) {
  const std::string words = "said before the keyring woke.";
  HungKeyringRoad road;
  ASSERT_TRUE(road.world.start());
  ASSERT_TRUE(road.world.signed_in_earlier());
  const pid_t daemon = keyring_daemon_pid();
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(road.keyring.emplace(daemon).ok());
  // Opening the keyring's connection waits out the bus twice (25 s each).
  ASSERT_TRUE(road.start_program_until(words, "", 150s));
  RunningProgram& program = road.program();
  RunningProgram& client = road.client();
  EXPECT_TRUE(program.has_line("[app] ready: the keyring did not answer"));

  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
  const bool waiting =
      road.until([&] { return pill_said(program, "Waiting for the keyring"); }, 60s);
  road.keyring->resume();
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(road.until([&] { return received_text(client) == words; }, 120s))
      << received_text(client);
  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
  EXPECT_TRUE(road.until([&] { return received_text(client) == words + words; }, 60s))
      << received_text(client);

  EXPECT_FALSE(program.has_line("[app] ready: signed out"));
  EXPECT_FALSE(program.has_line("[dictation] failed: signed_out"));
  EXPECT_FALSE(pill_said(program, "Sign in to dictate"));
}

// A signed-out user holds the chord while the keyring does not answer: the hold ends as it ends
// with a keyring that answers ("Sign in to dictate"), and none of its audio is kept or sent.
TEST(KeyringHangs, ASignedOutHoldSaysSignInAndKeepsNothing) {
  HungKeyringRoad road;
  ASSERT_TRUE(road.start("words of nobody", false));
  RunningProgram& program = road.program();
  RunningProgram& client = road.client();

  ASSERT_TRUE(road.stop_keyring());
  ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
  // The keyring answers again once the hold's outcome is told, or once its session gave up on
  // the upload and keeps the clip.
  const bool settled = wait_reading(
      {&program, &client},
      [&] {
        return program.has_line("[trace] notice:") ||
               program.has_line("[dictation] upload not answered after ");
      },
      60s);
  road.keyring->resume();
  ASSERT_TRUE(settled);
  EXPECT_TRUE(wait_reading(
      {&program, &client}, [&] { return program.has_line("[trace] notice:"); }, 60s));
  EXPECT_TRUE(program.has_line("[dictation] failed: signed_out"));
  EXPECT_TRUE(program.has_line("[trace] notice:SignedOut hold 1"));
  EXPECT_FALSE(program.has_line("[dictation] upload not answered after "));
  EXPECT_TRUE(kept_clips().empty()) << kept_clips().size() << " clips kept";
  EXPECT_TRUE(road.world.brov.requests_to("POST", std::string(fake::kUploadPath)).empty());
  EXPECT_EQ(received_text(client), "");
}

// Hands-free listening started from the tray while the keyring does not answer: the tray's item
// says what choosing it does ("Stop dictating") from what it knew of the account, and choosing
// it stops the dictation, whose words are typed once the keyring is back.
TEST(KeyringHangs, TheTrayItemFollowsHandsFreeListeningWithoutTheKeyring) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  const std::string words = "hands free while the keyring sleeps";
  fake::ListenScript script;
  script.final_text = words;
  world.say(script);
  RunningProgram client({TOLVI_KEY_CLIENT});
  ASSERT_TRUE(client.wait_for_line("ready ", 10s));
  ASSERT_TRUE(announce_in_front(client.lines().front()));
  FakeTrayHost host;
  RunningProgram program({program_path(), "--autostart"});
  ShownOnFailure shown{program, &client};
  const std::string item = host.wait_for_item(60s).value_or("");
  ASSERT_FALSE(item.empty()) << "no item registered";
  const auto menu_has = [&](const std::string& line) {
    const auto lines = host.menu_lines(item);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  const auto until = [&](auto done, std::chrono::milliseconds limit) {
    return wait_reading({&program, &client}, done, limit);
  };
  ASSERT_TRUE(until([&] { return menu_has("Dictate|on"); }, 60s))
      << ::testing::PrintToString(host.menu_lines(item));
  const pid_t daemon = keyring_daemon_pid();
  ASSERT_GT(daemon, 0);

  std::optional<Stopped> keyring;
  ASSERT_TRUE(keyring.emplace(daemon).ok());
  ASSERT_TRUE(until([&] { return host.click(item, "Dictate"); }, 30s));
  ASSERT_TRUE(until([&] { return program.has_line("[dictation] microphone open"); }, 30s));
  // While the keyring stays stopped.
  const bool says_stop = until([&] { return menu_has("Stop dictating|on"); }, 40s);
  const auto shown_then = host.menu_lines(item);
  if (says_stop) std::this_thread::sleep_for(1500ms);  // the user speaks
  const bool chosen = says_stop && host.click(item, "Stop dictating");
  const bool stopped =
      chosen && until([&] { return program.has_line("[dictation] stop after "); }, 30s);
  keyring->resume();

  ASSERT_TRUE(says_stop) << ::testing::PrintToString(shown_then);
  EXPECT_TRUE(contains(shown_then, "Signed in as user@example.com|off"))
      << ::testing::PrintToString(shown_then);
  ASSERT_TRUE(stopped) << "choosing the item did not stop the dictation";
  EXPECT_EQ(lines_with(program, "[dictation] toggle: start (hands-free)"), 1u)
      << "choosing the item started another dictation";
  EXPECT_TRUE(until([&] { return received_text(client) == words; }, 60s)) << received_text(client);
  EXPECT_TRUE(until([&] { return menu_has("Dictate|on"); }, 30s))
      << ::testing::PrintToString(host.menu_lines(item));
}

// After a sign-out the hung keyring did not take, the keyring answers again and the user's next
// step succeeds: the note that the sign-out did not finish goes.
struct AfterFailedSignOut {
  const char* name;
  // What the user does then, in the page: signs out again, or the session is replaced by a new
  // sign-in of another account (stored, and the page told, as a finished sign-in does).
  const char* step;
};

void PrintTo(const AfterFailedSignOut& step, std::ostream* out) {
  *out << step.name;
}

class KeyringHangsNote : public ::testing::TestWithParam<AfterFailedSignOut> {};

TEST_P(KeyringHangsNote, TheSignOutNoteGoesOnceALaterStepSucceeds) {
  ASSERT_TRUE(start_keyring());
  fake::ScopedFakeBrov brov;
  ASSERT_TRUE(auth::store_tokens(fake::make_access_token(4102444800, "ada@example.com"),
                                 std::string_view("refresh-1")));
  const pid_t daemon = keyring_daemon_pid();
  ASSERT_GT(daemon, 0);
  std::optional<Stopped> keyring;

  Harness h;
  h.load_web_folder();
  h.limit = 150s;
  const std::string scenario = std::string(kProgramPagePrelude) + R"JS(
(async () => {
  await until(() => document.querySelector('#account.signed-in'), 60000);
  const signOut = () => [...document.querySelectorAll('#account button')].find((b) => b.textContent === 'Sign out');
  const note = document.getElementById('note');
  await window.__TOLVI__.invoke('stop_keyring');
  signOut().click();
  await until(() => note.textContent !== '', 90000);
  const failed = { note: note.textContent, bad: note.classList.contains('bad') };
  await until(() => !signOut().disabled, 30000);
  await window.__TOLVI__.invoke('resume_keyring');
  if (STEP === 'sign out') {
    signOut().click();
    await until(() => document.querySelector('#account.signed-out'), 60000);
  } else {
    await window.__TOLVI__.invoke('sign_in_as', { email: 'bob@example.com' });
    await until(() => document.getElementById('account').textContent.includes('bob@example.com'), 60000);
  }
  // The page's own handlers have run once the card shows the new state.
  await sleep(300);
  report('result', { failed, note: note.textContent, bad: note.classList.contains('bad'),
                     card: document.getElementById('account').className });
})().catch((e) => report('result', { crash: String(e) }));
)JS";
  const std::string step = GetParam().step;
  h.extra = [&](shell::Call& call, shell::App& app) {
    if (call.command == "stop_keyring") {
      keyring.emplace(daemon);
    } else if (call.command == "resume_keyring") {
      keyring->resume();
    } else if (call.command == "sign_in_as") {
      const auto stored = auth_flow::store_sign_in_tokens(
          fake::make_access_token(4102444800, call.args["email"].get<std::string>()),
          std::string("refresh-2"));
      if (!stored) {
        call.reply.fail(stored.error());
        return true;
      }
      settings_window::settings_changed(&app);
    } else {
      return false;
    }
    call.reply.ok(nullptr);
    return true;
  };
  h.done = [](Harness& x) { return x.reports.contains("result"); };
  h.start = [&](shell::App& app) {
    settings_window::open_settings(&app, "general");
    app.eval("settings", "const STEP = '" + step + "';\n" + scenario);
  };
  ASSERT_EQ(h.run(), 0);
  if (keyring) keyring->resume();

  const Json& r = h.reports["result"];
  ASSERT_FALSE(r.contains("crash")) << r;
  EXPECT_EQ(r["failed"]["note"], std::string(settings_window::kSignOutFailed));
  EXPECT_EQ(r["failed"]["bad"], true);
  EXPECT_EQ(r["note"], std::string()) << r;
  EXPECT_EQ(r["bad"], false);
  EXPECT_EQ(r["card"], step == "sign out" ? "card account signed-out" : "card account signed-in");
}

INSTANTIATE_TEST_SUITE_P(Steps, KeyringHangsNote,
                         ::testing::Values(AfterFailedSignOut{"SignOutAgain", "sign out"},
                                           AfterFailedSignOut{"SignInAnew", "sign in"}),
                         [](const ::testing::TestParamInfo<AfterFailedSignOut>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace tolvi::testing
