// The settings window as the program opens it, in the real web view under the program's policy:
// made hidden and shown once its page has loaded (or by the watchdog when it never does), its
// size and frame as the X server holds them, the page hooks for a section and for a change, the
// page's theme kept for the next window, the guard in every window with a page, and the pill's
// microphone check opening it on "dictation".
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "account/hooks.h"
#include "dictation/pill.h"
#include "harness.h"
#include "rt/clock.h"
#include "program.h"
#include "support/lines.h"
#include "unit/temp_dir.h"
#include "windows/settings_window.h"
#include "windows/words_layer.h"

namespace tolvi::testing {
namespace {

namespace fs = std::filesystem;

// The settings window as the X server has it.
struct SettingsX {
  Display* d = XOpenDisplay(nullptr);
  ::Window w = 0;
  ~SettingsX() {
    if (d) XCloseDisplay(d);
  }
  bool find() { return (w = window_titled(d, "Tolvi")) != 0; }
  std::pair<int, int> size() {
    XWindowAttributes a{};
    XGetWindowAttributes(d, w, &a);
    return {a.width, a.height};
  }
  std::pair<int, int> min_size() {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(d, w, &hints, &supplied) || !(hints.flags & PMinSize)) return {0, 0};
    return {hints.min_width, hints.min_height};
  }
  // The decorations field of _MOTIF_WM_HINTS; none when the window asks nothing of the frame.
  std::optional<unsigned long> decorations() {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    Atom hints = XInternAtom(d, "_MOTIF_WM_HINTS", False);
    if (XGetWindowProperty(d, w, hints, 0, 5, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success && data) {
      auto* fields = reinterpret_cast<unsigned long*>(data);
      if (n >= 3 && (fields[0] & 2)) out = fields[2];
      XFree(data);
    }
    return out;
  }
  // The colour at the window's centre as 0xRRGGBB.
  unsigned long centre_colour() {
    auto [width, height] = size();
    XImage* image = XGetImage(d, w, width / 2, height / 2, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xFFFFFFFF;
    unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
  }
};

// A settings page of the test's own: it reports how it was opened and every call of its hooks.
constexpr const char* kHookPage = R"JS(
let shows = 0;
window.brovSettingsShow = (section) => report('show' + (++shows), section);
let changes = 0;
window.brovSettingsChanged = () => report('changed' + (++changes), true);
report('loaded', location.hash);
)JS";

Harness settings_harness(const std::string& script) {
  Harness h;
  h.assets["/settings.html"] = page("settings.js");
  h.assets["/settings.js"] = script;
  return h;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(SettingsWindow, ShownOnceLoadedAndBroughtForwardOnTheSectionAsked) {
  LogCapture log;
  Harness h = settings_harness(kHookPage);
  std::optional<std::pair<int, int>> size, min_size;
  std::optional<unsigned long> decorations;
  bool asked_more = false;
  h.done = [&](Harness& x) {
    if (!x.reports.contains("loaded") || !x.reports.contains("show1")) return false;
    if (!asked_more) {
      asked_more = true;
      SettingsX xv;
      if (xv.find()) {
        size = xv.size();
        min_size = xv.min_size();
        decorations = xv.decorations();
      }
      // "general" keeps the page where it is; "home" switches it; a change is told.
      settings_window::open_settings(x.app, "general");
      settings_window::open_settings(x.app, "home");
      settings_window::settings_changed(x.app);
    }
    return x.reports.contains("changed1");
  };
  h.start = [](shell::App& app) {
    // Two requests before the window exists: the second finds the first's window.
    settings_window::open_settings(&app, "history");
    settings_window::open_settings(&app, "history");
  };
  ASSERT_EQ(h.run(), 0);
  const std::vector<std::string> lines = log.lines();

  EXPECT_EQ(h.reports["loaded"], "#history");
  EXPECT_EQ(h.reports["show1"], "history");
  EXPECT_EQ(h.reports["show2"], "home");
  EXPECT_FALSE(h.reports.contains("show3"));
  EXPECT_EQ(count(lines, "[settings] opened"), 1u);
  EXPECT_EQ(count(lines, "[settings] brought to the front"), 3u);
  // The second request showed the window before its page had loaded; neither the load nor the
  // watchdog shows it again.
  EXPECT_FALSE(any_starts_with(lines, "[settings] shown ")) << ::testing::PrintToString(lines);
  // Xvfb's screen is 1280 x 800: the full size, with its floor as the minimum, and no frame.
  EXPECT_EQ(size, std::make_pair(880, 640));
  EXPECT_EQ(min_size, std::make_pair(600, 460));
  EXPECT_EQ(decorations, 0ul);
}

TEST(SettingsWindow, APageThatNeverLoadsIsShownByTheWatchdogInTheKeptThemeColour) {
  TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  write_bytes(dir / "dev.brov.dictation" / "page-dark", "1\n");
  LogCapture log;
  // The page's own script never ends: the page never finishes loading.
  Harness h = settings_harness("for (;;) {}");
  std::optional<unsigned long> colour;
  h.done = [&](Harness&) {
    if (!any_starts_with(log.lines(), "[settings] shown")) return false;
    SettingsX xv;
    // Painted a moment after it is mapped.
    if (!xv.find()) return false;
    colour = xv.centre_colour();
    return colour == 0x14120Eul;
  };
  h.start = [](shell::App& app) { settings_window::open_settings(&app, "general"); };
  EXPECT_EQ(h.run(), 0);
  const std::vector<std::string> lines = log.lines();
  EXPECT_TRUE(contains(lines, "[settings] shown after 2500 ms without its page having loaded"))
      << ::testing::PrintToString(lines);
  for (const auto& l : lines) EXPECT_FALSE(l.ends_with("(page loaded)")) << l;
  EXPECT_EQ(colour, 0x14120Eul);
}

TEST(SettingsWindow, ThePagesThemeIsKeptForTheNextWindow) {
  // The watchdog waits 20 times longer here, so that even a slow first page load shows the window.
  rt::testing::set_time_scale(0.05);
  TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  const fs::path flag = dir / "dev.brov.dictation" / "page-dark";
  LogCapture log;
  Harness h = settings_harness(R"JS(
document.addEventListener('DOMContentLoaded', () => report('light', true));
window.brovSettingsShow = (s) => {
  document.documentElement.classList.toggle('dark', s === 'dark');
  report(s, true);
};
)JS");
  std::vector<std::string> files;
  int step = 0;
  h.done = [&](Harness& x) {
    const std::vector<std::string> lines = log.lines();
    // Once shown: a request before then would show it itself.
    if (step == 0 && x.reports.contains("light") && any_starts_with(lines, "[settings] shown ")) {
      // Light at first: the same as the flag, nothing to keep.
      files.push_back(fs::exists(flag) ? read_bytes(flag) : "none");
      settings_window::open_settings(x.app, "dark");
      step = 1;
    } else if (step == 1 && contains(lines, "[settings] the page shows itself dark")) {
      files.push_back(read_bytes(flag));
      settings_window::open_settings(x.app, "plain");
      step = 2;
    } else if (step == 2 && contains(lines, "[settings] the page shows itself light")) {
      files.push_back(read_bytes(flag));
      return true;
    }
    return false;
  };
  h.start = [](shell::App& app) { settings_window::open_settings(&app, "general"); };
  ASSERT_EQ(h.run(), 0);
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(files, (std::vector<std::string>{"none", "1", "0"}));
  // Made hidden, shown by its page's load.
  std::vector<std::string> shown;
  for (const auto& l : lines)
    if (l.starts_with("[settings] shown ")) shown.push_back(l);
  ASSERT_EQ(shown.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(shown[0].ends_with(" ms after it was asked for (page loaded)")) << shown[0];
  EXPECT_EQ(count(lines, "[settings] the page shows itself dark"), 1u);
}

// Every key and menu the guard stops, and what it lets through, as a page sees them.
constexpr const char* kGuardTable = R"JS(
const press = (target, key, mods = {}) => {
  const e = new KeyboardEvent('keydown', Object.assign({ key, bubbles: true, cancelable: true }, mods));
  target.dispatchEvent(e);
  return e.defaultPrevented;
};
const menu = (target) => {
  const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
  target.dispatchEvent(e);
  return e.defaultPrevented;
};
document.addEventListener('DOMContentLoaded', () => {
  const field = document.createElement('input');
  const editable = document.createElement('div');
  editable.setAttribute('contenteditable', '');
  const inner = document.createElement('span');
  editable.appendChild(inner);
  document.body.append(field, editable);
  const body = document.body;
  const ctrl = { ctrlKey: true }, meta = { metaKey: true };
  const ctrlShift = { ctrlKey: true, shiftKey: true };
  report('guard', {
    f5: press(body, 'F5'), f12: press(field, 'F12'), f3: press(body, 'F3'),
    reload: press(body, 'r', ctrl), print: press(body, 'p', meta), source: press(body, 'U', ctrl),
    find: press(body, 'f', ctrl), findNext: press(body, 'g', ctrl),
    findInField: press(field, 'f', ctrl), selectAllInBody: press(body, 'a', ctrl),
    devtools: press(field, 'I', ctrlShift), console: press(body, 'J', ctrlShift),
    inspect: press(body, 'C', ctrlShift), hardReload: press(field, 'R', ctrlShift),
    shiftFind: press(body, 'F', ctrlShift), plainR: press(body, 'r'),
    menuBody: menu(body), menuField: menu(field), menuEditable: menu(inner),
  });
});
)JS";

TEST(PageGuard, TheSettingsWindowThePillAndTheWordsLayerStopBrowserKeysAndTheMenu) {
  Harness h;
  h.assets["/settings.html"] = page("guard.js");
  h.assets["/dictation.html"] = page("guard.js");
  h.assets["/fx.html"] = page("guard.js");
  h.assets["/guard.js"] = kGuardTable;
  // Each page reports under its window's label.
  std::map<std::string, Json> by_window;
  h.extra = [&](shell::Call& c, shell::App&) {
    if (c.command == "report" && c.args.value("name", "") == "guard")
      by_window[c.window] = c.args.value("value", Json());
    return false;
  };
  h.done = [&](Harness&) { return by_window.size() == 3; };
  h.start = [](shell::App& app) {
    settings_window::open_settings(&app, "general");
    ASSERT_TRUE(dictation::create_pill_window(&app));
    // The words layer's window is made only while something composites the screen.
    fx::testing::set_composited(true);
    ASSERT_TRUE(fx::create_words_layer(&app));
  };
  ASSERT_EQ(h.run(), 0);
  fx::testing::set_composited(false);
  const Json want = {{"f5", true},          {"f12", true},          {"f3", true},
                     {"reload", true},      {"print", true},        {"source", true},
                     {"find", true},        {"findNext", true},     {"findInField", false},
                     {"selectAllInBody", false}, {"devtools", true}, {"console", true},
                     {"inspect", true},     {"hardReload", true},   {"shiftFind", false},
                     {"plainR", false},     {"menuBody", true},     {"menuField", false},
                     {"menuEditable", false}};
  EXPECT_EQ(by_window["settings"], want);
  EXPECT_EQ(by_window["dictation"], want);
  EXPECT_EQ(by_window[fx::kLayerLabel], want);
}

TEST(SettingsWindow, ThePillsMicrophoneCheckOpensItOnDictation) {
  hooks::Hooks links;
  links.open_settings = settings_window::open_settings;
  hooks::install(std::move(links));
  Harness h = settings_harness(kHookPage);
  h.assets["/dictation.html"] = page("pill.js");
  h.assets["/pill.js"] = R"JS(
(async () => {
  await T.invoke('dictation_action', { action: 'mic_check' });
  await report('asked', true);
})();
window.brovDictation = () => {};
window.again = () => T.invoke('dictation_action', { action: 'mic_check' });
)JS";
  bool again = false;
  h.done = [&](Harness& x) {
    if (x.reports.contains("loaded") && !again) {
      again = true;
      // The window exists now: the check brings it forward and switches its section.
      x.app->eval("dictation", "window.again()");
    }
    return x.reports.contains("show1");
  };
  h.start = [](shell::App& app) {
    shell::WindowOptions o = window("dictation", "dictation.html");
    o.visible = false;
    ASSERT_TRUE(app.create_window(o));
  };
  ASSERT_EQ(h.run(), 0);
  EXPECT_EQ(h.reports["loaded"], "#dictation");
  EXPECT_EQ(h.reports["show1"], "dictation");
}

}  // namespace
}  // namespace tolvi::testing
