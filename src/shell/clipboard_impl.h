#pragma once
// What the clipboard's reading and serving halves share; GTK thread helpers. Private to the shell.

#include <gtk/gtk.h>

#include <chrono>
#include <expected>
#include <future>
#include <memory>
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

// The image of a pixbuf as RGBA rows, or none when it has no 8-bit RGB(A) pixels.
std::optional<ClipboardImage> image_from_pixbuf(GdkPixbuf* pixbuf);
// A new pixbuf holding `image` (transfer full), or null.
GdkPixbuf* pixbuf_from_image(const ClipboardImage& image);

}  // namespace tolvi::shell::clipboard_detail
