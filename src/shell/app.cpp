// The application: its plugins and managed state, the event loop, the builder that sets it up,
// and the hand-over of a second launch.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "shell/app_impl.h"

#include <gdk/gdkx.h>

#include "shell/gl_warmup.h"
#include "util/log.h"
#include "util/own_env.h"
#include "util/start_in_place.h"
#include "util/timeline.h"

namespace tolvi::shell {

namespace {

// The kind of display GTK opened: -1 until it opened one, then 1 for X11 and 0 for Wayland.
std::atomic<int> g_display_is_x11{-1};

// Why GTK opened no display: what the environment named, and that neither opened.
std::string cannot_open_display() {
  const auto named = [](const char* variable) {
    const char* value = std::getenv(variable);
    return value ? fmt::format("{}={}", variable, value) : fmt::format("no {}", variable);
  };
  return fmt::format("cannot open the display (neither X11 nor Wayland: {}, {})", named("DISPLAY"),
                     named("WAYLAND_DISPLAY"));
}

#ifdef TOLVI_TEST_HOOKS
// TOLVI_TEST_REGISTER_GATE: a file the launch waits for (a minute at most) before it looks for a
// running copy, so that a test can have another copy start first.
void wait_for_register_gate() {
  const char* gate = std::getenv("TOLVI_TEST_REGISTER_GATE");
  if (!gate || !*gate) return;
  for (int i = 0; i < 600 && access(gate, F_OK) != 0; ++i) g_usleep(100 * 1000);
}
#endif

// The process of the copy that holds the application's name on the session bus.
std::optional<pid_t> running_copy(GApplication* app) {
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (!bus) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", g_application_get_application_id(app)),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  if (pid == 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// The unique bus name of the connection that holds the name `app_id` on `bus`; none when no
// connection holds it.
std::optional<std::string> name_owner(GDBusConnection* bus, const char* app_id) {
  if (!bus) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", app_id), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      nullptr);
  if (!reply) return std::nullopt;
  const gchar* name = nullptr;
  g_variant_get(reply, "(&s)", &name);
  std::string owner = name ? name : "";
  g_variant_unref(reply);
  return owner;
}

// The running copy `owner` (process `running`) did not take this launch: it was becoming its next
// version in its own process (an update's restart) and answered kStartOver, or it went without an
// answer. Once the copy after it holds the name `app_id` on `bus`, the launch starts over in this
// process as a fresh launch, and hands over to that one; where none comes (the process is gone,
// or nothing changed within a minute), it starts over all the same, and runs as the program
// where no copy holds the name. Returns only when this process could not start again.
void start_over(GDBusConnection* bus, const char* app_id, const std::string& owner,
                std::optional<pid_t> running, const std::vector<std::string>& args) {
  util::log("[shell] the running copy did not take this launch (it is starting again): the launch "
            "starts over once the copy after it runs");
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    const std::optional<std::string> now = name_owner(bus, app_id);
    if (now && *now != owner) break;
    if (!now && running && kill(*running, 0) != 0 && errno == ESRCH) break;
    g_usleep(100 * 1000);
  }
  util::start_in_place("/proc/self/exe", args);
  util::log("[shell] this launch could not start over: {}", std::strerror(errno));
}

// Hands a later launch to the single-instance callback; GTK thread.
void take_launch(App::Impl* impl, GApplicationCommandLine* cmdline) {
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
}

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  // This launch's own command line was read at start; only later launches are handed over.
  if (!g_application_command_line_get_is_remote(cmdline)) return 0;
  {
    std::lock_guard lock(impl->launches_mu);
    switch (impl->launches) {
      case App::Impl::Launches::Taken:
        break;
      case App::Impl::Launches::Held:
        util::log("[shell] a second launch waits: this copy may be starting again as its new "
                  "version");
        impl->held_launches.push_back(
            static_cast<GApplicationCommandLine*>(g_object_ref(cmdline)));
        return 0;
      case App::Impl::Launches::PassedOn:
        util::log("[shell] a second launch is passed on to the new version");
        return kStartOver;
    }
  }
  take_launch(impl, cmdline);
  return 0;
}

}  // namespace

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

void App::hold_launches() {
  std::lock_guard lock(impl_->launches_mu);
  impl_->launches = Impl::Launches::Held;
}

void App::let_launches_go() {
  std::vector<GApplicationCommandLine*> held;
  {
    std::lock_guard lock(impl_->launches_mu);
    impl_->launches = Impl::Launches::Taken;
    held.swap(impl_->held_launches);
  }
  if (held.empty()) return;
  run_on_main([weak = std::weak_ptr<Impl>(impl_), held = std::move(held)] {
    auto self = weak.lock();
    for (GApplicationCommandLine* launch : held) {
      if (self) take_launch(self.get(), launch);
      g_object_unref(launch);  // answers the launch
    }
  });
}

void App::pass_launches_on() {
  std::vector<GApplicationCommandLine*> held;
  {
    std::lock_guard lock(impl_->launches_mu);
    impl_->launches = Impl::Launches::PassedOn;
    held.swap(impl_->held_launches);
  }
  for (GApplicationCommandLine* launch : held) {
    g_application_command_line_set_exit_status(launch, kStartOver);
    g_object_unref(launch);
  }
  if (!held.empty())
    util::log("[shell] {} second launch(es) passed on to the new version", held.size());
  // The answers leave before the process is replaced, which would cut them off.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl_->gapp)))
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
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
  // Where an X display opens, GTK goes only to it, under a Wayland session too: as Wayland
  // toplevels the pill and the words layer would take the keyboard (their no-focus settings are
  // X11's), and the keys and pastes sent through the X server would then reach no window. Where
  // none opens (no DISPLAY, or one that names no X server), GTK goes to the Wayland display.
  gdk_set_allowed_backends(x11_client() ? "x11" : "wayland");
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(cannot_open_display());
  g_display_is_x11.store(GDK_IS_X11_DISPLAY(gdk_display_get_default()) ? 1 : 0);
  util::startup_step("gtk init");

  auto flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!impl->single) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  impl->gapp = gtk_application_new(impl->config.app_id.c_str(), flags);
  g_signal_connect(impl->gapp, "command-line", G_CALLBACK(on_command_line), impl.get());

#ifdef TOLVI_TEST_HOOKS
  wait_for_register_gate();
#endif
  GErrorOut err;
  // Without a session bus the registration succeeds as a lone copy.
  if (!g_application_register(G_APPLICATION(impl->gapp), nullptr, err.out()))
    return std::unexpected(fmt::format("the application could not register: {}", err.message()));
  util::startup_step("application registered");
  if (g_application_get_is_remote(G_APPLICATION(impl->gapp))) {
    // Another copy runs: hand it this launch's command line and working folder, then end.
    GApplication* gapp = G_APPLICATION(impl->gapp);
    const std::optional<pid_t> running = running_copy(gapp);
    // Kept past the run, which lets go of the application's own hold on it.
    Ref<GDBusConnection> bus = Ref<GDBusConnection>::ref(g_application_get_dbus_connection(gapp));
    const std::string app_id = impl->config.app_id;
    const std::optional<std::string> owner = name_owner(bus.get(), app_id.c_str());
    if (impl->single && impl->single->before_hand_over())
      impl->single->before_hand_over()(running);
    std::vector<char*> argv;
    for (auto& a : impl->args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int status = g_application_run(gapp, static_cast<int>(impl->args.size()), argv.data());
    if (status != 0 && owner) start_over(bus.get(), app_id.c_str(), *owner, running, impl->args);
    std::fflush(stdout);
    std::_Exit(status == 0 ? 0 : 1);
  }

  std::string data_dir = fmt::format("{}/{}/webkit", g_get_user_data_dir(), impl->config.app_id);
  std::string cache_dir = fmt::format("{}/{}/webkit", g_get_user_cache_dir(), impl->config.app_id);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  impl->web_context =
      Ref<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data));
  g_object_unref(data);
  WebKitWebContext* ctx = impl->web_context.get();
  // Every page comes from the program itself, but its pages share stylesheets and fonts, and a
  // preloaded font is only found again through the memory cache: without it each is fetched
  // twice and a settings page waits on its fonts the longer.
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  detail::register_page_scheme(ctx, impl.get());
  util::startup_step("web context");

  std::unique_ptr<App> app(new App(impl));
  for (auto& p : impl->plugins) {
    auto done = p->init(*app);
    if (!done) return std::unexpected(fmt::format("plugin {}: {}", p->name(), done.error()));
  }
  util::startup_step("plugins");
  // The GL driver the first web view needs loads beside the setup. Not sooner: while it loads,
  // no other thread can be started or load a library, and the plugins start theirs.
  if (impl->config.gl_beside_setup) warm_up_gl();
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

namespace {

struct XScreen {
  bool opens = false;       // DISPLAY names an X server that takes this client
  bool composited = false;  // a compositing manager holds the screen's selection
};

// The X display DISPLAY names, as it is when first asked (at start, before GTK opens a display,
// so through a connection of its own).
const XScreen& x_screen() {
  static const XScreen screen = [] {
    XScreen s;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return s;
    Display* d = XOpenDisplay(name);
    if (!d) return s;
    s.opens = true;
    const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    s.composited = XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False)) != None;
    XCloseDisplay(d);
    return s;
  }();
  return screen;
}

}  // namespace

bool x11_client() {
  const int opened = g_display_is_x11.load();
  if (opened >= 0) return opened == 1;
  return x_screen().opens;
}

void prepare_environment() {
  // WebKit's watch over the whole system's memory reads /proc/meminfo a byte at a time every one
  // to five seconds, for as long as the program runs; our pages are small and come from the
  // program itself, so it would only wake an idle program. Each web process still watches its
  // own memory. A value the user set holds.
  if (!std::getenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"))
    util::set_own_env("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
  // GTK goes only to the X display where one opens (Builder::build): a GDK_BACKEND that a
  // Wayland session sets for its programs would leave it nothing to open. The programs this one
  // starts get the session's value back (util/own_env.h).
  if (x11_client() && std::getenv("GDK_BACKEND")) util::set_own_env("GDK_BACKEND", "x11");
  // Transparent pages need the DMA-BUF renderer on a composited screen: only its accelerated mode
  // clears each frame, so a clear page never keeps its earlier frames (window.cpp). Where nothing
  // composites, every page is drawn in software, and there the DMA-BUF renderer's web process
  // crashes once the pill is shown beside an open settings page (both pages share the process);
  // the older renderer does not. The renderer is chosen once per run, so a compositing manager
  // that starts after the program is drawn for without it. A WEBKIT_DISABLE_DMABUF_RENDERER the
  // user set holds either way.
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
  // A Wayland compositor always composites; only an X screen is asked.
  if (x11_client() && !x_screen().composited)
    util::set_own_env("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
}

}  // namespace tolvi::shell
