#pragma once
// Putting the words into the application that has the keyboard focus: short single-line words as
// keystrokes, anything else through the clipboard and a paste chord (Ctrl+V; Shift+Insert with the
// words on PRIMARY too for a terminal, where Ctrl+V is a control byte, and for Emacs and gvim,
// where it is no paste either: see pastes_with_shift_insert), after which the user's
// earlier clipboard comes back once the target has fetched the words. When the focus moved, is
// one of our own windows, or typing fails, the words are left on the clipboard instead.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/join_words.h"
#include "dictation/outcome.h"
#include "dictation/paste.h"
#include "dictation/window_in_front.h"

namespace tolvi::dictation {

// Blocking; never on the GTK thread. `window` is the window in front when the dictation began.
// Control characters are left out first (dictation_format::without_controls). Nothing is sent
// while a key of the chord that asked for it is down (see wait_keys_released); the focus and the
// keys are checked again right before the keys go, after any wait for an earlier paste into the
// same window. Under Wayland, when the X server names no window in front then (a Wayland
// window has the focus), the words are left on the clipboard as TypingFailed: keys and a paste
// chord through the X server would reach nothing. Gives the number of characters typed, or
// BrovFocused, FocusMoved or TypingFailed (the words are then on the clipboard; a pasted text
// that its window did not fetch stays there until the earlier clipboard comes back).
std::expected<std::size_t, DictationOutcome> type_words(std::optional<FrontWindow> window,
                                                        const std::string& words);


// Blocking: the trimmed standard output of "xdotool" with `args`, or none when it could not be
// started, did not exit with success or took more than 2 s (it is then stopped).
std::optional<std::string> run_xdotool(const std::vector<std::string>& args);

// Blocking: true once no modifier reads as held and the key of no chord the program grabs is down
// (while one is, the X server gives it every key), false when `limit` passed first. Modifiers are
// read from the key watcher; under Wayland, where none runs, from the X server (none reads as held
// when it does not answer within 0.5 s), elsewhere none reads as held without the watcher.
bool wait_keys_released(std::chrono::milliseconds limit);

// Blocking, from any thread: puts `text` on the clipboard (and with `also_primary` on PRIMARY,
// which terminals paste with Shift+Insert), kept out of clipboard managers' history unless
// `keep_out_of_history` is false, where it stays (an earlier paste's clipboard no longer comes back
// over it); the error text on failure. On the GTK thread it waits for no other thread.
std::optional<std::string> set_clipboard(const std::string& text, bool keep_out_of_history = true,
                                         bool also_primary = false);

// Where typing reads the key watcher: whether it reports modifiers, the modifier bits it reads as
// held (Ctrl 0x01, Alt 0x02, Shift 0x04, Super 0x08, Fn 0x10, right-hand mark 0x20), and the
// keycode it taps itself, which typing never borrows. Until set, no modifier reads as held.
struct KeyWatcherView {
  const std::atomic<bool>* listening = nullptr;
  const std::atomic<std::uint8_t>* modifiers = nullptr;
  const std::atomic<std::uint8_t>* own_keycode = nullptr;
};
void set_key_watcher_view(KeyWatcherView view);

}  // namespace tolvi::dictation
