#pragma once
// The desktop application layer: the application and its plugins, windows that show the embedded
// pages, the page bridge (commands page -> native) and events (native -> pages).
// Only std and nlohmann types cross this header; GTK and WebKit stay inside src/shell/.
//
// Page side (injected into every page before its own scripts run):
//   await window.__TOLVI__.invoke(command, args)  -> the JSON answer; rejects with one sentence.
//     `args` is an object, or an ArrayBuffer / typed array to send raw bytes.
//   const stop = await window.__TOLVI__.listen(event, ({event, payload}) => ...); stop();
//   window.__TOLVI__.window.close() / minimize() / toggleMaximize() / isMaximized() / startDragging()
// Pages are addressed as "tolvi://localhost/<asset key without the leading slash>".

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "shell/main_thread.h"
#include "util/registration.h"

namespace tolvi::shell {

using Json = nlohmann::json;
// What pages receive, answers and events alike: members reach the page in the order they were
// built in (a sorted Json converts to it as it is).
using PageJson = nlohmann::ordered_json;

class App;

// What the application is made of; filled by the program from its built-in configuration.
struct Config {
  std::string app_id;        // reverse-domain identifier: the single-instance bus name
  std::string product_name;  // the application's name (notifications, default titles)
  // The bytes of an embedded asset by key ("/settings.html"), or none.
  std::function<std::optional<std::string>(std::string_view key)> find_asset;
  // The MIME type of an asset key.
  std::function<std::string(std::string_view key)> mime_type_for;
  // The content-security policy sent with an asset; every response carries one.
  std::function<std::string(std::string_view key)> csp_for;
  // Whether a framework command ("plugin:...") may be called by a window's page.
  std::function<std::expected<void, std::string>(std::string_view command,
                                                 std::string_view window_label, bool local_page)>
      check_grant;
  // The default window icon: 32 x 32 RGBA pixels, row by row from the top (empty: none).
  std::vector<std::uint8_t> icon_rgba;
  // Whether the GL driver the first web view needs loads on a thread of its own beside the setup.
  // It shortens the setup, but while it loads no thread can start, WebKit's launcher of the web
  // process among them: a start that waits on a page rather than on the setup goes without.
  bool gl_beside_setup = true;
};

// The scheme and host the embedded pages are served from.
inline constexpr std::string_view kPageOrigin = "tolvi://localhost";

struct WindowOptions {
  std::string label;  // unique; the bridge reports it for every call from this window
  std::string page;   // asset key without the leading "/", optionally with "#anchor"
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> position;  // none: centred
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  // Transparent: what the page leaves clear shows what lies below. With a compositing manager the
  // window is blended over the desktop; without one (or while none runs: the window follows the
  // screen as managers come and go) only its solid shape is shown (set_solid_shape), cut out of
  // the screen, and nothing else of the window.
  bool transparent = false;
  // False: the window manager leaves the window alone (on X it is override-redirect from its
  // creation): no frame, never focused, above the windows it manages when shown. For overlays
  // such as the pill.
  bool managed = true;
  bool always_on_top = false;
  bool focus = true;         // takes the keyboard focus when shown
  bool skip_taskbar = false;
  bool hide_on_close = false;  // the window manager's close hides the window instead of ending it
  // The smallest size the user may give the window; none: no limit of its own.
  std::optional<std::pair<int, int>> min_size;
  // Background of the window and its web view while the page paints (red, green, blue, alpha in
  // 0..1); none: the theme's.
  std::optional<std::array<double, 4>> background;
  // Scripts run in the page at document start, after the bridge and before the page's own, in
  // this order.
  std::vector<std::string> init_scripts;
  // Called on the GTK thread when the page starts loading (true) and when it has loaded (false).
  std::function<void(bool started)> on_page_load;
};

// An overlay such as the pill or the words layer: created hidden at (0, 0), transparent, not
// resizable, left alone by the window manager (no frame, never focused, above its windows) and
// not listed in the taskbar.
inline WindowOptions overlay_window(std::string label, std::string page, std::string title,
                                    int width, int height) {
  WindowOptions o;
  o.label = std::move(label);
  o.page = std::move(page);
  o.title = std::move(title);
  o.width = width;
  o.height = height;
  o.position = std::make_pair(0, 0);
  o.visible = false;
  o.resizable = false;
  o.decorations = false;
  o.transparent = true;
  o.managed = false;
  o.always_on_top = true;
  o.focus = false;
  o.skip_taskbar = true;
  return o;
}

// A monitor: position and size in physical px, and its scale factor.
struct Monitor {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1;
};

// A rectangle of a page in CSS px: left, top, width, height.
using PageRect = std::array<double, 4>;

// A rectangle of a page with rounded corners of `radius` CSS px.
struct PageShape {
  PageRect rect{};
  double radius = 0;
  bool operator==(const PageShape&) const = default;
};

// The answer channel of one page command. Answers exactly once, from any thread; a reply dropped
// without an answer answers with an error so the page never waits forever.
class Reply {
 public:
  Reply() = default;
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void answer(std::expected<PageJson, std::string> result);
  void ok(PageJson value) { answer(std::move(value)); }
  void fail(std::string sentence) { answer(std::unexpected(std::move(sentence))); }
  explicit operator bool() const { return static_cast<bool>(state_); }

  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// One call of a program command from a page.
struct Call {
  std::string command;
  Json args;                         // the JSON payload (normally an object)
  std::optional<std::string> bytes;  // set instead when the page sent raw bytes
  std::string window;                // label of the calling window (known natively)
  Reply reply;
};

// Handles program commands; returns false when it does not know the name (the page then gets
// "Command {} not found" and `call.reply` must be left untouched).
using CommandHandler = std::function<bool(Call& call, App& app)>;

// A plugin: set up in the order it was added, on the GTK thread, while the application is built.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual std::expected<void, std::string> init(App& app) {
    (void)app;
    return {};
  }
};

// Single instance over the session bus: a later launch hands its arguments and working folder to
// the running copy (the callback runs there on the GTK thread) and exits with status 0. A copy
// about to be replaced by another program in its process (App::pass_launches_on) answers
// kStartOver instead: the launch then waits for the copy that holds the name next and starts
// over, handing over to it (or running as the program itself, where none comes).
class SingleInstance : public Plugin {
 public:
  using Callback =
      std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;
  // Runs in the later launch, before it hands over: the running copy's process, where the
  // session bus names it.
  using BeforeHandOver = std::function<void(std::optional<pid_t> running)>;
  explicit SingleInstance(Callback on_second_launch, BeforeHandOver before_hand_over = {})
      : callback_(std::move(on_second_launch)), before_hand_over_(std::move(before_hand_over)) {}
  std::string_view name() const override { return "single-instance"; }
  const Callback& callback() const { return callback_; }
  const BeforeHandOver& before_hand_over() const { return before_hand_over_; }

 private:
  Callback callback_;
  BeforeHandOver before_hand_over_;
};

// What a running copy answers a later launch it did not take.
inline constexpr int kStartOver = 75;

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  const Config& config() const;
  // The arguments of this launch, the program path first.
  const std::vector<std::string>& args() const;

  // Runs the event loop until exit() is asked for; returns the status it carried.
  int run();
  // Asks the event loop to end with `status` (any thread).
  void exit(int status);

  // Windows. create_window and the queries run on the GTK thread only; the others may be called
  // from any thread and act on the GTK thread (a missing label is ignored).
  std::expected<void, std::string> create_window(const WindowOptions& options);
  bool has_window(std::string_view label) const;
  bool is_visible(std::string_view label) const;
  // Whether the window has the keyboard focus.
  bool has_focus(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  void show_window(std::string label);
  void hide_window(std::string label);
  void focus_window(std::string label);
  // Un-minimises, shows, raises above every other window and focuses the window, as a request the
  // user made now (window managers that keep windows from stealing the focus honour it).
  void bring_forward(std::string label);
  // Un-minimises and shows the window without giving it the keyboard focus: the window in front
  // keeps it (the window manager may keep the new window behind that one).
  void show_without_focus(std::string label);
  void close_window(std::string label);
  // Loads another page of the embedded assets in a window.
  void navigate(std::string label, std::string page);
  // Evaluates a script in a window's page; waits in order until the page is ready.
  void eval(std::string label, std::string script);

  // Geometry, GTK thread only; every query gives none without a display or the window.
  // The pointer's position on the screen in physical px.
  std::optional<std::pair<double, double>> pointer_position() const;
  // The monitor that holds a point (physical px), and the primary (else the first) monitor.
  std::optional<Monitor> monitor_at(double x, double y) const;
  std::optional<Monitor> primary_monitor() const;
  // A window's inner position (physical px) and scale factor.
  std::optional<std::pair<int, int>> window_position(std::string_view label) const;
  // A window's inner size (physical px), shown or not.
  std::optional<std::pair<int, int>> window_size(std::string_view label) const;
  std::optional<double> window_scale(std::string_view label) const;
  // Moves and sizes a window (physical px); false without the window.
  bool place_window(std::string_view label, int x, int y, unsigned width, unsigned height);
  // Where a window takes the pointer, in page px: none = everywhere; an empty list = nowhere (clicks
  // go through to what lies below). Kept across hiding and showing, and set again at every show
  // (a window manager that frames a window copies its shape when it changes). False without the
  // window, or when the display cannot shape a window's input (nothing is changed then).
  bool set_input_shape(std::string_view label, const std::optional<std::vector<PageRect>>& rects);
  // Where a transparent window's page is solid, in page px: what the window shows while no
  // compositing manager runs (nothing when empty). Kept across hiding and showing.
  bool set_solid_shape(std::string_view label, std::vector<PageShape> shapes);
  // Whether a compositing manager blends transparent windows over what lies below.
  bool composited() const;
  // Calls `handler` on the GTK thread with the new answer of composited() whenever a compositing
  // manager starts or ends, until the handle is destroyed or reset. GTK thread only.
  util::Registration watch_composited(std::function<void(bool composited)> handler);

  // Events: to native listeners and to every page that listens (emit), or to one window's page.
  void emit(std::string event, PageJson payload);
  void emit_to(std::string label, std::string event, PageJson payload);
  // Native listeners run on the GTK thread. One listens until its handle is destroyed or reset
  // (release() keeps it for the life of the application); the handle may outlive the application.
  util::Registration listen(std::string event, std::function<void(const Json& payload)> handler);

  // Later launches while this process is about to become another program (an update's restart),
  // any thread. Held, each waits for its answer. Let go, the held ones (and those to come) go to
  // the single-instance callback as before. Passed on, the held ones and those to come until the
  // process is replaced are answered kStartOver; pass_launches_on returns once those answers are
  // on the bus.
  void hold_launches();
  void let_launches_go();
  void pass_launches_on();

  // Plugins by type.
  template <typename T>
  T* plugin() const {
    for (Plugin* p : plugins())
      if (auto* t = dynamic_cast<T*>(p)) return t;
    return nullptr;
  }
  std::vector<Plugin*> plugins() const;

  // Managed state: one shared value per type; the first value put in stays.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    return put_state(typeid(T), std::move(value));
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(get_state(typeid(T)));
  }

  struct Impl;

 private:
  friend class Builder;
  explicit App(std::shared_ptr<Impl> impl);
  bool put_state(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> get_state(std::type_index type) const;

  std::shared_ptr<Impl> impl_;
};

class Builder {
 public:
  explicit Builder(Config config);
  Builder(Builder&&) noexcept;
  ~Builder();

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& invoke_handler(CommandHandler handler);
  // Runs once on the GTK thread after every plugin is set up, before the event loop.
  Builder& setup(std::function<std::expected<void, std::string>(App&)> hook);

  // Builds the application for this launch's arguments (program path first). With the
  // single-instance plugin, a launch that finds a running copy hands its arguments over and ends
  // the process with status 0 here. Errors: no display, a plugin or the setup hook failing.
  std::expected<std::unique_ptr<App>, std::string> build(std::vector<std::string> args);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Whether the program is an X11 client: once GTK opened its display, whether that is an X
// display; before, whether DISPLAY names an X server that opens (asked once). Its windows,
// clipboard and keys then all go to that display, under a Wayland session too (on Xwayland);
// only without one does GTK draw for Wayland.
bool x11_client();

// Environment settings for GTK and the web views; call first in the process, before any thread
// starts. Programs the process starts do not inherit them (util/own_env.h).
void prepare_environment();

// The guard script for WindowOptions::init_scripts: no context menu outside text fields, and none
// of the browser keys for reload, print, view source, find or the developer tools.
const char* guard_script();

}  // namespace tolvi::shell
