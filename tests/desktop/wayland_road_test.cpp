// Dictation on a Wayland desktop: a headless GNOME compositor (mutter) with Xwayland, the program
// started as a session starts it (WAYLAND_DISPLAY and DISPLAY set, no GDK_BACKEND) and signed in,
// an X11 window in front (a GTK text field, then xterm). The dictation key such a session gets,
// Ctrl+Super+Z, is held through the compositor's own keyboard (its remote-desktop interface on
// the session bus, as the user's keyboard goes through the compositor) and through XTEST on
// Xwayland; short words, long words and a line break must reach the window, each hold must end
// at the release, and the user's copy must be back on the clipboard afterwards, for X11 and
// Wayland readers. With a native Wayland window in front, keys sent through the X server reach
// nothing: the words are left on the clipboard instead, and the pill says so.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "unit/child_process.h"
// Xlib's macros (None among them) last.
#include "desktop/fake_portal.h"
#include "desktop/road.h"
#include "desktop/shown_on_failure.h"
#include "desktop/terminal.h"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;

// What the compositor hands the programs it starts: it runs this, which says the session's
// displays, the X server's authority file and its own process, then waits.
constexpr const char* kReporter =
    "import os, signal\n"
    "e = os.environ\n"
    "print('displays', e.get('WAYLAND_DISPLAY', '-'), e.get('DISPLAY', '-'),\n"
    "      e.get('XAUTHORITY', '-'), os.getpid(), flush=True)\n"
    "signal.pause()\n";

// mutter as a headless Wayland compositor with Xwayland, its displays named to the programs
// this process starts next, as a Wayland session names them.
struct Compositor {
  std::optional<RunningProgram> mutter;
  pid_t reporter = -1;

  // Tries again where a start failed: Xwayland may have picked a display number that another
  // desktop of a test running beside this one took at the same moment.
  bool start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (start_once()) return true;
      stop();
    }
    return false;
  }

  bool start_once() {
    // The harness's X server is not this desktop's.
    unsetenv("DISPLAY");
    mutter.emplace(std::vector<std::string>{"/usr/bin/mutter", "--wayland", "--headless",
                                            "--virtual-monitor", "1280x800", "--",
                                            "/usr/bin/python3", "-c", kReporter});
    if (!mutter->wait_for_line("displays ", 60s)) return false;
    char wayland[128] = {}, x[128] = {}, authority[1024] = {};
    long pid = -1;
    const std::string& line = mutter->lines()[*mutter->find("displays ")];
    if (std::sscanf(line.c_str(), "displays %127s %127s %1023s %ld", wayland, x, authority, &pid) !=
        4)
      return false;
    reporter = static_cast<pid_t>(pid);
    if (std::string(x) == "-" || std::string(wayland) == "-") return false;
    setenv("WAYLAND_DISPLAY", wayland, 1);
    setenv("DISPLAY", x, 1);
    if (std::string(authority) != "-") setenv("XAUTHORITY", authority, 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    unsetenv("GDK_BACKEND");
    // Xwayland takes clients.
    for (int i = 0; i < 400; ++i) {
      if (Display* d = XOpenDisplay(nullptr)) {
        XCloseDisplay(d);
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void stop() {
    if (reporter > 0) kill(reporter, SIGTERM);
    reporter = -1;
    mutter.reset();
  }
  ~Compositor() { stop(); }
};

// The compositor's own keyboard: a remote-desktop session of mutter's on the session bus, whose
// keys go where the compositor's keyboard focus is, as the user's keyboard's do.
class CompositorKeyboard {
 public:
  bool open() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return false;
    for (int i = 0; i < 200 && session_.empty(); ++i) {
      if (GVariant* reply =
              call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
                   "CreateSession", nullptr, G_VARIANT_TYPE("(o)"))) {
        const char* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        session_ = path;
        g_variant_unref(reply);
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }
    if (session_.empty()) return false;
    GVariant* started = call(session_.c_str(), kSession, "Start", nullptr, nullptr);
    if (started) g_variant_unref(started);
    return started != nullptr;
  }
  ~CompositorKeyboard() {
    if (!session_.empty())
      if (GVariant* r = call(session_.c_str(), kSession, "Stop", nullptr, nullptr))
        g_variant_unref(r);
    if (bus_) g_object_unref(bus_);
  }

  // What the compositor said to the last call that failed.
  const std::string& error() const { return last_error_; }

  bool send(KeySym symbol, bool down) {
    GVariant* reply = call(session_.c_str(), kSession, "NotifyKeyboardKeysym",
                           g_variant_new("(ub)", static_cast<guint32>(symbol), down), nullptr);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }

 private:
  static constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";

  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args,
                 const GVariantType* reply) {
    GError* error = nullptr;
    GVariant* out =
        g_dbus_connection_call_sync(bus_, "org.gnome.Mutter.RemoteDesktop", path, interface, method,
                                    args, reply, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (error) {
      last_error_ = error->message;
      g_error_free(error);
    }
    return out;
  }

  GDBusConnection* bus_ = nullptr;
  std::string session_;
  std::string last_error_;
};

// Ctrl+Super+Z, the dictation key a Wayland session gets, pressed (true) or let go of (false)
// key by key through `send`.
bool dictate_key(const std::function<bool(KeySym, bool)>& send, bool down) {
  const std::vector<KeySym> keys = down ? std::vector<KeySym>{XK_Control_L, XK_Super_L, XK_z}
                                        : std::vector<KeySym>{XK_z, XK_Super_L, XK_Control_L};
  for (KeySym key : keys)
    if (!send(key, down)) return false;
  return true;
}

// The frame (the root's child) that holds `window`; 0 when it is gone.
unsigned long frame_of(Display* d, unsigned long window) {
  for (;;) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, window, &root, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    if (parent == 0 || parent == root) return window;
    window = parent;
  }
}

// Asks the window manager, as a task bar does, to bring the window of `ready_line` ("ready
// <window> …") to the front, and waits until it has the X input focus.
bool bring_to_front(const std::string& ready_line) {
  unsigned long window = 0;
  if (std::sscanf(ready_line.c_str(), "ready %lu", &window) != 1) return false;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const unsigned long frame = frame_of(d, window);
  bool focused = false;
  for (int i = 0; i < 200 && !focused; ++i) {
    if (i % 20 == 0) {
      // The client's own top-level: the frame's child that holds the window.
      unsigned long top = window;
      for (unsigned long w = window; w != 0 && w != frame;) {
        top = w;
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &n)) break;
        if (children) XFree(children);
        w = parent;
      }
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = top;
      e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
      e.xclient.format = 32;
      e.xclient.data.l[0] = 2;  // a pager's request
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
                 &e);
      XSync(d, False);
    }
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    focused = focus > PointerRoot && frame_of(d, focus) == frame;
    if (!focused) std::this_thread::sleep_for(50ms);
  }
  XCloseDisplay(d);
  return focused;
}

// What a native Wayland application pastes (wl-paste reads the compositor's clipboard).
std::string wayland_clipboard() {
  std::string text;
  FILE* paste = popen("timeout 10 wl-paste --no-newline 2>/dev/null", "r");
  if (!paste) return text;
  char buf[256];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, paste)) > 0;) text.append(buf, n);
  pclose(paste);
  return text;
}

TEST(WaylandRoad, WordsReachAnX11WindowAndEachHoldEndsAtTheRelease) {
  Compositor desktop;
  ASSERT_TRUE(desktop.start());
  CompositorKeyboard compositor_keys;
  ASSERT_TRUE(compositor_keys.open()) << compositor_keys.error();
  const auto through_compositor = [&](bool down) {
    return dictate_key([&](KeySym k, bool d) { return compositor_keys.send(k, d); }, down);
  };
  const auto through_xtest = [](bool down) {
    Keyboard keyboard;
    return keyboard.ok() && dictate_key(
                                [&](KeySym k, bool d) {
                                  keyboard.send(k, d);
                                  return true;
                                },
                                down);
  };

  setenv("TOLVI_TEST_TRACE_CALLS", "1", 1);
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  const std::vector<std::string> said = {
      "short words",
      "words long enough to go by paste, on Wayland",
      "the first line\nand the second",
  };
  say_in_turn(world, [&] {
    std::vector<std::string> all = said;
    all.insert(all.end(), said.begin(), said.end());
    return all;
  }());

  RunningProgram program({program_path(), "--autostart"});
  ShownOnFailure shown{program};
  ASSERT_TRUE(program.wait_for_line("[app] ready: signed in", 60s));

  const std::string copied = "copied by the user";
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "xterm" : "GTK text field on X11");
    ASSERT_EQ(
        std::system(
            ("printf '" + copied + "' | xclip -selection clipboard -i >/dev/null 2>&1").c_str()),
        0);
    std::optional<RunningProgram> field;
    Terminal term;
    std::string ready;
    if (terminal) {
      ASSERT_TRUE(term.start("xterm"));
      ready = term.ready;
    } else {
      field.emplace(std::vector<std::string>{TOLVI_TEXT_FIELD});
      ASSERT_TRUE(field->wait_for_line("ready ", 20s));
      ready = field->lines().front();
    }
    RunningProgram& window = terminal ? *term.program : *field;
    const auto received = [&] { return terminal ? Terminal::received() : field_text(*field); };
    ASSERT_TRUE(bring_to_front(ready));

    std::string expected;
    for (std::size_t i = 0; i < said.size(); ++i) {
      // Each road with each kind of words, over the two windows.
      const bool by_compositor = (i + (terminal ? 1 : 0)) % 2 == 0;
      SCOPED_TRACE(said[i] + (by_compositor ? ", keys through the compositor" : ", keys by XTEST"));
      const std::size_t stops = lines_with(program, "[dictation] stop after ");
      ASSERT_TRUE(hold_dictate_chord_speaking(
          program, 1500ms,
          by_compositor ? std::function<bool(bool)>(through_compositor) : through_xtest));
      // A hold that missed its release listens on until its ceiling: the next would be refused.
      ASSERT_TRUE(program.wait_until(
          [&] { return lines_with(program, "[dictation] stop after ") > stops; }, 20s))
          << "the hold did not end at the release";
      expected += said[i];
      EXPECT_TRUE(polling(
          {&program, &window}, [&] { return received() == expected; }, 30s))
          << received();
    }
    EXPECT_TRUE(polling(
        {&program, &window}, [&] { return selection_text("clipboard") == copied; }, 40s))
        << selection_text("clipboard");
  }
  // A native Wayland application reads it too: the compositor carries the X11 clipboard over.
  EXPECT_EQ(wayland_clipboard(), copied);
}

// The window the X server's _NET_ACTIVE_WINDOW names, 0 for none (None, or not set); nothing when
// the X server cannot be reached.
std::optional<unsigned long> x_active_window() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long active = 0;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1,
                         False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      format == 32 && count == 1)
    active = reinterpret_cast<unsigned long*>(data)[0];
  if (data) XFree(data);
  XCloseDisplay(d);
  return active;
}

// A native Wayland window in front (a GTK window on the compositor itself): the X server names no
// window in front, and keys and a paste chord sent through it reach nothing. The hold comes
// through the desktop portal's global shortcuts; short words (keys) and long words (a paste) are
// both left on the clipboard, for Wayland readers too, and the pill says "Copied", not "typed".
TEST(WaylandRoad, WordsForANativeWaylandWindowAreLeftOnTheClipboard) {
  Compositor desktop;
  ASSERT_TRUE(desktop.start());
  CompositorKeyboard compositor_keys;
  ASSERT_TRUE(compositor_keys.open()) << compositor_keys.error();
  FakePortal portal;

  setenv("TOLVI_TEST_TRACE_CALLS", "1", 1);
  RoadWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.signed_in_earlier());
  const std::vector<std::string> said = {"short words", "words long enough to go by paste"};
  say_in_turn(world, said);
  ASSERT_EQ(std::system("printf 'copied by the user' | xclip -selection clipboard -i "
                        ">/dev/null 2>&1"),
            0);

  RunningProgram program({program_path(), "--autostart"});
  ShownOnFailure shown{program};
  ASSERT_TRUE(program.wait_for_line("[app] ready: signed in", 60s));
  ASSERT_FALSE(portal.binds(1).empty()) << "the program bound no portal shortcut";

  // An X11 window in front first: the X server names it.
  RunningProgram x11_field({TOLVI_TEXT_FIELD});
  ASSERT_TRUE(x11_field.wait_for_line("ready ", 20s));
  ASSERT_TRUE(bring_to_front(x11_field.lines().front()));
  ASSERT_TRUE(polling(
      {&program, &x11_field}, [] { return x_active_window().value_or(0) != 0; }, 10s));

  // Then a native Wayland window, which the compositor gives the keyboard as it opens.
  setenv("GDK_BACKEND", "wayland", 1);
  RunningProgram field({TOLVI_TEXT_FIELD});
  unsetenv("GDK_BACKEND");
  ASSERT_TRUE(field.wait_for_line("ready ", 20s));
  // The compositor gave it the keyboard: a key of the compositor's arrives there.
  const auto only_user_keys = [&] {
    const std::string text = field_text(field);
    return !text.empty() && text.find_first_not_of('a') == std::string::npos;
  };
  ASSERT_TRUE(polling(
      {&program, &field},
      [&] {
        if (only_user_keys()) return true;
        compositor_keys.send(XK_a, true);
        compositor_keys.send(XK_a, false);
        std::this_thread::sleep_for(1s);
        return only_user_keys();
      },
      30s))
      << field_text(field);
  // The compositor names no X11 window in front while a Wayland window has the focus.
  ASSERT_TRUE(polling(
      {&program, &field}, [] { return x_active_window() == 0ul; }, 10s))
      << x_active_window().value_or(0);

  const auto through_portal = [&](bool down) {
    portal.signal("dictate", down);
    return true;
  };
  for (const std::string& words : said) {
    SCOPED_TRACE(words);
    const auto ended = [&] {
      return lines_with(program, "[dictation] typed ") +
             lines_with(program, "[dictation] failed: ");
    };
    const std::size_t before = ended();
    const std::size_t copied = lines_with(program, "[trace] notice:TypingFailed");
    ASSERT_TRUE(hold_dictate_chord_speaking(program, 1500ms, through_portal));
    ASSERT_TRUE(program.wait_until([&] { return ended() > before; }, 30s));
    EXPECT_TRUE(program.wait_until(
        [&] { return lines_with(program, "[trace] notice:TypingFailed") > copied; }, 10s))
        << "not told copied";
    // The compositor carries the X11 clipboard over to Wayland readers.
    EXPECT_TRUE(polling(
        {&program, &field}, [&] { return wayland_clipboard() == words; }, 20s))
        << wayland_clipboard();
  }
  EXPECT_EQ(lines_with(program, "[dictation] typed "), 0u);
  EXPECT_EQ(lines_with(program,
                       "[dictation] no X11 window is in front (a Wayland window has the "
                       "focus): the words are left on the clipboard"),
            said.size());
  // The user's copy does not come back over words the user may still paste.
  EXPECT_TRUE(only_user_keys()) << field_text(field);
  EXPECT_EQ(field_text(x11_field), "");
  EXPECT_EQ(wayland_clipboard(), said.back());
  EXPECT_EQ(selection_text("clipboard"), said.back());
}

}  // namespace
}  // namespace tolvi::testing
