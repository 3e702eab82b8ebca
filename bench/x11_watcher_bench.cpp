// One raw key event through the X11 key watcher to the action queue: the watcher's own step on a
// decoded event, and (with an X display) the whole way from an XTEST press through the server.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "hotkeys/key_machine.h"
#include "hotkeys/x11_watcher.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace tolvi::hotkeys;
using tolvi::hotkeys_linux::KeyReader;
using tolvi::hotkeys_linux::RawKey;

// Ask bound to Ctrl+Super: a press always cues Ready(Ask), a quick release gives Ask(Tap), so
// every round looks the same to the machine.
Receiver<KeyMessage>& setup() {
  static Receiver<KeyMessage>* receiver = [] {
    install_key_state();
    auto [tx, rx] = bounded_queue<KeyMessage>(kKeyQueueCapacity);
    ACTION_SENDER.set(std::move(tx));
    auto guard = lock_key_state();
    (*guard)->modifier_chords = {{HoldKey::Ask, Chord{std::nullopt, kCtrl | kSuper}}};
    return new Receiver<KeyMessage>(std::move(rx));
  }();
  return *receiver;
}

// One decoded event per iteration: Super goes down (the chord: Ready on the queue) or up (Ask
// tap), with Ctrl held throughout.
void BM_RawEventToActionQueue(benchmark::State& bench) {
  auto& actions = setup();
  KeyReader reader;
  const RawKey ctrl{kCtrl, false, "", std::nullopt};
  const RawKey super{kSuper, false, "", std::nullopt};
  reader.on_raw_key(37, true, ctrl);
  bool down = true;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(reader.on_raw_key(133, down, super));
    down = !down;
    while (actions.try_recv()) {
    }
  }
  reader.on_raw_key(37, false, ctrl);
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_RawEventToActionQueue);

// An XTEST press or release sent to the server, read back by the watcher's thread as a raw event
// and turned into an action that this thread receives.
void BM_XTestEventToActionQueue(benchmark::State& bench) {
  if (std::getenv("DISPLAY") == nullptr) {
    bench.SkipWithError("no X display (run under tests/desktop/run-under-xvfb.sh)");
    return;
  }
  auto& actions = setup();
  static const bool watching = tolvi::hotkeys_linux::start_x11_key_watcher();
  if (!watching) {
    bench.SkipWithError("the watcher could not start");
    return;
  }
  Display* display = XOpenDisplay(nullptr);
  const KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode super = XKeysymToKeycode(display, XK_Super_L);
  XTestFakeKeyEvent(display, ctrl, True, CurrentTime);
  XSync(display, False);
  bool down = true;
  for (auto _ : bench) {
    XTestFakeKeyEvent(display, super, down, CurrentTime);
    XFlush(display);
    if (!actions.recv_for(std::chrono::seconds(5))) {
      bench.SkipWithError("no action came");
      break;
    }
    down = !down;
  }
  if (!down) XTestFakeKeyEvent(display, super, False, CurrentTime);
  XTestFakeKeyEvent(display, ctrl, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  while (actions.try_recv()) {
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_XTestEventToActionQueue)->UseRealTime();

}  // namespace
