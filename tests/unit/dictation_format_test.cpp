#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictation/join_words.h"
#include "dictation/keystrokes.h"
#include "dictation/typing.h"
#include "dictation/window_in_front.h"

namespace tolvi::dictation_format {
namespace {

TEST(JoinWithSpace, TrimsBothAndJoinsWhatIsLeft) {
  struct Case {
    std::string a, b, joined;
  };
  const std::vector<Case> cases = {
      {"hello", "world", "hello world"},
      {"  hello \n", "\tworld  ", "hello world"},
      {"hello", "", "hello"},
      {"", "world", "world"},
      {" \u00a0", "world\u3000", "world"},
      {"\u2003", " ", ""},
      {"", "", ""},
      {"one two", "three", "one two three"},
  };
  for (auto& c : cases) EXPECT_EQ(join_with_space(c.a, c.b), c.joined) << c.a << "|" << c.b;
}

// What reaches the focused application as keys: no control character but line breaks and tabs.
TEST(WithoutControls, LeavesOutC0ButLineFeedAndTabDelAndC1) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"ls\x1b[Dx\x08y", "ls[Dxy"},
      {"a\x03" "b\x04" "c\x1a" "d\x7f" "e", "abcde"},
      {"one\r\ntwo\tthree", "one\ntwo\tthree"},
      {"x\u0085y\u009bz\u00a0\u00e9", "xyz\u00a0\u00e9"},  // C1 go; NBSP and é stay
      {"\xc2", "\xc2"},                                      // a cut-off sequence stays as it is
      {"\x1b\x07", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(without_controls(c.in), c.out) << c.in;
}

TEST(KeysymFor, LatinOneDirectOthersAsUnicodeAndBreaksAsKeys) {
  using dictation::keysym_for;
  EXPECT_EQ(keysym_for(U'a'), 0x61u);
  EXPECT_EQ(keysym_for(U'é'), 0xe9u);
  EXPECT_EQ(keysym_for(U'€'), 0x10020acu);
  EXPECT_EQ(keysym_for(U'\n'), 0xff0du);  // Return
  EXPECT_EQ(keysym_for(U'\t'), 0xff09u);  // Tab
  EXPECT_EQ(dictation::code_points("a€\xff"), U"a€\uFFFD");
}

// Terminals by a name of their WM_CLASS or of their process, whose name the kernel cuts to 15 bytes.
TEST(IsTerminalName, CommonTerminalsByClassOrProcessName) {
  struct Case {
    const char* name;
    bool terminal;
  };
  const std::vector<Case> cases = {
      {"xterm", true},           {"XTerm", true},          {"sakura", true},
      {"Gnome-terminal", true},  {"gnome-terminal-", true}, {"konsole", true},
      {"Alacritty", true},       {"kitty", true},          {"urxvt", true},
      {"org.wezfurlong.", true}, {"firefox", false},       {"gedit", false},
      {"xterminal", false},      {"", false},              {"gnome-terminal-x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dictation::is_terminal_name(c.name), c.terminal) << c.name;
}

// The applications whose Ctrl+V is no paste: terminals, Emacs and gvim, by class or process name.
TEST(PastesWithShiftInsert, TerminalsEmacsAndGvim) {
  struct Case {
    const char* name;
    bool shift_insert;
  };
  const std::vector<Case> cases = {
      {"XTerm", true},  {"sakura", true},  {"Emacs", true},    {"emacs", true},
      {"Gvim", true},   {"gvim", true},    {"firefox", false}, {"emacsclient", false},
      {"vim", false},   {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dictation::pastes_with_shift_insert(c.name), c.shift_insert) << c.name;
}

}  // namespace
}  // namespace tolvi::dictation_format
