// The tray panel's commands through the bridge: any page may ask for the state, only the panel's
// own window makes them act, and the panel's page sizes it beside the tray icon.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "account/online.h"
#include "account/token_override.h"
#include "fake/fake_brov.h"
#include "harness.h"
#include "rt/clock.h"
#include "support/lines.h"
#include "windows/tray/tray_window.h"

namespace tolvi::testing {
namespace {

// The icon at the top right of the 1280 x 800 screen.
constexpr tray_window::TrayRect kIcon{1256, 0, 24, 24};

// The panel's window, hidden until it is shown beside the icon.
bool make_panel(shell::App& app, const std::string& page_key) {
  shell::WindowOptions panel = window("tray", page_key);
  panel.width = 308;
  panel.height = 100;
  panel.decorations = false;
  panel.visible = false;
  return app.create_window(panel).has_value();
}

TEST(TrayPanel, CommandsActOnlyForThePanelWhichTheyPlaceBesideTheIcon) {
  LogCapture log;
  Harness h;
  // Another window: the state comes back, the two acting commands do nothing.
  h.assets["/other.html"] = page("other.js");
  h.assets["/other.js"] = R"JS(
(async () => {
  await attempt('state', 'tray_state', {});
  const s = await T.invoke('tray_state', {});
  await report('keys', Object.keys(s));
  await report('key-keys', Object.keys(s.keys));
  await attempt('quit elsewhere', 'tray_action', { what: 'quit' });
  await attempt('size elsewhere', 'tray_size', { height: 90 });
  await attempt('size of text', 'tray_size', { height: '90' });
  await attempt('action bare', 'tray_action', {});
  await report('other-end', true);
})();
)JS";
  // The panel: shown beside the icon, it is sized to its page (120 px at the least) and Escape's
  // "close" hides it.
  h.assets["/panel.html"] = page("panel.js");
  h.assets["/panel.js"] = R"JS(
window.brovTrayShown = () => report('shown', true);
(async () => {
  while (!(window.innerWidth === 308 && window.innerHeight === 120))
    await new Promise((r) => setTimeout(r, 50));
  await report('sized', [window.innerWidth, window.innerHeight]);
  await attempt('close', 'tray_action', { what: 'close' });
})();
)JS";
  std::optional<std::pair<int, int>> placed;
  bool visible_after = true;
  h.done = [&](Harness& x) {
    if (!x.reports.contains("other-end") || !x.reports.contains("close")) return false;
    placed = x.app->window_position("tray");
    visible_after = x.app->is_visible("tray");
    return true;
  };
  h.start = [](shell::App& app) {
    ASSERT_TRUE(app.create_window(window("settings", "other.html")));
    ASSERT_TRUE(make_panel(app, "panel.html"));
    tray_window::show_tray_panel(&app, kIcon);
  };
  ASSERT_EQ(h.run(), 0) << Json(h.reports).dump();

  const Json state = h.reports["state"].value("ok", Json());
  EXPECT_EQ(state["signedIn"], false);
  EXPECT_EQ(state["from"], "tray");
  EXPECT_EQ(state["words"], nullptr);
  // Every member, in the order the page gets them.
  EXPECT_EQ(h.reports["keys"], Json({"signedIn", "email", "plan", "off", "listening", "offline",
                                     "saved", "words", "weekWords", "top", "from", "keys"}));
  EXPECT_EQ(h.reports["key-keys"], Json({"dictate", "toggle", "pasteLast", "double"}));
  EXPECT_EQ(h.reports["quit elsewhere"], Json({{"ok", nullptr}}));
  EXPECT_EQ(h.reports["size elsewhere"], Json({{"ok", nullptr}}));
  EXPECT_EQ(h.reports["size of text"],
            Json({{"err",
                   "invalid args `height` for command `tray_size`: invalid type: string "
                   "\"90\", expected a number"}}));
  EXPECT_EQ(h.reports["action bare"],
            Json({{"err", "command tray_action missing required key what"}}));

  EXPECT_EQ(h.reports["shown"], true);
  EXPECT_EQ(h.reports["sized"], Json({308, 120}));
  EXPECT_EQ(h.reports["close"], Json({{"ok", nullptr}}));
  // Below the icon, 8 px from the screen's right edge and 8 px below the icon.
  EXPECT_EQ(placed, std::make_optional(std::make_pair(964, 32)));
  EXPECT_TRUE(tray_window::TRAY_PANEL_TOP.load());
  EXPECT_FALSE(tray_window::TRAY_PANEL_SHOWN.load());
  EXPECT_FALSE(visible_after);
  // Only the panel's own call was acted on.
  std::vector<std::string> tray_lines;
  for (const auto& line : log.lines())
    if (line.starts_with("[tray]")) tray_lines.push_back(line);
  EXPECT_EQ(tray_lines, std::vector<std::string>{"[tray] close"});
}

// Signed in, the state carries the account's plan and words: the first ask answers at once
// without them and starts the account read, the panel hears them once the read lands, and later
// asks answer them from the view the program keeps until it is a minute old; then it is read
// again.
TEST(TrayPanel, SignedInTheStateCarriesTheAccountsPlanAndWords) {
  fake::ScopedFakeBrov brov;
  brov.answer("GET", "/api/v1/dictation/me",
              fake::Answer::json(200, R"({"plan":"free","planLabel":"Free","limited":true,)"
                                      R"("words":{"used":9,"limit":2000,"period":"week"}})"));
  lib::set_token_override(fake::make_access_token(4102444800, "ada@example.com"));
  Harness h;
  // The program makes no panel window, so grants it nothing: the test's stand-in may listen.
  h.grants = [](std::string_view command, std::string_view label,
                bool local) -> std::expected<void, std::string> {
    if (label == "tray" && local && command == "plugin:event|listen") return {};
    return lib::check_grant(command, label, local);
  };
  h.assets["/panel.html"] = page("panel.js");
  h.assets["/panel.js"] = R"JS(
(async () => {
  let heard = 0;
  await T.listen('tray:state', async (e) => {
    heard += 1;
    if (heard > 1) return report('heard again', e.payload);
    await report('heard', e.payload);
    await report('heard-keys', [Object.keys(e.payload), Object.keys(e.payload.words)]);
    await attempt('again', 'tray_state', {});
    await T.invoke('a_minute_on', {});
    await attempt('stale', 'tray_state', {});
  });
  await attempt('first', 'tray_state', {});
})();
)JS";
  h.extra = [](shell::Call& call, shell::App&) {
    if (call.command != "a_minute_on") return false;
    rt::testing::advance_mono(std::chrono::seconds(60));
    call.reply.ok(nullptr);
    return true;
  };
  h.done = [](Harness& x) {
    return x.reports.contains("first") && x.reports.contains("stale") &&
           x.reports.contains("heard again");
  };
  h.start = [](shell::App& app) {
    ASSERT_TRUE(make_panel(app, "panel.html"));
    tray_window::show_tray_panel(&app, kIcon);
  };
  const int status = h.run();
  tray_window::hide_tray_panel(nullptr, false);
  ASSERT_EQ(status, 0) << Json(h.reports).dump();

  const Json first = h.reports["first"].value("ok", Json());
  EXPECT_EQ(first["signedIn"], true);
  EXPECT_EQ(first["plan"], nullptr);
  EXPECT_EQ(first["words"], nullptr);
  const Json figures = {{"used", 9}, {"limit", 2000}};
  EXPECT_EQ(h.reports["heard"]["signedIn"], true);
  EXPECT_EQ(h.reports["heard"]["plan"], "Free");
  EXPECT_EQ(h.reports["heard"]["words"], figures);
  // The event's members reach the page in their order too.
  EXPECT_EQ(h.reports["heard-keys"],
            Json({{"signedIn", "email", "plan", "off", "listening", "offline", "saved", "words",
                   "weekWords", "top", "from", "keys"},
                  {"used", "limit"}}));
  const Json again = h.reports["again"].value("ok", Json());
  EXPECT_EQ(again["plan"], "Free");
  EXPECT_EQ(again["words"], figures);
  // A minute on, the kept view is stale: it is read again, and the panel hears the figures.
  const Json stale = h.reports["stale"].value("ok", Json());
  EXPECT_EQ(stale["plan"], nullptr);
  EXPECT_EQ(stale["words"], nullptr);
  EXPECT_EQ(h.reports["heard again"]["plan"], "Free");
  EXPECT_EQ(h.reports["heard again"]["words"], figures);
  EXPECT_EQ(brov.requests_to("GET", "/api/v1/dictation/me").size(), 2u);
}

// What the panel's page shows once `ready` holds in it, handed to the test as report `name`.
std::string probe(const std::string& name, const std::string& ready) {
  return R"JS((() => {
  const t = (id) => document.getElementById(id);
  const go = () => {
    if (!()JS" +
         ready + R"JS()) return setTimeout(go, 50);
    window.__TOLVI__.invoke('report', { name: ')JS" +
         name + R"JS(', value: {
      email: t('email').textContent,
      notice: t('notice').hidden ? null : t('notice-text').textContent,
      rows: [...document.querySelectorAll('#rows [data-what]')]
        .map((b) => b.dataset.what + '|' + b.textContent),
    } });
  };
  go();
})();)JS";
}

// The panel's own page: it draws the state it asks for, again each time it is shown, and sends
// the row the user chose (Escape: "close") to tray_action.
TEST(TrayPanel, ItsOwnPageDrawsTheStateAndSendsTheChosenRow) {
  LogCapture log;
  Harness h;
  h.load_web_folder();
  const auto logged = [&](const std::string& line) { return contains(log.lines(), line); };
  enum class Step { Drawn, Closed, Offline, Settings } step = Step::Drawn;
  bool settings_shown = false;
  h.done = [&](Harness& x) {
    shell::App& app = *x.app;
    if (step == Step::Drawn && x.reports.contains("drawn")) {
      app.eval("tray", "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))");
      step = Step::Closed;
    } else if (step == Step::Closed && logged("[tray] close") && !app.is_visible("tray")) {
      // The service went away while the panel was hidden: shown again, it says so.
      dictation::ONLINE.store(false);
      tray_window::show_tray_panel(&app, kIcon);
      app.eval("tray", probe("offline", "!t('notice').hidden"));
      step = Step::Offline;
    } else if (step == Step::Offline && x.reports.contains("offline")) {
      app.eval("tray", "document.querySelector('#rows [data-what=settings]').click()");
      step = Step::Settings;
    } else if (step == Step::Settings && logged("[tray] settings") && app.has_window("settings")) {
      // Made hidden, the window is shown once its page has loaded.
      settings_shown = app.is_visible("settings");
      return settings_shown;
    }
    return false;
  };
  h.start = [](shell::App& app) {
    ASSERT_TRUE(make_panel(app, "tray.html"));
    tray_window::show_tray_panel(&app, kIcon);
    app.eval("tray", probe("drawn", "document.querySelector('#rows [data-what]')"));
  };
  const int status = h.run();
  dictation::ONLINE.store(true);
  ASSERT_EQ(status, 0) << Json(h.reports).dump();

  const Json signed_out = {"signin|Sign in", "settings|Settings", "quit|Quit Tolvi"};
  EXPECT_EQ(h.reports["drawn"],
            Json({{"email", "Not signed in"}, {"notice", nullptr}, {"rows", signed_out}}));
  EXPECT_EQ(h.reports["offline"], Json({{"email", "Not signed in"},
                                        {"notice", "Offline \u00b7 will retry."},
                                        {"rows", signed_out}}));
  EXPECT_FALSE(tray_window::TRAY_PANEL_SHOWN.load());
  EXPECT_TRUE(settings_shown);
  std::vector<std::string> tray_lines;
  for (const auto& line : log.lines())
    if (line.starts_with("[tray]")) tray_lines.push_back(line);
  EXPECT_EQ(tray_lines, (std::vector<std::string>{"[tray] close", "[tray] settings"}));
}

}  // namespace
}  // namespace tolvi::testing
