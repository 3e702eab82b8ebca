// Who reads what. Words pasted into a window are meant for that window's application. Every
// request for a selection of ours is looked at here first, in the order the server sent it, with
// the paste keys pressed (raw key events on this same connection come before any request a key
// causes): the request gets the words of the paste it answers, whatever the selection holds by
// then, and is answered here when that is not what GTK serves.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "shell/clipboard.h"
#include "shell/clipboard_impl.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace tolvi::shell {
namespace {

using namespace clipboard_detail;
using Clock = std::chrono::steady_clock;

// Words kept for their reader, and paste keys remembered, at most; the oldest go first.
constexpr std::size_t kWordsKept = 32;
constexpr std::size_t kKeysKept = 32;
// A read of the paste's application that names another time than its paste key's, or none, is
// taken as the paste's own for this long after the key while the application still owes it (a
// busy application reads late), never after.
constexpr std::chrono::seconds kLateReadsFor{20};

// A text read of words by their application: the number of the newest paste key when it came,
// and whether it named a time.
struct Read {
  std::uint64_t after_key = 0;
  bool timed = false;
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
  // Their paste key (number 0: not seen yet), and when it came.
  std::uint64_t key = 0;
  std::uint32_t key_time = 0;
  Clock::time_point keyed_at;
  std::vector<Read> reads;  // the first two
};

// A paste key: the program's (its words' serial) or the user's (0), numbered in the order the
// server sent them, the application it went to (the words', or the one in front: unknown, any),
// and the applications that made a text read for it.
struct PasteKey {
  std::uint64_t number = 0;
  std::uint32_t time = 0;
  std::uint64_t serial = 0;
  App app;
  std::vector<App> read_text;
};

// What this process served on a selection from a server time on: words (their serial) or
// anything else (0).
struct Held {
  std::uint32_t since = 0;
  std::uint64_t serial = 0;
};

// All under the clipboard's lock.
std::vector<Words> g_words;   // oldest first
std::vector<Held> g_held[2];  // oldest first, as many as words are kept
std::deque<PasteKey> g_keys;  // oldest first
std::uint64_t g_key_number = 0;
bool g_keys_watched = false;

Words* find_words(std::uint64_t serial) {
  for (auto& w : g_words)
    if (w.serial == serial) return &w;
  return nullptr;
}

// Whether server time `a` is not after `b` (the 32-bit millisecond clock wraps every 49 days).
bool not_after(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) <= 0;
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

// Whether the application of `w` still owes it its paste's read as things stood before paste key
// number `before`: it had not read the words, or had read them once naming no time, as Chromium's
// browser does at every Ctrl+V before the page, when it gets to it, reads the paste for itself.
bool owes(const Words& w, std::uint64_t before) {
  std::size_t count = 0;
  bool timed = false;
  for (const Read& r : w.reads)
    if (r.after_key < before) {
      ++count;
      timed = timed || r.timed;
    }
  return count == 0 || (count == 1 && !timed);
}

bool on(const Words& w, std::size_t s) {
  return s == 0 || w.on_primary;
}

bool fresh(const Words& w) {
  return w.key != 0 && Clock::now() - w.keyed_at < kLateReadsFor;
}

// The paste key a read by `by` naming `time` answers: the newest one that went to its
// application, at or before that time (naming none: the newest so far).
PasteKey* key_answered(const App& by, std::uint32_t time) {
  for (auto it = g_keys.rbegin(); it != g_keys.rend(); ++it)
    if ((!it->app.known() || it->app.same_as(by)) && (time == 0 || not_after(it->time, time)))
      return &*it;
  return nullptr;
}

// The newest paste of ours into `by`'s application whose key came before key number `before`.
Words* pasted_before(const App& by, std::size_t s, std::uint64_t before) {
  for (auto it = g_words.rbegin(); it != g_words.rend(); ++it)
    if (it->key != 0 && it->key < before && it->reader.same_as(by) && on(*it, s)) return &*it;
  return nullptr;
}

// The words a read on selection `s` by `by` naming `time` gets, as their serial, or 0 for what the
// selection serves now; `key` is set to the user's paste key it answers, if it answers one.
// An application reads its pastes in turn once it asked for them. Else a read answers the newest
// paste key pressed into its application: the program's key gives its paste's words, to a read
// naming that key's time, or to any while the application still owes the paste its read; the
// user's key gives what the selection holds, except while the application still owed the paste
// before it its read: then that paste's words, to every read when the application had not read
// them at all, or else from its second text read for the key on (the first was made at the key).
// A read answering no key gets the words the selection held at the time it names.
std::uint64_t due(std::size_t s, const App& by, std::uint32_t time, PasteKey*& key) {
  key = nullptr;
  for (auto& w : g_words)
    if (w.waiting && w.asked && !w.fetched && w.reader.same_as(by) && on(w, s)) return w.serial;
  if (PasteKey* answered = g_keys_watched ? key_answered(by, time) : nullptr) {
    if (answered->serial != 0) {
      const Words* w = find_words(answered->serial);
      if (w && w->reader.known() && on(*w, s) && fresh(*w) &&
          ((time != 0 && time == answered->time) || owes(*w, g_key_number + 1)))
        return w->serial;
    } else {
      key = answered;
      const Words* w = pasted_before(by, s, answered->number);
      if (w && fresh(*w) && owes(*w, answered->number)) {
        const bool unread = std::none_of(w->reads.begin(), w->reads.end(), [&](const Read& r) {
          return r.after_key < answered->number;
        });
        const bool read_at_key = std::any_of(answered->read_text.begin(), answered->read_text.end(),
                                             [&](const App& a) { return a.same_as(by); });
        if (unread || read_at_key) return w->serial;
      }
    }
  }
  return held_at(s, time);
}

// Whether the application of `w` can still fetch it from us: while content of ours is on a
// selection it was set on (a read that names a time when they were there gets them), until that
// application fetched a later paste (it reads its pastes in turn: this one it passed over).
bool reachable(const Words& w) {
  if (!serving(0) && !(w.on_primary && serving(1))) return false;
  bool later = false;
  for (const auto& other : g_words) {
    if (later && other.fetched && w.reader.same_as(other.reader)) return false;
    later = later || &other == &w;
  }
  return true;
}

// The text targets answered here, and the list of targets for words.
struct Atoms {
  Atom targets, utf8, text, string, plain_utf8, plain, hint, clipboard;
};
const Atoms& atoms() {
  static const Atoms a{
      gdk_x11_get_xatom_by_name("TARGETS"),    gdk_x11_get_xatom_by_name("UTF8_STRING"),
      gdk_x11_get_xatom_by_name("TEXT"),       XA_STRING,
      gdk_x11_get_xatom_by_name("text/plain;charset=utf-8"),
      gdk_x11_get_xatom_by_name("text/plain"), gdk_x11_get_xatom_by_name("x-kde-passwordManagerHint"),
      gdk_x11_get_xatom_by_name("CLIPBOARD")};
  return a;
}

bool is_text(Atom target) {
  const Atoms& a = atoms();
  return target == a.utf8 || target == a.text || target == a.string || target == a.plain_utf8 ||
         target == a.plain || target == gdk_x11_get_xatom_by_name("COMPOUND_TEXT");
}

// Answers `r` with words `text` here, on the GTK thread, where GTK serves something else now: the
// list of a text's forms, the text in the form asked for (STRING in Latin-1, refused for words
// that have other characters), the clipboard history hint; any other form is refused, lest a read
// due the words gets part of what else the selection holds. False for words too large for one
// property (GTK would send them in increments).
bool answer_with_words(const XSelectionRequestEvent& r, const std::string& text) {
  GdkDisplay* display = gdk_display_get_default();
  Display* x = gdk_x11_display_get_xdisplay(display);
  const long room = XExtendedMaxRequestSize(x) ? XExtendedMaxRequestSize(x) : XMaxRequestSize(x);
  if (static_cast<long>(text.size()) > room * 4 - 1024) return false;
  const Atoms& a = atoms();
  Atom type = None;
  int format = 8;
  std::string bytes;
  std::vector<long> list;
  if (r.target == a.targets) {
    for (Atom t : {a.targets, a.utf8, a.text, a.string, a.plain_utf8, a.plain, a.hint})
      list.push_back(static_cast<long>(t));
    type = XA_ATOM;
    format = 32;
  } else if (r.target == a.hint) {
    type = a.hint;
    bytes = "secret";
  } else if (r.target == a.string) {
    if (gchar* latin = g_convert(text.data(), static_cast<gssize>(text.size()), "ISO-8859-1",
                                 "UTF-8", nullptr, nullptr, nullptr)) {
      type = XA_STRING;
      bytes = latin;
      g_free(latin);
    }
  } else if (r.target == a.utf8 || r.target == a.text || r.target == a.plain_utf8 ||
             r.target == a.plain) {
    type = r.target == a.text ? a.utf8 : r.target;
    bytes = text;
  }
  const Atom property = r.property != None ? r.property : r.target;
  gdk_x11_display_error_trap_push(display);
  if (type != None) {
    const auto* data = format == 32 ? reinterpret_cast<const unsigned char*>(list.data())
                                    : reinterpret_cast<const unsigned char*>(bytes.data());
    const int count =
        format == 32 ? static_cast<int>(list.size()) : static_cast<int>(bytes.size());
    XChangeProperty(x, r.requestor, property, type, format, PropModeReplace, data, count);
  }
  XEvent notice{};
  notice.xselection.type = SelectionNotify;
  notice.xselection.display = x;
  notice.xselection.requestor = r.requestor;
  notice.xselection.selection = r.selection;
  notice.xselection.target = r.target;
  notice.xselection.property = type != None ? property : None;
  notice.xselection.time = r.time;
  XSendEvent(x, r.requestor, False, NoEventMask, &notice);
  XFlush(x);
  gdk_x11_display_error_trap_pop_ignored(display);
  return true;
}

// A paste key pressed, on the GTK thread: the program's (the serial of its words) or the user's.
void note_paste_key(std::uint32_t time, std::uint64_t serial) {
  // Which application the user's key went to is asked before the lock is taken.
  const App front = serial == 0 ? app_in_front() : App{};
  std::lock_guard lock(clipboard_mutex());
  PasteKey key{++g_key_number, time, serial, front, {}};
  if (Words* w = serial ? find_words(serial) : nullptr) {
    w->key = key.number;
    w->key_time = time;
    w->keyed_at = Clock::now();
    key.app = w->reader;
  }
  if (g_keys.size() >= kKeysKept) g_keys.pop_front();
  g_keys.push_back(std::move(key));
}

// A request for a selection of ours, before GTK answers it: the words it gets, noted as fetched
// when it is their application's read, and answered here when GTK serves something else now.
GdkFilterReturn on_request(const XSelectionRequestEvent& r) {
  const Atoms& a = atoms();
  std::size_t s = 0;
  if (r.selection == XA_PRIMARY) {
    s = 1;
  } else if (r.selection != a.clipboard) {
    return GDK_FILTER_CONTINUE;
  }
  {
    std::lock_guard lock(clipboard_mutex());
    if (g_words.empty()) return GDK_FILTER_CONTINUE;
  }
  const App by = app_of(r.requestor);
  if (by.pid == static_cast<std::uint32_t>(getpid())) return GDK_FILTER_CONTINUE;  // our own
  const auto time = static_cast<std::uint32_t>(r.time);
  const bool text = is_text(r.target);
  std::optional<std::string> words;
  {
    std::lock_guard lock(clipboard_mutex());
    // Words on the selection at the time it names, asked for by their application: it is on its
    // way to read them.
    if (Words* w = find_words(held_at(s, time)); w && w->waiting && w->reader.same_as(by))
      w->asked = true;
    PasteKey* key = nullptr;
    const std::uint64_t serial = due(s, by, time, key);
    const std::uint64_t served = serial_served(s);
    if (text) {
      if (Words* w = find_words(serial ? serial : served); w && fetch_by(*w, by)) {
        w->fetched = true;
        if (w->reads.size() < 2) w->reads.push_back(Read{g_key_number, time != 0});
      }
      if (key && std::none_of(key->read_text.begin(), key->read_text.end(),
                              [&](const App& app) { return app.same_as(by); }))
        key->read_text.push_back(by);
    }
    if (serial != 0 && serial != served) words = find_words(serial)->text;
  }
  fetch_cv().notify_all();
  if (!words || !answer_with_words(r, *words)) return GDK_FILTER_CONTINUE;
  {
    std::lock_guard lock(clipboard_mutex());
    count_outside_read();
  }
  fetch_cv().notify_all();
  return GDK_FILTER_REMOVE;
}

GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(xevent);
  if (event->type == SelectionRequest) return on_request(event->xselectionrequest);
  if (event->type != GenericEvent) return GDK_FILTER_CONTINUE;
  const XGenericEventCookie& cookie = event->xcookie;
  bool press = false;
  if (!is_raw_key(cookie.extension, cookie.evtype, press)) return GDK_FILTER_CONTINUE;
  if (const auto* raw = static_cast<const XIRawEvent*>(cookie.data)) {
    if (const auto serial = paste_key(raw->detail, press))
      note_paste_key(static_cast<std::uint32_t>(raw->time), *serial);
  }
  return GDK_FILTER_REMOVE;
}

}  // namespace

namespace clipboard_detail {

void keep_words(std::uint64_t serial, const std::string& text, std::uint64_t reader,
                std::uint32_t reader_pid, bool on_primary) {
  App app = app_of(reader);
  if (app.pid == 0) app.pid = reader_pid;
  {
    std::lock_guard lock(clipboard_mutex());
    if (g_words.size() >= kWordsKept) g_words.erase(g_words.begin());
    Words w;
    w.serial = serial;
    w.text = text;
    w.reader = app;
    w.on_primary = on_primary;
    w.waiting = app.known();
    g_words.push_back(std::move(w));
  }
  fetch_cv().notify_all();
}

void note_held(std::size_t s, std::uint32_t since, std::uint64_t serial) {
  if (since == 0) return;
  std::vector<Held>& held = g_held[s];
  if (held.size() >= kWordsKept) held.erase(held.begin());
  held.push_back(Held{since, serial});
}

void watch_requests() {
  static const bool watching = [] {
    gdk_window_add_filter(nullptr, on_event, nullptr);
    const bool keys = watch_paste_keys();
    std::lock_guard lock(clipboard_mutex());
    g_keys_watched = keys;
    return true;
  }();
  (void)watching;
}

bool request_from_outside() {
  GdkEvent* event = gtk_get_current_event();
  std::uint64_t xid = 0;
  if (event && event->type == GDK_SELECTION_REQUEST && event->selection.requestor &&
      GDK_IS_X11_WINDOW(event->selection.requestor))
    xid = gdk_x11_window_get_xid(event->selection.requestor);
  if (event) gdk_event_free(event);
  return xid != 0 && app_of(xid).pid != static_cast<std::uint32_t>(getpid());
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

}  // namespace clipboard_detail

void expect_paste_key(std::uint64_t serial, unsigned long keysym) {
  expect_own_paste_key(serial, keysym);
}

Fetch wait_clipboard_fetched(std::uint64_t serial, std::chrono::milliseconds limit) {
  std::unique_lock lock(clipboard_mutex());
  const auto state = [serial] {
    const Words* w = find_words(serial);
    if (w && w->fetched) return Fetch::Fetched;
    if (!w || !reachable(*w)) return Fetch::Unreachable;
    return Fetch::Waiting;
  };
  fetch_cv().wait_for(lock, limit, [&] { return state() != Fetch::Waiting; });
  return state();
}

void end_clipboard_wait(std::uint64_t serial) {
  {
    std::lock_guard lock(clipboard_mutex());
    if (Words* w = find_words(serial)) w->waiting = false;
  }
  fetch_cv().notify_all();
}

void forget_clipboard_text(std::uint64_t serial) {
  drop_own_paste_key(serial);
  std::lock_guard lock(clipboard_mutex());
  std::erase_if(g_words, [serial](const Words& w) { return w.serial == serial; });
}

}  // namespace tolvi::shell
