// Windows: making them from their options, showing, hiding and focusing them, and reloading a
// page whose web process ended.
#include <chrono>
#include <utility>

#include "rt/clock.h"
#include "shell/app_impl.h"
#include "shell/gl_warmup.h"
#include "util/log.h"
#include "util/timeline.h"
// Xlib's macros last.
#include <gdk/gdkx.h>

namespace tolvi::shell {

using detail::is_page_uri;
using detail::kChannel;
using detail::page_uri;

namespace {

// A page whose web process keeps dying is left alone after this many reloads in a row...
constexpr int kMaxRestarts = 3;
// ...where a reload that stays up this long (program time) ends the row.
constexpr std::chrono::seconds kStaysUp{30};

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
  // The start-up timeline shows each page's load.
  static constexpr const char* kEvents[] = {"started", "redirected", "committed", "finished"};
  if (event >= 0 && event < 4)
    util::startup_step(fmt::format("page {} {}", w->label, kEvents[event]));
  if (event == WEBKIT_LOAD_STARTED) {
    w->ready = false;
    w->events.clear();
  }
  if (w->on_page_load && (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED))
    w->on_page_load(event == WEBKIT_LOAD_STARTED);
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
  const char* why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory" : "crashed";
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

// The window's own background, seen before the web view has drawn.
void paint_window_background(GtkWidget* widget, const GdkRGBA& colour) {
  GCharPtr rgba(gdk_rgba_to_string(&colour));
  const std::string css = fmt::format("window {{ background-color: {}; }}", rgba.get());
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                 GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);  // the style context holds it
}

// A window manager that frames a window takes input over the whole frame until the window's
// input shape next changes, and a frame is made at every show: give it the shape again.
gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
  detail::apply_shapes(*static_cast<Window*>(data));
  return FALSE;
}

bool composited() { return gdk_screen_is_composited(gdk_screen_get_default()); }

// Whether the window may be shown. Only an X server shows a window that the keyboard never goes
// to: on a Wayland display each window GTK shows is a top-level, which mutter and weston give the
// keyboard whatever it asks. An overlay is not shown there (said once).
bool may_show(Window& w) {
  if (w.managed || GDK_IS_X11_DISPLAY(gtk_widget_get_display(w.widget))) return true;
  if (!std::exchange(w.kept_hidden, true))
    util::log("[shell] the {} window is not shown on a Wayland display: it would take the keyboard",
              w.label);
  return false;
}

// The web view's renderer. The software renderer blends each change over the view's last frame,
// so whatever a clear page drew before would stay on a composited screen; the accelerated one
// clears every frame, but draws nothing where its window is uncovered or cut to a shape while
// nothing composites. So a transparent page is drawn accelerated while a compositing manager runs
// and in software while none does; opaque pages keep the software renderer.
void choose_renderer(Window& w) {
  webkit_settings_set_hardware_acceleration_policy(
      webkit_web_view_get_settings(w.view), w.transparent && composited()
                                                ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// A compositing manager started or ended: a transparent window is blended again, or cut to its
// solid shape, and painted afresh. The accelerated renderer cannot be left while a page runs: the
// page is loaded again (its owner hears it as a reload).
void on_composited_changed(GdkScreen*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  choose_renderer(*w);
  detail::apply_shapes(*w);
  if (!composited() && !w->given_up) webkit_web_view_reload(w->view);
  gtk_widget_queue_draw(w->widget);
}

// Before the first show: the shapes its owner gave so far (a transparent window shows nothing
// until it says where it is solid, where nothing composites).
void on_realize(GtkWidget*, gpointer data) { detail::apply_shapes(*static_cast<Window*>(data)); }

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

// Shows, raises and focuses a window the user asked for. A window manager that keeps windows
// from stealing the focus (openbox) weighs a request by its time against the user's last input:
// without a time (GTK has none until this program has had input of its own) a new window is
// mapped under the one in front, and an activation may focus it but leaves it there. The X
// server's time now is when the user asked, so it goes on the window and on the activation.
void raise_for_user(Window& w) {
  GtkWindow* gw = GTK_WINDOW(w.widget);
  gtk_window_deiconify(gw);
  gtk_widget_realize(w.widget);
  GdkWindow* gdk_window = gtk_widget_get_window(w.widget);
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) {
    gtk_widget_show(w.widget);
    gtk_window_present(gw);
    return;
  }
  const guint32 now = gdk_x11_get_server_time(gdk_window);
  gdk_x11_window_set_user_time(gdk_window, now);
  gtk_widget_show(w.widget);
  gtk_window_present_with_time(gw, now);
}

}  // namespace

// A page that was given up is loaded again when its window is opened again.
void App::Impl::revive(Window& w) {
  if (!w.given_up) return;
  w.given_up = false;
  w.restarts = 0;
  util::log("[shell] the page of {} is opened again; reloading", w.label);
  webkit_web_view_load_uri(w.view, w.uri.c_str());
}

void App::Impl::forget_window(Window& w) {
  if (w.steady_source) g_source_remove(w.steady_source);
  g_signal_handlers_disconnect_by_data(w.widget, &w);
  g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(w.widget), &w);
  g_signal_handlers_disconnect_by_data(w.view, &w);
  g_signal_handlers_disconnect_by_data(w.ucm, &w);
  webkit_user_content_manager_unregister_script_message_handler(w.ucm, kChannel);
  for (auto it = replies.begin(); it != replies.end();)
    it = it->second.window == w.label ? replies.erase(it) : std::next(it);
  windows.erase(w.label);
}

std::expected<void, std::string> App::Impl::create_window(const WindowOptions& o) {
  if (!on_main_thread()) return std::unexpected("windows are made on the main thread");
  if (o.label.empty()) return std::unexpected("a window needs a label");
  if (find(o.label)) return std::unexpected(fmt::format("a window labelled {} exists", o.label));

  auto win = std::make_unique<Window>();
  Window& w = *win;
  w.app = this;
  w.label = o.label;
  w.hide_on_close = o.hide_on_close;
  w.transparent = o.transparent;
  w.managed = o.managed;
  w.on_page_load = o.on_page_load;
  w.uri = page_uri(o.page);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  Ref<WebKitUserScript> script = Ref<WebKitUserScript>::adopt(
      webkit_user_script_new(detail::kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(ucm, script.get());
  for (const std::string& text : o.init_scripts) {
    Ref<WebKitUserScript> extra = Ref<WebKitUserScript>::adopt(
        webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(ucm, extra.get());
  }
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
  choose_renderer(w);

  // A window the window manager leaves alone is override-redirect from its creation on: a window
  // manager that reads the flag when a window is created (weston's) manages any other, and focuses
  // it when it shows. GTK makes its popups so.
  const bool popup = !o.managed && GDK_IS_X11_DISPLAY(gdk_display_get_default());
  GtkWidget* widget = gtk_window_new(popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  w.widget = widget;
  GtkWindow* gw = GTK_WINDOW(widget);
  gtk_window_set_title(gw, o.title.empty() ? config.product_name.c_str() : o.title.c_str());
  gtk_window_set_default_size(gw, o.width, o.height);
  gtk_window_set_resizable(gw, o.resizable);
  if (!o.resizable) gtk_widget_set_size_request(widget, o.width, o.height);
  if (o.min_size) {
    GdkGeometry hints{};
    hints.min_width = o.min_size->first;
    hints.min_height = o.min_size->second;
    gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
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
    GdkScreen* screen = gtk_widget_get_screen(widget);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
    g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), &w);
  } else if (o.background) {
    GdkRGBA colour{(*o.background)[0], (*o.background)[1], (*o.background)[2], (*o.background)[3]};
    webkit_web_view_set_background_color(w.view, &colour);
    paint_window_background(widget, colour);
  }
  gtk_container_add(GTK_CONTAINER(widget), view_widget);

  g_signal_connect(w.ucm, "script-message-with-reply-received::tolvi",
                   G_CALLBACK(detail::on_script_message), &w);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_process_terminated), &w);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), &w);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), &w);
  g_signal_connect_after(widget, "realize", G_CALLBACK(on_realize), &w);
  g_signal_connect(widget, "map-event", G_CALLBACK(on_map_event), &w);

  const bool first_view = windows.empty();
  windows.emplace(o.label, std::move(win));
  webkit_web_view_load_uri(w.view, w.uri.c_str());
  // The first load has launched the web process and opened WebKit's GL display here.
  if (first_view) release_gl_warmup();
  gtk_widget_show(view_widget);
  if (o.visible && may_show(w)) {
    gtk_widget_show(widget);
  } else {
    // A window made hidden gets its size now all the same: its page then lays out at that size
    // while it loads, and is not laid out again (from nothing) before its first frame at the show.
    gtk_widget_realize(widget);
  }
  return {};
}

// ---- App: windows ------------------------------------------------------------------------------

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
    if (may_show(w)) gtk_widget_show(w.widget);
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

void App::bring_forward(std::string label) {
  impl_->with_window(std::move(label), [](Window& w) {
    Impl::revive(w);
    raise_for_user(w);
  });
}

void App::show_without_focus(std::string label) {
  impl_->with_window(std::move(label), [](Window& w) {
    Impl::revive(w);
    if (!may_show(w)) return;
    GtkWindow* gw = GTK_WINDOW(w.widget);
    gtk_window_deiconify(gw);
    // Read at the map: a window mapped this way says it wants no focus.
    const gboolean focus_on_map = gtk_window_get_focus_on_map(gw);
    gtk_window_set_focus_on_map(gw, FALSE);
    gtk_widget_show(w.widget);
    gtk_window_set_focus_on_map(gw, focus_on_map);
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

}  // namespace tolvi::shell

namespace tolvi::shell {

const char* guard_script() { return detail::kGuardScript; }

}  // namespace tolvi::shell
