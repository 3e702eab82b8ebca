// Who presses and who reads. The application behind a window is the X client that created it (the
// window id without the bits the server leaves to each client: its resource-id mask) and that
// client's process, which the X-Resource extension tells (an application may read through a second
// connection of its own).
//
// Paste keys (Ctrl+V, Ctrl+Shift+V, Shift+Insert) as the GTK thread's own X connection sees them:
// raw key events, which the server sends to every client that asked, even while another client
// holds a grab. The server sends one connection its events in the order it made them, so a paste
// key comes to us before any request for the clipboard that an application sends because of it.
// The program's own paste chord is told apart from the user's: the program says which keycode it
// is about to press before it sends it (whatever symbol the layout in use gives that keycode).
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "shell/clipboard_impl.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib-xcb.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

namespace tolvi::shell::clipboard_detail {
namespace {

using Clock = std::chrono::steady_clock;

// The program's chord comes right after it says so; an announcement it never followed lapses.
constexpr std::chrono::seconds kOwnKeyLapses{2};

int g_opcode = -1;  // the XInput extension's, once watched

struct OwnKey {
  std::uint64_t serial = 0;
  int keycode = 0;
  Clock::time_point until;
};
std::mutex g_own_mu;
std::optional<OwnKey> g_own;

enum Modifier : unsigned { kCtrl = 1, kShift = 2, kOther = 4 };

// The modifier keys down, by keycode (GTK thread only).
std::vector<std::pair<int, unsigned>> g_held;

GdkKeymap* keymap_or_null() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? gdk_keymap_get_for_display(display) : nullptr;
}

// What the keyboard's first symbol for `keycode` is, lower case, as GDK's own map has it.
unsigned keyval_of(int keycode) {
  GdkKeymap* keymap = keymap_or_null();
  if (!keymap) return 0;
  guint* keyvals = nullptr;
  gint count = 0;
  unsigned keyval = 0;
  if (gdk_keymap_get_entries_for_keycode(keymap, static_cast<guint>(keycode), nullptr, &keyvals,
                                         &count) &&
      count > 0)
    keyval = gdk_keyval_to_lower(keyvals[0]);
  g_free(keyvals);
  return keyval;
}

// The keyboard group the X server reads keys in now (0 when it cannot say).
int active_group() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return 0;
  XkbStateRec state{};
  if (XkbGetState(gdk_x11_display_get_xdisplay(display), XkbUseCoreKbd, &state) != Success)
    return 0;
  return state.group;
}

// The symbol `keycode` gives without modifiers in `group`, lower case (0: none).
unsigned keyval_in_group(GdkKeymap* keymap, int keycode, int group) {
  guint keyval = 0;
  if (!gdk_keymap_translate_keyboard_state(keymap, static_cast<guint>(keycode), GdkModifierType{},
                                           group, &keyval, nullptr, nullptr, nullptr))
    return 0;
  return gdk_keyval_to_lower(keyval);
}

bool latin_letter(unsigned keyval) {
  return keyval >= GDK_KEY_a && keyval <= GDK_KEY_z;
}

// What `keycode` stands for in a shortcut, as applications read one (GTK, Firefox, Chromium):
// its symbol in the group in use, or, where that is no Latin letter (a Russian or Greek layout's
// letter), the Latin letter the key gives in another group. Ctrl+V on a Russian layout is Ctrl
// and the key that gives м there and v in its Latin group.
unsigned shortcut_keyval(int keycode) {
  GdkKeymap* keymap = keymap_or_null();
  if (!keymap) return 0;
  const int group = active_group();
  const unsigned own = keyval_in_group(keymap, keycode, group);
  if (latin_letter(own)) return own;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  int groups = 0;
  if (gdk_keymap_get_entries_for_keycode(keymap, static_cast<guint>(keycode), &keys, nullptr,
                                         &count))
    for (gint i = 0; i < count; ++i) groups = std::max(groups, keys[i].group + 1);
  g_free(keys);
  for (int other = 0; other < groups; ++other) {
    if (other == group) continue;
    if (const unsigned latin = keyval_in_group(keymap, keycode, other); latin_letter(latin))
      return latin;
  }
  return own;
}

unsigned modifier_of(unsigned keyval) {
  switch (keyval) {
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R:
      return kCtrl;
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R:
      return kShift;
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R:
    case GDK_KEY_Meta_L:
    case GDK_KEY_Meta_R:
    case GDK_KEY_Super_L:
    case GDK_KEY_Super_R:
    case GDK_KEY_Hyper_L:
    case GDK_KEY_Hyper_R:
    case GDK_KEY_ISO_Level3_Shift:
      return kOther;
    default:
      return 0;
  }
}

unsigned held() {
  unsigned mask = 0;
  for (const auto& [keycode, bit] : g_held) mask |= bit;
  return mask;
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

}  // namespace

App app_of(std::uint64_t xid) {
  return App{client_of(xid), process_of(xid)};
}

App app_in_front() {
  xcb_connection_t* c = gtk_connection();
  if (!c) return {};
  static const xcb_atom_t active = [c] {
    static constexpr char kName[] = "_NET_ACTIVE_WINDOW";
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr);
    const xcb_atom_t atom = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return atom;
  }();
  std::uint64_t window = 0;
  xcb_get_property_reply_t* said = xcb_get_property_reply(
      c,
      xcb_get_property(c, 0, static_cast<xcb_window_t>(gdk_x11_get_default_root_xwindow()),
                       active, XCB_ATOM_WINDOW, 0, 1),
      nullptr);
  if (said && said->format == 32 && xcb_get_property_value_length(said) >= 4)
    window = *static_cast<const std::uint32_t*>(xcb_get_property_value(said));
  std::free(said);
  if (window == 0) {
    xcb_get_input_focus_reply_t* focus =
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    if (focus && focus->focus > XCB_INPUT_FOCUS_POINTER_ROOT) window = focus->focus;
    std::free(focus);
  }
  return window ? app_of(window) : App{};
}

bool watch_paste_keys() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  int event = 0;
  int error = 0;
  int opcode = 0;
  if (!XQueryExtension(x, "XInputExtension", &opcode, &event, &error)) return false;
  // GDK has announced its XInput version on this connection already (2.2 or later, which sends
  // raw events during grabs too); asking again with another would be refused.
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  gdk_x11_display_error_trap_push(display);
  XISelectEvents(x, DefaultRootWindow(x), &mask, 1);
  if (gdk_x11_display_error_trap_pop(display) != 0) return false;
  g_opcode = opcode;
  return true;
}

bool is_raw_key(int extension, int evtype, bool& press) {
  if (g_opcode < 0 || extension != g_opcode) return false;
  if (evtype != XI_RawKeyPress && evtype != XI_RawKeyRelease) return false;
  press = evtype == XI_RawKeyPress;
  return true;
}

std::optional<std::uint64_t> paste_key(int keycode, bool press, bool& as_in_use) {
  as_in_use = true;
  if (const unsigned bit = modifier_of(keyval_of(keycode))) {
    std::erase_if(g_held, [&](const auto& h) { return h.first == keycode; });
    if (press) g_held.emplace_back(keycode, bit);
    return std::nullopt;
  }
  if (!press) return std::nullopt;
  {
    std::lock_guard lock(g_own_mu);
    if (g_own && Clock::now() >= g_own->until) g_own.reset();
    if (g_own && g_own->keycode == keycode) {
      const std::uint64_t serial = g_own->serial;
      g_own.reset();
      return serial;
    }
  }
  const unsigned mods = held();
  if ((mods & kOther) || !(mods & (kCtrl | kShift))) return std::nullopt;
  const unsigned keyval = shortcut_keyval(keycode);
  const bool paste = (keyval == GDK_KEY_v && (mods & kCtrl)) || (keyval == GDK_KEY_Insert && mods == kShift);
  if (!paste) return std::nullopt;
  // Read through another group than the one in use (a V key on a Cyrillic group).
  if (GdkKeymap* keymap = keymap_or_null())
    as_in_use = keyval_in_group(keymap, keycode, active_group()) == keyval;
  return 0;
}

void expect_own_paste_key(std::uint64_t serial, int keycode) {
  std::lock_guard lock(g_own_mu);
  g_own = OwnKey{serial, keycode, Clock::now() + kOwnKeyLapses};
}

void drop_own_paste_key(std::uint64_t serial) {
  std::lock_guard lock(g_own_mu);
  if (g_own && g_own->serial == serial) g_own.reset();
}

}  // namespace tolvi::shell::clipboard_detail
