// The floor for the start-up benchmark: a bare GTK window with one web view and nothing else.
// It serves a page like the settings page through a scheme of its own, keeps the window hidden
// until the page has loaded and then shows it, as the program does with its settings window, so
// that the benchmark can time it the same way. No tray, no hotkeys, no second page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <time.h>

#include <cstdio>

namespace {

constexpr const char* kScheme = "floor";

// A page of the settings page's kind, on its own: a sidebar of sections and a panel of rows, no
// script, so that its first frame waits for nothing but WebKit.
const char* kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Tolvi</title><style>
body { margin: 0; font: 14px/1.45 sans-serif; background: #fdf9f1; color: #231f1a; display: flex; height: 100vh; }
nav { width: 220px; background: #f3ecdf; border-right: 1px solid #e2d8c6; padding: 48px 12px; box-sizing: border-box; }
nav a { display: block; padding: 8px 12px; border-radius: 8px; color: #3b342c; text-decoration: none; }
nav a.on { background: #e6dac4; font-weight: 600; }
main { flex: 1; padding: 48px 40px; overflow: auto; }
h1 { font-size: 22px; margin: 0 0 20px; }
.row { display: flex; justify-content: space-between; align-items: center; padding: 14px 0; border-bottom: 1px solid #eadfcd; }
.row p { margin: 2px 0 0; color: #6d6458; font-size: 13px; }
.switch { width: 36px; height: 20px; border-radius: 10px; background: #c7772b; }
</style></head><body>
<nav><a>Home</a><a class="on">General</a><a>Keys</a><a>Dictation</a><a>Dictionary</a><a>History</a><a>Appearance</a><a>About</a></nav>
<main><h1>General</h1>
<div class="row"><div>Start at login<p>Tolvi waits in the tray, ready for the keys.</p></div><div class="switch"></div></div>
<div class="row"><div>Sounds<p>A short sound when dictation starts and stops.</p></div><div class="switch"></div></div>
<div class="row"><div>Polish my words<p>Fixes punctuation and small slips as you speak.</p></div><div class="switch"></div></div>
<div class="row"><div>Show the words as they come<p>A preview beside the pill while you hold the keys.</p></div><div class="switch"></div></div>
<div class="row"><div>Resting pill<p>The pill stays on screen between dictations.</p></div><div class="switch"></div></div>
<div class="row"><div>Language<p>Detected from your speech unless you pick one.</p></div><div>Automatic</div></div>
</main></body></html>
)";

// Answers every address of the scheme with the page.
void on_request(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, -1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
  g_object_unref(stream);
}

// The benchmark's timeline line: "[startup] <step> at <monotonic ms>".
void step(const char* name) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::printf("[startup] %s at %.1f\n", name, static_cast<double>(now.tv_sec) * 1e3 + now.tv_nsec / 1e6);
  std::fflush(stdout);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  static constexpr const char* kEvents[] = {"page started", "page redirected", "page committed",
                                            "page finished"};
  if (event >= 0 && event < 4) step(kEvents[event]);
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (!gtk_widget_get_visible(GTK_WIDGET(window))) gtk_widget_show(GTK_WIDGET(window));
}

}  // namespace

int main(int argc, char** argv) {
  step("main");
  gtk_init(&argc, &argv);
  step("gtk init");
  // The renderer the program gives its settings window on this screen: the older renderer where
  // nothing composites, and no accelerated drawing for an opaque page.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  if (!gdk_screen_is_composited(gdk_screen_get_default()))
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, on_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        kScheme);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The same title as the settings window: the benchmark finds both by it.
  gtk_window_set_title(GTK_WINDOW(window), "Tolvi");
  gtk_window_set_default_size(GTK_WINDOW(window), 880, 640);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  const GdkRGBA cream{0xFD / 255.0, 0xF9 / 255.0, 0xF1 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &cream);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://page/settings.html#general");
  step("load asked");
  gtk_widget_show(view);
  gtk_widget_realize(window);

  std::printf("[app] ready: floor\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
