#pragma once
// What the clipboard's reading and serving halves share; GTK thread helpers. Private to the shell.

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/clipboard.h"
#include "shell/main_thread.h"

namespace tolvi::shell::clipboard_detail {

// The GTK clipboard for `which`, or none without a display.
inline GtkClipboard* clipboard_or_null(Selection which = Selection::Clipboard) {
  if (!gdk_display_get_default()) return nullptr;
  return gtk_clipboard_get(which == Selection::Primary ? GDK_SELECTION_PRIMARY
                                                       : GDK_SELECTION_CLIPBOARD);
}

// Runs `fn` on the GTK thread and waits at most `limit` for its answer.
template <typename R, typename F>
std::expected<R, std::string> on_main_within(F fn, std::chrono::milliseconds limit) {
  if (on_main_thread()) return fn();
  auto done = std::make_shared<std::promise<std::expected<R, std::string>>>();
  auto answer = done->get_future();
  run_on_main([fn = std::move(fn), done]() mutable { done->set_value(fn()); });
  if (answer.wait_for(limit) != std::future_status::ready)
    return std::unexpected("the clipboard did not answer in time");
  return answer.get();
}

// An application, as far as it is known: its X client (a resource-id base) and its process.
struct App {
  std::uint64_t client = 0;
  std::uint32_t pid = 0;
  bool known() const { return client != 0 || pid != 0; }
  bool same_as(const App& other) const {
    return (client != 0 && client == other.client) || (pid != 0 && pid == other.pid);
  }
};

// On the GTK thread (clipboard_keys.cpp): the application that created window `xid`; the
// application in front, whose window the window manager names active, else the one with the
// keyboard focus (unknown when neither is said).
App app_of(std::uint64_t xid);
App app_in_front();

// What the serving half (clipboard.cpp) and the half that tells who reads what
// (clipboard_words.cpp) share: one lock over both, and the wake-up of those waiting for a fetch.
std::mutex& clipboard_mutex();
std::condition_variable& fetch_cv();

// The serving half, under the lock: the words' serial served now on selection `s` (0: anything
// else, or nothing); whether anything of this process is served there; another application read
// what this process serves on the clipboard.
std::uint64_t serial_served(std::size_t s);
bool serving(std::size_t s);
void count_outside_read();

// The words half. On the GTK thread: words set under `serial` for the application of window
// `reader` (0: any reader but this process), its process `reader_pid` where the server cannot say.
void keep_words(std::uint64_t serial, const std::string& text, std::uint64_t reader,
                std::uint32_t reader_pid, bool on_primary);
// Under the lock: selection `s` serves words `serial` (0: anything else) from server time `since`.
void note_held(std::size_t s, std::uint32_t since, std::uint64_t serial);
// On the GTK thread, once: every request for a selection of ours is looked at first, and the paste
// keys pressed are noted.
void watch_requests();
// On the GTK thread: whether the request being served comes from another process.
bool request_from_outside();
// On the GTK thread: the X server's time now (0: not known).
std::uint32_t server_time();

// Paste keys as the GTK thread's own connection sees them (clipboard_keys.cpp), in turn with the
// requests an application sends because of them. On the GTK thread: starts watching raw key
// presses there; false when the X server does not send them.
bool watch_paste_keys();
// Whether `extension` and `evtype` are the raw key events watched.
bool is_raw_key(int extension, int evtype, bool& press);
// On the GTK thread, a raw key press or release of `keycode`: when it is a paste key, the serial of
// the words pasted by this program's own chord (0: the user's key). `as_in_use` is set to whether
// the key gives its letter in the keyboard group in use (Chromium's browser reads at such a key
// only), not through another group.
std::optional<std::uint64_t> paste_key(int keycode, bool press, bool& as_in_use);
// Any thread: the next press of `keycode` is this program's paste chord for `serial`; or it is not
// (the chord was not sent).
void expect_own_paste_key(std::uint64_t serial, int keycode);
void drop_own_paste_key(std::uint64_t serial);

// The image of a pixbuf as RGBA rows, or none when it has no 8-bit RGB(A) pixels.
std::optional<ClipboardImage> image_from_pixbuf(GdkPixbuf* pixbuf);
// A new pixbuf holding `image` (transfer full), or null.
GdkPixbuf* pixbuf_from_image(const ClipboardImage& image);

}  // namespace tolvi::shell::clipboard_detail
