#pragma once
// Paste last (the newest kept dictation typed again into whatever has the focus now), the chip
// the pill offers when words could not be typed, and the pointer position.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "dictation/window_in_front.h"
#include "dictation/screen_point.h"
#include "rt/clock.h"
#include "rt/runtime.h"

namespace tolvi::shell {
class App;
}

namespace tolvi::dictation {

// Where a dictation that was not typed was meant to go, and when that was noted.
struct LastDictation {
  std::optional<FrontWindow> window;
  std::optional<rt::MonoClock::time_point> at;
};
struct LastDictationSlot {
  std::mutex mutex;
  LastDictation last;
};
extern LastDictationSlot& LAST_DICTATION;

// Paste last: the kept text typed into the window in front (into the window the last untyped
// dictation was meant for while that memory is fresh). One at a time: a request that comes while
// one runs is dropped.
rt::Task<void> paste_last(shell::App* app, bool from_tray);
// Starts paste_last on the runtime and forgets it.
void spawn_paste_last(shell::App* app, bool from_tray);

// Remembers `window` for paste last and offers the pill's Paste chip ("dictation:not-typed").
void offer_paste_chip(shell::App* app, const std::string& reason,
                      std::optional<FrontWindow> window);

// Words typed since: paste last goes to the window in front again, not to the window of an
// earlier dictation that was not typed.
void forget_paste_target();

// Tells the user of pasted words that their window never fetched, once typing had stopped
// waiting for it: the chip, and a note that paste last brings them.
void watch_missed_pastes(shell::App* app);

// The paste-last chord as text ("Alt+Shift+V" until the key bindings are known).
std::string paste_last_chord();

// The mouse pointer in physical pixels; none when unknown or not known within 200 ms.
std::optional<ScreenPoint> cursor_position(shell::App* app);

}  // namespace tolvi::dictation
