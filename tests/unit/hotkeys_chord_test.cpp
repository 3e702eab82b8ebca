#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hotkeys/chord.h"

namespace {

using tolvi::hotkeys::Chord;
using tolvi::hotkeys::chord_parts;
using tolvi::hotkeys::hotkey_label;
using tolvi::hotkeys::key_label;
using tolvi::hotkeys::modifier_from_token;
using tolvi::hotkeys::named_key_from_token;
using tolvi::hotkeys::parse_hotkey;

struct ParseCase {
  std::string text;
  std::optional<std::string> key;
  std::uint8_t mods;
  std::string canonical;
};

TEST(HotkeysChord, ParsesAliasesCaseAndSeparators) {
  const std::vector<ParseCase> cases = {
      {"ctrl + alt + space", "Space", 0x03, "Ctrl+Alt+Space"},
      {"CTRL+ALT+SPACE", "Space", 0x03, "Ctrl+Alt+Space"},
      {"⌃+⌥+Space", "Space", 0x03, "Ctrl+Alt+Space"},
      {"ControlLeft+AltLeft+Space", "Space", 0x03, "Ctrl+Alt+Space"},
      {"  Ctrl ++ Alt +\tspacebar  ", "Space", 0x03, "Ctrl+Alt+Space"},
      {"Ctl+Opt+Return", "Enter", 0x03, "Ctrl+Alt+Enter"},
      {"⌘+⇧+A", "A", 0x0c, "Shift+Super+A"},
      {"Cmd+Win+Meta+Z", "Z", 0x08, "Super+Z"},
      {"Windows+Command+x", "X", 0x08, "Super+X"},
      {"Globe+Function+F5", "F5", 0x10, "Fn+F5"},
      {"Fn+Ctrl+Space", "Space", 0x11, "Ctrl+Fn+Space"},
      {"Shift+Fn+F5", "F5", 0x14, "Shift+Fn+F5"},
      {"Ctrl+Super", std::nullopt, 0x09, "Ctrl+Super"},
      {"Super+Ctrl", std::nullopt, 0x09, "Ctrl+Super"},
      {"Ctrl", std::nullopt, 0x01, "Ctrl"},
      // The right-hand mark survives only in Right Ctrl alone and Right Alt alone.
      {"Right Ctrl", std::nullopt, 0x21, "RightCtrl"},
      {"right ctrl", std::nullopt, 0x21, "RightCtrl"},
      {"ControlRight", std::nullopt, 0x21, "RightCtrl"},
      {"rctrl", std::nullopt, 0x21, "RightCtrl"},
      {"Right Control", std::nullopt, 0x21, "RightCtrl"},
      {"Ctrl+Right Ctrl", std::nullopt, 0x21, "RightCtrl"},
      {"RightAlt", std::nullopt, 0x22, "RightAlt"},
      {"r menu", std::nullopt, 0x22, "RightAlt"},
      {"Right Option", std::nullopt, 0x22, "RightAlt"},
      {"AltRight", std::nullopt, 0x22, "RightAlt"},
      {"Right Ctrl+A", "A", 0x01, "Ctrl+A"},
      {"Right Ctrl+Alt", std::nullopt, 0x03, "Ctrl+Alt"},
      {"Right Ctrl+Right Alt", std::nullopt, 0x03, "Ctrl+Alt"},
      {"RightShift", std::nullopt, 0x04, "Shift"},
      {"Right Super", std::nullopt, 0x08, "Super"},
      {"ShiftRight+rwin", std::nullopt, 0x0c, "Shift+Super"},
      // Key names, codes and symbols.
      {"Ctrl+f24", "F24", 0x01, "Ctrl+F24"},
      {"Alt+F05", "F5", 0x02, "Alt+F5"},
      {"Alt+f1", "F1", 0x02, "Alt+F1"},
      {"KeyQ", "Q", 0x00, "Q"},
      {"Digit7", "7", 0x00, "7"},
      {"Ctrl+keyz", "Z", 0x01, "Ctrl+Z"},
      {"Alt+BracketLeft", "BracketLeft", 0x02, "Alt+BracketLeft"},
      {"Alt+[", "BracketLeft", 0x02, "Alt+BracketLeft"},
      {"Alt+]", "BracketRight", 0x02, "Alt+BracketRight"},
      {"Alt+`", "Backquote", 0x02, "Alt+Backquote"},
      {"Alt+-", "Minus", 0x02, "Alt+Minus"},
      {"Alt+=", "Equal", 0x02, "Alt+Equal"},
      {"Alt+\\", "Backslash", 0x02, "Alt+Backslash"},
      {"Alt+;", "Semicolon", 0x02, "Alt+Semicolon"},
      {"Alt+'", "Quote", 0x02, "Alt+Quote"},
      {"Alt+,", "Comma", 0x02, "Alt+Comma"},
      {"Alt+.", "Period", 0x02, "Alt+Period"},
      {"Alt+/", "Slash", 0x02, "Alt+Slash"},
      {"Ctrl+Esc", "Escape", 0x01, "Ctrl+Escape"},
      {"Ctrl+Del", "Delete", 0x01, "Ctrl+Delete"},
      {"Ctrl+ArrowUp", "Up", 0x01, "Ctrl+Up"},
      {"Ctrl+arrowdown", "Down", 0x01, "Ctrl+Down"},
      {"Ctrl+ArrowLeft", "Left", 0x01, "Ctrl+Left"},
      {"Ctrl+ArrowRight", "Right", 0x01, "Ctrl+Right"},
      {"Ctrl+PageUp", "PageUp", 0x01, "Ctrl+PageUp"},
      {"Ctrl+pagedown", "PageDown", 0x01, "Ctrl+PageDown"},
      {"Ctrl+Insert", "Insert", 0x01, "Ctrl+Insert"},
      {"Ctrl+Home", "Home", 0x01, "Ctrl+Home"},
      {"Ctrl+End", "End", 0x01, "Ctrl+End"},
      {"Ctrl+Tab", "Tab", 0x01, "Ctrl+Tab"},
      {"Ctrl+Backspace", "Backspace", 0x01, "Ctrl+Backspace"},
      {"Space", "Space", 0x00, "Space"},
      {"f", "F", 0x00, "F"},
      {"Ctrl\u00a0+\u3000Z", "Z", 0x01, "Ctrl+Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto chord = parse_hotkey(c.text);
    ASSERT_TRUE(chord.has_value()) << chord.error();
    EXPECT_EQ(chord->key, c.key);
    EXPECT_EQ(chord->mods, c.mods);
    EXPECT_EQ(hotkey_label(*chord), c.canonical);
    // The canonical text reads back as the same chord.
    auto again = parse_hotkey(hotkey_label(*chord));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *chord);
  }
}

TEST(HotkeysChord, ParseErrorsNameTheWholeInput) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "No keys were given."},
      {" + + ", "No keys were given."},
      {"+", "No keys were given."},
      {"Ctrl+Hyper", "\"Ctrl+Hyper\" is not a key combination this app knows."},
      {"AltGr", "\"AltGr\" is not a key combination this app knows."},
      {"Ctrl+f25", "\"Ctrl+f25\" is not a key combination this app knows."},
      {"Ctrl+f0", "\"Ctrl+f0\" is not a key combination this app knows."},
      {"Ctrl+page up", "\"Ctrl+page up\" is not a key combination this app knows."},
      {" Ctrl + é ", "\" Ctrl + é \" is not a key combination this app knows."},
      {"A+B", "\"A+B\" has two keys that are not Ctrl, Alt, Shift or Super. Use one."},
      // "B" fails before "Hyper" is looked at.
      {"A+B+Hyper", "\"A+B+Hyper\" has two keys that are not Ctrl, Alt, Shift or Super. Use one."},
      {"Hyper+A+B", "\"Hyper+A+B\" is not a key combination this app knows."},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto chord = parse_hotkey(text);
    ASSERT_FALSE(chord.has_value());
    EXPECT_EQ(chord.error(), error);
  }
}

TEST(HotkeysChord, ModifierTokensAreComparedAfterDeletingSpace) {
  EXPECT_EQ(modifier_from_token("right ctrl"), 0x21);
  EXPECT_EQ(modifier_from_token(" r\talt "), 0x22);
  EXPECT_EQ(modifier_from_token("left\u2003shift"), 0x04);
  // No folding beyond white space: the parser lower-cases first.
  EXPECT_EQ(modifier_from_token("Ctrl"), std::nullopt);
  EXPECT_EQ(modifier_from_token("altgr"), std::nullopt);
  EXPECT_EQ(modifier_from_token(""), std::nullopt);
}

TEST(HotkeysChord, KeyTokens) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"KeyA", "A"},
      {" digit5 ", "5"},
      {"q", "Q"},
      {"f5", "F5"},
      {"F05", "F5"},
      {"f+5", "F5"},
      {"f0", std::nullopt},
      {"f25", std::nullopt},
      {"f256", std::nullopt},
      {"Return", "Enter"},
      {"page up", std::nullopt},
      {"Ctrl", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"Key", std::nullopt},
      {"DigitA", "A"},
      {"é", std::nullopt},
  };
  for (const auto& [token, key] : cases) {
    SCOPED_TRACE(token);
    EXPECT_EQ(named_key_from_token(token), key);
  }
}

TEST(HotkeysChord, LabelsAndCaps) {
  struct Case {
    const char* key;  // nullptr: modifiers only
    std::uint8_t mods;
    std::string canonical;
    std::vector<std::string> caps;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"Space", 0x03, "Ctrl+Alt+Space", {"Ctrl", "Alt", "Space"}, "Ctrl+Alt+Space"},
      {nullptr, 0x09, "Ctrl+Super", {"Ctrl", "Super"}, "Ctrl+Super"},
      {"Space", 0x11, "Ctrl+Fn+Space", {"Fn", "Ctrl", "Space"}, "Fn+Ctrl+Space"},
      {"A", 0x11, "Ctrl+Fn+A", {"Fn", "Ctrl", "A"}, "Fn+Ctrl+A"},
      {"F5", 0x14, "Shift+Fn+F5", {"Fn", "Shift", "F5"}, "Fn+Shift+F5"},
      {nullptr, 0x21, "RightCtrl", {"Right Ctrl"}, "Right Ctrl"},
      {nullptr, 0x22, "RightAlt", {"Right Alt"}, "Right Alt"},
      {"BracketLeft",
       0x0f,
       "Ctrl+Alt+Shift+Super+BracketLeft",
       {"Ctrl", "Alt", "Shift", "Super", "BracketLeft"},
       "Ctrl+Alt+Shift+Super+BracketLeft"},
      {"A", 0x00, "A", {"A"}, "A"},
      {nullptr, 0x00, "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.canonical);
    Chord chord;
    if (c.key) chord.key = c.key;
    chord.mods = c.mods;
    EXPECT_EQ(hotkey_label(chord), c.canonical);
    EXPECT_EQ(key_label(chord), c.caps);
    EXPECT_EQ(chord_parts(chord), c.display);
  }
}

TEST(HotkeysChord, EveryCanonicalChordRoundTrips) {
  std::vector<std::string> keys;
  for (char c = 'A'; c <= 'Z'; ++c) keys.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) keys.emplace_back(1, c);
  for (int f = 1; f <= 24; ++f) keys.push_back("F" + std::to_string(f));
  for (const char* k :
       {"Space",     "Enter",     "Tab",    "Escape",   "Delete",      "Backspace",    "Insert",
        "Home",      "End",       "PageUp", "PageDown", "Up",          "Down",         "Left",
        "Right",     "Backquote", "Minus",  "Equal",    "BracketLeft", "BracketRight", "Backslash",
        "Semicolon", "Quote",     "Comma",  "Period",   "Slash"}) {
    keys.emplace_back(k);
  }
  std::vector<Chord> chords;
  for (unsigned mods = 0; mods < 0x20; ++mods) {
    if (mods != 0) chords.push_back({std::nullopt, static_cast<std::uint8_t>(mods)});
    for (const auto& k : keys) chords.push_back({k, static_cast<std::uint8_t>(mods)});
  }
  chords.push_back({std::nullopt, 0x21});
  chords.push_back({std::nullopt, 0x22});
  for (const auto& chord : chords) {
    std::string text = hotkey_label(chord);
    auto back = parse_hotkey(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    EXPECT_EQ(*back, chord) << text;
    // Each key name is also its own token.
    if (chord.key) {
      EXPECT_EQ(named_key_from_token(*chord.key), chord.key);
    }
  }
}

TEST(HotkeysChord, EqualityComparesMaskAndKeyBytes) {
  EXPECT_EQ((Chord{"A", 0x01}), (Chord{"A", 0x01}));
  EXPECT_NE((Chord{"A", 0x01}), (Chord{"a", 0x01}));
  EXPECT_NE((Chord{"A", 0x01}), (Chord{std::nullopt, 0x01}));
  EXPECT_NE((Chord{std::nullopt, 0x21}), (Chord{std::nullopt, 0x01}));
}

}  // namespace
