// The program started in the environments sessions give it: a Wayland compositor with no X server,
// a DISPLAY left over that names no X server, no display at all, and a GDK_BACKEND the session
// sets for its programs, which the programs this one opens get back.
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
#include "desktop/wayland_desktop.h"

namespace tolvi::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A headless GNOME compositor without Xwayland: a Wayland display and no X server.
struct WaylandAlone {
  std::optional<RunningProgram> mutter;
  std::string name = "tolvi-wayland-" + std::to_string(getpid());

  bool start() {
    const fs::path socket = fs::path(std::getenv("XDG_RUNTIME_DIR")) / name;
    mutter.emplace(std::vector<std::string>{"/usr/bin/mutter", "--wayland", "--headless",
                                            "--no-x11", "--wayland-display", name,
                                            "--virtual-monitor", "1280x800"});
    return polling({&*mutter}, [&] { return fs::exists(socket); }, 60s);
  }
};

// Started as a Wayland session without Xwayland starts it, or with a DISPLAY that names no X
// server beside the Wayland display: GTK opens the Wayland display, the settings window comes up
// there, and the log says why the press shortcuts are not bound (no X server takes them), not
// that another application took them.
TEST(StartEnvironment, WithAWaylandDisplayAndNoXServerTheProgramStartsOnWayland) {
  ASSERT_TRUE(start_keyring());
  WaylandAlone desktop;
  ASSERT_TRUE(desktop.start());
  const std::string nobody = display_of_nobody();
  struct Case {
    const char* name;
    std::optional<std::string> display;
    std::string why;
  };
  const Case cases[] = {
      {"no DISPLAY", std::nullopt, "there is no X display (DISPLAY is not set)"},
      {"a DISPLAY that names no X server", nobody,
       "the X display " + nobody + " cannot be opened"},
  };
  const std::string x_display = std::getenv("DISPLAY");
  setenv("WAYLAND_DISPLAY", desktop.name.c_str(), 1);
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.display)
      setenv("DISPLAY", c.display->c_str(), 1);
    else
      unsetenv("DISPLAY");
    RunningProgram program({program_path()});
    ASSERT_TRUE(program.wait_until(
        [&] { return program.has_line("[settings] shown ") || program.fd() < 0; }, 60s))
        << ::testing::PrintToString(program.lines());
    EXPECT_TRUE(program.has_line("[app] ready: signed out"));
    for (const char* press : {"start and stop Ctrl+Alt+Space", "paste last Alt+Shift+V"})
      EXPECT_TRUE(program.has_line(std::string("[hotkeys] ") + press +
                                   " is not bound: press shortcuts need an X server, and " + c.why))
          << press << "\n" << ::testing::PrintToString(program.lines());
    EXPECT_FALSE(program.has_line("taken by another app"));
    program.stop();
  }
  setenv("DISPLAY", x_display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("XDG_SESSION_TYPE", "x11", 1);
}

// Where no display opens at all, the start ends with the reason and exit status 1, not an abort.
TEST(StartEnvironment, WhereNoDisplayOpensTheStartEndsWithItsReason) {
  const std::string nobody = display_of_nobody();
  const ChildResult run =
      run_child({program_path()}, {{"DISPLAY", nobody}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(run.exit_status, std::optional<int>(1)) << run.err;
  EXPECT_NE(run.err.find("error while building the app: cannot open the display (neither X11 nor "
                         "Wayland: DISPLAY=" + nobody + ", no WAYLAND_DISPLAY)"),
            std::string::npos)
      << run.err;
}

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
