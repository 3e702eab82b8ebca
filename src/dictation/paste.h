#pragma once
// A paste of the words and what follows it: the user's clipboard saved first, the words put on
// the clipboard for the window in front, the paste chord, and a watch that learns whether that
// window fetched them. The window fetched them, or it answered the window manager's ping without
// fetching them within 2.5 s (it runs, but took the chord as nothing: there is no text field; a
// web page busy longer reads them later), or the clipboard changed hands, or nothing came within
// the cap. The user's clipboard comes back once the words were fetched, or at the cap; a copy
// marked secret only once no pasted text waits for its window. The window's late reads of its
// paste get the words whatever the clipboard holds by then (shell/clipboard.h tells which reads).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/window_in_front.h"

namespace tolvi::dictation {

enum class PasteVerdict {
  Fetched,      // the window's application fetched the words
  NotFetched,   // it answered a ping but did not fetch them
  Changed,      // another application took the clipboard first
  Unanswered,   // neither within the cap
};

class PasteWatch;

// Why words were not pasted: the error text; with `copy_at_stake`, the clipboard holds a copy of
// the user's that could not be read in time, and nothing was changed.
struct NotPasted {
  std::string text;
  bool copy_at_stake = false;
};

// Pastes `words` (Ctrl+V, or with `shift_insert` Shift+Insert with the words on PRIMARY too) into
// `window`, the window in front (none: unknown, and any application's read counts). Unless
// `may_lose_copy`, a copy of the user's that cannot be read in time is not pasted over. Blocking,
// one at a time (the typing job's lock). Gives the watch, or why not.
std::expected<std::shared_ptr<PasteWatch>, NotPasted> paste_words(
    const std::string& words, std::optional<FrontWindow> window, bool shift_insert,
    bool may_lose_copy);

// Waits up to `limit` for the watch to learn whether the window fetched the words or runs without
// fetching them, and past it while the window answered the ping (its verdict is near). None
// otherwise: the watch then tells the user itself when they did not arrive.
std::optional<PasteVerdict> await_verdict(PasteWatch& watch, std::chrono::milliseconds limit);

// How an earlier paste into the window stood: none waited for its fetch, it was fetched (or
// judged) while this one waited, or it still waits.
enum class EarlierPaste { None, Settled, StillWaiting };

// Waits, up to `limit`, while an earlier paste into `window` may still be fetched: words typed
// meanwhile would reach the window before it.
EarlierPaste wait_earlier_pastes(std::uint64_t window, std::chrono::milliseconds limit);

// Joins `words` to the newest paste into `window` while a Chromium page there has not read it yet
// (it would paste the earlier text again for a second paste key): gives that paste's watch, or
// none when the words need a paste of their own.
std::shared_ptr<PasteWatch> join_earlier_paste(std::uint64_t window, const std::string& words);

// The text of a verdict for the log.
const char* verdict_text(PasteVerdict verdict);

// A paste whose words did not arrive, told to the user once the typing job had stopped waiting
// for its verdict; or (`arrived`) whose words, judged not fetched, were fetched after all: what
// told the user otherwise is withdrawn.
struct MissedPaste {
  std::optional<FrontWindow> window;
  PasteVerdict verdict = PasteVerdict::Unanswered;
  bool arrived = false;
  std::uint64_t hold = 0;  // the hold number when the words were pasted
};
void set_missed_paste_handler(std::function<void(const MissedPaste&)> handler);

// True while a paste's window may still fetch its words, or its clipboard is about to come back
// after the fetch.
bool pastes_settling();

// Words left on the clipboard for the user to paste (they did not go where they were meant): the
// serial they were set under. They count as offered until something else takes the clipboard, at
// most as long as a pasted text's window may fetch it.
void offer_words(std::uint64_t serial);
bool words_offered();

// True while a pasted text has not been fetched by its window (it may still be, once it wakes).
bool paste_unfetched();

// What became of the words of hold `hold` that their window did not fetch while the typing waited
// (the user was told they were not typed): they arrived after all, they will not (or no such
// paste waits), or it is not known yet: `then` is then told once, from another thread.
enum class PasteFate { Arrived, Missed, Open };
PasteFate paste_fate(std::uint64_t hold, std::function<void(bool arrived)> then);

// Puts back, at once, the clipboard saved before a paste that has not come back yet (the program
// is about to end). A copy marked secret never comes back, here or 0.3 s after a fetch, while a
// pasted text is not fetched yet: the words then stay. Blocking; not on the GTK thread.
void put_back_clipboard_now();

// The keycode the key watcher taps itself, which typing never borrows (0: none).
std::uint8_t watcher_keycode();

// Forgets whatever earlier paste's clipboard still waits to come back: newer words stand on the
// clipboard now.
void drop_pending_restore();

}  // namespace tolvi::dictation
