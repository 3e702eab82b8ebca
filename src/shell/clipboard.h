#pragma once
// The desktop clipboard (the CLIPBOARD selection, and PRIMARY, which terminals paste with
// Shift+Insert), from any thread. Setting runs on the GTK thread; callers on other threads wait
// for it within a bound, so a clipboard owner that never answers cannot stall them, and on the GTK
// thread it runs at once. What this process sets stays served by this process until another
// client takes the selection, so other applications can still paste it later. Reading another
// application's clipboard goes over an X connection of the caller's own.
//
// Words pasted into a window are meant for that window's application (its X client, or any client
// of its process): only its read for the paste counts as the paste's fetch (a clipboard manager
// reads every new clipboard at once; Chromium's browser reads at every paste key, before its page
// reads the paste). A read gets the words of the paste it answers, whatever the clipboard holds by
// then. The paste keys pressed on the X server (Ctrl+V, Ctrl+Shift+V, Shift+Insert), this
// program's and the user's, come to this process before any read they cause, and a read answers
// the newest paste key pressed into its application, at or before the time it names (naming none,
// the newest so far). A read for this program's paste key gets that paste's words when it names
// the key's own time (GTK, Qt and Xlib programs name it), and whatever it names while the
// application has not fetched them yet, 20 s at most (a busy window reads late). A read for the
// user's own paste key gets the words of a paste before it that the application has not fetched
// yet (they come first); words the user was told to paste, when the key was pressed meanwhile
// (once in all: nothing, in their window, once they arrived); otherwise the user's copy, which is
// put back before that read is served while words are on the clipboard. The rest of a paste gets
// what its text read got. An application reads its pastes in turn: once it has asked for the
// clipboard naming a time when a paste's words were on it, it gets the oldest such paste first
// while that paste waits for its verdict (GTK, reading in steps, names a newer time in its later
// requests). Any other read gets the words the clipboard held at the time it names, as long as
// they are kept, or (naming no time) what it holds now. An application that fetched a later paste
// will not fetch an earlier one any more.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvi::shell {

struct ClipboardImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
  bool operator==(const ClipboardImage&) const = default;
};

// One form the clipboard's owner offered, as it answered: the target's name, the type and format
// of the answer and its bytes (for format 32, as Xlib hands them over: one long per item).
struct ClipboardTarget {
  std::string name;
  std::string type;
  int format = 8;
  std::string data;
  bool operator==(const ClipboardTarget&) const = default;
};

struct ClipboardContents {
  std::optional<std::string> text;  // only when the clipboard held text readable as UTF-8
  std::optional<ClipboardImage> image;
  // Read with Read::Everything: every other form the owner offered (files copied in a file
  // manager, formatted text, …) but its images, which `image` carries; empty when they came to
  // more than the size that is kept, and then `text` and `image` stand for the whole. Forms the
  // owner had not given when the read's time ran out are missing.
  std::vector<ClipboardTarget> targets;
  // Its owner asked clipboard managers to keep it out of their history.
  bool secret = false;
  // Its owner offered a text or an image that did not come in time (or did not say what it
  // offers): putting anything else on the clipboard would lose it.
  bool unread = false;
  // Read with Read::Everything: the names of the other forms its owner offered that did not come
  // in time, and are not among `targets`.
  std::vector<std::string> missing;
  bool empty() const { return !text && !image && targets.empty(); }
};

enum class Selection { Clipboard, Primary };
enum class Read { TextAndImage, Everything };

// What the clipboard (or PRIMARY: its text only) holds now: the text first, then the image, within
// `limit` (an answer that keeps coming in increments is followed a while longer); with
// Read::Everything, then every other form, up to 6 s from the start. A part that is missing or
// unreadable stays empty; one that did not come in time marks the contents `unread`. What this
// process serves itself is given as it is. Blocking; not on the GTK thread.
ClipboardContents read_clipboard(std::chrono::milliseconds limit,
                                 Selection which = Selection::Clipboard,
                                 Read what = Read::TextAndImage);

// Puts `text` on the clipboard, and with `also_primary` on PRIMARY too, both under one serial.
// With `keep_out_of_history`, clipboard managers are told to keep it out of their history (the
// target "x-kde-passwordManagerHint" answers "secret"). `reader` is the window the text is pasted
// into (0: any reader but this process counts), `reader_pid` its process as its window manager
// was told (0: unknown), used where the X server cannot say. Gives a serial that names this
// content for wait_clipboard_fetched, or the error text.
std::expected<std::uint64_t, std::string> set_clipboard_text(const std::string& text,
                                                             bool keep_out_of_history,
                                                             bool also_primary = false,
                                                             std::uint64_t reader = 0,
                                                             std::uint32_t reader_pid = 0);

// Puts `text` on PRIMARY alone, or gives the error text.
std::expected<void, std::string> set_primary_text(const std::string& text);

// Puts a copy of `contents` on the clipboard, kept out of clipboard history (the quit hands it to
// a clipboard manager, hand_over_clipboard): every saved form as it was, the image in every image
// form, the text. Empty contents clear the clipboard. Gives the error text on failure.
std::expected<void, std::string> set_clipboard_contents(const ClipboardContents& contents);

// What this process serves on `which` now, as a reader gets it (none: it serves nothing there).
// `secret` says whether it was set to be kept out of clipboard history for its own sake (dictated
// words, or a copy its owner marked so), not only because it is a copy put back.
std::shared_ptr<const ClipboardContents> clipboard_served(Selection which = Selection::Clipboard);

// Hands what this process serves on the clipboard to the desktop's clipboard manager, where one
// runs and the content may be kept, as a program that ends does, and serves the manager's reads
// until they stop; waits at most `limit`, whether or not the manager answers.
void store_clipboard(std::chrono::milliseconds limit);

// How the hand-over of the clipboard at the end went.
enum class HandOver {
  NothingServed,  // nothing of ours was on the clipboard
  NotWaited,      // no reader was to be expected: no manager, and nobody read what we served
  Read,           // another application read it
  NotRead,        // waited the whole time, and nobody read it
};

// For a program about to end: offers what it serves on the clipboard to clipboard managers
// (without the history hint unless it is secret), asks a manager that keeps the clipboard of
// programs that end to keep it, and serves it until another application has read it (a manager
// that polls, or that one) and asked for nothing more for a moment; at most `limit`, whatever a
// manager does. It waits only where a manager was asked, something read the clipboard since this
// process set it, or it was set within `limit`. Blocking; not on the GTK thread.
HandOver hand_over_clipboard(std::chrono::milliseconds limit);

// Whether another client owns the clipboard now. Blocking; not on the GTK thread.
bool clipboard_owned_elsewhere();

// Blocking, not on the GTK thread: true once the GTK thread has taken every event the X server
// had sent this process when asked (a read that came before an answer seen elsewhere has been
// served by then); false when it did not within `limit`.
bool clipboard_caught_up(std::chrono::milliseconds limit);

// Empties the clipboard (or PRIMARY) when this process owns it (nobody owns it afterwards).
std::expected<void, std::string> clear_clipboard(Selection which = Selection::Clipboard);

// The serial of the text this process serves now on that selection, or 0 when it holds anything
// else.
std::uint64_t current_clipboard_serial(Selection which = Selection::Clipboard);

// How a paste's text stands with its reader: fetched, not yet, or beyond its reach (another client
// took every selection it was set on, its application fetched a later paste, or it was
// forgotten).
enum class Fetch { Fetched, Waiting, Unreachable };

// Waits until the reader of the text set under `serial` has fetched it (from either selection),
// until it can no longer fetch it from us, or until `limit` passed.
Fetch wait_clipboard_fetched(std::uint64_t serial, std::chrono::milliseconds limit);

// The next press of `keycode`, with whatever modifiers, is this program's own paste chord for the
// words of `serial`: the reads it causes are that paste's, not the user's. Known by its keycode,
// since the symbol the layout in use gives it may be another (a Russian layout's м for Ctrl+V).
void expect_paste_key(std::uint64_t serial, int keycode);

// The paste of `serial` was judged: its application no longer gets its words before newer ones.
void end_clipboard_wait(std::uint64_t serial);

// Stops keeping the text of `serial` for its reader: it is no longer waited for.
void forget_clipboard_text(std::uint64_t serial);

// The text of `serial` is left on the clipboard for the user to paste, and the user was told so,
// until `until`: a paste key the user presses meanwhile is for those words.
void offer_clipboard_text(std::uint64_t serial, std::chrono::steady_clock::time_point until);

// `put_back` runs on the GTK thread, before a read is served, when a read for the user's own paste
// key is due the user's copy (or nothing) while words are served: it puts the user's copy back.
void on_users_copy_due(std::function<void()> put_back);

// When the reads of the paste of `serial` are over, so that the clipboard may change hands without
// voiding it: a Chromium page's paste, a moment after its browser's last request (the epoch: at
// once, or not known).
std::chrono::steady_clock::time_point clipboard_reads_settle(std::uint64_t serial);

// Waits, at most `limit`, until the reads of every paste fetched lately are over.
void wait_clipboard_settled(std::chrono::milliseconds limit);

// Joins `more` to the text of `serial` while a Chromium page has not read its paste yet (it reads
// one paste as the clipboard stands then, and pastes the same text again for a second paste key
// while the clipboard keeps its owner). False when the text cannot be joined any more.
bool join_clipboard_text(std::uint64_t serial, const std::string& more);

}  // namespace tolvi::shell
