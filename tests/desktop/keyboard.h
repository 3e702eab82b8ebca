#pragma once
// Another X client typing and clicking through XTEST, as the user's keyboard and mouse would.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tolvi::testing {

class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (display_) XCloseDisplay(display_);
  }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  bool ok() const { return display_ != nullptr; }
  // Each event reaches the server before the call returns.
  void send(KeySym symbol, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, symbol), down ? True : False,
                      CurrentTime);
    XSync(display_, False);
  }
  void press(KeySym symbol) { send(symbol, true); }
  void release(KeySym symbol) { send(symbol, false); }
  void tap(KeySym symbol) {
    press(symbol);
    release(symbol);
  }
  // The pointer moved to (x, y), as the user's mouse would.
  void move(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }
  // A press of the first button at (x, y) on the screen, as the user's mouse would.
  void click(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

}  // namespace tolvi::testing
