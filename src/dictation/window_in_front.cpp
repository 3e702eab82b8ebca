// The window in front and its process, read from the window manager's properties (where no
// window manager names one, from the X input focus).
//
// The X round trips run on a thread of its own over a connection of its own (an X connection
// serves one thread); callers wait for the answer 2 s at most, so a hung X server holds up
// neither a hold nor the typing.

#include "dictation/window_in_front.h"

#include <fmt/format.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dictation/xcb_display.h"
#include "util/asking_thread.h"
#include "util/log.h"
#include "util/session_kind.h"

namespace tolvi::dictation {
namespace {

// How long a caller waits for the X server's answer (real time).
constexpr std::chrono::milliseconds kAnswerLimit{2000};

using xcb::Reply;

// The lookup thread's connection, with the atoms it asks about.
struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t supported = XCB_ATOM_NONE;  // _NET_SUPPORTED
  xcb_atom_t active = XCB_ATOM_NONE;     // _NET_ACTIVE_WINDOW
  xcb_atom_t wm_pid = XCB_ATOM_NONE;     // _NET_WM_PID
  xcb_atom_t wm_state = XCB_ATOM_NONE;   // WM_STATE

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (c) xcb_disconnect(c);
  }
};

std::unique_ptr<Connection> connect() {
  auto k = std::make_unique<Connection>();
  k->root = xcb::connect_default_screen(k->c);
  if (k->root == 0) return nullptr;

  const char* names[] = {"_NET_SUPPORTED", "_NET_ACTIVE_WINDOW", "_NET_WM_PID", "WM_STATE"};
  xcb_atom_t* atoms[] = {&k->supported, &k->active, &k->wm_pid, &k->wm_state};
  xcb_intern_atom_cookie_t cookies[4];
  for (int i = 0; i < 4; ++i)
    cookies[i] =
        xcb_intern_atom(k->c, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
  for (int i = 0; i < 4; ++i) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(k->c, cookies[i], nullptr));
    if (!r) return nullptr;
    *atoms[i] = r->atom;
  }
  return k;
}

xcb_get_property_cookie_t ask_property(const Connection& k, xcb_window_t window, xcb_atom_t atom) {
  return xcb_get_property(k.c, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0,
                          std::numeric_limits<std::uint32_t>::max());
}

// The 32-bit items of a property (none of another format); none when it could not be read, as
// for a window that is gone.
std::optional<std::vector<std::uint32_t>> items32(const Connection& k,
                                                  xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(k.c, cookie, &error));
  std::free(error);
  if (!r) return std::nullopt;
  std::vector<std::uint32_t> items;
  if (r->format == 32) {
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    items.assign(v, v + xcb_get_property_value_length(r.get()) / 4);
  }
  return items;
}

// The names of WM_CLASS (instance and class); none when the window has no such property.
std::optional<std::vector<std::string>> class_names(const Connection& k,
                                                    xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(k.c, cookie, &error));
  std::free(error);
  if (!r || r->format != 8 || xcb_get_property_value_length(r.get()) <= 0) return std::nullopt;
  const auto* v = static_cast<const char*>(xcb_get_property_value(r.get()));
  const std::string all(v, static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
  std::vector<std::string> names;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find('\0', at), all.size());
    if (end > at) names.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// The top-level window (a child of the root) that holds `window`; 0 for none (the root itself).
xcb_window_t top_level_of(const Connection& k, xcb_window_t window) {
  for (int up = 0; up < 64; ++up) {
    Reply<xcb_query_tree_reply_t> r(
        xcb_query_tree_reply(k.c, xcb_query_tree(k.c, window), nullptr));
    if (!r || window == r->root) return 0;
    if (r->parent == r->root) return window;
    window = r->parent;
  }
  return 0;
}

// The application's window in the top-level window `top`: the first one, from `top` down, that
// a window manager marked with WM_STATE (a reparenting one holds it in a frame of its own); `top`
// itself where none is marked (no window manager).
xcb_window_t client_in(const Connection& k, xcb_window_t top) {
  std::vector<xcb_window_t> level{top};
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    std::vector<xcb_get_property_cookie_t> states;
    std::vector<xcb_query_tree_cookie_t> trees;
    for (const xcb_window_t w : level) {
      states.push_back(xcb_get_property(k.c, 0, w, k.wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0, 0));
      trees.push_back(xcb_query_tree(k.c, w));
    }
    std::optional<xcb_window_t> marked;
    std::vector<xcb_window_t> below;
    for (std::size_t i = 0; i < level.size(); ++i) {
      Reply<xcb_get_property_reply_t> state(xcb_get_property_reply(k.c, states[i], nullptr));
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(k.c, trees[i], nullptr));
      if (!marked && state && state->type != XCB_ATOM_NONE) marked = level[i];
      if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        below.insert(below.end(), children, children + xcb_query_tree_children_length(tree.get()));
      }
    }
    if (marked) return *marked;
    level = std::move(below);
  }
  return top;
}

// The application's window that holds the X input focus, or, while the focus follows the
// pointer, the one under the pointer; 0 for none.
xcb_window_t focused_client(const Connection& k) {
  Reply<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(k.c, xcb_get_input_focus(k.c), nullptr));
  if (!focus || focus->focus == XCB_NONE) return 0;
  xcb_window_t top = 0;
  if (focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) {
    Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(k.c, xcb_query_pointer(k.c, k.root), nullptr));
    if (pointer) top = pointer->child;
  } else {
    top = top_level_of(k, focus->focus);
  }
  return top == 0 ? 0 : client_in(k, top);
}

// One lookup; a broken connection is dropped, and the next lookup connects again.
std::optional<FrontTarget> look_up(std::unique_ptr<Connection>& k) {
  if (!k) k = connect();
  if (!k) return std::nullopt;
  const auto supported_asked = ask_property(*k, k->root, k->supported);
  const auto active_asked = ask_property(*k, k->root, k->active);
  const auto supported = items32(*k, supported_asked);
  const auto active = items32(*k, active_asked);
  if (xcb_connection_has_error(k->c)) {
    k.reset();
    return std::nullopt;
  }
  xcb_window_t in_front = 0;
  if (supported && std::find(supported->begin(), supported->end(), k->active) != supported->end()) {
    if (active && !active->empty()) in_front = active->front();
  } else if (!util::is_wayland()) {
    // No window manager, or one that does not keep _NET_ACTIVE_WINDOW (whatever stands there may
    // be left from another one): the keys go where the X input focus is. Under Wayland that says
    // nothing of a Wayland window that has the keyboard.
    in_front = focused_client(*k);
  }
  if (in_front == 0) return std::nullopt;

  FrontTarget front{{in_front, 0}, false};
  const auto pid_asked = ask_property(*k, in_front, k->wm_pid);
  const auto class_asked = ask_property(*k, in_front, XCB_ATOM_WM_CLASS);
  const auto pid = items32(*k, pid_asked);
  const auto names = class_names(*k, class_asked);
  // A process id is a positive int: anything else names none.
  if (pid && !pid->empty() &&
      pid->front() <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    front.window.pid = pid->front();
  // A terminal started under a class of its own (a scratchpad's, a drop-down's) is still known by
  // its process.
  front.shift_insert =
      (names && std::any_of(names->begin(), names->end(), pastes_with_shift_insert)) ||
      process_pastes_with_shift_insert(front.window.pid);
  if (xcb_connection_has_error(k->c)) k.reset();
  return front;
}

#ifdef TOLVI_TEST_HOOKS
std::mutex g_override_mutex;
std::optional<std::optional<FrontWindow>> g_override;
#endif

}  // namespace

std::optional<FrontWindow> active_window_pid() {
  const std::optional<FrontTarget> target = active_window_target();
  if (!target) return std::nullopt;
  return target->window;
}

std::optional<FrontTarget> active_window_target() {
#ifdef TOLVI_TEST_HOOKS
  {
    std::lock_guard lock(g_override_mutex);
    if (g_override) {
      if (!*g_override) return std::nullopt;
      return FrontTarget{**g_override, process_pastes_with_shift_insert((*g_override)->pid)};
    }
  }
#endif
  static auto* thread = new util::AskingThread<std::optional<FrontTarget>>(
      "window-in-front",
      [connection = std::unique_ptr<Connection>()]() mutable { return look_up(connection); },
      kAnswerLimit);  // never destroyed: its thread outlives every static
  // A question on its way may have been read before this call: this one waits for a round of
  // its own, since the window in front may have changed since.
  auto answer = thread->ask(true);
  if (!answer) {
    if (answer.error() == util::NoAnswer::TimedOut)
      util::log("[dictation] the X server did not say which window is in front within {} ms",
                kAnswerLimit.count());
    return std::nullopt;
  }
  return *answer;
}

bool is_terminal_name(std::string_view name) {
  // Process names are cut to 15 bytes (/proc/<pid>/comm): "gnome-terminal-" is the server's.
  static constexpr std::string_view kTerminals =
      "xterm uxterm urxvt rxvt rxvt-unicode gnome-terminal gnome-terminal-server konsole "
      "xfce4-terminal lxterminal mate-terminal qterminal sakura terminator tilix kitty alacritty "
      "wezterm wezterm-gui org.wezfurlong.wezterm st st-256color terminology tilda guake yakuake "
      "kgx org.gnome.console ptyxis foot roxterm cool-retro-term deepin-terminal "
      "x-terminal-emulator";
  if (name.empty()) return false;
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t at = 0; at < kTerminals.size();) {
    const std::size_t end = std::min(kTerminals.find(' ', at), kTerminals.size());
    const std::string_view t = kTerminals.substr(at, end - at);
    if (lower == t || (lower.size() == 15 && t.size() > 15 && t.substr(0, 15) == lower))
      return true;
    at = end + 1;
  }
  return false;
}

bool pastes_with_shift_insert(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return is_terminal_name(name) || lower == "emacs" || lower == "gvim";
}

bool process_pastes_with_shift_insert(std::uint32_t pid) {
  if (pid == 0) return false;
  std::ifstream comm(fmt::format("/proc/{}/comm", pid));
  std::string name;
  if (!std::getline(comm, name)) return false;
  return pastes_with_shift_insert(name);
}

#ifdef TOLVI_TEST_HOOKS
void testing::set_window_in_front(std::optional<std::optional<FrontWindow>> front) {
  std::lock_guard lock(g_override_mutex);
  g_override = front;
}
#endif

}  // namespace tolvi::dictation
