#include "shell/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "rt/clock.h"
#include "util/gobj.h"
#include "util/log.h"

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

namespace {

constexpr const char* kScheme = "tolvi";
constexpr const char* kChannel = "tolvi";
// A page whose web process keeps dying is left alone after this many reloads in a row...
constexpr int kMaxRestarts = 3;
// ...where a reload that stays up this long (program time) ends the row.
constexpr std::chrono::seconds kStaysUp{30};

// The page side of the bridge, injected at document start into every page.
constexpr const char* kPageScript = R"JS((() => {
  'use strict';
  if (window.__TOLVI__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tolvi;
  if (!channel) return;
  const toBase64 = (data) => {
    const bytes = data instanceof ArrayBuffer ? new Uint8Array(data)
        : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  const sentence = (e) =>
      (e && typeof e === 'object' && 'message' in e) ? String(e.message) : String(e);
  const invoke = async (cmd, args) => {
    const message = { cmd: String(cmd) };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) message.bytes = toBase64(args);
    else message.args = args === undefined ? {} : args;
    let answer;
    try {
      answer = await channel.postMessage(message);
    } catch (e) {
      throw sentence(e);
    }
    return typeof answer === 'string' ? JSON.parse(answer) : null;
  };
  const listeners = new Map();
  const unlisten = async (event, handler) => {
    const set = listeners.get(event);
    if (!set || !set.delete(handler)) return;
    if (set.size === 0) {
      listeners.delete(event);
      await invoke('plugin:event|unlisten', { event });
    }
  };
  const listen = async (event, handler) => {
    event = String(event);
    let set = listeners.get(event);
    const first = !set;
    if (first) {
      set = new Set();
      listeners.set(event, set);
    }
    set.add(handler);
    if (first) {
      try {
        await invoke('plugin:event|listen', { event });
      } catch (e) {
        listeners.delete(event);
        throw e;
      }
    }
    return () => unlisten(event, handler);
  };
  const emit = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  const win = Object.freeze({
    close: () => invoke('plugin:window|close'),
    minimize: () => invoke('plugin:window|minimize'),
    toggleMaximize: () => invoke('plugin:window|toggle_maximize'),
    isMaximized: () => invoke('plugin:window|is_maximized'),
    startDragging: () => invoke('plugin:window|start_dragging'),
  });
  Object.defineProperty(window, '__TOLVI__', {
    value: Object.freeze({ invoke, listen, unlisten, window: win, __emit: emit }),
    enumerable: false, writable: false, configurable: false,
  });
  const ready = () => { channel.postMessage({ ready: true }).catch(() => {}); };
  if (document.readyState === 'loading')
    document.addEventListener('DOMContentLoaded', ready, { once: true });
  else
    ready();
})();)JS";

std::string page_uri(std::string_view page) {
  return fmt::format("{}/{}", kPageOrigin, page);
}

bool is_page_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(kPageOrigin) && u.size() > kPageOrigin.size() && u[kPageOrigin.size()] == '/';
}

std::string to_js(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

struct Window {
  App::Impl* app = nullptr;
  std::string label;
  GtkWidget* widget = nullptr;     // a top-level: owned by GTK, ended with gtk_widget_destroy
  WebKitWebView* view = nullptr;   // borrowed: a child of `widget`
  WebKitUserContentManager* ucm = nullptr;  // borrowed: owned by `view`
  std::string uri;
  bool hide_on_close = false;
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

  mutable std::mutex mu;  // guards what follows
  std::map<std::uint64_t, std::pair<std::string, std::function<void(const Json&)>>> listeners;
  std::uint64_t next_listener = 1;
  std::map<std::type_index, std::shared_ptr<void>> states;

  ~Impl() {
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

  // ---- answers -------------------------------------------------------------------------------
  Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& label) {
    std::uint64_t id = next_reply++;
    replies.emplace(id, Pending{Ref<WebKitScriptMessageReply>::ref(reply),
                                Ref<JSCContext>::ref(context), label});
    auto state = std::make_shared<Reply::State>();
    state->app = weak_from_this();
    state->id = id;
    return Reply(std::move(state));
  }

  void finish(std::uint64_t id, const std::expected<Json, std::string>& result) {
    auto it = replies.find(id);
    if (it == replies.end()) return;  // the page is gone
    Pending p = std::move(it->second);
    replies.erase(it);
    if (result) {
      std::string text = to_js(*result);
      JSCValue* value = jsc_value_new_string(p.context.get(), text.c_str());
      webkit_script_message_reply_return_value(p.reply.get(), value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(p.reply.get(), result.error().c_str());
    }
  }

  // ---- pages ---------------------------------------------------------------------------------
  void evaluate(Window& w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void send_script(Window& w, std::optional<std::string> event, std::string script) {
    if (!w.ready) {
      w.waiting.emplace_back(std::move(event), std::move(script));
      return;
    }
    if (event && !w.events.contains(*event)) return;
    evaluate(w, script);
  }

  void page_ready(Window& w) {
    w.ready = true;
    auto waiting = std::move(w.waiting);
    w.waiting.clear();
    for (auto& [event, script] : waiting) {
      if (event && !w.events.contains(*event)) continue;
      evaluate(w, script);
    }
  }

  static std::string emit_script(const std::string& event, const Json& payload) {
    return fmt::format("window.__TOLVI__&&window.__TOLVI__.__emit({},{})", to_js(Json(event)),
                       to_js(payload));
  }

  void deliver(const std::string& event, const Json& payload, const std::string* only) {
    std::vector<std::function<void(const Json&)>> native;
    if (!only) {
      std::lock_guard lock(mu);
      for (auto& [id, entry] : listeners)
        if (entry.first == event) native.push_back(entry.second);
    }
    for (auto& fn : native) {
      try {
        fn(payload);
      } catch (const std::exception& e) {
        util::log("[shell] a listener of {} failed: {}", event, e.what());
      } catch (...) {
        util::log("[shell] a listener of {} failed", event);
      }
    }
    std::string script = emit_script(event, payload);
    for (auto& [label, w] : windows)
      if (!only || label == *only) send_script(*w, event, script);
  }

  // ---- the bridge ----------------------------------------------------------------------------
  void on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    Reply reply = make_reply(raw_reply, jsc_value_get_context(value), w.label);
    // Only the program's own pages may talk to the native side.
    if (!is_page_uri(webkit_web_view_get_uri(w.view))) {
      reply.fail("the calling page is not one of the program's pages");
      return;
    }
    GCharPtr text(jsc_value_to_json(value, 0));
    Json message = text ? Json::parse(text.get(), nullptr, false) : Json();
    if (!message.is_object()) {
      reply.fail("the message is not a command");
      return;
    }
    if (message.contains("ready")) {
      reply.ok(nullptr);
      page_ready(w);
      return;
    }
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
      reply.fail("the message is not a command");
      return;
    }
    Call call;
    call.command = cmd->get<std::string>();
    call.window = w.label;
    if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_string()) {
      gsize len = 0;
      std::string b64 = bytes->get<std::string>();
      guchar* data = g_base64_decode(b64.c_str(), &len);
      call.bytes = std::string(reinterpret_cast<const char*>(data), len);
      g_free(data);
    } else if (auto args = message.find("args"); args != message.end()) {
      call.args = std::move(*args);
    } else {
      call.args = Json::object();
    }
    if (call.command.starts_with("plugin:")) {
      framework_command(w, call.command, call.args, std::move(reply));
      return;
    }
    call.reply = std::move(reply);
    bool handled = false;
    try {
      handled = handler && handler(call, *owner);
    } catch (const std::exception& e) {
      call.reply.fail(e.what());
      return;
    } catch (...) {
      call.reply.fail("the command failed");
      return;
    }
    if (!handled) call.reply.fail(fmt::format("Command {} not found", call.command));
  }

  void framework_command(Window& w, const std::string& command, const Json& args, Reply reply) {
    bool allowed = config.check_grant && config.check_grant(command, w.label, true).has_value();
    if (!allowed) {
      reply.fail(fmt::format("Command {} not allowed by ACL", command));
      return;
    }
    auto event_arg = [&]() -> std::optional<std::string> {
      if (!args.is_object()) return std::nullopt;
      auto it = args.find("event");
      if (it == args.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    if (command == "plugin:event|listen" || command == "plugin:event|unlisten") {
      auto event = event_arg();
      if (!event) {
        reply.fail(fmt::format("command {} missing required key event", command));
        return;
      }
      if (command == "plugin:event|listen")
        w.events.insert(*event);
      else if (auto it = w.events.find(*event); it != w.events.end())
        w.events.erase(it);
      reply.ok(nullptr);
      return;
    }
    GtkWindow* gw = GTK_WINDOW(w.widget);
    if (command == "plugin:window|is_maximized") {
      reply.ok(static_cast<bool>(gtk_window_is_maximized(gw)));
      return;
    }
    if (command == "plugin:window|close") {
      reply.ok(nullptr);
      // Posted: the window must not end inside the signal of its own page's call.
      run_on_main([weak = weak_from_this(), label = w.label] {
        if (auto self = weak.lock())
          if (Window* win = self->find(label)) gtk_window_close(GTK_WINDOW(win->widget));
      });
      return;
    }
    if (command == "plugin:window|minimize") {
      gtk_window_iconify(gw);
    } else if (command == "plugin:window|toggle_maximize" ||
               command == "plugin:window|internal_toggle_maximize") {
      if (gtk_window_is_maximized(gw))
        gtk_window_unmaximize(gw);
      else
        gtk_window_maximize(gw);
    } else if (command == "plugin:window|start_dragging") {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.widget));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) {
        reply.fail("there is no pointer to drag the window with");
        return;
      }
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
    } else {
      reply.fail(fmt::format("Command {} not found", command));
      return;
    }
    reply.ok(nullptr);
  }

  // ---- windows -------------------------------------------------------------------------------
  // A page that was given up is loaded again when its window is opened again.
  static void revive(Window& w) {
    if (!w.given_up) return;
    w.given_up = false;
    w.restarts = 0;
    util::log("[shell] the page of {} is opened again; reloading", w.label);
    webkit_web_view_load_uri(w.view, w.uri.c_str());
  }

  void forget_window(Window& w) {
    if (w.steady_source) g_source_remove(w.steady_source);
    g_signal_handlers_disconnect_by_data(w.widget, &w);
    g_signal_handlers_disconnect_by_data(w.view, &w);
    g_signal_handlers_disconnect_by_data(w.ucm, &w);
    webkit_user_content_manager_unregister_script_message_handler(w.ucm, kChannel);
    for (auto it = replies.begin(); it != replies.end();)
      it = it->second.window == w.label ? replies.erase(it) : std::next(it);
    windows.erase(w.label);
  }

  std::expected<void, std::string> create_window(const WindowOptions& o);
};

// ---- Reply -----------------------------------------------------------------------------------

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->answered.load()) fail("the command ended without an answer");
    state_ = std::move(other.state_);
  }
  return *this;
}

Reply::~Reply() {
  if (state_ && !state_->answered.load()) fail("the command ended without an answer");
}

void Reply::answer(std::expected<Json, std::string> result) {
  if (!state_ || state_->answered.exchange(true)) return;
  run_on_main([app = state_->app, id = state_->id, result = std::move(result)] {
    if (auto self = app.lock()) self->finish(id, result);
  });
}

// ---- signal handlers -------------------------------------------------------------------------
namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->app->on_message(*w, value, reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (is_page_uri(uri) || (uri && std::string_view(uri) == "about:blank")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    w->ready = false;
    w->events.clear();
  }
}

void on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                           gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->ready = false;
  w->events.clear();
  if (w->steady_source) {
    g_source_remove(w->steady_source);
    w->steady_source = 0;
  }
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory" : "crashed";
  if (w->restarts >= kMaxRestarts) {
    w->given_up = true;
    util::log("[shell] the page of {} stopped ({}); not reloading it again", w->label, why);
    return;
  }
  ++w->restarts;
  util::log("[shell] the page of {} stopped ({}); reloading", w->label, why);
  webkit_web_view_load_uri(view, w->uri.c_str());
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(rt::real_duration(kStaysUp));
  w->steady_source = g_timeout_add(
      static_cast<guint>(wait.count()),
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Window*>(data);
        w->restarts = 0;
        w->steady_source = 0;
        return G_SOURCE_REMOVE;
      },
      w);
}

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->hide_on_close) return FALSE;
  gtk_widget_hide(widget);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->app->forget_window(*w);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> body;
  if (is_page_uri(uri) && path && impl->config.find_asset) body = impl->config.find_asset(path);
  if (!body) {
    GErrorOut err;
    g_set_error(err.out(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, *err.out());
    return;
  }
  std::string mime = impl->config.mime_type_for ? impl->config.mime_type_for(path)
                                                 : std::string("application/octet-stream");
  auto size = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // Headers set here replace the ones made from the content type, so the type goes in again.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  if (impl->config.csp_for)
    soup_message_headers_append(headers, "Content-Security-Policy",
                                impl->config.csp_for(path).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers over
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  // This launch's own command line was read at start; only later launches are handed over.
  if (!g_application_command_line_get_is_remote(cmdline)) return 0;
  int argc = 0;
  detail::GStrvPtr argv(g_application_command_line_get_arguments(cmdline, &argc));
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv.get()[i]);
  const char* cwd = g_application_command_line_get_cwd(cmdline);
  if (impl->single && impl->single->callback()) {
    try {
      impl->single->callback()(*impl->owner, std::move(args), cwd ? cwd : "");
    } catch (const std::exception& e) {
      util::log("[shell] the hand-over of a second launch failed: {}", e.what());
    } catch (...) {
      util::log("[shell] the hand-over of a second launch failed");
    }
  }
  return 0;
}

}  // namespace

std::expected<void, std::string> App::Impl::create_window(const WindowOptions& o) {
  if (!on_main_thread()) return std::unexpected("windows are made on the main thread");
  if (o.label.empty()) return std::unexpected("a window needs a label");
  if (find(o.label)) return std::unexpected(fmt::format("a window labelled {} exists", o.label));

  auto win = std::make_unique<Window>();
  Window& w = *win;
  w.app = this;
  w.label = o.label;
  w.hide_on_close = o.hide_on_close;
  w.uri = page_uri(o.page);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  Ref<WebKitUserScript> script = Ref<WebKitUserScript>::adopt(webkit_user_script_new(
      kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr));
  webkit_user_content_manager_add_script(ucm, script.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannel, nullptr);

  // Pages share one web process where they can: every window after the first is related to an
  // existing one.
  WebKitWebView* related = windows.empty() ? nullptr : windows.begin()->second->view;
  GtkWidget* view_widget = nullptr;
  if (related) {
    view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                          "user-content-manager", ucm, nullptr));
  } else {
    view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                          "user-content-manager", ucm, nullptr));
  }
  g_object_unref(ucm);  // the view holds it
  w.view = WEBKIT_WEB_VIEW(view_widget);
  w.ucm = webkit_web_view_get_user_content_manager(w.view);

  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w.widget = widget;
  GtkWindow* gw = GTK_WINDOW(widget);
  gtk_window_set_title(gw, o.title.empty() ? config.product_name.c_str() : o.title.c_str());
  gtk_window_set_default_size(gw, o.width, o.height);
  gtk_window_set_resizable(gw, o.resizable);
  if (!o.resizable) gtk_widget_set_size_request(widget, o.width, o.height);
  gtk_window_set_decorated(gw, o.decorations);
  gtk_window_set_keep_above(gw, o.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, o.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, o.skip_taskbar);
  gtk_window_set_accept_focus(gw, o.focus);
  gtk_window_set_focus_on_map(gw, o.focus);
  if (o.position)
    gtk_window_move(gw, o.position->first, o.position->second);
  else
    gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (config.icon_rgba.size() == 32 * 32 * 4) {
    GBytes* bytes = g_bytes_new(config.icon_rgba.data(), config.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(gw, icon);
    g_object_unref(icon);
  }
  if (o.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
      gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
  } else if (o.background) {
    GdkRGBA colour{(*o.background)[0], (*o.background)[1], (*o.background)[2], (*o.background)[3]};
    webkit_web_view_set_background_color(w.view, &colour);
  }
  gtk_container_add(GTK_CONTAINER(widget), view_widget);

  g_signal_connect(w.ucm, "script-message-with-reply-received::tolvi",
                   G_CALLBACK(on_script_message), &w);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_process_terminated), &w);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), &w);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), &w);

  windows.emplace(o.label, std::move(win));
  webkit_web_view_load_uri(w.view, w.uri.c_str());
  gtk_widget_show(view_widget);
  if (o.visible) gtk_widget_show(widget);
  return {};
}

// ---- App ---------------------------------------------------------------------------------------

App::App(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

App::~App() {
  // Windows go first: their handlers point into the application.
  while (!impl_->windows.empty()) gtk_widget_destroy(impl_->windows.begin()->second->widget);
  impl_->owner = nullptr;
}

const Config& App::config() const { return impl_->config; }
const std::vector<std::string>& App::args() const { return impl_->args; }

int App::run() {
  std::vector<char*> argv;
  for (auto& a : impl_->args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(impl_->gapp), static_cast<int>(impl_->args.size()),
                                 argv.data());
  return impl_->exit_status.value_or(status);
}

void App::exit(int status) {
  run_on_main([weak = std::weak_ptr<Impl>(impl_), status] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->exit_status) self->exit_status = status;
    g_application_quit(G_APPLICATION(self->gapp));
  });
}

std::expected<void, std::string> App::create_window(const WindowOptions& options) {
  return impl_->create_window(options);
}

bool App::has_window(std::string_view label) const {
  return on_main_thread() && impl_->find(label) != nullptr;
}

bool App::is_visible(std::string_view label) const {
  if (!on_main_thread()) return false;
  Window* w = impl_->find(label);
  return w && gtk_widget_get_visible(w->widget);
}

bool App::has_focus(std::string_view label) const {
  if (!on_main_thread()) return false;
  Window* w = impl_->find(label);
  return w && gtk_window_is_active(GTK_WINDOW(w->widget));
}

std::vector<std::string> App::window_labels() const {
  std::vector<std::string> labels;
  if (on_main_thread())
    for (auto& [label, w] : impl_->windows) labels.push_back(label);
  return labels;
}

void App::show_window(std::string label) {
  impl_->with_window(std::move(label), [](Window& w) {
    Impl::revive(w);
    gtk_widget_show(w.widget);
  });
}

void App::hide_window(std::string label) {
  impl_->with_window(std::move(label), [](Window& w) { gtk_widget_hide(w.widget); });
}

void App::focus_window(std::string label) {
  impl_->with_window(std::move(label), [](Window& w) {
    Impl::revive(w);
    gtk_window_present(GTK_WINDOW(w.widget));
  });
}

void App::close_window(std::string label) {
  run_on_main([weak = std::weak_ptr<Impl>(impl_), label = std::move(label)] {
    if (auto self = weak.lock())
      if (Window* w = self->find(label)) gtk_widget_destroy(w->widget);
  });
}

void App::navigate(std::string label, std::string page) {
  impl_->with_window(std::move(label), [page = std::move(page)](Window& w) {
    w.uri = page_uri(page);
    w.restarts = 0;
    w.given_up = false;
    webkit_web_view_load_uri(w.view, w.uri.c_str());
  });
}

void App::eval(std::string label, std::string script) {
  run_on_main([weak = std::weak_ptr<Impl>(impl_), label = std::move(label),
               script = std::move(script)]() mutable {
    if (auto self = weak.lock())
      if (Window* w = self->find(label)) self->send_script(*w, std::nullopt, std::move(script));
  });
}

void App::emit(std::string event, Json payload) {
  run_on_main([weak = std::weak_ptr<Impl>(impl_), event = std::move(event),
               payload = std::move(payload)] {
    if (auto self = weak.lock()) self->deliver(event, payload, nullptr);
  });
}

void App::emit_to(std::string label, std::string event, Json payload) {
  run_on_main([weak = std::weak_ptr<Impl>(impl_), label = std::move(label),
               event = std::move(event), payload = std::move(payload)] {
    if (auto self = weak.lock()) self->deliver(event, payload, &label);
  });
}

std::uint64_t App::listen(std::string event, std::function<void(const Json&)> handler) {
  std::lock_guard lock(impl_->mu);
  std::uint64_t id = impl_->next_listener++;
  impl_->listeners.emplace(id, std::make_pair(std::move(event), std::move(handler)));
  return id;
}

void App::unlisten(std::uint64_t id) {
  std::lock_guard lock(impl_->mu);
  impl_->listeners.erase(id);
}

std::vector<Plugin*> App::plugins() const {
  std::vector<Plugin*> list;
  for (auto& p : impl_->plugins) list.push_back(p.get());
  return list;
}

bool App::put_state(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(impl_->mu);
  return impl_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::get_state(std::type_index type) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->states.find(type);
  return it == impl_->states.end() ? nullptr : it->second;
}

// ---- Builder -----------------------------------------------------------------------------------

struct Builder::Parts {
  Config config;
  std::vector<std::unique_ptr<Plugin>> plugins;
  CommandHandler handler;
  std::function<std::expected<void, std::string>(App&)> setup;
};

Builder::Builder(Config config) : parts_(std::make_unique<Parts>()) {
  parts_->config = std::move(config);
}
Builder::Builder(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_->handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(std::function<std::expected<void, std::string>(App&)> hook) {
  parts_->setup = std::move(hook);
  return *this;
}

std::expected<std::unique_ptr<App>, std::string> Builder::build(std::vector<std::string> args) {
  mark_main_thread();
  auto impl = std::make_shared<App::Impl>();
  impl->config = std::move(parts_->config);
  impl->args = std::move(args);
  impl->plugins = std::move(parts_->plugins);
  impl->handler = std::move(parts_->handler);
  for (auto& p : impl->plugins)
    if (auto* s = dynamic_cast<SingleInstance*>(p.get())) impl->single = s;

  if (!g_application_id_is_valid(impl->config.app_id.c_str()))
    return std::unexpected(fmt::format("{} is not an application identifier", impl->config.app_id));
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");

  auto flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!impl->single) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  impl->gapp = gtk_application_new(impl->config.app_id.c_str(), flags);
  g_signal_connect(impl->gapp, "command-line", G_CALLBACK(on_command_line), impl.get());

  GErrorOut err;
  // Without a session bus the registration succeeds as a lone copy.
  if (!g_application_register(G_APPLICATION(impl->gapp), nullptr, err.out()))
    return std::unexpected(fmt::format("the application could not register: {}", err.message()));
  if (g_application_get_is_remote(G_APPLICATION(impl->gapp))) {
    // Another copy runs: hand it this launch's command line and working folder, then end.
    std::vector<char*> argv;
    for (auto& a : impl->args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    g_application_run(G_APPLICATION(impl->gapp), static_cast<int>(impl->args.size()), argv.data());
    std::fflush(stdout);
    std::_Exit(0);
  }

  std::string data_dir = fmt::format("{}/{}/webkit", g_get_user_data_dir(), impl->config.app_id);
  std::string cache_dir = fmt::format("{}/{}/webkit", g_get_user_cache_dir(), impl->config.app_id);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  impl->web_context =
      Ref<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data));
  g_object_unref(data);
  WebKitWebContext* ctx = impl->web_context.get();
  // Every page comes from the program itself: no page cache or memory cache to keep.
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(ctx, kScheme, on_scheme_request, impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  std::unique_ptr<App> app(new App(impl));
  for (auto& p : impl->plugins) {
    auto done = p->init(*app);
    if (!done) return std::unexpected(fmt::format("plugin {}: {}", p->name(), done.error()));
  }
  if (parts_->setup) {
    std::expected<void, std::string> done;
    try {
      done = parts_->setup(*app);
    } catch (const std::exception& e) {
      done = std::unexpected(std::string(e.what()));
    }
    if (!done) return std::unexpected(fmt::format("setup: {}", done.error()));
  }
  // The application lives on without windows (tray, hotkeys) until it is asked to exit.
  g_application_hold(G_APPLICATION(impl->gapp));
  return app;
}

void prepare_environment() {
  // The DMA-BUF renderer shows blank windows with some drivers; the shared-memory path works
  // everywhere. A value the user set stays.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace tolvi::shell
