#include "shell/clipboard.h"

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

#include "util/gobj.h"
#include "shell/main_thread.h"

namespace tolvi::shell {
namespace {

using detail::Ref;

// How long a caller waits for the GTK thread to set or clear the clipboard.
constexpr std::chrono::milliseconds kSetLimit{2000};

constexpr guint kInfoText = 0;
constexpr guint kInfoHint = 1;

// Text content this process serves; GTK hands it to `serve` and frees it through `forget`.
struct OwnedText {
  std::string text;
  std::uint64_t serial = 0;
  Selection which = Selection::Clipboard;
};

std::atomic<std::uint64_t> g_next_serial{0};
std::mutex g_fetch_mu;
std::condition_variable g_fetch_cv;
std::uint64_t g_current_serial[2] = {0, 0};  // the text this process serves now (0: none)
std::uint64_t g_fetched_serial = 0;          // the latest text another client fetched

std::size_t slot(Selection which) {
  return which == Selection::Primary ? 1 : 0;
}

void set_current(Selection which, std::uint64_t serial) {
  {
    std::lock_guard lock(g_fetch_mu);
    g_current_serial[slot(which)] = serial;
  }
  g_fetch_cv.notify_all();
}

void serve(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  auto* owned = static_cast<OwnedText*>(data);
  if (info == kInfoHint) {
    static const char kSecret[] = "secret";
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(kSecret), sizeof kSecret - 1);
    return;
  }
  gtk_selection_data_set_text(selection, owned->text.data(), static_cast<gint>(owned->text.size()));
  {
    std::lock_guard lock(g_fetch_mu);
    g_fetched_serial = owned->serial;
  }
  g_fetch_cv.notify_all();
}

void forget(GtkClipboard*, gpointer data) {
  auto* owned = static_cast<OwnedText*>(data);
  {
    std::lock_guard lock(g_fetch_mu);
    if (g_current_serial[slot(owned->which)] == owned->serial)
      g_current_serial[slot(owned->which)] = 0;
  }
  g_fetch_cv.notify_all();
  delete owned;
}

GtkClipboard* clipboard_or_null(Selection which = Selection::Clipboard) {
  if (!gdk_display_get_default()) return nullptr;
  return gtk_clipboard_get(which == Selection::Primary ? GDK_SELECTION_PRIMARY
                                                       : GDK_SELECTION_CLIPBOARD);
}

// Serves `text` on one selection under `serial`; on the GTK thread.
bool take_with_text(Selection which, const std::string& text, std::uint64_t serial,
                    bool keep_out_of_history) {
  GtkClipboard* clipboard = clipboard_or_null(which);
  if (!clipboard) return false;
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, kInfoText);
  if (keep_out_of_history)
    gtk_target_list_add(list, gdk_atom_intern_static_string("x-kde-passwordManagerHint"), 0,
                        kInfoHint);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  auto* owned = new OwnedText{text, serial, which};
  // Taking the selection again calls `forget` for the content we served before.
  const bool taken = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count),
                                                 serve, forget, owned);
  gtk_target_table_free(targets, count);
  if (!taken) {
    delete owned;
    return false;
  }
  set_current(which, serial);
  return true;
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

std::optional<ClipboardImage> image_from_pixbuf(GdkPixbuf* pixbuf) {
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) return std::nullopt;
  Ref<GdkPixbuf> rgba = gdk_pixbuf_get_has_alpha(pixbuf)
                            ? Ref<GdkPixbuf>::ref(pixbuf)
                            : Ref<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_n_channels(rgba.get()) != 4) return std::nullopt;
  ClipboardImage image;
  image.width = gdk_pixbuf_get_width(rgba.get());
  image.height = gdk_pixbuf_get_height(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  image.rgba.resize(row * static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y)
    std::memcpy(image.rgba.data() + row * static_cast<std::size_t>(y),
                pixels + static_cast<std::ptrdiff_t>(stride) * y, row);
  return image;
}

// One read: the targets first, then the text and the image where the targets offer them. Every
// callback runs on the GTK thread.
struct ReadJob {
  std::promise<ClipboardContents> done;
  ClipboardContents got;
  int pending = 0;
  void finish_one() {
    if (--pending == 0) done.set_value(std::move(got));
  }
};
using ReadHandle = std::shared_ptr<ReadJob>;

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<ReadHandle> job(static_cast<ReadHandle*>(data));
  if (text && g_utf8_validate(text, -1, nullptr)) (*job)->got.text = text;
  (*job)->finish_one();
}

void on_image(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
  std::unique_ptr<ReadHandle> job(static_cast<ReadHandle*>(data));
  (*job)->got.image = image_from_pixbuf(pixbuf);
  (*job)->finish_one();
}

void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer data) {
  std::unique_ptr<ReadHandle> job(static_cast<ReadHandle*>(data));
  const bool text = atoms && gtk_targets_include_text(atoms, count);
  const bool image = atoms && gtk_targets_include_image(atoms, count, FALSE);
  (*job)->pending = (text ? 1 : 0) + (image ? 1 : 0);
  if ((*job)->pending == 0) {
    (*job)->done.set_value({});
    return;
  }
  if (text) gtk_clipboard_request_text(clipboard, on_text, new ReadHandle(*job));
  if (image) gtk_clipboard_request_image(clipboard, on_image, new ReadHandle(*job));
}

}  // namespace

ClipboardContents read_clipboard(std::chrono::milliseconds limit, Selection which) {
  if (on_main_thread()) return {};  // the answer needs the GTK loop this thread would block
  auto job = std::make_shared<ReadJob>();
  auto answer = job->done.get_future();
  run_on_main([job, which] {
    GtkClipboard* clipboard = clipboard_or_null(which);
    if (!clipboard) {
      job->done.set_value({});
      return;
    }
    gtk_clipboard_request_targets(clipboard, on_targets, new ReadHandle(job));
  });
  if (answer.wait_for(limit) != std::future_status::ready) return {};
  return answer.get();
}

std::expected<std::uint64_t, std::string> set_clipboard_text(const std::string& text,
                                                             bool keep_out_of_history,
                                                             bool also_primary) {
  return on_main_within<std::uint64_t>(
      [text, keep_out_of_history, also_primary]() -> std::expected<std::uint64_t, std::string> {
        if (!clipboard_or_null()) return std::unexpected("no display to hold the clipboard");
        const std::uint64_t serial = ++g_next_serial;
        if (!take_with_text(Selection::Clipboard, text, serial, keep_out_of_history))
          return std::unexpected("the clipboard could not be taken");
        if (also_primary && !take_with_text(Selection::Primary, text, serial, keep_out_of_history))
          return std::unexpected("the primary selection could not be taken");
        return serial;
      },
      kSetLimit);
}

std::expected<void, std::string> set_primary_text(const std::string& text) {
  auto done = on_main_within<bool>(
      [text]() -> std::expected<bool, std::string> {
        if (!clipboard_or_null(Selection::Primary))
          return std::unexpected("no display to hold the clipboard");
        if (!take_with_text(Selection::Primary, text, ++g_next_serial, false))
          return std::unexpected("the primary selection could not be taken");
        return true;
      },
      kSetLimit);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, std::string> set_clipboard_image(const ClipboardImage& image) {
  const std::size_t size =
      static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
  if (image.width <= 0 || image.height <= 0 || image.rgba.size() != size)
    return std::unexpected("the image is not whole");
  auto done = on_main_within<bool>(
      [image]() -> std::expected<bool, std::string> {
        GtkClipboard* clipboard = clipboard_or_null();
        if (!clipboard) return std::unexpected("no display to hold the clipboard");
        GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
        auto pixbuf = Ref<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
            bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4));
        g_bytes_unref(bytes);
        if (!pixbuf) return std::unexpected("the image could not be made");
        gtk_clipboard_set_image(clipboard, pixbuf.get());
        return true;
      },
      kSetLimit);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, std::string> clear_clipboard(Selection which) {
  auto done = on_main_within<bool>(
      [which]() -> std::expected<bool, std::string> {
        GtkClipboard* clipboard = clipboard_or_null(which);
        if (!clipboard) return std::unexpected("no display to hold the clipboard");
        gtk_clipboard_clear(clipboard);
        return true;
      },
      kSetLimit);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::uint64_t current_clipboard_serial(Selection which) {
  std::lock_guard lock(g_fetch_mu);
  return g_current_serial[slot(which)];
}

bool wait_clipboard_fetched(std::uint64_t serial, std::chrono::milliseconds limit) {
  std::unique_lock lock(g_fetch_mu);
  g_fetch_cv.wait_for(lock, limit, [serial] {
    return g_fetched_serial == serial ||
           (g_current_serial[0] != serial && g_current_serial[1] != serial);
  });
  return g_fetched_serial == serial;
}

}  // namespace tolvi::shell
