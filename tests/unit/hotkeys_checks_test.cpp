#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hotkeys/checks.h"

namespace {

using namespace tolvi::hotkeys;
using Caps = std::vector<std::string>;

Chord chord_of(const std::string& text) {
  auto c = parse_hotkey(text);
  EXPECT_TRUE(c.has_value()) << text;
  return c.value_or(Chord{});
}

std::vector<std::string> labels(const std::vector<Chord>& chords) {
  std::vector<std::string> out;
  for (const auto& c : chords) out.push_back(hotkey_label(c));
  return out;
}

const std::string kOneKey =
    "One key held on its own happens all the time while typing. Hold two together.";
const std::string kCannotWatch =
    "This computer cannot watch keys held on their own yet. Add a letter.";
const std::string kAltGr =
    "On many keyboards Right Alt is AltGr, which types letters like é and €. Use Right Ctrl.";
const std::string kFnKey = "Fn with a key is handled by the keyboard itself. Use other keys.";

TEST(HotkeysChecks, HoldRules) {
  struct Case {
    HoldKey key;
    std::string chord;
    bool watchable;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {HoldKey::Dictate, "Ctrl", true, std::nullopt},
      {HoldKey::Dictate, "Right Ctrl", true, std::nullopt},
      {HoldKey::Dictate, "Ctrl", false, kCannotWatch},
      {HoldKey::Dictate, "Right Ctrl", false, kCannotWatch},
      {HoldKey::Ask, "Ctrl", true, kOneKey},
      {HoldKey::Draw, "Right Ctrl", true, kOneKey},
      {HoldKey::Dictate, "Alt", true, kOneKey},
      {HoldKey::Dictate, "Shift", true, kOneKey},
      {HoldKey::Dictate, "Super", true, kOneKey},
      {HoldKey::Dictate, "Right Alt", true, kAltGr},
      {HoldKey::Ask, "Right Alt", true, kAltGr},
      {HoldKey::Dictate, "Fn", true, kOneKey},
      {HoldKey::Draw, "Fn", true, kOneKey},
      {HoldKey::Dictate, "Ctrl+Fn", true,
       "This keyboard does not tell apps about Fn. Use other keys."},
      {HoldKey::Dictate, "Ctrl+Super", true, std::nullopt},
      {HoldKey::Dictate, "Ctrl+Super", false, kCannotWatch},
      {HoldKey::Dictate, "Ctrl+Super+Z", false, std::nullopt},
      {HoldKey::Dictate, "Ctrl+Alt", true,
       "On many keyboards Ctrl+Alt is AltGr, which types letters like é and €."},
      {HoldKey::Dictate, "Ctrl+Alt", false, kCannotWatch},
      {HoldKey::Ask, "Alt+Shift", true, "Alt+Shift switches keyboard layouts on many desktops."},
      {HoldKey::Dictate, "Ctrl+Alt+T", true, "Ctrl+Alt+T opens a terminal on most desktops."},
      {HoldKey::Dictate, "Ctrl+Alt+Delete", true, "Ctrl+Alt+Delete logs out or restarts."},
      {HoldKey::Dictate, "Ctrl+Super+Left", true,
       "Ctrl+Super+Left tiles windows on many desktops."},
      {HoldKey::Dictate, "Ctrl+Super+Right", true,
       "Ctrl+Super+Right tiles windows on many desktops."},
      {HoldKey::Draw, "Ctrl+Super+D", true, "Ctrl+Super+D shows the desktop on GNOME."},
      {HoldKey::Dictate, "Ctrl+Alt+Shift+Super", true, "That is more than three keys. Pick two."},
      {HoldKey::Dictate, "Ctrl+Alt+Shift+A", true, "That is more than three keys. Pick two."},
      {HoldKey::Dictate, "A", true,
       "A on its own would fire every time you type it. Hold Ctrl and Win with it."},
      {HoldKey::Dictate, "7", true,
       "7 on its own would fire every time you type it. Hold Ctrl and Win with it."},
      {HoldKey::Dictate, "Space", true,
       "Space on its own is used all the time. Hold Ctrl and Win with it."},
      {HoldKey::Ask, "F5", true, "F5 on its own is used all the time. Hold Ctrl and Win with it."},
      {HoldKey::Dictate, "Fn+Ctrl+A", true, kFnKey},
      {HoldKey::Dictate, "Shift+A", true,
       "Shift with a key types a capital or a symbol. Hold Ctrl and Win instead."},
      {HoldKey::Dictate, "Super+A", true, "Super with one key is kept for the system."},
      {HoldKey::Dictate, "Super+Space", true, "Super with one key is kept for the system."},
      {HoldKey::Dictate, "Super+L", true, "Super with one key is kept for the system."},
      {HoldKey::Dictate, "Ctrl+A", true,
       "Apps use Ctrl with a key for their own commands, like copy and save. Add another key."},
      {HoldKey::Dictate, "Alt+Tab", true,
       "Apps use Alt with a key for their own commands, like copy and save. Add another key."},
      {HoldKey::Dictate, "Ctrl+Shift+Space", true, std::nullopt},
      {HoldKey::Dictate, "Ctrl+Shift+K", true,
       "Apps like VS Code, Slack, Teams and browsers use Ctrl+Shift with a key. Hold Ctrl and "
       "Win instead."},
      {HoldKey::Dictate, "Alt+Shift+K", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chord);
    EXPECT_EQ(check_chord(Os::Linux, c.key, chord_of(c.chord), {}, c.watchable), c.refusal);
  }
  EXPECT_EQ(check_chord(Os::Linux, HoldKey::Dictate, Chord{}, {}, true),
            "Press the keys you want to use.");
}

TEST(HotkeysChecks, HoldCollisionsNameTheOtherKey) {
  const std::vector<HoldChord> bound = {
      {HoldKey::Dictate, chord_of("Ctrl+Super")},
      {HoldKey::Ask, chord_of("Alt+Super")},
      {HoldKey::Draw, chord_of("Shift+Super")},
  };
  EXPECT_EQ(check_chord(Os::Linux, HoldKey::Ask, chord_of("Ctrl+Super"), bound, true),
            "These keys already dictate. Pick others, or change that one first.");
  EXPECT_EQ(check_chord(Os::Linux, HoldKey::Dictate, chord_of("Alt+Super"), bound, true),
            "These keys already ask about your screen. Pick others, or change that one first.");
  EXPECT_EQ(check_chord(Os::Linux, HoldKey::Dictate, chord_of("Shift+Super"), bound, true),
            "These keys already draw on your screen. Pick others, or change that one first.");
  // A key's own chord is no collision.
  EXPECT_EQ(check_chord(Os::Linux, HoldKey::Dictate, chord_of("Ctrl+Super"), bound, true),
            std::nullopt);
}

TEST(HotkeysChecks, PressRules) {
  struct Case {
    PressAction action;
    std::string chord;
    std::optional<std::string> refusal;
  };
  const std::string pressed_not_held =
      "These keys are pressed, not held, so they need a letter, a number or Space with them.";
  const std::vector<Case> cases = {
      {PressAction::Toggle, "Ctrl+Super", pressed_not_held},
      {PressAction::PasteLast, "Right Ctrl", pressed_not_held},
      {PressAction::Toggle, "A",
       "A on its own is used all the time. Hold Ctrl, Alt or Shift with it."},
      {PressAction::Toggle, "Space",
       "Space on its own is used all the time. Hold Ctrl, Alt or Shift with it."},
      {PressAction::Toggle, "Ctrl+Alt+Shift+A", "That is more than three keys. Pick two or three."},
      {PressAction::Toggle, "Ctrl+Alt+A", std::nullopt},
      {PressAction::Toggle, "Fn+Ctrl+A", kFnKey},
      {PressAction::Toggle, "Fn+A", kFnKey},
      {PressAction::Toggle, "Ctrl+A",
       "Apps use Ctrl with a key for their own commands, like copy and save. Add another key."},
      {PressAction::Toggle, "Ctrl+Space", std::nullopt},
      {PressAction::PasteLast, "Alt+V",
       "Apps use Alt with a letter to open their menus. Add another key."},
      {PressAction::PasteLast, "Alt+5",
       "Apps use Alt with a letter to open their menus. Add another key."},
      {PressAction::PasteLast, "Alt+F5", std::nullopt},
      {PressAction::Toggle, "Shift+F5",
       "Shift with a key types a capital or a symbol. Add Ctrl or Alt."},
      {PressAction::Toggle, "Ctrl+Shift+K",
       "Apps like VS Code, Slack, Teams and browsers use Ctrl+Shift with a key. Use Alt+Shift "
       "instead."},
      {PressAction::Toggle, "Ctrl+Shift+Space", std::nullopt},
      {PressAction::Toggle, "Super+V", "Super with one key is kept for the system."},
      {PressAction::Toggle, "Ctrl+Alt+T", "Ctrl+Alt+T opens a terminal on most desktops."},
      {PressAction::Toggle, "Alt+Tab", "Alt+Tab switches apps."},
      {PressAction::PasteLast, "Alt+F2", "Alt+F2 runs a command on many desktops."},
      {PressAction::PasteLast, "Ctrl+Super+D", "Ctrl+Super+D shows the desktop on GNOME."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chord);
    EXPECT_EQ(check_tap_chord(Os::Linux, c.action, chord_of(c.chord), {}, std::nullopt), c.refusal);
  }
  EXPECT_EQ(check_tap_chord(Os::Linux, PressAction::Toggle, Chord{}, {}, std::nullopt),
            "Press the keys you want to use.");
}

TEST(HotkeysChecks, PressCollisions) {
  const std::vector<HoldChord> bound = {{HoldKey::Draw, chord_of("Ctrl+Super+A")}};
  EXPECT_EQ(check_tap_chord(Os::Linux, PressAction::Toggle, chord_of("Ctrl+Super+A"), bound,
                            std::nullopt),
            "These keys already draw on your screen. Pick others, or change that one first.");
  EXPECT_EQ(check_tap_chord(Os::Linux, PressAction::Toggle, chord_of("Alt+Shift+V"), {},
                            chord_of("Alt+Shift+V")),
            "These keys already paste your last dictation. Pick others, or change that one "
            "first.");
  EXPECT_EQ(check_tap_chord(Os::Linux, PressAction::PasteLast, chord_of("Ctrl+Alt+Space"), {},
                            chord_of("Ctrl+Alt+Space")),
            "These keys already start and stop dictation. Pick others, or change that one "
            "first.");
  // A hold binding is checked before the other press chord.
  EXPECT_EQ(check_tap_chord(Os::Linux, PressAction::PasteLast, chord_of("Ctrl+Super+A"), bound,
                            chord_of("Ctrl+Super+A")),
            "These keys already draw on your screen. Pick others, or change that one first.");
}

TEST(HotkeysChecks, PresetsAreRankedAndPassTheirOwnRules) {
  EXPECT_EQ(labels(hold_presets(Os::Linux, HoldKey::Dictate)),
            (std::vector<std::string>{"Ctrl+Super", "Ctrl+Super+Z", "Alt+Super+Z"}));
  EXPECT_EQ(labels(hold_presets(Os::Linux, HoldKey::Ask)),
            (std::vector<std::string>{"Alt+Super", "Ctrl+Super+Space", "Alt+Super+Space"}));
  EXPECT_EQ(labels(hold_presets(Os::Linux, HoldKey::Draw)),
            (std::vector<std::string>{"Shift+Super", "Ctrl+Super+A", "Alt+Super+A"}));
  EXPECT_EQ(labels(hold_cards(Os::Linux)),
            (std::vector<std::string>{"Ctrl+Super", "RightCtrl", "Ctrl", "Ctrl+Shift+Space"}));
  EXPECT_EQ(press_presets(PressAction::Toggle, Os::Linux),
            (std::vector<std::string>{"Ctrl+Alt+Space", "Ctrl+Space", "Alt+Shift+Space"}));
  EXPECT_EQ(press_presets(PressAction::PasteLast, Os::Linux),
            (std::vector<std::string>{"Alt+Shift+V", "Alt+Super+V"}));

  for (HoldKey key : kHoldKeys) {
    for (const Chord& c : hold_presets(Os::Linux, key)) {
      EXPECT_EQ(check_chord(Os::Linux, key, c, {}, true), std::nullopt) << hotkey_label(c);
    }
  }
  for (const Chord& c : hold_cards(Os::Linux)) {
    EXPECT_EQ(check_chord(Os::Linux, HoldKey::Dictate, c, {}, true), std::nullopt)
        << hotkey_label(c);
  }
  for (PressAction action : {PressAction::Toggle, PressAction::PasteLast}) {
    for (const auto& text : press_presets(action, Os::Linux)) {
      EXPECT_EQ(check_tap_chord(Os::Linux, action, chord_of(text), {}, std::nullopt), std::nullopt)
          << text;
    }
  }
}

TEST(HotkeysChecks, SavedPressChordsAndDefaults) {
  Saved saved;
  EXPECT_EQ(press_chord(PressAction::Toggle, saved, Os::Linux), "Ctrl+Alt+Space");
  EXPECT_EQ(press_chord(PressAction::PasteLast, saved, Os::Linux), "Alt+Shift+V");
  saved.toggle = " \t ";
  saved.paste_last = "";
  EXPECT_EQ(saved_press_chord(PressAction::Toggle, saved), std::nullopt);
  EXPECT_EQ(saved_press_chord(PressAction::PasteLast, saved), std::nullopt);
  EXPECT_EQ(press_chord(PressAction::Toggle, saved, Os::Linux), "Ctrl+Alt+Space");
  saved.toggle = "Ctrl+Alt+K";
  saved.paste_last = "Alt+Shift+P";
  EXPECT_EQ(press_chord(PressAction::Toggle, saved, Os::Linux), "Ctrl+Alt+K");
  EXPECT_EQ(press_chord(PressAction::PasteLast, saved, Os::Linux), "Alt+Shift+P");
}

TEST(HotkeysChecks, FullHoldCheck) {
  CheckBindings watchable;
  watchable.pairs = true;
  watchable.hold = {{HoldKey::Dictate, chord_of("Ctrl+Super")}};
  CheckBindings blind;  // modifier-only chords cannot be watched

  struct Case {
    HoldKey key;
    std::string text;
    std::optional<CheckBindings> bindings;
    KeyCheck expected;
  };
  const std::vector<Case> cases = {
      {HoldKey::Dictate, "Ctrl+Super", watchable, {true, std::nullopt, std::nullopt, std::nullopt}},
      {HoldKey::Dictate,
       "Ctrl+Super+Z",
       watchable,
       {true, std::nullopt, std::nullopt, "Two keys are easier to press."}},
      // The first preset is refused too, so the second is suggested.
      {HoldKey::Dictate,
       "Shift+Super",
       blind,
       {false, kCannotWatch, Caps{"Ctrl", "Super", "Z"}, std::nullopt}},
      {HoldKey::Dictate,
       "Ctrl+Super",
       std::nullopt,
       {false, kCannotWatch, Caps{"Ctrl", "Super", "Z"}, std::nullopt}},
      {HoldKey::Ask, "Ctrl", watchable, {false, kOneKey, Caps{"Alt", "Super"}, std::nullopt}},
      {HoldKey::Ask,
       "Ctrl+Super",
       watchable,
       {false, "These keys already dictate. Pick others, or change that one first.",
        Caps{"Alt", "Super"}, std::nullopt}},
      {HoldKey::Dictate,
       "Ctrl+Hyper",
       watchable,
       {false, "\"Ctrl+Hyper\" is not a key combination this app knows.", std::nullopt,
        std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    KeyCheck got = check_hold_chord_with(c.key, c.text, c.bindings);
    EXPECT_EQ(got.ok, c.expected.ok);
    EXPECT_EQ(got.reason, c.expected.reason);
    EXPECT_EQ(got.suggestion, c.expected.suggestion);
    EXPECT_EQ(got.warning, c.expected.warning);
  }
}

TEST(HotkeysChecks, HoldSuggestionFollowsRankAndCanBeNone) {
  CheckBindings b;
  b.pairs = false;
  b.hold = {{HoldKey::Ask, chord_of("Ctrl+Super+Z")}};
  EXPECT_EQ(check_hold_chord_with(HoldKey::Dictate, "Ctrl", b).suggestion,
            (Caps{"Alt", "Super", "Z"}));
  b.hold = {{HoldKey::Dictate, chord_of("Ctrl+Super+A")}, {HoldKey::Ask, chord_of("Alt+Super+A")}};
  KeyCheck none = check_hold_chord_with(HoldKey::Draw, "Shift+Super", b);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.reason, kCannotWatch);
  EXPECT_EQ(none.suggestion, std::nullopt);
}

TEST(HotkeysChecks, FullPressCheck) {
  CheckBindings b;
  b.hold = {{HoldKey::Dictate, chord_of("Ctrl+Super+Z")}};

  KeyCheck ctrl_space = check_press_chord_with(PressAction::Toggle, "Ctrl+Space", b);
  EXPECT_TRUE(ctrl_space.ok);
  EXPECT_EQ(ctrl_space.warning,
            "Code editors use Ctrl + Space for suggestions, and some keyboards use it to switch "
            "input language. Tolvi will take it over while it is running.");
  EXPECT_EQ(check_press_chord_with(PressAction::Toggle, "Ctrl+Alt+Space", b).warning, std::nullopt);

  // The other action's default chord collides; the first preset that passes is suggested.
  KeyCheck toggle = check_press_chord_with(PressAction::Toggle, "Alt+Shift+V", b);
  EXPECT_FALSE(toggle.ok);
  EXPECT_EQ(toggle.reason,
            "These keys already paste your last dictation. Pick others, or change that one "
            "first.");
  EXPECT_EQ(toggle.suggestion, (Caps{"Ctrl", "Alt", "Space"}));

  KeyCheck paste = check_press_chord_with(PressAction::PasteLast, "Ctrl+Alt+Space", b);
  EXPECT_EQ(paste.reason,
            "These keys already start and stop dictation. Pick others, or change that one "
            "first.");
  EXPECT_EQ(paste.suggestion, (Caps{"Alt", "Shift", "V"}));

  // The saved chord of the other action counts; one that does not parse counts as none.
  b.saved.paste_last = "Ctrl+Alt+K";
  EXPECT_FALSE(check_press_chord_with(PressAction::Toggle, "Ctrl+Alt+K", b).ok);
  EXPECT_TRUE(check_press_chord_with(PressAction::Toggle, "Alt+Shift+V", b).ok);
  b.saved.paste_last = "Ctrl+Hyper";
  EXPECT_TRUE(check_press_chord_with(PressAction::Toggle, "Ctrl+Alt+K", b).ok);

  // Without a bindings record there is nothing to collide with.
  EXPECT_TRUE(check_press_chord_with(PressAction::Toggle, "Alt+Shift+V", std::nullopt).ok);

  // The first preset that passes, skipping the refused chord itself.
  KeyCheck vs = check_press_chord_with(PressAction::PasteLast, "Ctrl+Shift+K", b);
  EXPECT_EQ(vs.suggestion, (Caps{"Alt", "Shift", "V"}));

  // No preset passes: no suggestion.
  CheckBindings taken;
  taken.hold = {{HoldKey::Dictate, chord_of("Alt+Shift+V")},
                {HoldKey::Ask, chord_of("Alt+Super+V")}};
  KeyCheck none = check_press_chord_with(PressAction::PasteLast, "Super+V", taken);
  EXPECT_EQ(none.reason, "Super with one key is kept for the system.");
  EXPECT_EQ(none.suggestion, std::nullopt);

  KeyCheck bad = check_press_chord_with(PressAction::Toggle, "A+B", b);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.reason, "\"A+B\" has two keys that are not Ctrl, Alt, Shift or Super. Use one.");
  EXPECT_EQ(bad.suggestion, std::nullopt);
  EXPECT_EQ(bad.warning, std::nullopt);
}

std::optional<CheckBindings> watchable_source() {
  CheckBindings b;
  b.pairs = true;
  b.saved.paste_last = "Ctrl+Alt+K";
  return b;
}

TEST(HotkeysChecks, FullChecksReadTheCurrentBindings) {
  // Before the bindings exist: modifiers alone cannot be watched, no other press chord.
  EXPECT_FALSE(check_hold_chord(HoldKey::Dictate, "Ctrl").ok);
  EXPECT_TRUE(check_press_chord(PressAction::Toggle, "Ctrl+Alt+K").ok);
  set_check_bindings_source(&watchable_source);
  EXPECT_TRUE(check_hold_chord(HoldKey::Dictate, "Ctrl").ok);
  EXPECT_FALSE(check_press_chord(PressAction::Toggle, "Ctrl+Alt+K").ok);
  EXPECT_EQ(check_hold_chord(HoldKey::Dictate, "").reason, "No keys were given.");
}

TEST(HotkeysChecks, KeyCheckJsonKeepsItsFieldOrder) {
  KeyCheck refused{false, kCannotWatch, Caps{"Ctrl", "Super", "Z"}, std::nullopt};
  EXPECT_EQ(key_check_json(refused).dump(),
            R"({"ok":false,"reason":"This computer cannot watch keys held on their own yet. )"
            R"(Add a letter.","suggestion":["Ctrl","Super","Z"],"warning":null})");
  KeyCheck ok{true, std::nullopt, std::nullopt, "Two keys are easier to press."};
  EXPECT_EQ(
      key_check_json(ok).dump(),
      R"({"ok":true,"reason":null,"suggestion":null,"warning":"Two keys are easier to press."})");
}

}  // namespace
