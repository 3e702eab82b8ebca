// The words layer on a real desktop: the program's own layer window and page over a
// desktop-coloured window, driven the way a hold drives it (the pill's show places the layer, the
// live words draw the ghost), with a compositing manager (xcompmgr) and without one, on a monitor
// right of the screen's origin and at scale 2; looked at through the screen's pixels and clicked
// through XTEST.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <cairo.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "dictation/hold.h"
#include "dictation/pill.h"
#include "windows/words_layer.h"
#include "harness.h"
#include "support/lines.h"
// Xlib's macros last.
#include "desktop/scene.h"
#include "desktop/screen.h"
#include <X11/extensions/Xrandr.h>

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const Json kPress = {{"state", "press"}, {"locked", false}, {"sounds", false}, {"volume", 70}, {"offline", false}};

// An X server of the test's own, 2560 x 800, whose one monitor is its right half (a RandR monitor
// holding the server's one output), as a desktop whose screen lies right of the origin shows it.
// GTK counts only monitors with a connected output, and Xvfb has a single output, so this is as
// near to a second monitor as Xvfb comes. The programs this process starts from now on use it.
class RightHalfMonitor {
 public:
  RightHalfMonitor() {
    server_ = std::make_unique<RunningProgram>(std::vector<std::string>{
        "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "2560x800x24", "-nolisten", "tcp",
        "-noreset"});
    if (!server_->wait_until([&] { return !server_->lines().empty(); }, 20s)) return;
    setenv("DISPLAY", (":" + server_->lines().front()).c_str(), 1);
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    const ::Window root = DefaultRootWindow(d);
    XRRScreenResources* res = XRRGetScreenResources(d, root);
    if (res && res->noutput > 0) {
      // Taking the output replaces the monitor the server made for it.
      XRRMonitorInfo* m = XRRAllocateMonitor(d, 1);
      m->name = XInternAtom(d, "TOLVI-RIGHT", False);
      m->x = 1280;
      m->width = 1280;
      m->height = 800;
      m->mwidth = 340;
      m->mheight = 212;
      m->primary = True;
      m->outputs[0] = res->outputs[0];
      XRRSetMonitor(d, root, m);
      XRRFreeMonitors(m);
    }
    if (res) XRRFreeScreenResources(res);
    int count = 0;
    XRRMonitorInfo* got = XRRGetMonitors(d, root, True, &count);
    ok_ = got && count == 1 && got[0].x == 1280;
    if (got) XRRFreeMonitors(got);
    XCloseDisplay(d);
  }
  bool ok() const { return ok_; }

 private:
  std::unique_ptr<RunningProgram> server_;
  bool ok_ = false;
};

// The layer window as the X server shows it.
struct LayerOnScreen : ShownWindow {
  bool find(const Screen& screen) { return ShownWindow::find(screen, "Tolvi words"); }
};

// Reports `name` with the ghost's plate once it shows `words` and nothing on the page moves any
// more: its box (page px), its words, the page's size and pixel ratio.
std::string plate_probe(const std::string& name, const std::string& words) {
  return R"JS((() => {
  const want = )JS" + Json(words).dump() + R"JS(;
  const read = () => {
    const g = document.querySelector('.ghost.shown:not(.fading)');
    const said = g ? Array.from(g.querySelectorAll('.word')).map((w) => w.textContent).filter(Boolean).join(' ') : '';
    const still = document.getAnimations().every((a) => a.playState !== 'running');
    if (!g || said !== want || getComputedStyle(g).opacity !== '1' || !still) return setTimeout(read, 40);
    const r = g.getBoundingClientRect();
    window.__TOLVI__.invoke('report', { name: ')JS" + name + R"JS(', value: {
      box: [r.left, r.top, r.width, r.height], words: said, page: [innerWidth, innerHeight],
      ratio: devicePixelRatio, dark: document.documentElement.classList.contains('dark'),
      rtl: g.dir === 'rtl', tail: g.classList.contains('tail'), row: g.querySelector('.row').scrollWidth } });
  };
  read();
})())JS";
}

// The program's layer and pill over a desktop-coloured window, driven as a hold drives them.
struct LayerScene {
  Harness h;
  Screen screen;
  LayerOnScreen layer;
  Steps steps;
  std::uint64_t hold = 0;

  // A desktop window of width x height logical px.
  explicit LayerScene(int width = 1280, int height = 800) {
    shell::prepare_environment();
    h.load_web_folder();
    add_desktop(h);
    h.start = [width, height](shell::App& app) {
      ASSERT_TRUE(open_desktop(app, width, height));
      ASSERT_TRUE(dictation::create_pill_window(&app));
      fx::start_words_layer(&app);
    };
    h.done = [this](Harness&) { return steps.run(); };
    steps.then([] { return dictation::PILL_PAGE_READY.load(); });
  }

  LayerScene& then(std::function<bool()> step) {
    steps.then(std::move(step));
    return *this;
  }
  // The layer's page has loaded.
  LayerScene& loaded() {
    return then([] { return fx::FX_READY.load(); });
  }
  // The pointer at (x, y) and a hold starts: the pill shows and places the layer.
  LayerScene& hold_at(int x, int y) {
    return then([this, x, y] {
      screen.move_pointer(x, y);
      dictation::LISTENING.store(true);
      hold = dictation::HOLD_COUNTER.fetch_add(1) + 1;
      dictation::show_pill(h.app, kPress, std::nullopt, hold);
      return true;
    });
  }
  // The layer shows over `monitor` (physical px), and its page has taken the new size (the web
  // view hears of it a moment after the X server).
  LayerScene& covers(std::array<int, 4> monitor) {
    const std::string name = "sized " + Json(monitor).dump();
    then([this, monitor, name] {
      if (!layer.find(screen) || std::array<int, 4>{layer.x, layer.y, layer.width, layer.height} != monitor)
        return false;
      h.app->eval(fx::kLayerLabel, R"JS((() => {
  const want = )JS" + Json(monitor).dump() + R"JS(;
  const read = () => {
    if (Math.round(innerWidth * devicePixelRatio) !== want[2] || Math.round(innerHeight * devicePixelRatio) !== want[3])
      return setTimeout(read, 40);
    window.__TOLVI__.invoke('report', { name: )JS" + Json(name).dump() + R"JS(, value: true });
  };
  read();
})())JS");
      return true;
    });
    return then([this, name] { return h.reports.contains(name); });
  }
  // The live words, one partial result after another, and the plate once it shows the last.
  LayerScene& say(std::vector<std::string> partials, const std::string& report, bool polished = false) {
    then([this, partials, report, polished] {
      for (std::size_t i = 0; i < partials.size(); ++i)
        dictation::on_first_words(h.app, partials[i], polished && i + 1 == partials.size(), hold);
      h.app->eval(fx::kLayerLabel, plate_probe(report, partials.back()));
      return true;
    });
    return then([this, report] { return h.reports.contains(report); });
  }
  // Waits `wait` of real time, the pages going on meanwhile.
  LayerScene& after(std::chrono::milliseconds wait) {
    auto since = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    return then([since, wait] {
      if (!*since) *since = std::chrono::steady_clock::now();
      return std::chrono::steady_clock::now() - **since >= wait;
    });
  }
  LayerScene& shoot(const std::string& name) {
    return then([name] {
      save_screen(name);
      return true;
    });
  }
  int run() { return h.run(); }
};

// The pixels of the layer's place that differ from the desktop outside `keep` (screen boxes).
int foreign_pixels(const Screen& screen, const LayerOnScreen& layer,
                   const std::vector<std::array<int, 4>>& keep) {
  const Screen::Pixels p = screen.grab(layer.x, layer.y, layer.width, layer.height);
  if (p.rgb.empty()) return -1;
  int foreign = 0;
  for (int sy = layer.y; sy < layer.y + layer.height; ++sy) {
    for (int sx = layer.x; sx < layer.x + layer.width; ++sx) {
      bool kept = false;
      for (const auto& k : keep)
        kept = kept || (sx >= k[0] && sx < k[0] + k[2] && sy >= k[1] && sy < k[1] + k[3]);
      if (!kept && colour_distance(p.at(sx, sy), kDesktop) > 6) ++foreign;
    }
  }
  return foreign;
}

// The plate of `report` on the screen, grown by `margin` px (physical).
std::array<int, 4> plate_on_screen(const Json& report, const LayerOnScreen& layer, int margin) {
  const double s = report["ratio"].get<double>();
  const Json b = report["box"];
  return {layer.x + static_cast<int>(b[0].get<double>() * s) - margin,
          layer.y + static_cast<int>(b[1].get<double>() * s) - margin,
          static_cast<int>(b[2].get<double>() * s) + 2 * margin,
          static_cast<int>(b[3].get<double>() * s) + 2 * margin};
}

// The pill's box on the screen (nothing when it is not shown).
std::array<int, 4> pill_on_screen(const Screen& screen) {
  ShownWindow pill;
  if (!pill.find(screen, "Tolvi dictation")) return {0, 0, 0, 0};
  return {pill.x, pill.y, pill.width, pill.height};
}

// A blend of `over` at `alpha` on the desktop colour.
std::uint32_t blend(std::uint32_t over, double alpha) {
  std::uint32_t out = 0;
  for (int shift : {16, 8, 0}) {
    const double a = (over >> shift) & 0xff, b = (kDesktop >> shift) & 0xff;
    out |= static_cast<std::uint32_t>(std::lround(a * alpha + b * (1 - alpha))) << shift;
  }
  return out;
}

void prefer_dark(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE,
               nullptr);
}

class LayerLook : public ::testing::TestWithParam<const char*> {};

// During a hold the layer covers the monitor under the pointer: the desktop shows through it
// everywhere but where the ghost draws its plate (the honey tint over the desktop), the layer
// takes no pointer input, and a click on the window below reaches it. The ghost after a polish
// and the flight of the finished words are pictured too; once they are over and the ghost is
// drawn elsewhere, nothing of them is left on the screen.
TEST_P(LayerLook, ShowsTheDesktopThroughItExceptTheGhostAndLetsClicksThrough) {
  const std::string theme = GetParam();
  DesktopProgram compositor(DesktopProgram::Kind::Compositor);
  ASSERT_TRUE(compositor.start());
  LogCapture log;
  LayerScene scene;
  int foreign = -1, stale = -1;
  std::uint32_t plate_colour = 0, elsewhere_colour = 0;
  std::vector<std::array<int, 4>> shape{{-1, -1, -1, -1}};
  // The plate's colour a little inside its right end (so all of it is drawn), once the screen
  // shows it.
  const auto plate_shows = [&](const std::string& report, std::uint32_t& colour) {
    const auto plate = plate_on_screen(scene.h.reports[report], scene.layer, 0);
    const int px = plate[0] + plate[2] - 4, py = plate[1] + plate[3] / 2;
    colour = scene.screen.grab(px, py, 1, 1).at(px, py);
    return colour_distance(colour, kDesktop) > 40;
  };
  // The screen shows the page a while after the page has drawn (the compositing manager and a
  // loaded machine): the pixels outside `keep` are read until they are the desktop's or 15 s
  // have passed, and the last count is kept in `out`.
  const auto settles = [&](std::function<std::vector<std::array<int, 4>>()> keep, int& out) {
    auto since = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    return [&, keep, since, last] {
      const auto now = std::chrono::steady_clock::now();
      if (!*since) *since = now;
      if (now - *last < 200ms) return false;
      *last = now;
      out = foreign_pixels(scene.screen, scene.layer, keep());
      return out == 0 || now - **since > 15s;
    };
  };
  // A picture of a moment that lasts a few hundred ms: taken once the screen shows a change in
  // `area` (screen px), or after 3 s whatever it shows.
  const auto shot_when_drawn = [&](std::array<int, 4> area, std::string name) {
    auto since = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    auto before = std::make_shared<Screen::Pixels>();
    return [&, area, name, since, before] {
      const auto now = std::chrono::steady_clock::now();
      const Screen::Pixels shown = scene.screen.grab(area[0], area[1], area[2], area[3]);
      if (!*since) {
        *since = now;
        *before = shown;
        return false;
      }
      if (shown.rgb == before->rgb && now - **since < 3s) return false;
      save_screen(name);
      return true;
    };
  };
  scene.then([&] {
         prefer_dark(theme == "dark");
         return true;
       })
      .loaded()
      .hold_at(300, 240)
      .covers({0, 0, 1280, 800})
      .say({"Tolvi", "Tolvi writes", "Tolvi writes what", "Tolvi writes what you say"}, "live")
      // The page has drawn its frame; the compositing manager shows it a moment later.
      .then([&] { return plate_shows("live", plate_colour); })
      .then(settles([&]() -> std::vector<std::array<int, 4>> {
        return {plate_on_screen(scene.h.reports["live"], scene.layer, 3), pill_on_screen(scene.screen)};
      }, foreign))
      .then([&] {
        shape = input_shape(scene.screen.display(), scene.layer.window);
        return true;
      })
      .shoot("words-layer-" + theme + "-live")
      .then([&] {
        scene.screen.click(1000, 120);
        return true;
      })
      .then([&] { return scene.h.reports.contains("clicks"); })
      .then([&] {
        // The polish changes a word and adds one: the wand sweeps over them.
        dictation::on_first_words(scene.h.app, "Tolvi writes down what you said.", true, scene.hold);
        return true;
      })
      .then(shot_when_drawn({250, 200, 300, 80}, "words-layer-" + theme + "-polish"))
      .after(1200ms)
      .then([&] {
        // The session after release, for a hold without a ghost: the words fly from the pill.
        fx::send_fx(scene.h.app, Json{{"from", {640, 740}}, {"text", "Tolvi writes down what you said."},
                                      {"to", {300, 240}}, {"type", "fly"}});
        return true;
      })
      .then(shot_when_drawn({300, 270, 340, 440}, "words-layer-" + theme + "-fly"))
      .after(600ms)
      .then([&] {
        // The ghost fades out and a new one starts far from the old: the layer stays shown.
        fx::send_fx(scene.h.app, Json{{"text", ""}, {"type", "ghost"}});
        fx::send_fx(scene.h.app, fx::ghost_message("elsewhere", {900, 560}, std::nullopt, false));
        scene.h.app->eval(fx::kLayerLabel, plate_probe("elsewhere", "elsewhere"));
        return true;
      })
      .then([&] { return scene.h.reports.contains("elsewhere") && plate_shows("elsewhere", elsewhere_colour); })
      .then(settles([&]() -> std::vector<std::array<int, 4>> {
        return {plate_on_screen(scene.h.reports["elsewhere"], scene.layer, 3), pill_on_screen(scene.screen)};
      }, stale))
      .shoot("words-layer-" + theme + "-after");
  ASSERT_EQ(scene.run(), 0) << "step " << scene.steps.at;
  const Json live = scene.h.reports["live"];
  EXPECT_EQ(live["dark"], theme == "dark");
  EXPECT_EQ(live["page"], Json::array({1280, 800}));
  // The plate: 22 px high, its left edge 1 px right of the pointer, the pointer its middle.
  EXPECT_EQ(live["box"][0], 301) << live;
  EXPECT_EQ(live["box"][1], 229) << live;
  EXPECT_EQ(live["box"][3], 22) << live;
  EXPECT_EQ(foreign, 0) << "the layer shows more than its ghost";
  const std::uint32_t tint = theme == "dark" ? blend(0x3a2f12, 0.92) : blend(0xffecb3, 0.6);
  EXPECT_LE(colour_distance(plate_colour, tint), 8) << std::hex << plate_colour << " " << tint;
  EXPECT_TRUE(shape.empty()) << "the layer takes the pointer";
  EXPECT_EQ(scene.h.reports["clicks"], Json::parse("[[1000,120]]"));
  EXPECT_EQ(stale, 0) << "the earlier ghost, its polish or the flight left pixels behind";
  EXPECT_TRUE(contains(log.lines(), "[dictation] ghost at (300, 240) (pointer)"));
}

INSTANTIATE_TEST_SUITE_P(Themes, LayerLook, ::testing::Values("light", "dark"));

struct Placement {
  const char* name;
  bool right_half;  // the screen's one monitor is the right half of a 2560 px wide screen
  int scale;
  std::array<int, 2> pointer;
  std::array<int, 4> monitor;
  // Where the pointer is on the page; none when it lies on no monitor (nothing is drawn then).
  std::optional<std::array<double, 2>> page_point;
};
std::string placement_name(const ::testing::TestParamInfo<Placement>& info) { return info.param.name; }

class LayerPlacement : public ::testing::TestWithParam<Placement> {};

// The layer covers the monitor that holds the pointer (else the primary one), at its scale:
// "screen" gives the page that monitor's corner and scale, so the plate sits at the pointer on the
// page and on the screen; a pointer beside the covered monitor draws nothing.
TEST_P(LayerPlacement, CoversTheMonitorUnderThePointerAtItsScale) {
  const Placement c = GetParam();
  std::optional<RightHalfMonitor> wide;
  if (c.right_half) {
    wide.emplace();
    ASSERT_TRUE(wide->ok());
  }
  setenv("GDK_SCALE", std::to_string(c.scale).c_str(), 1);
  DesktopProgram compositor(DesktopProgram::Kind::Compositor);
  ASSERT_TRUE(compositor.start());
  LayerScene scene((c.right_half ? 2560 : 1280) / c.scale, 800 / c.scale);
  std::uint32_t plate_colour = 0, beside = 0;
  int foreign = -1;
  scene.loaded().hold_at(c.pointer[0], c.pointer[1]).covers(c.monitor);
  if (c.page_point) {
    scene.say({"hello", "hello there"}, "placed")
        .then([&] {
          const int x = c.pointer[0] + 3 * c.scale, y = c.pointer[1];
          plate_colour = scene.screen.grab(x, y, 1, 1).at(x, y);
          beside = scene.screen.grab(c.pointer[0] - 6, y, 1, 1).at(c.pointer[0] - 6, y);
          return colour_distance(plate_colour, kDesktop) > 40;
        });
  } else {
    scene
        .then([&] {
          dictation::on_first_words(scene.h.app, "hello there", false, scene.hold);
          return true;
        })
        .after(800ms)
        .then([&] {
          foreign = foreign_pixels(scene.screen, scene.layer, {pill_on_screen(scene.screen)});
          return true;
        });
  }
  scene.shoot(std::string("words-layer-placed-") + c.name);
  ASSERT_EQ(scene.run(), 0) << "step " << scene.steps.at;
  if (!c.page_point) {
    EXPECT_EQ(foreign, 0) << "a ghost was drawn for a point off the covered monitor";
    return;
  }
  const Json placed = scene.h.reports["placed"];
  EXPECT_EQ(placed["ratio"], c.scale);
  EXPECT_EQ(placed["page"], Json::array({c.monitor[2] / c.scale, c.monitor[3] / c.scale}));
  EXPECT_NEAR(placed["box"][0].get<double>(), (*c.page_point)[0] + 1, 0.01) << placed;
  EXPECT_NEAR(placed["box"][1].get<double>() + 11, (*c.page_point)[1], 0.01) << placed;
  EXPECT_GT(colour_distance(plate_colour, kDesktop), 40) << "no plate right of the pointer";
  EXPECT_LE(colour_distance(beside, kDesktop), 6) << "something left of the pointer";
}

INSTANTIATE_TEST_SUITE_P(
    Monitors, LayerPlacement,
    ::testing::Values(
        Placement{"right_of_the_origin", true, 1, {1800, 300}, {1280, 0, 1280, 800}, {{520, 300}}},
        Placement{"beside_every_monitor", true, 1, {400, 300}, {1280, 0, 1280, 800}, std::nullopt},
        Placement{"scale_two", false, 2, {500, 300}, {0, 0, 1280, 800}, {{250, 150}}}),
    placement_name);

// Where nothing composites the screen no layer window exists (it would be painted opaque over the
// whole monitor), and a log line says why; the layer follows a compositing manager that starts
// and ends.
TEST(WordsLayerDesktop, ExistsOnlyWhileACompositingManagerRuns) {
  DesktopProgram compositor(DesktopProgram::Kind::Compositor);
  LogCapture log;
  LayerScene scene;
  bool window_without = true, shown_without = true, window_with = false, window_after = true;
  scene.hold_at(300, 240)
      .then([&] { return scene.screen.viewable(window_titled(scene.screen.display(), "Tolvi dictation")); })
      .then([&] {
        dictation::on_first_words(scene.h.app, "hello there", false, scene.hold);
        return true;
      })
      // A while for anything that would show.
      .after(500ms)
      .shoot("words-layer-uncomposited")
      .then([&] {
        window_without = scene.h.app->has_window(fx::kLayerLabel);
        shown_without = window_titled(scene.screen.display(), "Tolvi words") != 0;
        return true;
      })
      .then([&] { return compositor.start(); })
      .then([&] { return scene.h.app->has_window(fx::kLayerLabel) && fx::FX_READY.load(); })
      .then([&] {
        window_with = true;
        return compositor.stop();
      })
      .then([&] { return !scene.h.app->has_window(fx::kLayerLabel); })
      .then([&] {
        window_after = window_titled(scene.screen.display(), "Tolvi words") != 0;
        return true;
      });
  ASSERT_EQ(scene.run(), 0) << "step " << scene.steps.at;
  EXPECT_FALSE(window_without);
  EXPECT_FALSE(shown_without);
  EXPECT_TRUE(window_with);
  EXPECT_FALSE(window_after);
  EXPECT_TRUE(any_starts_with(log.lines(), "[fx] nothing composites the screen"));
  EXPECT_TRUE(any_starts_with(log.lines(), "[fx] a compositing manager runs"));
  EXPECT_TRUE(any_starts_with(log.lines(), "[fx] the compositing manager has gone"));
}

// A clear fades the ghost and hides the layer a moment later; a hold that starts within that
// moment keeps it.
TEST(WordsLayerDesktop, AClearHidesTheLayerUnlessANewerHoldTookIt) {
  DesktopProgram compositor(DesktopProgram::Kind::Compositor);
  ASSERT_TRUE(compositor.start());
  LayerScene scene;
  bool kept = false;
  const auto viewable = [&] { return scene.screen.viewable(window_titled(scene.screen.display(), "Tolvi words")); };
  scene.loaded()
      .hold_at(300, 240)
      .covers({0, 0, 1280, 800})
      .then([&] {
        fx::clear_ghost(scene.h.app);
        return true;
      })
      .then([&] { return !viewable(); })
      .hold_at(300, 240)
      .covers({0, 0, 1280, 800})
      .then([&] {
        fx::clear_ghost(scene.h.app);
        return true;
      })
      .hold_at(320, 240)
      .after(1500ms)
      .then([&] {
        kept = viewable();
        return true;
      });
  ASSERT_EQ(scene.run(), 0) << "step " << scene.steps.at;
  EXPECT_TRUE(kept) << "the newer hold's layer was hidden";
}

// A part of the screen read every 40 ms on a thread and an X connection of its own, each reading
// kept with its time, until stopped.
class ScreenReader {
 public:
  struct Frame {
    std::chrono::steady_clock::duration at;
    Screen::Pixels pixels;
  };
  explicit ScreenReader(std::array<int, 4> area) : area_(area) {}
  ~ScreenReader() { stop(); }
  void start() {
    since_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] {
      Screen screen;
      while (!stop_.load()) {
        Frame f{std::chrono::steady_clock::now() - since_, screen.grab(area_[0], area_[1], area_[2], area_[3])};
        {
          std::lock_guard lock(mutex_);
          frames_.push_back(std::move(f));
        }
        std::this_thread::sleep_for(40ms);
      }
    });
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::steady_clock::duration elapsed() const { return std::chrono::steady_clock::now() - since_; }
  std::vector<Frame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  std::array<int, 4> area_;
  std::chrono::steady_clock::time_point since_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Frame> frames_;
};

// Writes pixels as a PNG in $TOLVI_PILL_SHOTS (nothing when that is not set).
void save_pixels(const Screen::Pixels& p, const std::string& name) {
  const char* folder = std::getenv("TOLVI_PILL_SHOTS");
  if (!folder || !*folder || p.rgb.empty()) return;
  std::filesystem::create_directories(folder);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, p.width, p.height);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  cairo_surface_flush(surface);
  for (int row = 0; row < p.height; ++row)
    for (int col = 0; col < p.width; ++col)
      reinterpret_cast<std::uint32_t*>(data + row * stride)[col] = p.rgb[static_cast<std::size_t>(row * p.width + col)];
  cairo_surface_mark_dirty(surface);
  cairo_surface_write_to_png(surface, (std::filesystem::path(folder) / (name + ".png")).c_str());
  cairo_surface_destroy(surface);
}

// How many pixels of `p` differ from the desktop, outside `keep` (screen boxes).
int foreign_in(const Screen::Pixels& p, const std::vector<std::array<int, 4>>& keep) {
  int foreign = 0;
  for (int sy = p.y; sy < p.y + p.height; ++sy) {
    for (int sx = p.x; sx < p.x + p.width; ++sx) {
      bool kept = false;
      for (const auto& k : keep)
        kept = kept || (sx >= k[0] && sx < k[0] + k[2] && sy >= k[1] && sy < k[1] + k[3]);
      if (!kept && colour_distance(p.at(sx, sy), kDesktop) > 6) ++foreign;
    }
  }
  return foreign;
}

// Two holds with the pointer in the same place, under a window manager and a compositing
// manager: from the second key press until its first words, the screen read every 40 ms shows
// nothing of the first hold's words, not even when the first hold's socket, still open, brings
// their polish late; then the second hold's words show, a changed word struck beside the word
// that replaced it. The screen is read on until the page has painted after the late polish and
// the screen has been read a while since, however slowly a busy machine paints and reads.
TEST(WordsLayerDesktop, ASecondHoldStartsFromAnEmptyPlate) {
  DesktopProgram manager(DesktopProgram::Kind::WindowManager);
  ASSERT_TRUE(manager.start());
  DesktopProgram compositor(DesktopProgram::Kind::Compositor);
  ASSERT_TRUE(compositor.start());
  LayerScene scene;
  // Where the words are drawn, with room for the plate to grow.
  const std::array<int, 4> area{280, 200, 560, 80};
  ScreenReader reader(area);
  std::uint32_t colour = 0;
  const auto shows = [&](const std::string& report) {
    const auto plate = plate_on_screen(scene.h.reports[report], scene.layer, 0);
    const int px = plate[0] + 4, py = plate[1] + plate[3] / 2;
    colour = scene.screen.grab(px, py, 1, 1).at(px, py);
    return colour_distance(colour, kDesktop) > 40;
  };
  std::chrono::steady_clock::duration words_at{};
  std::array<int, 4> pill{};
  std::size_t read_when_painted = 0;
  // The web views' start and the readings a busy machine makes slowly.
  scene.h.limit = 90s;
  scene.loaded()
      .hold_at(300, 240)
      .covers({0, 0, 1280, 800})
      .say({"the first", "the first hold", "the first hold ends with these words"}, "first")
      .then([&] { return shows("first"); })
      .shoot("words-layer-two-holds-first")
      .then([&] {
        // The key goes up: the pill hides and the ghost goes with it.
        dictation::LISTENING.store(false);
        dictation::hide_pill(scene.h.app);
        return true;
      })
      .then([&] { return !scene.screen.viewable(window_titled(scene.screen.display(), "Tolvi words")); })
      .after(300ms)
      .then([&] {
        reader.start();
        return true;
      })
      .hold_at(300, 240)
      .after(300ms)
      .then([&] {
        dictation::on_first_words(scene.h.app, "The first hold ends with these words.", true, scene.hold - 1);
        // Evaluated after anything the late polish sent the page: reported once the page has
        // painted three frames since.
        scene.h.app->eval(fx::kLayerLabel, R"JS((() => {
  let frames = 3;
  const next = () => --frames ? requestAnimationFrame(next) : window.__TOLVI__.invoke('report', { name: 'painted after the polish', value: true });
  requestAnimationFrame(next);
})())JS");
        return true;
      })
      .then([&] {
        pill = pill_on_screen(scene.screen);
        if (pill[2] == 0 || !scene.h.reports.contains("painted after the polish")) return false;
        read_when_painted = reader.count();
        return true;
      })
      // Ten readings more for the compositing manager to show what the page painted.
      .then([&] {
        const std::size_t read = reader.count();
        return read > read_when_painted + 10 && read > 20 && reader.elapsed() > 1500ms;
      })
      .then([&] {
        words_at = reader.elapsed();
        return true;
      })
      .say({"heard", "heard 250 and", "heard 2502 and so"}, "second")
      .then([&] { return shows("second"); })
      .after(1000ms)
      .then([&] {
        reader.stop();
        return true;
      });
  ASSERT_EQ(scene.run(), 0) << "step " << scene.steps.at;
  const auto frames = reader.frames();
  int before = 0, stale = 0, after = 0, drawn = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    const int foreign = foreign_in(f.pixels, {pill});
    save_pixels(f.pixels, fmt::format("words-layer-second-hold-{:03}-{:04}ms", i,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(f.at).count()));
    if (f.at < words_at) {
      ++before;
      if (foreign > 0) ++stale;
    } else {
      ++after;
      if (foreign > 0) ++drawn;
    }
  }
  EXPECT_GT(before, 20) << "the screen was read too seldom to tell";
  EXPECT_EQ(stale, 0) << "of " << before << " readings before the second hold's words showed something";
  EXPECT_GT(drawn, 0) << "the second hold's words never showed";
  EXPECT_EQ(scene.h.reports["second"]["words"], "heard 2502 and so");
}

// A clear hides the layer only once its page has painted nothing: a window hidden while its
// page still showed words shows them again when it is next shown. Here the page's frames come
// late (each 700 ms after it asked for one), as on a busy machine: the layer stays up until the
// page has said so, and then hides.
TEST(WordsLayerDesktop, AClearHidesTheLayerOnlyOnceItsPageHasPaintedNothing) {
  DesktopProgram compositor(DesktopProgram::Kind::Compositor);
  ASSERT_TRUE(compositor.start());
  LayerScene scene;
  scene.h.assets["/fx.js"] = R"JS(
{
  const frame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (fn) => frame(() => setTimeout(() => frame(fn), 700));
}
)JS" + scene.h.assets["/fx.js"];
  const auto viewable = [&] { return scene.screen.viewable(window_titled(scene.screen.display(), "Tolvi words")); };
  std::chrono::steady_clock::time_point cleared;
  std::chrono::steady_clock::duration hidden_after{};
  scene.loaded()
      .hold_at(300, 240)
      .covers({0, 0, 1280, 800})
      .say({"hello", "hello there"}, "said")
      .then([&] {
        cleared = std::chrono::steady_clock::now();
        fx::clear_ghost(scene.h.app);
        return true;
      })
      .then([&] {
        if (viewable()) return false;
        hidden_after = std::chrono::steady_clock::now() - cleared;
        return true;
      });
  ASSERT_EQ(scene.run(), 0) << "step " << scene.steps.at;
  // Two frames of the page after the ghost's fade: at least 1.4 s.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(hidden_after).count(), 1400)
      << "the layer hid before its page had painted nothing";
}

// Seventy messages sent before the page has loaded: the queue never holds more than its cap plus
// the newest, and the page gets only the ones after the last emptying, in order.
TEST(WordsLayerDesktop, MessagesWaitForThePageUpToTheCap) {
  DesktopProgram compositor(DesktopProgram::Kind::Compositor);
  ASSERT_TRUE(compositor.start());
  LayerScene scene;
  scene.h.assets["/fx.js"] += R"JS(
document.addEventListener('DOMContentLoaded', () => {
  const real = window.brovFx;
  const got = [];
  window.brovFx = (m) => {
    got.push(m.text);
    if (got.length === 5) window.__TOLVI__.invoke('report', { name: 'got', value: got });
    return real(m);
  };
});
)JS";
  std::size_t most = 0;
  bool queued_before_load = false;
  scene.h.start = [&](shell::App& app) {
    fx::start_words_layer(&app);
    queued_before_load = !fx::FX_READY.load();
    for (int i = 1; i <= 70; ++i) {
      fx::send_fx(&app, Json{{"at", {100, 100}}, {"text", "m" + std::to_string(i)}, {"type", "ghost"}});
      most = std::max(most, fx::testing::waiting().size());
    }
  };
  scene.steps.list.clear();
  scene.then([&] { return scene.h.reports.contains("got"); });
  ASSERT_EQ(scene.run(), 0) << "step " << scene.steps.at;
  EXPECT_TRUE(queued_before_load);
  EXPECT_EQ(most, fx::kQueueLimit + 1);
  EXPECT_EQ(scene.h.reports["got"], Json::parse(R"(["m66","m67","m68","m69","m70"])"));
}

}  // namespace
}  // namespace tolvi::testing
