// Serving the clipboard: the words of a paste, and a copy of the user's earlier clipboard once it
// comes back. Every request names its requestor window; the X client that created it is the
// window id without the bits the server leaves to each client (its resource-id mask).
#include "shell/clipboard.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "shell/clipboard_impl.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

namespace tolvi::shell {
namespace {

using namespace clipboard_detail;

// How long a caller waits for the GTK thread to set or clear the clipboard.
constexpr std::chrono::milliseconds kSetLimit{2000};
// Words kept for their reader, at most; the oldest go first.
constexpr std::size_t kWordsKept = 32;

constexpr guint kInfoText = 0;
constexpr guint kInfoHint = 1;
constexpr guint kInfoImage = 2;
constexpr guint kInfoSaved = 16;  // + the index of a saved form

// What this process serves on one selection; GTK hands it to `serve` and frees it in `forget`.
struct Owned {
  Selection which = Selection::Clipboard;
  std::uint64_t serial = 0;  // the words' serial; 0 for a copy of earlier contents
  std::optional<std::string> text;
  GdkPixbuf* image = nullptr;  // a reference of its own
  std::vector<ClipboardTarget> saved;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (image) g_object_unref(image);
  }
};

// Words set on a selection and the X client they were pasted for (0: any reader counts).
struct Words {
  std::uint64_t serial = 0;
  std::string text;
  std::uint64_t client = 0;
  bool on_primary = false;
  bool fetched = false;
};

std::atomic<std::uint64_t> g_next_serial{0};
std::mutex g_mu;
std::condition_variable g_fetch_cv;
const Owned* g_owner[2] = {nullptr, nullptr};  // what this process serves now (identity only)
std::uint64_t g_serial[2] = {0, 0};            // its words' serial (0: none)
// While this process replaces its own content (GTK thread only): the content it served before is
// let go in between, which is no change of hands.
bool g_replacing[2] = {false, false};
std::vector<Words> g_words;                     // oldest first

std::size_t slot(Selection which) {
  return which == Selection::Primary ? 1 : 0;
}

Words* find_words(std::uint64_t serial) {
  for (auto& w : g_words)
    if (w.serial == serial) return &w;
  return nullptr;
}

// The X client that created window `xid` (0: not known), on the GTK thread.
std::uint64_t client_of(std::uint64_t xid) {
  static const std::uint32_t mask = [] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return 0u;
    return xcb_get_setup(XGetXCBConnection(gdk_x11_display_get_xdisplay(display)))
        ->resource_id_mask;
  }();
  if (xid == 0 || mask == 0) return 0;
  return xid & ~static_cast<std::uint64_t>(mask);
}

// The client whose request is being answered: GTK answers a selection request while it dispatches
// that event. A conversion within this process has none.
std::uint64_t requestor_client() {
  GdkEvent* event = gtk_get_current_event();
  std::uint64_t xid = 0;
  if (event && event->type == GDK_SELECTION_REQUEST && event->selection.requestor &&
      GDK_IS_X11_WINDOW(event->selection.requestor))
    xid = gdk_x11_window_get_xid(event->selection.requestor);
  if (event) gdk_event_free(event);
  return client_of(xid);
}

// A read of text by `client` from content `serving` (a words' serial, or 0): words pasted for that
// client and not yet fetched come first, oldest first, whatever is served now. Gives those words,
// or none to answer with the content itself; marks what counts as fetched.
std::optional<std::string> words_for(std::uint64_t client, std::uint64_t serving) {
  std::optional<std::string> text;
  {
    std::lock_guard lock(g_mu);
    Words* pick = nullptr;
    if (client != 0)
      for (auto& w : g_words)
        if (!w.fetched && w.client == client) {
          pick = &w;
          break;
        }
    if (pick) {
      pick->fetched = true;
      if (pick->serial != serving) text = pick->text;
    } else if (Words* w = find_words(serving); w && w->client == 0) {
      w->fetched = true;
    } else {
      return std::nullopt;
    }
  }
  g_fetch_cv.notify_all();
  return text;
}

void serve(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto* owned = static_cast<const Owned*>(data);
  if (info == kInfoHint) {
    static const char kSecret[] = "secret";
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(kSecret), sizeof kSecret - 1);
    return;
  }
  GdkAtom target = gtk_selection_data_get_target(selection);
  if (gtk_targets_include_text(&target, 1)) {
    if (auto words = words_for(requestor_client(), owned->serial)) {
      gtk_selection_data_set_text(selection, words->data(), static_cast<gint>(words->size()));
      return;
    }
  }
  if (info == kInfoText && owned->text) {
    gtk_selection_data_set_text(selection, owned->text->data(),
                                static_cast<gint>(owned->text->size()));
  } else if (info == kInfoImage && owned->image) {
    gtk_selection_data_set_pixbuf(selection, owned->image);
  } else if (info >= kInfoSaved && info - kInfoSaved < owned->saved.size()) {
    const ClipboardTarget& form = owned->saved[info - kInfoSaved];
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
  Owned* raw = owned.release();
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
  {
    std::lock_guard lock(g_mu);
    g_owner[slot(which)] = raw;
    g_serial[slot(which)] = serial;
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
  owned->text = text;
  const bool taken = take(std::move(owned), list);
  gtk_target_list_unref(list);
  return taken;
}

// Whether the reader of `w` can still fetch it from us: by its client, from any content of ours
// on a selection it was set on; without a known client, only while it is served there itself.
bool reachable(const Words& w) {
  const bool clip = w.client ? g_owner[0] != nullptr : g_serial[0] == w.serial;
  const bool primary = w.client ? g_owner[1] != nullptr : g_serial[1] == w.serial;
  return clip || (w.on_primary && primary);
}

}  // namespace

std::expected<std::uint64_t, std::string> set_clipboard_text(const std::string& text,
                                                             bool keep_out_of_history,
                                                             bool also_primary,
                                                             std::uint64_t reader) {
  return on_main_within<std::uint64_t>(
      [text, keep_out_of_history, also_primary,
       reader]() -> std::expected<std::uint64_t, std::string> {
        if (!clipboard_or_null()) return std::unexpected("no display to hold the clipboard");
        const std::uint64_t serial = ++g_next_serial;
        {
          std::lock_guard lock(g_mu);
          if (g_words.size() >= kWordsKept) g_words.erase(g_words.begin());
          g_words.push_back(Words{serial, text, client_of(reader), also_primary, false});
        }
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
  return on_main_within<void>(
      [contents]() -> std::expected<void, std::string> {
        GtkClipboard* clipboard = clipboard_or_null();
        if (!clipboard) return std::unexpected("no display to hold the clipboard");
        auto owned = std::make_unique<Owned>();
        if (contents.image) {
          owned->image = pixbuf_from_image(*contents.image);
          if (!owned->image) return std::unexpected("the image is not whole");
        }
        owned->text = contents.text;
        owned->saved = contents.targets;
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        std::vector<GdkAtom> names;
        for (std::size_t i = 0; i < owned->saved.size(); ++i) {
          names.push_back(gdk_atom_intern(owned->saved[i].name.c_str(), FALSE));
          gtk_target_list_add(list, names.back(), 0, kInfoSaved + static_cast<guint>(i));
        }
        // The text as read stands in when no saved form carries it (it came too late to keep).
        if (owned->text && !gtk_targets_include_text(names.data(), static_cast<gint>(names.size())))
          gtk_target_list_add_text_targets(list, kInfoText);
        if (owned->image) gtk_target_list_add_image_targets(list, kInfoImage, TRUE);
        add_hint(list);
        const bool taken = take(std::move(owned), list);
        gtk_target_list_unref(list);
        if (!taken) return std::unexpected("the clipboard could not be taken");
        // A clipboard manager keeps it when the program ends.
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        return {};
      },
      kSetLimit);
}

void store_clipboard(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(g_mu);
    if (!g_owner[0]) return;  // nothing of ours to keep
  }
  (void)on_main_within<void>(
      []() -> std::expected<void, std::string> {
        if (GtkClipboard* clipboard = clipboard_or_null()) gtk_clipboard_store(clipboard);
        return {};
      },
      limit);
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

Fetch wait_clipboard_fetched(std::uint64_t serial, std::chrono::milliseconds limit) {
  std::unique_lock lock(g_mu);
  const auto state = [serial] {
    const Words* w = find_words(serial);
    if (w && w->fetched) return Fetch::Fetched;
    if (!w || !reachable(*w)) return Fetch::Unreachable;
    return Fetch::Waiting;
  };
  g_fetch_cv.wait_for(lock, limit, [&] { return state() != Fetch::Waiting; });
  return state();
}

void forget_clipboard_text(std::uint64_t serial) {
  std::lock_guard lock(g_mu);
  std::erase_if(g_words, [serial](const Words& w) { return w.serial == serial; });
}

}  // namespace tolvi::shell
