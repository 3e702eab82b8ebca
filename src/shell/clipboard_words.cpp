// Who reads what. Words pasted into a window are meant for that window's application. Every
// request for a selection of ours is looked at here first, in the order the server sent it, with
// the paste keys pressed (raw key events on this same connection come before any request a key
// causes): the request gets the words of the paste it answers, whatever the selection holds by
// then, and is answered here when that is not what GTK serves.
//
// Chromium (and every program built on it) reads through a window of its browser process named
// "Chromium clipboard". That process reads the clipboard once at every paste key, whatever has the
// focus; the page reads the paste for itself when its script gets to it. Its paste keeps what it
// read for a while as long as the clipboard's owner stays the same (a later paste gets it again),
// and a change of owner while a page pastes voids that paste: the owner changes only once its
// reads have stopped.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "shell/clipboard.h"
#include "shell/clipboard_impl.h"
#include "util/call_trace.h"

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
// Chromium's browser reads at a paste key at once; one that has not come by then never will.
constexpr std::chrono::seconds kKeyReadWithin{3};
// A Chromium page's paste is over once its browser asked for nothing this long after its read ...
constexpr std::chrono::milliseconds kChromiumQuiet{1000};
// ... and at the latest this long after it.
constexpr std::chrono::milliseconds kChromiumSettles{5000};
// The windows whose names were looked up, at most.
constexpr std::size_t kWindowsKept = 64;

// Words set on a selection and the application they were pasted for (unknown: any reader but
// this process counts).
struct Words {
  std::uint64_t serial = 0;
  std::string text;
  App reader;
  bool on_primary = false;
  bool fetched = false;
  Clock::time_point fetched_at;
  bool waiting = false;  // the paste waits for its verdict
  // Their application reads through Chromium's browser; words joined to them since the key (the
  // page reads one paste, as it stands when it reads).
  bool chromium = false;
  bool joined = false;
  // Fetched by a read for the program's own paste key (not for one the user pressed).
  bool fetched_by_program = false;
  // The latest request of their application for a selection of ours.
  Clock::time_point asked_at;
  // Their application asked for the selection naming a time when they were on it: it is on its
  // way to read them (a toolkit's later requests for the same paste may name a newer time).
  bool asked = false;
  // Their paste key (number 0: not seen yet), and when it came.
  std::uint64_t key = 0;
  std::uint32_t key_time = 0;
  Clock::time_point keyed_at;
};

// A paste key: the program's (its words' serial) or the user's (0), numbered in the order the
// server sent them, the application it went to (the words', or the one in front: unknown, any),
// when it came, whether a Chromium browser's read at it came, and the words the user had been
// told to paste when the user pressed it (their serial, 0: none).
struct PasteKey {
  std::uint64_t number = 0;
  std::uint32_t time = 0;
  std::uint64_t serial = 0;
  App app;
  Clock::time_point at;
  bool read_at_key = false;
  std::uint64_t offered = 0;
  // What the first read of a page's paste for the user's key got: the rest of that paste gets the
  // same, and a second text read for it is a later paste's (a busy page's pastes name no time).
  std::optional<std::uint64_t> got;
};

// What a request gets: words (their serial), what the selection serves now (0), or nothing.
struct Due {
  std::uint64_t serial = 0;
  bool refused = false;
  // A read for the user's own paste key, due the user's copy.
  bool users_copy = false;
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
std::vector<App> g_chromium;  // applications seen reading through Chromium's browser
// Words left on the clipboard for the user to paste, told so, until then.
std::uint64_t g_offered = 0;
Clock::time_point g_offered_until;
// Run on the GTK thread before a read due the user's copy is answered while words are served.
std::function<void()> g_copy_due;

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

// Whether the application of `w` still owes it its paste's read.
bool owes(const Words& w) {
  return !w.fetched;
}

bool is_chromium(const App& app) {
  return std::any_of(g_chromium.begin(), g_chromium.end(),
                     [&](const App& a) { return a.same_as(app); });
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

// The oldest paste of ours into `by`'s application, keyed before key number `before`, that it
// still owes its read.
Words* owed_before(const App& by, std::size_t s, std::uint64_t before) {
  for (auto& w : g_words)
    if (w.key != 0 && w.key < before && w.reader.same_as(by) && on(w, s) && fresh(w) && owes(w))
      return &w;
  return nullptr;
}

// What a read on selection `s` by `by` naming `time` gets. An application reads its pastes in
// turn once it asked for them. Else a read answers the newest paste key pressed into its
// application: the program's key gives its paste's words, to a read naming that key's time, or to
// any while the application still owes the paste its read. The user's key gives the words of a
// paste before it that the application still owes its read (its reads for that paste and for the
// key cannot be told apart, and that paste's come first); words the user was told to paste, when
// the key was pressed for them: those words, or nothing once their application fetched them by its
// own paste (they arrive once in all); otherwise the user's copy. A read answering no key gets the
// words the selection held at the time it names.
Due due(std::size_t s, const App& by, std::uint32_t time, bool paste_read, PasteKey*& answered) {
  answered = nullptr;
  for (auto& w : g_words)
    if (w.waiting && w.asked && !w.fetched && w.reader.same_as(by) && on(w, s)) return {w.serial};
  if (PasteKey* key = g_keys_watched ? key_answered(by, time) : nullptr) {
    answered = key;
    if (key->serial != 0) {
      const Words* w = find_words(key->serial);
      if (w && w->reader.known() && on(*w, s) && fresh(*w) &&
          ((time != 0 && time == key->time) || owes(*w)))
        return {w->serial};
    } else {
      // The rest of a paste whose text was read gets what that read got.
      if (key->got && !paste_read) return {*key->got};
      // Words the user was told to paste arrive once in all: by the program's own paste, or by
      // the first paste for this key.
      const Words* offered = key->offered ? find_words(key->offered) : nullptr;
      if (offered && key->got == offered->serial) return {0, true};
      if (const Words* w = owed_before(by, s, key->number)) return {w->serial};
      if (offered && on(*offered, s)) {
        if (!offered->fetched) return {offered->serial};
        if (offered->fetched_by_program && offered->reader.same_as(by)) return {0, true};
      }
      return {0, false, true};
    }
  }
  return {held_at(s, time)};
}

// A Chromium browser's read at a paste key pressed into `by`'s application: the oldest such key
// whose read has not come yet takes it. False when no key waits for one (a page's read).
bool read_at_key(const App& by) {
  const auto now = Clock::now();
  // The newest first: a key whose read went to another owner of the clipboard lapses.
  for (auto it = g_keys.rbegin(); it != g_keys.rend(); ++it)
    if (!it->read_at_key && it->app.known() && it->app.same_as(by) && now - it->at < kKeyReadWithin) {
      it->read_at_key = true;
      return true;
    }
  return false;
}

// When the reads of `w`'s paste are over: a Chromium page's once its browser has asked for nothing
// a while after its read; any other application's at once.
Clock::time_point reads_settle(const Words& w) {
  if (!w.chromium || !w.fetched) return Clock::time_point{};
  return std::min(w.asked_at + kChromiumQuiet, w.fetched_at + kChromiumSettles);
}

// Whether `requestor` is a Chromium browser's clipboard window, on the GTK thread.
bool chromium_window(Window requestor) {
  static std::vector<std::pair<Window, bool>> seen;
  for (const auto& [window, chromium] : seen)
    if (window == requestor) return chromium;
  GdkDisplay* display = gdk_display_get_default();
  Display* x = gdk_x11_display_get_xdisplay(display);
  bool chromium = false;
  gdk_x11_display_error_trap_push(display);
  XTextProperty name{};
  if (XGetWMName(x, requestor, &name) && name.value) {
    chromium = std::string_view(reinterpret_cast<const char*>(name.value), name.nitems) ==
               "Chromium clipboard";
    XFree(name.value);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  if (seen.size() >= kWindowsKept) seen.erase(seen.begin());
  seen.emplace_back(requestor, chromium);
  return chromium;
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

// Refuses `r`: the reader gets nothing.
void refuse(const XSelectionRequestEvent& r) {
  GdkDisplay* display = gdk_display_get_default();
  Display* x = gdk_x11_display_get_xdisplay(display);
  XEvent notice{};
  notice.xselection.type = SelectionNotify;
  notice.xselection.display = x;
  notice.xselection.requestor = r.requestor;
  notice.xselection.selection = r.selection;
  notice.xselection.target = r.target;
  notice.xselection.property = None;
  notice.xselection.time = r.time;
  gdk_x11_display_error_trap_push(display);
  XSendEvent(x, r.requestor, False, NoEventMask, &notice);
  XFlush(x);
  gdk_x11_display_error_trap_pop_ignored(display);
}

// A paste key pressed, on the GTK thread: the program's (the serial of its words) or the user's.
void note_paste_key(std::uint32_t time, std::uint64_t serial, bool as_in_use) {
  // Which application the user's key went to is asked before the lock is taken.
  const App front = serial == 0 ? app_in_front() : App{};
  std::lock_guard lock(clipboard_mutex());
  PasteKey key;
  key.number = ++g_key_number;
  key.time = time;
  key.serial = serial;
  key.app = front;
  key.at = Clock::now();
  // Chromium's browser reads at a paste key only when the key gives its letter in the group in
  // use: at any other, only its page reads.
  key.read_at_key = !as_in_use;
  if (serial == 0 && g_offered != 0 && g_offered == serial_served(0) && Clock::now() < g_offered_until)
    key.offered = g_offered;
  if (Words* w = serial ? find_words(serial) : nullptr) {
    w->key = key.number;
    w->key_time = time;
    w->keyed_at = Clock::now();
    key.app = w->reader;
  }
#ifdef TOLVI_TEST_HOOKS
  call_trace::note(fmt::format("paste key {}: {}", key.number,
                               serial ? fmt::format("ours, words {}", serial) : std::string("the user's")));
#endif
  if (g_keys.size() >= kKeysKept) g_keys.pop_front();
  g_keys.push_back(std::move(key));
}

// A request for a selection of ours, before GTK answers it: the words it gets, noted as fetched
// when it is their application's read for their paste, and answered here when GTK serves
// something else now. A read due the user's copy while words are served gets it put back first.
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
  const bool chromium = chromium_window(r.requestor);
  const auto time = static_cast<std::uint32_t>(r.time);
  const bool text = is_text(r.target);
  Due d;
  bool put_back = false;
  {
    std::lock_guard lock(clipboard_mutex());
    if (chromium && !is_chromium(by)) {
      if (g_chromium.size() >= kWordsKept) g_chromium.erase(g_chromium.begin());
      g_chromium.push_back(by);
    }
    const auto now = Clock::now();
    for (auto& w : g_words)
      if (w.reader.same_as(by)) {
        w.asked_at = now;
        w.chromium = w.chromium || chromium;
      }
    // Words on the selection at the time it names, asked for by their application: it is on its
    // way to read them.
    if (Words* w = find_words(held_at(s, time)); w && w->waiting && w->reader.same_as(by))
      w->asked = true;
    // Chromium's browser reads at a paste key: no paste (its page reads that later).
    const bool at_key = chromium && text && read_at_key(by);
    PasteKey* answered = nullptr;
    d = due(s, by, time, text && !at_key, answered);
    if (text && !at_key) {
      if (answered && answered->serial == 0 && !answered->got) answered->got = d.serial;
      if (Words* w = d.refused ? nullptr : find_words(d.serial ? d.serial : serial_served(s));
          w && fetch_by(*w, by)) {
        if (!w->fetched) {
          w->fetched_at = now;
          w->fetched_by_program = answered && answered->serial == w->serial;
        }
        w->fetched = true;
      }
    }
    put_back = (d.refused || d.users_copy) && serial_served(s) != 0 && g_copy_due;
#ifdef TOLVI_TEST_HOOKS
    call_trace::note(fmt::format("clipboard request {} by {}{}{}: {}", gdk_x11_get_xatom_name(r.target),
                                 by.pid, chromium ? " (Chromium)" : "", at_key ? " at its key" : "",
                                 d.refused      ? std::string("refused")
                                 : d.users_copy ? std::string("the user's copy")
                                 : d.serial     ? fmt::format("words {}", d.serial)
                                                : std::string("what is served")));
#endif
  }
  fetch_cv().notify_all();
  // Put back before the read is served: the reader gets the user's copy, and a Chromium page that
  // would paste again what it read for the words voids its paste instead.
  if (put_back) g_copy_due();
  std::optional<std::string> words;
  {
    std::lock_guard lock(clipboard_mutex());
    const std::uint64_t served = serial_served(s);
    // Words forgotten since (their paste failed) are not served: the request gets what GTK serves.
    if (const Words* w = d.serial ? find_words(d.serial) : nullptr;
        w && (d.serial != served || w->joined))
      words = w->text;
  }
  if (d.refused) {
    refuse(r);
    return GDK_FILTER_REMOVE;
  }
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
    bool as_in_use = true;
    if (const auto serial = paste_key(raw->detail, press, as_in_use))
      note_paste_key(static_cast<std::uint32_t>(raw->time), *serial, as_in_use);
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
    w.chromium = app.known() && is_chromium(app);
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

void expect_paste_key(std::uint64_t serial, int keycode) {
  expect_own_paste_key(serial, keycode);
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

void offer_clipboard_text(std::uint64_t serial, std::chrono::steady_clock::time_point until) {
  std::lock_guard lock(clipboard_mutex());
  g_offered = serial;
  g_offered_until = until;
}

void on_users_copy_due(std::function<void()> put_back) {
  std::lock_guard lock(clipboard_mutex());
  g_copy_due = std::move(put_back);
}

std::chrono::steady_clock::time_point clipboard_reads_settle(std::uint64_t serial) {
  std::lock_guard lock(clipboard_mutex());
  const Words* w = find_words(serial);
  return w ? reads_settle(*w) : Clock::time_point{};
}

void wait_clipboard_settled(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  std::unique_lock lock(clipboard_mutex());
  for (;;) {
    Clock::time_point settle{};
    for (const auto& w : g_words) settle = std::max(settle, reads_settle(w));
    const auto now = Clock::now();
    if (settle <= now || now >= until) return;
    fetch_cv().wait_until(lock, std::min(settle, until));
  }
}

bool join_clipboard_text(std::uint64_t serial, const std::string& more) {
  {
    std::lock_guard lock(clipboard_mutex());
    Words* w = find_words(serial);
    if (!w || !w->chromium || w->fetched || !fresh(*w) || !reachable(*w)) return false;
    w->text += more;
    w->joined = true;
  }
  fetch_cv().notify_all();
  return true;
}

}  // namespace tolvi::shell
