// Serving the clipboard: the words of a paste, and a copy of the user's earlier clipboard once it
// comes back. Every request names its requestor window and the time of the user's action it
// answers (a key event's time, or CurrentTime). The application behind it is the X client that
// created that window (the window id without the bits the server leaves to each client: its
// resource-id mask) and that client's process, which the X-Resource extension tells (an
// application may read through a second connection of its own).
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
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

namespace tolvi::shell {
namespace {

using namespace clipboard_detail;

// How long a caller waits for the GTK thread to set or clear the clipboard.
constexpr std::chrono::milliseconds kSetLimit{5000};
// Words kept for their reader, at most; the oldest go first.
constexpr std::size_t kWordsKept = 32;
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

// An application, as far as it is known: its X client (a resource-id base) and its process.
struct App {
  std::uint64_t client = 0;
  std::uint32_t pid = 0;
  bool known() const { return client != 0 || pid != 0; }
  bool same_as(const App& other) const {
    return (client != 0 && client == other.client) || (pid != 0 && pid == other.pid);
  }
};

// Words set on a selection and the application they were pasted for (unknown: any reader but
// this process counts).
struct Words {
  std::uint64_t serial = 0;
  std::string text;
  App reader;
  bool on_primary = false;
  bool fetched = false;
  bool waiting = false;  // the paste waits for its verdict
  // Their application asked for the selection naming a time when they were on it: it is on its
  // way to read them (a toolkit's later requests for the same paste may name a newer time).
  bool asked = false;
};

// What this process served on a selection from a server time on: words (their serial) or
// anything else (0).
struct Held {
  std::uint32_t since = 0;
  std::uint64_t serial = 0;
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
std::vector<Words> g_words;   // oldest first
std::vector<Held> g_held[2];  // oldest first, as many as words are kept
// Reads of what this process serves on the clipboard by other applications, ever; and their
// count and the time when the content served now was set.
std::uint64_t g_outside_reads = 0;
std::uint64_t g_reads_before_served = 0;
std::chrono::steady_clock::time_point g_served_since;

std::size_t slot(Selection which) {
  return which == Selection::Primary ? 1 : 0;
}

Words* find_words(std::uint64_t serial) {
  for (auto& w : g_words)
    if (w.serial == serial) return &w;
  return nullptr;
}

xcb_connection_t* gtk_connection() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return XGetXCBConnection(gdk_x11_display_get_xdisplay(display));
}

// The X client that created window `xid` (0: not known), on the GTK thread.
std::uint64_t client_of(std::uint64_t xid) {
  static const std::uint32_t mask = [] {
    xcb_connection_t* c = gtk_connection();
    return c ? xcb_get_setup(c)->resource_id_mask : 0u;
  }();
  if (xid == 0 || mask == 0) return 0;
  return xid & ~static_cast<std::uint64_t>(mask);
}

// The process of the client that created window `xid`, as the X server knows it (0: a remote
// client, a server without the X-Resource extension, or no such window); on the GTK thread.
std::uint32_t process_of(std::uint64_t xid) {
  xcb_connection_t* c = gtk_connection();
  if (!c || xid == 0 || xid > 0xffffffffu) return 0;
  static const bool present = [c] {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_res_id);
    return ext && ext->present;
  }();
  if (!present) return 0;
  xcb_res_client_id_spec_t spec{static_cast<std::uint32_t>(xid),
                                XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  xcb_res_query_client_ids_reply_t* reply =
      xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr);
  if (!reply) return 0;
  std::uint32_t pid = 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem > 0;
       xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
        xcb_res_client_id_value_value_length(it.data) == 1)
      pid = *xcb_res_client_id_value_value(it.data);
  }
  std::free(reply);
  return pid;
}

App app_of(std::uint64_t xid) {
  return App{client_of(xid), process_of(xid)};
}

// The X server's time now (0: not known), on the GTK thread: a property appended to on a window
// of ours comes back with the server's time.
std::uint32_t server_time() {
  static GdkWindow* const window = []() -> GdkWindow* {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    GdkWindowAttr attributes{};
    attributes.window_type = GDK_WINDOW_TEMP;
    attributes.wclass = GDK_INPUT_ONLY;
    attributes.x = -1;
    attributes.y = -1;
    attributes.width = 1;
    attributes.height = 1;
    attributes.event_mask = GDK_PROPERTY_CHANGE_MASK;
    return gdk_window_new(nullptr, &attributes, GDK_WA_X | GDK_WA_Y);
  }();
  return window ? gdk_x11_get_server_time(window) : 0;
}

// Whether server time `a` is not after `b` (the 32-bit millisecond clock wraps every 49 days).
bool not_after(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) <= 0;
}

// A request being answered: the application that asked and the time it named (0: CurrentTime).
struct Request {
  App app;
  std::uint32_t time = 0;
};

// The request being answered: GTK answers a selection request while it dispatches that event. A
// conversion within this process has none.
std::optional<Request> request() {
  GdkEvent* event = gtk_get_current_event();
  std::uint64_t xid = 0;
  std::uint32_t time = 0;
  if (event && event->type == GDK_SELECTION_REQUEST && event->selection.requestor &&
      GDK_IS_X11_WINDOW(event->selection.requestor)) {
    xid = gdk_x11_window_get_xid(event->selection.requestor);
    time = event->selection.time;
  }
  if (event) gdk_event_free(event);
  if (xid == 0) return std::nullopt;
  App app = app_of(xid);
  if (app.pid == static_cast<std::uint32_t>(getpid())) return std::nullopt;  // our own reader
  return Request{app, time};
}

// Whether `by` reading words pasted for `w`'s application is their fetch.
bool fetch_by(const Words& w, const App& by) {
  return w.reader.known() ? w.reader.same_as(by) : true;
}

// The serial of the words selection `s` held at server time `time` (0: CurrentTime, a time before
// all this process remembers, or content other than words).
std::uint64_t held_at(std::size_t s, std::uint32_t time) {
  if (time == 0) return 0;
  for (auto it = g_held[s].rbegin(); it != g_held[s].rend(); ++it)
    if (not_after(it->since, time)) return it->serial;
  return 0;
}

// A read of text on selection `s` by `by` from content `serving` (a words' serial, or 0). An
// application reads its pastes in turn: the oldest paste still waiting that it asked for comes
// first; else the read gets the words the selection held at the time it names, while they are
// kept, else what is served now. Gives those words, or none to answer with the content itself;
// marks them fetched when `by` is their application.
std::optional<std::string> words_for(std::size_t s, const Request& by, std::uint64_t serving) {
  std::optional<std::string> text;
  {
    std::lock_guard lock(g_mu);
    Words* pick = nullptr;
    for (auto& w : g_words)
      if (w.waiting && w.asked && !w.fetched && w.reader.same_as(by.app)) {
        pick = &w;
        break;
      }
    if (!pick) pick = find_words(held_at(s, by.time));
    if (pick && pick->serial != serving) {
      text = pick->text;
    } else {
      pick = find_words(serving);
    }
    if (pick && fetch_by(*pick, by.app)) pick->fetched = true;
  }
  g_fetch_cv.notify_all();
  return text;
}

// Every request for a selection of ours, whatever its target (most are answered without `serve`:
// the list of targets, forms we do not have): words pasted into the requestor's application that
// were on the selection at the time it names are asked for.
GdkFilterReturn note_request(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type != SelectionRequest) return GDK_FILTER_CONTINUE;
  const XSelectionRequestEvent& request = event->xselectionrequest;
  std::size_t s = 0;
  if (request.selection == XA_PRIMARY) {
    s = 1;
  } else if (request.selection != gdk_x11_get_xatom_by_name("CLIPBOARD")) {
    return GDK_FILTER_CONTINUE;
  }
  const auto time = static_cast<std::uint32_t>(request.time);
  {
    std::lock_guard lock(g_mu);
    Words* w = find_words(held_at(s, time));
    if (!w || w->asked || !w->waiting) return GDK_FILTER_CONTINUE;
  }
  const App app = app_of(request.requestor);
  std::lock_guard lock(g_mu);
  if (Words* w = find_words(held_at(s, time)); w && w->reader.same_as(app)) w->asked = true;
  return GDK_FILTER_CONTINUE;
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
  const std::optional<Request> by = request();
  if (by) {
    {
      std::lock_guard lock(g_mu);
      ++g_outside_reads;
    }
    g_fetch_cv.notify_all();
  }
  if (by && gtk_targets_include_text(&target, 1)) {
    if (auto words = words_for(slot(owned->which), *by, owned->serial)) {
      gtk_selection_data_set_text(selection, words->data(), static_cast<gint>(words->size()));
      return;
    }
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
  static const bool noting = [] {
    gdk_window_add_filter(nullptr, note_request, nullptr);
    return true;
  }();
  (void)noting;
  {
    std::lock_guard lock(g_mu);
    g_owner[slot(which)] = raw;
    g_serial[slot(which)] = serial;
    g_served[slot(which)] = std::move(contents);
    std::vector<Held>& held = g_held[slot(which)];
    if (since != 0) {
      if (held.size() >= kWordsKept) held.erase(held.begin());
      held.push_back(Held{since, serial});
    }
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

// Whether the application of `w` can still fetch it from us: while content of ours is on a
// selection it was set on (a read that names a time when they were there gets them), until that
// application fetched a later paste (it reads its pastes in turn: this one it passed over).
bool reachable(const Words& w) {
  if (g_owner[0] == nullptr && !(w.on_primary && g_owner[1] != nullptr)) return false;
  bool later = false;
  for (const auto& other : g_words) {
    if (later && other.fetched && w.reader.same_as(other.reader)) return false;
    later = later || &other == &w;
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
        App app = app_of(reader);
        if (app.pid == 0) app.pid = reader_pid;
        {
          std::lock_guard lock(g_mu);
          if (g_words.size() >= kWordsKept) g_words.erase(g_words.begin());
          g_words.push_back(Words{serial, text, app, also_primary, false, app.known(), false});
        }
        g_fetch_cv.notify_all();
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

void end_clipboard_wait(std::uint64_t serial) {
  {
    std::lock_guard lock(g_mu);
    if (Words* w = find_words(serial)) w->waiting = false;
  }
  g_fetch_cv.notify_all();
}

void forget_clipboard_text(std::uint64_t serial) {
  std::lock_guard lock(g_mu);
  std::erase_if(g_words, [serial](const Words& w) { return w.serial == serial; });
}

}  // namespace tolvi::shell
