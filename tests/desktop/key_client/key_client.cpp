// A small X client that stands in for the application being typed into: it takes the keyboard
// focus and writes one line per thing it receives to standard output:
//   "ready <window id> <pid>"     once it has the focus
//   "char <code point>"           a key that gives a character (0 when the key gave no symbol)
//   "paste <hex of the bytes>"    Ctrl+V, answered with the clipboard's UTF-8 text
//   "paste-none"                  Ctrl+V when the clipboard gave no text
//   "map <first> <count>"         keycodes whose symbols changed
//   "click <x> <y>"               a press of the first mouse button, where on the screen
// With TOLVI_KEY_CLIENT_GEOMETRY set to "<width> <height> <x> <y>" its window has that place.
// With TOLVI_PASTE_DELAY_MS set, it asks for the clipboard that long after Ctrl+V (reading its
// other events meanwhile), and with TOLVI_KEY_DELAY_MS set, it reads each key that long after the
// one before, like a busy application. It reads keys the way ordinary Xlib clients do: the keymap
// is fetched again after each mapping change, at the next key it reads.
// Other switches, each when set:
//   TOLVI_KEY_CLIENT_PING      its windows answer the window manager's ping (_NET_WM_PING)
//   TOLVI_KEY_CLIENT_READER    it asks for the clipboard through a second X connection of its
//                              own, as some toolkits do
//   TOLVI_KEY_CLIENT_SECOND    it has a second window, with nothing to type into (keys there are
//                              read and dropped), announced as "second <window id> <pid>"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

unsigned long code_point_of(KeySym ks) {
  if (ks == XK_Return || ks == XK_KP_Enter) return '\n';
  if (ks == XK_Tab) return '\t';
  if ((ks >= 0x20 && ks <= 0x7e) || (ks >= 0xa0 && ks <= 0xff)) return ks;
  if ((ks & 0xff000000UL) == 0x01000000UL) return ks & 0x00ffffffUL;
  if (ks == XK_EuroSign) return 0x20ac;
  return 0;
}

void print_paste(Display* d, Window w, Atom property) {
  if (property == None) {
    std::printf("paste-none\n");
    return;
  }
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count,
                         &after, &data) != Success ||
      !data || format != 8) {
    std::printf("paste-none\n");
    if (data) XFree(data);
    return;
  }
  std::string hex;
  for (unsigned long i = 0; i < count; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", data[i]);
    hex += b;
  }
  XFree(data);
  std::printf("paste %s\n", hex.c_str());
}

Window make_window(Display* d, const char* title, unsigned width, unsigned height, int x, int y,
                   bool placed, bool ping) {
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, width, height, 0, 0, 0xffffff);
  XStoreName(d, w, title);
  if (placed) {
    // A window manager keeps a place the user asked for.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = static_cast<int>(width);
    hints.height = static_cast<int>(height);
    XSetWMNormalHints(d, w, &hints);
  }
  if (ping) {
    Atom protocols[] = {XInternAtom(d, "_NET_WM_PING", False)};
    XSetWMProtocols(d, w, protocols, 1);
  }
  XSelectInput(d, w, KeyPressMask | ButtonPressMask | StructureNotifyMask | FocusChangeMask);
  XMapWindow(d, w);
  XEvent ev;
  do XWindowEvent(d, w, StructureNotifyMask, &ev);
  while (ev.type != MapNotify);
  return w;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const Window root = DefaultRootWindow(d);
  unsigned width = 300, height = 120;
  int x = 10, y = 10;
  const char* geometry = std::getenv("TOLVI_KEY_CLIENT_GEOMETRY");
  const bool placed = geometry && std::sscanf(geometry, "%u %u %d %d", &width, &height, &x, &y) == 4;
  const bool ping = std::getenv("TOLVI_KEY_CLIENT_PING") != nullptr;
  const Window w = make_window(d, "Typing target", width, height, x, y, placed, ping);
  Window second = None;
  if (std::getenv("TOLVI_KEY_CLIENT_SECOND"))
    second = make_window(d, "Nothing to type into", 200, 80, x, y + static_cast<int>(height) + 40,
                         false, ping);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  std::printf("ready %lu %d\n", static_cast<unsigned long>(w), static_cast<int>(getpid()));
  if (second != None)
    std::printf("second %lu %d\n", static_cast<unsigned long>(second), static_cast<int>(getpid()));

  // Where it reads the clipboard: this connection and its window, or a second connection.
  Display* reader = d;
  Window landing_window = w;
  if (std::getenv("TOLVI_KEY_CLIENT_READER")) {
    reader = XOpenDisplay(nullptr);
    if (!reader) return 1;
    landing_window = XCreateSimpleWindow(reader, DefaultRootWindow(reader), 0, 0, 1, 1, 0, 0, 0);
    XSync(reader, False);
  }

  const Atom clipboard = XInternAtom(reader, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(reader, "UTF8_STRING", False);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom ping_atom = XInternAtom(d, "_NET_WM_PING", False);
  const char* delay = std::getenv("TOLVI_PASTE_DELAY_MS");
  const std::chrono::milliseconds paste_delay(delay ? std::atoi(delay) : 0);
  const char* slow = std::getenv("TOLVI_KEY_DELAY_MS");
  const std::chrono::milliseconds key_delay(slow ? std::atoi(slow) : 0);
  // Clipboard requests due later: when, and the time of the key that asked.
  std::deque<std::pair<Clock::time_point, Time>> due;
  // A property of its own for each request, as toolkits have: two pastes read while busy are
  // answered one after the other before it reads either.
  int asked = 0;
  const auto ask = [&](Time time) {
    const std::string landing = "TOLVI_PASTE_" + std::to_string(asked++);
    XConvertSelection(reader, clipboard, utf8, XInternAtom(reader, landing.c_str(), False),
                      landing_window, time);
    XFlush(reader);
  };
  for (;;) {
    while (!due.empty() && due.front().first <= Clock::now()) {
      ask(due.front().second);
      due.pop_front();
    }
    if (reader != d) {
      while (XPending(reader)) {
        XEvent rev;
        XNextEvent(reader, &rev);
        if (rev.type == SelectionNotify) print_paste(reader, landing_window, rev.xselection.property);
      }
    }
    if (!XPending(d)) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(ConnectionNumber(d), &fds);
      if (reader != d) FD_SET(ConnectionNumber(reader), &fds);
      timeval wait{1, 0};
      if (!due.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            due.front().first - Clock::now());
        const long us = std::max<long>(0, static_cast<long>(left.count()));
        wait = timeval{us / 1000000, us % 1000000};
      }
      select(std::max(ConnectionNumber(d), ConnectionNumber(reader)) + 1, &fds, nullptr, nullptr,
             &wait);
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    switch (ev.type) {
      case MappingNotify:
        if (ev.xmapping.request == MappingKeyboard)
          std::printf("map %d %d\n", ev.xmapping.first_keycode, ev.xmapping.count);
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      case KeyPress: {
        std::this_thread::sleep_for(key_delay);
        char buf[16];
        KeySym ks = NoSymbol;
        XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
        // The first lookup loads the keymap and asks to hear of its changes; that request waits
        // in Xlib's buffer until the queue runs dry. Send it before reporting the key, so a test
        // that stops this client on seeing the report never stops it with the server untold
        // (it would then miss every later keymap change).
        XFlush(d);
        if (IsModifierKey(ks) || ev.xkey.window == second) break;
        if ((ev.xkey.state & ControlMask) && (ks == XK_v || ks == XK_V)) {
          if (paste_delay.count() > 0) {
            due.emplace_back(Clock::now() + paste_delay, ev.xkey.time);
          } else {
            ask(ev.xkey.time);
          }
          break;
        }
        std::printf("char %lu\n", code_point_of(ks));
        break;
      }
      case ButtonPress:
        if (ev.xbutton.button == Button1) std::printf("click %d %d\n", ev.xbutton.x_root, ev.xbutton.y_root);
        break;
      case ClientMessage:
        if (ev.xclient.message_type == protocols &&
            static_cast<Atom>(ev.xclient.data.l[0]) == ping_atom) {
          ev.xclient.window = root;
          XSendEvent(d, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &ev);
          XFlush(d);
        }
        break;
      case SelectionNotify:
        print_paste(d, w, ev.xselection.property);
        break;
      default:
        break;
    }
  }
}
