// The pill on a real desktop: the program's own pill window and page over a desktop-coloured
// window, with a compositing manager (xcompmgr) and without one, with a window manager (openbox),
// looked at through the screen's pixels and clicked through XTEST as a person would.
#include <gtest/gtest.h>
#include <glib.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dictation/hold.h"
#include "dictation/notices.h"
#include "dictation/pill.h"
#include "rt/clock.h"
#include "harness.h"
#include "desktop/scene.h"
#include "desktop/screen.h"
#include "support/lines.h"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Reports `name` once the capsule has come to rest: fully shown, its row (or its dot when no row
// shows) all there, and its styles unchanged for a few polls.
std::string settled_probe(const std::string& name) {
  return R"JS((() => {
  const $ = (id) => document.getElementById(id);
  let last = '', same = 0;
  const read = () => {
    const row = document.querySelector('.row.shown');
    const now = [$('pill').style.opacity, $('pill').style.transform, $('capsule').style.width,
                 row ? row.style.opacity : ''].join('|');
    const there = $('pill').style.opacity === '1' &&
        (row ? row.style.opacity === '1' : $('pill').style.transform.includes('scale(0.8)'));
    same = now === last && there ? same + 1 : 0;
    last = now;
    if (same < 3) return setTimeout(read, 50);
    const c = $('capsule').getBoundingClientRect();
    const x = $('close').getBoundingClientRect();
    window.__TOLVI__.invoke('report', { name: ')JS" +
         name + R"JS(', value: {
      capsule: [c.left, c.top, c.width, c.height],
      close: [x.left, x.top, x.width, x.height],
      row: row ? row.id : null,
      dark: document.documentElement.classList.contains('dark') } });
  };
  read();
})())JS";
}

// The pill window as the X server shows it.
struct PillOnScreen : ShownWindow {
  double scale = 1;

  bool find(const Screen& screen) {
    if (!ShownWindow::find(screen, "Tolvi dictation")) return false;
    scale = width / 420.0;
    return true;
  }
};

// The pixels of the pill window's place that differ from the desktop, outside `keep` (a box in
// page px that may hold the capsule).
int stale_pixels(const Screen& screen, const PillOnScreen& pill, const std::array<double, 4>& keep) {
  const Screen::Pixels p = screen.grab(pill.x, pill.y, pill.width, pill.height);
  if (p.rgb.empty()) return -1;
  int stale = 0;
  for (int row = 0; row < pill.height; ++row) {
    for (int col = 0; col < pill.width; ++col) {
      const double px = col / pill.scale, py = row / pill.scale;
      if (px >= keep[0] && px <= keep[0] + keep[2] && py >= keep[1] && py <= keep[1] + keep[3])
        continue;
      if (colour_distance(p.at(pill.x + col, pill.y + row), kDesktop) > 6) ++stale;
    }
  }
  return stale;
}

// The program's pill window over a desktop-coloured window, driven as the engine drives it, with
// the steps of one test.
struct PillScene {
  Harness h;
  Screen screen;
  PillOnScreen pill;
  Steps steps;
  std::string theme = "light";

  PillScene() {
    shell::prepare_environment();
    // Each step waits for what it checks; the whole scene may take long on a busy machine.
    h.limit = std::chrono::seconds(150);
    h.load_web_folder();
    add_desktop(h);
    h.start = [](shell::App& app) {
      ASSERT_TRUE(open_desktop(app));
      ASSERT_TRUE(dictation::create_pill_window(&app));
    };
    h.done = [this](Harness&) { return steps.run(); };
    steps.then([this] { return dictation::PILL_PAGE_READY.load(); }).then([this] {
      h.app->eval("dictation", "localStorage.setItem('tolvi.theme','" + theme + "')");
      return true;
    });
  }

  // Shows the pill with a first state, as a hold or a notice does, and waits for it to settle.
  PillScene& show(Json state, const std::string& report) {
    steps.then([this, state, report] {
      dictation::show_pill(h.app, state, std::nullopt, dictation::HOLD_COUNTER.load());
      h.app->eval("dictation", settled_probe(report));
      return true;
    });
    return settled(report);
  }
  // One more state, and waits for the capsule to settle.
  PillScene& push(Json state, const std::string& report) {
    steps.then([this, state, report] {
      dictation::push_pill_state(h.app, state);
      h.app->eval("dictation", settled_probe(report));
      return true;
    });
    return settled(report);
  }
  PillScene& settled(const std::string& report) {
    steps.then([this, report] { return h.reports.contains(report) && pill.find(screen); });
    return *this;
  }
  // Waits until nothing but the capsule of `report` differs from the desktop at the pill's place
  // (the screen catches up with the page within a few frames); `stale` keeps what was left.
  PillScene& clean_around(const std::string& report, int& stale) {
    auto until = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    steps.then([this, report, &stale, until] {
      // A generous ceiling: a busy machine's compositor and page may take a while to catch up.
      if (!*until) *until = std::chrono::steady_clock::now() + 30s;
      const Json c = h.reports[report]["capsule"];
      // The capsule's box with its 3 px shadow and two pixels of smoothing around it (the
      // window's shape is whole pixels reaching out to cover its edge).
      const std::array<double, 4> keep{c[0].get<double>() - 2, c[1].get<double>() - 2,
                                       c[2].get<double>() + 7, c[3].get<double>() + 7};
      stale = stale_pixels(screen, pill, keep);
      return stale == 0 || std::chrono::steady_clock::now() > **until;
    });
    return *this;
  }
  // The colour of the capsule's body in `report`: a pixel inside its left end, at its middle. It
  // is read again until it is `expected` or a generous ceiling passes: a busy machine may show
  // the page's next frame late, after the area around the capsule is already clean.
  PillScene& body_colour(const std::string& report, std::uint32_t expected, std::uint32_t& colour) {
    auto until = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    steps.then([this, report, expected, &colour, until] {
      if (!*until) *until = std::chrono::steady_clock::now() + 30s;
      const Json c = h.reports[report]["capsule"];
      const int x = pill.x + static_cast<int>((c[0].get<double>() + 6) * pill.scale);
      const int y = pill.y + static_cast<int>((c[1].get<double>() + c[3].get<double>() / 2) * pill.scale);
      colour = screen.grab(x, y, 1, 1).at(x, y);
      return colour_distance(colour, expected) <= 4 || std::chrono::steady_clock::now() > **until;
    });
    return *this;
  }
  PillScene& then(std::function<bool()> step) {
    steps.then(std::move(step));
    return *this;
  }
  PillScene& shoot(const std::string& name) {
    steps.then([name] {
      save_screen(name);
      return true;
    });
    return *this;
  }
  int run() { return h.run(); }
};

const Json kPress = {{"state", "press"}, {"locked", false}, {"sounds", false}, {"volume", 70}, {"offline", false}};
const Json kHandsFree = {{"state", "press"}, {"locked", true}, {"sounds", false}, {"volume", 70}, {"offline", false}};
const Json kTyping = {{"state", "typing"}};
const Json kSignedOut = {{"state", "error"}, {"code", "signed_out"}, {"title", "Sign in to dictate"},
                         {"body", "Your Tolvi session has ended."}, {"dismissMs", 7000}};

struct Look {
  const char* theme;
  int scale;
};
std::string look_name(const ::testing::TestParamInfo<Look>& info) {
  return std::string(info.param.theme) + "x" + std::to_string(info.param.scale);
}

class PillFold : public ::testing::TestWithParam<Look> {};

// With a compositing manager, the wide listening capsule folds to its dot at the release and
// nothing of it stays on the screen around the dot.
TEST_P(PillFold, LeavesNothingOfTheWideCapsuleAroundTheDot) {
  const Look look = GetParam();
  setenv("GDK_SCALE", std::to_string(look.scale).c_str(), 1);
  DesktopProgram compositor(DesktopProgram::Kind::Compositor);
  ASSERT_TRUE(compositor.start());
  PillScene scene;
  scene.theme = look.theme;
  const std::string name = std::string("composited-") + look.theme + "-x" + std::to_string(look.scale);
  int open_stale = -1, stale = -1;
  scene.then([] {
         dictation::LISTENING.store(true);
         return true;
       })
      .show(kPress, "open")
      .clean_around("open", open_stale)
      .shoot(name + "-listening")
      .then([] {
        dictation::LISTENING.store(false);
        return true;
      })
      .push(kTyping, "folded")
      .clean_around("folded", stale)
      .shoot(name + "-folded");
  ASSERT_EQ(scene.run(), 0) << "step " << scene.steps.at;
  EXPECT_GT(scene.h.reports["open"]["capsule"][2].get<double>(), 200) << scene.h.reports["open"];
  EXPECT_EQ(scene.h.reports["folded"]["dark"], std::string(look.theme) == "dark");
  EXPECT_EQ(open_stale, 0) << "the open capsule is all there is of the window";
  EXPECT_EQ(stale, 0) << "pixels of the open capsule left around the dot";
}

INSTANTIATE_TEST_SUITE_P(Looks, PillFold,
                         ::testing::Values(Look{"light", 1}, Look{"dark", 1}, Look{"light", 2}),
                         look_name);

class PillAlone : public ::testing::TestWithParam<Look> {};

// Without a compositing manager nothing blends the window with the desktop: only the capsule
// shows, in its theme's colours, and the rest of the window is the desktop.
TEST_P(PillAlone, ShowsOnlyTheCapsuleInItsThemesColours) {
  const Look look = GetParam();
  setenv("GDK_SCALE", std::to_string(look.scale).c_str(), 1);
  PillScene scene;
  scene.theme = look.theme;
  const std::string name = std::string("alone-") + look.theme + "-x" + std::to_string(look.scale);
  int stale = -1, folded_stale = -1;
  std::uint32_t body = 0;
  const std::uint32_t surface = std::string(look.theme) == "dark" ? 0x26221b : 0xffffff;
  scene.show(kSignedOut, "notice")
      .clean_around("notice", stale)
      .body_colour("notice", surface, body)
      .shoot(name + "-notice")
      .push(kTyping, "folded")
      .clean_around("folded", folded_stale)
      .shoot(name + "-folded");
  ASSERT_EQ(scene.run(), 0) << "step " << scene.steps.at;
  EXPECT_FALSE(Screen().composited());
  EXPECT_EQ(stale, 0) << "the window shows more than its capsule";
  EXPECT_EQ(folded_stale, 0) << "the folded window shows more than its dot";
  EXPECT_LE(colour_distance(body, surface), 4) << std::hex << body;
}

INSTANTIATE_TEST_SUITE_P(Looks, PillAlone,
                         ::testing::Values(Look{"light", 1}, Look{"dark", 1}, Look{"dark", 2}),
                         look_name);

// The first hold after start on a slow machine can end before the pill's page has loaded: the
// notice it leaves comes up once the page is ready (the window is shown then, not only for a
// hold still open).
TEST(PillDesktop, ANoticeLeftBeforeThePageLoadedShowsOnceItIs) {
  PillScene scene;
  const auto start = scene.h.start;
  scene.h.start = [start](shell::App& app) {
    start(app);
    ASSERT_FALSE(dictation::PILL_PAGE_READY.load());
    const std::uint64_t hold = dictation::HOLD_COUNTER.fetch_add(1) + 1;
    dictation::show_pill(&app, kPress, std::nullopt, hold);
    dictation::push_pill_state(&app, kTyping);
    dictation::show_outcome_notice(
        &app, dictation::DictationOutcome::of(dictation::DictationOutcome::Kind::SignedOut), hold);
  };
  scene.then([&] {
         scene.h.app->eval("dictation", settled_probe("notice"));
         return true;
       })
      .settled("notice");
  ASSERT_EQ(scene.run(), 0) << "step " << scene.steps.at;
  EXPECT_NE(scene.h.reports["notice"]["row"], Json(nullptr));
}

// A compositing manager that starts while the pill shows blends it from then on, and one that
// ends leaves the capsule cut out of the screen: neither a slab of the window nor a trail.
TEST(PillDesktop, FollowsACompositingManagerThatComesAndGoes) {
  DesktopProgram compositor(DesktopProgram::Kind::Compositor);
  LogCapture log;
  PillScene scene;
  int before = -1, started = -1, folded = -1, ended = -1;
  std::uint32_t body_started = 0, body_ended = 0;
  scene.show(kSignedOut, "notice")
      .clean_around("notice", before)
      .then([&] { return compositor.start(); })
      .clean_around("notice", started)
      .body_colour("notice", 0xffffff, body_started)
      .shoot("compositor-started")
      .push(kTyping, "folded")
      .clean_around("folded", folded)
      .then([&] { return compositor.stop(); })
      .then([&] { return any_starts_with(log.lines(), "[dictation] the pill's page is reloading"); })
      .then([] { return dictation::PILL_PAGE_READY.load(); })
      .show(kSignedOut, "again")
      .clean_around("again", ended)
      .body_colour("again", 0xffffff, body_ended)
      .shoot("compositor-ended");
  ASSERT_EQ(scene.run(), 0) << "step " << scene.steps.at;
  EXPECT_EQ(before, 0) << "without a compositing manager";
  EXPECT_EQ(started, 0) << "once one started";
  EXPECT_EQ(folded, 0) << "folded under it";
  EXPECT_EQ(ended, 0) << "once it ended";
  EXPECT_LE(colour_distance(body_started, 0xffffff), 4) << std::hex << body_started;
  EXPECT_LE(colour_distance(body_ended, 0xffffff), 4) << std::hex << body_ended;
}

// Where a page point of the pill is on the screen.
std::pair<int, int> on_screen(const PillOnScreen& pill, double px, double py) {
  return {pill.x + static_cast<int>(px * pill.scale), pill.y + static_cast<int>(py * pill.scale)};
}

// Under a window manager, the pill is no window of its to frame, and it takes a click only on a
// button of the row it shows: one beside the capsule and one on the place of the close button of
// the (hidden) error row reach the window below.
TEST(PillDesktop, ClicksBesideTheCapsuleAndOnHiddenButtonsReachTheWindowBelow) {
  DesktopProgram window_manager(DesktopProgram::Kind::WindowManager);
  ASSERT_TRUE(window_manager.start());
  PillScene scene;
  std::vector<std::pair<int, int>> aimed;
  ::Window parent = 0, root = 0;
  // Moves the pointer to a page point and clicks once the pill has had its chance to take the
  // pointer there (its input shape changes, or a second passes).
  const auto click_at = [&](std::function<std::pair<double, double>()> where) {
    auto since = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    return [&scene, &aimed, where, since] {
      const auto [px, py] = where();
      const auto at = on_screen(scene.pill, px, py);
      if (!*since) {
        *since = std::chrono::steady_clock::now();
        scene.screen.move_pointer(at.first, at.second);
        return false;
      }
      const bool taken = !input_shape(scene.screen.display(), scene.pill.window).empty();
      if (!taken && std::chrono::steady_clock::now() - **since < 1s) return false;
      scene.screen.click(at.first, at.second);
      aimed.push_back(at);
      return true;
    };
  };
  const auto clicks_arrived = [&] {
    return scene.h.reports.contains("clicks") && scene.h.reports["clicks"].size() >= aimed.size();
  };
  scene.then([] {
         dictation::LISTENING.store(true);
         return true;
       })
      .show(kHandsFree, "listening")
      .then([&] {
        ::Window* children = nullptr;
        unsigned n = 0;
        XQueryTree(scene.screen.display(), scene.pill.window, &root, &parent, &children, &n);
        if (children) XFree(children);
        return true;
      })
      .shoot("openbox-listening")
      .then(click_at([&] {
        const Json c = scene.h.reports["listening"]["capsule"];
        return std::make_pair(c[0].get<double>() - 30, c[1].get<double>() + c[3].get<double>() / 2);
      }))
      .then(clicks_arrived)
      .then(click_at([&] {
        const Json x = scene.h.reports["listening"]["close"];
        return std::make_pair(x[0].get<double>() + x[2].get<double>() / 2,
                              x[1].get<double>() + x[3].get<double>() / 2);
      }))
      .then(clicks_arrived);
  ASSERT_EQ(scene.run(), 0) << "step " << scene.steps.at << " clicks " << scene.h.reports["clicks"];
  EXPECT_EQ(parent, root) << "the window manager framed the pill";
  const Json clicks = scene.h.reports["clicks"];
  ASSERT_EQ(clicks.size(), aimed.size()) << clicks;
  for (std::size_t i = 0; i < aimed.size(); ++i)
    EXPECT_EQ(clicks[i], Json::array({aimed[i].first, aimed[i].second})) << i;
}

// The countdown of a notice waits while the pointer rests on the capsule, though the window sees
// the pointer only over its buttons, and goes on once the pointer leaves.
TEST(PillDesktop, ANoticeWaitsWhileThePointerRestsOnTheCapsule) {
  PillScene scene;
  const auto hundreds = [] {
    const auto waits = rt::testing::recorded_waits();
    return std::count(waits.begin(), waits.end(), std::chrono::nanoseconds(100ms));
  };
  bool shown_after = false;
  scene.then([&] {
         dictation::show_pill(scene.h.app, {{"state", "hide"}}, std::nullopt, dictation::HOLD_COUNTER.load());
         dictation::show_outcome_notice(scene.h.app,
                                        dictation::DictationOutcome::of(dictation::DictationOutcome::Kind::SignedOut),
                                        dictation::HOLD_COUNTER.load());
         scene.h.app->eval("dictation", settled_probe("notice"));
         return true;
       })
      .settled("notice")
      .then([&] {
        // On the capsule's text, away from its buttons.
        const Json c = scene.h.reports["notice"]["capsule"];
        const auto at = on_screen(scene.pill, c[0].get<double>() + 40, c[1].get<double>() + c[3].get<double>() / 2);
        scene.screen.move_pointer(at.first, at.second);
        // Program time runs 20 times faster: the 7 s notice would be gone within half a second.
        rt::testing::record_waits(true);
        rt::testing::set_time_scale(20);
        return true;
      })
      // Fifteen seconds of the notice's polls under the pointer.
      .then([&] { return hundreds() >= 150 || !scene.screen.viewable(scene.pill.window); })
      .then([&] {
        shown_after = scene.screen.viewable(scene.pill.window);
        scene.screen.move_pointer(5, 5);
        return true;
      })
      .then([&] { return !scene.screen.viewable(scene.pill.window); });
  ASSERT_EQ(scene.run(), 0) << "step " << scene.steps.at;
  EXPECT_TRUE(shown_after) << "the notice went while the pointer rested on it";
}

}  // namespace
}  // namespace tolvi::testing
