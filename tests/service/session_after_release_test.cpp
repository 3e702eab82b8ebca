// The session after release against the fake service over TLS, one case per way a hold can end:
// its pill states, phases, device events, kept history, statistics and kept clips, followed
// through the call notes. The typing is a scripted stand-in here (no X server); the keys
// themselves are tested under Xvfb. The program clock stands still: each case moves it over the
// session's pauses once they have begun, so the machine's pace never decides an outcome.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/history/history.h"
#include "account/hooks.h"
#include "account/online.h"
#include "account/saved_dictations.h"
#include "account/secure_store.h"
#include "account/stats.h"
#include "account/token_override.h"
#include "build_config.h"
#include "dictation/after_release.h"
#include "dictation/engine.h"
#include "dictation/hold.h"
#include "dictation/keystrokes.h"
#include "dictation/live_session.h"
#include "dictation/paste_last.h"
#include "dictation/pill.h"
#include "dictation/upload.h"
#include "fake/fake_brov.h"
#include "rt/clock.h"
#include "support/lines.h"
#include "support/program_clock.h"
#include "unit/temp_dir.h"
#include "util/call_trace.h"
#include "util/encoding.h"
#include "windows/account_view.h"

namespace {

using namespace std::chrono_literals;
using tolvi::dictation::DictationOutcome;
using tolvi::dictation::FrontWindow;
using tolvi::fake::Answer;
using Kind = DictationOutcome::Kind;
namespace call_trace = tolvi::call_trace;
namespace dictation = tolvi::dictation;
namespace fs = std::filesystem;
namespace rt = tolvi::rt;

constexpr const char* kUpload = "/api/v1/speech/transcribe";
const FrontWindow kWindow{0x2a00007, 4242};
// The session's pause before it delivers: for the live words' last frames, or before the upload.
constexpr auto kLivePause = 60ms;
constexpr auto kUploadPause = 300ms;
// How often the session looks at an upload that has not answered.
constexpr auto kUploadTick = 50ms;
// Longer than any case: an answer held this long goes out when the case lets it
// (FakeBrov::answer_delayed_now).
constexpr auto kHeld = 120s;

using TypeResult = std::expected<std::size_t, DictationOutcome>;

Answer words(std::string text) {
  return Answer::json(200, nlohmann::json{{"text", text}, {"model", "fake-model"}}.dump());
}

// `ms` of a 300 Hz tone at 16 kHz, as the recorder holds it.
std::vector<float> tone(int ms) {
  std::vector<float> v;
  for (int i = 0; i < ms * 16; ++i)
    v.push_back(0.25f * static_cast<float>(std::sin(2 * std::numbers::pi * 300 * i / 16000.0)));
  return v;
}

using tolvi::testing::any_starts_with;
using tolvi::testing::contains;
using tolvi::testing::pauses_of;
using tolvi::testing::wait_for_pauses;
using tolvi::testing::wait_until;

class AfterRelease : public ::testing::Test {
 public:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvi-test-bus", 1);
    rt::testing::record_waits(true);
    rt::testing::freeze_mono();
    brov_.start();
    brov_.point_client_here();
    tolvi::lib::set_token_override("tok-1");
    log_.emplace();
    call_trace::testing::clear();
    // Without a keyring, a fresh key cannot be made: the vault holds one already.
    ASSERT_TRUE(tolvi::auth::keychain_write(tolvi::build::kAppIdentifier,
                                            tolvi::dictation_history::kHistoryKeyAccount,
                                            tolvi::util::base64_encode(std::string(32, 'k'))));
    tolvi::stats::load_store(home_ / "stats.json");
    dictation::testing::set_typer([this](std::optional<FrontWindow> window,
                                         const std::string& text) -> TypeResult {
      {
        std::lock_guard lock(typed_mutex_);
        typed_.push_back({window, text});
      }
      return typer_ ? typer_(text) : TypeResult(tolvi::dictation::code_points(text).size());
    });
  }
  void TearDown() override {
    dictation::testing::set_typer({});
    log_.reset();
    brov_.answer_delayed_now();
    brov_.stop();
    rt::testing::freeze_mono(false);
  }

  // Hands a hold of `samples` (16 kHz) with `live` to the session, as the hold controller does.
  void release(std::vector<float> samples, std::shared_ptr<tolvi::dictation_live::LiveSession> live,
               bool typing_shown = true) {
    auto recorder = std::make_shared<dictation::Recorder>();
    recorder->set_rate(16000);
    recorder->append(samples);
    hold_ = dictation::HOLD_COUNTER.fetch_add(1) + 1;
    seen_ = rt::testing::recorded_waits().size();
    dictation::WORDS_PENDING.store(true);
    dictation::spawn_session(
        dictation::HoldSession{kWindow, {}, rt::mono_now(), recorder, hold_, std::move(live)},
        nullptr, 1800, typing_shown);
  }
  // Moves the clock on by `by` (by default `d`) once the session has begun a pause of `d` after
  // the last one passed here (or after its release).
  void pass(std::chrono::nanoseconds d, std::optional<std::chrono::nanoseconds> by = std::nullopt) {
    std::size_t found = 0;
    ASSERT_TRUE(wait_until([&] {
      const auto w = rt::testing::recorded_waits();
      const auto at = std::find(w.begin() + static_cast<std::ptrdiff_t>(seen_), w.end(), d);
      found = static_cast<std::size_t>(at - w.begin());
      return at != w.end();
    })) << d.count() << " ns";
    seen_ = found + 1;
    rt::testing::advance_mono(by.value_or(d));
  }
  // Waits for the session's outcome stage to end.
  bool ended() {
    return wait_until([this] {
      return contains(notes(), "session end hold " + std::to_string(hold_));
    });
  }

  static std::vector<std::string> notes() { return call_trace::testing::notes(); }
  std::vector<std::string> logs() const { return log_->lines(); }
  std::size_t kept_clips() {
    auto dir = tolvi::offline::pending_dir(tolvi::auth::MayPrompt::No);
    return dir ? tolvi::offline::list_pending(dir->folder).size() : 0;
  }
  std::vector<std::pair<std::optional<FrontWindow>, std::string>> typed() {
    std::lock_guard lock(typed_mutex_);
    return typed_;
  }

  tolvi::testing::TempDir home_;
  tolvi::fake::FakeBrov brov_;
  std::optional<tolvi::testing::LogCapture> log_;
  std::mutex typed_mutex_;
  std::vector<std::pair<std::optional<FrontWindow>, std::string>> typed_;
  std::function<TypeResult(const std::string&)> typer_;
  std::uint64_t hold_ = 0;
  std::size_t seen_ = 0;  // recorded pauses the case has passed or that came before it
};

std::shared_ptr<tolvi::dictation_live::LiveSession> closed_live() {
  return std::make_shared<tolvi::dictation_live::LiveSession>();
}

// A live session that opened and whose words became final.
std::shared_ptr<tolvi::dictation_live::LiveSession> final_live(std::string text) {
  auto live = std::make_shared<tolvi::dictation_live::LiveSession>();
  live->opened.store(true);
  live->ready.store(true);
  live->model = "live-model";
  live->words.text = std::move(text);
  live->words.final_after_end = true;
  return live;
}

TEST_F(AfterRelease, EveryWayAHoldEnds) {
  struct Case {
    const char* name;
    std::function<void(AfterRelease&)> arrange;
    std::function<std::shared_ptr<tolvi::dictation_live::LiveSession>()> live;
    // What the clock does while the session runs.
    std::function<void(AfterRelease&)> drive;
    int speech_ms;
    bool typing_shown;
    // Notes that must appear, in this order; and notes that must not appear.
    std::vector<std::string> in_order;
    std::vector<std::string> never;
    bool typed;
    bool kept_in_history;
    std::uint64_t counted_words;
    std::size_t kept_clips;
    std::size_t uploads;
  };
  const std::string typed_done = R"(pill:{"how":"typed","state":"done","words":4})";
  const std::vector<Case> cases = {
      {"live words",
       [](AfterRelease&) {},
       [] { return final_live("  hello   from the  live"); },
       [](AfterRelease& t) { t.pass(kLivePause); },
       1000,
       true,
       {"history:keep", "type_words:hello from the live", "state:typed words 4",
        "device_event:dictation.finished", "stats:4", "account_words:4", typed_done},
       {"pill:{\"hold\":true,\"state\":\"note\",\"text\":\"Still working…\"}"},
       true,
       true,
       4,
       0,
       0},
      {"upload",
       [](AfterRelease& t) { t.brov_.answer("POST", kUpload, words("hello from the service")); },
       closed_live,
       [](AfterRelease& t) { t.pass(kUploadPause); },
       1000,
       true,
       {"history:keep", "type_words:hello from the service", "state:typed words 4",
        "device_event:dictation.finished", "stats:4", typed_done},
       {"pill:{\"hold\":true,\"state\":\"note\",\"text\":\"Still working…\"}"},
       true,
       true,
       4,
       0,
       1},
      {"slow upload answered in 4 s",
       [](AfterRelease& t) {
         t.brov_.answer("POST", kUpload,
                        Answer::delayed(kHeld, words("hello from the service")));
       },
       closed_live,
       [](AfterRelease& t) {
         t.pass(kUploadPause);
         ASSERT_TRUE(t.brov_.wait_for_request("POST", kUpload, 20s));
         t.pass(kUploadTick, 4s);
         ASSERT_TRUE(wait_until([] { return any_starts_with(notes(), R"(pill:{"hold":true,"state":"note")"); }));
         t.brov_.answer_delayed_now();
       },
       1000,
       true,
       {R"(pill:{"hold":true,"state":"note","text":"Still working…"})",
        "type_words:hello from the service", typed_done},
       {},
       true,
       true,
       4,
       0,
       1},
      {"no answer in 8 s",
       [](AfterRelease& t) {
         t.brov_.answer("POST", kUpload,
                        Answer::delayed(kHeld, words("hello from the service")));
       },
       closed_live,
       [](AfterRelease& t) {
         t.pass(kUploadPause);
         ASSERT_TRUE(t.brov_.wait_for_request("POST", kUpload, 20s));
         t.pass(kUploadTick, 4s);
         ASSERT_TRUE(wait_until([] { return any_starts_with(notes(), R"(pill:{"hold":true,"state":"note")"); }));
         t.pass(kUploadTick, 4s);
       },
       1000,
       true,
       {R"(pill:{"hold":true,"state":"note","text":"Still working…"})", "keep clip",
        R"(device_event:dictation.failed {"durationMs":1800,"latencyMs":)",
        "notice:SavedSlow hold"},
       {"type_words:", "state:error saved_slow", "history:keep"},
       false,
       false,
       0,
       1,
       1},
      {"offline",
       [](AfterRelease& t) { t.brov_.answer("POST", kUpload, Answer::dropped()); },
       closed_live,
       [](AfterRelease& t) {
         t.pass(kUploadPause);
         t.pass(tolvi::dictation::kUploadRetryDelay);
       },
       1000,
       true,
       {"keep clip", "set_online false", "device_event:dictation.failed",
        "notice:SavedOffline hold"},
       {"type_words:", "history:keep", "state:error saved_offline"},
       false,
       false,
       0,
       1,
       2},
      {"the service refuses",
       [](AfterRelease& t) {
         t.brov_.answer("POST", kUpload, Answer::json(402, R"({"code":"budget_exceeded"})"));
       },
       closed_live,
       [](AfterRelease& t) { t.pass(kUploadPause); },
       1000,
       true,
       {"state:error budget_exceeded",
        R"(device_event:dictation.failed {"durationMs":1800,"latencyMs":)",
        R"(notice:Server { status: 402, code: "budget_exceeded" } hold)"},
       {"type_words:", "keep clip"},
       false,
       false,
       0,
       0,
       1},
      {"nothing heard: no speech in the clip",
       [](AfterRelease&) {},
       closed_live,
       [](AfterRelease& t) { t.pass(kUploadPause); },
       0,
       true,
       {"state:cancelled", R"(pill:{"kind":"quiet","state":"cancel"})"},
       {"type_words:", "device_event:", "notice:"},
       false,
       false,
       0,
       0,
       0},
      {"nothing heard: no typing shown",
       [](AfterRelease&) {},
       closed_live,
       [](AfterRelease&) {},
       1000,
       false,
       {"state:cancelled", R"(pill:{"kind":"quiet","state":"cancel"})"},
       {"type_words:", "device_event:", "notice:"},
       false,
       false,
       0,
       0,
       0},
      {"typing failed: the focus moved",
       [](AfterRelease& t) {
         t.typer_ = [](const std::string&) -> TypeResult {
           return std::unexpected(DictationOutcome::of(Kind::FocusMoved));
         };
       },
       [] { return final_live("hello from the live"); },
       [](AfterRelease& t) { t.pass(kLivePause); },
       1000,
       true,
       {"history:keep", "type_words:hello from the live", "not-typed:",
        "state:copied words 4 focus_moved",
        R"(device_event:dictation.failed {"durationMs":1800,"latencyMs":)",
        "notice:FocusMoved hold"},
       {"stats:", "device_event:dictation.finished", "state:error"},
       true,
       true,
       0,
       0,
       0},
      {"writing cancelled",
       [](AfterRelease&) { dictation::CANCEL_WRITING.store(true); },
       [] { return final_live("hello from the live"); },
       [](AfterRelease& t) { t.pass(kLivePause); },
       1000,
       true,
       {"history:keep",
        R"(device_event:dictation.failed {"durationMs":1800,"reason":"cancelled","stage":"writing"})"},
       {"type_words:", "notice:", "stats:"},
       false,
       true,
       0,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brov_.reset_answers();
    brov_.clear_requests();
    call_trace::testing::clear();
    typer_ = {};
    {
      std::lock_guard lock(typed_mutex_);
      typed_.clear();
    }
    tolvi::dictation_history::clear_history();
    const auto stats_before = tolvi::stats::store_snapshot().value_or(tolvi::stats::Store{}).total;
    const std::size_t clips_before = kept_clips();
    c.arrange(*this);

    release(c.speech_ms ? tone(c.speech_ms) : std::vector<float>{}, c.live(), c.typing_shown);
    c.drive(*this);
    ASSERT_TRUE(ended()) << ::testing::PrintToString(notes()) << ::testing::PrintToString(logs());
    const auto n = notes();
    auto at = n.begin();
    for (const auto& w : c.in_order) {
      at = std::find_if(at, n.end(), [&](const std::string& x) { return x.starts_with(w); });
      ASSERT_NE(at, n.end()) << "missing or out of order: " << w << "\n"
                             << ::testing::PrintToString(n);
    }
    for (const auto& w : c.never) EXPECT_FALSE(any_starts_with(n, w)) << w;
    EXPECT_EQ(typed().size(), c.typed ? 1u : 0u);
    if (c.typed) {
      EXPECT_EQ(typed()[0].first, kWindow);
    }
    EXPECT_FALSE(dictation::WORDS_PENDING.load());
    EXPECT_FALSE(dictation::WAITING_ON_SERVER.load());
    EXPECT_FALSE(dictation::CANCEL_WRITING.load());
    // The history write is not waited for by the session.
    if (c.kept_in_history) {
      EXPECT_TRUE(wait_until([] { return tolvi::dictation_history::latest_text().has_value(); }));
    } else {
      EXPECT_FALSE(tolvi::dictation_history::latest_text().has_value());
    }
    EXPECT_EQ(tolvi::stats::store_snapshot().value_or(tolvi::stats::Store{}).total - stats_before,
              c.counted_words);
    // The keep is not waited for by the session either; the keeper wakes the sender once made.
    EXPECT_TRUE(wait_until([&] { return kept_clips() - clips_before == c.kept_clips; }))
        << kept_clips() - clips_before;
    if (c.kept_clips > 0) {
      EXPECT_TRUE(wait_until([] { return contains(notes(), "wake_sender"); }));
    }
    EXPECT_EQ(brov_.requests_to("POST", kUpload).size(), c.uploads);
    // An upload the session gave up on ends here, before the next case.
    brov_.answer_delayed_now();
  }
  // The statistics reached stats.json.
  EXPECT_TRUE(fs::exists(home_ / "stats.json"));
}

// The account view the settings window keeps counts the words typed since it was fetched.
TEST_F(AfterRelease, TypedWordsAdvanceTheAccountsWordCount) {
  tolvi::hooks::Hooks links;
  links.add_account_words = tolvi::settings_window::add_account_words;
  tolvi::hooks::install(std::move(links));
  {
    auto slot = tolvi::settings_window::lock_account_state();
    slot->view = tolvi::settings_window::AccountView{};
    slot->view->signedIn = true;
    slot->view->words = nlohmann::json::parse(R"({"used":10,"limit":2000,"period":"week"})");
  }
  release(tone(1000), final_live("one two  three"));
  pass(kLivePause);
  ASSERT_TRUE(ended());
  EXPECT_EQ(tolvi::settings_window::lock_account_state()->view->words,
            nlohmann::json::parse(R"({"used":13,"limit":2000,"period":"week"})"));
  tolvi::hooks::install({});
}

// A typing job still running at the 45 s ceiling keeps the words pending (a new hold must not
// start typing over it) and the outcome waits for it to return.
TEST_F(AfterRelease, TheCeilingWaitsForATypingJobStillRunning) {
  std::promise<void> let_go;
  std::shared_future<void> gate = let_go.get_future().share();
  typer_ = [gate](const std::string& text) -> TypeResult {
    gate.wait();
    return tolvi::dictation::code_points(text).size();
  };
  release(tone(1000), final_live("hello from the live"));
  pass(kLivePause);
  ASSERT_TRUE(wait_until([this] { return !typed().empty(); }));
  rt::testing::advance_mono(45s);
  ASSERT_TRUE(wait_until(
      [this] { return contains(logs(), "[dictation] delivery gave up after 45 s"); }));
  // Later still, the typing has not returned: nothing ends (a short look, since nothing can).
  rt::testing::advance_mono(2s);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(dictation::WORDS_PENDING.load());
  EXPECT_FALSE(any_starts_with(notes(), "notice:"));
  EXPECT_FALSE(contains(notes(), "session end hold " + std::to_string(hold_)));
  let_go.set_value();
  ASSERT_TRUE(ended());
  EXPECT_FALSE(dictation::WORDS_PENDING.load());
  EXPECT_TRUE(any_starts_with(notes(), "notice:TypingFailed hold"));
  EXPECT_TRUE(any_starts_with(
      notes(), R"(device_event:dictation.failed {"durationMs":1800,"latencyMs":)"));
  EXPECT_EQ(typed().size(), 1u);
}

// A newer hold that starts while the upload waits: the clip is kept, the newer hold's flags and
// pill are left alone, and the upload given up is cancelled (else the service would work on the
// clip once more when it is sent again).
TEST_F(AfterRelease, ANewerHoldTakesOverASlowUploadWhichIsCancelled) {
  brov_.answer("POST", kUpload, Answer::delayed(kHeld, words("late words")));
  release(tone(1000), closed_live());
  const std::uint64_t first = hold_;
  pass(kUploadPause);
  ASSERT_TRUE(brov_.wait_for_request("POST", kUpload, 20s));
  dictation::HOLD_COUNTER.fetch_add(1);
  // The session's next look at the upload.
  pass(kUploadTick);
  ASSERT_TRUE(wait_until([&] { return contains(notes(), "session end hold " + std::to_string(first)); }));
  EXPECT_TRUE(dictation::WORDS_PENDING.load());
  EXPECT_TRUE(wait_until([&] { return kept_clips() == 1u; })) << kept_clips();
  EXPECT_TRUE(contains(logs(), "[dictation] the earlier hold's words are kept and follow (1800 ms held)"));
  EXPECT_FALSE(any_starts_with(notes(), "notice:"));
  EXPECT_FALSE(any_starts_with(notes(), "pill:"));
  EXPECT_TRUE(typed().empty());
  EXPECT_TRUE(brov_.wait_for_abandoned("POST", kUpload, 20s)) << "the upload still runs";
  EXPECT_EQ(brov_.requests_to("POST", kUpload).size(), 1u) << "no second attempt";
}

// The finished words fly from the pill to the words point before they are typed, only when no
// ghost of the live words was drawn in the hold; the ghost is cleared before typing either way.
TEST_F(AfterRelease, TheWordsFlyFromThePillOnlyWhenNoGhostWasDrawn) {
  struct Case {
    const char* name;
    bool layer_on;
    bool ghost_drawn;
    std::optional<dictation::Point> words_point;
    bool flies;
  };
  const Case cases[] = {
      {"no ghost", true, false, dictation::Point{812, 400}, true},
      {"a ghost was drawn", true, true, dictation::Point{812, 400}, false},
      {"the layer is off", false, false, dictation::Point{812, 400}, false},
  };
  std::string said;
  for (int i = 0; i < 20; ++i) said += i ? " abcd" : "abcd";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call_trace::testing::clear();
    dictation::WordsLayerLinks links;
    links.enabled = [on = c.layer_on] { return on; };
    links.send = [](tolvi::shell::App*, const nlohmann::json& m) { call_trace::note("fx:" + m.dump()); };
    links.clear_ghost = [](tolvi::shell::App*) { call_trace::note("fx:clear"); };
    dictation::set_words_layer_links(links);
    dictation::GHOST_DRAWN.store(c.ghost_drawn);
    *dictation::lock_words_point() = c.words_point;
    *dictation::lock_pill_point() = dictation::Point{640, 1020};
    release(tone(1000), final_live(said));
    pass(kLivePause);
    // The flight is seen for 180 ms before the words are typed.
    if (c.flies) pass(180ms);
    ASSERT_TRUE(ended());
    std::vector<std::string> seen;
    for (const auto& n : notes())
      if (n.starts_with("fx:") || n.starts_with("type_words:")) seen.push_back(n);
    std::vector<std::string> expected;
    if (c.flies)
      expected.push_back(R"(fx:{"from":[640.0,1020.0],"text":")" + said.substr(0, 48) +
                         R"(","to":[812.0,400.0],"type":"fly"})");
    // Cleared before typing, after it, and by the pill's "done".
    expected.insert(expected.end(), {"fx:clear", "type_words:" + said, "fx:clear", "fx:clear"});
    EXPECT_EQ(seen, expected);
  }
  dictation::set_words_layer_links({});
}

class PasteLast : public AfterRelease {};

TEST_F(PasteLast, NothingKeptSaysSo) {
  dictation::ask_paste_last(nullptr, false);
  ASSERT_TRUE(wait_until([this] { return contains(logs(), "[dictation] paste last: nothing kept"); }));
  EXPECT_TRUE(wait_until([] { return contains(notes(), "note:Nothing to paste yet \u00b7 dictate something first"); }));
  EXPECT_TRUE(contains(notes(), "state:error nothing_kept"));
  EXPECT_TRUE(typed().empty());
}

// The window remembered for an untyped dictation is used while fresh (300 s), then forgotten;
// a failed paste offers the chip again without a window.
TEST_F(PasteLast, FreshnessOfTheRememberedWindow) {
  tolvi::dictation_history::keep_dictation("the kept words");
  struct Step {
    const char* name;
    bool offer;
    std::chrono::seconds later;
    TypeResult answer;
    std::optional<FrontWindow> into;
  };
  const std::vector<Step> steps = {
      {"fresh", true, 10s, TypeResult(14), kWindow},
      {"taken: the memory is used once", false, 0s, TypeResult(14), std::nullopt},
      {"stale after 300 s", true, 301s, TypeResult(14), std::nullopt},
      {"fresh but the focus moved", true, 0s,
       std::unexpected(DictationOutcome::of(Kind::FocusMoved)), kWindow},
      {"the chip was offered again with no window", false, 0s, TypeResult(14), std::nullopt},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    {
      std::lock_guard lock(typed_mutex_);
      typed_.clear();
    }
    if (s.offer) dictation::offer_paste_chip(nullptr, "focus_moved", kWindow);
    // The memory's age is program time.
    rt::testing::advance_mono(s.later);
    typer_ = [&](const std::string&) { return s.answer; };
    call_trace::testing::clear();
    rt::block_on(dictation::paste_last(nullptr, false));
    ASSERT_EQ(typed().size(), 1u);
    EXPECT_EQ(typed()[0].first, s.into);
    EXPECT_EQ(typed()[0].second, "the kept words");
  }
  EXPECT_TRUE(contains(logs(), "[dictation] paste last: not typed (focus_moved)"));
}

// Two quick requests: one types, the other is dropped while it runs.
TEST_F(PasteLast, OneAtATime) {
  tolvi::dictation_history::keep_dictation("the kept words");
  std::promise<void> let_go;
  std::shared_future<void> gate = let_go.get_future().share();
  typer_ = [gate](const std::string& text) -> TypeResult {
    gate.wait();
    return tolvi::dictation::code_points(text).size();
  };
  dictation::ask_paste_last(nullptr, false);
  ASSERT_TRUE(wait_until([this] { return typed().size() == 1; }));
  dictation::ask_paste_last(nullptr, true);
  ASSERT_TRUE(wait_until([this] {
    return contains(logs(), "[dictation] paste last: one is already running, this one is dropped");
  }));
  let_go.set_value();
  ASSERT_TRUE(wait_until([this] { return contains(logs(), "[dictation] paste last: typed 14 characters"); }));
  EXPECT_EQ(typed().size(), 1u);
  // Once it ended, the next request types again.
  dictation::ask_paste_last(nullptr, false);
  EXPECT_TRUE(wait_until([this] { return typed().size() == 2; }));
  // The typer is the fixture's: the case ends only after the call that runs it returned.
  EXPECT_TRUE(wait_until([this] {
    return std::ranges::count(logs(), std::string("[dictation] paste last: typed 14 characters")) == 2;
  }));
}

}  // namespace
