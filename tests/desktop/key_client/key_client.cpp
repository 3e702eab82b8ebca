// A small X client that stands in for the application being typed into: it takes the keyboard
// focus and writes one line per thing it receives to standard output:
//   "ready <window id> <pid>"     once it has the focus
//   "char <code point>"           a key that gives a character (0 when the key gave no symbol)
//   "paste <hex of the bytes>"    Ctrl+V, answered with the clipboard's UTF-8 text
//   "paste-none"                  Ctrl+V when the clipboard gave no text
//   "map <first> <count>"         keycodes whose symbols changed
//   "click <x> <y>"               a press of the first mouse button, where on the screen
// With TOLVI_KEY_CLIENT_GEOMETRY set to "<width> <height> <x> <y>" its window has that place.
// With TOLVI_PASTE_DELAY_MS set, it asks for the clipboard that long after Ctrl+V, and with
// TOLVI_KEY_DELAY_MS set, it reads each key that long after the one before, like a busy
// application. It reads keys the way ordinary Xlib clients do: the keymap is fetched again after
// each mapping change, at the next key it reads.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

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
  const Window w = XCreateSimpleWindow(d, root, x, y, width, height, 0, 0, 0xffffff);
  XStoreName(d, w, "Typing target");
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
  XSelectInput(d, w, KeyPressMask | ButtonPressMask | StructureNotifyMask | FocusChangeMask);
  XMapWindow(d, w);
  XEvent ev;
  do XNextEvent(d, &ev);
  while (ev.type != MapNotify);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  std::printf("ready %lu %d\n", static_cast<unsigned long>(w), static_cast<int>(getpid()));

  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom landing = XInternAtom(d, "TOLVI_PASTE", False);
  const char* delay = std::getenv("TOLVI_PASTE_DELAY_MS");
  const std::chrono::milliseconds paste_delay(delay ? std::atoi(delay) : 0);
  const char* slow = std::getenv("TOLVI_KEY_DELAY_MS");
  const std::chrono::milliseconds key_delay(slow ? std::atoi(slow) : 0);
  for (;;) {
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
        if (IsModifierKey(ks)) break;
        if ((ev.xkey.state & ControlMask) && (ks == XK_v || ks == XK_V)) {
          std::this_thread::sleep_for(paste_delay);
          XConvertSelection(d, clipboard, utf8, landing, w, ev.xkey.time);
          break;
        }
        std::printf("char %lu\n", code_point_of(ks));
        break;
      }
      case ButtonPress:
        if (ev.xbutton.button == Button1) std::printf("click %d %d\n", ev.xbutton.x_root, ev.xbutton.y_root);
        break;
      case SelectionNotify:
        print_paste(d, w, ev.xselection.property);
        break;
      default:
        break;
    }
  }
}
