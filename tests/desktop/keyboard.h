#pragma once
// Another X client typing through XTEST, as the user's keyboard would.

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

 private:
  Display* display_;
};

}  // namespace tolvi::testing
