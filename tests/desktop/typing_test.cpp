// Typing the words into a real X client under Xvfb: keystrokes for short words (characters off
// the keymap included), a paste for the rest with the earlier clipboard put back, the focus
// checks, and the words left on the clipboard whenever they were not typed. xclip, another
// process, seeds and reads the clipboard; the test says on the root window which window is in
// front, as a window manager would, and the window in front is checked against xdotool's answer.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dictation/keystrokes.h"
#include "dictation/typing.h"
#include "dictation/window_in_front.h"
#include "shell/clipboard.h"
#include "shell/main_thread.h"
#include "support/lines.h"
#include "support/program_clock.h"

// Last: Xlib's macros clash with the headers above.
#include "program.h"
#include "desktop/copied_files.h"
#include <X11/Xatom.h>

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;
using dictation::DictationOutcome;
using dictation::FrontWindow;
using Kind = DictationOutcome::Kind;

struct Ran {
  bool ok = false;
  std::string out;
};

// Runs a program with an argument vector; `input` goes to its standard input.
Ran run(const std::vector<std::string>& args, const std::string* input = nullptr) {
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  // xclip keeps serving what it was given from a child that holds on to its output: give the
  // setting calls no output pipe to wait on.
  const int flags = input ? (G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                             G_SUBPROCESS_FLAGS_STDERR_SILENCE)
                          : (G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE);
  GSubprocess* p = g_subprocess_newv(argv.data(), static_cast<GSubprocessFlags>(flags), nullptr);
  if (!p) return {};
  GBytes* in = input ? g_bytes_new(input->data(), input->size()) : nullptr;
  GBytes* out = nullptr;
  Ran ran;
  if (g_subprocess_communicate(p, in, nullptr, &out, nullptr, nullptr))
    ran.ok = g_subprocess_get_successful(p);
  if (out) {
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(out, &size));
    ran.out.assign(data, size);
    g_bytes_unref(out);
  }
  if (in) g_bytes_unref(in);
  g_object_unref(p);
  return ran;
}

// The test's X display, named to xclip explicitly: one test takes DISPLAY away from the program.
std::string g_display;

// xclip on the clipboard selection with `args`. xclip waits for ever for an answer, and a request
// that meets the clipboard changing hands can go unanswered: it is stopped after 5 s (a reader
// that polls asks again).
Ran xclip(std::vector<std::string> args, const std::string* input = nullptr) {
  args.insert(args.begin(),
              {"timeout", "-k", "2", "5", "xclip", "-display", g_display, "-selection", "clipboard"});
  return run(args, input);
}
Ran clipboard_text() {
  return xclip({"-o"});
}
// xclip goes to the background before it takes the clipboard: the text is there once it reads back.
void seed_text(const std::string& text) {
  ASSERT_TRUE(xclip({"-i"}, &text).ok);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (clipboard_text().out != text) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "xclip never took the clipboard";
    std::this_thread::sleep_for(20ms);
  }
}
std::string clipboard_targets() {
  return xclip({"-t", "TARGETS", "-o"}).out;
}

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// A 3x2 picture with a different colour in every pixel, as PNG bytes, and its pixels.
struct Picture {
  std::string png;
  std::vector<std::uint8_t> rgba;
};
Picture make_picture() {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
  Picture pic;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      guchar* px = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * 4;
      const guchar v[4] = {static_cast<guchar>(40 * x + 10), static_cast<guchar>(90 * y + 20),
                           static_cast<guchar>(30 * (x + y) + 5), 255};
      for (int k = 0; k < 4; ++k) {
        px[k] = v[k];
        pic.rgba.push_back(v[k]);
      }
    }
  gchar* buf = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &size, "png", nullptr, nullptr);
  pic.png.assign(buf, size);
  g_free(buf);
  g_object_unref(pb);
  return pic;
}

std::vector<std::uint8_t> pixels_of_png(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  std::vector<std::uint8_t> out;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pb && gdk_pixbuf_get_has_alpha(pb))
      for (int y = 0; y < gdk_pixbuf_get_height(pb); ++y) {
        const guchar* row = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb);
        out.insert(out.end(), row, row + gdk_pixbuf_get_width(pb) * 4);
      }
  }
  g_object_unref(loader);
  return out;
}

// The words are on the clipboard, served to other processes, and kept out of clipboard history.
void expect_words_on_clipboard(const std::string& words) {
  const Ran now = clipboard_text();
  EXPECT_TRUE(now.ok);
  EXPECT_EQ(now.out, words);
  EXPECT_NE(clipboard_targets().find("x-kde-passwordManagerHint"), std::string::npos);
  EXPECT_EQ(xclip({"-t", "x-kde-passwordManagerHint", "-o"}).out, "secret");
}

class Log {
 public:
  bool has(const std::string& text) const {
    for (const auto& l : capture_.lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  LogCapture capture_;
};

// What a window manager says on the root window about the window in front, and windows of its own
// to name there.
class WindowManager {
 public:
  WindowManager() : d_(XOpenDisplay(nullptr)) {}
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  ~WindowManager() {
    if (!d_) return;
    says(std::nullopt, false);
    for (Window w : made_) XDestroyWindow(d_, w);
    XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  // A window of its own; `pid` (none: unsaid) is the process _NET_WM_PID names as its owner.
  Window window(std::optional<unsigned long> pid) {
    const Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 10, 10, 0, 0, 0);
    made_.push_back(w);
    if (pid) owned_by(w, *pid);
    return w;
  }
  void owned_by(Window w, unsigned long pid) {
    XChangeProperty(d_, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XSync(d_, False);
  }
  // A window that existed and is gone.
  Window gone() {
    const Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(d_, w);
    XSync(d_, False);
    return w;
  }
  // `w` takes the keyboard focus and is named in front, as a click on it makes it.
  void focus(unsigned long w) {
    XSetInputFocus(d_, w, RevertToParent, CurrentTime);
    XSync(d_, False);
    says(w);
  }
  // `in_front` on _NET_ACTIVE_WINDOW (none: the property removed); `keeps`: whether
  // _NET_SUPPORTED lists it (the list is removed when it is false and nothing is in front).
  void says(std::optional<unsigned long> in_front, bool keeps = true) {
    const Window root = DefaultRootWindow(d_);
    if (keeps || in_front) {
      unsigned long supported[] = {atom("_NET_WM_NAME"), atom("_NET_ACTIVE_WINDOW")};
      XChangeProperty(d_, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(supported), keeps ? 2 : 1);
    } else {
      XDeleteProperty(d_, root, atom("_NET_SUPPORTED"));
    }
    if (in_front) {
      unsigned long w = *in_front;
      XChangeProperty(d_, root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&w), 1);
    } else {
      XDeleteProperty(d_, root, atom("_NET_ACTIVE_WINDOW"));
    }
    XSync(d_, False);
  }

 private:
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }
  Display* d_;
  std::vector<Window> made_;
};

class Typing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    shell::mark_main_thread();
    g_display = getenv("DISPLAY");
    ASSERT_TRUE(wm_.ok());
    start_client();
  }
  void start_client() {
    client_.reset();
    client_ = std::make_unique<RunningProgram>(std::vector<std::string>{TOLVI_KEY_CLIENT});
    ASSERT_TRUE(client_->wait_for_line("ready ", 10s));
    for (auto& l : client_->lines())
      if (l.starts_with("ready "))
        std::sscanf(l.c_str(), "ready %lu %u", &target_.window, &target_.pid);
    wm_.owned_by(target_.window, target_.pid);
    wm_.says(target_.window);
  }
  void TearDown() override { client_.reset(); }

  // Runs `body` on a worker thread while this thread runs the GTK loop the clipboard lives on.
  void on_worker(const std::function<void()>& body) {
    std::thread worker([&] {
      body();
      shell::run_on_main([] { gtk_main_quit(); });
    });
    gtk_main();
    worker.join();
  }

  // What the client received since `from` (a line index): typed characters and pasted texts.
  struct Received {
    std::u32string chars;
    std::vector<std::string> pastes;  // hex of the bytes
  };
  Received received(std::size_t from) {
    Received r;
    auto& lines = client_->lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      unsigned long cp = 0;
      if (std::sscanf(lines[i].c_str(), "char %lu", &cp) == 1) r.chars.push_back(char32_t(cp));
      if (lines[i].starts_with("paste")) r.pastes.push_back(lines[i].substr(5));
    }
    return r;
  }
  // Waits until the client has received `chars` characters and `pastes` pastes, then a little
  // more so that anything extra would show.
  Received wait_received(std::size_t from, std::size_t chars, std::size_t pastes) {
    client_->wait_until(
        [&] {
          auto r = received(from);
          return r.chars.size() >= chars && r.pastes.size() >= pastes;
        },
        30s);
    client_->wait_until([] { return false; }, 300ms);
    return received(from);
  }
  std::size_t mark() { return client_->lines().size(); }

  WindowManager wm_;
  std::unique_ptr<RunningProgram> client_;
  FrontWindow target_;
};

TEST_F(Typing, ShortWordsGoAsKeysAndTheRestByPasteWithTheClipboardPutBack) {
  struct Case {
    const char* name;
    std::string words;
    bool pasted;
  };
  const std::vector<Case> cases = {
      {"20 characters on the keymap", "Hello, World! 12345?", false},
      {"21 characters", "Hello, World! 123456?", true},
      {"20 accented letters", "éèêëàâäôöûüùçîïÉÈÊËÀ", false},
      {"characters off the keymap", "5 € für Straße ✓", false},
      {"a line break", "one\ntwo", true},
      {"a tab", "one\ttwo", true},
  };
  const std::string earlier = "what the user copied before";
  seed_text(earlier);
  on_worker([&] {
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::size_t from = mark();
      auto typed = dictation::type_words(target_, c.words);
      const std::u32string chars = dictation::code_points(c.words);
      ASSERT_TRUE(typed.has_value());
      EXPECT_EQ(*typed, chars.size());
      auto got = wait_received(from, c.pasted ? 0 : chars.size(), c.pasted ? 1 : 0);
      if (c.pasted) {
        EXPECT_EQ(got.chars, U"");
        EXPECT_EQ(got.pastes, std::vector<std::string>{" " + hex(c.words)});
      } else {
        EXPECT_EQ(got.chars, chars);
        EXPECT_TRUE(got.pastes.empty());
      }
      // Keystrokes leave the clipboard alone; a paste puts the earlier text back.
      EXPECT_TRUE(eventually([&] { return clipboard_text().out == earlier; }))
          << clipboard_text().out;
    }
  });
}

// A target that reads its keys late still gets every character off the keymap: the keycodes
// borrowed for them keep their symbols until it has read them.
TEST_F(Typing, ASlowTargetGetsEveryCharacterOffTheKeymap) {
  setenv("TOLVI_KEY_DELAY_MS", "50", 1);
  start_client();
  unsetenv("TOLVI_KEY_DELAY_MS");
  const std::string words = "éèêëàâäôöûüùçîïÉÈÊËÀ";
  on_worker([&] {
    const std::size_t from = mark();
    ASSERT_TRUE(dictation::type_words(target_, words).has_value());
    EXPECT_EQ(wait_received(from, 20, 0).chars, dictation::code_points(words));
  });
}

// A target that fetches the clipboard late still gets the words: the earlier clipboard comes back
// only after the fetch.
TEST_F(Typing, ASlowPasteTargetGetsTheWordsNotTheEarlierClipboard) {
  setenv("TOLVI_PASTE_DELAY_MS", "700", 1);
  start_client();
  unsetenv("TOLVI_PASTE_DELAY_MS");
  const std::string earlier = "what the user copied before";
  seed_text(earlier);
  const std::string words = "Words for an application that is busy for a moment.";
  on_worker([&] {
    const std::size_t from = mark();
    ASSERT_TRUE(dictation::type_words(target_, words).has_value());
    EXPECT_EQ(wait_received(from, 0, 1).pastes, std::vector<std::string>{" " + hex(words)});
    EXPECT_TRUE(eventually([&] { return clipboard_text().out == earlier; }));
  });
}

// A second paste before the first one's clipboard came back: each paste gets its own words, even
// from a target that asks for them late, and the user's clipboard, not the first words, is what
// comes back in the end.
TEST_F(Typing, TwoPastesInARowGiveBackTheUsersClipboard) {
  setenv("TOLVI_PASTE_DELAY_MS", "500", 1);
  start_client();
  unsetenv("TOLVI_PASTE_DELAY_MS");
  const std::string earlier = "what the user copied before";
  seed_text(earlier);
  const std::string first = "The first dictation, long enough to paste.";
  const std::string second = "The second dictation, right after the first.";
  on_worker([&] {
    const std::size_t from = mark();
    ASSERT_TRUE(dictation::type_words(target_, first).has_value());
    ASSERT_TRUE(dictation::type_words(target_, second).has_value());
    EXPECT_EQ(wait_received(from, 0, 2).pastes,
              (std::vector<std::string>{" " + hex(first), " " + hex(second)}));
    EXPECT_TRUE(eventually([&] { return clipboard_text().out == earlier; }));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(clipboard_text().out, earlier);
  });
}

// Words left on the clipboard right after a paste stay there: the paste's pending restore must
// not put the older clipboard over them.
TEST_F(Typing, WordsLeftOnTheClipboardOutliveAnEarlierPastesRestore) {
  seed_text("what the user copied before");
  const std::string pasted = "A dictation long enough to go by paste.";
  const std::string left = "Words for the clipboard";
  on_worker([&] {
    ASSERT_TRUE(dictation::type_words(target_, pasted).has_value());
    auto refused =
        dictation::type_words(FrontWindow{target_.window, std::uint32_t(getpid())}, left);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::BrovFocused);
    std::this_thread::sleep_for(2500ms);
    expect_words_on_clipboard(left);
  });
}

TEST_F(Typing, PasteGivesBackAnEarlierImage) {
  const Picture pic = make_picture();
  ASSERT_TRUE(xclip({"-t", "image/png", "-i"}, &pic.png).ok);
  ASSERT_TRUE(eventually([] { return clipboard_targets().find("image/png") != std::string::npos; }));
  const std::string words = "A longer dictation that goes by paste.";
  on_worker([&] {
    const std::size_t from = mark();
    ASSERT_TRUE(dictation::type_words(target_, words).has_value());
    EXPECT_EQ(wait_received(from, 0, 1).pastes, std::vector<std::string>{" " + hex(words)});
    ASSERT_TRUE(eventually([&] {
      return clipboard_targets().find("image/png") != std::string::npos;
    })) << clipboard_targets();
    const Ran png = xclip({"-t", "image/png", "-o"});
    EXPECT_EQ(pixels_of_png(png.out), pic.rgba);
  });
}

TEST_F(Typing, PasteClearsAClipboardThatHeldNothingReadable) {
  const std::string words = "Nothing was on the clipboard before this paste.";
  ASSERT_FALSE(clipboard_text().ok);
  on_worker([&] {
    const std::size_t from = mark();
    ASSERT_TRUE(dictation::type_words(target_, words).has_value());
    EXPECT_EQ(wait_received(from, 0, 1).pastes, std::vector<std::string>{" " + hex(words)});
    EXPECT_TRUE(eventually([&] { return !clipboard_text().ok; })) << clipboard_text().out;
  });
}

TEST_F(Typing, FocusChecks) {
  const auto own = static_cast<std::uint32_t>(getpid());
  const FrontWindow client = target_;
  const FrontWindow ours{wm_.window(own), own};
  const FrontWindow other{wm_.window(4242), 4242};
  struct Case {
    const char* name;
    std::optional<FrontWindow> at_key_down;
    std::optional<FrontWindow> in_front;  // none: the window manager names none
    std::optional<Kind> refused;
  };
  const std::vector<Case> cases = {
      {"our window at key down", FrontWindow{client.window, own}, client, Kind::BrovFocused},
      {"our window in front now", client, ours, Kind::BrovFocused},
      {"another window in front now", client, other, Kind::FocusMoved},
      {"same window, other process read", FrontWindow{client.window, 4242}, client, std::nullopt},
      {"window at key down unknown", std::nullopt, client, std::nullopt},
      {"no window in front", client, std::nullopt, std::nullopt},
  };
  const std::string words = "Short words";
  on_worker([&] {
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.in_front) {
        wm_.says(c.in_front->window);
      } else {
        wm_.says(std::nullopt);
      }
      seed_text("earlier");
      const std::size_t from = mark();
      auto typed = dictation::type_words(c.at_key_down, words);
      if (c.refused) {
        ASSERT_FALSE(typed.has_value());
        EXPECT_EQ(typed.error().kind, *c.refused);
        expect_words_on_clipboard(words);
        EXPECT_EQ(wait_received(from, 0, 0).chars, U"");
      } else {
        ASSERT_TRUE(typed.has_value());
        EXPECT_EQ(wait_received(from, 11, 0).chars, U"Short words");
        EXPECT_EQ(clipboard_text().out, "earlier");
      }
    }
  });
}

TEST_F(Typing, ModifiersHeldWaitThenFailWithTheWordsOnTheClipboard) {
  std::atomic<bool> listening{true};
  std::atomic<std::uint8_t> held{0};
  std::atomic<std::uint8_t> own_key{0};
  dictation::set_key_watcher_view({&listening, &held, &own_key});
  Log log;
  struct Case {
    const char* name;
    std::uint8_t mask;
    bool released_soon;
    std::string words;
    bool typed;
  };
  const std::vector<Case> cases = {
      {"only the right-hand mark", 0x20, false, "right hand", true},
      {"Ctrl let go in time", 0x01, true, "let go", true},
      {"Super held, short words", 0x08, false, "held short", false},
      {"Ctrl held, long words", 0x01, false, "held while the longer words wait", false},
  };
  on_worker([&] {
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      held = c.mask;
      rt::testing::record_waits(true);
      // Let go once the typing has begun to wait for it (its first look is a 10 ms pause).
      std::thread let_go([&] {
        if (!c.released_soon) return;
        wait_for_pauses(10ms);
        held = 0;
      });
      const std::size_t from = mark();
      auto typed = dictation::type_words(target_, c.words);
      let_go.join();
      EXPECT_EQ(typed.has_value(), c.typed);
      if (c.typed) {
        const std::u32string chars = dictation::code_points(c.words);
        EXPECT_EQ(wait_received(from, chars.size(), 0).chars, chars);
        continue;
      }
      EXPECT_EQ(typed.error().kind, Kind::TypingFailed);
      EXPECT_TRUE(log.has("[dictation] modifiers still read as held: released 0"));
      EXPECT_TRUE(log.has("[dictation] typing failed: a modifier key is still held"));
      expect_words_on_clipboard(c.words);
      auto got = wait_received(from, 0, 0);
      EXPECT_EQ(got.chars, U"");
      EXPECT_TRUE(got.pastes.empty());
    }
  });
}

TEST_F(Typing, WithoutTheKeySynthesiserTheWordsStayOnTheClipboard) {
  Log log;
  const std::vector<std::string> cases = {"short words", "longer words that would be pasted"};
  // GTK has its display already; the synthesiser opens its own, which now fails.
  const std::string display = getenv("DISPLAY");
  setenv("DISPLAY", ":4077", 1);
  on_worker([&] {
    for (auto& words : cases) {
      SCOPED_TRACE(words);
      seed_text("earlier");
      auto typed = dictation::type_words(target_, words);
      ASSERT_FALSE(typed.has_value());
      EXPECT_EQ(typed.error().kind, Kind::TypingFailed);
      EXPECT_TRUE(log.has("[dictation] typing failed: the X display could not be opened"));
      // Nothing puts the earlier clipboard back after a failed paste.
      std::this_thread::sleep_for(2500ms);
      expect_words_on_clipboard(words);
    }
  });
  setenv("DISPLAY", display.c_str(), 1);
}

// The highest keycode without any symbol: the one the key watcher taps.
std::uint8_t highest_spare_keycode() {
  Display* d = XOpenDisplay(nullptr);
  int low = 0, high = 0, width = 0;
  XDisplayKeycodes(d, &low, &high);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(low), high - low + 1, &width);
  std::uint8_t spare = 0;
  for (int kc = high; kc >= low && !spare; --kc) {
    bool empty = true;
    for (int k = 0; k < width; ++k) empty = empty && syms[(kc - low) * width + k] == NoSymbol;
    if (empty) spare = static_cast<std::uint8_t>(kc);
  }
  XFree(syms);
  XCloseDisplay(d);
  return spare;
}

// The symbols keycode `code` gives now (no symbol left out).
std::vector<KeySym> symbols_of(KeyCode code) {
  std::vector<KeySym> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(d, code, 1, &per);
  for (int i = 0; syms && i < per; ++i)
    if (syms[i] != NoSymbol) out.push_back(syms[i]);
  if (syms) XFree(syms);
  XCloseDisplay(d);
  return out;
}

// The keycode that gives `keysym` now (0: none).
KeyCode keycode_of(KeySym keysym) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  const KeyCode code = XKeysymToKeycode(d, keysym);
  XCloseDisplay(d);
  return code;
}

// The keycodes borrowed for characters off the keymap keep their symbols for a while after the
// typing (on a clock that stands still here: a client may read its keys late) and then go back; the
// key watcher's own keycode is never among them.
TEST_F(Typing, BorrowedKeycodesGoBackAfterAWhileAndNeverTheWatchersOwn) {
  std::atomic<bool> listening{true};
  std::atomic<std::uint8_t> held{0};
  std::atomic<std::uint8_t> own_key{highest_spare_keycode()};
  ASSERT_NE(own_key.load(), 0);
  dictation::set_key_watcher_view({&listening, &held, &own_key});
  rt::testing::record_waits(true);
  rt::testing::freeze_mono();
  const std::string words = "€ ß ✓ ñ";
  on_worker([&] {
    const std::size_t from = mark();
    ASSERT_TRUE(dictation::type_words(target_, words).has_value());
    EXPECT_EQ(wait_received(from, 7, 0).chars, dictation::code_points(words));
  });
  const KeyCode euro = keycode_of(dictation::keysym_for(U'€'));
  EXPECT_NE(euro, 0);
  EXPECT_NE(euro, own_key.load());
  EXPECT_TRUE(symbols_of(own_key).empty());
  ASSERT_TRUE(wait_for_pauses(dictation::kKeysQuiet));
  rt::testing::advance_mono(dictation::kKeysQuiet);
  EXPECT_TRUE(eventually([] { return keycode_of(dictation::keysym_for(U'€')) == 0; }));
  EXPECT_TRUE(symbols_of(euro).empty());
  EXPECT_TRUE(symbols_of(own_key).empty());
}

// Every spare keycode but `left` given a symbol of another client's while it lives, as on a
// keymap with few keycodes to spare.
class FewSpareKeycodes {
 public:
  explicit FewSpareKeycodes(std::size_t left) : d_(XOpenDisplay(nullptr)) {
    int low = 0, high = 0, per = 0;
    XDisplayKeycodes(d_, &low, &high);
    KeySym* syms = XGetKeyboardMapping(d_, static_cast<KeyCode>(low), high - low + 1, &per);
    std::vector<KeyCode> spare;
    for (int kc = high; kc >= low; --kc) {
      bool empty = true;
      for (int k = 0; k < per; ++k) empty = empty && syms[(kc - low) * per + k] == NoSymbol;
      if (empty) spare.push_back(static_cast<KeyCode>(kc));
    }
    XFree(syms);
    for (std::size_t i = left; i < spare.size(); ++i) {
      KeySym taken = XK_VoidSymbol;
      XChangeKeyboardMapping(d_, spare[i], 1, &taken, 1);
      taken_.push_back(spare[i]);
    }
    XSync(d_, False);
  }
  FewSpareKeycodes(const FewSpareKeycodes&) = delete;
  FewSpareKeycodes& operator=(const FewSpareKeycodes&) = delete;
  ~FewSpareKeycodes() {
    for (KeyCode kc : taken_) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(d_, kc, 1, &none, 1);
    }
    XSync(d_, False);
    XCloseDisplay(d_);
  }

 private:
  Display* d_;
  std::vector<KeyCode> taken_;
};

// With two spare keycodes (four symbols): short words whose characters off the keymap fit go as
// keys; words that need more are pasted whole, since a keycode is never mapped anew under keys a
// client may not have read yet; and the keycodes just used are not taken for the next words, which
// are pasted too, until they have been quiet a while (on a clock that stands still here).
TEST_F(Typing, CharactersOffTheKeymapBeyondTheFreeKeysArePasted) {
  rt::testing::record_waits(true);
  rt::testing::freeze_mono();
  FewSpareKeycodes few(2);
  seed_text("earlier");
  struct Case {
    const char* name;
    std::string words;
    bool pasted;
  };
  const std::vector<Case> cases = {
      {"four off the keymap", "α β γ δ", false},
      {"the same four again", "δ γ β α", false},
      {"five off the keymap", "ε ζ η θ ι", true},
      {"two new ones while the four are fresh", "α κ λ", true},
  };
  on_worker([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::size_t from = mark();
      ASSERT_TRUE(dictation::type_words(target_, c.words).has_value());
      const std::u32string chars = dictation::code_points(c.words);
      auto got = wait_received(from, c.pasted ? 0 : chars.size(), c.pasted ? 1 : 0);
      if (c.pasted) {
        EXPECT_EQ(got.chars, U"");
        EXPECT_EQ(got.pastes, std::vector<std::string>{" " + hex(c.words)});
      } else {
        EXPECT_EQ(got.chars, chars);
        EXPECT_TRUE(got.pastes.empty());
      }
    }
    // Quiet long enough: the keycodes may take new symbols.
    rt::testing::advance_mono(dictation::kKeysQuiet);
    const std::size_t from = mark();
    ASSERT_TRUE(dictation::type_words(target_, "α κ λ").has_value());
    EXPECT_EQ(wait_received(from, 5, 0).chars, U"α κ λ");
  });
}

// Another application of the desktop, started for one test, with its "ready <window> <pid>".
struct Neighbour {
  std::unique_ptr<RunningProgram> program;
  FrontWindow window;
  bool start(std::vector<std::string> args) {
    program = std::make_unique<RunningProgram>(std::move(args));
    if (!program->wait_for_line("ready", 20s)) return false;
    std::sscanf(program->lines().front().c_str(), "ready %lu %u", &window.window, &window.pid);
    return true;
  }
};

// A window that runs but takes the paste as nothing (it holds no text field) answers the window
// manager's ping and never fetches: the words are not typed but stay on the clipboard, at once
// rather than after the cap, and the next words, into another window, go without waiting.
TEST_F(Typing, AWindowThatRunsButFetchesNothingHoldsBackNothing) {
  setenv("TOLVI_TEXT_FIELD_LABEL", "1", 1);
  Neighbour label;
  ASSERT_TRUE(label.start({TOLVI_TEXT_FIELD}));
  unsetenv("TOLVI_TEXT_FIELD_LABEL");
  wm_.owned_by(label.window.window, label.window.pid);
  seed_text("what the user copied before");
  const std::string words = "Words for a window with nothing to type into.";
  Log log;
  on_worker([&] {
    wm_.focus(label.window.window);
    auto typed = dictation::type_words(label.window, words);
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error().kind, Kind::TypingFailed);
    EXPECT_TRUE(log.has("[dictation] typing failed: the window in front did not fetch the pasted words"));
    expect_words_on_clipboard(words);

    wm_.focus(target_.window);
    const std::size_t from = mark();
    ASSERT_EQ(dictation::type_words(target_, "short words"), 11u);
    EXPECT_EQ(wait_received(from, 11, 0).chars, U"short words");
    EXPECT_FALSE(log.has("an earlier paste"));
  });
}

// A window that reads its paste at once while this program's GTK thread is busy (taking a large
// copy, say): its read waits in our own queue, and the verdict waits for it rather than take the
// words as not fetched.
TEST_F(Typing, AReadWaitingForOurBusyGtkThreadIsStillTheFetch) {
  setenv("TOLVI_KEY_CLIENT_PING", "1", 1);
  setenv("TOLVI_PASTE_DELAY_MS", "100", 1);
  start_client();
  unsetenv("TOLVI_KEY_CLIENT_PING");
  unsetenv("TOLVI_PASTE_DELAY_MS");
  const std::string words = "Words read at once while this program is busy.";
  on_worker([&] {
    std::atomic<bool> done{false};
    // The GTK thread is kept busy from the moment the words are on the clipboard.
    std::thread busy([&] {
      while (!done && shell::current_clipboard_serial() == 0) std::this_thread::sleep_for(1ms);
      shell::run_on_main([] { std::this_thread::sleep_for(1500ms); });
    });
    const std::size_t from = mark();
    auto typed = dictation::type_words(target_, words);
    done = true;
    busy.join();
    EXPECT_TRUE(typed.has_value());
    EXPECT_EQ(wait_received(from, 0, 1).pastes, std::vector<std::string>{" " + hex(words)});
  });
}

// Words for a window that has not fetched an earlier paste yet (it is busy) wait for it, and go
// only where the focus is when they go: a window that took the focus meanwhile gets nothing,
// the words are left on the clipboard, and the busy window gets the earlier words once it reads.
TEST_F(Typing, WordsWaitingBehindABusyWindowNeverGoWhereTheFocusMovedMeanwhile) {
  Neighbour other;
  ASSERT_TRUE(other.start({TOLVI_KEY_CLIENT}));
  wm_.owned_by(other.window.window, other.window.pid);
  const std::string first = "The first words, long enough to go by paste.";
  const std::string second = "second words";
  Log log;
  on_worker([&] {
    wm_.focus(target_.window);
    const std::size_t from = mark();
    client_->signal(SIGSTOP);
    ASSERT_TRUE(dictation::type_words(target_, first).has_value());
    std::optional<std::expected<std::size_t, DictationOutcome>> typed;
    std::thread next([&] { typed = dictation::type_words(target_, second); });
    EXPECT_TRUE(eventually([&] { return log.has("is not fetched yet: waiting"); }));
    wm_.focus(other.window.window);
    next.join();
    ASSERT_TRUE(typed && !typed->has_value());
    EXPECT_EQ(typed->error().kind, Kind::FocusMoved);
    expect_words_on_clipboard(second);
    client_->signal(SIGCONT);
    EXPECT_EQ(wait_received(from, 0, 1).pastes, std::vector<std::string>{" " + hex(first)});
    other.program->wait_until([] { return false; }, 300ms);
    for (const auto& line : other.program->lines())
      EXPECT_FALSE(line.starts_with("char") || line.starts_with("paste")) << line;
  });
}

// A read by another application (a clipboard manager reads every new clipboard at once) is not
// the paste's fetch: the earlier clipboard stays away until the window the words were pasted into
// has read them, however late.
TEST_F(Typing, OnlyTheTargetsOwnReadIsItsFetch) {
  setenv("TOLVI_PASTE_DELAY_MS", "3000", 1);
  start_client();
  unsetenv("TOLVI_PASTE_DELAY_MS");
  const std::string earlier = "what the user copied before";
  seed_text(earlier);
  const std::string words = "Words for a window that reads its paste late.";
  on_worker([&] {
    const std::size_t from = mark();
    std::atomic<bool> read{false};
    std::thread manager([&] { read = eventually([&] { return clipboard_text().out == words; }); });
    ASSERT_TRUE(dictation::type_words(target_, words).has_value());
    manager.join();
    EXPECT_TRUE(read);
    EXPECT_EQ(wait_received(from, 0, 1).pastes, std::vector<std::string>{" " + hex(words)});
    EXPECT_TRUE(eventually([&] { return clipboard_text().out == earlier; }));
  });
}

// What the user copied in a file manager (the copied files, their addresses, a plain text) or a
// browser (formatted text) comes back whole after a paste, every form byte for byte.
TEST_F(Typing, EveryFormOfTheUsersCopyComesBack) {
  CopiedFiles files;
  ASSERT_TRUE(files.copy());
  const std::string words = "Words pasted over a copy of files.";
  on_worker([&] {
    const std::size_t from = mark();
    ASSERT_TRUE(dictation::type_words(target_, words).has_value());
    EXPECT_EQ(wait_received(from, 0, 1).pastes, std::vector<std::string>{" " + hex(words)});
    EXPECT_TRUE(eventually([&] { return clipboard_text().out == "/home/user/notes.txt"; }));
    for (const auto& [target, bytes] : files.forms)
      EXPECT_EQ(xclip({"-t", target, "-o"}).out, bytes) << target;
  });
}

// A copy read in part (its owner answered the plain text but not yet its text forms when the read
// ended) still comes back as text beside the forms that were kept.
TEST_F(Typing, ACopyKeptInPartStillComesBackAsText) {
  on_worker([&] {
    shell::ClipboardContents copy;
    copy.text = "the plain words";
    copy.targets = {{"text/html", "text/html", 8, "<b>the words</b>"}};
    const auto set = shell::set_clipboard_contents(copy);
    ASSERT_TRUE(set.has_value()) << set.error();
    EXPECT_EQ(clipboard_text().out, "the plain words");
    EXPECT_EQ(xclip({"-t", "text/html", "-o"}).out, "<b>the words</b>");
  });
}

// A copy made on the GTK thread (as the settings page's is) while a paste's clipboard is due to
// come back never waits for that restore, which itself waits for the GTK thread; the copy stays.
TEST_F(Typing, ACopyOnTheGtkThreadNeverWaitsForAClipboardRestore) {
  seed_text("earlier");
  const std::string words = "A dictation long enough to go by paste.";
  const std::string copied = "copied from the settings page";
  on_worker([&] {
    const std::size_t from = mark();
    ASSERT_TRUE(dictation::type_words(target_, words).has_value());
    ASSERT_TRUE(client_->wait_until([&] { return !received(from).pastes.empty(); }, 30s));
    EXPECT_EQ(received(from).pastes, std::vector<std::string>{" " + hex(words)});
    // The GTK thread is busy while the restore comes due (300 ms after the paste keys, the words
    // fetched), then copies: the restore is still waiting for it when the copy is done.
    bool restore_waiting = false;
    shell::run_on_main_wait([&] {
      std::this_thread::sleep_for(800ms);
      EXPECT_EQ(dictation::set_clipboard(copied, false), std::nullopt);
      restore_waiting = dictation::pastes_settling();
    });
    EXPECT_TRUE(restore_waiting);
    EXPECT_TRUE(eventually([] { return !dictation::pastes_settling(); }));
    EXPECT_EQ(clipboard_text().out, copied);
  });
}

// xdotool's answer: none when "getactivewindow" fails; process 0 when "getwindowpid" fails or
// prints no unsigned number.
std::optional<FrontWindow> xdotool_says() {
  const Ran active = run({"xdotool", "getactivewindow"});
  FrontWindow front;
  const auto parse = [](const std::string& text, auto& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && std::string_view(end).find_first_not_of(" \n") == std::string::npos;
  };
  if (!active.ok || !parse(active.out, front.window)) return std::nullopt;
  const Ran pid = run({"xdotool", "getwindowpid", std::to_string(front.window)});
  if (!pid.ok || !parse(pid.out, front.pid)) front.pid = 0;
  return front;
}

// The window in front, asked of the X server in-process, is what xdotool says for each thing a
// window manager may have left on the root window; where none names one (xdotool then names none),
// it is the window that has the X input focus.
TEST_F(Typing, TheWindowInFrontIsWhatXdotoolSays) {
  const FrontWindow client = target_;
  wm_.focus(client.window);
  const unsigned long no_pid = wm_.window(std::nullopt);
  const unsigned long huge_pid = wm_.window(0x80000000UL);
  const unsigned long zero_pid = wm_.window(0);
  const unsigned long gone = wm_.gone();
  struct Case {
    const char* name;
    std::optional<unsigned long> in_front;
    bool keeps;
    std::optional<FrontWindow> front;
  };
  const std::vector<Case> cases = {
      {"the client in front", client.window, true, client},
      {"no window manager", std::nullopt, false, client},
      {"a window named by a window manager that does not keep it", no_pid, false, client},
      {"nothing in front", std::nullopt, true, std::nullopt},
      {"window 0 in front", 0, true, std::nullopt},
      {"a window that names no process", no_pid, true, FrontWindow{no_pid, 0}},
      {"a window that names process 0", zero_pid, true, FrontWindow{zero_pid, 0}},
      {"a process id beyond an int", huge_pid, true, FrontWindow{huge_pid, 0}},
      {"a window that is gone", gone, true, FrontWindow{gone, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wm_.says(c.in_front, c.keeps);
    EXPECT_EQ(dictation::active_window_pid(), c.front);
    EXPECT_EQ(xdotool_says(), c.keeps ? c.front : std::nullopt);
  }
}

// An xdotool that never answers (a hung X server) is stopped after its time limit, as no answer.
TEST_F(Typing, AnXdotoolThatNeverAnswersIsStopped) {
  Log log;
  const std::string path = getenv("PATH");
  setenv("PATH", (std::string(TOLVI_TEST_DIR "/desktop/fake-bin:") + path).c_str(), 1);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(dictation::run_xdotool({"windowactivate", "1"}), std::nullopt);
  setenv("PATH", path.c_str(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
  EXPECT_TRUE(log.has("[dictation] xdotool did not answer within 2000 ms: stopped"));
}

}  // namespace
}  // namespace tolvi::testing
