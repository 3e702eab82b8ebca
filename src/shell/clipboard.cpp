// Serving the clipboard: the words of a paste, and a copy of the user's earlier clipboard once it
// comes back. Which words a request gets is told in clipboard_words.cpp, which sees every request
// first.
#include "shell/clipboard.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "shell/clipboard_impl.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>

namespace tolvi::shell {
namespace {

using namespace clipboard_detail;

// How long a caller waits for the GTK thread to set or clear the clipboard.
constexpr std::chrono::milliseconds kSetLimit{5000};
// A reader of a copy handed over at the end is done once it has asked for nothing this long.
constexpr std::chrono::milliseconds kReadsDone{300};

constexpr guint kInfoText = 0;
constexpr guint kInfoHint = 1;
constexpr guint kInfoImage = 2;
constexpr guint kInfoSaved = 16;  // + the index of a saved form

// What this process serves on one selection; GTK hands it to `serve` and frees it in `forget`.
struct Owned {
  Selection which = Selection::Clipboard;
  std::uint64_t serial = 0;  // the words' serial; 0 for a copy of earlier contents
  // What it serves, as a reader gets it (the image as pixels).
  std::shared_ptr<const ClipboardContents> contents;
  GdkPixbuf* image = nullptr;  // a reference of its own
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (image) g_object_unref(image);
  }
};

std::atomic<std::uint64_t> g_next_serial{0};
std::mutex g_mu;
std::condition_variable g_fetch_cv;
const Owned* g_owner[2] = {nullptr, nullptr};  // what this process serves now (identity only)
std::uint64_t g_serial[2] = {0, 0};            // its words' serial (0: none)
std::shared_ptr<const ClipboardContents> g_served[2];  // what it serves, as a reader gets it
// While this process replaces its own content (GTK thread only): the content it served before is
// let go in between, which is no change of hands.
bool g_replacing[2] = {false, false};
// Reads of what this process serves on the clipboard by other applications, ever; and their
// count and the time when the content served now was set.
std::uint64_t g_outside_reads = 0;
std::uint64_t g_reads_before_served = 0;
std::chrono::steady_clock::time_point g_served_since;

std::size_t slot(Selection which) {
  return which == Selection::Primary ? 1 : 0;
}

}  // namespace

namespace clipboard_detail {

std::mutex& clipboard_mutex() {
  return g_mu;
}

std::condition_variable& fetch_cv() {
  return g_fetch_cv;
}

std::uint64_t serial_served(std::size_t s) {
  return g_serial[s];
}

bool serving(std::size_t s) {
  return g_owner[s] != nullptr;
}

void count_outside_read() {
  ++g_outside_reads;
}

}  // namespace clipboard_detail

namespace {

void serve(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto* owned = static_cast<const Owned*>(data);
  if (info == kInfoHint) {
    static const char kSecret[] = "secret";
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(kSecret), sizeof kSecret - 1);
    return;
  }
  if (request_from_outside()) {
    {
      std::lock_guard lock(g_mu);
      ++g_outside_reads;
    }
    g_fetch_cv.notify_all();
  }
  const ClipboardContents& contents = *owned->contents;
  if (info == kInfoText && contents.text) {
    gtk_selection_data_set_text(selection, contents.text->data(),
                                static_cast<gint>(contents.text->size()));
  } else if (info == kInfoImage && owned->image) {
    gtk_selection_data_set_pixbuf(selection, owned->image);
  } else if (info >= kInfoSaved && info - kInfoSaved < contents.targets.size()) {
    const ClipboardTarget& form = contents.targets[info - kInfoSaved];
    gtk_selection_data_set(selection, gdk_atom_intern(form.type.c_str(), FALSE), form.format,
                           reinterpret_cast<const guchar*>(form.data.data()),
                           static_cast<gint>(form.data.size()));
  }
}

void forget(GtkClipboard*, gpointer data) {
  auto* owned = static_cast<Owned*>(data);
  {
    std::lock_guard lock(g_mu);
    const std::size_t s = slot(owned->which);
    if (g_owner[s] == owned && !g_replacing[s]) {
      g_owner[s] = nullptr;
      g_serial[s] = 0;
      g_served[s].reset();
    }
  }
  g_fetch_cv.notify_all();
  delete owned;
}

// Serves `owned` with `targets` on its selection; on the GTK thread.
bool take(std::unique_ptr<Owned> owned, GtkTargetList* targets) {
  GtkClipboard* clipboard = clipboard_or_null(owned->which);
  if (!clipboard) return false;
  gint count = 0;
  GtkTargetEntry* table = gtk_target_table_new_from_list(targets, &count);
  const Selection which = owned->which;
  const std::uint64_t serial = owned->serial;
  auto contents = owned->contents;
  Owned* raw = owned.release();
  // From when the selection holds this content: GTK takes it naming the current event's time, else
  // the server's time as it asks, which is not before this one. A read naming that time (as a
  // compositor's that carries the clipboard over to Wayland does) reads this content.
  std::uint32_t since = gtk_get_current_event_time();
  if (since == GDK_CURRENT_TIME) since = server_time();
  // Taking the selection again calls `forget` for the content we served before.
  g_replacing[slot(which)] = true;
  const bool taken = gtk_clipboard_set_with_data(clipboard, table, static_cast<guint>(count),
                                                 serve, forget, raw);
  g_replacing[slot(which)] = false;
  gtk_target_table_free(table, count);
  if (!taken) {
    delete raw;
    return false;
  }
  watch_requests();
  {
    std::lock_guard lock(g_mu);
    g_owner[slot(which)] = raw;
    g_serial[slot(which)] = serial;
    g_served[slot(which)] = std::move(contents);
    note_held(slot(which), since, serial);
    if (which == Selection::Clipboard) {
      g_reads_before_served = g_outside_reads;
      g_served_since = std::chrono::steady_clock::now();
    }
  }
  g_fetch_cv.notify_all();
  return true;
}

void add_hint(GtkTargetList* list) {
  gtk_target_list_add(list, gdk_atom_intern_static_string("x-kde-passwordManagerHint"), 0,
                      kInfoHint);
}

// Serves `text` on one selection under `serial`; on the GTK thread.
bool take_with_text(Selection which, const std::string& text, std::uint64_t serial,
                    bool keep_out_of_history) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, kInfoText);
  if (keep_out_of_history) add_hint(list);
  auto owned = std::make_unique<Owned>();
  owned->which = which;
  owned->serial = serial;
  auto contents = std::make_shared<ClipboardContents>();
  contents->text = text;
  contents->secret = keep_out_of_history;
  owned->contents = std::move(contents);
  const bool taken = take(std::move(owned), list);
  gtk_target_list_unref(list);
  return taken;
}

// Serves a copy of `contents` on the clipboard; on the GTK thread. The history hint goes with
// it when `hint`.
std::expected<void, std::string> take_copy(std::shared_ptr<const ClipboardContents> contents,
                                           bool hint) {
  GtkClipboard* clipboard = clipboard_or_null();
  if (!clipboard) return std::unexpected("no display to hold the clipboard");
  auto owned = std::make_unique<Owned>();
  if (contents->image) {
    owned->image = pixbuf_from_image(*contents->image);
    if (!owned->image) return std::unexpected("the image is not whole");
  }
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  std::vector<GdkAtom> names;
  for (std::size_t i = 0; i < contents->targets.size(); ++i) {
    names.push_back(gdk_atom_intern(contents->targets[i].name.c_str(), FALSE));
    gtk_target_list_add(list, names.back(), 0, kInfoSaved + static_cast<guint>(i));
  }
  // The text as read stands in when no saved form carries it (it came too late to keep).
  if (contents->text && !gtk_targets_include_text(names.data(), static_cast<gint>(names.size())))
    gtk_target_list_add_text_targets(list, kInfoText);
  if (owned->image) gtk_target_list_add_image_targets(list, kInfoImage, TRUE);
  if (hint) add_hint(list);
  owned->contents = std::move(contents);
  const bool taken = take(std::move(owned), list);
  gtk_target_list_unref(list);
  if (!taken) return std::unexpected("the clipboard could not be taken");
  return {};
}

// Asks the clipboard manager, where one runs, to keep what this process serves on the clipboard
// (SAVE_TARGETS, every form); on the GTK thread. Its reads are then served as any other, and its
// answer is not waited for: GTK's own store would hold this thread up to 10 s for a manager that
// never answers. False when no manager runs.
bool ask_manager_to_store() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  if (XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(display, "CLIPBOARD_MANAGER")) ==
      0)
    return false;
  // The window the manager answers; nothing here reads its answer.
  static GtkWidget* asker = [] {
    GtkWidget* w = gtk_invisible_new();
    gtk_widget_realize(w);
    return w;
  }();
  gdk_display_store_clipboard(display, gtk_widget_get_window(asker), GDK_CURRENT_TIME, nullptr, 0);
  return true;
}

// Under `lock`: waits until another application has read what this process serves on the
// clipboard since `reads` were counted (or it serves nothing there any more), then serves on until
// its reads stop, at most until `until`. A manager reads one form after another: leaving after its
// first read would leave it nothing of a copy whose owner went halfway. False when nobody read.
bool serve_until_reads_stop(std::unique_lock<std::mutex>& lock, std::uint64_t reads,
                            std::chrono::steady_clock::time_point until) {
  if (!g_fetch_cv.wait_until(lock, until,
                             [&] { return g_outside_reads > reads || !g_owner[0]; }))
    return false;
  for (reads = g_outside_reads; g_owner[0];) {
    const auto quiet = std::min(until, std::chrono::steady_clock::now() + kReadsDone);
    if (!g_fetch_cv.wait_until(lock, quiet,
                               [&] { return g_outside_reads != reads || !g_owner[0]; }))
      break;
    reads = g_outside_reads;
  }
  return true;
}

}  // namespace

std::expected<std::uint64_t, std::string> set_clipboard_text(const std::string& text,
                                                             bool keep_out_of_history,
                                                             bool also_primary,
                                                             std::uint64_t reader,
                                                             std::uint32_t reader_pid) {
  return on_main_within<std::uint64_t>(
      [text, keep_out_of_history, also_primary, reader,
       reader_pid]() -> std::expected<std::uint64_t, std::string> {
        if (!clipboard_or_null()) return std::unexpected("no display to hold the clipboard");
        const std::uint64_t serial = ++g_next_serial;
        keep_words(serial, text, reader, reader_pid, also_primary);
        const char* failed = nullptr;
        if (!take_with_text(Selection::Clipboard, text, serial, keep_out_of_history))
          failed = "the clipboard could not be taken";
        else if (also_primary &&
                 !take_with_text(Selection::Primary, text, serial, keep_out_of_history))
          failed = "the primary selection could not be taken";
        if (failed) {
          forget_clipboard_text(serial);
          return std::unexpected(failed);
        }
        return serial;
      },
      kSetLimit);
}

std::expected<void, std::string> set_primary_text(const std::string& text) {
  return on_main_within<void>(
      [text]() -> std::expected<void, std::string> {
        if (!clipboard_or_null(Selection::Primary))
          return std::unexpected("no display to hold the clipboard");
        if (!take_with_text(Selection::Primary, text, 0, false))
          return std::unexpected("the primary selection could not be taken");
        return {};
      },
      kSetLimit);
}

std::expected<void, std::string> set_clipboard_contents(const ClipboardContents& contents) {
  if (contents.empty()) return clear_clipboard();
  auto copy = std::make_shared<const ClipboardContents>(contents);
  return on_main_within<void>([copy] { return take_copy(copy, true); }, kSetLimit);
}

std::shared_ptr<const ClipboardContents> clipboard_served(Selection which) {
  std::lock_guard lock(g_mu);
  return g_served[slot(which)];
}

void store_clipboard(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::uint64_t reads = 0;
  {
    std::lock_guard lock(g_mu);
    if (!g_owner[0]) return;  // nothing of ours to keep
    reads = g_outside_reads;
  }
  auto asked = on_main_within<bool>(
      []() -> std::expected<bool, std::string> { return ask_manager_to_store(); }, limit);
  if (!asked || !*asked) return;
  std::unique_lock lock(g_mu);
  serve_until_reads_stop(lock, reads, until);
}

HandOver hand_over_clipboard(std::chrono::milliseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  const auto until = now + limit;
  std::shared_ptr<const ClipboardContents> served;
  bool reader_expected = false;
  {
    std::lock_guard lock(g_mu);
    served = g_served[0];
    // A clipboard manager that polls reads new content within a moment: content served a while
    // that nobody read has no such reader to wait for.
    reader_expected = g_outside_reads > g_reads_before_served || now - g_served_since < limit;
  }
  if (!served) return HandOver::NothingServed;
  // Offered anew, so that a manager that passes over content marked for no history still takes
  // what the user holds; words and copies marked secret keep the mark. A manager that keeps the
  // clipboard of programs that end is asked to keep it.
  auto offered = on_main_within<bool>(
      [served]() -> std::expected<bool, std::string> {
        auto taken = take_copy(served, served->secret);
        if (!taken) return std::unexpected(taken.error());
        return ask_manager_to_store();
      },
      limit);
  if (!offered || (!reader_expected && !*offered)) return HandOver::NotWaited;
  std::unique_lock lock(g_mu);
  return serve_until_reads_stop(lock, g_reads_before_served, until) ? HandOver::Read
                                                                    : HandOver::NotRead;
}

std::expected<void, std::string> clear_clipboard(Selection which) {
  return on_main_within<void>(
      [which]() -> std::expected<void, std::string> {
        GtkClipboard* clipboard = clipboard_or_null(which);
        if (!clipboard) return std::unexpected("no display to hold the clipboard");
        gtk_clipboard_clear(clipboard);
        return {};
      },
      kSetLimit);
}

std::uint64_t current_clipboard_serial(Selection which) {
  std::lock_guard lock(g_mu);
  return g_serial[slot(which)];
}

bool clipboard_caught_up(std::chrono::milliseconds limit) {
  if (on_main_thread()) return true;
  auto done = std::make_shared<std::promise<void>>();
  auto caught = done->get_future();
  run_on_main([done] {
    // Every event the server sent us before this round trip is in our queue after it; an idle
    // below the event source's priority runs once GTK has dispatched them all.
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) XSync(gdk_x11_display_get_xdisplay(display), False);
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) {
          (*static_cast<std::shared_ptr<std::promise<void>>*>(data))->set_value();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<std::promise<void>>(done),
        [](gpointer data) { delete static_cast<std::shared_ptr<std::promise<void>>*>(data); });
  });
  return caught.wait_for(limit) == std::future_status::ready;
}

}  // namespace tolvi::shell
