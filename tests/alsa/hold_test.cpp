// The hold controller, the action runner and the level thread against real alsa-lib: each case
// gets a throw-away HOME whose .asoundrc names the microphone. Calls into neighbouring modules are
// followed through the call notes.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/call_trace.h"
#include "account/token_override.h"
#include "dictation/after_release.h"
#include "dictation/hold.h"
#include "fake/fake_brov.h"
#include "dictation/level.h"
#include "dictation/pill.h"
#include "dictation/live_session.h"
#include "hotkeys/action_runner.h"
#include "hotkeys/engine_links.h"
#include "hotkeys/key_machine.h"
#include "hotkeys/x11_watcher.h"
#include "rt/clock.h"
#include "settings/store.h"
#include "support/lines.h"
#include "support/program_clock.h"
#include "unit/temp_dir.h"

namespace dictation = tolvi::dictation;
namespace hotkeys = tolvi::hotkeys;
namespace call_trace = tolvi::call_trace;
using namespace std::chrono_literals;
using nlohmann::json;
using tolvi::testing::TempDir;

namespace {

using tolvi::testing::any_starts_with;
using tolvi::testing::contains;
using tolvi::testing::wait_for_pauses;
using tolvi::testing::wait_until;

// What the engine hears of the session and of dictation being turned off; the service's minute
// is not running.
void answer_session(bool signed_in, std::optional<std::string> off_reason) {
  hotkeys::link_engine([signed_in] { return signed_in; }, [off_reason] { return off_reason; });
  tolvi::dictation_live::testing::clear_server_minute();
}

class Hold : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::unsetenv("ALSA_CONFIG_PATH");
    ::unsetenv("BROV_DICTATION_SOUNDS");
    call_trace::testing::clear();
    // The key machine behind the level thread; signed in, dictation on.
    hotkeys::link_engine([] { return true; }, [] { return std::optional<std::string>(); });
    // No microphone unless a case writes one.
    write_config("pcm.!default \"tolvi_nowhere\"\n");
  }
  void TearDown() override {
    // Let a level thread see its hold gone before the sink goes.
    dictation::lock_session()->reset();
    std::this_thread::sleep_for(40ms);
  }

  void write_config(const std::string& rc) {
    tolvi::testing::write_bytes(
        dir_ / ".asoundrc",
        "pcm_type.tolvi_fixture { lib \"" TOLVI_ALSA_FIXTURE_PLUGIN "\" }\n" + rc);
    snd_config_update_free_global();
  }

  // A paced 16 kHz mono microphone through ALSA's file plugin reading `samples`.
  void write_speaking_microphone(const std::vector<std::int16_t>& samples) {
    std::string bytes(samples.size() * 2, '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    tolvi::testing::write_bytes(dir_ / "speech.raw", bytes);
    write_config(
        "pcm.tolvi_paced { type tolvi_fixture format \"S16_LE\" channels 1 rate 16000 "
        "paced true }\n"
        "pcm.!default { type file slave.pcm \"tolvi_paced\" file \"/dev/null\" infile \"" +
        (dir_ / "speech.raw").string() + "\" format \"raw\" }\n");
  }

  std::vector<std::string> lines() { return log_.lines(); }
  void clear_lines() { log_.clear(); }
  static std::vector<std::string> notes() { return call_trace::testing::notes(); }

  // Puts an open hold of `samples` at `rate`, `held` old, in the slot (as a start leaves it).
  static std::shared_ptr<tolvi::dictation_live::LiveSession> open_hold(std::vector<float> samples,
                                                             std::uint32_t rate,
                                                             std::chrono::milliseconds held) {
    auto recorder = std::make_shared<dictation::Recorder>();
    recorder->set_rate(rate);
    recorder->append(samples);
    auto live = std::make_shared<tolvi::dictation_live::LiveSession>();
    const std::uint64_t number = dictation::HOLD_COUNTER.fetch_add(1) + 1;
    *dictation::lock_session() = dictation::HoldSession{
        std::nullopt, {}, tolvi::rt::mono_now() - held, recorder, number, live};
    dictation::LISTENING.store(true);
    return live;
  }

  // Runs the action runner over a queue of its own.
  struct Runner {
    Runner() {
      auto [tx, rx] = hotkeys::bounded_queue<hotkeys::KeyMessage>(hotkeys::kKeyQueueCapacity);
      sender = std::move(tx);
      thread = std::thread(hotkeys::dispatch_action, std::move(rx), nullptr);
    }
    ~Runner() {
      sender = {};
      thread.join();
    }
    void send(hotkeys::Action a) { ASSERT_TRUE(sender.try_send(a)); }
    hotkeys::Sender<hotkeys::KeyMessage> sender;
    std::thread thread;
  };

  TempDir dir_;
  tolvi::testing::LogCapture log_;
};

std::vector<float> loud_speech(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = (i % 2 ? 0.1f : -0.1f);
  return v;
}

// 200 ms of zeros, then a second of a 300 Hz tone, then zeros.
std::vector<std::int16_t> speech_fixture() {
  std::vector<std::int16_t> v(3200, 0);
  for (std::size_t i = 0; i < 16000; ++i) {
    v.push_back(static_cast<std::int16_t>(
        8000 * std::sin(2 * std::numbers::pi * 300 * static_cast<double>(i) / 16000)));
  }
  return v;
}

TEST_F(Hold, DictateStartThroughTheRunnerRecordsAndStopHandsTheSpeechOn) {
  write_speaking_microphone(speech_fixture());
  Runner runner;
  runner.send(hotkeys::Action::dictate_start());
  ASSERT_TRUE(wait_until([] { return dictation::lock_session()->has_value(); }));
  std::shared_ptr<dictation::Recorder> recorder = (*dictation::lock_session())->recorder;
  EXPECT_TRUE(dictation::LISTENING.load());
  EXPECT_EQ(recorder->rate(), 16000u);
  // The sound wait ended once the tone began: by then a non-zero sample is in.
  std::size_t from = 0;
  EXPECT_TRUE(recorder->sound_since(from));
  ASSERT_TRUE(wait_until([&] { return recorder->size() >= 3200 + 16000 + 1600; }));
  const std::vector<float> got = recorder->copy_all();
  for (std::size_t i = 0; i < 3200 + 16000; ++i) {
    ASSERT_EQ(got[i], static_cast<float>(speech_fixture()[i]) / 32768) << i;
  }
  runner.send(hotkeys::Action::dictate_stop());
  ASSERT_TRUE(wait_until([] { return any_starts_with(notes(), "spawn_session hold 1 "); }));

  const auto n = notes();
  const std::vector<std::string> want_in_order = {
      R"(hotkeys:fired {"action":"dictate","gesture":"hold"})",
      "start_dictation:true",
      "active_window_pid",
      R"(show_pill:{"locked":false,"offline":false,"sounds":true,"state":"press","volume":70} hold 1)",
      "open_session",
      "park_socket",
      "device_event:dictation.started {}",
      "state:listening",
      R"(hotkeys:fired {"action":"dictate","gesture":"stop"})",
      "start_dictation:false",
      R"(pill:{"state":"typing"})",
      "state:writing",
      "park_socket",
  };
  auto at = n.begin();
  for (const auto& w : want_in_order) {
    at = std::find(at, n.end(), w);
    ASSERT_NE(at, n.end()) << "missing or out of order: " << w;
  }
  EXPECT_FALSE(contains(n, "tray_changed")) << "the tray is refreshed for hands-free holds only";
  EXPECT_TRUE(any_starts_with(n, "spawn_session hold 1 held ") &&
              any_starts_with({n.back()}, "spawn_session hold 1 held "));
  EXPECT_NE(n.back().find("typing true"), std::string::npos) << n.back();
  const auto l = lines();
  EXPECT_TRUE(contains(l, "[dictation] start"));
  EXPECT_TRUE(contains(l, "[dictation] microphone open"));
  EXPECT_TRUE(contains(l, "[dictation] live: opening a session for desktop_dictation"));
  EXPECT_TRUE(any_starts_with(l, "[dictation] stop after "));
  EXPECT_FALSE(dictation::LISTENING.load());
  EXPECT_TRUE(dictation::WORDS_PENDING.load());
  EXPECT_FALSE(dictation::lock_session()->has_value());
}

TEST_F(Hold, MissingMicrophoneEndsInNoMic) {
  Runner runner;
  runner.send(hotkeys::Action::dictate_start());
  ASSERT_TRUE(wait_until([] { return any_starts_with(notes(), "notice:"); }));
  const auto n = notes();
  EXPECT_TRUE(contains(n, R"(device_event:dictation.failed {"reason":"no_mic"})"));
  EXPECT_EQ(n.back(), "notice:NoMic hold 1");
  EXPECT_TRUE(contains(lines(), "[dictation] the microphone did not open: there is no input device"));
  EXPECT_FALSE(dictation::LISTENING.load());
  EXPECT_FALSE(dictation::lock_session()->has_value());
  EXPECT_FALSE(contains(n, "state:listening"));
}

TEST_F(Hold, Refusals) {
  struct Case {
    const char* name;
    bool hold_open;
    bool words_pending;
    bool waiting_on_server;
    bool verdict_only;  // the last words are pasted and wait only for their verdict
    const char* line;
    bool goes_on;
    // What the pill tells the user of a refusal (nothing: no call at all).
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"a hold is open", true, false, false, false,
       "[dictation] start ignored: a session is already open", false, {}},
      {"still typing", false, true, false, false,
       "[dictation] start ignored: still typing the last words", false,
       {"show_note:Still typing your last words · hold again in a moment"}},
      {"waiting on the server", false, true, true, false,
       "[dictation] start: the earlier hold is still waiting on the server; its words are kept "
       "and follow",
       true, {}},
      {"waiting for the paste's verdict", false, true, false, true,
       "[dictation] start: the earlier hold's words are pasted and wait only to be fetched; these "
       "words go behind them",
       true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dictation::lock_session()->reset();
    dictation::LISTENING.store(false);
    if (c.hold_open) open_hold({}, 16000, 0ms);
    dictation::WORDS_PENDING.store(c.words_pending);
    dictation::WAITING_ON_SERVER.store(c.waiting_on_server);
    const std::uint64_t counter = dictation::HOLD_COUNTER.load();
    dictation::VERDICT_AWAITED.store(c.verdict_only ? counter : 0);
    clear_lines();
    call_trace::testing::clear();
    dictation::start_dictation(nullptr, true);
    EXPECT_EQ(lines().front(), c.line);
    if (c.goes_on) {
      EXPECT_FALSE(dictation::WORDS_PENDING.load());
      EXPECT_EQ(dictation::HOLD_COUNTER.load(), counter + 1);
      EXPECT_TRUE(contains(notes(), "notice:NoMic hold " + std::to_string(counter + 1)));
    } else {
      EXPECT_EQ(lines().size(), 1u);
      EXPECT_EQ(notes(), c.told);
      EXPECT_EQ(dictation::HOLD_COUNTER.load(), counter);
      EXPECT_EQ(dictation::WORDS_PENDING.load(), c.words_pending);
      EXPECT_EQ(dictation::LISTENING.load(), c.hold_open);
    }
  }
  dictation::VERDICT_AWAITED.store(0);
}

TEST_F(Hold, StuckKeyGuardRefusesTheSixthStartWithinTenSeconds) {
  // The starts' ages are program time: stopped, so that the machine's pace cannot age them.
  tolvi::rt::testing::freeze_mono();
  const std::string stuck =
      "[dictation] stopped: 5 starts in 10 s with nothing said; the key may be stuck";
  for (int i = 1; i <= 5; ++i) {
    dictation::start_dictation(nullptr, true);
    ASSERT_TRUE(contains(notes(), "notice:NoMic hold " + std::to_string(i)));
  }
  clear_lines();
  dictation::start_dictation(nullptr, true);
  // The earlier starts' live words may still be ending beside it: only the start's own lines.
  std::vector<std::string> said;
  for (const auto& line : lines())
    if (line.starts_with("[dictation] st")) said.push_back(line);
  EXPECT_EQ(said, (std::vector<std::string>{"[dictation] start", stuck}));
  EXPECT_EQ(dictation::HOLD_COUNTER.load(), 5u);
  EXPECT_EQ(dictation::lock_recent_starts()->size(), 5u);

  tolvi::rt::testing::advance_mono(9s);
  clear_lines();
  dictation::start_dictation(nullptr, true);
  EXPECT_TRUE(contains(lines(), stuck));

  tolvi::rt::testing::advance_mono(1s);
  clear_lines();
  dictation::start_dictation(nullptr, true);
  EXPECT_FALSE(contains(lines(), stuck));
  EXPECT_EQ(dictation::HOLD_COUNTER.load(), 6u);
}

TEST_F(Hold, HandsFreeRequests) {
  Runner runner;
  // Refused: the next ordinary hold is not hands-free.
  dictation::WORDS_PENDING.store(true);
  runner.send(hotkeys::Action::dictate_lock());
  // The note is the refusal's last step: the line comes before the request is dropped.
  ASSERT_TRUE(wait_until([] { return any_starts_with(notes(), "show_note:"); }));
  EXPECT_TRUE(contains(lines(), "[dictation] start ignored: still typing the last words"));
  EXPECT_FALSE(dictation::HANDS_FREE_NEXT.load());
  dictation::WORDS_PENDING.store(false);
  runner.send(hotkeys::Action::dictate_start());
  ASSERT_TRUE(wait_until([] { return contains(notes(), "notice:NoMic hold 1"); }));
  EXPECT_TRUE(contains(notes(), R"(show_pill:{"locked":false,"offline":false,"sounds":true,"state":"press","volume":70} hold 1)"));

  // Through: that hold is locked, and the flag is taken.
  runner.send(hotkeys::Action::dictate_lock());
  ASSERT_TRUE(wait_until([] { return contains(notes(), "notice:NoMic hold 2"); }));
  EXPECT_TRUE(contains(notes(), R"(show_pill:{"locked":true,"offline":false,"sounds":true,"state":"press","volume":70} hold 2)"));
  EXPECT_FALSE(dictation::HANDS_FREE_NEXT.load());

  // While a hold is open: marked hands-free on the spot.
  open_hold({}, 16000, 0ms);
  dictation::HANDS_FREE.store(false);
  call_trace::testing::clear();
  runner.send(hotkeys::Action::dictate_lock());
  ASSERT_TRUE(wait_until([] { return contains(notes(), R"(pill:{"state":"locked"})"); }));
  EXPECT_TRUE(dictation::HANDS_FREE.load());
  EXPECT_FALSE(contains(notes(), "start_dictation:true"));
  EXPECT_TRUE(contains(notes(), "tray_changed")) << "hands-free listening began";
}

TEST_F(Hold, StopOrCancelWithNoHoldOpenDoesNothing) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    dictation::LISTENING.store(true);
    clear_lines();
    call_trace::testing::clear();
    dictation::stop_dictation(nullptr, cancel);
    EXPECT_EQ(lines(), std::vector<std::string>{cancel
                                                    ? "[dictation] cancel asked with no hold open: nothing to end"
                                                    : "[dictation] stop asked with no hold open: nothing to end"});
    EXPECT_TRUE(notes().empty());
    EXPECT_TRUE(dictation::LISTENING.load());
  }
}

TEST_F(Hold, CancelDropsTheHoldAndKeepsTheCounts) {
  // The hold's length is read in program time: stopped, so that it is the 1500 ms it was given.
  tolvi::rt::testing::freeze_mono();
  dictation::SILENT_HOLDS.store(1);
  auto live = open_hold(loud_speech(32000), 16000, 1500ms);
  dictation::stop_dictation(nullptr, true);
  const auto n = notes();
  EXPECT_EQ(n, (std::vector<std::string>{
                   "state:cancelled",
                   R"(device_event:dictation.failed {"durationMs":1500,"reason":"cancelled"})",
                   R"(pill:{"state":"cancel"})", "park_socket"}));
  EXPECT_EQ(lines().front(), "[dictation] cancelled after 1500 ms");
  EXPECT_FALSE(any_starts_with(lines(), "[dictation] quiet hold"));
  EXPECT_TRUE(live->released.load() && live->failed.load());
  EXPECT_EQ(dictation::SILENT_HOLDS.load(), 1u);
  EXPECT_FALSE(dictation::WORDS_PENDING.load());
  EXPECT_FALSE(dictation::LISTENING.load());
}

TEST_F(Hold, SilentHoldCount) {
  enum Kind { Silent, Quiet, Speech, Cancel };
  struct Case {
    const char* name;
    std::vector<Kind> holds;
    std::uint32_t count;
    bool mic_dead;
  };
  const Case cases[] = {
      {"three silences", {Silent, Silent, Silent}, 0, true},
      {"two silences", {Silent, Silent}, 2, false},
      {"a quiet hold resets", {Silent, Silent, Quiet, Silent}, 1, false},
      {"speech resets", {Silent, Silent, Speech, Silent}, 1, false},
      {"a cancel leaves it", {Silent, Silent, Cancel, Silent}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dictation::SILENT_HOLDS.store(0);
    call_trace::testing::clear();
    clear_lines();
    for (Kind k : c.holds) {
      if (k == Silent) open_hold(std::vector<float>(16000, 0.0f), 16000, 1000ms);
      if (k == Quiet) open_hold(loud_speech(16000), 16000, 100ms);
      if (k == Speech || k == Cancel) open_hold(loud_speech(32000), 16000, 2000ms);
      dictation::stop_dictation(nullptr, k == Cancel);
      dictation::WORDS_PENDING.store(false);
    }
    EXPECT_EQ(dictation::SILENT_HOLDS.load(), c.count);
    EXPECT_EQ(any_starts_with(notes(), "notice:MicDead"), c.mic_dead);
    EXPECT_EQ(contains(lines(), "[dictation] the microphone gave only silence 3 holds running: said once"),
              c.mic_dead);
  }
}

TEST_F(Hold, QuietAndSilentHoldsAreIgnored) {
  tolvi::rt::testing::freeze_mono();  // the hold lasts exactly its 1000 ms
  std::vector<float> peaky(16000, 0.0f);
  peaky[100] = -0.5f;
  auto live = open_hold(peaky, 16000, 1000ms);
  dictation::stop_dictation(nullptr, false);
  EXPECT_TRUE(contains(lines(), "[dictation] quiet hold (1000 ms, peak 16384): ignored"));
  EXPECT_EQ(notes(), (std::vector<std::string>{"state:cancelled",
                                               R"(pill:{"kind":"quiet","state":"cancel"})",
                                               "park_socket"}));
  EXPECT_TRUE(live->released.load() && live->failed.load());
  EXPECT_FALSE(dictation::WORDS_PENDING.load());
}

TEST_F(Hold, ReadyCue) {
  struct Case {
    const char* name;
    bool listening, pending, signed_in;
    std::optional<std::string> off;
    bool shown;
  };
  const Case cases[] = {
      {"idle", false, false, true, std::nullopt, true},
      {"listening", true, false, true, std::nullopt, false},
      {"words pending", false, true, true, std::nullopt, false},
      {"signed out", false, false, false, std::nullopt, false},
      {"dictation off", false, false, true, "self_off", false},
  };
  dictation::HOLD_COUNTER.store(7);
  ::setenv("BROV_DICTATION_SOUNDS", "0", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dictation::LISTENING.store(c.listening);
    dictation::WORDS_PENDING.store(c.pending);
    answer_session(c.signed_in, c.off);
    call_trace::testing::clear();
    dictation::pill_ready_or_retract(nullptr, true);
    if (c.shown) {
      EXPECT_EQ(notes(), (std::vector<std::string>{
                             "park_socket", "active_window_pid",
                             R"(show_pill:{"sounds":false,"state":"ready","volume":70} hold 7)"}));
    } else {
      EXPECT_TRUE(notes().empty());
    }
    call_trace::testing::clear();
    dictation::pill_ready_or_retract(nullptr, false);
    EXPECT_EQ(notes().empty(), c.listening || c.pending);
  }
  EXPECT_EQ(dictation::HOLD_COUNTER.load(), 7u);
}

TEST_F(Hold, QuitWithNothingPendingExitsAtOnce) {
  dictation::quit_after_words(nullptr);
  EXPECT_EQ(notes(), (std::vector<std::string>{"clipboard hand-over: nothing served", "app exit 0"}));
  EXPECT_FALSE(any_starts_with(lines(), "[dictation] quit waited"));
}

// The quit waits for the words of the hold it ended (held here by a typing that has not
// returned) for twelve seconds of program time, read from a clock the test moves.
TEST_F(Hold, QuitMidHoldEndsItAndWaitsTwelveSecondsForPendingWords) {
  tolvi::fake::ScopedFakeBrov brov;
  tolvi::lib::set_token_override("tok-1");
  std::promise<void> let_go;
  std::shared_future<void> typed = let_go.get_future().share();
  std::atomic<bool> typing{false};
  dictation::testing::set_typer([&typing, typed](std::optional<dictation::FrontWindow>,
                                                 const std::string& text) {
    typing.store(true);
    typed.wait();
    return std::expected<std::size_t, dictation::DictationOutcome>(text.size());
  });
  open_hold(loud_speech(32000), 16000, 2000ms);
  tolvi::rt::testing::record_waits(true);
  tolvi::rt::testing::freeze_mono();
  std::thread quit([] { dictation::quit_after_words(nullptr); });
  // The quit has taken its start and looks again every 50 ms; the session pauses before its
  // upload, then types the service's words.
  ASSERT_TRUE(wait_for_pauses(50ms));
  ASSERT_TRUE(wait_for_pauses(300ms));
  tolvi::rt::testing::advance_mono(300ms);
  ASSERT_TRUE(wait_until([&] { return typing.load(); }));
  ASSERT_TRUE(wait_for_pauses(50ms, 2));
  tolvi::rt::testing::advance_mono(11600ms);
  ASSERT_TRUE(wait_for_pauses(50ms, 3));  // it looked at 11.9 s and waits on
  EXPECT_FALSE(contains(notes(), "app exit 0"));
  tolvi::rt::testing::advance_mono(100ms);
  quit.join();
  EXPECT_EQ(notes().back(), "app exit 0");
  const auto l = lines();
  EXPECT_TRUE(contains(l, "[dictation] quit asked mid-hold: the hold ends and its words are typed first"));
  EXPECT_TRUE(contains(l, "[dictation] quit waited 12000 ms for the last words"));
  let_go.set_value();
  dictation::testing::set_typer({});
}

TEST_F(Hold, ToggleWhileIdleStartsHandsFreeAndWhileOpenEndsNormally) {
  dictation::toggle_dictation(nullptr);
  EXPECT_TRUE(contains(lines(), "[dictation] toggle: start (hands-free)"));
  ASSERT_TRUE(wait_until([] { return contains(notes(), "notice:NoMic hold 1"); }));
  EXPECT_TRUE(any_starts_with(notes(), R"(show_pill:{"locked":true,)"));

  open_hold(loud_speech(32000), 16000, 2000ms);
  call_trace::testing::clear();
  dictation::toggle_dictation(nullptr);
  EXPECT_TRUE(contains(lines(), "[dictation] toggle: stop"));
  ASSERT_TRUE(wait_until([] { return any_starts_with(notes(), "spawn_session hold 2 "); }));
  EXPECT_FALSE(contains(notes(), R"(pill:{"state":"cancel"})"));
}

// The level thread over a hold placed in the slot.
class Level : public Hold {
 protected:
  std::shared_ptr<dictation::Recorder> start_level(std::chrono::milliseconds held = 0ms) {
    open_hold({}, 16000, held);
    auto recorder = (*dictation::lock_session())->recorder;
    dictation::spawn_level_thread(nullptr, recorder, dictation::HOLD_COUNTER.load());
    return recorder;
  }
  static std::size_t count_prefix(const std::string& p) {
    const auto n = notes();
    return static_cast<std::size_t>(
        std::count_if(n.begin(), n.end(), [&](const std::string& s) { return s.starts_with(p); }));
  }
  // Waits for `ticks` more level events.
  static void ticks(std::size_t more) {
    const std::size_t want = count_prefix("level:") + more;
    ASSERT_TRUE(wait_until([&] { return count_prefix("level:") >= want; }));
  }
};

TEST_F(Level, EventsAndBandsOnceThePageIsReady) {
  auto recorder = start_level();
  recorder->set_level_peak(0.1f, 1.0f);
  ticks(2);
  EXPECT_TRUE(contains(notes(), "level:" + json{{"peak", 1.0f}, {"rms", dictation::map_level(0.1f)}}.dump()));
  EXPECT_EQ(count_prefix("pill_eval:"), 0u);

  std::vector<float> tone(512);
  const float hz = dictation::band_frequency(10, 16000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * std::sin(2 * std::numbers::pi_v<float> * hz * static_cast<float>(i) / 16000);
  recorder->append(tone);
  dictation::PILL_PAGE_READY.store(true);
  ASSERT_TRUE(wait_until([] { return count_prefix("pill_eval:") > 0; }));
  const auto n = notes();
  const auto it = std::find_if(n.begin(), n.end(),
                               [](const std::string& s) { return s.starts_with("pill_eval:"); });
  EXPECT_EQ(*it, "pill_eval:" + dictation::level_script(dictation::map_level(0.1f), 1.0f,
                                                        dictation::level_bands(tone, 16000)));
  dictation::lock_session()->reset();
  ASSERT_TRUE(wait_until([&] { return any_starts_with(lines(), "[dictation] voice: longest pause "); }));
}

TEST_F(Level, NotANumberIsSentAsNull) {
  auto recorder = start_level();
  recorder->set_level_peak(std::nanf(""), 0.0f);
  ticks(2);
  EXPECT_TRUE(contains(notes(), R"(level:{"peak":0.0,"rms":null})"));
}

TEST_F(Level, LongestPauseBetweenVoicedTicks) {
  auto recorder = start_level();
  recorder->set_level_peak(0.5f, 0.5f);
  ticks(3);
  recorder->set_level_peak(0.0f, 0.0f);
  ticks(3);
  tolvi::rt::testing::advance_mono(2500ms);
  recorder->set_level_peak(0.5f, 0.5f);
  ticks(3);
  dictation::lock_session()->reset();
  ASSERT_TRUE(wait_until([&] { return any_starts_with(lines(), "[dictation] voice: longest pause "); }));
  const auto l = lines();
  const auto it = std::find_if(l.begin(), l.end(), [](const std::string& s) {
    return s.starts_with("[dictation] voice: longest pause ");
  });
  const auto ms = std::stoull(it->substr(std::strlen("[dictation] voice: longest pause ")));
  EXPECT_GE(ms, 2500u);
  EXPECT_LT(ms, 4500u);
}

TEST_F(Level, StuckKeyEndsTheHoldUnlessHandsFree) {
  hotkeys::install_key_state();
  (*hotkeys::lock_key_state())->active_chord = hotkeys::HoldKey::Dictate;
  for (bool hands_free : {true, false}) {
    SCOPED_TRACE(hands_free);
    dictation::HANDS_FREE.store(hands_free);
    call_trace::testing::clear();
    clear_lines();
    auto recorder = start_level();
    recorder->set_level_peak(0.5f, 0.5f);
    ticks(2);
    recorder->set_level_peak(0.0f, 0.0f);
    tolvi::rt::testing::advance_mono(16s);
    const std::string line =
        "[dictation] the key still reads as held, but nothing was said for 16 s: ending the hold "
        "as let go; recent keys: ";
    if (hands_free) {
      ticks(20);
      EXPECT_FALSE(contains(lines(), line));
      EXPECT_TRUE(dictation::lock_session()->has_value());
      // The ceiling still applies.
      tolvi::rt::testing::advance_mono(300s);
      ASSERT_TRUE(wait_until([] { return contains(notes(), "stop_dictation:ceiling"); }));
      EXPECT_TRUE(contains(lines(), "[dictation] the five-minute ceiling: stopping"));
    } else {
      ASSERT_TRUE(wait_until([] { return contains(notes(), "stop_dictation:stuck"); }));
      EXPECT_TRUE(contains(lines(), line));
    }
    EXPECT_FALSE(dictation::lock_session()->has_value());
    EXPECT_FALSE(dictation::LISTENING.load());
  }
}

TEST_F(Level, NoModifierChordHeldNeverEndsTheHold) {
  hotkeys::install_key_state();
  auto recorder = start_level();
  recorder->set_level_peak(0.5f, 0.5f);
  ticks(2);
  recorder->set_level_peak(0.0f, 0.0f);
  tolvi::rt::testing::advance_mono(60s);
  ticks(20);
  EXPECT_TRUE(dictation::lock_session()->has_value());
}

TEST_F(Level, MissedReleaseIsLetGoThroughTheActionQueue) {
  hotkeys::install_key_state();
  auto [tx, rx] = hotkeys::bounded_queue<hotkeys::KeyMessage>(16);
  hotkeys::ACTION_SENDER.set(std::move(tx));
  {
    auto key = hotkeys::lock_key_state();
    (*key)->mods = 0x05;
    (*key)->active_chord = hotkeys::HoldKey::Dictate;
    (*key)->at(hotkeys::HoldKey::Dictate) = {true, 0, false, true, false, false};
  }
  hotkeys::MODIFIERS_HELD.mask.store(0);
  hotkeys::MODIFIERS_HELD.listening.store(true);
  start_level();
  auto got = rx.recv_for(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<hotkeys::Action>(*got), hotkeys::Action::dictate_stop());
  EXPECT_TRUE(any_starts_with(
      lines(), "[hotkeys] a key release was missed: let go now (machine 0b00000, system 0b00000, "));
}

}  // namespace

namespace {

// The whole way from the keys to the words: a hold through the action runner records the
// microphone, and on release the session uploads the clip to the fake service (its live route
// gives no words here) and hands the service's words to the typing.
TEST_F(Hold, AHoldWithSpeechEndsWithTheServicesWordsTyped) {
  tolvi::fake::ScopedFakeBrov brov;
  tolvi::lib::set_token_override("tok-1");
  brov.answer("POST", "/api/v1/speech/transcribe",
              tolvi::fake::Answer::json(200, R"({"text":"words  from the fake","model":"m"})"));
  write_speaking_microphone(speech_fixture());
  Runner runner;
  runner.send(hotkeys::Action::dictate_start());
  ASSERT_TRUE(wait_until([] { return dictation::lock_session()->has_value(); }));
  std::shared_ptr<dictation::Recorder> recorder = (*dictation::lock_session())->recorder;
  ASSERT_TRUE(wait_until([&] { return recorder->size() >= 3200 + 16000; }));
  runner.send(hotkeys::Action::dictate_stop());
  ASSERT_TRUE(wait_until([] { return any_starts_with(notes(), "session end hold 1"); }, 20s));

  const auto n = notes();
  const std::vector<std::string> want_in_order = {
      "state:writing",
      "history:keep",
      "type_words:words from the fake",
      "session end hold 1",
  };
  auto at = n.begin();
  for (const auto& w : want_in_order) {
    at = std::find(at, n.end(), w);
    ASSERT_NE(at, n.end()) << "missing or out of order: " << w;
  }
  // The clip the service got is the recorded speech: about a second of it.
  const auto uploads = brov.requests_to("POST", "/api/v1/speech/transcribe");
  ASSERT_EQ(uploads.size(), 1u);
  const auto parts = tolvi::fake::check_upload(uploads[0]);
  ASSERT_TRUE(parts.has_value()) << parts.error();
  const auto speech_ms = std::stoul(parts->at(0).value);
  // At least the second of speech; a loaded machine may let the capture run on a little longer.
  EXPECT_GE(speech_ms, 900u);
  EXPECT_LE(speech_ms, 4000u);
  // The fake's listen route is not scripted here, so the words come by the upload way.
  EXPECT_TRUE(any_starts_with(lines(), "[dictation] path upload because "));
  EXPECT_FALSE(dictation::WORDS_PENDING.load());
}

}  // namespace
