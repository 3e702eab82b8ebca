// The normal start as a user lives it: the program under an X server with a session bus and a
// notification service, read through its log lines and the files it leaves.
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "desktop/fake_notifications.h"
#include "desktop/program.h"
#include "unit/child_process.h"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;

std::filesystem::path config_dir() {
  return std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "dev.brov.dictation";
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Serves the fake notification service (it answers on this thread's main context) while the
// program's output is read, until `done()` or `limit`.
template <typename Done>
bool serve_until(RunningProgram& p, Done done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (p.wait_until(done, 20ms)) return true;
  }
  return false;
}

// Where the first line containing `text` stands in the output; -1 when there is none.
long line_index(const RunningProgram& p, const std::string& text) {
  const auto& lines = p.lines();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
  return -1;
}

const std::string kWelcome = "Hold Ctrl + Super to dictate. Change it in Tolvi's settings.";

TEST(Setup, FirstStartWelcomesOnceWithTheChordTheKeyWatcherMadePossible) {
  FakeNotifications notices;
  const auto key_file = config_dir() / "hotkeys.json";
  {
    RunningProgram p({program_path(), "--autostart"});
    ASSERT_TRUE(serve_until(p, [&] { return p.has_line("[app] ready:"); }, 60s));
    // The steps in their order, each with its line.
    const std::vector<std::string> in_order = {"[tray] ready", "[hotkeys] start and stop ",
                                               "[hotkeys] paste last ", "[app] ready: signed out"};
    long previous = -1;
    for (const auto& text : in_order) {
      const long at = line_index(p, text);
      EXPECT_GT(at, previous) << text;
      previous = at;
    }
    // Ctrl+Super is a chord of modifiers alone: only a key watcher that reported in time makes
    // it the Dictate chord, rather than a fallback with a letter.
    ASSERT_TRUE(serve_until(p, [&] { return !notices.seen.empty(); }, 20s));
    EXPECT_EQ(notices.seen[0].title, "Tolvi is ready");
    EXPECT_EQ(notices.seen[0].body, kWelcome);
    // Once the notice was taken the user counts as welcomed.
    EXPECT_TRUE(serve_until(
        p, [&] { return file_text(key_file) == "{\n  \"welcomed\": true\n}"; }, 20s))
        << file_text(key_file);
    EXPECT_FALSE(p.has_line("[hotkeys] X11 keys cannot be watched"));
    p.stop();
  }
  ASSERT_EQ(notices.seen.size(), 1u);

  // The next start has nothing to announce.
  RunningProgram again({program_path(), "--autostart"});
  ASSERT_TRUE(serve_until(again, [&] { return again.has_line("[app] ready:"); }, 60s));
  serve_until(again, [] { return false; }, 2s);
  EXPECT_EQ(notices.seen.size(), 1u);
  EXPECT_EQ(file_text(key_file), "{\n  \"welcomed\": true\n}");
}

TEST(Setup, AnOldDefaultChordIsForgottenAndANoticeNotTakenIsTriedAgain) {
  // No notification service on the bus: the notice cannot be shown, so nobody is welcomed.
  std::filesystem::create_directories(config_dir());
  const auto key_file = config_dir() / "hotkeys.json";
  std::ofstream(key_file) << R"({"dictate":"Ctrl+Alt+Space","toggle":"Alt+Shift+B"})";
  {
    RunningProgram p({program_path(), "--autostart"});
    ASSERT_TRUE(p.wait_for_line("[app] ready:", 60s));
    EXPECT_TRUE(p.has_line("[hotkeys] start and stop Alt+Shift+B "));
    p.stop();
  }
  // The file is as it was: the old default stays unread, `welcomed` was never set.
  EXPECT_EQ(file_text(key_file), R"({"dictate":"Ctrl+Alt+Space","toggle":"Alt+Shift+B"})");

  // With the service there the next start shows the notice, with the default chord.
  FakeNotifications notices;
  RunningProgram p({program_path(), "--autostart"});
  ASSERT_TRUE(serve_until(p, [&] { return !notices.seen.empty(); }, 60s));
  EXPECT_EQ(notices.seen[0].body, kWelcome);
  EXPECT_TRUE(serve_until(
      p,
      [&] {
        return file_text(key_file) ==
               "{\n  \"toggle\": \"Alt+Shift+B\",\n  \"welcomed\": true\n}";
      },
      20s))
      << file_text(key_file);
}

// What a start meets after a crash or a prank: a key file of 64 MiB (a start read it whole and
// copied it whole beside itself), and the ".new" twins of a key file and a settings file whose
// writes were killed half way. The start goes on with the keys afresh, the large file is moved
// aside as it is, and the twins are gone. The start-up timeline is on, by the program's own name.
TEST(Setup, AHugeKeyFileIsMovedAsideUnreadAndCutOffWritesAreCleared) {
  std::filesystem::create_directories(config_dir());
  const auto key_file = config_dir() / "hotkeys.json";
  std::ofstream(key_file) << R"({"toggle":"Alt+Shift+B"})";
  std::filesystem::resize_file(key_file, std::uintmax_t{64} << 20);
  std::ofstream(config_dir() / "hotkeys.json.new") << R"({"toggle":"Alt+Sh)";
  std::ofstream(config_dir() / "settings.json") << R"({"volume":20})";
  std::ofstream(config_dir() / "settings.json.new") << R"({"volume":2)";
  struct stat before {};
  ASSERT_EQ(stat(key_file.c_str(), &before), 0);

  setenv("BROV_STARTUP_TIMELINE", "1", 1);
  RunningProgram p({program_path(), "--autostart"});
  unsetenv("BROV_STARTUP_TIMELINE");
  ASSERT_TRUE(p.wait_for_line("[app] ready:", 60s));
  EXPECT_TRUE(p.has_line("[hotkeys] " + key_file.string() +
                         " cannot be read as key settings: kept as " + key_file.string() +
                         ".bad; the keys start afresh"));
  EXPECT_FALSE(p.has_line("[hotkeys] start and stop Alt+Shift+B "));
  EXPECT_TRUE(p.has_line("[startup] key file at "));
  struct stat kept {};
  ASSERT_EQ(stat((config_dir() / "hotkeys.json.bad").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_ino, before.st_ino) << "copied rather than moved";
  EXPECT_EQ(kept.st_size, before.st_size);
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "hotkeys.json.new"));
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "settings.json.new"));
  EXPECT_EQ(file_text(config_dir() / "settings.json"), R"({"volume":20})");
}

// Started by the user, the settings window and the pill load their pages at once in WebKit's one
// web process: each asset (the fonts the settings page preloads among them) is fetched once, not
// again by the second page or by the layout that uses a preloaded font.
TEST(Setup, AtANormalStartEachPageAssetIsFetchedOnce) {
  setenv("BROV_STARTUP_TIMELINE", "1", 1);
  RunningProgram p({program_path()});
  unsetenv("BROV_STARTUP_TIMELINE");
  ASSERT_TRUE(p.wait_until([&] { return p.has_line("[settings] shown ") &&
                                        p.has_line("[dictation] the pill's page is ready"); },
                           60s))
      << ::testing::PrintToString(p.lines());
  std::map<std::string, int> fetched;
  for (const auto& line : p.lines()) {
    const auto at = line.find("[startup] asset ");
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + std::string_view("[startup] asset ").size());
    ++fetched[rest.substr(0, rest.find(' '))];
  }
  for (const char* asset : {"/settings.js", "/design-tokens.css", "/mark.svg",
                            "/fonts/Figtree-Variable.woff2",
                            "/fonts/BricolageGrotesque-Variable.woff2", "/dictation.js"})
    EXPECT_EQ(fetched[asset], 1) << asset << " " << ::testing::PrintToString(fetched);
  for (const auto& [asset, times] : fetched) EXPECT_EQ(times, 1) << asset;
}

// The names of the process's threads.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> threads;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name = file_text(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    threads.push_back(name);
  }
  return threads;
}

// Nothing in the program polls the whole system's memory while it rests: WebKit's monitor of it
// (a thread that reads /proc/meminfo every one to five seconds) is not started.
TEST(Setup, NoThreadWatchesTheSystemsMemory) {
  RunningProgram p({program_path(), "--autostart"});
  // The web context, which would start the monitor, is made before the ready line.
  ASSERT_TRUE(p.wait_for_line("[app] ready:", 60s));
  const auto threads = thread_names(p.pid());
  EXPECT_EQ(std::count(threads.begin(), threads.end(), "PressureMonitor"), 0)
      << ::testing::PrintToString(threads);
}

// The GL driver is loaded early on a thread of the start-up's own, over a GL display of its own;
// once the pill's view has opened WebKit's display, that thread closes its display and ends,
// leaving no second display (and no second set of the driver's threads) behind.
TEST(Setup, TheGlDriverLoadedEarlyLeavesNothingBehindOnceThePillHasItsView) {
  RunningProgram p({program_path(), "--autostart"});
  ASSERT_TRUE(p.wait_for_line("[app] ready:", 60s));
  const auto gone = [&] {
    const auto threads = thread_names(p.pid());
    return std::count(threads.begin(), threads.end(), "tolvi-gl-warmup") == 0;
  };
  EXPECT_TRUE(p.wait_until(gone, 20s)) << ::testing::PrintToString(thread_names(p.pid()));
}

}  // namespace
}  // namespace tolvi::testing
