// The raw key watcher on a real X server: keys typed through XTEST, as a remote-desktop tool or
// the user's keyboard would, drive the key machine, and its actions arrive on the action queue.
#include "hotkeys/x11_watcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hotkeys/key_machine.h"

// Last: Xlib's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "desktop/keyboard.h"

namespace {

using namespace tolvi::hotkeys;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;
using tolvi::testing::Keyboard;

std::atomic<bool> g_bare_ctrl{false};
std::atomic<bool> g_single_modifier{false};

bool hold_open() {
  return true;
}

// Waits (boundedly) for the watcher's thread to have caught up with what the test typed.
template <typename T, typename U>
T settled(const std::atomic<T>& value, U expected) {
  for (int i = 0; i < 500 && value.load() != static_cast<T>(expected); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return value.load();
}

// Counts the raw presses of one keycode that reach the display, as any client sees them.
class RawPressCounter {
 public:
  explicit RawPressCounter(int keycode) : display_(XOpenDisplay(nullptr)), keycode_(keycode) {
    int event = 0, error = 0;
    XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    XSync(display_, False);
  }
  ~RawPressCounter() { XCloseDisplay(display_); }
  int count() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.xcookie.type != GenericEvent || event.xcookie.extension != opcode_) continue;
      if (!XGetEventData(display_, &event.xcookie)) continue;
      if (static_cast<XIRawEvent*>(event.xcookie.data)->detail == keycode_) ++count_;
      XFreeEventData(display_, &event.xcookie);
    }
    return count_;
  }
  // The count once it reaches `expected` (the watcher taps from its own thread), or after 5 s.
  int count_reaching(int expected) {
    for (int i = 0; i < 500 && count() < expected; ++i) std::this_thread::sleep_for(10ms);
    return count();
  }

 private:
  Display* display_;
  int keycode_;
  int opcode_ = 0;
  int count_ = 0;
};

class X11Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    install_key_state();
    auto [actions_tx, actions_rx] = bounded_queue<KeyMessage>(kKeyQueueCapacity);
    auto [keys_tx, keys_rx] = bounded_queue<KeyMessage>(kKeyQueueCapacity);
    ASSERT_TRUE(ACTION_SENDER.set(std::move(actions_tx)));
    ASSERT_TRUE(KEY_SENDER.set(std::move(keys_tx)));
    actions_.emplace(std::move(actions_rx));
    keys_.emplace(std::move(keys_rx));
    set_listening_probe(&hold_open);
    start_hold_timer();
    tolvi::hotkeys_linux::set_dictate_flags(&g_bare_ctrl, &g_single_modifier);
  }
  void TearDown() override { tolvi::hotkeys_linux::stop_x11_key_watcher(); }

  // Binds Dictate to a chord of modifiers alone, as the binding resolver does, and starts the
  // watcher.
  void watch(const std::string& chord_text, bool single_modifier = false) {
    auto chord = parse_hotkey(chord_text);
    ASSERT_TRUE(chord.has_value());
    {
      auto guard = lock_key_state();
      (*guard)->modifier_chords = {{HoldKey::Dictate, *chord}};
    }
    g_single_modifier = single_modifier;
    ASSERT_TRUE(tolvi::hotkeys_linux::start_x11_key_watcher());
    EXPECT_TRUE(MODIFIERS_HELD.listening.load());
  }

  // The next `count` actions; a missing one fails the test after a generous bound.
  Texts actions(std::size_t count) {
    Texts out;
    while (out.size() < count) {
      auto message = actions_->recv_for(10s);
      if (!message) {
        ADD_FAILURE() << "only " << out.size() << " of " << count << " actions came";
        break;
      }
      out.push_back(debug_text(std::get<Action>(*message)));
    }
    return out;
  }

  // Everything on the recorder's queue once `count` messages have come.
  Texts key_messages(std::size_t count) {
    Texts out;
    while (out.size() < count) {
      auto message = keys_->recv_for(10s);
      if (!message) break;
      if (auto* key = std::get_if<KeyEdge>(&*message)) {
        out.push_back(key->name + (key->down ? " down" : " up"));
      } else if (auto* mods = std::get_if<ModifierEdge>(&*message)) {
        out.push_back(fmt::format("0x{:02x} {}", mods->mask, mods->down ? "down" : "up"));
      }
    }
    return out;
  }

  Keyboard keyboard_;
  std::optional<Receiver<KeyMessage>> actions_;
  std::optional<Receiver<KeyMessage>> keys_;
};

TEST_F(X11Watcher, CtrlThenSuperHeldStartsDictationAndTapsTheSpareKeyOnce) {
  watch("Ctrl+Super");
  const std::uint8_t spare = SPARE_KEYCODE.load();
  ASSERT_NE(spare, 0) << "the test server's keymap has keycodes without symbols";
  RawPressCounter taps(spare);

  keyboard_.press(XK_Control_L);
  keyboard_.press(XK_Super_L);
  EXPECT_EQ(actions(2), (Texts{"Ready(Dictate)", "DictateStart"}));
  keyboard_.release(XK_Control_L);
  EXPECT_EQ(actions(1), (Texts{"DictateStop"}));
  keyboard_.release(XK_Super_L);
  EXPECT_EQ(taps.count_reaching(1), 1);
  EXPECT_EQ(settled(MODIFIERS_HELD.mask, 0), 0);

  // Once everything is up the chord works again, here as a quick tap.
  keyboard_.press(XK_Super_L);
  keyboard_.press(XK_Control_L);
  keyboard_.release(XK_Control_L);
  EXPECT_EQ(actions(2), (Texts{"Ready(Dictate)", "Retract(Dictate)"}));
  keyboard_.release(XK_Super_L);
  EXPECT_EQ(taps.count_reaching(2), 2);
}

// Another key going down while the chord is held makes it some other shortcut: the dictation is
// cancelled, and no chord starts until every key is up again.
TEST_F(X11Watcher, AnotherKeyJoiningBreaksTheChordUntilEverythingIsUp) {
  watch("Ctrl+Super");
  for (KeySym joining : {XK_a, XK_Shift_L}) {
    SCOPED_TRACE(XKeysymToString(joining));
    keyboard_.press(XK_Control_L);
    keyboard_.press(XK_Super_L);
    EXPECT_EQ(actions(2), (Texts{"Ready(Dictate)", "DictateStart"}));
    keyboard_.press(joining);
    EXPECT_EQ(actions(1), (Texts{"DictateCancel"}));
    // Pressing the chord again while the other key is down starts nothing.
    keyboard_.release(XK_Super_L);
    keyboard_.press(XK_Super_L);
    keyboard_.release(XK_Super_L);
    keyboard_.release(joining);
    keyboard_.release(XK_Control_L);
    keyboard_.press(XK_Control_L);
    keyboard_.press(XK_Super_L);
    keyboard_.release(XK_Super_L);
    keyboard_.release(XK_Control_L);
    EXPECT_EQ(actions(2), (Texts{"Ready(Dictate)", "Retract(Dictate)"}));
  }
}

// Of two keys for one modifier, letting go of either lets the modifier go: both Ctrl keys held
// with Super, one let go, ends the hold although the other is still down. So does letting go of
// the Ctrl that began the hold while the other, pressed during it, stays down.
TEST_F(X11Watcher, BothCtrlKeysDownThenEitherReleasedEndsTheHold) {
  watch("Ctrl+Super");
  struct Case {
    KeySym first, second;  // pressed in this order, `second` after Super when `during`
    bool during;
    KeySym let_go;
  };
  for (const Case c : {Case{XK_Control_L, XK_Control_R, false, XK_Control_L},
                       Case{XK_Control_L, XK_Control_R, false, XK_Control_R},
                       Case{XK_Control_R, XK_Control_L, false, XK_Control_L},
                       Case{XK_Control_L, XK_Control_R, true, XK_Control_L},
                       Case{XK_Control_R, XK_Control_L, true, XK_Control_R}}) {
    SCOPED_TRACE(fmt::format("{} then {}{}, {} let go", XKeysymToString(c.first),
                             XKeysymToString(c.second), c.during ? " during the hold" : "",
                             XKeysymToString(c.let_go)));
    const KeySym other = c.let_go == c.first ? c.second : c.first;
    keyboard_.press(c.first);
    if (!c.during) keyboard_.press(c.second);
    keyboard_.press(XK_Super_L);
    EXPECT_EQ(actions(2), (Texts{"Ready(Dictate)", "DictateStart"}));
    if (c.during) keyboard_.press(c.second);
    keyboard_.release(c.let_go);
    EXPECT_EQ(actions(1), (Texts{"DictateStop"}));
    // Ended, not broken: a letter now is only a letter.
    keyboard_.tap(XK_a);
    keyboard_.release(XK_Super_L);
    keyboard_.release(other);
    EXPECT_EQ(settled(MODIFIERS_HELD.mask, 0), 0);
  }
  // Nothing else came, and the chord works again.
  keyboard_.press(XK_Control_L);
  keyboard_.press(XK_Super_L);
  keyboard_.release(XK_Super_L);
  keyboard_.release(XK_Control_L);
  EXPECT_EQ(actions(2), (Texts{"Ready(Dictate)", "Retract(Dictate)"}));
}

// A second key for a modifier the chord already holds is not another key joining it: the other
// Ctrl going down and up again during a hold changes nothing, whichever Ctrl began it.
TEST_F(X11Watcher, TheOtherCtrlPressedDuringAHoldChangesNothing) {
  watch("Ctrl+Super");
  for (const auto& [held, other] : {std::pair{XK_Control_L, XK_Control_R},
                                    std::pair{XK_Control_R, XK_Control_L}}) {
    SCOPED_TRACE(XKeysymToString(held));
    keyboard_.press(held);
    keyboard_.press(XK_Super_L);
    EXPECT_EQ(actions(2), (Texts{"Ready(Dictate)", "DictateStart"}));
    keyboard_.tap(other);
    keyboard_.release(XK_Super_L);
    EXPECT_EQ(actions(1), (Texts{"DictateStop"}));
    keyboard_.release(held);
    EXPECT_EQ(settled(MODIFIERS_HELD.mask, 0), 0);
  }
}

// Right Ctrl alone is a chord of one modifier: a quick second press starts, and the left Ctrl
// key does not count for it.
TEST_F(X11Watcher, RightCtrlAloneStartsOnASecondPressOfTheRightKeyOnly) {
  watch("Right Ctrl", /*single_modifier=*/true);
  keyboard_.tap(XK_Control_L);
  keyboard_.tap(XK_Control_L);
  std::this_thread::sleep_for(800ms);  // past the second-press window
  keyboard_.tap(XK_Control_R);
  keyboard_.press(XK_Control_R);
  EXPECT_EQ(actions(1), (Texts{"DictateStart"}));
  std::this_thread::sleep_for(400ms);  // held: hold to talk
  keyboard_.release(XK_Control_R);
  EXPECT_EQ(actions(1), (Texts{"DictateStop"}));
  // Both Ctrl keys down is no Right Ctrl chord either.
  keyboard_.press(XK_Control_L);
  keyboard_.tap(XK_Control_R);
  keyboard_.tap(XK_Control_R);
  keyboard_.release(XK_Control_L);
  keyboard_.tap(XK_a);  // a letter clears any first tap
  keyboard_.tap(XK_Control_R);
  keyboard_.press(XK_Control_R);
  keyboard_.release(XK_Control_R);
  EXPECT_EQ(actions(2), (Texts{"DictateStart", "DictateLock"}));
}

// Events that find the key machine busy for too long are skipped and counted; the held mask still
// follows the keys, so the next event catches up with a release that was skipped.
TEST_F(X11Watcher, ABusyKeyMachineSkipsEventsAndTheNextOneCatchesUp) {
  watch("Ctrl+Super");
  keyboard_.press(XK_Control_L);
  keyboard_.press(XK_Super_L);
  EXPECT_EQ(actions(2), (Texts{"Ready(Dictate)", "DictateStart"}));
  {
    auto busy = lock_key_state();
    keyboard_.release(XK_Control_L);
    EXPECT_EQ(settled(KEY_EVENT_COUNTS.busy_skips, 1), 1u);
    EXPECT_EQ(MODIFIERS_HELD.mask.load(), kSuper);
  }
  // The chord ended with the skipped release: a letter now finds it up, not broken.
  keyboard_.press(XK_a);
  EXPECT_EQ(actions(1), (Texts{"DictateStop"}));
  keyboard_.release(XK_a);
  keyboard_.release(XK_Super_L);
  EXPECT_EQ(settled(KEY_EVENT_COUNTS.seen, 6), 6u);
}

// While a recording runs the recorder gets each key edge once: repeats of a held key are
// ignored, and a second key for a held modifier adds only its side.
TEST_F(X11Watcher, RecordingGetsEveryEdgeOnceAndRepeatsAreIgnored) {
  watch("Ctrl+Super");
  tolvi::hotkeys_linux::forward_raw_keys(true);
  keyboard_.press(XK_Control_L);
  keyboard_.press(XK_Control_R);
  keyboard_.press(XK_minus);
  keyboard_.press(XK_minus);               // a repeat, as a remote keyboard sends it
  std::this_thread::sleep_for(1200ms);     // past the server's repeat delay
  keyboard_.release(XK_minus);
  keyboard_.release(XK_Control_R);
  keyboard_.release(XK_Control_L);
  EXPECT_EQ(key_messages(6), (Texts{"0x01 down", "0x20 down", "Minus down", "Minus up",
                                    "0x20 up", "0x01 up"}));
  tolvi::hotkeys_linux::forward_raw_keys(false);
  keyboard_.tap(XK_b);
  // Repeats never reached the key machine as new presses either: the chord still works.
  keyboard_.press(XK_Super_L);
  keyboard_.press(XK_Control_L);
  EXPECT_EQ(actions(2), (Texts{"Ready(Dictate)", "DictateStart"}));
  keyboard_.release(XK_Control_L);
  keyboard_.release(XK_Super_L);
  EXPECT_FALSE(keys_->try_recv().has_value());
}

}  // namespace
