// Pages in real windows calling the native side through the bridge, and events coming back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "harness.h"
#include "rt/clock.h"
#include "support/lines.h"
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
  LogCapture log;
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
  await attempt('stats', 'stats_get', {});
  await report('end', true);
})();
)JS";
  h.done = [](Harness& x) { return x.reports.contains("end"); };
  h.start = [](shell::App& app) {
    ASSERT_TRUE(app.create_window(window("main", "main.html")));
  };
  ASSERT_EQ(h.run(), 0);
  const std::vector<std::string> logs = log.lines();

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
  // An async command answers from its task.
  EXPECT_TRUE(r["stats"].contains("ok")) << r["stats"];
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

TEST(Bridge, ScriptsAndEventsWaitForThePageAndArriveInOrder) {
  Harness h;
  h.assets["/q.html"] = page("q.js");
  h.assets["/q.js"] = R"JS(
T.listen('test:early', (e) => report('early', e.payload));
T.listen('test:late', (e) => report('late', e.payload));
)JS";
  h.done = [](Harness& x) { return x.reports.contains("order") && x.reports.contains("late"); };
  h.start = [](shell::App& app) {
    ASSERT_TRUE(app.create_window(window("settings", "q.html")));
    // Sent before the page exists: they wait for it, in order.
    app.eval("settings", "window.__order = (window.__order || []).concat(1)");
    app.emit_to("settings", "test:early", Json{{"x", 1}});
    app.emit("test:unheard", Json{{"x", 2}});
    app.eval("settings", "window.__order = window.__order.concat(2); report('order', window.__order)");
    app.emit("test:late", Json::array({"a"}));
  };
  ASSERT_EQ(h.run(), 0);
  EXPECT_EQ(h.reports["early"], Json({{"x", 1}}));
  EXPECT_EQ(h.reports["order"], Json::array({1, 2}));
  EXPECT_EQ(h.reports["late"], Json::array({"a"}));
}

// The web processes this test process started.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::string comm = stat.substr(stat.find('(') + 1, close_paren - stat.find('(') - 1);
    std::istringstream rest(stat.substr(close_paren + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == getpid() && comm.starts_with("WebKitWebProc")) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(Bridge, APageWhoseWebProcessDiesIsLoadedAgain) {
  LogCapture log;
  Harness h;
  h.assets["/c.html"] = page("c.js");
  h.assets["/c.js"] = "T.invoke('loaded', {});";
  int loads = 0;
  h.extra = [&loads](shell::Call& c, shell::App&) {
    if (c.command != "loaded") return false;
    ++loads;
    c.reply.ok(nullptr);
    if (loads == 1)
      for (pid_t p : web_processes()) kill(p, SIGKILL);
    return true;
  };
  h.done = [&loads](Harness&) { return loads >= 2; };
  h.start = [](shell::App& app) { ASSERT_TRUE(app.create_window(window("main", "c.html"))); };
  ASSERT_EQ(h.run(), 0);
  const std::vector<std::string> logs = log.lines();
  EXPECT_EQ(loads, 2);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[shell] the page of main stopped (crashed); reloading"),
            logs.end());
}

// A page whose web process keeps dying is given up after a few reloads; it comes back once its
// reloads have stayed up a while, or when its window is opened again.
struct Restarts {
  const char* name;
  double time_scale;     // program time against real time
  guint kill_after_ms;   // real time a page stays up before its process is killed
  int kills;
  bool reopen;           // open the window again once the page is given up
};

void PrintTo(const Restarts& r, std::ostream* os) { *os << r.name; }

class PageRestarts : public ::testing::TestWithParam<Restarts> {};

TEST_P(PageRestarts, TheDeadPageComesBack) {
  const Restarts& c = GetParam();
  rt::testing::set_time_scale(c.time_scale);
  std::atomic<bool> given_up{false};
  util::set_log_sink([&](std::string_view line) {
    if (line == "[shell] the page of main stopped (crashed); not reloading it again")
      given_up = true;
  });
  Harness h;
  h.assets["/c.html"] = page("c.js");
  h.assets["/c.js"] = "T.invoke('loaded', {});";
  int loads = 0;
  h.extra = [&](shell::Call& call, shell::App&) {
    if (call.command != "loaded") return false;
    ++loads;
    call.reply.ok(nullptr);
    if (loads <= c.kills)
      g_timeout_add(c.kill_after_ms, [](gpointer) -> gboolean {
        for (pid_t p : web_processes()) kill(p, SIGKILL);
        return G_SOURCE_REMOVE;
      }, nullptr);
    return true;
  };
  bool reopened = false;
  h.done = [&](Harness& x) {
    if (c.reopen && given_up && !reopened) {
      reopened = true;
      x.app->show_window("main");
    }
    return loads > c.kills;
  };
  h.start = [](shell::App& app) { ASSERT_TRUE(app.create_window(window("main", "c.html"))); };
  // Each kill starts a new web process: seconds apiece on a busy machine.
  h.limit = std::chrono::seconds(150);
  int status = h.run();
  util::set_log_sink({});
  rt::testing::set_time_scale(1.0);
  ASSERT_EQ(status, 0) << "loads: " << loads;
  EXPECT_EQ(loads, c.kills + 1);
  EXPECT_EQ(given_up.load(), c.reopen);
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, PageRestarts,
    ::testing::Values(Restarts{"ReloadsThatStayUp", 100.0, 600, 5, false},
                      Restarts{"WindowOpenedAgain", 1.0, 0, 4, true}),
    [](const ::testing::TestParamInfo<Restarts>& info) { return std::string(info.param.name); });

TEST(Bridge, AWindowThatLivesOnIsHiddenWhenClosed) {
  Harness h;
  h.assets["/h.html"] = page("h.js");
  h.assets["/h.js"] = "T.window.close().then(() => report('closing', true));";
  h.done = [](Harness& x) {
    return x.reports.contains("closing") && x.app->has_window("settings") &&
           !x.app->is_visible("settings");
  };
  h.start = [](shell::App& app) {
    auto o = window("settings", "h.html");
    o.hide_on_close = true;
    ASSERT_TRUE(app.create_window(o));
    EXPECT_TRUE(app.is_visible("settings"));
  };
  ASSERT_EQ(h.run(), 0);
}

// A window made hidden (shown once its page has loaded, as the settings window is) has its size
// while the page loads: the page lays out once, at that size, rather than at none and again at
// the show. Its page reports the size it meets at DOMContentLoaded.
TEST(Bridge, AHiddenWindowsPageLoadsAtTheWindowsSize) {
  Harness h;
  h.assets["/h.html"] = page("h.js");
  h.assets["/h.js"] = R"JS(document.addEventListener('DOMContentLoaded', () => {
  report('size', [innerWidth, innerHeight]);
});)JS";
  bool hidden = false;
  h.done = [&hidden](Harness& x) {
    if (!x.reports.contains("size")) return false;
    hidden = !x.app->is_visible("settings");
    return true;
  };
  h.start = [](shell::App& app) {
    auto o = window("settings", "h.html");
    o.visible = false;
    ASSERT_TRUE(app.create_window(o));
  };
  ASSERT_EQ(h.run(), 0);
  EXPECT_EQ(h.reports["size"], Json::array({480, 360}));
  EXPECT_TRUE(hidden);
}

// The program never destroys its application: threads it started call into it whenever their
// work is done (a pill preview's last frames, a window's watchdog), also once the test's run has
// ended. Such a call meets a living application whose windows are gone.
TEST(Bridge, ACallFromAThreadAfterTheRunMeetsTheApplicationAlive) {
  Harness h;
  h.assets["/main.html"] = page("main.js");
  h.assets["/main.js"] = "report('up', true);";
  shell::App* app = nullptr;
  h.done = [](Harness& x) { return x.reports.contains("up"); };
  h.start = [&app](shell::App& a) {
    app = &a;
    ASSERT_TRUE(a.create_window(window("main", "main.html")));
  };
  ASSERT_EQ(h.run(), 0);
  std::thread([app] {
    app->emit("late", Json::object());
    app->hide_window("main");
  }).join();
  EXPECT_TRUE(app->window_labels().empty());
}

TEST(Bridge, WindowsShareTheirPagesLocalStorage) {
  Harness h;
  h.assets["/a.html"] = page("a.js");
  h.assets["/a.js"] = "localStorage.setItem('tolvi.theme', 'dark'); report('written', true);";
  h.assets["/b.html"] = page("b.js");
  h.assets["/b.js"] = "report('read', localStorage.getItem('tolvi.theme'));";
  bool opened = false;
  h.done = [&opened](Harness& x) {
    if (x.reports.contains("written") && !opened) {
      opened = true;
      EXPECT_TRUE(x.app->create_window(window("b", "b.html")));
    }
    return x.reports.contains("read");
  };
  h.start = [](shell::App& app) { ASSERT_TRUE(app.create_window(window("a", "a.html"))); };
  ASSERT_EQ(h.run(), 0);
  EXPECT_EQ(h.reports["read"], "dark");
}

}  // namespace
}  // namespace tolvi::testing
