#pragma once
// The desktop clipboard (the CLIPBOARD selection, and PRIMARY, which terminals paste with
// Shift+Insert), from any thread. The work runs on the GTK thread; callers on other threads wait
// for it within a bound, so a clipboard owner that never answers cannot stall them, and on the GTK
// thread it runs at once. What this process sets stays served by this process until another
// client takes the selection, so other applications can still paste it later.
//
// Words pasted into a window are meant for that window's X client: only its read counts as the
// paste's fetch (a clipboard manager reads every new clipboard at once), and until it has read
// them it gets those words even when newer content of ours took the selection meanwhile.

#include <chrono>
#include <cstdint>
#include <expected>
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
  // more than the size that is kept, and then `text` and `image` stand for the whole.
  std::vector<ClipboardTarget> targets;
  bool empty() const { return !text && !image && targets.empty(); }
};

enum class Selection { Clipboard, Primary };
enum class Read { TextAndImage, Everything };

// What the clipboard (or PRIMARY: its text only) holds now. A part that is missing, unreadable or
// not given within `limit` stays empty. Not on the GTK thread (it answers nothing there).
ClipboardContents read_clipboard(std::chrono::milliseconds limit,
                                 Selection which = Selection::Clipboard,
                                 Read what = Read::TextAndImage);

// Puts `text` on the clipboard, and with `also_primary` on PRIMARY too, both under one serial.
// With `keep_out_of_history`, clipboard managers are told to keep it out of their history (the
// target "x-kde-passwordManagerHint" answers "secret"). `reader` is the window the text is pasted
// into (0: any reader counts). Gives a serial that names this content for wait_clipboard_fetched,
// or the error text.
std::expected<std::uint64_t, std::string> set_clipboard_text(const std::string& text,
                                                             bool keep_out_of_history,
                                                             bool also_primary = false,
                                                             std::uint64_t reader = 0);

// Puts `text` on PRIMARY alone, or gives the error text.
std::expected<void, std::string> set_primary_text(const std::string& text);

// Puts a copy of `contents` on the clipboard, kept out of clipboard history and handed to a
// clipboard manager when the program ends: every saved form as it was, the image in every image
// form, the text. Empty contents clear the clipboard. Gives the error text on failure.
std::expected<void, std::string> set_clipboard_contents(const ClipboardContents& contents);

// Hands what this process serves on the clipboard to the desktop's clipboard manager, where one
// runs and the content may be kept, as a program that ends does; waits for it at most `limit`.
void store_clipboard(std::chrono::milliseconds limit);

// Empties the clipboard (or PRIMARY) when this process owns it (nobody owns it afterwards).
std::expected<void, std::string> clear_clipboard(Selection which = Selection::Clipboard);

// The serial of the text this process serves now on that selection, or 0 when it holds anything
// else.
std::uint64_t current_clipboard_serial(Selection which = Selection::Clipboard);

// How a paste's text stands with its reader: fetched, not yet, or beyond its reach (another client
// took every selection it was set on, or it was forgotten).
enum class Fetch { Fetched, Waiting, Unreachable };

// Waits until the reader of the text set under `serial` has fetched it (from either selection),
// until it can no longer fetch it from us, or until `limit` passed.
Fetch wait_clipboard_fetched(std::uint64_t serial, std::chrono::milliseconds limit);

// Stops keeping the text of `serial` for its reader: it is no longer waited for.
void forget_clipboard_text(std::uint64_t serial);

}  // namespace tolvi::shell
