// The Home and History sections against the program's own commands and records: a seeded week of
// statistics and two kept dictations (under a real keyring) in the test's throw-away HOME, the
// page in the real web view, and a delete still under its Undo toast when the page goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "account/history/history.h"
#include "account/stats.h"
#include "harness.h"
#include "settings/store.h"
#include "windows/settings_window.h"
// Xlib's macros (None among them) last.
#include "desktop/road.h"
#include "desktop/settings_page.h"

namespace tolvi::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPrelude = std::string(kProgramPagePrelude) + R"JS(
window.rowTexts = () => [...document.querySelectorAll('#history-list .row-text')].map((r) => r.textContent);
window.deleteRow = (i) => { document.querySelectorAll('#history-list .row-more')[i].click();
  document.querySelector('#history-menu [data-do="delete"]').click(); };
)JS";

// Two dictations kept a moment apart, and a week of statistics ending today.
void seed(const fs::path& folder) {
  ASSERT_TRUE(start_keyring());
  lib::load_settings();
  dictation_history::clear_history();
  dictation_history::keep_dictation("the first dictation of the day");
  dictation_history::keep_dictation("the second one, newer");
  ASSERT_EQ(dictation_history::count_entries(), 2u);
  stats::Store store;
  const long words[] = {320, 0, 540, 910, 260, 780, 430};
  const auto today = std::chrono::sys_days(stats::local_today());
  for (int i = 0; i < 7; ++i) {
    const std::chrono::year_month_day day{today - std::chrono::days(6 - i)};
    if (words[i] > 0) store.days[stats::day_key(day)] = {static_cast<std::uint64_t>(words[i]), 2};
    store.total += words[i];
    if (i == 3) store.best_day = stats::Best{stats::day_key(day), 910};
  }
  store.active_days = 6;
  fs::create_directories(folder);
  std::ofstream(folder / "stats.json") << stats::write_store(store);
  stats::load_store(folder / "stats.json");
}

TEST(SettingsSectionsWithTheProgram, HomeAndHistoryShowTheProgramsRecordsAndADeleteReachesItOnPagehide) {
  seed(fs::path(std::getenv("HOME")) / "stats");
  Harness h;
  h.load_web_folder();
  h.limit = 90s;
  const std::string first = std::string(kPrelude) + R"JS(
(async () => {
  await until(() => !document.body.classList.contains('not-loaded') && rowTexts().length === 2);
  const stats = await window.__TOLVI__.invoke('stats_get');
  brovSettingsShow('home');
  await until(() => document.querySelector('.tile.week .bar'));
  // Digits are grouped in the locale's way (none under C.UTF-8, "3,240" when no locale is set).
  const plain = (t) => t.replace(/(\d)[^\p{L}\d](?=\d{3})/gu, '$1');
  const tiles = [...document.querySelectorAll('.tile')].map((t) => plain(t.textContent));
  const history = { head: text('history-head'), rows: rowTexts() };
  deleteRow(0);
  await until(() => rowTexts().length === 1 || text('history-head') === '1 dictation');
  await report('before', { stats, tiles, history });
  location.reload();
})().catch((e) => report('result', { crash: String(e) }));
)JS";
  const std::string second = once_after_reload(kPrelude, R"JS(
  await until(() => !document.body.classList.contains('not-loaded') && rowTexts().length >= 1);
  await sleep(300);
  report('result', { rows: rowTexts(), head: text('history-head') });
)JS");
  h.done = [&](Harness& x) {
    if (x.reports.contains("before") && !x.reports.contains("result")) x.app->eval("settings", second);
    return x.reports.contains("result");
  };
  h.start = [&](shell::App& app) {
    settings_window::open_settings(&app, "history");
    app.eval("settings", first);
  };
  ASSERT_EQ(h.run(), 0);
  const Json& before = h.reports["before"];
  ASSERT_TRUE(before.contains("stats")) << Json(h.reports).dump();
  EXPECT_EQ(before["history"]["head"], "2 dictations");
  EXPECT_EQ(before["history"]["rows"], Json({"the second one, newer", "the first dictation of the day"}));
  // The Home figures are those of the program's statistics.
  const Json& s = before["stats"];
  EXPECT_EQ(s["weekWords"], 3240);
  const std::string tiles = before["tiles"].dump();
  const long back = std::lround(3240 / 40.0 - 3240 / 150.0);
  EXPECT_NE(tiles.find(std::to_string(back) + "min"), std::string::npos) << tiles;
  EXPECT_NE(tiles.find("This week · 3240 words"), std::string::npos) << tiles;
  EXPECT_NE(tiles.find("Words today430"), std::string::npos) << tiles;
  EXPECT_NE(tiles.find("Best day910words"), std::string::npos) << tiles;
  EXPECT_NE(tiles.find("Next milestone5000words"), std::string::npos) << tiles;
  const Json& r = h.reports["result"];
  ASSERT_FALSE(r.contains("crash")) << r;
  // The delete went through when the page went away, before its five seconds were over.
  EXPECT_EQ(r["rows"], Json({"the first dictation of the day"}));
  EXPECT_EQ(dictation_history::count_entries(), 1u);
}

TEST(SettingsSectionsWithTheProgram, ClosingTheWindowWithinFiveSecondsStillDeletes) {
  seed(fs::path(std::getenv("HOME")) / "stats");
  Harness h;
  h.load_web_folder();
  h.limit = 60s;
  const std::string scenario = std::string(kPrelude) + R"JS(
(async () => {
  await until(() => !document.body.classList.contains('not-loaded') && rowTexts().length === 2);
  deleteRow(1);
  await sleep(300);
  await report('closing', { rows: rowTexts() });
  document.getElementById('w-close').click();
})().catch((e) => report('closing', { crash: String(e) }));
)JS";
  h.done = [&](Harness& x) {
    return x.reports.contains("closing") && !x.app->has_window("settings") &&
           dictation_history::count_entries() == 1;
  };
  h.start = [&](shell::App& app) {
    settings_window::open_settings(&app, "history");
    app.eval("settings", scenario);
  };
  ASSERT_EQ(h.run(), 0) << "the window closed with the delete still waiting: " << Json(h.reports).dump();
  EXPECT_EQ(h.reports["closing"]["rows"], Json({"the second one, newer"}));
  auto left = dictation_history::page_entries(10, std::nullopt, std::nullopt);
  ASSERT_EQ(left.items.size(), 1u);
  EXPECT_EQ(left.items[0].text, "the second one, newer");
}

}  // namespace
}  // namespace tolvi::testing
