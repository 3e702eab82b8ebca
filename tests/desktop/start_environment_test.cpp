// The program started in the environments sessions give it: a GDK_BACKEND the session sets for
// its programs, which the programs this one opens get back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "unit/child_process.h"
// Xlib's macros (None among them) last.
#include "desktop/fake_tray_host.h"
#include "desktop/road.h"
#include "desktop/shown_on_failure.h"

namespace tolvi::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A session that sets GDK_BACKEND for its programs: the program itself goes to the X display
// (GTK only there), and the browser it opens for the sign-in gets the session's value back.
TEST(StartEnvironment, TheBrowserOpenedForTheSignInGetsTheSessionsGdkBackend) {
  RoadWorld world;
  ASSERT_TRUE(world.start());
  setenv("TOLVI_TEST_WEB_ORIGIN", world.brov.base_url().c_str(), 1);
  const fs::path home = std::getenv("HOME");
  const fs::path seen = home / "opener-environment";
  fs::create_directories(home / "bin");
  std::ofstream(home / "bin" / "xdg-open") << "#!/bin/sh\nenv > '" << seen.string() << ".part'\n"
                                           << "mv '" << seen.string() << ".part' '" << seen.string()
                                           << "'\n";
  chmod((home / "bin" / "xdg-open").c_str(), 0755);
  setenv("PATH", ((home / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  setenv("GDK_BACKEND", "wayland,x11", 1);

  FakeTrayHost host;
  RunningProgram program({program_path(), "--autostart"});
  unsetenv("GDK_BACKEND");
  ShownOnFailure shown{program};
  const std::string item = host.wait_for_item(60s).value_or("");
  ASSERT_FALSE(item.empty()) << "no item registered";
  ASSERT_TRUE(program.wait_for_line("[app] ready: signed out", 60s));
  ASSERT_TRUE(host.click(item, "Sign in"));
  ASSERT_TRUE(program.wait_until([&] { return fs::exists(seen); }, 20s))
      << "the browser was not asked to open anything";

  std::map<std::string, std::string> environment;
  std::ifstream in(seen);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) environment[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(environment["GDK_BACKEND"], "wayland,x11");
  // The switch the program set for its own renderer on this screen (nothing composites it) is
  // the program's alone.
  EXPECT_FALSE(environment.contains("WEBKIT_DISABLE_DMABUF_RENDERER"));
}

}  // namespace
}  // namespace tolvi::testing
