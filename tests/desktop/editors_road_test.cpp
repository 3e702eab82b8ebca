// Words into the editors whose Ctrl+V is no paste, under a window manager (openbox): Emacs, where
// C-v scrolls and Shift+Insert yanks the clipboard, and gvim in Insert mode, where Ctrl+V takes the
// next key as it is and Shift+Insert pastes PRIMARY. Long words and words with a line break arrive
// once, where the cursor is; neither the cursor nor the view moves otherwise; paste last pastes
// there too; and the user's clipboard and selection come back. Each editor is asked itself what
// its buffer holds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "unit/child_process.h"
// Xlib's macros (None among them) last.
#include "desktop/road.h"
#include "desktop/screen.h"
#include "desktop/shown_on_failure.h"
#include <X11/Xatom.h>

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What an editor shows: its buffer's text, how many characters stand before the cursor, and the
// first line in view.
struct Shown {
  std::string text;
  long cursor = -1;
  long top = -1;
};

// What a command printed (its first line, without the quotes of a printed string), once it ended.
std::string printed_by(const std::vector<std::string>& command) {
  RunningProgram asked(command);
  if (!asked.wait_exit(20s) || asked.lines().empty()) return "";
  std::string line = asked.lines().front();
  if (line.size() >= 2 && line.front() == '"' && line.back() == '"')
    line = line.substr(1, line.size() - 2);
  return line;
}

// "<cursor> <top> <text in hex>", as the editors below print it.
std::optional<Shown> parse_shown(const std::string& printed) {
  Shown shown;
  int used = 0;
  if (std::sscanf(printed.c_str(), "%ld %ld %n", &shown.cursor, &shown.top, &used) < 2 || used == 0)
    return std::nullopt;
  for (std::size_t i = static_cast<std::size_t>(used); i + 1 < printed.size(); i += 2)
    shown.text.push_back(static_cast<char>(std::stoi(printed.substr(i, 2), nullptr, 16)));
  return shown;
}

struct Editor {
  const char* name;
  std::vector<std::string> command;  // the file to visit goes after it
  std::vector<std::string> ask;      // prints what it shows (parse_shown)
  // Makes it ready for words once it shows the file; empty: it is.
  std::vector<std::string> get_ready;
};

const std::vector<Editor>& editors() {
  static const std::vector<Editor> all = {
      {"Emacs",
       {"/usr/bin/emacs", "-Q", "--eval", "(server-start)"},
       {"/usr/bin/emacsclient", "--eval",
        "(with-current-buffer (window-buffer (selected-window)) (format \"%d %d %s\" (1- (point)) "
        "(line-number-at-pos (window-start)) (mapconcat (lambda (c) (format \"%02x\" c)) "
        "(encode-coding-string (buffer-string) 'utf-8) \"\")))"},
       {}},
      {"gvim",
       {"/usr/bin/gvim", "-f", "--servername", "TOLVI"},
       {"/usr/bin/gvim", "--servername", "TOLVI", "--remote-expr",
        "printf('%d %d %s', line2byte(line('.')) + col('.') - 2, line('w0'), "
        "join(map(str2list(join(getline(1, '$'), \"\\n\") . \"\\n\"), "
        "{_, c -> printf('%02x', c)}), ''))"},
       {"/usr/bin/gvim", "--servername", "TOLVI", "--remote-send", "i"}},
  };
  return all;
}

// The window a window manager names as in front, and its process (0, 0: none).
std::pair<unsigned long, long> named_in_front() {
  Screen screen;
  Display* d = screen.display();
  if (!d) return {0, 0};
  const auto read = [&](::Window w, const char* name, Atom type) -> unsigned long {
    Atom got = 0;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    unsigned long value = 0;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, type, &got, &format, &n,
                           &left, &data) == Success &&
        data && n == 1 && format == 32)
      value = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return value;
  };
  const unsigned long front = read(DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (front == 0) return {0, 0};
  return {front, static_cast<long>(read(front, "_NET_WM_PID", XA_CARDINAL))};
}

TEST(EditorsRoad, EmacsAndGvimGetPastedWordsWhereTheCursorIsAndNothingElse) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  DesktopProgram window_manager(DesktopProgram::Kind::WindowManager);
  ASSERT_TRUE(window_manager.start());
  const std::vector<std::string> said = {
      "words long enough to go by paste, into the editor",
      "the first line\nand the second",
  };
  const fs::path file = fs::path(std::getenv("HOME")) / "notes.txt";
  for (const Editor& editor : editors()) {
    SCOPED_TRACE(editor.name);
    {
      std::ofstream lines(file);
      for (int i = 1; i <= 200; ++i) lines << "line " << i << "\n";
    }
    const std::string copied = "copied by the user", selected = "selected by the user";
    ASSERT_EQ(std::system(("printf '" + copied +
                           "' | xclip -selection clipboard -i >/dev/null 2>&1 && printf '" +
                           selected + "' | xclip -selection primary -i >/dev/null 2>&1")
                              .c_str()),
              0);
    std::vector<std::string> command = editor.command;
    command.push_back(file.string());
    RunningProgram shown_by(command);
    // It answers, and the window manager gave it the focus.
    std::optional<Shown> before;
    ASSERT_TRUE(polling(
        {&shown_by},
        [&] {
          before = parse_shown(printed_by(editor.ask));
          return before && named_in_front().second == shown_by.pid();
        },
        30s));
    if (!editor.get_ready.empty()) (void)printed_by(editor.get_ready);
    ASSERT_TRUE(polling(
        {&shown_by}, [&] { return (before = parse_shown(printed_by(editor.ask))).has_value(); },
        30s));
    ASSERT_EQ(before->cursor, 0);
    ASSERT_EQ(before->top, 1);

    say_in_turn(world, said);
    RunningProgram program({program_path(), "--autostart"});
    ShownOnFailure shown{program, &shown_by};
    ASSERT_TRUE(program.wait_for_line("[app] ready: signed in", 60s));
    std::string inserted;
    std::optional<Shown> now;
    // The editor shows the words once, with the cursor right after them and the view unmoved.
    const auto arrived = [&] {
      return polling(
          {&program, &shown_by},
          [&] {
            now = parse_shown(printed_by(editor.ask));
            return now && now->text == inserted + before->text;
          },
          20s);
    };
    for (const std::string& words : said) {
      SCOPED_TRACE(words);
      const std::size_t typed = lines_with(program, "[dictation] typed ");
      ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms));
      ASSERT_TRUE(program.wait_until(
          [&] { return lines_with(program, "[dictation] typed ") > typed; }, 30s));
      inserted += words;
      EXPECT_TRUE(arrived()) << (now ? now->text.substr(0, 200) : "(no answer)");
      ASSERT_TRUE(now);
      EXPECT_EQ(now->cursor, static_cast<long>(inserted.size()));
      EXPECT_EQ(now->top, 1);
    }
    EXPECT_TRUE(program.has_line("[dictation] pasted with Shift+Insert"));

    // Paste last, from its keys, brings the newest words there again.
    Keyboard keyboard;
    for (KeySym key : {XK_Alt_L, XK_Shift_L, XK_v}) keyboard.press(key);
    for (KeySym key : {XK_v, XK_Shift_L, XK_Alt_L}) keyboard.release(key);
    ASSERT_TRUE(program.wait_for_line("[dictation] paste last: typed ", 30s));
    inserted += said.back();
    EXPECT_TRUE(arrived()) << (now ? now->text.substr(0, 200) : "(no answer)");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->cursor, static_cast<long>(inserted.size()));
    EXPECT_EQ(now->top, 1);

    const auto holds = [&](const char* selection, const std::string& text) {
      return polling({&program}, [&] { return selection_text(selection) == text; }, 20s);
    };
    EXPECT_TRUE(holds("clipboard", copied));
    EXPECT_TRUE(holds("primary", selected));
    if (std::string_view(editor.name) == "gvim") {
      // gvim's own paste of the clipboard in Insert mode, moments after words reached it from
      // PRIMARY, gets the user's copy.
      (void)printed_by({"/usr/bin/gvim", "--servername", "TOLVI", "--remote-send", "<C-R>+"});
      inserted += copied;
      EXPECT_TRUE(arrived()) << (now ? now->text.substr(0, 200) : "(no answer)");
    }
    program.stop();
  }
}

}  // namespace
}  // namespace tolvi::testing
