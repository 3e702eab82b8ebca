#pragma once
// The application's private parts, shared by the files that make up App: app.cpp (the
// application, plugins, state, the builder), window.cpp (windows), bridge.cpp (pages <-> native)
// and scheme.cpp (the page scheme). GTK and WebKit appear here, so only src/shell/ includes it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "shell/app.h"
#include "util/gobj.h"

namespace tolvi::shell {

using detail::GCharPtr;
using detail::GErrorOut;
using detail::Ref;

}  // namespace tolvi::shell

// Boxed WebKit types for the program's ownership handles.
namespace tolvi::util {
template <>
struct RefTraits<WebKitScriptMessageReply> {
  static WebKitScriptMessageReply* ref(WebKitScriptMessageReply* p) {
    return webkit_script_message_reply_ref(p);
  }
  static WebKitScriptMessageReply* sink(WebKitScriptMessageReply* p) { return p; }
  static void unref(WebKitScriptMessageReply* p) { webkit_script_message_reply_unref(p); }
};
template <>
struct RefTraits<WebKitUserScript> {
  static WebKitUserScript* ref(WebKitUserScript* p) { return webkit_user_script_ref(p); }
  static WebKitUserScript* sink(WebKitUserScript* p) { return p; }
  static void unref(WebKitUserScript* p) { webkit_user_script_unref(p); }
};
}  // namespace tolvi::util

namespace tolvi::shell {

namespace detail {

inline constexpr const char* kScheme = "tolvi";
inline constexpr const char* kChannel = "tolvi";

// The page side of the bridge (bridge.js), embedded at build time; injected at document start
// into every page.
extern const char kBridgeScript[];
// The guard (guard.js), embedded the same way; windows ask for it by name.
extern const char kGuardScript[];

inline std::string page_uri(std::string_view page) {
  return fmt::format("{}/{}", kPageOrigin, page);
}

inline bool is_page_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(kPageOrigin) && u.size() > kPageOrigin.size() &&
         u[kPageOrigin.size()] == '/';
}

}  // namespace detail

struct Window {
  App::Impl* app = nullptr;
  std::string label;
  GtkWidget* widget = nullptr;     // a top-level: owned by GTK, ended with gtk_widget_destroy
  WebKitWebView* view = nullptr;   // borrowed: a child of `widget`
  WebKitUserContentManager* ucm = nullptr;  // borrowed: owned by `view`
  std::string uri;
  bool hide_on_close = false;
  bool transparent = false;
  bool managed = true;       // false: an overlay, never to take the keyboard
  bool kept_hidden = false;  // an overlay on a Wayland display, which is never shown
  std::function<void(bool started)> on_page_load;
  // The shapes the owner gave (page px): where the window takes the pointer (none: everywhere)
  // and, for a transparent window, where it is solid.
  std::optional<std::vector<PageRect>> input;
  std::vector<PageShape> solid;
  bool ready = false;
  int restarts = 0;          // reloads after a crash in a row
  bool given_up = false;     // the page stays dead until the window is opened again
  guint steady_source = 0;   // ends the row once the last reload has stayed up
  // Scripts waiting for the page to be ready; an event's entry names the event.
  std::deque<std::pair<std::optional<std::string>, std::string>> waiting;
  std::set<std::string, std::less<>> events;
};

struct Reply::State {
  std::weak_ptr<App::Impl> app;
  std::uint64_t id = 0;
  std::atomic<bool> answered{false};
};

struct App::Impl : std::enable_shared_from_this<App::Impl> {
  Config config;
  std::vector<std::string> args;
  std::vector<std::unique_ptr<Plugin>> plugins;
  CommandHandler handler;
  SingleInstance* single = nullptr;
  App* owner = nullptr;
  GtkApplication* gapp = nullptr;
  Ref<WebKitWebContext> web_context;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::optional<int> exit_status;

  struct Pending {
    Ref<WebKitScriptMessageReply> reply;
    Ref<JSCContext> context;
    std::string window;
  };
  std::unordered_map<std::uint64_t, Pending> replies;  // GTK thread only
  std::uint64_t next_reply = 1;

  // Native listeners; shared with their handles, which may end them from any thread.
  struct Listeners {
    std::mutex mu;
    std::map<std::uint64_t, std::pair<std::string, std::function<void(const Json&)>>> map;
    std::uint64_t next = 1;
  };
  std::shared_ptr<Listeners> listeners = std::make_shared<Listeners>();

  // Later launches (App::hold_launches): each held one with a reference of its own, answered
  // when it is let go.
  enum class Launches { Taken, Held, PassedOn };
  std::mutex launches_mu;
  Launches launches = Launches::Taken;
  std::vector<GApplicationCommandLine*> held_launches;

  mutable std::mutex mu;  // guards the states
  std::map<std::type_index, std::shared_ptr<void>> states;

  ~Impl() {
    for (GApplicationCommandLine* launch : held_launches) g_object_unref(launch);
    if (gapp) g_object_unref(gapp);
  }

  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // Runs `fn` with the window on the GTK thread, from any thread; a missing window is ignored.
  void with_window(std::string label, std::move_only_function<void(Window&)> fn) {
    run_on_main([weak = weak_from_this(), label = std::move(label), fn = std::move(fn)]() mutable {
      if (auto self = weak.lock())
        if (Window* w = self->find(label)) fn(*w);
    });
  }

  // ---- answers (bridge.cpp) ------------------------------------------------------------------
  Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& label);
  void finish(std::uint64_t id, const std::expected<PageJson, std::string>& result);

  // ---- pages (bridge.cpp) --------------------------------------------------------------------
  void evaluate(Window& w, const std::string& script);
  void send_script(Window& w, std::optional<std::string> event, std::string script);
  void page_ready(Window& w);
  static std::string emit_script(const std::string& event, const PageJson& payload);
  void deliver(const std::string& event, const PageJson& payload, const std::string* only);

  // ---- the bridge (bridge.cpp) ---------------------------------------------------------------
  void on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* raw_reply);
  void framework_command(Window& w, const std::string& command, const Json& args, Reply reply);

  // ---- windows (window.cpp) ------------------------------------------------------------------
  // A page that was given up is loaded again when its window is opened again.
  static void revive(Window& w);
  void forget_window(Window& w);
  std::expected<void, std::string> create_window(const WindowOptions& o);
};

namespace detail {

// The bridge's message handler for a window's content manager (bridge.cpp).
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data);

// Sets a window's shapes on its native window from what its owner gave (geometry.cpp): the input
// shape, and for a transparent window while nothing composites the screen, the solid shape as the
// part of the window that shows.
void apply_shapes(Window& w);

// Serves the embedded assets under the page scheme in `ctx` (scheme.cpp).
void register_page_scheme(WebKitWebContext* ctx, App::Impl* impl);

}  // namespace detail

}  // namespace tolvi::shell
