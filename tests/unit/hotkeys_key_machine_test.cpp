#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hotkeys/chord.h"
#include "hotkeys/key_machine.h"
#include "hotkeys/x11_watcher.h"
#include "support/lines.h"

namespace {

using namespace tolvi::hotkeys;
using Texts = std::vector<std::string>;

Texts texts(const std::vector<Action>& actions) {
  Texts out;
  for (const auto& a : actions) out.push_back(debug_text(a));
  return out;
}

std::atomic<bool> g_hold_open{true};
bool hold_open_probe() {
  return g_hold_open.load();
}

// Drives shortcut edges through the real entry and queues, at scripted instants.
class HotkeysShortcutEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    install_key_state();
    auto [tx, rx] = bounded_queue<KeyMessage>(kKeyQueueCapacity);
    ASSERT_TRUE(ACTION_SENDER.set(std::move(tx)));
    receiver_.emplace(std::move(rx));
    g_hold_open = true;
    set_listening_probe(&hold_open_probe);
  }

  // The actions sent since the last look, taken and run as the action runner does.
  Texts sent() {
    Texts out;
    while (auto m = receiver_->try_recv()) {
      const Action action = std::get<Action>(*m);
      out.push_back(debug_text(action));
      action_ran(action);
    }
    return out;
  }
  Texts press(std::uint64_t t) {
    on_key_event_at(HoldKey::Dictate, true, t);
    return sent();
  }
  Texts release(std::uint64_t t) {
    on_key_event_at(HoldKey::Dictate, false, t);
    return sent();
  }
  Texts timer(std::uint64_t t) {
    send_actions(hold_timer_check(t));
    return sent();
  }
  KeyState snapshot() { return **lock_key_state(); }

  std::optional<Receiver<KeyMessage>> receiver_;
  tolvi::testing::LogCapture log_;  // keeps the machine's lines off the test output
};

TEST_F(HotkeysShortcutEdges, HoldStartsAtTheTimerAndStopsAtRelease) {
  EXPECT_EQ(press(1000), Texts{"Ready(Dictate)"});
  EXPECT_EQ(timer(1249), Texts{});
  EXPECT_EQ(timer(1255), Texts{"DictateStart"});
  EXPECT_EQ(timer(1305), Texts{});
  EXPECT_TRUE(snapshot().started);
  // No Retract: the cue leads into the hold.
  EXPECT_EQ(release(1400), Texts{"DictateStop"});
  EXPECT_FALSE(snapshot().started);
  EXPECT_FALSE(snapshot().first_tap_at);
}

TEST_F(HotkeysShortcutEdges, AnEdgeAfterTheHoldTimeStartsWithoutTheTimer) {
  EXPECT_EQ(press(1000), Texts{"Ready(Dictate)"});
  // An Ask edge later runs the hold checks for every key.
  on_key_event_at(HoldKey::Ask, true, 1260);
  EXPECT_EQ(sent(), (Texts{"Ready(Ask)", "DictateStart"}));
}

TEST_F(HotkeysShortcutEdges, TapShowsAndTakesBackTheCue) {
  EXPECT_EQ(press(1000), Texts{"Ready(Dictate)"});
  EXPECT_EQ(release(1100), Texts{"Retract(Dictate)"});
  EXPECT_EQ(snapshot().first_tap_at, 1100u);
  EXPECT_EQ(timer(1255), Texts{});
}

TEST_F(HotkeysShortcutEdges, ReleaseAtExactlyTheHoldTimeIsNeitherTapNorHold) {
  EXPECT_EQ(press(1000), Texts{"Ready(Dictate)"});
  EXPECT_EQ(release(1250), Texts{"Retract(Dictate)"});
  EXPECT_FALSE(snapshot().first_tap_at);
  EXPECT_EQ(timer(1255), Texts{});
  // One millisecond sooner it is a tap.
  EXPECT_EQ(press(2000), Texts{"Ready(Dictate)"});
  EXPECT_EQ(release(2249), Texts{"Retract(Dictate)"});
  EXPECT_EQ(snapshot().first_tap_at, 2249u);
}

TEST_F(HotkeysShortcutEdges, DoubleTapLocksHandsFreeUntilTheNextRelease) {
  EXPECT_EQ(press(1000), Texts{"Ready(Dictate)"});
  EXPECT_EQ(release(1100), Texts{"Retract(Dictate)"});
  EXPECT_EQ(press(1300), Texts{"Ready(Dictate)"});
  EXPECT_EQ(release(1400), (Texts{"Retract(Dictate)", "DictateLock"}));
  KeyState s = snapshot();
  EXPECT_TRUE(s.started);
  EXPECT_TRUE(s.hands_free);
  EXPECT_EQ(s.lock_at, 1400u);
  EXPECT_FALSE(s.first_tap_at);
  // Hands-free: the next press shows no cue and does not start again; its release stops.
  EXPECT_EQ(press(3000), Texts{});
  EXPECT_EQ(timer(3255), Texts{});
  EXPECT_EQ(timer(3305), Texts{});
  EXPECT_EQ(release(3600), Texts{"DictateStop"});
  s = snapshot();
  EXPECT_FALSE(s.started);
  EXPECT_FALSE(s.hands_free);
}

TEST_F(HotkeysShortcutEdges, DoubleTapWindowBoundary) {
  struct Case {
    std::uint64_t gap;  // between the two releases
    bool locks;
  };
  for (const Case c : {Case{399, true}, Case{400, true}, Case{401, false}, Case{450, false}}) {
    SCOPED_TRACE(c.gap);
    **lock_key_state() = KeyState{};
    const std::uint64_t t0 = 10000;
    EXPECT_EQ(press(t0), Texts{"Ready(Dictate)"});
    EXPECT_EQ(release(t0 + 100), Texts{"Retract(Dictate)"});
    const std::uint64_t second_up = t0 + 100 + c.gap;
    EXPECT_EQ(press(second_up - 100), Texts{"Ready(Dictate)"});
    if (c.locks) {
      EXPECT_EQ(release(second_up), (Texts{"Retract(Dictate)", "DictateLock"}));
      EXPECT_TRUE(snapshot().hands_free);
    } else {
      // Too late: the second tap becomes the new first tap.
      EXPECT_EQ(release(second_up), Texts{"Retract(Dictate)"});
      EXPECT_EQ(snapshot().first_tap_at, second_up);
      EXPECT_FALSE(snapshot().hands_free);
    }
  }
}

TEST_F(HotkeysShortcutEdges, RepeatedPressAndStrayReleaseChangeNothing) {
  EXPECT_EQ(release(500), Texts{});
  EXPECT_EQ(press(1000), Texts{"Ready(Dictate)"});
  EXPECT_EQ(press(1100), Texts{});
  EXPECT_EQ(snapshot().at(HoldKey::Dictate).pressed_at, 1000u);
  EXPECT_EQ(timer(1255), Texts{"DictateStart"});
  EXPECT_EQ(release(1300), Texts{"DictateStop"});
  EXPECT_EQ(release(1350), Texts{});
}

TEST_F(HotkeysShortcutEdges, HoldEndedElsewhereLeavesNoHandsFreeBehind) {
  press(1000);
  release(1100);
  press(1300);
  ASSERT_EQ(release(1400), (Texts{"Retract(Dictate)", "DictateLock"}));
  // The dictation ended on its own (the pill, a quiet hold): the next press is a fresh hold.
  g_hold_open = false;
  EXPECT_EQ(press(5000), Texts{"Ready(Dictate)"});
  EXPECT_FALSE(snapshot().hands_free);
  EXPECT_EQ(timer(5255), Texts{"DictateStart"});
}

// The lock's start can wait on the action runner behind the key-down cue; an edge meanwhile finds
// no hold open, yet the hold is coming: its hands-free state stays, and the next tap stops it.
TEST_F(HotkeysShortcutEdges, ALockNotYetRunKeepsItsHandsFreeState) {
  press(1000);
  release(1100);
  press(1300);
  on_key_event_at(HoldKey::Dictate, false, 1400);  // the lock, still on the queue
  g_hold_open = false;
  on_key_event_at(HoldKey::Ask, true, 1430);  // other edges before the runner got to it
  on_key_event_at(HoldKey::Ask, false, 1440);
  EXPECT_TRUE(snapshot().hands_free);
  EXPECT_EQ(sent(), (Texts{"Retract(Dictate)", "DictateLock", "Ready(Ask)", "Ask(Tap)"}));
  g_hold_open = true;  // the runner ran the lock: the hold is open
  EXPECT_EQ(press(3000), Texts{});
  EXPECT_EQ(release(3100), (Texts{"DictateStop"}));
}

// From the press to the release the chord is a hold on its way (the window in front is about to
// be noted), and so is a lock not yet run; a quick tap is one for as long as a second tap may
// still make it a double tap.
TEST_F(HotkeysShortcutEdges, AHoldIsOnItsWayFromThePressOn) {
  g_hold_open = false;
  EXPECT_FALSE(hold_on_its_way());
  press(10000);
  EXPECT_TRUE(hold_on_its_way());
  timer(10255);
  EXPECT_TRUE(hold_on_its_way());
  release(10900);
  EXPECT_FALSE(hold_on_its_way());
  press(12000);
  release(12100);
  EXPECT_TRUE(hold_on_its_way_at(12100));
  EXPECT_TRUE(hold_on_its_way_at(12500));
  EXPECT_FALSE(hold_on_its_way_at(12501));
  press(12300);
  on_key_event_at(HoldKey::Dictate, false, 12400);  // the lock, still on the queue
  EXPECT_TRUE(hold_on_its_way());
  EXPECT_EQ(sent(), (Texts{"Retract(Dictate)", "DictateLock"}));
  EXPECT_FALSE(hold_on_its_way());
  g_hold_open = true;  // the runner ran the lock; the next tap stops it
  EXPECT_EQ(press(14000), Texts{});
  EXPECT_FALSE(hold_on_its_way());  // a press during a hands-free hold is no new hold
  EXPECT_EQ(release(14100), Texts{"DictateStop"});
  EXPECT_FALSE(hold_on_its_way_at(14100));
}

// A lone modifier's first tap is a hold on its way until a second press would come too late.
TEST_F(HotkeysShortcutEdges, ALoneModifiersFirstTapIsAHoldOnItsWayUntilTheSecondPressIsLate) {
  g_hold_open = false;
  (*lock_key_state())->single_modifier = true;
  press(20000);
  release(20100);
  EXPECT_TRUE(hold_on_its_way_at(20750));
  EXPECT_FALSE(hold_on_its_way_at(20751));
  EXPECT_EQ(press(20750), Texts{"DictateStart"});
}

TEST_F(HotkeysShortcutEdges, AskAndDrawFromAShortcutSource) {
  on_key_event_at(HoldKey::Ask, true, 1000);
  EXPECT_EQ(sent(), Texts{"Ready(Ask)"});
  on_key_event_at(HoldKey::Ask, false, 1100);
  EXPECT_EQ(sent(), Texts{"Ask(Tap)"});  // a quick tap takes the cue back without a Retract

  on_key_event_at(HoldKey::Ask, true, 2000);
  EXPECT_EQ(sent(), Texts{"Ready(Ask)"});
  EXPECT_EQ(timer(2299), Texts{});
  EXPECT_EQ(timer(2300), Texts{"Ask(Hold)"});
  on_key_event_at(HoldKey::Ask, false, 2500);
  EXPECT_EQ(sent(), Texts{"Ask(Release)"});

  // Held past 300 ms before any check: the release takes the cue back and reports nothing.
  on_key_event_at(HoldKey::Ask, true, 3000);
  EXPECT_EQ(sent(), Texts{"Ready(Ask)"});
  {
    auto g = lock_key_state();
    EXPECT_EQ(texts(on_hold_key_up(**g, HoldKey::Ask, 3350)), Texts{});
    EXPECT_EQ(texts(take_queued(**g)), Texts{"Retract(Ask)"});
  }

  on_key_event_at(HoldKey::Draw, true, 4000);
  EXPECT_EQ(sent(), Texts{"Draw"});
  on_key_event_at(HoldKey::Draw, false, 4100);
  EXPECT_EQ(sent(), Texts{});
}

TEST_F(HotkeysShortcutEdges, NoStateNoQueueOrFullQueueNeverBlocks) {
  // Sending more than the queue holds returns at once and keeps the first 256.
  for (int i = 0; i < 300; ++i) send_key_message(Action::ready(HoldKey::Ask));
  send_key_message(Action::dictate_stop());
  int received = 0;
  while (auto m = receiver_->try_recv()) {
    EXPECT_EQ(std::get<Action>(*m), Action::ready(HoldKey::Ask));
    ++received;
  }
  EXPECT_EQ(received, 256);
  // The key queue does not exist here: key messages are dropped without a trace.
  send_key_message(KeyEdge{"A", true});
  send_key_message(ModifierEdge{kCtrl, false});
  EXPECT_EQ(sent(), Texts{});
  // Once the receiver is gone, offers are dropped too.
  receiver_.reset();
  send_key_message(Action::dictate_start());
}

TEST(HotkeysKeyMachineCells, EdgesBeforeTheStateExistAreIgnored) {
  EXPECT_FALSE(lock_key_state().has_value());
  EXPECT_FALSE(try_lock_key_state().has_value());
  on_key_event_at(HoldKey::Dictate, true, 10);  // no state, no queue, no timer
  send_key_message(Action::dictate_start());
  EXPECT_TRUE(hold_timer_check(1000).empty());
  install_key_state();
  auto guard = lock_key_state();
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE((*guard)->at(HoldKey::Dictate).down);
  // The lock is busy: a single try gives nothing.
  EXPECT_FALSE(try_lock_key_state().has_value());
}

TEST(HotkeysKeyMachineCells, MessagesGoToTheirOwnQueue) {
  auto [atx, arx] = bounded_queue<KeyMessage>(kKeyQueueCapacity);
  auto [ktx, krx] = bounded_queue<KeyMessage>(kKeyQueueCapacity);
  ACTION_SENDER.set(std::move(atx));
  KEY_SENDER.set(std::move(ktx));
  send_key_message(KeyEdge{"Space", true});
  send_key_message(Action::dictate_lock());
  send_key_message(ModifierEdge{kCtrl | kSuper, false});
  auto a = arx.try_recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<Action>(*a), Action::dictate_lock());
  EXPECT_FALSE(arx.try_recv());
  auto k1 = krx.try_recv();
  ASSERT_TRUE(k1);
  EXPECT_EQ(std::get<KeyEdge>(*k1).name, "Space");
  EXPECT_TRUE(std::get<KeyEdge>(*k1).down);
  auto k2 = krx.try_recv();
  ASSERT_TRUE(k2);
  EXPECT_EQ(std::get<ModifierEdge>(*k2).mask, kCtrl | kSuper);
  EXPECT_FALSE(std::get<ModifierEdge>(*k2).down);
}

TEST(HotkeysKeyMachineCells, HoldTimerThreadStartsAHold) {
  install_key_state();
  auto [tx, rx] = bounded_queue<KeyMessage>(kKeyQueueCapacity);
  ACTION_SENDER.set(std::move(tx));
  set_listening_probe(&hold_open_probe);
  start_hold_timer();
  on_key_event(HoldKey::Dictate, true);
  auto first = rx.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<Action>(*first), Action::ready(HoldKey::Dictate));
  // Nobody else looks at the machine: the start can only come from the timer thread.
  auto second = rx.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<Action>(*second), Action::dictate_start());
  EXPECT_GE(mono_ms() - (**lock_key_state()).at(HoldKey::Dictate).pressed_at, 250u);
  on_key_event(HoldKey::Dictate, false);
  auto third = rx.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(third);
  EXPECT_EQ(std::get<Action>(*third), Action::dictate_stop());
}

TEST(HotkeysKeyMachineCells, ParkerKeepsAWakeGivenBeforeThePark) {
  auto parker = std::make_shared<ThreadParker>();
  parker->unpark();
  std::promise<void> back;
  std::future<void> returned = back.get_future();
  // Parked on a thread of its own: a lost wake fails the test instead of hanging it, the thread
  // left parked.
  std::thread([parker, back = std::move(back)]() mutable {
    parker->park();
    back.set_value();
  }).detach();
  EXPECT_TRUE(returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
      << "park() after unpark() did not return in 20 s: the wake was lost";
}

// The raw-key path (the X11 key watcher): edges on the state itself, immediate = false, with the
// watcher's order of sending (queued cues, edge, hold checks).
class HotkeysRawEdges : public ::testing::Test {
 protected:
  void ctrl_alone() {
    s_.bare_ctrl = true;
    s_.single_modifier = true;
  }
  Texts run(std::vector<Action> edge, std::uint64_t t) {
    auto timers = check_hold_timers(s_, t);
    auto out = take_queued(s_);
    out.insert(out.end(), edge.begin(), edge.end());
    out.insert(out.end(), timers.begin(), timers.end());
    return texts(out);
  }
  Texts press(std::uint64_t t) { return run(on_hold_key_down(s_, HoldKey::Dictate, t, false), t); }
  Texts release(std::uint64_t t) { return run(on_hold_key_up(s_, HoldKey::Dictate, t), t); }
  Texts timer(std::uint64_t t) { return texts(check_hold_timers(s_, t)); }
  Texts breaks(HoldKey key) { return run(break_hold_chord(s_, key), 0); }
  std::vector<std::string> take_logs() { return log_.take(); }

  KeyState s_;
  tolvi::testing::LogCapture log_;
};

TEST_F(HotkeysRawEdges, CtrlAloneStartsOnASecondPressAndLocksOnAQuickRelease) {
  ctrl_alone();
  // Holding it never starts.
  EXPECT_EQ(press(1000), Texts{});
  EXPECT_EQ(timer(1255), Texts{});
  EXPECT_EQ(timer(2000), Texts{});
  EXPECT_EQ(release(2000), Texts{});
  EXPECT_FALSE(s_.first_tap_at);
  EXPECT_EQ(take_logs(), std::vector<std::string>{});

  EXPECT_EQ(press(3000), Texts{});
  EXPECT_EQ(release(3300), Texts{});
  EXPECT_EQ(take_logs(), std::vector<std::string>{"[hotkeys] ctrl tap 1"});

  EXPECT_EQ(press(3800), Texts{"DictateStart"});
  EXPECT_EQ(take_logs(), std::vector<std::string>{"[hotkeys] ctrl press 2 after 500 ms: start"});
  EXPECT_TRUE(s_.started);
  EXPECT_EQ(s_.lock_at, 3800u);

  EXPECT_EQ(release(4000), Texts{"DictateLock"});
  EXPECT_EQ(take_logs(),
            std::vector<std::string>{"[hotkeys] ctrl let go after 200 ms: hands-free"});
  EXPECT_TRUE(s_.hands_free);

  // 400 ms after the second press: still the same gesture.
  EXPECT_EQ(press(4200), Texts{});
  EXPECT_EQ(release(4250), Texts{});
  EXPECT_EQ(take_logs(),
            std::vector<std::string>{"[hotkeys] ctrl press ignored 400 ms after lock"});
  EXPECT_TRUE(s_.hands_free);

  // A long press while hands-free changes nothing; a quick tap stops.
  EXPECT_EQ(press(5000), Texts{});
  EXPECT_EQ(release(5600), Texts{});
  EXPECT_TRUE(s_.hands_free);
  EXPECT_EQ(press(6000), Texts{});
  EXPECT_EQ(release(6200), Texts{"DictateStop"});
  EXPECT_EQ(take_logs(), std::vector<std::string>{"[hotkeys] ctrl tap: stop"});
  EXPECT_FALSE(s_.started);
  EXPECT_FALSE(s_.hands_free);
}

TEST_F(HotkeysRawEdges, CtrlAloneSecondPressHeldIsHoldToTalk) {
  ctrl_alone();
  press(1000);
  release(1200);
  EXPECT_EQ(press(1500), Texts{"DictateStart"});
  EXPECT_EQ(release(2500), Texts{"DictateStop"});
  auto logs = take_logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), "[hotkeys] ctrl let go after 1000 ms: hold to talk, stop");
  EXPECT_FALSE(s_.started);
  EXPECT_FALSE(s_.hands_free);
}

TEST_F(HotkeysRawEdges, CtrlAloneSecondPressWindow) {
  struct Case {
    std::uint64_t gap;  // from the first release to the second press
    bool starts;
  };
  for (const Case c : {Case{650, true}, Case{651, false}, Case{700, false}}) {
    SCOPED_TRACE(c.gap);
    s_ = KeyState{};
    ctrl_alone();
    press(1000);
    release(1100);
    take_logs();
    if (c.starts) {
      EXPECT_EQ(press(1100 + c.gap), Texts{"DictateStart"});
    } else {
      EXPECT_EQ(press(1100 + c.gap), Texts{});
      // That quick release is a new first tap.
      EXPECT_EQ(release(1200 + c.gap), Texts{});
      EXPECT_EQ(s_.first_tap_at, 1200 + c.gap);
      EXPECT_EQ(take_logs(), std::vector<std::string>{"[hotkeys] ctrl tap 1"});
    }
  }
}

TEST_F(HotkeysRawEdges, RightCtrlAloneHasTheShortTapLimitAndCanBeHeld) {
  s_.single_modifier = true;  // Right Ctrl alone: single modifier, not bare Ctrl
  EXPECT_EQ(press(1000), Texts{});
  EXPECT_EQ(release(1300), Texts{});  // 300 ms is past the 250 ms tap limit
  EXPECT_FALSE(s_.first_tap_at);
  EXPECT_EQ(press(2000), Texts{});
  EXPECT_EQ(timer(2250), Texts{"DictateStart"});
  EXPECT_EQ(release(2600), Texts{"DictateStop"});
}

TEST_F(HotkeysRawEdges, BreakingAChord) {
  // Before the hold fired: the cue is taken back, the first tap forgotten, nothing else.
  s_.first_tap_at = 500;
  EXPECT_EQ(press(1000), Texts{"Ready(Dictate)"});
  EXPECT_EQ(breaks(HoldKey::Dictate), Texts{"Retract(Dictate)"});
  EXPECT_FALSE(s_.first_tap_at);
  EXPECT_EQ(breaks(HoldKey::Dictate), Texts{});  // once per press
  EXPECT_EQ(timer(1300), Texts{});
  EXPECT_EQ(release(1400), Texts{});
  EXPECT_FALSE(s_.first_tap_at);

  // After it fired: dictation is cancelled; the release adds nothing.
  EXPECT_EQ(press(2000), Texts{"Ready(Dictate)"});
  EXPECT_EQ(timer(2255), Texts{"DictateStart"});
  EXPECT_EQ(breaks(HoldKey::Dictate), Texts{"DictateCancel"});
  EXPECT_FALSE(s_.started);
  EXPECT_EQ(release(2400), Texts{});

  // Hands-free dictation is not cancelled by a spoiled press.
  s_.started = true;
  s_.hands_free = true;
  EXPECT_EQ(press(3000), Texts{});
  EXPECT_EQ(breaks(HoldKey::Dictate), Texts{});
  EXPECT_TRUE(s_.started);
  EXPECT_EQ(release(3100), Texts{});
  EXPECT_TRUE(s_.hands_free);

  // A key that is up cannot be broken.
  EXPECT_EQ(breaks(HoldKey::Ask), Texts{});
  // Ask after its hold fired reports its release at the break.
  on_hold_key_down(s_, HoldKey::Ask, 4000, false);
  EXPECT_EQ(texts(check_hold_timers(s_, 4300)), Texts{"Ask(Hold)"});
  take_queued(s_);
  EXPECT_EQ(breaks(HoldKey::Ask), Texts{"Ask(Release)"});
  EXPECT_EQ(texts(on_hold_key_up(s_, HoldKey::Ask, 4400)), Texts{});
}

// Ctrl alone pressed once is only Ctrl; its second press starts at once and is on its way until
// let go. A broken chord is over.
TEST_F(HotkeysRawEdges, WhichChordsDownAreAHoldOnItsWay) {
  ctrl_alone();
  press(1000);
  EXPECT_FALSE(dictate_chord_pending(s_));
  release(1100);
  EXPECT_EQ(press(1300), Texts{"DictateStart"});
  EXPECT_TRUE(dictate_chord_pending(s_));
  release(2300);
  EXPECT_FALSE(dictate_chord_pending(s_));

  s_.bare_ctrl = s_.single_modifier = false;
  press(5000);
  EXPECT_TRUE(dictate_chord_pending(s_));
  breaks(HoldKey::Dictate);
  EXPECT_FALSE(dictate_chord_pending(s_));
  release(5100);
}

TEST_F(HotkeysRawEdges, DrawFromRawKeysIsATapOnRelease) {
  EXPECT_EQ(run(on_hold_key_down(s_, HoldKey::Draw, 1000, false), 1000), Texts{});
  EXPECT_EQ(run(on_hold_key_up(s_, HoldKey::Draw, 1700), 1700), Texts{"Draw"});
  EXPECT_EQ(run(on_hold_key_down(s_, HoldKey::Draw, 2000, false), 2000), Texts{});
  EXPECT_EQ(run(on_hold_key_up(s_, HoldKey::Draw, 2701), 2701), Texts{});
}

TEST_F(HotkeysRawEdges, MissedModifierReleaseEndsTheActiveChord) {
  s_.mods = kCtrl | kSuper;
  s_.active_chord = HoldKey::Dictate;
  press(1000);
  ASSERT_EQ(timer(1255), Texts{"DictateStart"});
  // Nothing was missed: no change.
  EXPECT_EQ(texts(reconcile_modifiers(s_, kCtrl | kSuper, 0, 1300)), Texts{});
  EXPECT_TRUE(s_.active_chord);
  // The system says Super is up (the level thread's check).
  s_.spoiled = true;
  EXPECT_EQ(texts(reconcile_modifiers(s_, kCtrl, 0, 1500)), Texts{"DictateStop"});
  EXPECT_FALSE(s_.active_chord);
  EXPECT_EQ(s_.mods, kCtrl);
  EXPECT_TRUE(s_.spoiled);  // Ctrl is still down
  // The modifier being pressed now counts as present.
  s_.mods = kCtrl | kAlt;
  EXPECT_EQ(texts(reconcile_modifiers(s_, 0, kAlt, 1600)), Texts{});
  EXPECT_EQ(s_.mods, kAlt);
  EXPECT_TRUE(s_.spoiled);
  EXPECT_EQ(texts(reconcile_modifiers(s_, 0, 0, 1700)), Texts{});
  EXPECT_FALSE(s_.spoiled);
  // A key still held keeps the chord spoiled.
  s_.mods = kShift;
  s_.spoiled = true;
  s_.held_keys = {"A"};
  reconcile_modifiers(s_, 0, 0, 1800);
  EXPECT_TRUE(s_.spoiled);
}

// The raw key watcher's reading of two keys for one modifier, from decoded key events to the
// actions it sends, with Dictate bound to Ctrl+Super.
class HotkeysTwoCtrlKeys : public HotkeysShortcutEdges {
 protected:
  void SetUp() override {
    HotkeysShortcutEdges::SetUp();
    (*lock_key_state())->modifier_chords = {{HoldKey::Dictate, parse_hotkey("Ctrl+Super").value()}};
  }

  // Runs `steps` ("+L" left Ctrl down, "-R" right Ctrl up, "+S" Super down, "T" the hold time
  // passes) and gives each action with the step that sent it.
  Texts run(std::string_view steps) {
    using tolvi::hotkeys_linux::RawKey;
    const RawKey left{.modifier = kCtrl}, right{.modifier = kCtrl, .right_hand = true},
        super{.modifier = kSuper};
    Texts out;
    std::istringstream words{std::string(steps)};
    for (std::string step; words >> step;) {
      if (step == "T") {
        send_actions(hold_timer_check(mono_ms() + 1000));
      } else {
        const bool down = step[0] == '+';
        if (step[1] == 'L') reader_.on_raw_key(37, down, left);
        if (step[1] == 'R') reader_.on_raw_key(105, down, right);
        if (step[1] == 'S') reader_.on_raw_key(133, down, super);
      }
      for (const auto& action : sent()) out.push_back(step + " " + action);
    }
    return out;
  }

  tolvi::hotkeys_linux::KeyReader reader_;
};

TEST_F(HotkeysTwoCtrlKeys, LettingGoOfEitherCtrlEndsTheHoldUnlessItCameDuringIt) {
  const Texts started = {"+S Ready(Dictate)", "T DictateStart"};
  const auto then = [&](std::string last) {
    Texts out = started;
    out.push_back(std::move(last));
    return out;
  };
  const std::pair<const char*, Texts> cases[] = {
      // Both down before the hold: either one let go ends it.
      {"+L +R +S T -L -R -S", then("-L DictateStop")},
      {"+L +R +S T -R -L -S", then("-R DictateStop")},
      {"+R +L +S T -R -S -L", then("-R DictateStop")},
      // The other Ctrl pressed and let go during the hold changes nothing.
      {"+L +S T +R -R -S -L", then("-S DictateStop")},
      {"+R +S T +L -L -R -S", then("-R DictateStop")},
      // The Ctrl that began the hold let go while the other is still down ends it.
      {"+L +S T +R -L -R -S", then("-L DictateStop")},
      {"+R +S T +L -R -S -L", then("-R DictateStop")},
      // A Ctrl that came during one hold and stays down is part of the next: letting go of it
      // ends that one.
      {"+L +S T +R -S +S T -R -S -L",
       {"+S Ready(Dictate)", "T DictateStart", "-S DictateStop", "+S Ready(Dictate)",
        "T DictateStart", "-R DictateStop"}},
      {"+L +S T +R -L +L T -R -S -L",
       {"+S Ready(Dictate)", "T DictateStart", "-L DictateStop", "+L Ready(Dictate)",
        "T DictateStart", "-R DictateStop"}},
  };
  for (const auto& [steps, want] : cases) {
    SCOPED_TRACE(steps);
    EXPECT_EQ(run(steps), want);
    EXPECT_EQ(snapshot().mods, 0);
    EXPECT_FALSE(snapshot().active_chord);
  }
}

TEST(HotkeysAction, DebugTexts) {
  const std::vector<std::pair<Action, std::string>> cases = {
      {Action::dictate_start(), "DictateStart"},
      {Action::dictate_stop(), "DictateStop"},
      {Action::dictate_cancel(), "DictateCancel"},
      {Action::dictate_lock(), "DictateLock"},
      {Action::ask(AskGesture::Hold), "Ask(Hold)"},
      {Action::ask(AskGesture::Tap), "Ask(Tap)"},
      {Action::ask(AskGesture::Release), "Ask(Release)"},
      {Action::draw(), "Draw"},
      {Action::ready(HoldKey::Dictate), "Ready(Dictate)"},
      {Action::ready(HoldKey::Ask), "Ready(Ask)"},
      {Action::retract(HoldKey::Draw), "Retract(Draw)"},
  };
  for (const auto& [action, text] : cases) EXPECT_EQ(debug_text(action), text);
  EXPECT_STREQ(hold_key_word(HoldKey::Dictate), "dictate");
  EXPECT_STREQ(hold_key_word(HoldKey::Ask), "ask");
  EXPECT_STREQ(hold_key_word(HoldKey::Draw), "draw");
}

TEST(HotkeysAction, MonoMsNeverGoesBack) {
  std::uint64_t last = mono_ms();
  for (int i = 0; i < 1000; ++i) {
    std::uint64_t now = mono_ms();
    EXPECT_GE(now, last);
    last = now;
  }
  EXPECT_EQ(ms_between(5, 10), 0u);
  EXPECT_EQ(ms_between(10, 5), 5u);
}

}  // namespace
