#pragma once
// The Wayland desktops the road tests run the program on, each with Xwayland, its displays named
// to the programs the test starts next as a Wayland session names them (WAYLAND_DISPLAY and
// DISPLAY set, no GDK_BACKEND): GNOME's compositor (mutter) run headless, with its own keyboard
// and pointer reached through its remote-desktop interface, and weston on its X11 backend inside
// the harness's X server. What the X server says about the windows in front, and what a native
// Wayland application pastes.

#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Xlib's macros (None among them) last.
#include "desktop/keyboard.h"
#include "desktop/program.h"
#include <X11/Xatom.h>
#include <X11/keysym.h>

namespace tolvi::testing {

// The variables that name a session's displays, as they were when it was made; put back when it
// goes, for what runs after it in the same process.
class SavedDisplays {
 public:
  SavedDisplays() {
    for (const char* name : kNames)
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
  }
  ~SavedDisplays() {
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  SavedDisplays(const SavedDisplays&) = delete;
  SavedDisplays& operator=(const SavedDisplays&) = delete;

 private:
  static constexpr const char* kNames[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                                           "XDG_SESSION_TYPE", "GDK_BACKEND"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Names the session's displays to the programs this process starts next.
inline void name_wayland_session(const std::string& wayland, const std::string& x) {
  setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
  setenv("DISPLAY", x.c_str(), 1);
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  unsetenv("GDK_BACKEND");
}

// An X display name that no X server answers on this machine.
inline std::string display_of_nobody() {
  for (int n = 700;; ++n) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (!std::filesystem::exists(socket) && !std::filesystem::exists(lock))
      return ":" + std::to_string(n);
  }
}

// Waits until the X server of DISPLAY takes clients.
inline bool x_server_answers(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Display* d = XOpenDisplay(nullptr)) {
      XCloseDisplay(d);
      return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// What mutter hands the programs it starts: it runs this, which says the session's displays, the
// X server's authority file and its own process, then waits.
inline constexpr const char* kReporter =
    "import os, signal\n"
    "e = os.environ\n"
    "print('displays', e.get('WAYLAND_DISPLAY', '-'), e.get('DISPLAY', '-'),\n"
    "      e.get('XAUTHORITY', '-'), os.getpid(), flush=True)\n"
    "signal.pause()\n";

// mutter as a headless Wayland compositor with Xwayland.
struct Compositor {
  SavedDisplays displays;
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
    if (!mutter->wait_for_line("displays ", std::chrono::seconds(60))) return false;
    char wayland[128] = {}, x[128] = {}, authority[1024] = {};
    long pid = -1;
    const std::string& line = mutter->lines()[*mutter->find("displays ")];
    if (std::sscanf(line.c_str(), "displays %127s %127s %1023s %ld", wayland, x, authority, &pid) !=
        4)
      return false;
    reporter = static_cast<pid_t>(pid);
    if (std::string(x) == "-" || std::string(wayland) == "-") return false;
    name_wayland_session(wayland, x);
    if (std::string(authority) != "-") setenv("XAUTHORITY", authority, 1);
    return x_server_answers(std::chrono::seconds(20));
  }
  void stop() {
    if (reporter > 0) kill(reporter, SIGTERM);
    reporter = -1;
    mutter.reset();
  }
  ~Compositor() { stop(); }
};

// weston with Xwayland on its X11 backend, a window on the harness's X server, whose keyboard and
// pointer are its seat. It starts Xwayland when the first X client comes.
struct Weston {
  SavedDisplays displays;
  std::optional<RunningProgram> weston;
  std::filesystem::path log;

  bool start() {
    log = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "weston.log";
    weston.emplace(std::vector<std::string>{
        "/usr/bin/weston", "--backend=x11-backend.so", "--use-pixman", "--xwayland",
        "--width=1280", "--height=800", "--socket=tolvi-weston", "--idle-time=0",
        "--log=" + log.string()});
    std::smatch display;
    const std::regex listening("xserver listening on display (:[0-9]+)");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::string text;; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      text = said();
      if (std::regex_search(text, display, listening)) break;
      if (std::chrono::steady_clock::now() > until) return false;
    }
    name_wayland_session("tolvi-weston", display[1].str());
    unsetenv("XAUTHORITY");
    return x_server_answers(std::chrono::seconds(30));
  }
  // What weston wrote to its log so far.
  std::string said() const {
    std::ostringstream text;
    text << std::ifstream(log).rdbuf();
    return text.str();
  }
};

// The compositor's own keyboard and pointer: a remote-desktop session of mutter's on the session
// bus, whose keys and clicks go where the compositor sends the user's.
class CompositorSeat {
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
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return !session_.empty() && notify("Start", nullptr);
  }
  ~CompositorSeat() {
    if (!session_.empty()) notify("Stop", nullptr);
    if (bus_) g_object_unref(bus_);
  }

  // What the compositor said to the last call that failed.
  const std::string& error() const { return last_error_; }

  bool send(KeySym symbol, bool down) {
    return notify("NotifyKeyboardKeysym",
                  g_variant_new("(ub)", static_cast<guint32>(symbol), down));
  }

  // The pointer to (x, y) on the screen and a click of its first button there. The session moves
  // the pointer only by steps: first into the screen's top-left corner, then to the point.
  bool click(int x, int y) {
    constexpr gint32 kLeftButton = 0x110;  // BTN_LEFT
    return notify("NotifyPointerMotionRelative", g_variant_new("(dd)", -100000.0, -100000.0)) &&
           notify("NotifyPointerMotionRelative",
                  g_variant_new("(dd)", static_cast<double>(x), static_cast<double>(y))) &&
           notify("NotifyPointerButton", g_variant_new("(ib)", kLeftButton, TRUE)) &&
           notify("NotifyPointerButton", g_variant_new("(ib)", kLeftButton, FALSE));
  }

 private:
  static constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";

  bool notify(const char* method, GVariant* args) {
    GVariant* reply = call(session_.c_str(), kSession, method, args, nullptr);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }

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
inline bool dictate_key(const std::function<bool(KeySym, bool)>& send, bool down) {
  const std::vector<KeySym> keys = down ? std::vector<KeySym>{XK_Control_L, XK_Super_L, XK_z}
                                        : std::vector<KeySym>{XK_z, XK_Super_L, XK_Control_L};
  for (KeySym key : keys)
    if (!send(key, down)) return false;
  return true;
}

// Ctrl+Super+Z pressed or let go of through XTEST, as another X client's keys.
inline bool dictate_key_by_xtest(bool down) {
  Keyboard keyboard;
  return keyboard.ok() && dictate_key(
                              [&](KeySym k, bool d) {
                                keyboard.send(k, d);
                                return true;
                              },
                              down);
}

// The frame (the root's child) that holds `window`; 0 when it is gone.
inline unsigned long frame_of(Display* d, unsigned long window) {
  for (;;) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, window, &root, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    if (parent == 0 || parent == root) return window;
    window = parent;
  }
}

// Whether the X input focus is in the frame of the window of `ready_line` ("ready <window> …").
inline bool has_x_focus(const std::string& ready_line) {
  unsigned long window = 0;
  if (std::sscanf(ready_line.c_str(), "ready %lu", &window) != 1) return false;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  const bool in = focus > PointerRoot && frame_of(d, focus) == frame_of(d, window);
  XCloseDisplay(d);
  return in;
}

// Asks the window manager, as a task bar does, to bring the window of `ready_line` ("ready
// <window> …") to the front, and waits until it has the X input focus.
inline bool bring_to_front(const std::string& ready_line) {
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
    focused = has_x_focus(ready_line);
    if (!focused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  XCloseDisplay(d);
  return focused;
}

// The window the X server's _NET_ACTIVE_WINDOW names, 0 for none (None, or not set); nothing when
// the X server cannot be reached.
inline std::optional<unsigned long> x_active_window() {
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

// What a native Wayland application pastes (wl-paste reads the compositor's clipboard).
inline std::string wayland_clipboard() {
  std::string text;
  FILE* paste = popen("timeout 10 wl-paste --no-newline 2>/dev/null", "r");
  if (!paste) return text;
  char buf[256];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, paste)) > 0;) text.append(buf, n);
  pclose(paste);
  return text;
}

}  // namespace tolvi::testing
