// The settings page against the program itself: its commands in this process (the settings
// kept in settings.json and drawn again after a reload, the window opened on a section by the
// program), and the running program showing the page painted in its theme.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "desktop/program.h"
#include "harness.h"
#include "settings_page.h"
#include "settings/store.h"
#include "unit/child_process.h"
#include "windows/settings_window.h"

namespace tolvi::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path config_dir() { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "dev.brov.dictation"; }

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Helpers for scenarios evaluated in the program's own page, and a recorder that passes every
// message through to the program and keeps each call with how it ended.
const std::string kPrelude = std::string(kProgramPagePrelude) + R"JS(
if (!window.__seen) {
  window.__seen = [];
  const channel = window.webkit.messageHandlers.tolvi;
  const real = channel.postMessage.bind(channel);
  channel.postMessage = (m) => {
    const entry = { cmd: m && m.cmd, args: m && m.args, done: null };
    if (m && m.cmd && m.cmd !== 'report') __seen.push(entry);
    return real(m).then((a) => { entry.done = 'ok'; return a; }, (e) => { entry.done = String(e); throw e; });
  };
}
window.settled = (cmd, n) => until(() => __seen.filter((c) => c.cmd === cmd && c.done).length >= n);
)JS";

TEST(SettingsPageWithTheProgram, SavesThroughItsCommandsAndKeepsThemAcrossAReload) {
  const fs::path file = config_dir() / "settings.json";
  settings_window::set_settings_file(file);
  Harness h;
  h.load_web_folder();
  h.limit = 90s;
  const std::string first = std::string(kPrelude) + R"JS(
(async () => {
  await until(() => !document.body.classList.contains('not-loaded') && text('heading') === 'Appearance');
  const $ = (id) => document.getElementById(id);
  $('sounds').click();
  await settled('settings_set', 1);
  $('pill-place').querySelector('[data-value="top"]').click();
  await settled('settings_set', 2);
  $('motion').querySelector('[data-value="off"]').click();
  await settled('settings_set', 3);
  brovSettingsShow('dictation');
  $('language').value = 'pt-BR';
  $('language').dispatchEvent(new Event('change'));
  await settled('settings_set', 4);
  // The program reads its state back into the page after each save.
  await settled('settings_state', 4);
  await sleep(200);
  report('saved', { seen: __seen.filter((c) => c.cmd === 'settings_set').map((c) => c.done),
    note: text('note') });
  location.reload();
})().catch((e) => report('result', { crash: String(e) }));
)JS";
  const std::string second = once_after_reload(kPrelude, R"JS(
  await until(() => !document.body.classList.contains('not-loaded'));
  const $ = (id) => document.getElementById(id);
  const shown = { section: text('heading'), sounds: $('sounds').getAttribute('aria-checked'),
    place: $('pill-place').querySelector('[aria-checked="true"]').dataset.value,
    motion: $('motion').querySelector('[aria-checked="true"]').dataset.value, language: $('language').value,
    volumeDisabled: $('volume').disabled, version: text('version') };
  await report('reloaded', shown);
  await until(() => text('heading') === 'Dictation');
  report('result', { shown });
)JS");
  bool reload_sent = false;
  bool asked_dictation = false;
  h.done = [&](Harness& x) {
    if (x.reports.contains("saved")) reload_sent = true;
    if (reload_sent && !x.reports.contains("reloaded")) x.app->eval("settings", second);
    if (x.reports.contains("reloaded") && !asked_dictation) {
      asked_dictation = true;
      settings_window::open_settings(x.app, "dictation");
    }
    return x.reports.contains("result");
  };
  h.start = [&](shell::App& app) {
    settings_window::open_settings(&app, "appearance");
    app.eval("settings", first);
  };
  ASSERT_EQ(h.run(), 0);
  ASSERT_TRUE(h.reports.contains("saved")) << Json(h.reports).dump();
  const Json& saved = h.reports["saved"];
  EXPECT_EQ(saved["seen"], Json({"ok", "ok", "ok", "ok"})) << saved;
  EXPECT_EQ(saved["note"], "");
  const Json kept = Json::parse(file_text(file), nullptr, false);
  EXPECT_EQ(kept["sounds"], false) << file_text(file);
  EXPECT_EQ(kept["pillTop"], true);
  EXPECT_EQ(kept["motion"], "off");
  EXPECT_EQ(kept["language"], "pt-BR");
  const Json& r = h.reports["result"];
  ASSERT_FALSE(r.contains("crash")) << r;
  // The reloaded page shows the section it was on and every kept setting.
  EXPECT_EQ(r["shown"], Json::parse(R"({"section":"Dictation","sounds":"false","place":"top",
      "motion":"off","language":"pt-BR","volumeDisabled":true,"version":"Version 1.0.5"})"));
}

// Counts the colours of a window's pixels, as the screen shows them (read from the root window,
// clipped to the screen: a window read directly must be viewable and wholly on screen, or the
// server answers BadMatch).
std::map<unsigned long, int> window_colours(const std::string& title) {
  std::map<unsigned long, int> counts;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return counts;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XWindowAttributes a;
  Window w = window_titled(d, title);
  if (w && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) {
    const Window root = DefaultRootWindow(d);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + a.width, DisplayWidth(d, DefaultScreen(d)));
    const int y1 = std::min(y + a.height, DisplayHeight(d, DefaultScreen(d)));
    if (x1 > x0 && y1 > y0) {
      if (XImage* image = XGetImage(d, root, x0, y0, x1 - x0, y1 - y0, AllPlanes, ZPixmap)) {
        for (int j = 0; j < y1 - y0; ++j)
          for (int i = 0; i < x1 - x0; ++i) ++counts[XGetPixel(image, i, j) & 0xFFFFFF];
        XDestroyImage(image);
      }
    }
  }
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return counts;
}

// The share of a window's pixels in one colour.
double share(const std::map<unsigned long, int>& counts, unsigned long colour) {
  long all = 0;
  for (const auto& [c, n] : counts) all += n;
  auto it = counts.find(colour);
  return all == 0 || it == counts.end() ? 0.0 : static_cast<double>(it->second) / all;
}

TEST(SettingsPageWithTheProgram, TheRunningProgramShowsThePagePaintedInItsTheme) {
  struct Case {
    bool dark;
    unsigned long ground, side;
  };
  for (const Case& c : {Case{false, 0xFDF9F1, 0xF4EEE2}, Case{true, 0x14120E, 0x0F0D0A}}) {
    SCOPED_TRACE(c.dark ? "dark" : "light");
    // The desktop's preference, as GTK reads it from its settings file.
    const fs::path gtk = fs::path(std::getenv("XDG_CONFIG_HOME")) / "gtk-3.0";
    fs::create_directories(gtk);
    std::ofstream(gtk / "settings.ini") << "[Settings]\ngtk-application-prefer-dark-theme="
                                        << (c.dark ? 1 : 0) << "\n";
    RunningProgram p({program_path()});
    ASSERT_TRUE(p.wait_for_line("[settings] shown ", 60s));
    // The page paints its grounds once it has its state; give the web process a moment to draw.
    bool painted = false;
    std::map<unsigned long, int> colours;
    for (int i = 0; i < 100 && !painted; ++i) {
      colours = window_colours("Tolvi");
      painted = share(colours, c.ground) > 0.3 && share(colours, c.side) > 0.1 && share(colours, 0xF5B700) > 0;
      if (!painted) p.wait_until([] { return false; }, 100ms);
    }
    EXPECT_TRUE(painted) << "ground " << share(colours, c.ground) << ", sidebar " << share(colours, c.side)
                         << ", honey " << share(colours, 0xF5B700);
    if (c.dark) {
      EXPECT_TRUE(p.wait_for_line("[settings] the page shows itself dark", 20s));
    }
    p.stop();
  }
}

}  // namespace
}  // namespace tolvi::testing
