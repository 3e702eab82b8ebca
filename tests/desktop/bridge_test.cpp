// Pages in real windows calling the native side through the bridge, and events coming back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "util/log.h"

namespace tolvi::testing {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::filesystem::path config_dir() {
  return std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "dev.brov.dictation";
}

TEST(Bridge, PageCallsDispatcherCommandsAndGetsTheirAnswers) {
  std::vector<std::string> logs;
  util::set_log_sink([&](std::string_view line) { logs.emplace_back(line); });
  Harness h;
  h.assets["/main.html"] = page("main.js");
  h.assets["/main.js"] = R"JS(
(async () => {
  await attempt('dark', 'settings_page_dark', { dark: true });
  await attempt('again', 'settings_page_dark', { dark: true });
  await attempt('case', 'Settings_page_dark', { dark: true });
  await attempt('unknown', 'no_such_command', {});
  await attempt('missing', 'settings_page_dark', {});
  await attempt('string', 'settings_page_dark', { dark: 'yes' });
  await attempt('number', 'settings_page_dark', { dark: 1 });
  await attempt('null', 'settings_page_dark', { dark: null });
  await attempt('bytes', 'settings_page_dark', new Uint8Array([1, 2, 3]));
  await attempt('light', 'settings_page_dark', { dark: false });
  await report('end', true);
})();
)JS";
  h.done = [](Harness& x) { return x.reports.contains("end"); };
  h.start = [](shell::App& app) {
    ASSERT_TRUE(app.create_window(window("main", "main.html")));
  };
  ASSERT_EQ(h.run(), 0);
  util::set_log_sink({});

  auto& r = h.reports;
  EXPECT_EQ(r["dark"], Json({{"ok", nullptr}}));
  EXPECT_EQ(r["again"], Json({{"ok", nullptr}}));
  EXPECT_EQ(r["case"], Json({{"err", "Command Settings_page_dark not found"}}));
  EXPECT_EQ(r["unknown"], Json({{"err", "Command no_such_command not found"}}));
  EXPECT_EQ(r["missing"], Json({{"err", "command settings_page_dark missing required key dark"}}));
  EXPECT_EQ(r["bytes"], Json({{"err", "command settings_page_dark expected a value for key dark "
                                      "but the IPC call used a bytes payload"}}));
  for (const char* k : {"string", "number", "null"}) {
    ASSERT_TRUE(r[k].contains("err")) << k;
    EXPECT_TRUE(r[k]["err"].get<std::string>().starts_with(
        "invalid args `dark` for command `settings_page_dark`: "))
        << r[k];
  }
  EXPECT_EQ(r["light"], Json({{"ok", nullptr}}));
  // The repeated value changes nothing: two switches, two lines.
  std::vector<std::string> theme;
  for (auto& l : logs)
    if (l.starts_with("[settings]")) theme.push_back(l);
  EXPECT_EQ(theme, (std::vector<std::string>{"[settings] the page shows itself dark",
                                             "[settings] the page shows itself light"}));
  EXPECT_EQ(read_file(config_dir() / "page-dark"), "0");
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "page-dark.new"));
}

TEST(Bridge, FrameworkCommandsFollowTheGrantsOfTheCallingWindow) {
  Harness h;
  h.assets["/w.html"] = page("w.js");
  h.assets["/w.js"] = R"JS(
(async () => {
  const me = await T.invoke('who', {});
  for (const cmd of ['plugin:window|is_maximized', 'plugin:window|minimize',
                     'plugin:window|toggle_maximize', 'plugin:window|start_dragging'])
    await attempt(me + ' ' + cmd, cmd, {});
  if (me === 'pill') await attempt('pill plugin:window|close', 'plugin:window|close', {});
  try {
    await T.listen('test:ping', async (e) => {
      await report(me + ' got', e);
      await T.window.close();
    });
    await report(me + ' listening', true);
  } catch (e) {
    await report(me + ' listening', { err: e });
  }
})();
)JS";
  // The calling window's label is the one the bridge knows natively.
  h.extra = [](shell::Call& c, shell::App&) {
    if (c.command != "who") return false;
    c.reply.ok(c.window);
    return true;
  };
  bool pinged = false;
  h.done = [&pinged](Harness& x) {
    if (!pinged && x.reports.contains("settings listening") && x.reports.contains("pill listening")) {
      pinged = true;
      x.app->emit_to("pill", "test:ping", Json{{"n", 0}});
      x.app->emit("test:other", Json{{"n", 1}});
      x.app->emit("test:ping", Json{{"n", 2}});
    }
    // The settings page closes its own window once the event came.
    return x.reports.contains("settings got") && !x.app->has_window("settings");
  };
  h.start = [](shell::App& app) {
    ASSERT_TRUE(app.create_window(window("settings", "w.html")));
    ASSERT_TRUE(app.create_window(window("pill", "w.html")));
  };
  ASSERT_EQ(h.run(), 0);

  auto& r = h.reports;
  EXPECT_EQ(r["settings plugin:window|is_maximized"], Json({{"ok", false}}));
  EXPECT_EQ(r["settings plugin:window|minimize"], Json({{"ok", nullptr}}));
  EXPECT_EQ(r["settings plugin:window|toggle_maximize"], Json({{"ok", nullptr}}));
  EXPECT_EQ(r["settings listening"], true);
  EXPECT_EQ(r["settings got"], Json({{"event", "test:ping"}, {"payload", {{"n", 2}}}}));
  for (const char* cmd : {"plugin:window|is_maximized", "plugin:window|minimize",
                          "plugin:window|toggle_maximize", "plugin:window|start_dragging",
                          "plugin:window|close"})
    EXPECT_EQ(r[std::string("pill ") + cmd],
              Json({{"err", fmt::format("Command {} not allowed by ACL", cmd)}}));
  EXPECT_EQ(r["pill listening"], Json({{"err", "Command plugin:event|listen not allowed by ACL"}}));
  EXPECT_FALSE(r.contains("pill got"));
}

}  // namespace
}  // namespace tolvi::testing
