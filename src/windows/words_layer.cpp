#include "windows/words_layer.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "rt/clock.h"
#include "settings/store.h"
#include "shell/main_thread.h"
#include "util/log.h"
#include "util/session_kind.h"
#include "util/saturate.h"

namespace tolvi::fx {

using json = nlohmann::json;
using namespace std::chrono_literals;
using dictation::GHOST_DRAWN;
using dictation::GHOST_GENERATION;
using dictation::Point;
using dictation::WORDS_LAYER_ACTIVE;

std::atomic<bool> FX_READY{false};

namespace {

// Scripts waiting for the page. The ready flag is read and written under the same lock, so a
// script is either queued before the flush takes the queue or handed to the page after it, in
// the order of the calls. Never destroyed: the layer's threads may outlive main().
struct FxQueue {
  std::mutex mutex;
  std::deque<std::string> scripts;
};
FxQueue& FX_QUEUE = *new FxQueue;

// Whether a compositing manager blends the screen; written on the main thread.
std::atomic<bool> g_composited{false};

constexpr double kWidth = 400;
constexpr double kHeight = 300;
constexpr auto kHideAfterFade = 520ms;
// A page that never says it has painted itself empty does not keep the layer up for longer.
constexpr auto kHideAtTheLatest = 3s;

// Each clear asks the page to say when it has painted nothing, under a number of its own (holds
// and previews count their generations apart, so a generation may come again).
std::atomic<std::uint64_t> g_hide_asked{0};
// Main thread: the clear whose layer is due to hide (its fade is over), and the one the page last
// said it has painted nothing for.
std::uint64_t g_hide_due = 0;
std::uint64_t g_painted_empty = 0;
constexpr auto kPreviewStep = 330ms;

json coordinate(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json pair_of(Point p) { return json::array({coordinate(p.x), coordinate(p.y)}); }

bool turned_off_by_environment() {
  const char* value = std::getenv("BROV_DICTATION_FX");
  return value != nullptr && std::string_view(value) == "0";
}

// In a Wayland session the layer is an X11 window on Xwayland, and the compositor, not the X
// server, decides which window a click goes to: mutter (43) and weston give an X11 window every
// click over it whatever its input shape (mutter as soon as the window draws again). Over the
// monitor the layer would take all of the user's clicks.
bool clicks_pass_through() { return !util::is_wayland(); }

// Main thread: the page the waiting scripts were for is gone with its window.
void forget_page() {
  std::lock_guard lock(FX_QUEUE.mutex);
  FX_READY.store(false);
  FX_QUEUE.scripts.clear();
}

// Main thread: the layer goes with the compositing manager; it would be painted opaque now.
void remove_layer(shell::App* app) {
  if (!app->has_window(kLayerLabel)) return;
  app->hide_window(kLayerLabel);
  app->close_window(kLayerLabel);
  forget_page();
}

void on_composited_changed(shell::App* app, bool composited) {
  if (g_composited.exchange(composited) == composited) return;
  if (composited) {
    util::log("[fx] a compositing manager runs: the words' layer can be shown");
    if (words_layer_enabled()) create_words_layer(app);
  } else {
    util::log("[fx] the compositing manager has gone: the words' layer is off until one runs");
    remove_layer(app);
  }
}

// Main thread: the layer over `monitor` (physical px), click-through, then shown. A window whose
// clicks could not be let through is never shown.
void show_over(shell::App* app, const shell::Monitor& monitor) {
  app->place_window(kLayerLabel, util::saturate_i32(monitor.x), util::saturate_i32(monitor.y),
                    util::saturate_u32(monitor.width), util::saturate_u32(monitor.height));
  if (!app->set_input_shape(kLayerLabel, std::vector<shell::PageRect>{})) return;
  if (!g_composited.load()) return;
  app->show_window(kLayerLabel);
}

std::string point_text(const std::optional<std::pair<double, double>>& p) {
  if (!p) return "none";
  return fmt::format("({}, {})", p->first, p->second);
}

std::optional<Point> read_point(dictation::PointGuard guard) { return *guard; }

// Main thread: hides the layer once its hold is over, its fade is due and its page has painted
// nothing; a hidden window shows its last frame again when shown, before its page paints anew.
void hide_when_empty(shell::App* app) {
  if (WORDS_LAYER_ACTIVE.load() || g_hide_due == 0 || g_hide_due != g_hide_asked.load() ||
      g_painted_empty != g_hide_due)
    return;
  app->hide_window(kLayerLabel);
}

}  // namespace

// ---- the gate and the window -------------------------------------------------------------------

bool words_layer_enabled() {
  if (turned_off_by_environment()) return false;
  return settings_window::settings_snapshot().preview && g_composited.load() &&
         clicks_pass_through();
}

void start_words_layer(shell::App* app) {
  dictation::WordsLayerLinks links;
  links.enabled = [] { return words_layer_enabled(); };
  links.clear_ghost = [](shell::App* a) { clear_ghost(a); };
  links.place = [](shell::App* a, dictation::PillRect pill, std::uint64_t hold) {
    place_words_layer(a, pill, hold);
  };
  links.show_ghost = [](shell::App* a, std::string words, bool polished) {
    show_ghost(a, std::move(words), polished);
  };
  links.preview_ghost = [](shell::App* a, Point point, std::uint64_t generation,
                           std::vector<std::string> texts) {
    preview_ghost(a, point, generation, std::move(texts));
  };
  links.send = [](shell::App* a, const json& message) { send_fx(a, message); };
  links.ghost_awaiting = [](shell::App* a) { ghost_awaiting(a); };
  dictation::set_words_layer_links(std::move(links));

  g_composited.store(app->composited());
  app->watch_composited([app](bool composited) { on_composited_changed(app, composited); })
      .release();
  if (turned_off_by_environment()) return;
  if (!clicks_pass_through()) {
    util::log(
        "[fx] a Wayland session: the words' layer is off (the compositor would give it the clicks "
        "over the whole monitor)");
    return;
  }
  if (!g_composited.load()) {
    util::log(
        "[fx] nothing composites the screen: the words' layer is off until a compositing manager "
        "runs (its window would be painted opaque over the desktop)");
    return;
  }
  if (words_layer_enabled()) create_words_layer(app);
}

bool create_words_layer(shell::App* app) {
  if (!app || !g_composited.load()) return false;
  if (app->has_window(kLayerLabel)) return true;
  shell::WindowOptions o = shell::overlay_window(kLayerLabel, "fx.html", "Tolvi words",
                                                 static_cast<int>(kWidth), static_cast<int>(kHeight));
  o.init_scripts = {shell::guard_script()};
  o.on_page_load = [app](bool started) { on_words_layer_load(app, started); };
  if (auto made = app->create_window(o); !made) {
    util::log("[fx] the words' layer could not be created: {}", made.error());
    return false;
  }
  // Click-through before it is ever shown: a monitor-sized window must never take the clicks.
  if (!app->set_input_shape(kLayerLabel, std::vector<shell::PageRect>{})) {
    util::log("[fx] the words' layer could not be created: its window cannot let clicks through");
    app->close_window(kLayerLabel);
    forget_page();
    return false;
  }
  return true;
}

// ---- messages ----------------------------------------------------------------------------------

std::string fx_script(const json& message) {
  return "window.brovFx&&window.brovFx(" +
         message.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
}

void send_fx(shell::App* app, const json& message) {
  std::string script = fx_script(message);
  std::lock_guard lock(FX_QUEUE.mutex);
  if (FX_READY.load()) {
    if (app) app->eval(kLayerLabel, std::move(script));
    return;
  }
  if (FX_QUEUE.scripts.size() > kQueueLimit) FX_QUEUE.scripts.clear();
  FX_QUEUE.scripts.push_back(std::move(script));
}

void on_words_layer_load(shell::App* app, bool started) {
  std::lock_guard lock(FX_QUEUE.mutex);
  if (started) {
    FX_READY.store(false);
    return;
  }
  FX_READY.store(true);
  std::deque<std::string> waiting;
  waiting.swap(FX_QUEUE.scripts);
  if (app)
    for (auto& script : waiting) app->eval(kLayerLabel, std::move(script));
}

json screen_message(const shell::Monitor& monitor, std::string_view motion) {
  return json{{"motion", motion},
              {"scale", coordinate(monitor.scale)},
              {"type", "screen"},
              {"x", monitor.x},
              {"y", monitor.y}};
}

json ghost_message(std::string_view text, Point at, std::optional<Point> from, bool polished) {
  return json{{"at", pair_of(at)},
              {"box", nullptr},
              {"from", from ? pair_of(*from) : json(nullptr)},
              {"polished", polished},
              {"text", last_chars(text, kGhostChars)},
              {"type", "ghost"}};
}

std::string last_chars(std::string_view text, std::size_t n) {
  std::size_t start = text.size();
  for (std::size_t seen = 0; start > 0 && seen < n;) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
  }
  return std::string(text.substr(start));
}

// ---- placement ---------------------------------------------------------------------------------

std::optional<shell::Monitor> monitor_at_point(shell::App* app, double x, double y) {
  return shell::run_on_main_wait([app, x, y] { return app->monitor_at(x, y); });
}

std::optional<shell::Monitor> primary_monitor(shell::App* app) {
  return shell::run_on_main_wait([app] { return app->primary_monitor(); });
}

void place_words_layer(shell::App* app, dictation::PillRect pill, std::uint64_t hold) {
  const auto pointer = shell::run_on_main_wait([app] { return app->pointer_position(); });
  util::log("[dictation] ghost at {} ({})", point_text(pointer), pointer ? "pointer" : "nowhere");
  // A newer hold owns the words point now.
  if (GHOST_GENERATION.load() != hold) return;
  *dictation::lock_words_point() =
      pointer ? std::optional<Point>(Point{pointer->first, pointer->second}) : std::nullopt;
  if (!shell::run_on_main_wait([app] { return create_words_layer(app); })) return;
  const double x = pointer ? pointer->first : pill.x + pill.width / 2;
  const double y = pointer ? pointer->second : pill.y;
  std::optional<shell::Monitor> monitor = monitor_at_point(app, x, y);
  if (!monitor) monitor = primary_monitor(app);
  if (!monitor) return;
  if (GHOST_GENERATION.load() != hold) return;
  // The page learns its monitor before the layer shows there: words that come once it shows are
  // placed on that monitor, not dropped as lying off the one before.
  send_fx(app, screen_message(*monitor, settings_window::settings_snapshot().motion));
  shell::run_on_main([app, hold, m = *monitor] { cover_monitor(app, hold, m); });
}

void cover_monitor(shell::App* app, std::uint64_t hold, const shell::Monitor& monitor) {
  if (GHOST_GENERATION.load() != hold || !WORDS_LAYER_ACTIVE.load()) return;
  show_over(app, monitor);
}

// ---- the ghost ---------------------------------------------------------------------------------

void show_ghost(shell::App* app, std::string text, bool polished) {
  if (!words_layer_enabled() || !WORDS_LAYER_ACTIVE.load()) return;
  const std::optional<Point> at = read_point(dictation::lock_words_point());
  if (!at) return;
  GHOST_DRAWN.store(true);
  const std::optional<Point> from = read_point(dictation::lock_pill_point());
  send_fx(app, ghost_message(text, *at, from, polished));
}

void ghost_awaiting(shell::App* app) {
  if (!words_layer_enabled() || !GHOST_DRAWN.load()) return;
  send_fx(app, json{{"on", true}, {"type", "ghost-awaiting"}});
}

void clear_ghost(shell::App* app) {
  WORDS_LAYER_ACTIVE.store(false);
  if (!words_layer_enabled()) return;
  const std::uint64_t generation = GHOST_GENERATION.load();
  const std::uint64_t asked = g_hide_asked.fetch_add(1) + 1;
  send_fx(app, json{{"text", ""}, {"type", "ghost"}});
  // The page answers "fx_empty" once it has painted nothing (words_layer_empty).
  send_fx(app, json{{"id", asked}, {"type", "hide"}});
  // Hidden once the ghost has faded and the page is empty, unless a newer hold took the layer
  // meanwhile. The tests run on the main thread, where a new hold takes the layer, so none can
  // slip in between.
  std::thread([app, generation, asked] {
    rt::sleep_for(kHideAfterFade);
    if (!app) return;
    shell::run_on_main([app, generation, asked] {
      if (GHOST_GENERATION.load() != generation) return;
      g_hide_due = asked;
      hide_when_empty(app);
    });
    rt::sleep_for(kHideAtTheLatest - kHideAfterFade);
    shell::run_on_main([app, generation] {
      if (GHOST_GENERATION.load() != generation || WORDS_LAYER_ACTIVE.load()) return;
      if (!app->is_visible(kLayerLabel)) return;
      util::log("[fx] the words' layer's page did not say it was empty: hidden anyway");
      app->hide_window(kLayerLabel);
    });
  }).detach();
}

void words_layer_empty(shell::App* app, std::string_view window, std::uint64_t id) {
  if (window != kLayerLabel || !app) return;
  shell::run_on_main([app, id] {
    g_painted_empty = id;
    hide_when_empty(app);
  });
}

void preview_ghost(shell::App* app, Point point, std::uint64_t generation,
                   std::vector<std::string> texts) {
  if (!shell::run_on_main_wait([app] { return create_words_layer(app); })) return;
  std::optional<shell::Monitor> monitor = monitor_at_point(app, point.x, point.y);
  if (!monitor) monitor = primary_monitor(app);
  if (!monitor) return;
  send_fx(app, screen_message(*monitor, settings_window::settings_snapshot().motion));
  shell::run_on_main([app, m = *monitor] { show_over(app, m); });
  for (auto& text : texts) {
    rt::sleep_for(kPreviewStep);
    if (GHOST_GENERATION.load() != generation) return;
    show_ghost(app, std::move(text), false);
  }
}

#ifdef TOLVI_TEST_HOOKS
std::vector<std::string> testing::waiting() {
  std::lock_guard lock(FX_QUEUE.mutex);
  return {FX_QUEUE.scripts.begin(), FX_QUEUE.scripts.end()};
}

void testing::set_composited(bool composited) { g_composited.store(composited); }
#endif

}  // namespace tolvi::fx
