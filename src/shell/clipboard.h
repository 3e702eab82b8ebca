#pragma once
// The desktop clipboard (the CLIPBOARD selection, and PRIMARY, which terminals paste with
// Shift+Insert), from any thread. The work runs on the GTK thread; callers on other threads wait
// for it within a bound, so a clipboard owner that never answers cannot stall them, and on the GTK
// thread it runs at once. What this process sets stays served by this process until another
// client takes the selection, so other applications can still paste it later.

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

struct ClipboardContents {
  std::optional<std::string> text;  // only when the clipboard held text readable as UTF-8
  std::optional<ClipboardImage> image;
};

enum class Selection { Clipboard, Primary };

// What the clipboard (or PRIMARY: its text only) holds now. A part that is missing, unreadable or
// not given within `limit` stays empty. Not on the GTK thread (it answers nothing there).
ClipboardContents read_clipboard(std::chrono::milliseconds limit,
                                 Selection which = Selection::Clipboard);

// Puts `text` on the clipboard, and with `also_primary` on PRIMARY too, both under one serial.
// With `keep_out_of_history`, clipboard managers are told to keep it out of their history (the
// target "x-kde-passwordManagerHint" answers "secret"). Gives a serial that names this content
// for wait_clipboard_fetched, or the error text.
std::expected<std::uint64_t, std::string> set_clipboard_text(const std::string& text,
                                                             bool keep_out_of_history,
                                                             bool also_primary = false);

// Puts `text` on PRIMARY alone, or gives the error text.
std::expected<void, std::string> set_primary_text(const std::string& text);

// Puts an image on the clipboard, or gives the error text.
std::expected<void, std::string> set_clipboard_image(const ClipboardImage& image);

// Empties the clipboard (or PRIMARY) when this process owns it (nobody owns it afterwards).
std::expected<void, std::string> clear_clipboard(Selection which = Selection::Clipboard);

// The serial of the text this process serves now on that selection, or 0 when it holds anything
// else.
std::uint64_t current_clipboard_serial(Selection which = Selection::Clipboard);

// Waits until another client has fetched the text set under `serial` (from either selection),
// until other content replaced it on every selection it was set on, or until `limit` passed;
// true only when it was fetched.
bool wait_clipboard_fetched(std::uint64_t serial, std::chrono::milliseconds limit);

}  // namespace tolvi::shell
